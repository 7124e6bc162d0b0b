// The ball operations threshold the squared distance transform of distancePasses.h,
// bounded by r² so that voxels farther than r never enter an envelope; the steps of a
// neighbourhood are applied one after the other; hole filling floods the background
// from the faces (floodFill.h).
#include <velk/morphology.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "internal/core/threadTeam.h"
#include "internal/morphology/distancePasses.h"
#include "internal/morphology/floodFill.h"
#include "internal/morphology/images.h"

namespace velk {

namespace {

using internal::DistanceMode;

// The voxels a thread gets at least by default, as the distance passes.
constexpr std::size_t kMorphologyGrain = std::size_t{1} << 18;
// Voxels of a task of the element-wise loops.
constexpr std::size_t kBlockVoxels = std::size_t{1} << 16;

// fn(from, to) over blocks of [0, count), on up to `threads` threads.
template <class Fn>
void forBlocks(std::size_t count, int threads, const Fn& fn) {
  const std::size_t blocks = (count + kBlockVoxels - 1) / kBlockVoxels;
  std::atomic<int> next{0};
  internal::ThreadTeam::run(internal::teamSize(threads, count, blocks, kMorphologyGrain),
                            [&](internal::ThreadTeam& team, int) {
                              team.share(next, static_cast<int>(blocks), [&](int b) {
                                const std::size_t from = std::size_t(b) * kBlockVoxels;
                                fn(from, std::min(count, from + kBlockVoxels));
                              });
                            });
}

// to[i] = 1 where from[i] != value, else 0, for i < n (to == from allowed). Plain pointer
// arguments let the loop vectorise, where a store through a captured byte pointer could
// change the pointer itself.
void differs(unsigned char* to, const unsigned char* from, std::size_t n, unsigned char value) {
  for (std::size_t i = 0; i < n; ++i) to[i] = from[i] != value;
}

// The squared radius that voxels of the ball lie within, widened as morphology.h says.
double ballBound(double radius) {
  if (!(radius >= 0) || !std::isfinite(radius))
    throw std::invalid_argument("Radius must be at least 0");
  const double r = radius * (1 + 1e-6);
  return r * r;
}

template <class T>
internal::DistanceJob ballJob(const ImageC<T>& image, const MorphologyOptions& options,
                              DistanceMode mode, double bound, bool binary) {
  internal::DistanceJob job = internal::jobOf(image, options.voxelSize, mode, options.threads);
  job.binary = binary;
  job.bound = bound;
  return job;
}

// The squared distances (mm², +infinity beyond `bound`) of a ball operation.
template <class T>
ImageC<float> boundedDistances(const ImageC<T>& image, const MorphologyOptions& options,
                               DistanceMode mode, double bound, bool binary) {
  const internal::DistanceJob job = ballJob(image, options, mode, bound, binary);
  ImageC<float> d = internal::imageLike<float>(image);
  internal::squaredDistances<T, float, std::uint32_t>(image.data(), job, d.data(), nullptr);
  return d;
}

// The 6-, 18- or 26-neighbourhood's offsets (dx, dy, dz).
std::vector<std::array<int, 3>> stepOffsets(int connectivity) {
  const int most = connectivity == 6 ? 1 : connectivity == 18 ? 2 : connectivity == 26 ? 3 : 0;
  if (most == 0) throw std::invalid_argument("Connectivity must be 6, 18 or 26");
  std::vector<std::array<int, 3>> offsets;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int n = std::abs(dx) + std::abs(dy) + std::abs(dz);
        if (n > 0 && n <= most) offsets.push_back({dx, dy, dz});
      }
  return offsets;
}

// One step: `to` is `from` (0 or 1) dilated (or eroded) by the offsets, slice by slice.
void step(const unsigned char* from, unsigned char* to, const numeric_array<int, 3>& dim,
          const std::vector<std::array<int, 3>>& offsets, bool dilation, int threads) {
  const int nx = dim[0], ny = dim[1], nz = dim[2];
  const std::size_t slice = std::size_t(nx) * std::size_t(ny);
  std::vector<std::ptrdiff_t> linear;
  for (const auto& o : offsets)
    linear.push_back((std::ptrdiff_t(o[2]) * ny + o[1]) * std::ptrdiff_t(nx) + o[0]);
  // A voxel that differs from the value it starts with changes.
  const unsigned char other = dilation ? 1 : 0;
  std::atomic<int> next{0};
  internal::ThreadTeam::run(
      internal::teamSize(threads, slice * std::size_t(nz), std::size_t(nz), kMorphologyGrain),
      [&](internal::ThreadTeam& team, int) {
        team.share(next, nz, [&](int z) {
          for (int y = 0; y < ny; ++y) {
            const std::size_t row = (std::size_t(z) * ny + y) * std::size_t(nx);
            const bool edgeRow = y == 0 || y == ny - 1 || z == 0 || z == nz - 1;
            for (int x = 0; x < nx; ++x) {
              const std::size_t i = row + std::size_t(x);
              unsigned char v = from[i];
              if (v != other) {
                if (!edgeRow && x > 0 && x < nx - 1) {
                  for (const std::ptrdiff_t d : linear)
                    if (from[std::ptrdiff_t(i) + d] == other) {
                      v = other;
                      break;
                    }
                } else {
                  // Voxels outside the volume never change a voxel: background for a
                  // dilation, foreground for an erosion.
                  for (std::size_t k = 0; k < offsets.size(); ++k) {
                    const int px = x + offsets[k][0], py = y + offsets[k][1],
                              pz = z + offsets[k][2];
                    if (px < 0 || py < 0 || pz < 0 || px >= nx || py >= ny || pz >= nz) continue;
                    if (from[std::ptrdiff_t(i) + linear[k]] == other) {
                      v = other;
                      break;
                    }
                  }
                }
              }
              to[i] = v;
            }
          }
        });
      });
}

// Steps of the 6- or 26-neighbourhood, count <= kMostSeparableSteps, in place on `o` (0
// and 1) by separable passes: n steps of the 6-neighbourhood reach the voxels within n
// in city-block distance, whose transform runs axis by axis; n steps of the
// 26-neighbourhood reach the cube of half-width n, one run of 2n + 1 voxels along each
// axis in turn. Each voxel holds its distance (255: farther) between passes.
constexpr int kMostSeparableSteps = 254;

void separableSteps(unsigned char* o, const numeric_array<int, 3>& dim, int count, bool cube,
                    bool dilation, int threads) {
  const std::size_t nx = std::size_t(dim[0]), ny = std::size_t(dim[1]), nz = std::size_t(dim[2]);
  const std::size_t slice = nx * ny, voxels = slice * nz;
  const unsigned char far = 255, reach = static_cast<unsigned char>(count);
  // The distance along a line: one more than the neighbour's, at most the voxel's own.
  const auto relax = [](unsigned char& to, unsigned char from) {
    const unsigned next = unsigned(from) + 1;
    if (next < to) to = static_cast<unsigned char>(next);
  };
  // The set to grow: the mask, or for an erosion the background (within the volume).
  const auto cut = [&](unsigned char* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) v[i] = v[i] <= reach ? 0 : far;
  };
  std::atomic<int> nextX{0}, nextY{0}, nextZ{0};
  internal::ThreadTeam::run(internal::teamSize(threads, voxels, std::max(nz, ny), kMorphologyGrain),
                            [&](internal::ThreadTeam& team, int) {
                              team.share(nextX, int(nz), [&](int z) {
                                unsigned char* s = o + std::size_t(z) * slice;
                                for (std::size_t i = 0; i < slice; ++i)
                                  s[i] = (s[i] != 0) == dilation ? 0 : far;
                                for (std::size_t y = 0; y < ny; ++y) {
                                  unsigned char* r = s + y * nx;
                                  for (std::size_t x = 1; x < nx; ++x) relax(r[x], r[x - 1]);
                                  for (std::size_t x = nx - 1; x-- > 0;) relax(r[x], r[x + 1]);
                                }
                                if (cube) cut(s, slice);
                              });
                              if (!team.sync()) return;
                              team.share(nextY, int(nz), [&](int z) {
                                unsigned char* s = o + std::size_t(z) * slice;
                                for (std::size_t y = 1; y < ny; ++y)
                                  for (std::size_t x = 0; x < nx; ++x)
                                    relax(s[y * nx + x], s[(y - 1) * nx + x]);
                                for (std::size_t y = ny - 1; y-- > 0;)
                                  for (std::size_t x = 0; x < nx; ++x)
                                    relax(s[y * nx + x], s[(y + 1) * nx + x]);
                                if (cube) cut(s, slice);
                              });
                              if (!team.sync()) return;
                              team.share(nextZ, int(ny), [&](int y) {
                                unsigned char* r = o + std::size_t(y) * nx;
                                for (std::size_t z = 1; z < nz; ++z)
                                  for (std::size_t x = 0; x < nx; ++x)
                                    relax(r[z * slice + x], r[(z - 1) * slice + x]);
                                for (std::size_t z = nz - 1; z-- > 0;)
                                  for (std::size_t x = 0; x < nx; ++x)
                                    relax(r[z * slice + x], r[(z + 1) * slice + x]);
                                for (std::size_t z = 0; z < nz; ++z)
                                  for (std::size_t x = 0; x < nx; ++x) {
                                    unsigned char& v = r[z * slice + x];
                                    v = (v <= reach) == dilation;
                                  }
                              });
                            });
}

