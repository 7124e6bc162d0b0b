// Two passes. The first labels the volume slice by slice with a SliceLabeler: every run
// of foreground voxels along x takes a provisional label, joined in an EquivalenceChain
// to the labels of the runs it meets in the rows before it. The chain then numbers its
// classes in the order of their smallest provisional label, which is the raster order of
// the components' first voxels, and the second pass replaces each provisional label by
// the final one (internal/labeling/volumePasses.h). The volume is cut into slabs
// labelled apart and joined across their planes (internal/labeling/slabLabeler.h), one
// slab for one thread, with the same labels for every thread count.
//
// With a size filter the sizes are known before the final write: the first pass counts
// the voxels of each provisional label as it labels their runs, and the final write
// writes the numbers of the kept labels (internal/labeling/sizeFilter.h).
//
// Statistics are summed by the thread that writes each slab's final labels: without
// surface areas, each run of one label along x is added as the final write finds it;
// with them, the slab's labels are read again while they are fresh, since faces need
// each voxel's neighbours.
#include <velk/labeling.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <velk/EquivalenceChain.h>
#include "internal/core/buffers.h"
#include "internal/core/threadTeam.h"
#include "internal/labeling/sizeFilter.h"
#include "internal/labeling/slabLabeler.h"
#include "internal/labeling/volumePasses.h"
#include "internal/statistics/componentAccumulator.h"

namespace velk {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A label buffer of `count` voxels for several threads, released with free, asked for
// transparent huge pages: each thread writes its own slabs first, and the page faults of
// a fresh buffer cost as much as the labelling, fewer with huge pages (labeling_bench,
// BM_Floor512 and the threaded rows).
std::unique_ptr<unsigned int[], FreeDeleter> allocateLabels(std::size_t count) {
  void* buffer = internal::allocateBuffer(count * sizeof(unsigned int));
  if (buffer == nullptr) throw std::bad_alloc();
  return std::unique_ptr<unsigned int[], FreeDeleter>(static_cast<unsigned int*>(buffer));
}

using internal::SizeFilter;
using internal::ValuesOut;
using internal::Volume;

// A label buffer of `count` zeros for one thread, released with free, of which only the
// rows that hold foreground voxels are written: calloc maps fresh zero pages for a large
// block, and the pages of background rows are never faulted in. No huge pages: for one
// thread they made fresh calls slower and far less even, since the kernel compacts memory
// for them and a sparse volume touches every huge page all the same (labeling_bench
// --time, one thread, fresh processes).
std::unique_ptr<unsigned int[], FreeDeleter> allocateZeroedLabels(std::size_t count) {
  void* buffer = std::calloc(count == 0 ? 1 : count, sizeof(unsigned int));
  if (buffer == nullptr) throw std::bad_alloc();
  return std::unique_ptr<unsigned int[], FreeDeleter>(static_cast<unsigned int*>(buffer));
}

// About the runs along x of `volume` (with `connectivity`, as SliceLabeler::labelBound
// counts them), from 8 slices spread over it, for the default team (threads <= 0) of a
// volume of `count` voxels whose voxels alone would not take every thread; 0 otherwise.
std::size_t runsBy(const Volume& volume, const Neighborhood& connectivity, int threads,
                   std::size_t count) {
  if (threads > 0 || count / internal::kLabelingGrain >= std::size_t(internal::defaultThreads()))
    return 0;
  const std::size_t samples = std::min<std::size_t>(8, volume.dimZ);
  const internal::SliceLabeler labeler(volume.dimX, volume.dimY, connectivity, volume.valueBytes);
  std::size_t runs = 0;
  for (std::size_t i = 0; i < samples; ++i)
    runs += labeler.labelBound(volume.at((2 * i + 1) * volume.dimZ / (2 * samples)));
  return runs * volume.dimZ / samples;
}

// Labels `volume` (dimensions `dim`, voxel sizes `voxelSize`) into `labels` on up to
// `threads` threads, as labelComponents says.
int labelVolume(const void* voxels, int valueBytes, const numeric_array<int, 3>& dim,
                const numeric_array<float, 3>& voxelSize, const Neighborhood& connectivity,
                ImageC<unsigned int>& labels, int threads, const ValuesOut& valuesOut,
                internal::TeamStatistics* statistics = nullptr,
                const LabelOptions* options = nullptr) {
  internal::requireSymmetric(connectivity);
  const bool empty = dim[0] <= 0 || dim[1] <= 0 || dim[2] <= 0;
  const std::size_t dimX = empty ? 0 : dim[0], dimY = empty ? 0 : dim[1], dimZ = empty ? 0 : dim[2];
  const std::size_t voxelBytes = valueBytes == 0 ? 1 : static_cast<std::size_t>(valueBytes);
  std::size_t count = 0, bytes = 0;
  // No volume can hold so many voxels, nor a buffer 4 bytes for each of them.
  if (__builtin_mul_overflow(dimX, dimY, &count) || __builtin_mul_overflow(count, dimZ, &count) ||
      __builtin_mul_overflow(count, voxelBytes, &bytes) || count > SIZE_MAX / sizeof(unsigned int))
    throw std::bad_alloc();
  if (count > 0 && voxels == nullptr)
    throw std::invalid_argument(valueBytes == 0 ? "Mask without voxels"
                                                : "Segmentation without voxels");
  const Volume volume{voxels, valueBytes, dimX, dimY, dimZ};
  const bool filtering = options && (options->minVoxels > 0 || options->largest != kEveryComponent);
  if (count == 0) {
    if (valuesOut) valuesOut(0);
    if (statistics) {
      statistics->prepare(0, 1);
      statistics->prepareResult();
      statistics->finish();
    }
    labels.init(allocateLabels(count).release(), dim, voxelSize, Allocation::Malloc);
    return 0;
  }
  const int team =
      internal::labelingTeam(threads, count, dimZ, runsBy(volume, connectivity, threads, count));
  // A few slabs per thread, so that threads that are done early take more; one thread
  // labels the volume as one slab, into zeroed pages of which it writes only the rows
  // that hold foreground.
  const int slabs =
      team > 1 ? static_cast<int>(std::min(dimZ, std::size_t{internal::kSlabsPerThread} * team))
               : 1;
  auto out = team > 1 ? allocateLabels(count) : allocateZeroedLabels(count);
  std::unique_ptr<SizeFilter> filter;
  if (filtering)
    filter = std::make_unique<SizeFilter>(options->minVoxels, options->largest,
                                          static_cast<std::size_t>(slabs));
  const int components = internal::SlabLabeler(volume, connectivity, team, slabs, out.get(),
                                               valuesOut, statistics, filter.get(), team == 1)
                             .run();
  labels.init(out.release(), dim, voxelSize, Allocation::Malloc);
  return components;
}

// labelVolume with `options`, its statistics summed when asked for.
int labelWithOptions(const void* voxels, int valueBytes, const numeric_array<int, 3>& dim,
                     const numeric_array<float, 3>& voxelSize, const Neighborhood& connectivity,
                     ImageC<unsigned int>& labels, const LabelOptions& options,
                     const ValuesOut& valuesOut) {
  if (options.statistics == nullptr)
    return labelVolume(voxels, valueBytes, dim, voxelSize, connectivity, labels, options.threads,
                       valuesOut, nullptr, &options);
  ComponentStatistics result;
  internal::TeamStatistics sums(result, options.statisticsOptions.surface,
                                options.statisticsOptions.moments, dim, voxelSize);
  const int k = labelVolume(voxels, valueBytes, dim, voxelSize, connectivity, labels,
                            options.threads, valuesOut, &sums, &options);
  *options.statistics = std::move(result);
  return k;
}

// labelWithOptions for a segmentation of T, with the value of each component in `values`.
template <class T>
int labelValues(const ImageC<T>& segmentation, const Neighborhood& connectivity,
                ImageC<unsigned int>& labels, const LabelOptions& options, std::vector<T>* values) {
  static_assert(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4),
                "segmentations of 8-, 16- or 32-bit integers");
  ValuesOut out;
  std::vector<T> kept;
  if (values != nullptr)
    out = [&](std::size_t k) -> void* {
      kept.assign(k + 1, T{0});
      return kept.data();
    };
  const int k =
      labelWithOptions(segmentation.data(), static_cast<int>(sizeof(T)), segmentation.dim(),
                       segmentation.voxelSize(), connectivity, labels, options, out);
  if (values != nullptr) values->swap(kept);
  return k;
}

