// velk.label_surfaces: the surfaces of every label of a label array, with their face labels.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <velk/labelSurfaces.h>

#include "arrays.h"
#include "bindings.h"

namespace velk_python {

namespace {

// `labels` is a C-contiguous uint32 array (z, y, x), checked by the Python side.
py::tuple labelSurfaces(const py::array_t<std::uint32_t>& labels, const py::object& voxelSize,
                        int threads) {
  const velk::ImageC<unsigned int> image =
      borrowedImage<unsigned int>(labels, "labels", voxelSizeOf(voxelSize));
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

// Rows of `columns` values of `array` (shape (n, columns), C order) appended to `list`.
template <class List, class T>
void rowsInto(const py::array_t<T>& array, py::ssize_t columns, const char* what, List& list) {
  if (array.ndim() != 2 || array.shape(1) != columns)
    throw py::value_error(std::string(what) + " must have shape (n, " + std::to_string(columns) +
                          ")");
  list.resize(static_cast<std::size_t>(array.shape(0)));
  // An empty array's data may be null, which memcpy may not be given.
  if (!list.empty())
    std::memcpy(static_cast<void*>(list.data()), array.data(), list.size() * sizeof(list[0]));
}

// The arrays are C-contiguous float32 (V, 3), uint32 (T, 3) and uint32 (T, 2), checked
// by the Python side for their dtypes.
py::tuple extractLabel(const py::array_t<float>& vertices,
                       const py::array_t<std::uint32_t>& triangles,
                       const py::array_t<std::uint32_t>& faceLabels, std::uint32_t label) {
  velk::LabelSurfaces surfaces;
  rowsInto(vertices, 3, "vertices", surfaces.mesh.vertices);
  rowsInto(triangles, 3, "triangles", surfaces.mesh.triangles);
  rowsInto(faceLabels, 2, "face_labels", surfaces.mesh.faceLabels);
  if (surfaces.mesh.faceLabels.size() != surfaces.mesh.triangles.size())
    throw py::value_error("face_labels must have one row a triangle");
  velk::TriangleMesh mesh;
  bool indexed = true;
  {
    py::gil_scoped_release release;
    for (const auto& t : surfaces.mesh.triangles)
      for (std::uint32_t v : t) indexed = indexed && v < surfaces.mesh.vertices.size();
    if (indexed) mesh = velk::extractLabel(surfaces, label);
  }
  if (!indexed) throw py::value_error("triangles must index vertices");
  return py::make_tuple(arrayOfRows<float>(std::move(mesh.vertices), 3),
                        arrayOfRows<std::uint32_t>(std::move(mesh.triangles), 3));
}

}  // namespace

void bindLabelSurfaces(py::module_& m) {
  m.def("label_surfaces", &labelSurfaces, py::arg("labels"), py::arg("voxel_size"),
        py::arg("threads"),
        R"doc(label_surfaces(labels, voxel_size, threads) -> (vertices, triangles, face_labels)

Compiled part of velk.label_surfaces; see its docstring.)doc");
  m.def("extract_label", &extractLabel, py::arg("vertices"), py::arg("triangles"),
        py::arg("face_labels"), py::arg("label"),
        R"doc(extract_label(vertices, triangles, face_labels, label) -> (vertices, triangles)

Compiled part of velk.extract_label; see its docstring.)doc");
}

}  // namespace velk_python