ImageC<unsigned char> steps(const ImageC<unsigned char>& mask, int connectivity, int count,
                            bool dilation, int threads) {
  internal::checkVoxels(mask);
  const auto offsets = stepOffsets(connectivity);
  if (count < 0) throw std::invalid_argument("Steps must be at least 0");
  const std::size_t voxels = mask.voxelCount();
  ImageC<unsigned char> out = internal::imageLike<unsigned char>(mask);
  unsigned char* o = out.data();
  const unsigned char* m = mask.data();
  forBlocks(voxels, threads,
            [&](std::size_t from, std::size_t to) { differs(o + from, m + from, to - from, 0); });
  if (count == 0 || voxels == 0) return out;
  if (connectivity != 18 && count <= kMostSeparableSteps) {
    separableSteps(o, mask.dim(), count, connectivity == 26, dilation, threads);
    return out;
  }
  ImageC<unsigned char> other = internal::imageLike<unsigned char>(mask);
  unsigned char* a = o;
  unsigned char* b = other.data();
  for (int s = 0; s < count; ++s) {
    step(a, b, mask.dim(), offsets, dilation, threads);
    std::swap(a, b);
  }
  return a == o ? out : other;
}

}  // namespace

namespace {

// The mask dilated (or eroded) by a ball: a voxel within the ball of the foreground (of
// the background) is foreground (background).
ImageC<unsigned char> ballMask(const ImageC<unsigned char>& mask, double radius,
                               const MorphologyOptions& options, bool erosion) {
  const double bound = ballBound(radius);
  internal::DistanceJob job = ballJob(
      mask, options, erosion ? DistanceMode::Regions : DistanceMode::ToNonzero, bound, true);
  ImageC<unsigned char> out = internal::imageLike<unsigned char>(mask);
  // The squared distances until the last pass, which writes the mask.
  const ImageC<float> d = internal::imageLike<float>(mask);
  job.mask = out.data();
  job.maskBeyond = erosion;
  internal::squaredDistances<unsigned char, float, std::uint32_t>(mask.data(), job, d.data(),
                                                                  nullptr);
  return out;
}

}  // namespace

