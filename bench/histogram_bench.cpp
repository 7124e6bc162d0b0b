// accumulate of 10^8 normally distributed floats (mean 1000, standard deviation 200)
// into bins 0.5 wide: one call per value against one call for the whole array.
#include <velk/histogram.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Both benchmarks take their input from one shared array, created before the timed loop, and fill
// a new histogram in each iteration, so no bins are left over from the one before. Constructing
// and destroying the histogram is therefore timed in both.
constexpr std::size_t kValues = 100000000;
constexpr float kBinWidth = 0.5f;

// The array is built on the first call and takes 400 MB. The fixed seed repeats the same values in
// each run with the same standard library.
const std::vector<float>& values() {
  static const std::vector<float> data = [] {
    std::mt19937 rng(42);
    std::normal_distribution<float> normal(1000.0f, 200.0f);
    std::vector<float> v(kValues);
    for (float& x : v) x = normal(rng);
    return v;
  }();
  return data;
}

void BM_AccumulatePerValue(benchmark::State& state) {
  const std::vector<float>& data = values();
  for (auto _ : state) {
    velk::MapHistogram_float histogram(kBinWidth);
    for (float v : data) histogram.accumulate(v);
    // Using the size keeps the compiler from dropping the accumulation as unused work.
    benchmark::DoNotOptimize(histogram.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_AccumulateArray(benchmark::State& state) {
  const std::vector<float>& data = values();
  for (auto _ : state) {
    velk::MapHistogram_float histogram(kBinWidth);
    histogram.accumulate(data.data(), data.size());
    benchmark::DoNotOptimize(histogram.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_AccumulatePerValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AccumulateArray)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
