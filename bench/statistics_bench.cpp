// Component statistics, dust and largest on a 512³ volume of about 70,000 components
// (balls of random radii, 7 % of the voxels), at 1 thread and on all processors (labelling
// alone and with its statistics also at 4), beside
// the memory floor (one read of the 32-bit labels on as many threads) and labelling
// alone (labelComponents of the balls' mask), with its statistics or filters fused or
// the filters as passes after it. Medians of the repetitions:
//   statistics_bench --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
#include <velk/componentFilters.h>
#include <velk/labeling.h>
#include <velk/statistics.h>

#include <benchmark/benchmark.h>

#include <cstddef>

#include "statistics_volumes.h"

namespace {

using velk_bench::ballLabels;
using velk_bench::ballsMask;

void BM_Floor(benchmark::State& state) {
  velk_bench::timeFloor(state, ballLabels().labels);
}

void BM_Statistics(benchmark::State& state) {
  velk_bench::timeStatistics(state, ballLabels().labels, std::size_t(ballLabels().n));
}

void BM_Label(benchmark::State& state) {
  for (auto _ : state) {
    velk::ImageC<unsigned int> labels;
    benchmark::DoNotOptimize(
        velk::labelComponents(ballsMask(), velk::N26, labels, int(state.range(0))));
  }
}

// Labelling with the statistics summed in its final write (range 1: surface and moments).
void BM_LabelWithStatistics(benchmark::State& state) {
  const velk::StatisticsOptions options{state.range(1) != 0, state.range(1) != 0};
  for (auto _ : state) {
    velk::ImageC<unsigned int> labels;
    velk::ComponentStatistics s;
    benchmark::DoNotOptimize(
        velk::labelComponents(ballsMask(), velk::N26, labels, int(state.range(0)), s, options));
  }
}

// Labelling, then dust (range 1 = 0) or largest (1) on the fresh labels.
void BM_LabelThenFilter(benchmark::State& state) {
  const int threads = int(state.range(0));
  for (auto _ : state) {
    velk::ImageC<unsigned int> labels;
    const int n = velk::labelComponents(ballsMask(), velk::N26, labels, threads);
    benchmark::DoNotOptimize(state.range(1) == 0
                                 ? velk::dust(labels, std::size_t(n), 100, threads)
                                 : velk::largest(labels, std::size_t(n), 1000, threads));
  }
}

// Labelling with dust (range 1 = 0: 100 voxels) or largest (1: 1000) as its options,
// applied as the final labels are numbered.
void BM_LabelFiltered(benchmark::State& state) {
  const velk::LabelOptions options = state.range(1) == 0
                                         ? velk::LabelOptions{100, velk::kEveryComponent}
                                         : velk::LabelOptions{0, 1000};
  for (auto _ : state) {
    velk::ImageC<unsigned int> labels;
    benchmark::DoNotOptimize(
        velk::labelComponents(ballsMask(), velk::N26, labels, int(state.range(0)), options));
  }
}

void threadArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Floor)->Apply(threadArgs);
BENCHMARK(BM_Statistics)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Label)->Apply(threadArgs)->Arg(4);
BENCHMARK(BM_LabelWithStatistics)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LabelFiltered)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LabelThenFilter)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
