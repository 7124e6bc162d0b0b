// The squared Euclidean distance transform in separable passes (Saito and Toriwaki,
// "New algorithms for Euclidean distance transformation of an n-dimensional digitized
// picture", 1994; Meijster, Roerdink and Hesselink, 2000; Felzenszwalb and
// Huttenlocher, "Distance transforms of sampled functions", 2012).
//
// A voxel's region is the maximal run, along a line, of voxels that get a distance and
// hold its value; the voxels just past the run (of other values) are sites at distance 0.
// Pass x writes, for every voxel of a run, the squared distance to the nearer end of its
// run. Passes y and z then take, along each line, the lower envelope of the parabolas
// f(q) + s²·(p − q)² of the run's voxels q and of the two sites past it: a voxel of
// another value is at distance 0 from the voxels of this one, and it lies nearer than
// any voxel of this value beyond it, so each run is its own envelope and the result is
// exact for labels as for masks. The nearest voxel's index rides along with the
// parabola that wins. Passes y and z gather kBlock neighbouring lines at once, so that
// they read whole cache lines; every line is one thread's, so every thread count gives
// the same result.
#include "internal/morphology/distancePasses.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "internal/core/threadTeam.h"

namespace velk {
namespace internal {

namespace {

// Lines of passes y and z gathered together: 16 floats are one cache line.
constexpr int kBlock = 16;
// Rows of pass x a task takes.
constexpr int kRowsPerTask = 64;
// The voxels a thread gets at least by default.
constexpr std::size_t kDistanceGrain = std::size_t{1} << 18;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

template <class T, class I>
struct Lines {
  std::vector<T> values;      // kBlock lines of n values, line after line
  std::vector<double> f;      // their squared distances
  std::vector<I> nearest;     // their nearest voxels (when asked for)
  std::vector<double> site;   // the envelope: positions of its parabolas,
  std::vector<double> siteF;  // their values,
  std::vector<I> siteNearest;
  std::vector<double> bound;  // where each parabola starts to win
};

template <class T, class I>
class Passes {
 public:
  Passes(const T* values, const DistanceJob& job, I* nearest)
      : _values(values), _job(job), _nearest(nearest) {}

  bool same(T a, T b) const { return _job.binary ? ((a != 0) == (b != 0)) : a == b; }
  bool computed(T v) const {
    switch (_job.mode) {
      case DistanceMode::Regions:
        return v != 0;
      case DistanceMode::AllValues:
        return true;
      default:
        return v == 0;
    }
  }
  // Whether the outside of the volume is a site for a run of value v.
  bool faceSite(T v) const { return _job.facesAreSites && v != 0; }

  // What the job writes for squared distance `d2` of a voxel of value v.
  template <class D>
  D finish(double d2, T v) const {
    D d = static_cast<D>(_job.squareRoot ? std::sqrt(d2) : d2);
    return _job.negateNonzero && v != 0 ? -d : d;
  }

  // What the last pass writes for voxel i of value v.
  template <class D>
  void store(D* out, std::size_t i, double d2, T v) const {
    if (_job.mask == nullptr)
      out[i] = finish<D>(d2, v);
    else if (_job.maskBeyond)
      _job.mask[i] = v != 0 && !(d2 <= _job.bound);
    else
      _job.mask[i] = d2 <= _job.bound;
  }

  // Pass x over the row starting at voxel `base`; the `last` pass writes what the job
  // asks for.
  template <class D>
  void row(std::size_t base, D* out, bool last) const {
    const long n = _job.dim[0];
    const T* v = _values + base;
    const double s = _job.spacing[0];
    for (long i = 0; i < n;) {
      if (!computed(v[i])) {
        if (last)
          store(out, base + i, 0.0, v[i]);
        else
          out[base + i] = 0;
        if (_nearest) _nearest[base + i] = static_cast<I>(base + i);
        ++i;
        continue;
      }
      const long a = i;
      while (i < n && computed(v[i]) && same(v[i], v[a])) ++i;
      const long b = i;
      const bool face = faceSite(v[a]);
      const bool left = a > 0 || face, right = b < n || face;
      for (long j = a; j < b; ++j) {
        const double dl = left ? double(j - (a - 1)) : kInfinity;
        const double dr = right ? double(b - j) : kInfinity;
        const double d = std::min(dl, dr) * s;
        const double d2 = d * d <= _job.bound ? d * d : kInfinity;
        if (last)
          store(out, base + j, d2, v[j]);
        else
          out[base + j] = static_cast<D>(d2);
        if (_nearest) {
          I at = kNoNearest<I>;
          if (dl <= dr && a > 0) at = static_cast<I>(base + a - 1);
          if (dr < dl && b < n) at = static_cast<I>(base + b);
          _nearest[base + j] = at;
        }
      }
    }
  }

