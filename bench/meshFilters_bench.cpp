// Times smoothMesh and decimateMesh on isosurfaces of a CT-like head phantom: a noisy bone
// shell of 256 x 256 x 108 voxels (0.9 x 0.9 x 1.5 mm, bone at 226), as in
// bench/compare_isosurface.py, but with its own noise.
//
//   meshFilters_bench threads [--repeat N] [--threads 1,2,4,6,15]
//     smoothing (20 iterations, both filters) of the skull on each thread count: medians
//     and the speed-up over one thread.
//   meshFilters_bench decimate [--repeat N] [--threads 1,6,15]
//     decimation of the skull to 10 % of its triangles on each thread count: medians, the
//     speed-up over the first count, and the triangles left.
//   meshFilters_bench grain [--repeat N]
//     smoothing of the first k slabs of the skull (k = 1, 2, 4, ...) on 1 and on 2 threads,
//     for kMeshGrain: the vertex count where the second thread starts to pay.
//   meshFilters_bench scale [--tiles X,Y,Z] [--repeat N] [--threads T] [--decimate 0]
//     the phantom tiled X x Y x Z times (default 4 x 2 x 10: 1024 x 512 x 1080 voxels,
//     1.1 GB): the times of isosurface, of smoothMesh (20 iterations) and of decimateMesh
//     to 10 % of the triangles (unless --decimate 0), in memory, and each filter's time
//     over isosurface's.
#include <velk/isosurface.h>
#include <velk/meshFilters.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kX = 256, kY = 256, kZ = 108;

double seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A standard normal deviate from the hash of `i` (Box-Muller on two 32-bit halves).
float noise(std::uint64_t i) {
  std::uint64_t z = i * 0x9E3779B97F4A7C15ull + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  const double u = (double(z >> 40) + 0.5) / double(1 << 24), w = double(z & 0xFFFFFF) / (1 << 24);
  return float(std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * w));
}

// The phantom tiled tx x ty x tz times (each tile with its own noise).
velk::ImageC<std::int16_t> phantom(int tx, int ty, int tz) {
  const int dx = kX * tx, dy = kY * ty, dz = kZ * tz;
  auto image = velk::ImageC<std::int16_t>::zeros({dx, dy, dz}, {0.9f, 0.9f, 1.5f});
  std::int16_t* data = image.data();
  for (int z = 0; z < dz; ++z)
    for (int y = 0; y < dy; ++y)
      for (int x = 0; x < dx; ++x) {
        const int a = x % kX, b = y % kY, c = z % kZ;
        const double r = std::sqrt(std::pow((a - 128) / 100.0, 2) + std::pow((b - 128) / 115.0, 2) +
                                   std::pow((c - 54) / 60.0, 2));
        double v = r < 0.9 ? 40 : -1000;
        if (r >= 0.9 && r < 1.0) v = 300 + 1100 * std::fabs(std::sin(a / 7.0) * std::cos(b / 9.0));
        const std::size_t i =
            (std::size_t(z) * std::size_t(dy) + std::size_t(y)) * std::size_t(dx) + std::size_t(x);
        data[i] = std::int16_t(std::lround(v + 20 * noise(i)));
      }
  return image;
}

velk::TriangleMesh skull(int slabs = kZ) {
  auto image = phantom(1, 1, 1);
  if (slabs < kZ) {
    auto part = velk::ImageC<std::int16_t>::zeros({kX, kY, slabs}, {0.9f, 0.9f, 1.5f});
    std::memcpy(part.data(), image.data(), std::size_t(kX) * kY * std::size_t(slabs) * 2);
    image = part;
  }
  velk::IsosurfaceOptions options;
  options.closed = true;
  return velk::isosurface(image, 226, options);
}

std::vector<int> list(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    out.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  return out;
}

