// One pass of per-thread ComponentAccumulators over the label image, merged label block
// by label block, each block finished into the result as soon as it is merged.
#include "statistics.h"

#include <climits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "internal/componentAccumulator.h"

namespace velk {

namespace {

using internal::ComponentAccumulator;
using internal::IntensityKind;

// With `withIntensity`, the intensity statistics of `intensity` (dimensions as the labels').
template <class T, bool withIntensity>
ComponentStatistics statistics(const ImageC<unsigned int>& labels, std::size_t n,
                               const T* intensity, const StatisticsOptions& options, int threads) {
  if (n >= static_cast<std::size_t>(INT_MAX)) throw std::length_error("Too many components");
  const std::size_t voxels = labels.voxelCount();
  if (voxels > 0 && labels.data() == nullptr) throw std::invalid_argument("Labels without voxels");
  const IntensityKind kind = !withIntensity          ? IntensityKind::None
                             : std::is_integral_v<T> ? IntensityKind::Integer
                                                     : IntensityKind::Floating;
  ComponentStatistics out =
      internal::sizedStatistics(labels.dim(), labels.voxelSize(), n, options.surface,
                                options.moments, kind != IntensityKind::None);
  if (voxels == 0) return out;

  const numeric_array<int, 3>& dim = labels.dim();
  const std::size_t perLabel =
      ComponentAccumulator::bytesPerLabel(options.surface, options.moments, kind);
  const int team = internal::accumulatorThreads(threads, voxels, std::size_t(dim[2]),
                                                perLabel * (n + 1), voxels * sizeof(unsigned int));
  std::vector<std::unique_ptr<ComponentAccumulator>> accumulators;
  accumulators.reserve(std::size_t(team));
  for (int t = 0; t < team; ++t)
    accumulators.push_back(std::make_unique<ComponentAccumulator>(
        n + 1, std::size_t(dim[0]), std::size_t(dim[1]), options.surface, options.moments, kind,
        numeric_array<long long, 2>(), false));
  const ComponentAccumulator& sums = *accumulators[0];
  internal::accumulateVolume(
      labels.data(), intensity, dim, accumulators,
      [&](std::size_t from, std::size_t to) { sums.finish(out, dim, from, to); });
  internal::countBackground(out, voxels);
  return out;
}

}  // namespace

ComponentStatistics componentStatistics(const ImageC<unsigned int>& labels, std::size_t n,
                                        const StatisticsOptions& options, int threads) {
  return statistics<unsigned char, false>(labels, n, nullptr, options, threads);
}

template <class T>
ComponentStatistics componentStatistics(const ImageC<unsigned int>& labels, std::size_t n,
                                        const ImageC<T>& intensity,
                                        const StatisticsOptions& options, int threads) {
  if (intensity.dim() != labels.dim())
    throw std::invalid_argument("Intensity and labels differ in dimensions");
  if (intensity.voxelCount() > 0 && intensity.data() == nullptr)
    throw std::invalid_argument("Intensity without voxels");
  return statistics<T, true>(labels, n, intensity.data(), options, threads);
}

#define VELK_STATISTICS_INTENSITY(T)                            \
  template VELK_API ComponentStatistics componentStatistics<T>( \
      const ImageC<unsigned int>&, std::size_t, const ImageC<T>&, const StatisticsOptions&, int);
VELK_STATISTICS_INTENSITY(unsigned char)
VELK_STATISTICS_INTENSITY(signed char)
VELK_STATISTICS_INTENSITY(unsigned short)
VELK_STATISTICS_INTENSITY(short)
VELK_STATISTICS_INTENSITY(unsigned int)
VELK_STATISTICS_INTENSITY(int)
VELK_STATISTICS_INTENSITY(long long)
VELK_STATISTICS_INTENSITY(unsigned long long)
VELK_STATISTICS_INTENSITY(float)
VELK_STATISTICS_INTENSITY(double)
#undef VELK_STATISTICS_INTENSITY

}  // namespace velk