ImageC<unsigned char> dilate(const ImageC<unsigned char>& mask, double radius,
                             const MorphologyOptions& options) {
  return ballMask(mask, radius, options, false);
}

ImageC<unsigned char> erode(const ImageC<unsigned char>& mask, double radius,
                            const MorphologyOptions& options) {
  return ballMask(mask, radius, options, true);
}

ImageC<unsigned char> opening(const ImageC<unsigned char>& mask, double radius,
                              const MorphologyOptions& options) {
  return dilate(erode(mask, radius, options), radius, options);
}

ImageC<unsigned char> closing(const ImageC<unsigned char>& mask, double radius,
                              const MorphologyOptions& options) {
  return erode(dilate(mask, radius, options), radius, options);
}

ImageC<unsigned char> dilateSteps(const ImageC<unsigned char>& mask, int connectivity, int count,
                                  int threads) {
  return steps(mask, connectivity, count, true, threads);
}

ImageC<unsigned char> erodeSteps(const ImageC<unsigned char>& mask, int connectivity, int count,
                                 int threads) {
  return steps(mask, connectivity, count, false, threads);
}

ImageC<unsigned char> openingSteps(const ImageC<unsigned char>& mask, int connectivity, int count,
                                   int threads) {
  return steps(steps(mask, connectivity, count, false, threads), connectivity, count, true,
               threads);
}

