// MapHistogram_float::accumulate, one value at a time and over an array, on
// arbitrary float bit patterns and bin widths: both forms must leave the same bins,
// and every value must land in the bin its quotient names.
#include <velk/histogram.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

// The bin of a value: the double quotient truncated toward zero to a signed 32-bit
// integer, taken as unsigned; 2^31 for a NaN or out-of-range quotient.
unsigned expectedKey(float value, float width) {
  double q = static_cast<double>(value) / static_cast<double>(width);
  if (std::isnan(q)) return 2147483648u;
  double t = std::trunc(q);
  if (t < -2147483648.0 || t > 2147483647.0) return 2147483648u;
  return static_cast<unsigned>(static_cast<std::int32_t>(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk_fuzz::Input input(data, size);
  const float width = input.take<float>();
  std::vector<float> values(input.size() / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), input.data(), values.size() * sizeof(float));

  velk::MapHistogram_float single(width), array(width);
  velk::MapHistogram_def expected;
  for (float v : values) {
    single.accumulate(v);
    ++expected[expectedKey(v, width)];
  }
  array.accumulate(values.data(), values.size());
  VELK_FUZZ_CHECK(static_cast<const velk::MapHistogram_def&>(single) == expected);
  VELK_FUZZ_CHECK(static_cast<const velk::MapHistogram_def&>(array) == expected);
  return 0;
}
