// The statistics of a 32-bit label file (the output of labelFile or velk.label_file):
// fileStatistics (slice by slice from the file, on the calling thread) with count, box
// and centroid (range 0 = 0) and with surface and moments as well (1), beside one read of
// the file (fread in 16 MiB blocks into one block: the page-cache or disk speed); then,
// with the labels loaded, componentStatistics at 1 thread and on all processors beside
// the memory floor (one read of the labels). Run it twice in a row for a warm page
// cache. bench/statistics_peers.py runs it on the label files it writes:
//   statisticsFile_bench LABELS.ct N [--no-memory] [benchmark flags, e.g.
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
// N is the file's largest label; --no-memory leaves out the in-memory rows (and the
// memory they take: 4 bytes a voxel).
#include <velk/load.h>
#include <velk/statistics.h>
#include <velk/statisticsFile.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "statistics_volumes.h"

namespace {

void readFileOnce(benchmark::State& state, const std::string& path) {
  std::vector<char> block(std::size_t{16} << 20);
  std::size_t bytes = 0;
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) std::abort();
    bytes = 0;
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0;)
      bytes += got;
    std::fclose(file);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LABELS N [--no-memory] [benchmark flags]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::size_t n = std::strtoull(argv[2], nullptr, 10);
  const bool memory = !(argc > 3 && std::strcmp(argv[3], "--no-memory") == 0);

  benchmark::RegisterBenchmark("BM_ReadFileOnce",
                               [&](benchmark::State& state) { readFileOnce(state, path); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_FileStatistics",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   velk::ComponentStatistics s = velk::fileStatistics(
                                       path, n, velk_bench::extrasOf(state, 0));
                                   benchmark::DoNotOptimize(s.voxelCount.data());
                                 }
                               })
      ->Arg(0)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  velk::ImageC<unsigned int> labels;
  if (memory) {
    labels = velk::loadCT<unsigned int>(path);
    benchmark::RegisterBenchmark(
        "BM_Floor", [&](benchmark::State& state) { velk_bench::timeFloor(state, labels); })
        ->Arg(1)
        ->Arg(0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        "BM_Statistics",
        [&](benchmark::State& state) { velk_bench::timeStatistics(state, labels, n); })
        ->Args({1, 0})
        ->Args({0, 0})
        ->Args({1, 1})
        ->Args({0, 1})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
