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

Labels the connected components of the non-zero voxels of a 3-D array, as
scipy.ndimage.label does, with the same labels.

mask          array of shape (z, y, x), x fastest (C order); its non-zero voxels are
              foreground. bool, uint8 and int8 arrays in C order are read in place;
              any other is compared with 0 first (one new bool array).
connectivity  6 (faces), 18 (faces and edges), 26 (faces, edges and corners), or a
              3 x 3 x 3 array indexed [z][y][x] whose non-zero cells are the
              neighbours (scipy's `structure`; the centre is ignored). It must be
              symmetric through the centre.
threads       threads to label on, with the same labels for every count: 0 (or less)
              for the environment variable VELK_THREADS when set, else every
              processor the process may use; 1 for the calling thread only.

Returns labels, an int32 array of the mask's shape (0 for background, 1..n for the
components numbered in C order of their first voxel), and n, the number of
components. Raises ValueError for a mask that is not 3-D or a neighbourhood that is
not 6, 18, 26 or a symmetric 3 x 3 x 3 array, MemoryError when the labels do not fit
in memory. The GIL is released while labelling.)doc");

  m.def("icosphere", &icosphere, py::arg("centre"), py::arg("radius"), py::arg("refinements"),
        R"doc(icosphere(centre, radius, refinements) -> (vertices, triangles)

A sphere mesh: an icosahedron refined `refinements` times, each refinement splitting
every triangle into four and moving the new vertices onto the sphere.

centre       (x, y, z)
radius       distance of every vertex from the centre
refinements  0 to 13; the mesh has 10 * 4**n + 2 vertices and 20 * 4**n triangles

Returns vertices, a (V, 3) float32 array of x, y, z, and triangles, a (T, 3) uint32
array of vertex indices wound outward. Raises ValueError for a centre of another
length or refinements outside 0..13. The GIL is released while the mesh is made.)doc");

  m.def("histogram", &histogram, py::arg("values"), py::arg("bin_width"),
        R"doc(histogram(values, bin_width) -> (bins, counts)

A sparse histogram of float values in bins `bin_width` wide: bin k holds the values v
with k <= v / bin_width < k + 1 (the quotient in double precision).

values     array of any shape, read as float32 (other dtypes are converted once)
bin_width  width of a bin, in the units of the values

Returns bins and counts, two uint32 arrays of equal length: the numbers of the bins
that hold values, ascending, and how many values each holds. A negative quotient is
truncated toward zero and taken modulo 2**32 (-1.5 with width 1 is bin 4294967295);
NaN and quotients beyond the signed 32-bit range go to bin 2**31. Lower bin edges
are bins * bin_width. The GIL is released while counting.)doc");
}

}  // namespace velk_python
