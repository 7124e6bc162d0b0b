/*
 * Turns a labelled volume into statistics for each component: voxel count, box, centroid and, on
 * request, surface area, second moments and intensity figures. Slices are cut into runs of one
 * label along x, whose sums go into rows indexed by label, while faces are found by comparing
 * neighbouring rows and slices. Team members fill accumulators of their own, or label ranges of a
 * shared one, and these are merged over disjoint label ranges before finish() converts the sums to
 * physical units. A row holds nothing usable until clear() has run over it, and the background
 * count comes last, as the voxels no label claimed.
 */
#include "internal/statistics/componentAccumulator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include <velk/statistics.h>
#include "internal/core/threadTeam.h"

namespace velk {
namespace internal {

namespace {

// The largest 64-bit value, so that the std::min in mergeLabel takes any real raster index over
// it.
constexpr std::uint64_t kNoVoxel = ~std::uint64_t{0};

// Whether the 8 labels at `p` are all 0.
inline bool zeroBlock(const unsigned int* p) {
  std::uint64_t w[4];
  // memcpy reads the labels as 64-bit words without alignment or aliasing trouble. All 8 labels
  // are read, so callers check that 8 remain.
  std::memcpy(w, p, sizeof w);
  return (w[0] | w[1] | w[2] | w[3]) == 0;
}

// Whether the 8 labels at `a` are those at `b`: no face between them (background on
// both sides, or the inside of a component).
inline bool sameBlock(const unsigned int* a, const unsigned int* b) {
  std::uint64_t u[4], v[4];
  std::memcpy(u, a, sizeof u);
  std::memcpy(v, b, sizeof v);
  return ((u[0] ^ v[0]) | (u[1] ^ v[1]) | (u[2] ^ v[2]) | (u[3] ^ v[3])) == 0;
}

// The eigenvalues of the symmetric matrix `a` (row major), descending, and their unit
// eigenvectors as the rows of `vectors`, by cyclic Jacobi rotations.
void symmetricEigen(double a[3][3], double values[3], double vectors[3][3]) {
  // `a` is overwritten: it ends up nearly diagonal with the eigenvalues on its diagonal, while v
  // gathers the rotations and holds the eigenvectors as columns.
  double v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int sweep = 0; sweep < 50; ++sweep) {
    const double off = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
    const double scale = std::fabs(a[0][0]) + std::fabs(a[1][1]) + std::fabs(a[2][2]);
    // The test is relative to the diagonal, so it works for tiny and huge components alike. The
    // limit of 50 sweeps ends the loop even when NaN input makes these comparisons false.
    if (off == 0 || off <= 1e-300 || off < scale * 1e-18) break;
    for (int p = 0; p < 2; ++p)
      for (int q = p + 1; q < 3; ++q) {
        if (a[p][q] == 0) continue;
        // t is the tangent of the angle that zeroes a[p][q], taken as the smaller root so that the
        // turn is at most 45 degrees. With a[p][p] = a[q][q] = 2 and a[p][q] = 1, theta is 0, t is
        // 1, and the diagonal becomes 1 and 3.
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 3; ++k) {  // columns p and q
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) {  // rows p and q
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
  // The rotations leave the eigenvalues in no particular order. Sorting indices rather than values
  // keeps each eigenvector with its eigenvalue.
  int order[3] = {0, 1, 2};
  std::sort(order, order + 3, [&](int i, int j) { return a[i][i] > a[j][j]; });
  for (int i = 0; i < 3; ++i) {
    values[i] = a[order[i]][order[i]];
    for (int k = 0; k < 3; ++k) vectors[i][k] = v[k][order[i]];
  }
}

// A 128-bit integer as a long double, from its two 64-bit halves. The direct conversion
// rounds the same natively, but valgrind's emulation of it gets negative values wrong.
inline long double wide(Unsigned128 v) {
  // The constant is 2^64, the weight of the high half.
  return static_cast<long double>(static_cast<std::uint64_t>(v >> 64)) * 18446744073709551616.0L +
         static_cast<long double>(static_cast<std::uint64_t>(v));
}
inline long double wide(Signed128 v) {
  // Negating after the cast to unsigned gives the magnitude even of -2^127, whose signed negation
  // would overflow.
  return v < 0 ? -wide(-static_cast<Unsigned128>(v)) : wide(static_cast<Unsigned128>(v));
}

// The sum of the squares of x0..x0 + length - 1: length·x0² + x0·length·(length - 1) +
// Σ i² for i < length, the last in 64 bits (one constant division, no 128-bit one) for
// the runs of any real volume, shorter than 2^20 voxels.
inline Unsigned128 runSquares(std::uint64_t x0, std::uint64_t length) {
  // For x0 = 3 and length = 3, head is 3·3·5 = 45 and the rest 2·3·5 / 6 = 5, together 50 = 9 + 16
  // + 25. Below 2^20 voxels the product in the rest stays under 2^61.
  const Unsigned128 head = Unsigned128(x0) * length * (x0 + length - 1);
  const std::uint64_t l = length - 1;
  if (length < (std::uint64_t{1} << 20)) return head + l * length * (2 * l + 1) / 6;
  return head + Unsigned128(l) * length * (2 * l + 1) / 6;
}

}  // namespace

// Has to match what the constructor allocates for the same options, one row of each array per
// label.
std::size_t ComponentAccumulator::bytesPerLabel(bool faces, bool moments, IntensityKind intensity) {
  return sizeof(Cell) + (faces ? 3 * sizeof(std::uint64_t) : 0) + (moments ? sizeof(Moments) : 0) +
         (intensity != IntensityKind::None ? sizeof(Intensity) : 0);
}

ComponentAccumulator::ComponentAccumulator(std::size_t labels, std::size_t dimX, std::size_t dimY,
                                           bool faces, bool moments, IntensityKind intensity,
                                           numeric_array<long long, 2> origin, bool cleared)
    : _labels(labels), _dimX(dimX), _dimY(dimY), _origin(origin), _intensityKind(intensity) {
  // Allocated here, written only by clear(): the pages of a large accumulator are then
  // first touched by the thread that fills it.
  _cells.reset(new Cell[labels]);
  // The optional arrays stay null when not asked for, and the other methods test these pointers
  // instead of separate flags.
  if (faces) _faces.reset(new std::uint64_t[3 * labels]);
  if (moments) _moments.reset(new Moments[labels]);
  if (intensity != IntensityKind::None) _intensity.reset(new Intensity[labels]);
  if (cleared) clear();
}

// Resets the rows from..to - 1 to neutral values, so that adding or merging needs no special case
// for the first voxel. Only that range is written, so disjoint ranges of one accumulator can be
// cleared independently, as SlabSums::start() does.
void ComponentAccumulator::clear(std::size_t from, std::size_t to) {
  for (std::size_t l = from; l < to; ++l) {
    Cell& c = _cells[l];
    c.count = 0;
    c.sum[0] = c.sum[1] = c.sum[2] = 0;
    for (int a = 0; a < 3; ++a) {
      // An inverted box: any real coordinate is below lo and above hi, so the first one replaces
      // both.
      c.lo[a] = std::numeric_limits<std::int32_t>::max();
      c.hi[a] = -1;
    }
    c.first = kNoVoxel;
  }
  if (_faces) std::fill(_faces.get() + 3 * from, _faces.get() + 3 * to, std::uint64_t{0});
  if (_moments) std::fill(_moments.get() + from, _moments.get() + to, Moments{});
  if (_intensity) {
    Intensity empty{};
    // Infinities of opposite sign give way to the first finite voxel, as the inverted box does.
    empty.min = std::numeric_limits<double>::infinity();
    empty.max = -std::numeric_limits<double>::infinity();
    std::fill(_intensity.get() + from, _intensity.get() + to, empty);
  }
}

void ComponentAccumulator::addExtras(unsigned int label, std::size_t x0, std::size_t x1,
                                     std::uint64_t y, std::uint64_t z, std::uint64_t sumX) {
  if (_faces) _faces[3 * std::size_t(label)] += 2;  // a run ends on both sides
  if (_moments) {
    const std::uint64_t length = x1 - x0 + 1;
    const std::uint64_t gx0 = x0 + static_cast<std::uint64_t>(_origin[0]);
    // The order is xx, yy, zz, xy, xz, yz, and kAxes in finish() relies on it. With a zero origin,
    // the run x = 3..5 at y = 2, z = 1 has sumX 12 and adds 50, 12, 3, 24, 12 and 6.
    Unsigned128* m = _moments[label].sum;
    m[0] += runSquares(gx0, length);
    m[1] += Unsigned128(length) * y * y;
    m[2] += Unsigned128(length) * z * z;
    m[3] += Unsigned128(sumX) * y;
    m[4] += Unsigned128(sumX) * z;
    m[5] += Unsigned128(length) * y * z;
  }
}

template <class T>
inline void ComponentAccumulator::addRun(unsigned int label, std::size_t x0, std::size_t x1,
                                         std::uint64_t y, std::uint64_t z, std::uint64_t raster,
                                         const T* intensity) {
  // x0 and x1 are both inside the run. The sum of x that the cell update returns is passed on to
  // addExtras, so the mixed moments need no second pass over the run.
  const std::uint64_t sumX = addToCell(label, x0, x1, y, z, raster);
  if (_faces || _moments) addExtras(label, x0, x1, y, z, sumX);
  if constexpr (!std::is_same_v<T, void>) {
    // _intensity is not tested here, so intensity may be passed only to an accumulator constructed
    // with an IntensityKind other than None. The kind must also suit T: finish() reads sum and
    // square for Integer, and fsum and fsquare otherwise.
    if (intensity != nullptr) {
      Intensity& s = _intensity[label];
      for (std::size_t x = x0; x <= x1; ++x) {
        const T v = intensity[x];
        // Minimum and maximum are kept as doubles for every T, so a 64-bit integer beyond 2^53 may
        // be rounded in them.
        const double d = static_cast<double>(v);
        s.min = std::min(s.min, d);
        s.max = std::max(s.max, d);
        // A NaN voxel makes both NaN, as numpy's min and max: std::min and std::max keep
        // a NaN first argument from then on.
        if constexpr (!std::is_integral_v<T>)
          if (d != d) s.min = s.max = d;
        if constexpr (std::is_integral_v<T>) {
          const Signed128 w = v;
          s.sum += w;
          s.square += static_cast<Unsigned128>(w * w);
        } else {
          s.fsum += d;
          s.fsquare += d * d;
        }
      }
    }
  }
}

// Adds slice z, and returns false at the first label outside the table. Runs added before that
// stay in the sums, so after a false the accumulator must be cleared or dropped. Faces towards
// neighbouring slices are left to addFacesBetween; the two flags cover only the volume's outer z
// sides.
template <class T>
bool ComponentAccumulator::addSlice(const unsigned int* slice, std::size_t z, bool lowerOutside,
                                    bool upperOutside, const T* intensity) {
  const std::size_t dimX = _dimX;
  const std::uint64_t gz = z;
  for (std::size_t y = 0; y < _dimY; ++y) {
    const unsigned int* row = slice + y * dimX;
    const T* rowIntensity = intensity != nullptr ? intensity + y * dimX : nullptr;
    // The origin shifts the coordinates that enter the sums, while the raster index in rowStart is
    // built from the unshifted y.
    const std::uint64_t gy = y + static_cast<std::uint64_t>(_origin[1]);
    const std::uint64_t rowStart = (gz * _dimY + y) * dimX;
    std::size_t x = 0;
    // Runs never cross a row end. The row 0 0 5 5 5 7 gives label 5 with x = 2..4 and label 7 with
    // x = 5..5.
    while (x < dimX) {
      if (row[x] == 0) {
        ++x;
        while (x + 8 <= dimX && zeroBlock(row + x)) x += 8;
        while (x < dimX && row[x] == 0) ++x;
        continue;
      }
      const unsigned int label = row[x];
      const std::size_t x0 = x;
      // Long runs 8 labels at a time.
      const std::uint64_t pair = std::uint64_t(label) * 0x100000001ull;
      ++x;
      // Each 64-bit word holds two labels, so it is compared with pair, which repeats the label in
      // both halves: label 3 gives 0x0000000300000003. A block that differs anywhere is left to
      // the single steps below.
      while (x + 8 <= dimX) {
        std::uint64_t w[4];
        std::memcpy(w, row + x, sizeof w);
        if (((w[0] ^ pair) | (w[1] ^ pair) | (w[2] ^ pair) | (w[3] ^ pair)) != 0) break;
        x += 8;
      }
      while (x < dimX && row[x] == label) ++x;
      // One check per run covers all its voxels. It must come before addRun, which indexes the
      // rows by label, and it also lets the face counting below index without checks.
      if (label >= _labels) return false;
      addRun(label, x0, x - 1, gy, gz, rowStart + x0, rowIntensity);
    }
  }
  // Faces along x were already counted run by run, two for each. What remains here is y, and z
  // where the slice is at the edge of the volume.
  if (_faces) {
    const std::size_t area = dimX * _dimY;
    std::uint64_t* f = _faces.get();
    const auto exposed = [&](const unsigned int* p, std::size_t count, int axis) {
      for (std::size_t i = 0; i < count; ++i)
        if (p[i] != 0) ++f[3 * std::size_t(p[i]) + axis];
    };
    // The first and last rows face the outside of the volume. When _dimY is 1 both calls take the
    // same row, once for each of its sides.
    exposed(slice + 0, dimX, 1);
    exposed(slice + (_dimY - 1) * dimX, dimX, 1);
    if (_dimY > 1) {
      // Row y against row y - 1: the slice against itself shifted by one row.
      const std::size_t count = (_dimY - 1) * dimX;
      const unsigned int* below = slice;
      const unsigned int* above = slice + dimX;
      std::size_t i = 0;
      // A block may run over a row end without harm: index k is still the same x in two
      // neighbouring rows.
      for (; i + 8 <= count; i += 8) {
        if (sameBlock(below + i, above + i)) continue;
        for (std::size_t k = i; k < i + 8; ++k)
          if (below[k] != above[k]) {
            // A face between two components counts for both, and one towards background only for
            // the component: 5 against 7 adds one to each, 5 against 0 only to label 5.
            if (below[k] != 0) ++f[3 * std::size_t(below[k]) + 1];
            if (above[k] != 0) ++f[3 * std::size_t(above[k]) + 1];
          }
      }
      for (; i < count; ++i)
        if (below[i] != above[i]) {
          if (below[i] != 0) ++f[3 * std::size_t(below[i]) + 1];
          if (above[i] != 0) ++f[3 * std::size_t(above[i]) + 1];
        }
    }
    if (lowerOutside) exposed(slice, area, 2);
    if (upperOutside) exposed(slice, area, 2);
  }
  return true;
}

// Call it once for each pair of neighbouring slices, since a second call would count the same
// faces again. It does nothing without face counts, so callers need not test for them.
void ComponentAccumulator::addFacesBetween(const unsigned int* below, const unsigned int* above) {
  if (!_faces) return;
  std::uint64_t* f = _faces.get();
  const std::size_t count = _dimX * _dimY, labels = _labels;
  // Labels of a slice not yet checked by addSlice (another thread's) are passed over;
  // that slice's own addSlice reports them.
  const auto face = [&](unsigned int l) {
    if (l != 0 && l < labels) ++f[3 * std::size_t(l) + 2];
  };
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    if (sameBlock(below + i, above + i)) continue;
    for (std::size_t k = i; k < i + 8; ++k)
      if (below[k] != above[k]) {
        face(below[k]);
        face(above[k]);
      }
  }
  for (; i < count; ++i)
    if (below[i] != above[i]) {
      face(below[i]);
      face(above[i]);
    }
}

// Adds row j of `other` to row l here. The two indices differ when a slab's side table, with its
// own compact numbering, is merged into the shared table. Faces are not included; merge() adds
// those itself. Both sides must hold the same optional arrays.
void ComponentAccumulator::mergeLabel(std::size_t l, const ComponentAccumulator& other,
                                      std::size_t j) {
  Cell& c = _cells[l];
  const Cell& o = other._cells[j];
  if (o.count == 0) return;
  c.count += o.count;
  for (int a = 0; a < 3; ++a) {
    c.sum[a] += o.sum[a];
    c.lo[a] = std::min(c.lo[a], o.lo[a]);
    c.hi[a] = std::max(c.hi[a], o.hi[a]);
  }
  c.first = std::min(c.first, o.first);
  if (_moments)
    for (int k = 0; k < 6; ++k) _moments[l].sum[k] += other._moments[j].sum[k];
  if (_intensity) {
    Intensity& s = _intensity[l];
    const Intensity& t = other._intensity[j];
    // std::min returns its first argument when a comparison with NaN fails, so a NaN already in
    // s.min survives but one in t.min would be lost. Hence the explicit test.
    s.min = std::isnan(t.min) ? t.min : std::min(s.min, t.min);
    s.max = std::isnan(t.max) ? t.max : std::max(s.max, t.max);
    s.sum += t.sum;
    s.square += t.square;
    s.fsum += t.fsum;
    s.fsquare += t.fsquare;
  }
}

// Touches only rows from..to - 1 of this accumulator, so disjoint ranges can be merged into the
// same target at the same time, once `other` is no longer being filled.
void ComponentAccumulator::merge(const ComponentAccumulator& other, std::size_t from,
                                 std::size_t to) {
  for (std::size_t l = from; l < to; ++l) mergeLabel(l, other, l);
  // A label's faces may lie in a slice where it has no voxels (addFacesBetween).
  if (_faces)
    for (std::size_t k = 3 * from; k < 3 * to; ++k) _faces[k] += other._faces[k];
}

// Converts the sums of labels from..to - 1 into `out`, which must already be sized for the options
// in use. All merging into these rows has to be done before. Label 0 is skipped, as background
// gets only a count, from countBackground.
void ComponentAccumulator::finish(ComponentStatistics& out, const numeric_array<int, 3>& dim,
                                  std::size_t from, std::size_t to) const {
  const double size[3] = {out.voxelSize[0], out.voxelSize[1], out.voxelSize[2]};
  const double voxelVolume = size[0] * size[1] * size[2];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t l = std::max<std::size_t>(from, 1); l < to; ++l) {
    const Cell& c = _cells[l];
    out.voxelCount[l] = c.count;
    if (_faces) {
      const std::uint64_t* f = &_faces[3 * l];
      // A face across x has the area of a y by z rectangle, and so on. One voxel of size 1 x 1 x 2
      // has 2 faces per axis: 2·2 + 2·2 + 2·1 = 10.
      out.surfaceArea[l] = double(f[0]) * size[1] * size[2] + double(f[1]) * size[0] * size[2] +
                           double(f[2]) * size[0] * size[1];
    }
    // A label without voxels gets NaN where a mean would divide by zero, and a box whose maximum
    // is below its minimum. Its volume, border flag and shape fields are not written and keep the
    // zeros from sizedStatistics.
    if (c.count == 0) {
      out.boxMin[l] = {0, 0, 0};
      out.boxMax[l] = {-1, -1, -1};
      out.centroid[l] = out.physicalCentroid[l] = {nan, nan, nan};
      if (_intensity)
        out.intensityMin[l] = out.intensityMax[l] = out.intensityMean[l] = out.intensityStd[l] =
            nan;
      continue;
    }
    const long double n = static_cast<long double>(c.count);
    long double mean[3];
    bool border = false;
    for (int a = 0; a < 3; ++a) {
      out.boxMin[l][a] = c.lo[a];
      out.boxMax[l][a] = c.hi[a];
      // The box alone decides this: a component touches the border exactly when its extreme
      // coordinate on some axis is 0 or dim - 1.
      border = border || c.lo[a] == 0 || c.hi[a] == dim[a] - 1;
      mean[a] = static_cast<long double>(c.sum[a]) / n;
      out.centroid[l][a] = static_cast<double>(mean[a]);
      out.physicalCentroid[l][a] = static_cast<double>(mean[a]) * size[a];
    }
    out.volume[l] = double(c.count) * voxelVolume;
    out.touchesBorder[l] = border;
    if (_moments) {
      const Unsigned128* m = _moments[l].sum;
      // Central second moments per voxel, mm²: index pairs as the sums hold them.
      static constexpr int kAxes[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
      // Taken about the box's first corner c in exact 128-bit integers first,
      // Σ(x - cx)(y - cy) = Σxy - cy·Σx - cx·Σy + n·cx·cy (modulo 2^128, which the
      // true value fits), so that far coordinates cancel without rounding.
      double mu[6];
      // Along x, a run at x = 3..5 has Σx² = 50, Σx = 12, n = 3 and corner 3. shifted is 50 - 36 -
      // 36 + 27 = 5, di and dj are 1, and central is 5/3 - 1 = 2/3, the variance of 3, 4, 5.
      for (int k = 0; k < 6; ++k) {
        const int i = kAxes[k][0], j = kAxes[k][1];
        const Unsigned128 ci = std::uint64_t(c.lo[i]), cj = std::uint64_t(c.lo[j]);
        const auto shifted = static_cast<Signed128>(m[k] - cj * c.sum[i] - ci * c.sum[j] +
                                                    Unsigned128(c.count) * ci * cj);
        const long double di =
            static_cast<long double>(c.sum[i] - c.count * std::uint64_t(c.lo[i])) / n;
        const long double dj =
            static_cast<long double>(c.sum[j] - c.count * std::uint64_t(c.lo[j])) / n;
        const long double central = wide(shifted) / n - di * dj;
        mu[k] = static_cast<double>(central) * size[i] * size[j];
      }
      // Rounding can leave a flat component with a variance just below zero, which a variance
      // cannot be.
      mu[0] = std::max(mu[0], 0.0);
      mu[1] = std::max(mu[1], 0.0);
      mu[2] = std::max(mu[2], 0.0);
      // Each diagonal entry is the sum of the variances along the other two axes, and the products
      // follow with their sign turned, in the order xy, xz, yz. The values are per voxel, not
      // multiplied by volume.
      out.inertiaTensor[l] = {mu[1] + mu[2], mu[0] + mu[2], mu[0] + mu[1], -mu[3], -mu[4], -mu[5]};
      double cov[3][3] = {{mu[0], mu[3], mu[4]}, {mu[3], mu[1], mu[5]}, {mu[4], mu[5], mu[2]}};
      double values[3], vectors[3][3];
      // cov is overwritten here, so later steps use mu instead.
      symmetricEigen(cov, values, vectors);
      const double trace = mu[0] + mu[1] + mu[2];
      for (int i = 0; i < 3; ++i) {
        const double value = std::max(values[i], 0.0);
        // Inertia eigenvalues trace - λ, descending: the reverse order of the λ.
        out.inertiaEigenvalues[l][i] = trace - std::max(values[2 - i], 0.0);
        // A solid ellipsoid with semi-axis r has variance r²/5 along it, so this is the full axis
        // length of the ellipsoid with the same second moments. A variance of 5 gives 2·√25 = 10.
        out.axisLength[l][i] = 2 * std::sqrt(5 * value);
        for (int k = 0; k < 3; ++k) out.principalAxes[l][3 * i + k] = vectors[i][k];
      }
      // Axis lengths are in descending order, so these are the longest and shortest. A component
      // of zero extent in some direction gets infinity, and one of zero extent in all of them,
      // such as a single voxel, gets 1.
      const double major = out.axisLength[l][0], minor = out.axisLength[l][2];
      out.elongation[l] =
          minor > 0 ? major / minor : (major > 0 ? std::numeric_limits<double>::infinity() : 1.0);
    }
    if (_intensity) {
      const Intensity& s = _intensity[l];
      long double sum, square;
      if (_intensityKind == IntensityKind::Integer) {
        sum = wide(s.sum);
        square = wide(s.square);
      } else {
        sum = s.fsum;
        square = s.fsquare;
      }
      const long double average = sum / n;
      // The variance divides by n, not n - 1: voxels 2 and 4 give 20/2 - 3² = 1. Rounding can make
      // it slightly negative for nearly constant intensity, so it is clamped before the root,
      // while NaN passes through.
      const long double variance = square / n - average * average;
      out.intensityMin[l] = s.min;
      out.intensityMax[l] = s.max;
      out.intensityMean[l] = static_cast<double>(average);
      out.intensityStd[l] = static_cast<double>(
          std::isnan(variance) ? variance : std::sqrt(std::max(variance, 0.0L)));
    }
  }
}

ComponentStatistics sizedStatistics(const numeric_array<int, 3>& dim,
                                    const numeric_array<float, 3>& voxelSize, std::size_t n,
                                    bool faces, bool moments, bool intensity) {
  ComponentStatistics out;
  // Row 0 is the background, so tables indexed by label need n + 1 rows.
  const std::size_t size = n + 1;
  // A table larger than the machine's memory fails at once rather than after filling
  // the memory first (a single label of 2^31 - 2 asks for hundreds of GB).
  std::size_t perLabel = sizeof(std::uint64_t) + 2 * sizeof(numeric_array<int, 3>) +
                         2 * sizeof(numeric_array<double, 3>) + sizeof(double) + 1;
  if (faces) perLabel += sizeof(double);
  // Doubles for the inertia tensor, its eigenvalues, the principal axes, the axis lengths and the
  // elongation. These sizes have to follow the tables assigned below.
  if (moments) perLabel += (6 + 3 + 9 + 3 + 1) * sizeof(double);
  if (intensity) perLabel += 4 * sizeof(double);
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
  // Dividing before multiplying keeps the byte count from overflowing. With 4194304 pages of 4096
  // bytes and 89 bytes per label, the limit is 47127·4096 = 193032192 rows. If sysconf cannot
  // tell, the test is skipped.
  if (pages > 0 && pageSize > 0 && size > std::size_t(pages) / perLabel * std::size_t(pageSize))
    throw std::bad_alloc();
  out.components = n;
  out.dim = dim;
  out.voxelSize = voxelSize;
  out.voxelCount.assign(size, 0);
  out.boxMin.assign(size, {});
  out.boxMax.assign(size, {});
  out.centroid.assign(size, {});
  out.volume.assign(size, 0.0);
  out.physicalCentroid.assign(size, {});
  out.touchesBorder.assign(size, 0);
  if (faces) out.surfaceArea.assign(size, 0.0);
  if (moments) {
    out.inertiaTensor.assign(size, {});
    out.inertiaEigenvalues.assign(size, {});
    out.principalAxes.assign(size, {});
    out.axisLength.assign(size, {});
    out.elongation.assign(size, 0.0);
  }
  if (intensity) {
    out.intensityMin.assign(size, 0.0);
    out.intensityMax.assign(size, 0.0);
    out.intensityMean.assign(size, 0.0);
    out.intensityStd.assign(size, 0.0);
  }
  return out;
}

// addSlice skips zeros, so background is found by subtraction: 1000 voxels with labels of 300 and
// 200 leave 500. finish() must have filled voxelCount for every label first.
void countBackground(ComponentStatistics& out, std::uint64_t voxels) {
  std::uint64_t labelled = 0;
  for (std::size_t l = 1; l < out.voxelCount.size(); ++l) labelled += out.voxelCount[l];
  out.voxelCount[0] = voxels - labelled;
}

namespace {
// Labels per unit of merge work. Blocks cover disjoint rows, so members can merge different blocks
// into the same accumulator.
constexpr std::size_t kMergeBlock = 4096;
}  // namespace

// Labels from..to - 1 are summed straight into the shared `own`, while labels continuing from
// earlier slabs go to the private _side, so no two slabs write the same row. _side is left
// uncleared until start().
SlabSums::SlabSums(ComponentAccumulator& own, std::size_t from, std::size_t to,
                   std::size_t continuing, bool moments)
    : _own(own),
      _from(from),
      _to(to),
      _side(continuing + 1, own.dimX(), own.dimY(), false, moments, IntensityKind::None,
            numeric_array<long long, 2>(), false) {
  // The size is a power of two, so a mask can replace the modulo, and at least twice the number of
  // labels expected, so probing always finds a free slot. For 5 continuing labels, 12 is needed
  // and 16 is taken.
  std::size_t size = 4;
  while (size < 2 * continuing + 2) size *= 2;
  _keys.assign(size, 0);
  _rows.assign(size, 0);
  _met.reserve(continuing);
}

// Must run before anything is added to this slab.
void SlabSums::start() {
  _own.clear(_from, _to);
  _side.clear();
}

// Gives the _side row of a continuing label, assigning the next free one at first sight. Rows
// start at 1. A key of 0 marks an empty slot, so label 0 must not be passed. The last answer is
// remembered because neighbouring runs often repeat a label.
unsigned int SlabSums::slot(unsigned int label) {
  if (label == _lastLabel) return _lastRow;
  const std::size_t mask = _keys.size() - 1;
  // Linear probing from a multiplicative hash. The odd factor permutes the low bits, so
  // consecutive labels start at different slots.
  std::size_t h = (std::size_t(label) * 0x9E3779B1u) & mask;
  while (_keys[h] != 0 && _keys[h] != label) h = (h + 1) & mask;
  if (_keys[h] == 0) {
    // A new continuing label: a root of the slab joined to a class of an earlier slab,
    // of which there are at most `continuing`, so that the room reserved holds it.
    _keys[h] = label;
    _rows[h] = static_cast<unsigned int>(_met.size() + 1);
    _met.emplace_back(label, _rows[h]);
  }
  _lastLabel = label;
  _lastRow = _rows[h];
  return _lastRow;
}

void SlabSums::close() {
  // Puts the pairs in label order for the binary search in takeFrom, so it has to run before any
  // earlier slab takes from this one.
  std::sort(_met.begin(), _met.end());
}

void SlabSums::takeFrom(const SlabSums& later) {
  const auto& met = later._met;
  // Rows start at 1, so the pair (_from, 0) sorts before any entry for label _from. The walk then
  // stops at the first label beyond this slab's range.
  auto i = std::lower_bound(met.begin(), met.end(),
                            std::make_pair(static_cast<unsigned int>(_from), 0u));
  for (; i != met.end() && i->first < _to; ++i) _own.mergeLabel(i->first, later._side, i->second);
}

// Drops earlier sums and allocates one accumulator per member without writing to it. The zeros in
// _cleared make mine() do the clearing on first use.
void TeamStatistics::prepare(std::size_t n, int members) {
  _n = n;
  _sums.clear();
  _slabs.clear();
  for (int m = 0; m < members; ++m)
    _sums.push_back(std::make_unique<ComponentAccumulator>(
        n + 1, std::size_t(_dim[0]), std::size_t(_dim[1]), _faces, _moments, IntensityKind::None,
        numeric_array<long long, 2>(), false));
  _cleared.assign(std::size_t(members), 0);
}

void TeamStatistics::prepareSlabs(std::size_t n, const std::vector<unsigned int>& first,
                                  const std::vector<std::size_t>& continuing) {
  // All slabs share one accumulator. Slab s owns the labels first[s] + 1 to first[s + 1], so
  // `first` needs one entry more than `continuing`: {0, 10, 25} gives 1..10 and 11..25.
  prepare(n, 1);
  _cleared[0] = 1;  // each slab clears its own range
  for (std::size_t s = 0; s < continuing.size(); ++s)
    _slabs.push_back(std::make_unique<SlabSums>(*_sums[0], std::size_t(first[s]) + 1,
                                                std::size_t(first[s + 1]) + 1, continuing[s],
                                                _moments));
}

void TeamStatistics::prepareResult() {
  _out = sizedStatistics(_dim, _voxelSize, _n, _faces, _moments, false);
  // mergeBlock always merges into accumulator 0, which must hold neutral values even if member 0
  // fed nothing.
  if (_slabs.empty()) mine(0);  // the sums merged into
}

// Clears on first use, so the member that fills an accumulator is also the one to write its memory
// first.
ComponentAccumulator& TeamStatistics::mine(int member) {
  ComponentAccumulator& sums = *_sums[std::size_t(member)];
  if (!_cleared[std::size_t(member)]) {
    sums.clear();
    _cleared[std::size_t(member)] = 1;
  }
  return sums;
}

void TeamStatistics::addSlab(int member, const unsigned int* labels, std::size_t z0,
                             std::size_t z1) {
  ComponentAccumulator& sums = mine(member);
  const std::size_t area = std::size_t(_dim[0]) * std::size_t(_dim[1]);
  const std::size_t dimZ = std::size_t(_dim[2]);
  for (std::size_t z = z0; z < z1; ++z) {
    const unsigned int* slice = labels + z * area;
    sums.addSlice(slice, z, z == 0, z + 1 == dimZ);
    // Only planes inside the slab are handled. The one between slices z0 - 1 and z0 is left to
    // addPlane, or its faces would be missing from the surface.
    if (z > z0) sums.addFacesBetween(slice - area, slice);
  }
}

// Counts the faces between slices z - 1 and z, so z must be at least 1.
void TeamStatistics::addPlane(int member, const unsigned int* labels, std::size_t z) {
  const std::size_t area = std::size_t(_dim[0]) * std::size_t(_dim[1]);
  mine(member).addFacesBetween(labels + (z - 1) * area, labels + z * area);
}

int TeamStatistics::blocks() const {
  // Rounded up: 10000 labels make 3 blocks, the last covering 8192..9999.
  return static_cast<int>((_sums[0]->labels() + kMergeBlock - 1) / kMergeBlock);
}

// Merges and finishes one block of labels, after all members have stopped feeding. Members whose
// _cleared flag is still 0 are skipped, as their rows were never written.
void TeamStatistics::mergeBlock(int b) {
  const std::size_t from = std::size_t(b) * kMergeBlock;
  const std::size_t to = std::min(_sums[0]->labels(), from + kMergeBlock);
  // A member that fed nothing holds garbage: it is cleared here, block by block.
  for (std::size_t t = 1; t < _sums.size(); ++t)
    if (_cleared[t]) _sums[0]->merge(*_sums[t], from, to);
  _sums[0]->finish(_out, _dim, from, to);
}

// A component belongs to the slab where its label range lies, and later slabs hold its remaining
// parts in their side tables, so only slabs after s are searched. All of them must have been
// closed. Each call writes only its own label range.
void TeamStatistics::mergeSlab(std::size_t s) {
  SlabSums& mine = *_slabs[s];
  for (std::size_t t = s + 1; t < _slabs.size(); ++t) mine.takeFrom(*_slabs[t]);
  _sums[0]->finish(_out, _dim, mine.from(), mine.to());
}

// Comes after every mergeBlock or mergeSlab call, since it needs the finished counts and then
// frees the sums they read.
void TeamStatistics::finish() {
  std::uint64_t voxels = 1;
  for (int a = 0; a < 3; ++a) voxels *= std::uint64_t(std::max(_dim[a], 0));
  countBackground(_out, voxels);
  _sums.clear();
  _slabs.clear();
}

// Limits the team so that the accumulators fit a memory budget of 256 MiB or half of labelBytes,
// whichever is larger, but never below one thread. With labelBytes of 1 GiB and 100 MiB per
// thread, the budget of 512 MiB allows 5.
int accumulatorThreads(int threads, std::size_t voxels, std::size_t slices,
                       std::size_t bytesPerThread, std::size_t labelBytes) {
  std::size_t team = static_cast<std::size_t>(
      teamSize(threads, voxels, std::max<std::size_t>(slices, 1), kStatisticsGrain));
  const std::size_t budget = std::max<std::size_t>(std::size_t{256} << 20, labelBytes / 2);
  if (bytesPerThread > 0) team = std::min(team, std::max<std::size_t>(1, budget / bytesPerThread));
  return static_cast<int>(team);
}

template <class T>
void accumulateVolume(const unsigned int* labels, const T* intensity,
                      const numeric_array<int, 3>& dim,
                      const std::vector<std::unique_ptr<ComponentAccumulator>>& accumulators,
                      const std::function<void(std::size_t from, std::size_t to)>& finish) {
  const std::size_t dimX = dim[0], dimY = dim[1], dimZ = dim[2], slice = dimX * dimY;
  const int team = static_cast<int>(accumulators.size());
  // Slabs of a few slices, kSlabsPerThread per thread or more.
  const std::size_t slabs = std::min(dimZ, std::size_t{kSlabsPerThread} * std::size_t(team));
  // Floating sums depend on the order of addition, so their slabs must not go to whichever member
  // is free. Integer sums do not, so those slabs can be shared out dynamically.
  const bool fixedSlabs = std::is_floating_point_v<T> && intensity != nullptr;
  const std::size_t labelCount = accumulators[0]->labels();
  constexpr std::size_t kBlock = 4096;
  const std::size_t blocks = (labelCount + kBlock - 1) / kBlock;
  std::atomic<bool> bad{false};
  std::atomic<int> nextSlab{0}, nextBlock{0};
  ThreadTeam::run(team, [&](ThreadTeam& threads, int member) {
    ComponentAccumulator& mine = *accumulators[static_cast<std::size_t>(member)];
    mine.clear();
    const auto feed = [&](std::size_t s) {
      // Integer division spreads the remainder without gaps or overlap: 10 slices in 4 slabs start
      // at 0, 2, 5 and 7.
      const std::size_t z0 = dimZ * s / slabs, z1 = dimZ * (s + 1) / slabs;
      for (std::size_t z = z0; z < z1; ++z) {
        const unsigned int* at = labels + z * slice;
        const T* values = intensity != nullptr ? intensity + z * slice : nullptr;
        // The slice below is passed even when another slab owns it, so each plane between slabs is
        // handled once, by the slab above it.
        if (!mine.addNextSlice(at, z, z > 0 ? at - slice : nullptr, z + 1 == dimZ, values)) {
          bad.store(true, std::memory_order_relaxed);
          return;
        }
      }
    };
    if (fixedSlabs) {
      // The same slabs summed in the same order for a given team: the same rounding.
      for (std::size_t s = static_cast<std::size_t>(member); s < slabs; s += std::size_t(team))
        feed(s);
    } else {
      threads.share(nextSlab, static_cast<int>(slabs), [&](int s) { feed(std::size_t(s)); });
    }
    // Merging reads the other members' accumulators, so it must wait until all feeding is done.
    // After a bad label the sums are incomplete, and both merge and finish are skipped.
    if (!threads.sync() || bad.load(std::memory_order_relaxed)) return;
    threads.share(nextBlock, static_cast<int>(blocks), [&](int b) {
      const std::size_t from = std::size_t(b) * kBlock;
      const std::size_t to = std::min(labelCount, from + kBlock);
      for (std::size_t t = 1; t < accumulators.size(); ++t)
        accumulators[0]->merge(*accumulators[t], from, to);
      // Runs right after the block's merge, on rows no other block touches, so labels can be
      // finished while other blocks are still merging.
      finish(from, to);
    });
  });
  // Thrown only after the team has returned, from the calling thread.
  if (bad.load()) throw std::invalid_argument("Label above the component count n");
}

// The template bodies live in this source file, so other sources can link only against the voxel
// types instantiated here. A new type needs its own line in the list.
#define VELK_ACCUMULATOR_INTENSITY(T)                                                            \
  template bool ComponentAccumulator::addSlice<T>(const unsigned int*, std::size_t, bool, bool,  \
                                                  const T*);                                     \
  template void accumulateVolume<T>(const unsigned int*, const T*, const numeric_array<int, 3>&, \
                                    const std::vector<std::unique_ptr<ComponentAccumulator>>&,   \
                                    const std::function<void(std::size_t, std::size_t)>&);
VELK_ACCUMULATOR_INTENSITY(unsigned char)
VELK_ACCUMULATOR_INTENSITY(signed char)
VELK_ACCUMULATOR_INTENSITY(unsigned short)
VELK_ACCUMULATOR_INTENSITY(short)
VELK_ACCUMULATOR_INTENSITY(unsigned int)
VELK_ACCUMULATOR_INTENSITY(int)
VELK_ACCUMULATOR_INTENSITY(long long)
VELK_ACCUMULATOR_INTENSITY(unsigned long long)
VELK_ACCUMULATOR_INTENSITY(float)
VELK_ACCUMULATOR_INTENSITY(double)
#undef VELK_ACCUMULATOR_INTENSITY

}  // namespace internal
}  // namespace velk
