#include "arrays.h"

#include <climits>
#include <cstdint>

namespace velk_python {

const char* const kVoxelTypeNames = "uint8, uint16, uint32, float32 or float64";

py::array zeros(const velk::numeric_array<int, 3>& dim, const py::dtype& dtype) {
  return py::module_::import("numpy").attr("zeros")(py::make_tuple(dim[2], dim[1], dim[0]), dtype);
}

py::tuple voxelSizeTuple(const velk::numeric_array<float, 3>& size) {
  return py::make_tuple(size[0], size[1], size[2]);
}

velk::numeric_array<float, 3> voxelSizeOf(const py::object& size) {
  const auto values = py::cast<std::vector<float>>(size);
  if (values.size() != 3) throw py::value_error("voxel_size must hold three sizes (x, y, z)");
  return {values[0], values[1], values[2]};
}

velk::numeric_array<int, 3> dimensionsOf(const py::array& array, const char* what) {
  if (array.ndim() != 3)
    throw py::value_error(std::string(what) + " must be a 3-D array (z, y, x), not " +
                          std::to_string(array.ndim()) + "-D");
  for (int axis = 0; axis < 3; ++axis)
    if (array.shape(axis) > INT_MAX)
      throw py::value_error(std::string(what) + " has a dimension over " + std::to_string(INT_MAX));
  return {static_cast<int>(array.shape(2)), static_cast<int>(array.shape(1)),
          static_cast<int>(array.shape(0))};
}

std::string nameOf(const py::dtype& dtype) {
  return py::str(py::handle(dtype)).cast<std::string>();
}

py::dtype dtypeOf(int dataType) {
  switch (dataType) {
    case 1:
      return py::dtype::of<std::uint8_t>();
    case 2:
      return py::dtype::of<std::uint16_t>();
    case 3:
      return py::dtype::of<std::uint32_t>();
    case 4:
      return py::dtype::of<float>();
    case 5:
      return py::dtype::of<double>();
    default:
      throw py::value_error("unknown voxel type " + std::to_string(dataType));
  }
}

int dataTypeOf(const py::dtype& dtype) {
  for (int dataType = 1; dataType <= 5; ++dataType)
    if (dtype.equal(dtypeOf(dataType))) return dataType;
  return 0;
}

py::array contiguous(const py::array& array) {
  if (array.flags() & py::array::c_style) return array;
  return py::module_::import("numpy").attr("ascontiguousarray")(array);
}

}  // namespace velk_python