ImageC<unsigned char> closingSteps(const ImageC<unsigned char>& mask, int connectivity, int count,
                                   int threads) {
  return steps(steps(mask, connectivity, count, true, threads), connectivity, count, false,
               threads);
}

namespace {

template <class T, class I>
void expandInto(const ImageC<T>& labels, const internal::DistanceJob& job, double bound,
                ImageC<T>& out, int threads) {
  ImageC<float> d = internal::imageLike<float>(labels);
  ImageC<I> nearest = internal::imageLike<I>(labels);
  const T* v = labels.data();
  internal::squaredDistances<T, float, I>(v, job, d.data(), nearest.data());
  const float* dd = d.data();
  const I* n = nearest.data();
  T* o = out.data();
  forBlocks(labels.voxelCount(), threads, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      o[i] = v[i] != 0 ? v[i] : dd[i] <= bound && n[i] != internal::kNoNearest<I> ? v[n[i]] : T{0};
  });
}

}  // namespace

template <class T>
ImageC<T> expandLabels(const ImageC<T>& labels, double distance, const MorphologyOptions& options) {
  const double bound = ballBound(distance);
  const internal::DistanceJob job = ballJob(labels, options, DistanceMode::ToNonzero, bound, false);
  ImageC<T> out = internal::imageLike<T>(labels);
  if (labels.voxelCount() <= std::numeric_limits<std::uint32_t>::max())
    expandInto<T, std::uint32_t>(labels, job, bound, out, options.threads);
  else
    expandInto<T, std::uint64_t>(labels, job, bound, out, options.threads);
  return out;
}

template <class T>
ImageC<T> erodeLabels(const ImageC<T>& labels, double radius, const MorphologyOptions& options) {
  const double bound = ballBound(radius);
  const ImageC<float> d = boundedDistances(labels, options, DistanceMode::Regions, bound, false);
  ImageC<T> out = internal::imageLike<T>(labels);
  const float* dd = d.data();
  const T* v = labels.data();
  T* o = out.data();
  forBlocks(labels.voxelCount(), options.threads, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) o[i] = dd[i] <= bound ? T{0} : v[i];
  });
  return out;
}

namespace {

// Voxels of a slab of fillHoles at most, so that its flood runs in cache.
constexpr std::size_t kFillSlabVoxels = std::size_t{1} << 22;

}  // namespace

