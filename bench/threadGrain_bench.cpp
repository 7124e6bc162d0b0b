// Each kind of velk's parallel work on 1 and on 2 threads, on cubes from 2^12 to 2^23
// voxels, to find the volume at which a second thread starts to pay: the grains of
// internal/core/threadTeam.h. The volume is a smooth field (a sum of sines with a little
// noise) of 16-bit voxels, its mask above the middle value in blobs a few voxels across,
// and the 6-connected components of that mask as labels. Compression writes the field as
// a gzip-compressed NRRD file in /tmp, on the threads VELK_THREADS allows.
//
// Run: build/bench/bench/threadGrain_bench --benchmark_filter=<kind>; for each kind and
// side compare the threads:1 and threads:2 rows; threads:0 is the default team.
#include <velk/isosurface.h>
#include <velk/labelSurfaces.h>
#include <velk/labeling.h>
#include <velk/statistics.h>
#include <velk/threshold.h>
#include <velk/volumeFile.h>

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

namespace {

struct Volumes {
  velk::ImageC<std::uint16_t> field;
  velk::ImageC<float> smooth;
  velk::ImageC<unsigned char> mask;
  velk::ImageC<unsigned int> labels;
  unsigned int n = 0;
};

const Volumes& volumes(int side) {
  static std::map<int, Volumes> made;
  auto found = made.find(side);
  if (found != made.end()) return found->second;
  Volumes& v = made[side];
  const velk::numeric_array<int, 3> dim{side, side, side};
  v.field = velk::ImageC<std::uint16_t>::zeros(dim, {1, 1, 1});
  v.smooth = velk::ImageC<float>::zeros(dim, {1, 1, 1});
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  std::size_t i = 0;
  for (int z = 0; z < side; ++z)
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x, ++i) {
        const float f =
            std::sin(x / 2.1f) + std::sin(y / 2.9f) + std::sin(z / 1.7f) + noise(random);
        v.smooth.data()[i] = f;
        v.field.data()[i] = static_cast<std::uint16_t>(10000 + 3000 * f);
      }
  v.mask = velk::threshold(v.field, 10000, 65535, 1);
  v.n = static_cast<unsigned int>(velk::labelComponents(v.mask, velk::N6, v.labels, 1));
  return v;
}

int side(const benchmark::State& state) {
  return static_cast<int>(state.range(0));
}
int threads(const benchmark::State& state) {
  return static_cast<int>(state.range(1));
}

void Threshold(benchmark::State& state) {
  const Volumes& v = volumes(side(state));
  for (auto _ : state)
    benchmark::DoNotOptimize(velk::threshold(v.field, 10000, 65535, threads(state)));
}

void Labeling(benchmark::State& state) {
  const Volumes& v = volumes(side(state));
  velk::ImageC<unsigned int> labels;
  for (auto _ : state)
    benchmark::DoNotOptimize(velk::labelComponents(v.mask, velk::N6, labels, threads(state)));
}

void Statistics(benchmark::State& state) {
  const Volumes& v = volumes(side(state));
  for (auto _ : state)
    benchmark::DoNotOptimize(velk::componentStatistics(v.labels, v.n, {}, threads(state)));
}

void Isosurface(benchmark::State& state) {
  const Volumes& v = volumes(side(state));
  for (auto _ : state)
    benchmark::DoNotOptimize(velk::isosurface(v.smooth, 0.0, {}, threads(state)));
}

void LabelSurfaces(benchmark::State& state) {
  const Volumes& v = volumes(side(state));
  for (auto _ : state)
    benchmark::DoNotOptimize(velk::labelSurfaces(v.labels, v.n, {}, threads(state)));
}

void Compression(benchmark::State& state) {
  const Volumes& v = volumes(side(state));
  const std::string path = "/tmp/threadGrain_" + std::to_string(getpid()) + ".nrrd";
  if (threads(state) > 0)
    setenv("VELK_THREADS", std::to_string(threads(state)).c_str(), 1);
  else
    unsetenv("VELK_THREADS");
  velk::SaveVolumeOptions options;
  options.compress = true;
  for (auto _ : state) velk::saveVolume(path, v.field, velk::VolumeGeometry{}, options);
  unsetenv("VELK_THREADS");
  std::remove(path.c_str());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"side", "threads"});
  for (int s : {16, 24, 32, 48, 64, 80, 101, 128, 161, 203})
    for (int t : {1, 2, 0}) b->Args({s, t});
  b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(Threshold)->Apply(Sizes);
BENCHMARK(Labeling)->Apply(Sizes);
BENCHMARK(Statistics)->Apply(Sizes);
BENCHMARK(Isosurface)->Apply(Sizes);
BENCHMARK(LabelSurfaces)->Apply(Sizes);
BENCHMARK(Compression)->Apply(Sizes);

BENCHMARK_MAIN();
