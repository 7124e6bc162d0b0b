// velk.label_surfaces: the surfaces of every label of a label array, with their face labels.
#include <cstdint>
#include <limits>
#include <utility>

#include <velk/labelSurfaces.h>

#include "arrays.h"
#include "bindings.h"

namespace velk_python {

namespace {

// `labels` is a C-contiguous uint32 array (z, y, x), checked by the Python side.
py::tuple labelSurfaces(const py::array_t<std::uint32_t>& labels, const py::object& voxelSize,
                        int threads) {
  const auto dim = dimensionsOf(labels, "labels");
  velk::ImageC<unsigned int> image;
  // Read in place; `labels` keeps the voxels alive until the call returns.
  image.init(const_cast<unsigned int*>(labels.data()), dim, voxelSizeOf(voxelSize),
             velk::Allocation::Borrowed);
  velk::LabelSurfaceOptions options;
  options.areas = false;  // the count then only bounds the labels: any uint32 is one
  velk::TriangleMesh mesh;
  {
    py::gil_scoped_release release;
    mesh = std::move(
        velk::labelSurfaces(image, std::numeric_limits<unsigned int>::max(), options, threads)
            .mesh);
  }
  return py::make_tuple(arrayOfRows<float>(std::move(mesh.vertices), 3),
                        arrayOfRows<std::uint32_t>(std::move(mesh.triangles), 3),
                        arrayOfRows<std::uint32_t>(std::move(mesh.faceLabels), 2));
}

}  // namespace

void bindLabelSurfaces(py::module_& m) {
  m.def("label_surfaces", &labelSurfaces, py::arg("labels"), py::arg("voxel_size"),
        py::arg("threads"),
        R"doc(label_surfaces(labels, voxel_size, threads) -> (vertices, triangles, face_labels)

The compiled part of velk.label_surfaces, which checks the arguments and documents the call.)doc");
}

}  // namespace velk_python
