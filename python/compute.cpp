// The compiled parts of velk.label, velk.icosphere and velk.histogram.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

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

// Bins floor(v / binWidth) (the quotient in double precision) of float values and their
// counts, both int64, the bins ascending. One pass finds the range of the values; the
// bins are counted in a dense table when the range is at most a few times the count of
// values, else sorted. ValueError for NaN, an infinity or a bin beyond int64.
py::tuple histogram(const py::array_t<float, py::array::c_style | py::array::forcecast>& values,
                    double binWidth) {
  if (!(binWidth > 0) || !std::isfinite(binWidth))
    throw py::value_error("bin_width must be positive and finite");
  const float* v = values.data();
  const std::size_t n = static_cast<std::size_t>(values.size());
  std::vector<std::int64_t> bins, counts;
  {
    py::gil_scoped_release release;
    // The range and any NaN, in eight lanes that the compiler vectorises.
    constexpr int kLanes = 8;
    float lows[kLanes], highs[kLanes];
    int nans[kLanes];
    std::fill(lows, lows + kLanes, std::numeric_limits<float>::infinity());
    std::fill(highs, highs + kLanes, -std::numeric_limits<float>::infinity());
    std::fill(nans, nans + kLanes, 0);
    const auto see = [&](int k, float x) {
      lows[k] = x < lows[k] ? x : lows[k];
      highs[k] = x > highs[k] ? x : highs[k];
      nans[k] |= x != x;
    };
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
      for (int k = 0; k < kLanes; ++k) see(k, v[i + k]);
    for (; i < n; ++i) see(0, v[i]);
    const float least = *std::min_element(lows, lows + kLanes);
    const float most = *std::max_element(highs, highs + kLanes);
    const bool nan = std::any_of(nans, nans + kLanes, [](int b) { return b != 0; });
    // Bins of int64, with a margin that the double quotient cannot round across.
    constexpr double kLimit = 9.2e18;
    const double low = std::floor(static_cast<double>(least) / binWidth);
    const double high = std::floor(static_cast<double>(most) / binWidth);
    if (n > 0 && (nan || !(low >= -kLimit) || !(high <= kLimit)))
      throw py::value_error("values hold NaN, an infinity or a value whose bin is beyond int64");
    // floor by truncation and a correction below zero: no libm call, so that the loops
    // over blocks of keys vectorise (in 32 bits when every bin fits them).
    const auto eachBlock = [&](auto key, auto&& use) {
      using Key = decltype(key);
      constexpr std::size_t kBlock = 1 << 12;
      Key keys[kBlock];
      for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t m = std::min(kBlock, n - start);
        for (std::size_t i = 0; i < m; ++i) {
          const double q = static_cast<double>(v[start + i]) / binWidth;
          const auto t = static_cast<Key>(q);
          keys[i] = t - static_cast<Key>(static_cast<double>(t) > q);
        }
        use(keys, start, m);
      }
    };
    const double span = n == 0 ? 0 : high - low + 1;
    if (n > 0 && span <= static_cast<double>(n) + 65536) {  // the table no larger than a sort
      const std::int64_t first = static_cast<std::int64_t>(low);
      std::vector<std::int64_t> table(static_cast<std::size_t>(span), 0);
      const auto count = [&](const auto* keys, std::size_t, std::size_t m) {
        for (std::size_t i = 0; i < m; ++i)
          ++table[static_cast<std::size_t>(static_cast<std::int64_t>(keys[i]) - first)];
      };
      if (low >= INT32_MIN && high <= INT32_MAX)
        eachBlock(std::int32_t{}, count);
      else
        eachBlock(std::int64_t{}, count);
      for (std::size_t k = 0; k < table.size(); ++k) {
        if (table[k] == 0) continue;
        bins.push_back(first + static_cast<std::int64_t>(k));
        counts.push_back(table[k]);
      }
    } else {
      std::vector<std::int64_t> all(n);
      eachBlock(std::int64_t{}, [&](const std::int64_t* keys, std::size_t start, std::size_t m) {
        std::copy(keys, keys + m, &all[start]);
      });
      std::sort(all.begin(), all.end());
      for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j < n && all[j] == all[i]) ++j;
        bins.push_back(all[i]);
        counts.push_back(static_cast<std::int64_t>(j - i));
        i = j;
      }
    }
  }
  return py::make_tuple(arrayOfRows<std::int64_t>(std::move(bins), 1).attr("ravel")(),
                        arrayOfRows<std::int64_t>(std::move(counts), 1).attr("ravel")());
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
