// velk::labelSurfaces on every label of 512^3 label volumes of about 60,000 labels, on
// one thread and on every processor, beside one copy of the labels into a fresh buffer
// (what reading the volume and first writing as many bytes costs).
//
// The volume: uniform noise on a 156^3 grid, trilinearly interpolated to 512^3,
// thresholded at its 80th percentile and labelled with velk::labelComponents
// (6-connected), as bench/label_surfaces.py makes it for the comparison with VTK; and
// 60,000 balls of random radii, touching and overlapping each other.
#include <velk/labelSurfaces.h>
#include <velk/labeling.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <thread>
#include <vector>

namespace {

velk::ImageC<unsigned int> labelVolume(int dim, int coarse, double fraction, int* count) {
  std::mt19937_64 random(1);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> grid(std::size_t(coarse) * coarse * coarse);
  for (float& g : grid) g = u(random);
  const auto at = [&](int x, int y, int z) {
    x = std::min(x, coarse - 1), y = std::min(y, coarse - 1), z = std::min(z, coarse - 1);
    return grid[(std::size_t(z) * coarse + y) * coarse + x];
  };
  const std::size_t voxels = std::size_t(dim) * dim * dim;
  std::vector<float> smooth(voxels);
  const double scale = double(coarse - 1) / (dim - 1);
  for (int z = 0; z < dim; ++z)
    for (int y = 0; y < dim; ++y)
      for (int x = 0; x < dim; ++x) {
        const double fx = x * scale, fy = y * scale, fz = z * scale;
        const int ix = int(fx), iy = int(fy), iz = int(fz);
        const double ax = fx - ix, ay = fy - iy, az = fz - iz;
        double v = 0;
        for (int c = 0; c < 8; ++c) {
          const int bx = c & 1, by = c >> 1 & 1, bz = c >> 2;
          v += (bx ? ax : 1 - ax) * (by ? ay : 1 - ay) * (bz ? az : 1 - az) *
               at(ix + bx, iy + by, iz + bz);
        }
        smooth[(std::size_t(z) * dim + y) * dim + x] = float(v);
      }
  std::vector<float> sample;
  for (std::size_t i = 0; i < voxels; i += 61) sample.push_back(smooth[i]);
  const auto nth = sample.begin() + long(double(sample.size()) * (1 - fraction));
  std::nth_element(sample.begin(), nth, sample.end());
  const float threshold = *nth;
  velk::ImageC<unsigned char> mask = velk::ImageC<unsigned char>::zeros({dim, dim, dim}, {1, 1, 1});
  for (std::size_t i = 0; i < voxels; ++i) mask.data()[i] = smooth[i] > threshold;
  velk::ImageC<unsigned int> labels;
  *count = velk::labelComponents(mask, velk::N6, labels);
  return labels;
}

// dim^3 voxels of `count` balls of radii 2 to 6 at random places, ball k painted with
// label k over the earlier ones: labels that touch each other as well as the background.
velk::ImageC<unsigned int> ballVolume(int dim, int count) {
  velk::ImageC<unsigned int> labels = velk::ImageC<unsigned int>::zeros({dim, dim, dim}, {1, 1, 1});
  std::mt19937_64 random(2);
  std::uniform_real_distribution<double> at(0, dim), radius(2, 6);
  for (int k = 1; k <= count; ++k) {
    const double cx = at(random), cy = at(random), cz = at(random), r = radius(random);
    for (int z = std::max(0, int(cz - r)); z <= std::min(dim - 1, int(cz + r)); ++z)
      for (int y = std::max(0, int(cy - r)); y <= std::min(dim - 1, int(cy + r)); ++y)
        for (int x = std::max(0, int(cx - r)); x <= std::min(dim - 1, int(cx + r)); ++x)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r)
            labels(x, y, z) = unsigned(k);
  }
  return labels;
}

const velk::ImageC<unsigned int>& volume(int kind, int* count) {
  static int n = 0;
  static const velk::ImageC<unsigned int> noise = labelVolume(512, 156, 0.2, &n);
  static const velk::ImageC<unsigned int> balls = ballVolume(512, 60000);
  *count = kind == 0 ? n : 60000;
  return kind == 0 ? noise : balls;
}

// Arguments: the volume (0: the labelled noise, 1: the balls), the threads.
void LabelSurfaces(benchmark::State& state) {
  int n = 0;
  const velk::ImageC<unsigned int>& labels = volume(int(state.range(0)), &n);
  const int threads = int(state.range(1));
  std::size_t triangles = 0;
  for (auto _ : state) {
    const velk::LabelSurfaces s = velk::labelSurfaces(labels, unsigned(n), {}, threads);
    triangles = s.mesh.triangles.size();
    benchmark::DoNotOptimize(s.mesh.vertices.data());
  }
  state.counters["labels"] = n;
  state.counters["triangles"] = double(triangles);
}

// One read of the labels and one write of as many bytes, on the calling thread.
void ReadAndWrite(benchmark::State& state) {
  int n = 0;
  const velk::ImageC<unsigned int>& labels = volume(0, &n);
  const std::size_t count = labels.voxelCount();
  for (auto _ : state) {
    std::vector<unsigned int> out(labels.data(), labels.data() + count);
    benchmark::DoNotOptimize(out.data());
  }
}

const int kAll = int(std::max(1u, std::thread::hardware_concurrency()));

}  // namespace

BENCHMARK(LabelSurfaces)
    ->ArgsProduct({{0, 1}, {1, kAll}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(ReadAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
