// velk.label_file: the labels of a volume file written as a 32-bit CT file, slice by slice.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <velk/labelFile.h>
#include <velk/volumeReader.h>

#include "arrays.h"
#include "bindings.h"
#include "progress.h"

namespace velk_python {

namespace {

// (n, counts, table), counts and table None when not asked for.
py::tuple labelFile(const py::object& inputObject, const py::object& outputObject, double lower,
                    double upper, const py::object& connectivity, const py::object& dimX,
                    const py::object& dimY, const py::object& dtype, const std::string& byteOrder,
                    const py::object& voxelSize, bool counts, bool multilabel,
                    std::uint64_t minVoxels, std::size_t largest, bool statistics, bool surface,
                    bool moments, const py::object& report, const std::string& labelType,
                    bool compress) {
  const std::string input = pathOf(inputObject, "input");
  // Both paths are turned into strings while the GIL is held, so the blocks below that release it
  // touch no Python object for them.
  const std::string output = pathOf(outputObject, "output");
  const velk::Neighborhood neighborhood = neighborhoodOf(connectivity);
  // Once this has passed, dimX alone tells a RAW input from a file that describes itself.
  if (dimX.is_none() != dimY.is_none())
    throw py::value_error("a RAW input needs both dim_x and dim_y");
  std::vector<std::uint64_t> voxelCounts;
  // Null when no counts were asked for; voxelCounts then stays empty and None is returned in its
  // place.
  std::vector<std::uint64_t>* wanted = counts ? &voxelCounts : nullptr;
  std::uint64_t n = 0;
  // Made here, on the calling thread with the GIL held, because it asks Python which thread this
  // is. It must outlive the labelling: the callback in options points back to it.
  ProgressWatch watch(report);
  velk::LabelFileOptions options;
  options.progress = watch.progress();
  using LabelType = velk::LabelFileOptions::LabelType;
  if (labelType == "uint32")
    options.labelType = LabelType::UInt32;
  else if (labelType == "uint16")
    options.labelType = LabelType::UInt16;
  else if (labelType == "auto")
    options.labelType = LabelType::Smallest;
  else
    throw py::value_error("label_dtype must be 'uint32', 'uint16' or 'auto', not '" + labelType +
                          "'");
  options.compress = compress;
  options.segmentation = multilabel;
  options.minVoxels = minVoxels;
  options.largest = largest;
  velk::ComponentStatistics sums;
  if (statistics) {
    // The options hold only the address of sums, which is read after the call to build the table.
    // surface and moments have no effect unless statistics is set.
    options.statistics = &sums;
    options.statisticsOptions = velk::StatisticsOptions{surface, moments};
  }
  try {
    if (dimX.is_none()) {
      // Opening, labelling and closing the file all run without the GIL: the reader is declared
      // after the release, so it is destroyed before the GIL is taken back.
      py::gil_scoped_release release;
      const std::unique_ptr<velk::SliceReader> reader = openByName(input);
      n = velk::labelFile(*reader, output, lower, upper, neighborhood, wanted, options);
    } else {
      const RawType raw = rawTypeOf(dtype, byteOrder);
      velk::RAWVolume volume;
      volume.path = input;
      volume.dimX = dimX.cast<int>();
      volume.dimY = dimY.cast<int>();
      // The sign carries the byte order: a 2-byte type that needs swapping gives -2, one in native
      // order 2. A single byte has no order, so it is 1 even when swap is set.
      volume.voxelBytes = raw.bytes == 1 ? 1 : (raw.swap ? -2 : 2);
      volume.isSigned = raw.isSigned;
      volume.voxelSize = voxelSizeOf(voxelSize);
      // Released only now, since the casts and conversions above read Python objects.
      py::gil_scoped_release release;
      n = velk::labelFile(volume, output, lower, upper, neighborhood, wanted, options);
    }
  } catch (const velk::Cancelled&) {
    // Unwinding has already destroyed the release object, so the GIL is held again, as raise()
    // requires. It never returns, so no tuple is built from a stopped call.
    watch.raise();
  }
  py::object countArray = py::none(), table = py::none();
  // The counts become an (n, 1) array first and ravel makes it one-dimensional.
  if (counts) countArray = arrayOfRows<std::uint64_t>(std::move(voxelCounts), 1).attr("ravel")();
  if (statistics) table = statisticsTable(sums);
  return py::make_tuple(py::int_(n), countArray, table);
}

}  // namespace

// dtype, byteorder and voxel_size are read only when dim_x and dim_y are given.
void bindLabelFile(py::module_& m) {
  m.def(
      "label_file", &labelFile, py::arg("input"), py::arg("output"), py::arg("lower") = 1.0,
      py::arg("upper") = std::numeric_limits<double>::infinity(), py::arg("connectivity") = 26,
      py::arg("dim_x") = py::none(), py::arg("dim_y") = py::none(), py::arg("dtype") = "uint8",
      py::arg("byteorder") = "=", py::arg("voxel_size") = py::make_tuple(1.f, 1.f, 1.f),
      py::arg("counts") = false, py::arg("multilabel") = false, py::arg("min_voxels") = 0,
      py::arg("largest") = velk::kEveryComponent, py::arg("statistics") = false,
      py::arg("surface") = false, py::arg("moments") = false, py::arg("progress") = py::none(),
      py::arg("label_dtype") = "uint32", py::arg("compress") = false,
      R"doc(label_file(input, output, lower=1, upper=inf, connectivity=26, dim_x=None, dim_y=None, dtype='uint8', byteorder='=', voxel_size=(1, 1, 1), counts=False, multilabel=False, min_voxels=0, largest=EVERY_COMPONENT, statistics=False, surface=False, moments=False, progress=None, label_dtype='uint32', compress=False) -> (n, counts, table)

Compiled part of velk.label_file; see its docstring.)doc");
}

}  // namespace velk_python
