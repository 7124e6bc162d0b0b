// mergeLabels (which includes allPointToLastLabel) on link sets shaped like a raster
// scan's, against one copy pass over the labels (the floor) and the plain per-class scan.
#include <velk/EquivalenceChain.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "../tests/EquivalenceChain_reference.h"

namespace {

enum class Links { Window4096, SingleChain, AnySmaller, Window4096Walked };

// Entries 0..n: label i holds a label in [max(1, i - 4096), i], one chain i -> i - 1, or
// a label in [1, i]; holding itself makes i the last label of a class. Entry 0 holds 0,
// except for Window4096Walked: the window links with entry 0 holding 1, which leaves
// the ascending shortcut unused, so every label is walked from the top down.
std::vector<int> makeLinks(int n, Links shape) {
  std::vector<int> links(static_cast<std::size_t>(n) + 1);
  std::mt19937_64 random(12345);
  links[0] = 0;
  for (int i = 1; i <= n; ++i) {
    switch (shape) {
      case Links::Window4096:
      case Links::Window4096Walked: {
        const int low = std::max(1, i - 4096);
        links[i] = low + static_cast<int>(random() % static_cast<std::uint64_t>(i - low + 1));
        break;
      }
      case Links::SingleChain:
        links[i] = i > 1 ? i - 1 : 1;
        break;
      case Links::AnySmaller:
        links[i] = 1 + static_cast<int>(random() % static_cast<std::uint64_t>(i));
        break;
    }
  }
  if (shape == Links::Window4096Walked) links[0] = 1;
  return links;
}

void setPerLabelCounter(benchmark::State& state, int n) {
  state.counters["time/label"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Writes a buffer larger than the last-level cache, so that every size starts from
// memory: 4 MB of entries would otherwise stay cached after their setup and 40 MB not,
// which measures the cache rather than the growth of the algorithm.
void evictCaches() {
  static std::vector<unsigned char> buffer(std::size_t{128} << 20);
  static unsigned char value = 0;
  std::fill(buffer.begin(), buffer.end(), ++value);
  benchmark::ClobberMemory();
}

void BM_mergeLabels(benchmark::State& state, Links shape) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int> links = makeLinks(n, shape);
  velk::EquivalenceChain chain(n);
  for (auto _ : state) {
    state.PauseTiming();
    chain.reset(n);
    std::copy(links.begin(), links.end(), &chain[0]);
    evictCaches();
    state.ResumeTiming();
    benchmark::DoNotOptimize(chain.mergeLabels());
  }
  setPerLabelCounter(state, n);
}

// Floor: one sequential copy of the n + 1 entries.
void BM_copyPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int> links = makeLinks(n, Links::Window4096);
  std::vector<int> target(links.size());
  for (auto _ : state) {
    std::copy(links.begin(), links.end(), target.begin());
    benchmark::ClobberMemory();
  }
  setPerLabelCounter(state, n);
}

void BM_plainMerge(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int> links = makeLinks(n, Links::Window4096);
  velk_test::ReferenceChain reference{{}, n};
  for (auto _ : state) {
    state.PauseTiming();
    reference.c = links;
    evictCaches();
    state.ResumeTiming();
    benchmark::DoNotOptimize(reference.mergeLabels());
  }
  setPerLabelCounter(state, n);
}

}  // namespace

BENCHMARK_CAPTURE(BM_mergeLabels, window4096, Links::Window4096)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_mergeLabels, singleChain, Links::SingleChain)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_mergeLabels, anySmaller, Links::AnySmaller)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_mergeLabels, window4096Walked, Links::Window4096Walked)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copyPass)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plainMerge)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
