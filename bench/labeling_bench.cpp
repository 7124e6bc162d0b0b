// labelComponents on random volumes and on a volume of a few large shapes, at 1, 2, 4
// and 8 threads and on all processors, in voxels per second; labelSegmentation on the
// same foregrounds with a value per shape and random values (BM_*Segmentation*), to be
// read against the mask on the same foreground. Beside it the memory
// floor: one thread per slab reading the 1-byte mask and writing 4 bytes per voxel.
//
// With --time (see label_timing.h) it instead labels an 8-bit RAW mask file (with
// --time-segmentation the same file as a segmentation), and with
//   labeling_bench --floor X Y Z THREADS REPEATS
// it times the floor for X·Y·Z voxels and prints "fresh touched": the seconds of the
// write into a fresh buffer, allocated as labelComponents allocates its labels, and the
// median of REPEATS writes into that buffer once touched. Both for bench/compare_label.py.
#include <velk/labeling.h>
#include <velk/read.h>

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include "label_timing.h"
#include "label_volumes.h"

namespace {

using velk_bench::randomVolume;
using velk_bench::shapesVolume;

const velk::Neighborhood& byConnectivity(int c) {
  return c == 6 ? velk::N6 : c == 18 ? velk::N18 : velk::N26;
}

// Arguments: connectivity, threads (0: all processors). `segmentation`: labelSegmentation
// in place of labelComponents.
template <class T>
void run(benchmark::State& state, const velk::ImageC<T>& mask, bool segmentation = false) {
  const velk::Neighborhood& n = byConnectivity(static_cast<int>(state.range(0)));
  const int threads = static_cast<int>(state.range(1));
  int components = 0;
  for (auto _ : state) {
    velk::ImageC<unsigned int> labels;
    if constexpr (std::is_same_v<T, unsigned char>)
      components = segmentation ? velk::labelSegmentation(mask, n, labels, threads)
                                : velk::labelComponents(mask, n, labels, threads);
    else
      components = velk::labelSegmentation(mask, n, labels, threads);
    benchmark::DoNotOptimize(labels.data());
  }
  const double voxels = static_cast<double>(mask.dim()[0]) * mask.dim()[1] * mask.dim()[2];
  state.counters["voxels/s"] =
      benchmark::Counter(voxels, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["components"] = components;
}

void labelArguments(benchmark::internal::Benchmark* b) {
  for (int c : {6, 26})
    for (int threads : {1, 2, 4, 8, 0}) b->Args({c, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_Random256(benchmark::State& state) {
  static const velk::ImageC<unsigned char> mask = randomVolume(256, 0.3);
  run(state, mask);
}
BENCHMARK(BM_Random256)->Apply(labelArguments);

void BM_Shapes512(benchmark::State& state) {
  static const velk::ImageC<unsigned char> mask = shapesVolume(512);
  run(state, mask);
}
BENCHMARK(BM_Shapes512)->Apply(labelArguments);

// A random 512^3 volume of density 0.5, where runs along x are short: at 1 and 15
// threads, against BM_Floor512 at the same counts.
void BM_Random512(benchmark::State& state) {
  static const velk::ImageC<unsigned char> mask = randomVolume(512, 0.5);
  run(state, mask);
}
BENCHMARK(BM_Random512)
    ->ArgsProduct({{6, 18, 26}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Volumes the size of a head CT (7 M voxels: 192^3) at every thread count, for the
// default thread count (0) against the best fixed one.
void BM_Shapes192(benchmark::State& state) {
  static const velk::ImageC<unsigned char> mask = shapesVolume(192);
  run(state, mask);
}
void BM_Random192(benchmark::State& state) {
  static const velk::ImageC<unsigned char> mask = randomVolume(192, 0.3);
  run(state, mask);
}
void smallArguments(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{6, 26}, {1, 2, 3, 4, 6, 8, 10, 12, 15, 0}})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
BENCHMARK(BM_Shapes192)->Apply(smallArguments);
BENCHMARK(BM_Random192)->Apply(smallArguments);

// The foreground of BM_Random256, its voxels of 4 values at random.
void BM_RandomSegmentation256(benchmark::State& state) {
  static const velk::ImageC<unsigned char> segmentation = randomVolume(256, 0.3, 4);
  run(state, segmentation, true);
}
BENCHMARK(BM_RandomSegmentation256)->Apply(labelArguments);

// The foreground of BM_Shapes512, a value per shape, as bytes and as 16-bit voxels.
void BM_ShapesSegmentation512(benchmark::State& state) {
  static const velk::ImageC<unsigned char> segmentation = shapesVolume(512, true);
  run(state, segmentation, true);
}
BENCHMARK(BM_ShapesSegmentation512)->Apply(labelArguments);

void BM_ShapesSegmentation16bit512(benchmark::State& state) {
  static const velk::ImageC<unsigned short> segmentation = [] {
    const velk::ImageC<unsigned char> bytes = shapesVolume(512, true);
    const std::size_t count = std::size_t{512} * 512 * 512;
    auto* voxels = new unsigned short[count];
    std::copy(bytes.data(), bytes.data() + count, voxels);
    velk::ImageC<unsigned short> image;
    image.init(voxels, bytes.dim(), bytes.voxelSize());
    return image;
  }();
  run(state, segmentation);
}
BENCHMARK(BM_ShapesSegmentation16bit512)->Apply(labelArguments);

// A buffer of `bytes` as labelComponents takes its label buffer.
void* labelBuffer(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  void* buffer = nullptr;
  if (posix_memalign(&buffer, kHugePage, bytes) != 0) std::abort();
  madvise(buffer, bytes, MADV_HUGEPAGE);
  return buffer;
}

// The floor on `threads` threads: each widens its slab of the mask into `out`.
void floorPass(const unsigned char* mask, unsigned int* out, std::size_t count, int threads) {
  std::vector<std::thread> workers;
  const auto slab = [&](int t) {
    const std::size_t from = count * t / threads, to = count * (t + 1) / threads;
    for (std::size_t i = from; i < to; ++i) out[i] = mask[i];
  };
  for (int t = 1; t < threads; ++t) workers.emplace_back(slab, t);
  slab(0);
  for (std::thread& w : workers) w.join();
}

void BM_Floor512(benchmark::State& state) {
  const std::size_t count = std::size_t{512} * 512 * 512;
  static const velk::ImageC<unsigned char> mask = shapesVolume(512);
  const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0))
                                         : static_cast<int>(std::thread::hardware_concurrency());
  auto* out = static_cast<unsigned int*>(labelBuffer(count * 4));
  floorPass(mask.data(), out, count, threads);
  for (auto _ : state) {
    floorPass(mask.data(), out, count, threads);
    benchmark::DoNotOptimize(out);
  }
  std::free(out);
  state.counters["voxels/s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Floor512)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(15)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --time, or --time-segmentation: the 8-bit RAW file labelled as a segmentation.
int timeFile(int argc, char** argv, bool segmentation) {
  velk_bench::LabelRun run;
  if (!velk_bench::parseLabelRun(argc, argv, run)) return 2;
  if (run.repeats > 1) velk_bench::reuseFreedMemory(argv);
  velk::ImageC<unsigned char> mask;
  velk::readRAW(run.file, mask, run.dim[0], run.dim[1], run.dim[2], 1, 1, 1);
  const velk::Neighborhood& n = byConnectivity(run.connectivity);
  velk_bench::timeCalls(run.repeats, [&] {
    velk::ImageC<unsigned int> labels;
    return segmentation ? velk::labelSegmentation(mask, n, labels, run.threads)
                        : velk::labelComponents(mask, n, labels, run.threads);
  });
  return 0;
}

int timeFloor(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: labeling_bench --floor X Y Z THREADS REPEATS\n");
    return 2;
  }
  const std::size_t count =
      static_cast<std::size_t>(std::atol(argv[2])) * std::atol(argv[3]) * std::atol(argv[4]);
  int threads = std::atoi(argv[5]);
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  const int repeats = std::max(1, std::atoi(argv[6]));
  std::vector<unsigned char> mask(count);
  for (std::size_t i = 0; i < count; ++i) mask[i] = (i * 2654435761u >> 7) & 1;
  const auto seconds = [&](unsigned int* out) {
    const auto start = std::chrono::steady_clock::now();
    floorPass(mask.data(), out, count, threads);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto* out = static_cast<unsigned int*>(labelBuffer(count * 4));
  const double fresh = seconds(out);
  std::vector<double> touched;
  for (int r = 0; r < repeats; ++r) touched.push_back(seconds(out));
  std::sort(touched.begin(), touched.end());
  std::printf("%.6f %.6f\n", fresh, touched[touched.size() / 2]);
  std::free(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--time") == 0) return timeFile(argc, argv, false);
  if (argc > 1 && std::strcmp(argv[1], "--time-segmentation") == 0)
    return timeFile(argc, argv, true);
  if (argc > 1 && std::strcmp(argv[1], "--floor") == 0) return timeFloor(argc, argv);
  // Warm calls: each label buffer reuses the pages of the one before.
  velk_bench::reuseFreedMemory(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
