// Sphere meshes: makeSphere against the same refinement done with an ordered set and map.
// Counters: seconds per output triangle ("per_triangle", shown as time) for comparing 6 to 8
// refinements.
#include <velk/morva_wrap.h>

#include <benchmark/benchmark.h>

#include <memory>

#include "../tests/mesh_support.h"

namespace {

const velk_test::Point kCentre(0.5f, -1.0f, 2.0f);
constexpr float kRadius = 3.0f;

// Google Benchmark multiplies an iteration-invariant rate by the iteration count and divides by
// the time; kInvert then takes the reciprocal. With 1000 triangles, 10 iterations and 2 s,
// per_triangle is 2 / (1000 * 10) = 0.0002 s.
void setCounters(benchmark::State& state, const velk_test::Mesh& sphere) {
  const auto triangles = static_cast<double>(sphere.at(0).polygons.size());
  state.counters["triangles"] = triangles;
  state.counters["per_triangle"] = benchmark::Counter(
      triangles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_makeSphere(benchmark::State& state) {
  const int subdivisions = static_cast<int>(state.range(0));
  std::unique_ptr<velk_test::Mesh> sphere;
  for (auto _ : state) {
    // Frees the previous mesh before the next one is built, so two never exist at once;
    // reset(makeSphere(...)) alone would delete the old one only afterwards. The freeing is part
    // of the measured time.
    sphere.reset();
    sphere.reset(makeSphere(kCentre, kRadius, subdivisions));
    benchmark::DoNotOptimize(sphere->at(0).polygons.data());
  }
  // The mesh of the last iteration is still held here, so counting its triangles costs no measured
  // time.
  setCounters(state, *sphere);
}

void BM_plainSetMapSphere(benchmark::State& state) {
  const int subdivisions = static_cast<int>(state.range(0));
  std::unique_ptr<velk_test::Mesh> sphere;
  for (auto _ : state) {
    sphere.reset();
    sphere = velk_test::plainSphere(kCentre, kRadius, subdivisions);
    benchmark::DoNotOptimize(sphere->at(0).polygons.data());
  }
  setCounters(state, *sphere);
}

}  // namespace

BENCHMARK(BM_makeSphere)->DenseRange(6, 8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plainSetMapSphere)->DenseRange(6, 8)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
