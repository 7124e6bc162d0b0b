// The compiled parts of velk.icosphere and velk.histogram.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <velk/morva_wrap.h>

#include "arrays.h"
#include "bindings.h"

namespace velk_python {

namespace {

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

// Counts of float values by bin floor(v / binWidth) (the quotient in double precision).
//
// One pass over the values, in blocks: the bins of a block are formed in 32 bits
// (truncation and a correction below zero, no libm call, so that the loop vectorises)
// and counted in a dense table over a range of bins that grows, by doubling, to take
// new bins, up to the count of values plus 65536 bins (never more memory than sorting
// the bins would take). Bins beyond the table's reach, or beyond 32 bits, are collected
// and sorted at the end.
class BinCounter {
 public:
  BinCounter(double width, std::size_t values) : _width(width), _widest(values + 65536) {}

  void add(const float* v, std::size_t n) {
    constexpr std::size_t kBlock = 1 << 12;
    constexpr double kLow = -2147483648.0, kHigh = 2147483648.0;
    std::int32_t keys[kBlock];
    for (std::size_t start = 0; start < n; start += kBlock) {
      const std::size_t m = std::min(kBlock, n - start);
      for (std::size_t i = 0; i < m; ++i) {
        const double q = static_cast<double>(v[start + i]) / _width;
        // NaN and quotients beyond 32 bits take the sentinel, and the slow path.
        const double inRange = q > kLow && q < kHigh ? q : kLow;
        const auto t = static_cast<std::int32_t>(inRange);
        keys[i] = t - static_cast<std::int32_t>(static_cast<double>(t) > inRange);
      }
      for (std::size_t i = 0; i < m; ++i) {
        const auto offset = static_cast<std::uint64_t>(keys[i] - _base);
        if (offset < _table.size() && keys[i] != INT32_MIN)
          ++_table[offset];
        else
          addSlowly(v[start + i]);
      }
    }
  }

  // The bins that hold values, ascending, and their counts.
  void result(std::vector<std::int64_t>& bins, std::vector<std::int64_t>& counts) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (std::size_t k = 0; k < _table.size(); ++k)
      if (_table[k] != 0) pairs.emplace_back(_base + static_cast<std::int64_t>(k), _table[k]);
    std::sort(_outside.begin(), _outside.end());
    for (std::size_t i = 0; i < _outside.size();) {
      std::size_t j = i;
      while (j < _outside.size() && _outside[j] == _outside[i]) ++j;
      pairs.emplace_back(_outside[i], static_cast<std::int64_t>(j - i));
      i = j;
    }
    std::sort(pairs.begin(), pairs.end());  // the outside bins are never in the table's range
    for (const auto& pair : pairs) {
      bins.push_back(pair.first);
      counts.push_back(pair.second);
    }
  }

 private:
  void addSlowly(float value) {
    // Bins of int64, with a margin that the double quotient cannot round across.
    constexpr double kLimit = 9.2e18;
    const double q = std::floor(static_cast<double>(value) / _width);
    if (!(q >= -kLimit && q <= kLimit))
      throw py::value_error("values hold NaN, an infinity or a value whose bin is beyond int64");
    const auto key = static_cast<std::int64_t>(q);
    if (_table.empty()) {
      _table.assign(std::min<std::size_t>(1024, _widest), 0);
      _base = key - static_cast<std::int64_t>(_table.size() / 2);
    }
    const std::int64_t size = static_cast<std::int64_t>(_table.size());
    if (key >= _base && key < _base + size) {
      ++_table[static_cast<std::size_t>(key - _base)];
      return;
    }
    const std::int64_t low = std::min(_base, key), high = std::max(_base + size - 1, key);
    const double span = static_cast<double>(high) - static_cast<double>(low) + 1;
    if (span > static_cast<double>(_widest) || key < INT32_MIN || key > INT32_MAX) {
      _outside.push_back(key);
      return;
    }
    // Doubled, towards the new bin, within the widest table.
    const std::size_t grown =
        std::min(_widest, std::max(static_cast<std::size_t>(span), 2 * _table.size()));
    const std::int64_t base = key < _base ? high - static_cast<std::int64_t>(grown) + 1 : low;
    std::vector<std::int64_t> table(grown, 0);
    std::copy(_table.begin(), _table.end(), table.begin() + (_base - base));
    _table.swap(table);
    _base = base;
    ++_table[static_cast<std::size_t>(key - _base)];
  }

  double _width;
  std::size_t _widest;
  std::vector<std::int64_t> _table;  // counts of the bins _base, _base + 1, ...
  std::int64_t _base = 0;
  std::vector<std::int64_t> _outside;  // bins beyond the table's reach
};

// The bins (int64, ascending) that hold values and their counts (int64); ValueError for
// NaN, an infinity or a bin beyond int64.
py::tuple histogram(const py::array_t<float, py::array::c_style | py::array::forcecast>& values,
                    double binWidth) {
  if (!(binWidth > 0) || !std::isfinite(binWidth))
    throw py::value_error("bin_width must be positive and finite");
  std::vector<std::int64_t> bins, counts;
  {
    py::gil_scoped_release release;
    const std::size_t n = static_cast<std::size_t>(values.size());
    BinCounter counter(binWidth, n);
    counter.add(values.data(), n);
    counter.result(bins, counts);
  }
  return py::make_tuple(arrayOfRows<std::int64_t>(std::move(bins), 1).attr("ravel")(),
                        arrayOfRows<std::int64_t>(std::move(counts), 1).attr("ravel")());
}

}  // namespace

void bindCompute(py::module_& m) {
  m.def("icosphere", &icosphere, py::arg("centre"), py::arg("radius"), py::arg("refinements"),
        R"doc(icosphere(centre, radius, refinements) -> (vertices, triangles)

Compiled part of velk.icosphere; see its docstring.)doc");

  m.def("histogram", &histogram, py::arg("values"), py::arg("bin_width"),
        R"doc(histogram(values, bin_width) -> (bins, counts)

Compiled part of velk.histogram; see its docstring.)doc");
}

}  // namespace velk_python