  // The envelope along one gathered line of n voxels at global indices first + q·stride,
  // with spacing s, in place in f and nearest.
  void line(Lines<T, I>& lines, int j, long n, std::size_t first, std::size_t stride,
            double s) const {
    const T* v = lines.values.data() + std::size_t(j) * n;
    double* f = lines.f.data() + std::size_t(j) * n;
    I* near = _nearest ? lines.nearest.data() + std::size_t(j) * n : nullptr;
    double* site = lines.site.data();
    double* siteF = lines.siteF.data();
    I* siteNearest = lines.siteNearest.data();
    double* bound = lines.bound.data();
    const double w = s * s;
    for (long q = 0; q < n;) {
      if (!computed(v[q])) {
        ++q;
        continue;
      }
      const long a = q;
      while (q < n && computed(v[q]) && same(v[q], v[a])) ++q;
      const long b = q;
      const bool face = faceSite(v[a]);
      int k = -1;
      const auto add = [&](double pos, double value, I at) {
        if (k < 0) {
          k = 0;
          site[0] = pos;
          siteF[0] = value;
          siteNearest[0] = at;
          bound[0] = -kInfinity;
          bound[1] = kInfinity;
          return;
        }
        // bound[0] is -infinity: the loop ends at the first parabola at the latest.
        double x = (value - siteF[k]) / (2 * w * (pos - site[k])) + (pos + site[k]) / 2;
        while (x <= bound[k]) {
          --k;
          x = (value - siteF[k]) / (2 * w * (pos - site[k])) + (pos + site[k]) / 2;
        }
        ++k;
        site[k] = pos;
        siteF[k] = value;
        siteNearest[k] = at;
        bound[k] = x;
        bound[k + 1] = kInfinity;
      };
      if (a > 0)
        add(double(a - 1), 0.0, static_cast<I>(first + std::size_t(a - 1) * stride));
      else if (face)
        add(-1.0, 0.0, kNoNearest<I>);
      for (long p = a; p < b; ++p)
        if (f[p] <= _job.bound && f[p] < kInfinity) add(double(p), f[p], near ? near[p] : I{});
      if (b < n)
        add(double(b), 0.0, static_cast<I>(first + std::size_t(b) * stride));
      else if (face)
        add(double(n), 0.0, kNoNearest<I>);
      if (k < 0) {
        for (long p = a; p < b; ++p) {
          f[p] = kInfinity;
          if (near) near[p] = kNoNearest<I>;
        }
        continue;
      }
      int e = 0;
      for (long p = a; p < b; ++p) {
        while (bound[e + 1] < double(p)) ++e;
        const double d = double(p) - site[e];
        const double g = w * d * d + siteF[e];
        f[p] = g <= _job.bound ? g : kInfinity;
        if (near) near[p] = g <= _job.bound ? siteNearest[e] : kNoNearest<I>;
      }
    }
  }

  // Passes y or z over the kBlock (or fewer) lines starting at voxel `first`, of n voxels
  // `stride` apart, `width` of them side by side; the `last` pass writes what the job
  // asks for.
  template <class D>
  void block(Lines<T, I>& lines, std::size_t first, long n, std::size_t stride, int width, double s,
             D* out, bool last) const {
    for (long q = 0; q < n; ++q) {
      const std::size_t at = first + std::size_t(q) * stride;
      for (int j = 0; j < width; ++j) {
        lines.values[std::size_t(j) * n + q] = _values[at + j];
        lines.f[std::size_t(j) * n + q] = static_cast<double>(out[at + j]);
        if (_nearest) lines.nearest[std::size_t(j) * n + q] = _nearest[at + j];
      }
    }
    for (int j = 0; j < width; ++j) line(lines, j, n, first + j, stride, s);
    for (long q = 0; q < n; ++q) {
      const std::size_t at = first + std::size_t(q) * stride;
      for (int j = 0; j < width; ++j) {
        const double d2 = lines.f[std::size_t(j) * n + q];
        if (last)
          store(out, at + j, d2, lines.values[std::size_t(j) * n + q]);
        else
          out[at + j] = static_cast<D>(d2);
        if (_nearest) _nearest[at + j] = lines.nearest[std::size_t(j) * n + q];
      }
    }
  }

