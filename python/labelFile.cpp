// velk.label_file: the labels of a volume file written as a 32-bit CT file, slice by slice.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <velk/labelFile.h>

#include "arrays.h"
#include "bindings.h"

namespace velk_python {

namespace {

py::object labelFile(const py::object& inputObject, const py::object& outputObject, double lower,
                     double upper, const py::object& connectivity, const py::object& dimX,
                     const py::object& dimY, const py::object& dtype, const std::string& byteOrder,
                     const py::object& voxelSize, bool counts) {
  const std::string input = pathOf(inputObject);
  const std::string output = pathOf(outputObject);
  const velk::Neighborhood neighborhood = neighborhoodOf(connectivity);
  if (dimX.is_none() != dimY.is_none())
    throw py::value_error("a RAW input needs both dim_x and dim_y");
  std::vector<std::uint64_t> voxelCounts;
  std::vector<std::uint64_t>* wanted = counts ? &voxelCounts : nullptr;
  std::uint64_t n = 0;
  if (dimX.is_none()) {
    py::gil_scoped_release release;
    n = velk::labelFile(input, output, lower, upper, neighborhood, wanted);
  } else {
    const RawType raw = rawTypeOf(dtype, byteOrder);
    velk::RAWVolume volume;
    volume.path = input;
    volume.dimX = dimX.cast<int>();
    volume.dimY = dimY.cast<int>();
    volume.voxelBytes = raw.bytes == 1 ? 1 : (raw.swap ? -2 : 2);
    volume.isSigned = raw.isSigned;
    volume.voxelSize = voxelSizeOf(voxelSize);
    py::gil_scoped_release release;
    n = velk::labelFile(volume, output, lower, upper, neighborhood, wanted);
  }
  if (!counts) return py::int_(n);
  py::array_t<std::uint64_t> array(static_cast<py::ssize_t>(voxelCounts.size()));
  std::copy(voxelCounts.begin(), voxelCounts.end(), array.mutable_data());
  return py::make_tuple(n, array);
}

}  // namespace

void bindLabelFile(py::module_& m) {
  m.def(
      "label_file", &labelFile, py::arg("input"), py::arg("output"), py::arg("lower") = 1.0,
      py::arg("upper") = std::numeric_limits<double>::infinity(), py::arg("connectivity") = 26,
      py::arg("dim_x") = py::none(), py::arg("dim_y") = py::none(), py::arg("dtype") = "uint8",
      py::arg("byteorder") = "=", py::arg("voxel_size") = py::make_tuple(1.f, 1.f, 1.f),
      py::arg("counts") = false,
      R"doc(label_file(input, output, lower=1, upper=inf, connectivity=26, dim_x=None, dim_y=None, dtype='uint8', byteorder='=', voxel_size=(1, 1, 1), counts=False) -> n or (n, counts)

The compiled part of velk.label_file, which checks the arguments and documents the call.)doc");
}

}  // namespace velk_python
