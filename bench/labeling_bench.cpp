// labelComponents on a random volume and on a volume of a few large shapes, in
// voxels per second. With --time FILE X Y Z C [REPEATS] it instead labels an 8-bit
// RAW mask file with C-connectivity and prints the median time and the component
// count, for bench/compare_label.py.
#include <velk/labeling.h>
#include <velk/read.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "label_volumes.h"

namespace {

using velk_bench::randomVolume;
using velk_bench::shapesVolume;

void run(benchmark::State& state, const velk::ImageC<unsigned char>& mask,
         const velk::Neighborhood& n) {
  int components = 0;
  for (auto _ : state) {
    velk::ImageC<unsigned int> labels;
    components = velk::labelComponents(mask, n, labels);
    benchmark::DoNotOptimize(labels.data());
  }
  const double voxels = static_cast<double>(mask.dim()[0]) * mask.dim()[1] * mask.dim()[2];
  state.counters["voxels/s"] =
      benchmark::Counter(voxels, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["components"] = components;
}

void BM_Random256(benchmark::State& state) {
  static const velk::ImageC<unsigned char> mask = randomVolume(256, 0.3);
  run(state, mask, state.range(0) == 6 ? velk::N6 : velk::N26);
}
BENCHMARK(BM_Random256)->Arg(6)->Arg(26)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Shapes512(benchmark::State& state) {
  static const velk::ImageC<unsigned char> mask = shapesVolume(512);
  run(state, mask, state.range(0) == 6 ? velk::N6 : velk::N26);
}
BENCHMARK(BM_Shapes512)->Arg(6)->Arg(26)->Unit(benchmark::kMillisecond)->UseRealTime();

int timeFile(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: labeling_bench --time FILE X Y Z C [REPEATS]\n");
    return 2;
  }
  velk::ImageC<unsigned char> mask;
  velk::readRAW(argv[2], mask, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), 1, 1, 1);
  const int c = std::atoi(argv[6]);
  const velk::Neighborhood& n = c == 6 ? velk::N6 : c == 18 ? velk::N18 : velk::N26;
  const int repeats = argc > 7 ? std::atoi(argv[7]) : 5;
  std::vector<double> seconds;
  int components = 0;
  for (int r = 0; r < repeats; ++r) {
    auto start = std::chrono::steady_clock::now();
    velk::ImageC<unsigned int> labels;
    components = velk::labelComponents(mask, n, labels);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f %d\n", seconds[seconds.size() / 2], components);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--time") == 0) return timeFile(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
