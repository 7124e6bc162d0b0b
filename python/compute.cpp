// velk.label, velk.icosphere and velk.histogram.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include <velk/histogram.h>
#include <velk/labeling.h>
#include <velk/morva_wrap.h>
#include <velk/neighborhoodTools.h>

#include "arrays.h"
#include "bindings.h"

namespace velk_python {

namespace {

// `mask` as a C-contiguous array of one byte per voxel, non-zero for foreground: bool,
// uint8 and int8 arrays in C order as they are, any other a new bool array (mask != 0).
py::array maskBytes(const py::array& mask) {
  const py::dtype dtype = mask.dtype();
  const bool oneByte =
      dtype.itemsize() == 1 && (dtype.kind() == 'b' || dtype.kind() == 'u' || dtype.kind() == 'i');
  if (oneByte) return contiguous(mask);
  return py::module_::import("numpy").attr("not_equal")(mask, 0);
}

py::tuple label(const py::object& maskObject, const py::object& connectivity, int threads) {
  const velk::Neighborhood neighborhood = neighborhoodOf(connectivity);
  const py::array input = py::array::ensure(maskObject);
  if (!input) throw py::type_error("mask must be an array");
  const py::array mask = maskBytes(input);
  const auto dim = dimensionsOf(mask, "mask");
  if (mask.size() == 0) return py::make_tuple(zeros(dim, py::dtype::of<std::int32_t>()), 0);
  velk::ImageC<unsigned char> image;
  // The mask is read in place; `mask` keeps it alive until the call returns.
  image.init(static_cast<unsigned char*>(const_cast<void*>(mask.data())), dim, {1.f, 1.f, 1.f},
             velk::Allocation::Borrowed);
  velk::ImageC<unsigned int> labels;
  int count = 0;
  {
    py::gil_scoped_release release;
    count = velk::labelComponents(image, neighborhood, labels, threads);
  }
  // Labels are at most INT_MAX: read as int32, the dtype scipy.ndimage.label returns.
  return py::make_tuple(arrayOfImage(labels, py::dtype::of<std::int32_t>()), count);
}

using Mesh = MorvaTimeSurface<3, Void>;
using Vertex = MorvaVector<float, 3>;
using Triangle = MorvaVector<unsigned, 3>;
static_assert(sizeof(Vertex) == 3 * sizeof(float) && std::is_trivially_copyable<Vertex>::value,
              "vertices are handed to numpy as rows of three floats");
static_assert(sizeof(Triangle) == 3 * sizeof(unsigned) &&
                  std::is_trivially_copyable<Triangle>::value,
              "triangles are handed to numpy as rows of three indices");

py::tuple icosphere(const std::vector<float>& centre, float radius, int refinements) {
  if (centre.size() != 3) throw py::value_error("centre must hold three coordinates (x, y, z)");
  if (refinements < 0) throw py::value_error("refinements must be 0 or more");
  std::vector<Vertex> vertices;
  std::vector<Triangle> triangles;
  {
    py::gil_scoped_release release;
    std::unique_ptr<Mesh> mesh(
        makeSphere(Vertex(centre[0], centre[1], centre[2]), radius, refinements));
    auto& surface = (*mesh)[0];
    vertices.swap(surface.vertices);
    triangles.swap(surface.polygons);
  }
  return py::make_tuple(arrayOfRows<float>(std::move(vertices), 3),
                        arrayOfRows<unsigned>(std::move(triangles), 3));
}

py::tuple histogram(const py::array_t<float, py::array::c_style | py::array::forcecast>& values,
                    float binWidth) {
  velk::MapHistogram_float bins(binWidth);
  {
    py::gil_scoped_release release;
    bins.accumulate(values.data(), static_cast<std::size_t>(values.size()));
  }
  py::array_t<std::uint32_t> keys(static_cast<py::ssize_t>(bins.size()));
  py::array_t<std::uint32_t> counts(static_cast<py::ssize_t>(bins.size()));
  auto* key = keys.mutable_data();
  auto* count = counts.mutable_data();
  for (const auto& bin : bins) {
    *key++ = bin.first;
    *count++ = bin.second;
  }
  return py::make_tuple(keys, counts);
}

}  // namespace

void bindCompute(py::module_& m) {
  m.def("label", &label, py::arg("mask"), py::arg("connectivity") = 26, py::arg("threads") = 0,
        R"doc(label(mask, connectivity=26, threads=0) -> (labels, n)

The compiled part of velk.label, which checks the arguments and documents the call.)doc");

  m.def("icosphere", &icosphere, py::arg("centre"), py::arg("radius"), py::arg("refinements"),
        R"doc(icosphere(centre, radius, refinements) -> (vertices, triangles)

The compiled part of velk.icosphere, which checks the arguments and documents the call.)doc");

  m.def("histogram", &histogram, py::arg("values"), py::arg("bin_width"),
        R"doc(histogram(values, bin_width) -> (bins, counts)

The compiled part of velk.histogram, which checks the arguments and documents the call.)doc");
}

}  // namespace velk_python
