#include <velk/threshold.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "internal/core/buffers.h"
#include "internal/core/threadTeam.h"

namespace velk {

namespace {

// The integer bounds [lo, hi] of type T that select what lower <= v <= upper selects;
// false when no value of T is selected.
template <class T>
bool integerBounds(double lower, double upper, T& lo, T& hi) {
  // NaN must be caught here: it would pass the comparisons below and reach a cast to T, which is
  // undefined.
  if (std::isnan(lower) || std::isnan(upper) || lower > upper) return false;
  // The range of T as doubles: its minimum exactly, and 2^digits just past its maximum.
  const double min = static_cast<double>(std::numeric_limits<T>::min());
  const double pastMax = std::ldexp(1.0, std::numeric_limits<T>::digits);
  // Rounding inwards keeps the selection: 1.2 to 3.9 becomes 2 to 3, while 1.2 to 1.8 gives first
  // 2 above last 1 and selects nothing.
  const double first = std::ceil(lower), last = std::floor(upper);
  if (first >= pastMax || last < min || first > last) return false;
  // Clamped before the cast, since converting a double outside T's range is undefined. For
  // unsigned char, -5 to 300 becomes 0 to 255.
  lo = first <= min ? std::numeric_limits<T>::min() : static_cast<T>(first);
  hi = last >= pastMax ? std::numeric_limits<T>::max() : static_cast<T>(last);
  return true;
}

// The mask of `image`: lo <= v <= hi for integer T, lower <= v <= upper for floating T;
// nothing selected unless `any`.
template <class T>
ImageC<unsigned char> selected(const ImageC<T>& image, bool any, T lo, T hi, double lower,
                               double upper, int threads) {
  const std::size_t count = image.voxelCount();
  if (count > 0 && image.data() == nullptr) throw std::invalid_argument("Image without voxels");
  auto* out = static_cast<unsigned char*>(internal::allocateBuffer(count));
  if (out == nullptr) throw std::bad_alloc();
  // init releases `out` itself when it cannot allocate the image's count block.
  ImageC<unsigned char> mask;
  mask.init(out, image.dim(), image.voxelSize(), Allocation::Malloc);
  if (count == 0) return mask;
  const T* in = image.data();
  const auto select = [&](std::size_t from, std::size_t to) {
    if (!any) {
      std::fill(out + from, out + to, static_cast<unsigned char>(0));
    } else if constexpr (std::is_integral_v<T>) {
      for (std::size_t i = from; i < to; ++i) out[i] = (in[i] >= lo) & (in[i] <= hi);
    } else {
      for (std::size_t i = from; i < to; ++i) {
        const double v = static_cast<double>(in[i]);
        out[i] = (v >= lower) & (v <= upper);
      }
    }
  };
  // Blocks of 1 MiB voxels, shared out one at a time.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const std::size_t blocks = (count + kBlock - 1) / kBlock;
  std::atomic<int> next{0};
  internal::ThreadTeam::run(internal::teamSize(threads, count, blocks, internal::kThresholdGrain),
                            [&](internal::ThreadTeam& team, int) {
                              team.share(next, static_cast<int>(blocks), [&](int b) {
                                const std::size_t from = std::size_t(b) * kBlock;
                                select(from, std::min(count, from + kBlock));
                              });
                            });
  return mask;
}

}  // namespace

template <class T>
ImageC<unsigned char> threshold(const ImageC<T>& image, double lower, double upper, int threads) {
  T lo{}, hi{};
  bool any = true;
  if constexpr (std::is_integral_v<T>) any = integerBounds(lower, upper, lo, hi);
  return selected(image, any, lo, hi, lower, upper, threads);
}

template <class T>
ImageC<unsigned char> thresholdRange(const ImageC<T>& image, T lo, T hi, int threads) {
  static_assert(std::is_integral_v<T>, "thresholdRange compares integers");
  return selected(image, lo <= hi, lo, hi, 0.0, 0.0, threads);
}

#define VELK_THRESHOLD(T) \
  template VELK_API ImageC<unsigned char> threshold<T>(const ImageC<T>&, double, double, int);
VELK_THRESHOLD(unsigned char)
VELK_THRESHOLD(signed char)
VELK_THRESHOLD(unsigned short)
VELK_THRESHOLD(short)
VELK_THRESHOLD(unsigned int)
VELK_THRESHOLD(int)
VELK_THRESHOLD(long long)
VELK_THRESHOLD(unsigned long long)
VELK_THRESHOLD(float)
VELK_THRESHOLD(double)
#undef VELK_THRESHOLD

#define VELK_THRESHOLD_RANGE(T) \
  template VELK_API ImageC<unsigned char> thresholdRange<T>(const ImageC<T>&, T, T, int);
VELK_THRESHOLD_RANGE(unsigned char)
VELK_THRESHOLD_RANGE(signed char)
VELK_THRESHOLD_RANGE(unsigned short)
VELK_THRESHOLD_RANGE(short)
VELK_THRESHOLD_RANGE(unsigned int)
VELK_THRESHOLD_RANGE(int)
VELK_THRESHOLD_RANGE(long long)
VELK_THRESHOLD_RANGE(unsigned long long)
#undef VELK_THRESHOLD_RANGE

}  // namespace velk
