// The label volume the statistics benchmarks share: 512³ voxels of 0.5 x 0.5 x 0.8 mm,
// balls of radius 1 to 4 voxels at random centres until 7 % of the voxels are set,
// labelled with 26-connectivity (70,758 components), and the memory floor of a
// pass over it (one read of the 32-bit labels); and the timed loops of the floor and of
// componentStatistics that the statistics benchmarks share.
#ifndef VELK_BENCH_STATISTICS_VOLUMES_H
#define VELK_BENCH_STATISTICS_VOLUMES_H

#include <velk/labeling.h>
#include <velk/statistics.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <random>
#include <thread>
#include <vector>

namespace velk_bench {

constexpr int kBallsDim = 512;

inline const velk::ImageC<unsigned char>& ballsMask() {
  static const velk::ImageC<unsigned char> mask = [] {
    const int d = kBallsDim;
    auto m = velk::ImageC<unsigned char>::zeros({d, d, d}, {0.5f, 0.5f, 0.8f});
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> where(0, d), radius(1.0, 4.0);
    std::size_t set = 0;
    const std::size_t want = std::size_t(0.07 * d * d * d);
    while (set < want) {
      const double cx = where(random), cy = where(random), cz = where(random), r = radius(random);
      for (int z = std::max(0, int(cz - r)); z <= std::min(d - 1, int(cz + r)); ++z)
        for (int y = std::max(0, int(cy - r)); y <= std::min(d - 1, int(cy + r)); ++y)
          for (int x = std::max(0, int(cx - r)); x <= std::min(d - 1, int(cx + r)); ++x) {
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

struct BallLabels {
  velk::ImageC<unsigned int> labels;
  int n = 0;
};

inline const BallLabels& ballLabels() {
  static const BallLabels l = [] {
    BallLabels out;
    out.n = velk::labelComponents(ballsMask(), velk::N26, out.labels);
    return out;
  }();
  return l;
}

// threads <= 0: every processor.
inline int benchThreads(long long threads) {
  return threads > 0 ? int(threads) : int(std::thread::hardware_concurrency());
}

// One read of `count` 32-bit words on `threads` threads, which take blocks of 1 MiB in
// turn (so that a thread the shared machine delays holds up one block, not a slab).
inline unsigned int readOnce(const unsigned int* p, std::size_t count, int threads) {
  constexpr std::size_t kBlock = std::size_t{1} << 18;
  std::atomic<std::size_t> next{0};
  std::vector<unsigned int> sums(std::size_t(threads) * 16);
  const auto read = [&](int t) {
    unsigned int sum = 0;
    for (std::size_t from; (from = next.fetch_add(kBlock)) < count;)
      for (std::size_t i = from, end = std::min(count, from + kBlock); i < end; ++i) sum |= p[i];
    sums[std::size_t(t) * 16] = sum;
  };
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back(read, t);
  read(0);
  for (std::thread& w : workers) w.join();
  unsigned int all = 0;
  for (int t = 0; t < threads; ++t) all |= sums[std::size_t(t) * 16];
  return all;
}

// Surface and moments when range `range` of the benchmark is not 0.
inline velk::StatisticsOptions extrasOf(const benchmark::State& state, int range) {
  return {state.range(range) != 0, state.range(range) != 0};
}

// Times readOnce of `labels` on the threads of range 0 (0: every processor).
inline void timeFloor(benchmark::State& state, const velk::ImageC<unsigned int>& labels) {
  const int threads = benchThreads(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(readOnce(labels.data(), labels.voxelCount(), threads));
}

// Times componentStatistics of labels 1..n on the threads of range 0 (0: the library's
// default), with surface and moments when range 1 is not 0.
inline void timeStatistics(benchmark::State& state, const velk::ImageC<unsigned int>& labels,
                           std::size_t n) {
  const velk::StatisticsOptions options = extrasOf(state, 1);
  for (auto _ : state) {
    velk::ComponentStatistics s =
        velk::componentStatistics(labels, n, options, int(state.range(0)));
    benchmark::DoNotOptimize(s.voxelCount.data());
  }
  state.counters["components"] = double(n);
}

}  // namespace velk_bench

#endif  // VELK_BENCH_STATISTICS_VOLUMES_H