// The volume is cut into slabs of slices, each flooded (floodZeros) from the volume's faces
// on a thread of its own; then, round after round until no flood crosses, the zeros of a
// slab's first and last slices beside an outside voxel (2) of the next slab are marked 3
// and flooded from. Slice by slice, each slice is a slab and no flood crosses.
ImageC<unsigned char> fillHoles(const ImageC<unsigned char>& mask, bool slices, int threads) {
  internal::checkVoxels(mask);
  ImageC<unsigned char> out = internal::imageLike<unsigned char>(mask);
  const std::size_t count = mask.voxelCount();
  if (count == 0) return out;
  unsigned char* o = out.data();
  const unsigned char* m = mask.data();
  const int nx = mask.dim()[0], ny = mask.dim()[1], nz = mask.dim()[2];
  const std::size_t slice = std::size_t(nx) * std::size_t(ny);
  // 3-D slabs hold at least 2 slices, so that a slab's first and last slices differ.
  const int most = slices ? nz : std::max(1, nz / 2);
  const int team = internal::teamSize(threads, count, std::size_t(most), kMorphologyGrain);
  const int slabs = std::min<std::size_t>(
      std::size_t(most),
      std::max<std::size_t>(team == 1 ? 1 : 2 * std::size_t(team), count / kFillSlabVoxels));
  const auto first = [&](int k) { return int(std::int64_t(k) * nz / slabs); };
  // One stack a member; a flood that outgrows it ends with floodBeside.
  const std::size_t slabVoxels = slice * std::size_t((nz + slabs - 1) / slabs);
  const std::size_t capacity = std::max<std::size_t>(256, slabVoxels / 256);
  std::vector<internal::FloodSpan> spans(capacity * std::size_t(team));
  std::atomic<int> copied{0}, converted{0};
  std::atomic<int> marked[2][3] = {};
  std::atomic<int> changed{0};  // the last round whose marks are waiting
  internal::ThreadTeam::run(team, [&](internal::ThreadTeam& t, int self) {
    internal::FloodStack stack{spans.data() + capacity * std::size_t(self), capacity, 0};
    // Floods slab k from its voxels `from` (a predicate on local (x, y, z)) that are 0.
    const auto flood = [&](int k, const auto& from) {
      const int z0 = first(k), depth = first(k + 1) - z0;
      unsigned char* base = o + std::size_t(z0) * slice;
      const int dim[3] = {nx, ny, depth};
      bool kept = true;
      from(base, depth, [&](int x, int y, int z) {
        if (base[(std::size_t(z) * std::size_t(ny) + std::size_t(y)) * std::size_t(nx) +
                 std::size_t(x)] == 0 &&
            !internal::floodZeros(base, dim, slices, x, y, z, stack))
          kept = false;
      });
      if (!kept) internal::floodBeside(base, dim, slices, stack);
    };
    t.share(copied, slabs, [&](int k) {
      const std::size_t a = std::size_t(first(k)) * slice, b = std::size_t(first(k + 1)) * slice;
      differs(o + a, m + a, b - a, 0);
      flood(k, [&](unsigned char*, int depth, const auto& seed) {
        for (int z = 0; z < depth; ++z) {
          const int gz = first(k) + z;
          const bool face = !slices && (gz == 0 || gz == nz - 1);
          for (int y = 0; y < ny; ++y) {
            if (face || y == 0 || y == ny - 1) {
              for (int x = 0; x < nx; ++x) seed(x, y, z);
            } else {
              seed(0, y, z);
              seed(nx - 1, y, z);
            }
          }
        }
      });
    });
    if (!slices && slabs > 1) {
      for (int round = 1;; ++round) {
        if (!t.sync()) return;
        std::atomic<int>* next = marked[round % 2];
        // The counters of the round before are free again.
        if (self == 0)
          for (std::atomic<int>& c : marked[(round + 1) % 2]) c.store(0);
        // Marks the zeros of slice `own` beside a 2 of slice `other`.
        const auto mark = [&](std::size_t own, std::size_t other) {
          bool any = false;
          for (std::size_t i = 0; i < slice; ++i)
            if (o[own + i] == 0 && o[other + i] == 2) {
              o[own + i] = 3;
              any = true;
            }
          if (any) changed.store(round);
        };
        t.share(next[0], slabs - 1, [&](int k) {
          const std::size_t own = std::size_t(first(k + 1)) * slice;
          mark(own, own - slice);
        });
        if (!t.sync()) return;
        t.share(next[1], slabs - 1, [&](int k) {
          const std::size_t own = std::size_t(first(k + 1) - 1) * slice;
          mark(own, own + slice);
        });
        if (!t.sync()) return;
        if (changed.load() != round) break;
        t.share(next[2], slabs, [&](int k) {
          flood(k, [&](unsigned char* base, int depth, const auto& seed) {
            for (const int z : {0, depth - 1}) {
              unsigned char* s = base + std::size_t(z) * slice;
              for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                  if (s[std::size_t(y) * std::size_t(nx) + std::size_t(x)] == 3) {
                    s[std::size_t(y) * std::size_t(nx) + std::size_t(x)] = 0;
                    seed(x, y, z);
                  }
            }
          });
        });
      }
    }
    if (!t.sync()) return;
    t.share(converted, slabs, [&](int k) {
      const std::size_t a = std::size_t(first(k)) * slice, b = std::size_t(first(k + 1)) * slice;
      differs(o + a, o + a, b - a, 2);
    });
  });
  return out;
}

