/*
 * Gathers per-label statistics while holding just two slices of labels: a path is opened as a
 * SliceReader, and the overloads without a progress argument pass an empty one. The working
 * overload checks the count and voxel type, sizes the result, feeds the slices in ascending z to a
 * ComponentAccumulator and then turns its sums into the result. That order matters, as each slice
 * is handed over together with the one before it.
 */
#include <velk/statisticsFile.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <velk/voxelType.h>

#include "internal/core/buffers.h"
#include "internal/core/errors.h"
#include "internal/statistics/componentAccumulator.h"

namespace velk {

ComponentStatistics componentStatistics(SliceReader& labels, std::size_t n,
                                        const StatisticsOptions& options) {
  return componentStatistics(labels, n, options, Progress());
}

ComponentStatistics componentStatistics(SliceReader& labels, std::size_t n,
                                        const StatisticsOptions& options,
                                        const Progress& progress) {
  // Keeps n + 1, the number of rows with the background's, within the range of int.
  if (n >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many components: n must be below 2^31 - 1");
  const VolumeDescription& info = labels.info();
  if (info.type != VoxelType::UInt32 && info.type != VoxelType::Int32)
    throw std::invalid_argument(
        std::string("Labels must be 32-bit integers (uint32 or int32), not ") +
        voxelTypeName(info.type));
  return internal::throwingCall([&] {
    const numeric_array<int, 3> dim(info.dimX, info.dimY, info.dimZ);
    ComponentStatistics out =
        internal::sizedStatistics(dim, info.voxelSize, n, options.surface, options.moments, false);
    const std::size_t area = std::size_t(info.dimX) * std::size_t(info.dimY);
    const std::size_t dimZ = std::size_t(info.dimZ);
    // Without voxels the sized result is returned as it is; neither the reader nor `progress` is
    // called.
    if (area == 0 || dimZ == 0) return out;
    internal::ComponentAccumulator sums(n + 1, std::size_t(info.dimX), std::size_t(info.dimY),
                                        options.surface, options.moments,
                                        internal::IntensityKind::None);
    struct Free {
      void operator()(void* p) const { std::free(p); }
    };
    // Two slices, z and z - 1 in turn (sliceBytes fits size_t, and so twice it).
    std::unique_ptr<unsigned int[], Free> slices(
        static_cast<unsigned int*>(internal::allocateOrThrow(2 * info.sliceBytes())));
    // The parity of z picks the buffer: slice 5 goes into slice[1] while slice[0] still holds
    // slice 4, its lower neighbour.
    unsigned int* slice[2] = {slices.get(), slices.get() + area};
    for (std::size_t z = 0; z < dimZ; ++z) {
      if (progress && !progress(z, dimZ)) throw Cancelled("Statistics cancelled");
      unsigned int* current = slice[z % 2];
      labels.read(static_cast<int>(z), current);
      if (!sums.addNextSlice(current, z, z > 0 ? slice[(z + 1) % 2] : nullptr, z + 1 == dimZ)) {
        // Int32 labels are read as unsigned, so -1 arrives as 4294967295 and lies above every
        // permitted n. This scan, run just on failure, tells that case from a positive label that
        // is too large.
        if (info.type == VoxelType::Int32 &&
            std::any_of(current, current + area, [](unsigned int v) { return v > INT_MAX; }))
          throw std::invalid_argument("Labels must not be negative (an int32 label below 0)");
        throw std::invalid_argument("Label above the component count n");
      }
    }
    // Reports completion; returning false even here cancels, before a result is made.
    if (progress && !progress(dimZ, dimZ)) throw Cancelled("Statistics cancelled");
    sums.finish(out, dim, 0, n + 1);
    internal::countBackground(out, std::uint64_t(area) * dimZ);
    return out;
  });
}

ComponentStatistics fileStatistics(const std::string& path, std::size_t n,
                                   const StatisticsOptions& options) {
  return fileStatistics(path, n, options, Progress());
}

ComponentStatistics fileStatistics(const std::string& path, std::size_t n,
                                   const StatisticsOptions& options, const Progress& progress) {
  std::unique_ptr<SliceReader> reader = openVolume(path);
  return componentStatistics(*reader, n, options, progress);
}

}  // namespace velk
