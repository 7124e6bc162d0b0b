#include <velk/histogram.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

namespace velk {

namespace {

// The bin of `value`: the quotient value / width in double precision, truncated
// toward zero to a signed 32-bit integer and taken as unsigned. Both accumulate forms
// use this one function, so they agree on every input.
inline unsigned binKey(float value, float width) {
  const double q = static_cast<double>(value) / static_cast<double>(width);
  // Out-of-range quotients and NaN (for which both comparisons are false) are replaced
  // by -2^31 before the conversion, which is then always defined; -2^31 becomes the
  // key 2^31. Selecting rather than branching keeps the array loop vectorisable.
  const double truncatable = (q > -2147483649.0 && q < 2147483648.0) ? q : -2147483648.0;
  return static_cast<unsigned>(static_cast<std::int32_t>(truncatable));
}

// Adds `n` values to bin `key`, wrapping like `n` single increments.
inline void addToBin(MapHistogram_def& bins, unsigned key, std::uint64_t n) {
  bins[key] += static_cast<unsigned>(n);
}

// Sorts `keys`, adds each run of equal keys to its bin, and empties `keys`.
void addSortedRuns(MapHistogram_def& bins, std::vector<unsigned>& keys) {
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    addToBin(bins, keys[i], j - i);
    i = j;
  }
  keys.clear();
}

// Median of `keys` read as signed 32-bit integers, so that a window around it wraps
// from the small negative keys (near 2^32) to the small positive ones. Reorders `scratch`.
unsigned signedMedian(const unsigned* keys, std::size_t n, std::vector<unsigned>& scratch) {
  scratch.assign(keys, keys + n);
  auto asSigned = [](unsigned a, unsigned b) {
    return static_cast<std::int32_t>(a) < static_cast<std::int32_t>(b);
  };
  std::nth_element(scratch.begin(), scratch.begin() + n / 2, scratch.end(), asSigned);
  const unsigned median = scratch[n / 2];
  scratch.clear();
  return median;
}

// Arrays shorter than this are counted value by value.
constexpr std::size_t kShortArray = 64;
// Keys computed per pass: 16 Ki values (64 KiB of keys).
constexpr std::size_t kBlock = std::size_t{1} << 14;
// Bounds of the dense counting window, in bins.
constexpr std::size_t kMinWindow = 1024;
constexpr std::size_t kMaxWindow = std::size_t{1} << 20;

}  // namespace

MapHistogram_float::MapHistogram_float(float binWidth) : _binWidth(binWidth) {}

void MapHistogram_float::accumulate(float value) {
  ++(*this)[binKey(value, _binWidth)];
}

// Keys are counted in a flat table over a window of consecutive keys (modulo 2^32)
// centred on the median key of the first block; keys outside the window are collected,
// sorted and added run by run. The map is touched once per distinct key and pass, not
// once per value.
void MapHistogram_float::accumulate(const float* values, std::size_t count) {
  if (count < kShortArray) {
    for (std::size_t i = 0; i < count; ++i) accumulate(values[i]);
    return;
  }
  const std::size_t block = std::min(count, kBlock);
  const auto window = static_cast<unsigned>(std::clamp(count / 4, kMinWindow, kMaxWindow));
  std::vector<unsigned> keys(block);
  std::vector<unsigned> outside;
  outside.reserve(2 * block);
  std::vector<std::uint64_t> table(window);
  unsigned windowStart = 0;

  for (std::size_t start = 0; start < count; start += block) {
    const std::size_t n = std::min(block, count - start);
    const float* chunk = values + start;
    for (std::size_t i = 0; i < n; ++i) keys[i] = binKey(chunk[i], _binWidth);
    if (start == 0) windowStart = signedMedian(keys.data(), n, outside) - window / 2;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned offset = keys[i] - windowStart;  // modulo 2^32
      if (offset < window) {
        ++table[offset];
      } else {
        outside.push_back(keys[i]);
      }
    }
    if (outside.size() >= block) addSortedRuns(*this, outside);
  }
  addSortedRuns(*this, outside);
  for (unsigned offset = 0; offset < window; ++offset) {
    if (table[offset] != 0) addToBin(*this, windowStart + offset, table[offset]);
  }
}

void MapHistogram_float::print() {
  print_def(*this);
}

void MapHistogram_float::save(std::string fileName, float scale) {
  save_def(*this, std::move(fileName), scale);
}

void print_def(const MapHistogram_def& bins) {
  for (const auto& bin : bins) std::cout << bin.first << " : " << bin.second << std::endl;
}

void save_def(const MapHistogram_def& bins, std::string fileName, float scale) {
  std::ofstream out(fileName);
  if (!out) return;
  for (const auto& bin : bins) {
    out << static_cast<double>(bin.first) * static_cast<double>(scale) << " : " << bin.second
        << std::endl;
  }
}

}  // namespace velk
