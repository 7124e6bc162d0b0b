// Component statistics, dust and largest on a 512³ volume of about 60,000 components
// (balls of random radii, 7 % of the voxels), at 1 thread and on all processors, beside
// the memory floor (one read of the 32-bit labels on as many threads) and labelling
// alone (labelComponents of the balls' mask), with its statistics or filters fused or
// the filters as passes after it. Medians of the repetitions:
//   statistics_bench --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
#include <velk/componentFilters.h>
#include <velk/labeling.h>
#include <velk/statistics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kDim = 512;

// Balls of radius 1 to 4 voxels at random centres until 7 % of the voxels are set.
const velk::ImageC<unsigned char>& ballsMask() {
  static const velk::ImageC<unsigned char> mask = [] {
    auto m = velk::ImageC<unsigned char>::zeros({kDim, kDim, kDim}, {0.5f, 0.5f, 0.8f});
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> where(0, kDim), radius(1.0, 4.0);
    std::size_t set = 0;
    const std::size_t want = std::size_t(0.07 * kDim * kDim * kDim);
    while (set < want) {
      const double cx = where(random), cy = where(random), cz = where(random), r = radius(random);
      for (int z = std::max(0, int(cz - r)); z <= std::min(kDim - 1, int(cz + r)); ++z)
        for (int y = std::max(0, int(cy - r)); y <= std::min(kDim - 1, int(cy + r)); ++y)
          for (int x = std::max(0, int(cx - r)); x <= std::min(kDim - 1, int(cx + r)); ++x) {
            const double dx = x - cx, dy = y - cy, dz = z - cz;
            if (dx * dx + dy * dy + dz * dz > r * r) continue;
            unsigned char& v = m(x, y, z);
            set += v == 0;
            v = 1;
          }
    }
    return m;
  }();
  return mask;
}

struct Labels {
  velk::ImageC<unsigned int> labels;
  int n = 0;
};

const Labels& ballLabels() {
  static const Labels l = [] {
    Labels out;
    out.n = velk::labelComponents(ballsMask(), velk::N26, out.labels);
    return out;
  }();
  return l;
}

int threadsOf(const benchmark::State& state) {
  return state.range(0) > 0 ? int(state.range(0)) : int(std::thread::hardware_concurrency());
}

void BM_Floor(benchmark::State& state) {
  const Labels& l = ballLabels();
  const int threads = threadsOf(state);
  const std::size_t count = l.labels.voxelCount();
  std::vector<unsigned int> sums(std::size_t(threads) * 16);
  for (auto _ : state) {
    std::vector<std::thread> workers;
    const auto slab = [&](int t) {
      const unsigned int* p = l.labels.data();
      unsigned int sum = 0;
      for (std::size_t i = count * t / threads, end = count * (t + 1) / threads; i < end; ++i)
        sum |= p[i];
      sums[std::size_t(t) * 16] = sum;
    };
    for (int t = 1; t < threads; ++t) workers.emplace_back(slab, t);
    slab(0);
    for (std::thread& w : workers) w.join();
    benchmark::DoNotOptimize(sums.data());
  }
}

void BM_Statistics(benchmark::State& state) {
  const Labels& l = ballLabels();
  const velk::StatisticsOptions options{state.range(1) != 0, state.range(1) != 0};
  for (auto _ : state) {
    velk::ComponentStatistics s =
        velk::componentStatistics(l.labels, std::size_t(l.n), options, int(state.range(0)));
    benchmark::DoNotOptimize(s.voxelCount.data());
  }
  state.counters["components"] = l.n;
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
  const velk::LabelOptions options =
      state.range(1) == 0 ? velk::LabelOptions{100, 0} : velk::LabelOptions{0, 1000};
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
BENCHMARK(BM_Label)->Apply(threadArgs);
BENCHMARK(BM_LabelWithStatistics)
    ->Args({1, 0})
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