// The options of the forms that take a thread count.
LabelOptions onThreads(int threads) {
  LabelOptions options;
  options.threads = threads;
  return options;
}

}  // namespace

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels, const LabelOptions& options) {
  return labelWithOptions(mask.data(), 0, mask.dim(), mask.voxelSize(), connectivity, labels,
                          options, ValuesOut());
}

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels) {
  return labelComponents(mask, connectivity, labels, LabelOptions{});
}

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels, int threads) {
  return labelComponents(mask, connectivity, labels, onThreads(threads));
}

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels, int threads, ComponentStatistics& statistics,
                    const StatisticsOptions& options) {
  LabelOptions withStatistics = onThreads(threads);
  withStatistics.statistics = &statistics;
  withStatistics.statisticsOptions = options;
  return labelComponents(mask, connectivity, labels, withStatistics);
}

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels, int threads, const LabelOptions& options) {
  LabelOptions onlyFilter = options;
  onlyFilter.threads = threads;
  onlyFilter.statistics = nullptr;
  return labelComponents(mask, connectivity, labels, onlyFilter);
}

#define VELK_LABEL_SEGMENTATION(T)                                                           \
  int labelSegmentation(const ImageC<T>& segmentation, const Neighborhood& connectivity,     \
                        ImageC<unsigned int>& labels, const LabelOptions& options,           \
                        std::vector<T>* values) {                                            \
    return labelValues(segmentation, connectivity, labels, options, values);                 \
  }                                                                                          \
  int labelSegmentation(const ImageC<T>& segmentation, const Neighborhood& connectivity,     \
                        ImageC<unsigned int>& labels, int threads, std::vector<T>* values) { \
    return labelValues(segmentation, connectivity, labels, onThreads(threads), values);      \
  }

VELK_LABEL_SEGMENTATION(unsigned char)
VELK_LABEL_SEGMENTATION(unsigned short)
VELK_LABEL_SEGMENTATION(short)
VELK_LABEL_SEGMENTATION(unsigned int)
#undef VELK_LABEL_SEGMENTATION

}  // namespace velk