template <class T>
ImageC<T> fillLabelHoles(const ImageC<T>& labels, bool slices) {
  internal::checkVoxels(labels);
  ImageC<T> out = internal::imageLike<T>(labels);
  const std::size_t count = labels.voxelCount();
  T* o = out.data();
  std::copy(labels.data(), labels.data() + count, o);
  if (count == 0) return out;
  const int dim[3] = {labels.dim()[0], labels.dim()[1], labels.dim()[2]};
  const std::ptrdiff_t nx = dim[0], slice = std::ptrdiff_t(dim[0]) * dim[1];
  std::vector<std::uint64_t> seen((count + 63) / 64);
  const auto isSeen = [&](std::size_t i) { return (seen[i / 64] >> (i % 64)) & 1; };
  std::vector<internal::FloodSeed> stack;
  for (int z = 0; z < dim[2]; ++z)
    for (int y = 0; y < dim[1]; ++y)
      for (int x = 0; x < dim[0]; ++x) {
        const std::size_t start = std::size_t(z * slice + y * nx + x);
        if (o[start] != 0 || isSeen(start)) continue;
        // The component: does it touch a face, and which labels border it.
        bool open = false, mixed = false;
        T border = 0;
        const auto meet = [&](T label) {
          if (label == 0) return;
          if (border == 0)
            border = label;
          else if (border != label)
            mixed = true;
        };
        internal::floodFill(
            dim, slices, x, y, z, [&](std::size_t i) { return o[i] == 0 && !isSeen(i); },
            [&](std::size_t i, int px, int py, int pz) {
              seen[i / 64] |= std::uint64_t{1} << (i % 64);
              if (px == 0 || px == dim[0] - 1 || py == 0 || py == dim[1] - 1 ||
                  (!slices && (pz == 0 || pz == dim[2] - 1))) {
                open = true;
                return;
              }
              meet(o[i - 1]);
              meet(o[i + 1]);
              meet(o[i - nx]);
              meet(o[i + nx]);
              if (!slices) {
                meet(o[i - slice]);
                meet(o[i + slice]);
              }
            },
            stack);
        if (open || mixed || border == 0) continue;
        internal::floodFill(
            dim, slices, x, y, z, [&](std::size_t i) { return o[i] == 0; },
            [&](std::size_t i, int, int, int) { o[i] = border; }, stack);
      }
  return out;
}

#define VELK_LABEL_MORPHOLOGY(T)                                                                   \
  template VELK_API ImageC<T> expandLabels<T>(const ImageC<T>&, double, const MorphologyOptions&); \
  template VELK_API ImageC<T> erodeLabels<T>(const ImageC<T>&, double, const MorphologyOptions&);  \
  template VELK_API ImageC<T> fillLabelHoles<T>(const ImageC<T>&, bool);
VELK_LABEL_MORPHOLOGY(unsigned char)
VELK_LABEL_MORPHOLOGY(unsigned short)
VELK_LABEL_MORPHOLOGY(unsigned int)
VELK_LABEL_MORPHOLOGY(unsigned long long)
#undef VELK_LABEL_MORPHOLOGY

}  // namespace velk