 private:
  const T* _values;
  const DistanceJob& _job;
  I* _nearest;
};

}  // namespace

template <class T, class D, class I>
void squaredDistances(const T* values, const DistanceJob& job, D* out, I* nearest) {
  const long nx = job.dim[0], ny = job.dim[1], nz = job.dim[2];
  if (nx <= 0 || ny <= 0 || nz <= 0) return;
  const std::size_t slice = std::size_t(nx) * std::size_t(ny);
  const std::size_t count = slice * std::size_t(nz);
  const Passes<T, I> passes(values, job, nearest);
  const long xBlocks = (nx + kBlock - 1) / kBlock;
  const long rowTasksPerSlice = (ny + kRowsPerTask - 1) / kRowsPerTask;
  // Tasks are counted in int: a volume of more (above 2^35 voxels) is refused.
  if (rowTasksPerSlice * nz > INT_MAX || nz * xBlocks > INT_MAX || ny * xBlocks > INT_MAX)
    throw std::bad_alloc();
  const int rowTasks = static_cast<int>(rowTasksPerSlice * nz);
  const int yTasks = static_cast<int>(nz * xBlocks), zTasks = static_cast<int>(ny * xBlocks);
  const int team = teamSize(job.threads, count, std::size_t(std::max({rowTasks, yTasks, zTasks})),
                            kDistanceGrain);
  // Member 0 makes every member's lines: the others must not allocate.
  const std::size_t longest = std::size_t(std::max(ny, nz));
  std::vector<Lines<T, I>> lines(static_cast<std::size_t>(team));
  for (auto& l : lines) {
    l.values.resize(kBlock * longest);
    l.f.resize(kBlock * longest);
    if (nearest) l.nearest.resize(kBlock * longest);
    l.site.resize(longest + 2);
    l.siteF.resize(longest + 2);
    l.siteNearest.resize(longest + 2);
    l.bound.resize(longest + 3);
  }
  std::atomic<int> nextRow{0}, nextY{0}, nextZ{0};
  ThreadTeam::run(team, [&](ThreadTeam& t, int member) {
    Lines<T, I>& mine = lines[static_cast<std::size_t>(member)];
    t.share(nextRow, rowTasks, [&](int task) {
      const long z = task / rowTasksPerSlice, y0 = (task % rowTasksPerSlice) * kRowsPerTask;
      for (long y = y0; y < std::min(ny, y0 + kRowsPerTask); ++y)
        passes.row(std::size_t(z) * slice + std::size_t(y) * nx, out, ny == 1 && nz == 1);
    });
    if (!t.sync()) return;
    if (ny > 1)
      t.share(nextY, yTasks, [&](int task) {
        const long z = task / xBlocks, x0 = (task % xBlocks) * kBlock;
        passes.block(mine, std::size_t(z) * slice + x0, ny, std::size_t(nx),
                     int(std::min<long>(kBlock, nx - x0)), job.spacing[1], out, nz == 1);
      });
    if (!t.sync()) return;
    if (nz > 1)
      t.share(nextZ, zTasks, [&](int task) {
        const long y = task / xBlocks, x0 = (task % xBlocks) * kBlock;
        passes.block(mine, std::size_t(y) * nx + x0, nz, slice,
                     int(std::min<long>(kBlock, nx - x0)), job.spacing[2], out, true);
      });
  });
}

#define VELK_DISTANCES(T, D, I) \
  template void squaredDistances<T, D, I>(const T*, const DistanceJob&, D*, I*);
#define VELK_DISTANCES_OF(T)               \
  VELK_DISTANCES(T, float, std::uint32_t)  \
  VELK_DISTANCES(T, double, std::uint32_t) \
  VELK_DISTANCES(T, float, std::uint64_t)  \
  VELK_DISTANCES(T, double, std::uint64_t)
VELK_DISTANCES_OF(unsigned char)
VELK_DISTANCES_OF(unsigned short)
VELK_DISTANCES_OF(unsigned int)
VELK_DISTANCES_OF(unsigned long long)
#undef VELK_DISTANCES_OF
#undef VELK_DISTANCES

}  // namespace internal
}  // namespace velk