double timeSmooth(const velk::TriangleMesh& mesh, velk::SmoothFilter filter, int threads,
                  int repeat) {
  std::vector<double> times;
  for (int r = 0; r < repeat; ++r) {
    velk::TriangleMesh copy = mesh;
    velk::SmoothOptions options;
    options.filter = filter;
    times.push_back(seconds([&] { velk::smoothMesh(copy, options, threads); }));
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "threads";
  int repeat = 7;
  std::vector<int> threads = {1, 2, 4, 6, 15}, tiles = {4, 2, 10};
  bool threadsGiven = false, decimateToo = true;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--threads")) {
      threads = list(argv[i + 1]);
      threadsGiven = true;
    }
    if (!std::strcmp(argv[i], "--tiles")) tiles = list(argv[i + 1]);
    if (!std::strcmp(argv[i], "--decimate")) decimateToo = std::atoi(argv[i + 1]) != 0;
  }
  if (mode == "scale" && repeat == 7) repeat = 3;
  if (mode == "threads") {
    const velk::TriangleMesh mesh = skull();
    std::printf("skull: %zu vertices, %zu triangles; smoothing, 20 iterations, median of %d\n",
                mesh.vertices.size(), mesh.triangles.size(), repeat);
    std::printf("threads  taubin s  (x 1 thread)  windowed sinc s  (x 1 thread)\n");
    double one[2] = {0, 0};
    for (int t : threads) {
      double s[2];
      for (int f = 0; f < 2; ++f) {
        s[f] = timeSmooth(mesh, f ? velk::SmoothFilter::windowedSinc : velk::SmoothFilter::taubin,
                          t, repeat);
        if (t == threads.front()) one[f] = s[f];
      }
      std::printf("%7d  %8.4f  %12.2f  %15.4f  %12.2f\n", t, s[0], one[0] / s[0], s[1],
                  one[1] / s[1]);
    }
  } else if (mode == "decimate") {
    const velk::TriangleMesh mesh = skull();
    std::printf("skull: %zu vertices, %zu triangles; decimation to 10 %%, median of %d\n",
                mesh.vertices.size(), mesh.triangles.size(), repeat);
    std::printf("threads  seconds  (x first)  triangles left\n");
    double first = 0;
    for (int t : threads) {
      std::vector<double> times;
      std::size_t left = 0;
      for (int r = 0; r < repeat; ++r) {
        velk::TriangleMesh copy = mesh;
        velk::DecimateOptions d;
        d.targetTriangles = mesh.triangles.size() / 10;
        times.push_back(seconds([&] { velk::decimateMesh(copy, d, t); }));
        left = copy.triangles.size();
      }
      const double s = median(times);
      if (t == threads.front()) first = s;
      std::printf("%7d  %7.4f  %9.2f  %14zu\n", t, s, first / s, left);
    }
  } else if (mode == "grain") {
    std::printf("vertices  1 thread s  2 threads s  speed-up\n");
    for (int slabs = 1; slabs <= kZ; slabs *= 2) {
      const velk::TriangleMesh mesh = skull(slabs);
      const double a = timeSmooth(mesh, velk::SmoothFilter::taubin, 1, repeat);
      const double b = timeSmooth(mesh, velk::SmoothFilter::taubin, 2, repeat);
      std::printf("%8zu  %10.5f  %11.5f  %8.2f\n", mesh.vertices.size(), a, b, a / b);
    }
  } else if (mode == "scale") {
    const int t = threadsGiven ? threads.front() : 0;
    velk::ImageC<std::int16_t> image = phantom(tiles[0], tiles[1], tiles[2]);
    std::printf("volume %d x %d x %d int16 (%.2f GB), threads %d (0: all)\n", kX * tiles[0],
                kY * tiles[1], kZ * tiles[2],
                double(image.dim()[0]) * image.dim()[1] * image.dim()[2] * 2 / 1e9, t);
    velk::IsosurfaceOptions options;
    options.closed = true;
    std::vector<double> iso, smooth, decimate;
    velk::TriangleMesh mesh;
    std::size_t left = 0;
    for (int r = 0; r < repeat; ++r) {
      mesh = velk::TriangleMesh();
      iso.push_back(seconds([&] { mesh = velk::isosurface(image, 226, options, t); }));
    }
    image = velk::ImageC<std::int16_t>();
    const std::size_t triangles = mesh.triangles.size();
    std::printf("mesh: %zu vertices, %zu triangles\n", mesh.vertices.size(), triangles);
    for (int r = 0; r < repeat; ++r) {
      velk::TriangleMesh copy = mesh;
      smooth.push_back(seconds([&] { velk::smoothMesh(copy, velk::SmoothOptions(), t); }));
    }
    for (int r = 0; r < repeat && decimateToo; ++r) {
      velk::TriangleMesh copy = mesh;
      velk::DecimateOptions d;
      d.targetTriangles = triangles / 10;
      decimate.push_back(seconds([&] { velk::decimateMesh(copy, d, t); }));
      left = copy.triangles.size();
    }
    const double i = median(iso), s = median(smooth), d = decimateToo ? median(decimate) : 0;
    std::printf(
        "medians of %d: isosurface %.3f s, smoothMesh %.3f s (%.2f x), decimateMesh to "
        "10 %% %.3f s (%.2f x); %zu triangles left\n",
        repeat, i, s, s / i, d, d / i, left);
  } else {
    std::fprintf(stderr, "modes: threads, decimate, grain, scale\n");
    return 2;
  }
  return 0;
}
