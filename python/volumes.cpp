// Volume files of every format for Python: whole volumes with their geometry, read and
// written through velk::loadVolume and velk::saveVolume (format by extension).
#include <array>
#include <memory>
#include <string>
#include <variant>

#include <velk/volumeFile.h>

#include "arrays.h"
#include "bindings.h"
#include "progress.h"

namespace velk_python {

namespace {

// (voxels, voxel_size, origin, direction, slope, intercept) of the file.
py::tuple readVolume(const py::object& pathObject, bool scale) {
  const std::string path = pathOf(pathObject);
  std::unique_ptr<velk::Volume> volume;
  {
    py::gil_scoped_release release;
    velk::LoadVolumeOptions options;
    options.applyScaling = scale;
    volume = std::make_unique<velk::Volume>(velk::loadVolume(path, options));
  }
  return std::visit(
      [&](const auto& image) {
        return py::make_tuple(arrayOfImage(image), voxelSizeTuple(image.voxelSize()),
                              originTuple(volume->geometry), directionTuple(volume->geometry),
                              volume->slope, volume->intercept);
      },
      volume->image);
}

// Writes a C-contiguous array of a voxel type in host order; `origin` three floats and
// `direction` nine (rows), checked by the Python caller.
void writeVolume(const py::object& pathObject, const py::object& object,
                 const py::object& voxelSizeObject, const std::array<double, 3>& origin,
                 const std::array<double, 9>& direction, bool compress, const py::object& report) {
  const std::string path = pathOf(pathObject);
  py::array array = py::array::ensure(object);
  if (!array) throw py::type_error("array must be an array");
  velk::VoxelType type;
  if (!voxelTypeOf(array.dtype(), &type)) {
    const py::dtype native = array.dtype().attr("newbyteorder")("=");
    if (!voxelTypeOf(native, &type))
      throw py::type_error(
          "array must be uint8, int8, uint16, int16, uint32, int32, float32 or "
          "float64, not " +
          nameOf(array.dtype()));
    array = array.attr("astype")(native);
  }
  array = contiguous(array);
  const auto size = voxelSizeOf(voxelSizeObject);
  velk::VolumeGeometry geometry;
  geometry.origin = origin;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) geometry.direction[r][c] = direction[3 * r + c];
  ProgressWatch watch(report);
  velk::SaveVolumeOptions options;
  options.compress = compress;
  options.progress = watch.progress();
  try {
    velk::visit(type, [&](auto zero) {
      using T = decltype(zero);
      const velk::ImageC<T> image = borrowedImage<T>(array, "array", size);
      py::gil_scoped_release release;
      velk::saveVolume(path, image, geometry, options);
    });
  } catch (const velk::Cancelled&) {
    watch.raise();
  }
}

}  // namespace

void bindVolumes(py::module_& m) {
  m.def("read", &readVolume, py::arg("path"), py::arg("scale") = false,
        R"doc(read(path, scale=False) -> (voxels, voxel_size, origin, direction, slope, intercept)

Compiled part of velk.read; see its docstring.)doc");
  m.def("write", &writeVolume, py::arg("path"), py::arg("array"), py::arg("voxel_size"),
        py::arg("origin"), py::arg("direction"), py::arg("compress") = false,
        py::arg("progress") = py::none(),
        R"doc(write(path, array, voxel_size, origin, direction, compress=False, progress=None)

Compiled part of velk.write; see its docstring.)doc");
}

}  // namespace velk_python
