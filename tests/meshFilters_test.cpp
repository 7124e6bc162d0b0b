// Smoothing and decimation: closed forms on balls, topology through decimation, shared
// label sheets, and the same result on every thread count.
#include <velk/isosurface.h>
#include <velk/labelSurfaces.h>
#include <velk/mesh.h>
#include <velk/meshFilters.h>

#include <gtest/gtest.h>

#include "failing_allocation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using velk::ImageC;
using velk::TriangleMesh;
using Vec = std::array<double, 3>;

// A binary volume (1 inside) of n·n·m voxels of the given sizes, inside where f(x, y, z) < 0
// at the voxel's physical position.
ImageC<unsigned char> solid(int n, int m, velk::numeric_array<float, 3> size,
                            const std::function<double(double, double, double)>& f) {
  auto volume = ImageC<unsigned char>::zeros({n, n, m}, size);
  for (int z = 0; z < m; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) volume(x, y, z) = f(x * size[0], y * size[1], z * size[2]) < 0;
  return volume;
}

// The same as a field: -f at each voxel, so that the isosurface at 0 follows f = 0
// between voxels.
ImageC<float> field(int n, int m, velk::numeric_array<float, 3> size,
                    const std::function<double(double, double, double)>& f) {
  auto volume = ImageC<float>::zeros({n, n, m}, size);
  for (int z = 0; z < m; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        volume(x, y, z) = float(-f(x * size[0], y * size[1], z * size[2]));
  return volume;
}

// A ball of radius r about (kCentre, kCentre, kCentre) from a binary volume of slices 1.5
// apart: terraced.
constexpr double kCentre = 19.3;
TriangleMesh ballSurface(double r, bool normals = false) {
  const double c = kCentre;
  velk::IsosurfaceOptions options;
  options.normals = normals;
  options.closed = true;
  return velk::isosurface(
      solid(38, 26, {1, 1, 1.5},
            [&](double x, double y, double z) { return std::hypot(x - c, y - c, z - c) - r; }),
      0.5, options);
}

// The torus of radii R and r around (c, c, c), or two of them side by side, overlapping.
double torus(double x, double y, double z, double c, double R, double r) {
  return std::hypot(std::hypot(x - c, y - c) - R, z - c) - r;
}

Vec normalOf(const TriangleMesh& m, std::size_t t) {
  const auto& a = m.vertices[m.triangles[t][0]];
  const auto& b = m.vertices[m.triangles[t][1]];
  const auto& c = m.vertices[m.triangles[t][2]];
  const Vec u = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
  const Vec v = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

double dot(const Vec& a, const Vec& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Triangles whose normal turned by 90° or more between `before` and `after` (same triangles).
std::size_t turned(const TriangleMesh& before, const TriangleMesh& after) {
  std::size_t n = 0;
  for (std::size_t t = 0; t < before.triangles.size(); ++t)
    n += dot(normalOf(before, t), normalOf(after, t)) <= 0;
  return n;
}

// V - E + F over the vertices that triangles use, and the components of those.
std::pair<long, std::size_t> eulerAndComponents(const TriangleMesh& m) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> edges;
  std::vector<std::uint32_t> parent(m.vertices.size());
  std::iota(parent.begin(), parent.end(), 0u);
  const std::function<std::uint32_t(std::uint32_t)> root = [&](std::uint32_t v) {
    return parent[v] == v ? v : parent[v] = root(parent[v]);
  };
  std::set<std::uint32_t> used;
  for (const auto& t : m.triangles)
    for (int s = 0; s < 3; ++s) {
      const std::uint32_t p = t[s], q = t[(s + 1) % 3];
      edges.insert({std::min(p, q), std::max(p, q)});
      used.insert(p);
      parent[root(p)] = root(q);
    }
  std::set<std::uint32_t> roots;
  for (std::uint32_t v : used) roots.insert(root(v));
  return {long(used.size()) - long(edges.size()) + long(m.triangles.size()), roots.size()};
}

double pointTriangleDistance(const Vec& p, const Vec& a, const Vec& b, const Vec& c) {
  // Closest point by barycentric regions (Ericson, Real-Time Collision Detection, 5.1.5).
  auto sub = [](const Vec& x, const Vec& y) { return Vec{x[0] - y[0], x[1] - y[1], x[2] - y[2]}; };
  auto at = [&](const Vec& o, const Vec& d, double s) {
    return Vec{o[0] + s * d[0], o[1] + s * d[1], o[2] + s * d[2]};
  };
  auto dist = [&](const Vec& q) {
    const Vec d = sub(p, q);
    return std::sqrt(dot(d, d));
  };
  const Vec ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return dist(a);
  const Vec bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return dist(b);
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return dist(at(a, ab, d1 / (d1 - d3)));
  const Vec cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return dist(c);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return dist(at(a, ac, d2 / (d2 - d6)));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0)
    return dist(at(b, sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6))));
  const double denom = 1 / (va + vb + vc);
  const Vec q = at(at(a, ab, vb * denom), ac, vc * denom);
  return dist(q);
}

// The largest distance from a vertex of `from` to the surface of `to` (brute force).
double farthest(const TriangleMesh& from, const TriangleMesh& to) {
  auto vec = [](const std::array<float, 3>& p) { return Vec{p[0], p[1], p[2]}; };
  double most = 0;
  for (const auto& p : from.vertices) {
    double least = 1e300;
    for (const auto& t : to.triangles)
      least =
          std::min(least, pointTriangleDistance(vec(p), vec(to.vertices[t[0]]),
                                                vec(to.vertices[t[1]]), vec(to.vertices[t[2]])));
    most = std::max(most, least);
  }
  return most;
}

void expectClean(const TriangleMesh& mesh) {
  const velk::MeshDefects d = velk::meshDefects(mesh);
  EXPECT_EQ(d.boundaryEdges, 0u);
  EXPECT_EQ(d.nonManifoldEdges, 0u);
  EXPECT_EQ(d.misorientedEdges, 0u);
  EXPECT_EQ(d.degenerateTriangles, 0u);
  EXPECT_EQ(d.badIndices, 0u);
}

TEST(SmoothMesh, BallKeepsVolumeLosesTerracesAndTurnsNoTriangle) {
  const double r = 15;
  const TriangleMesh before = ballSurface(r, true);
  TriangleMesh mesh = before;
  velk::smoothMesh(mesh);
  expectClean(mesh);
  EXPECT_EQ(turned(before, mesh), 0u);
  EXPECT_NEAR(velk::meshVolume(mesh) / velk::meshVolume(before), 1.0, 0.003);
  // The terraces go: the radii spread less, and the area comes nearer the sphere's.
  auto spread = [&](const TriangleMesh& m) {
    double s = 0, s2 = 0;
    for (const auto& p : m.vertices) {
      const double d = std::hypot(p[0] - kCentre, p[1] - kCentre, p[2] - kCentre);
      s += d;
      s2 += d * d;
    }
    const double n = double(m.vertices.size());
    return std::sqrt(s2 / n - (s / n) * (s / n));
  };
  EXPECT_LT(spread(mesh), 0.6 * spread(before));
  const double sphere = 4 * M_PI * r * r;
  EXPECT_LT(std::abs(velk::meshArea(mesh) - sphere), std::abs(velk::meshArea(before) - sphere));
  // Normals are recomputed, unit and outward.
  ASSERT_EQ(mesh.normals.size(), mesh.vertices.size());
  for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
    const auto& p = mesh.vertices[v];
    const Vec n = {mesh.normals[v][0], mesh.normals[v][1], mesh.normals[v][2]};
    EXPECT_NEAR(dot(n, n), 1.0, 1e-5);
    EXPECT_GT(dot(n, {p[0] - kCentre, p[1] - kCentre, p[2] - kCentre}), 0);
  }
}

TEST(SmoothMesh, NoisyBallHasItsTurnedTrianglesMovedBack) {
  // Noise of a third of a voxel: the filter alone turns some triangles over, and their
  // corners are moved back round after round.
  TriangleMesh noisy = ballSurface(9);
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0, 0.35f);
  for (auto& p : noisy.vertices)
    for (float& c : p) c += noise(random);
  TriangleMesh one = noisy;
  velk::smoothMesh(one, velk::SmoothOptions(), 1);
  EXPECT_EQ(turned(noisy, one), 0u);
  expectClean(one);
  for (int threads : {2, 7}) {
    TriangleMesh many = noisy;
    velk::smoothMesh(many, velk::SmoothOptions(), threads);
    EXPECT_EQ(many.vertices, one.vertices) << threads << " threads";
  }
}

TEST(SmoothMesh, RejectsBadArgumentsAndLeavesZeroIterationsAlone) {
  TriangleMesh mesh = ballSurface(4);
  const TriangleMesh before = mesh;
  for (const velk::SmoothOptions& o :
       {velk::SmoothOptions{-1, 0.1}, velk::SmoothOptions{20, 0.0}, velk::SmoothOptions{20, 2.0},
        velk::SmoothOptions{20, std::nan("")}})
    EXPECT_THROW(velk::smoothMesh(mesh, o), std::invalid_argument);
  velk::smoothMesh(mesh, {0, 0.1});
  EXPECT_EQ(mesh.vertices, before.vertices);
  TriangleMesh bad = mesh;
  bad.triangles.push_back({0, 1, std::uint32_t(bad.vertices.size())});
  EXPECT_THROW(velk::smoothMesh(bad), std::invalid_argument);
  EXPECT_THROW(velk::decimateMesh(bad, {10, 1.0}), std::invalid_argument);
  EXPECT_THROW(velk::decimateMesh(mesh, {10, -1.0}), std::invalid_argument);
  TriangleMesh empty;
  velk::smoothMesh(empty);
  velk::decimateMesh(empty, {1, 1.0});
  EXPECT_EQ(empty.triangleCount(), 0u);
}

// The open surface of a ball cut by a face of the volume: its rim is a curve, whose
// vertices stay on the cut plane.
TEST(SmoothMesh, RimsAreSmoothedAlongThemselves) {
  const auto volume = solid(20, 20, {1, 1, 1}, [](double x, double y, double z) {
    return std::hypot(x - 2.2, y - 9.3, z - 9.6) - 8;
  });
  const TriangleMesh before = velk::isosurface(volume, 0.5);
  TriangleMesh mesh = before;
  velk::smoothMesh(mesh);
  const velk::MeshDefects d = velk::meshDefects(mesh);
  EXPECT_EQ(d.boundaryEdges, velk::meshDefects(before).boundaryEdges);
  EXPECT_EQ(d.degenerateTriangles, 0u);
  EXPECT_EQ(turned(before, mesh), 0u);
  std::size_t onPlane = 0, moved = 0;
  for (std::size_t v = 0; v < mesh.vertices.size(); ++v)
    if (before.vertices[v][0] == 0) {
      ++onPlane;
      EXPECT_EQ(mesh.vertices[v][0], 0.0f);
      moved += mesh.vertices[v] != before.vertices[v];
    }
  EXPECT_GT(onPlane, 10u);
  EXPECT_GT(moved, onPlane / 4);
}

// Two labels side by side in a background: their sheet is one, the curve where the
// three meet is smoothed along itself, and each label's surface stays closed.
// The label surfaces of n x n x n lumps of 3 x 3 x 3 voxels (1 x 1 x 1.5), each of a
// random label 0..3: many curves where three or four labels meet.
velk::LabelSurfaces lumps(unsigned seed, int n) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pick(0, 3);
  auto coarse = ImageC<unsigned int>::zeros({n, n, n}, {1, 1, 1});
  for (std::size_t i = 0; i < coarse.voxelCount(); ++i) coarse.data()[i] = unsigned(pick(random));
  auto labels = ImageC<unsigned int>::zeros({3 * n, 3 * n, 3 * n}, {1, 1, 1.5});
  for (int z = 0; z < 3 * n; ++z)
    for (int y = 0; y < 3 * n; ++y)
      for (int x = 0; x < 3 * n; ++x) labels(x, y, z) = coarse(x / 3, y / 3, z / 3);
  return velk::labelSurfaces(labels, 3);
}

TriangleMesh twoLabels(velk::LabelSurfaces& surfaces) {
  auto labels = ImageC<unsigned int>::zeros({24, 20, 20}, {1, 1, 1.5});
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 24; ++x) {
        const double d = std::hypot(x - 11.7, y - 9.6, (z - 9.4) * 1.5);
        if (d < 8.5) labels(x, y, z) = x < 12 ? 1 : 2;
      }
  surfaces = velk::labelSurfaces(labels, 2);
  return surfaces.mesh;
}

TEST(SmoothMesh, LabelSheetsStayOneAndEveryLabelClosed) {
  velk::LabelSurfaces surfaces;
  const TriangleMesh before = twoLabels(surfaces);
  velk::smoothMesh(surfaces.mesh);
  EXPECT_EQ(turned(before, surfaces.mesh), 0u);
  for (unsigned label : {1u, 2u}) {
    const TriangleMesh one = velk::extractLabel(surfaces, label);
    expectClean(one);
  }
  // The junction curve's vertices (on edges of three triangles) moved, along the curve.
  const velk::MeshDefects d = velk::meshDefects(surfaces.mesh);
  EXPECT_GT(d.nonManifoldEdges, 20u);
  EXPECT_NE(surfaces.mesh.vertices, before.vertices);
}

// Whichever allocation fails, the filters throw std::bad_alloc with the mesh as it was
// (normals and face labels too) and nothing leaked; otherwise they finish.
TEST(MeshFilters, AFailedAllocationLeavesTheMeshAsItWas) {
  if (!velk_test::FailAllocations::possible()) GTEST_SKIP() << "operator new is not ours";
  velk::LabelSurfaces surfaces;
  TriangleMesh start = twoLabels(surfaces);
  velk::computeVertexNormals(start);
  int failures = 0, runs = 0;
  for (std::size_t bytes = 256; bytes <= (std::size_t(1) << 22); bytes *= 2)
    for (int filter = 0; filter < 2; ++filter) {
      TriangleMesh mesh = start;
      bool failed = false;
      try {
        velk_test::FailAllocations fail(bytes);
        if (filter == 0)
          velk::smoothMesh(mesh, {}, 3);
        else
          velk::decimateMesh(mesh, {mesh.triangleCount() / 4, 1.0 / 0.0});
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      failures += failed;
      ++runs;
      if (failed) {
        EXPECT_EQ(mesh.vertices, start.vertices) << bytes;
        EXPECT_EQ(mesh.triangles, start.triangles) << bytes;
        EXPECT_EQ(mesh.normals, start.normals) << bytes;
        EXPECT_EQ(mesh.faceLabels, start.faceLabels) << bytes;
      } else {
        EXPECT_EQ(mesh.normals.size(), mesh.vertices.size()) << bytes;
        EXPECT_EQ(mesh.faceLabels.size(), mesh.triangles.size()) << bytes;
      }
    }
  EXPECT_GT(failures, 4);
  EXPECT_LT(failures, runs);
}

// A ball cut in two halves by its triangles, each half smoothed and decimated on its own
// with the vertices of the cut locked: the locked vertices stay, and the halves joined
// again along them make a closed ball of the ball's topology.
TEST(MeshFilters, LockedBordersJoinAgain) {
  const TriangleMesh ball = ballSurface(12);
  const std::size_t n = ball.vertexCount();
  std::vector<int> side(ball.triangleCount());
  std::vector<unsigned char> in[2] = {std::vector<unsigned char>(n), std::vector<unsigned char>(n)};
  for (std::size_t t = 0; t < ball.triangleCount(); ++t) {
    const auto& tri = ball.triangles[t];
    side[t] = ball.vertices[tri[0]][0] + ball.vertices[tri[1]][0] + ball.vertices[tri[2]][0] >
              3 * kCentre;
    for (std::uint32_t v : tri) in[side[t]][v] = 1;
  }
  TriangleMesh joined;
  std::map<std::array<float, 3>, std::uint32_t> border;
  std::size_t locked = 0;
  for (int s = 0; s < 2; ++s) {
    TriangleMesh half;
    half.vertices = ball.vertices;
    for (std::size_t t = 0; t < ball.triangleCount(); ++t)
      if (side[t] == s) half.triangles.push_back(ball.triangles[t]);
    std::vector<std::uint8_t> lock(n);
    for (std::size_t v = 0; v < n; ++v) lock[v] = in[0][v] && in[1][v];
    locked = std::size_t(std::count(lock.begin(), lock.end(), 1));
    velk::SmoothOptions smooth;
    smooth.locked = lock;
    velk::smoothMesh(half, smooth);
    velk::DecimateOptions options{half.triangleCount() / 10, 1.0 / 0.0};
    options.locked = lock;
    velk::decimateMesh(half, options);
    // Unused vertices of the other half are dropped too; the locked ones stay.
    std::vector<std::uint32_t> index(half.vertexCount());
    std::size_t found = 0;
    for (std::size_t v = 0; v < half.vertexCount(); ++v) {
      const auto& p = half.vertices[v];
      const auto at = border.find(p);
      if (at != border.end() && s == 1) {
        index[v] = at->second;
        ++found;
        continue;
      }
      index[v] = std::uint32_t(joined.vertices.size());
      joined.vertices.push_back(p);
      if (s == 0) border[p] = index[v];
    }
    for (auto t : half.triangles) {
      for (auto& v : t) v = index[v];
      joined.triangles.push_back(t);
    }
    if (s == 1) {
      EXPECT_GE(found, locked);
    }
    EXPECT_LT(half.triangleCount(), ball.triangleCount() / 8);
  }
  EXPECT_GT(locked, 50u);
  expectClean(joined);
  EXPECT_EQ(eulerAndComponents(joined), eulerAndComponents(ball));
  TriangleMesh mesh = ball;
  velk::DecimateOptions wrong{10, 1.0};
  wrong.locked.assign(n - 1, 0);
  EXPECT_THROW(velk::decimateMesh(mesh, wrong), std::invalid_argument);
  velk::SmoothOptions smooth;
  smooth.locked.assign(n + 1, 0);
  EXPECT_THROW(velk::smoothMesh(mesh, smooth), std::invalid_argument);
}

TEST(SmoothMesh, ClosedMeshSmoothsAsWhenItsRingsAreMadeTheGeneralWay) {
  // A closed mesh wound one way has its rings read from its corners alone; a stray
  // degenerate triangle far off makes them be made the general way, which must agree.
  TriangleMesh closed = ballSurface(11);
  TriangleMesh stray = closed;
  const auto far = static_cast<std::uint32_t>(stray.vertices.size());
  stray.vertices.push_back({100, 100, 100});
  stray.vertices.push_back({101, 100, 100});
  stray.triangles.push_back({far, far, far + 1});
  // The ball wound the other way in one triangle: a misoriented mesh, general way too.
  TriangleMesh flipped = closed;
  std::swap(flipped.triangles[7][0], flipped.triangles[7][1]);
  TriangleMesh flippedFirst = flipped;
  for (TriangleMesh* m : {&closed, &stray, &flipped}) velk::smoothMesh(*m);
  stray.vertices.resize(closed.vertices.size());
  EXPECT_EQ(stray.vertices, closed.vertices);
  EXPECT_EQ(flipped.vertices, closed.vertices);
  EXPECT_NE(flipped.vertices, flippedFirst.vertices);
}

// A gyroid of period 10 voxels in 128^3: a million vertices in a spatial order, so that
// the smoothing passes are fused into bands sweeping the vertices together.
TriangleMesh gyroid() {
  auto volume = ImageC<float>::zeros({128, 128, 128}, {1, 1, 1});
  const double k = 2 * M_PI / 10;
  for (int z = 0; z < 128; ++z)
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x)
        volume(x, y, z) =
            float(std::sin(k * x) * std::cos(k * y) + std::sin(k * y) * std::cos(k * z) +
                  std::sin(k * z) * std::cos(k * x));
  velk::IsosurfaceOptions options;
  options.closed = true;
  options.normals = false;
  return velk::isosurface(volume, 0, options);
}

// `mesh` with its vertices in a random order.
TriangleMesh shuffledVertices(const TriangleMesh& mesh, unsigned seed) {
  TriangleMesh shuffled = mesh;
  std::vector<std::uint32_t> place(mesh.vertexCount());
  std::iota(place.begin(), place.end(), 0u);
  std::shuffle(place.begin(), place.end(), std::mt19937(seed));
  for (std::size_t v = 0; v < place.size(); ++v) shuffled.vertices[place[v]] = mesh.vertices[v];
  for (auto& t : shuffled.triangles)
    for (auto& v : t) v = place[v];
  return shuffled;
}

TEST(MeshFiltersOnThreads, FusedPassesGiveTheSameResultForEveryThreadCount) {
  const TriangleMesh start = gyroid();
  ASSERT_GT(start.vertexCount(), 900000u);
  TriangleMesh one = start;
  velk::smoothMesh(one, velk::SmoothOptions(), 1);
  EXPECT_EQ(turned(start, one), 0u);
  for (int threads : {3, 16}) {
    TriangleMesh many = start;
    velk::smoothMesh(many, velk::SmoothOptions(), threads);
    EXPECT_EQ(many.vertices, one.vertices) << threads << " threads";
  }
  // In a random order, a block of triangles spans more vertices than a thread counts on
  // its own: the neighbours are then counted one corner at a time.
  const TriangleMesh shuffled = shuffledVertices(start, 9);
  TriangleMesh alone = shuffled, team = shuffled;
  velk::smoothMesh(alone, velk::SmoothOptions(), 1);
  velk::smoothMesh(team, velk::SmoothOptions(), 16);
  EXPECT_EQ(team.vertices, alone.vertices);
}

TEST(MeshFiltersOnThreads, SameResultForEveryThreadCount) {
  const double c = 30.1;
  TriangleMesh slices = velk::isosurface(solid(64, 64, {1, 1, 1.5},
                                               [&](double x, double y, double z) {
                                                 return std::hypot(x - c, y - c, z - 1.5 * c) - 27 +
                                                        3 * std::sin(x / 3) * std::cos(y / 4);
                                               }),
                                         0.5);
  ASSERT_GT(slices.vertexCount(), 10000u);
  // The same mesh with its vertices shuffled: every block of the smoothing passes then
  // waits on nearly all others.
  TriangleMesh shuffled = shuffledVertices(slices, 5);
  for (const TriangleMesh* start : {&slices, &shuffled})
    for (velk::SmoothFilter filter :
         {velk::SmoothFilter::taubin, velk::SmoothFilter::windowedSinc}) {
      velk::SmoothOptions options;
      options.filter = filter;
      TriangleMesh one = *start;
      velk::smoothMesh(one, options, 1);
      for (int threads : {2, 5, 16}) {
        TriangleMesh many = *start;
        velk::smoothMesh(many, options, threads);
        EXPECT_EQ(many.vertices, one.vertices) << threads << " threads";
      }
    }
  TriangleMesh one = slices;
  velk::decimateMesh(one, {slices.triangleCount() / 10, 1.0 / 0.0}, 1);
  for (int threads : {3, 16}) {
    TriangleMesh many = slices;
    velk::decimateMesh(many, {slices.triangleCount() / 10, 1.0 / 0.0}, threads);
    EXPECT_EQ(many.vertices, one.vertices) << threads << " threads";
    EXPECT_EQ(many.triangles, one.triangles) << threads << " threads";
  }
}

// Meshes of many chunks (two levels of them): random label lumps (junction curves across the
// chunks' borders) and an open surface (rims): the same result on every thread count, every label
// closed with its topology, rims kept vertex for vertex.
TEST(MeshFiltersOnThreads, ChunkedDecimationKeepsEveryInvariant) {
  const velk::LabelSurfaces surfaces = lumps(11, 13);
  ASSERT_GT(surfaces.mesh.triangleCount(), 9 * 16384u);  // two levels of chunks
  std::vector<std::pair<long, std::size_t>> topology;
  for (unsigned label = 0; label <= 3; ++label)
    topology.push_back(eulerAndComponents(velk::extractLabel(surfaces, label)));
  velk::LabelSurfaces one = surfaces;
  velk::decimateMesh(one.mesh, {surfaces.mesh.triangleCount() / 10}, 1);
  EXPECT_LT(one.mesh.triangleCount(), surfaces.mesh.triangleCount() / 3);
  for (unsigned label = 0; label <= 3; ++label) {
    const TriangleMesh part = velk::extractLabel(one, label);
    expectClean(part);
    EXPECT_EQ(eulerAndComponents(part), topology[label]) << "label " << label;
  }
  velk::LabelSurfaces many = surfaces;
  velk::decimateMesh(many.mesh, {surfaces.mesh.triangleCount() / 10}, 16);
  EXPECT_EQ(many.mesh.vertices, one.mesh.vertices);
  EXPECT_EQ(many.mesh.triangles, one.mesh.triangles);
  EXPECT_EQ(many.mesh.faceLabels, one.mesh.faceLabels);

  // A wavy sheet across the volume, cut by its four sides.
  const TriangleMesh open =
      velk::isosurface(field(128, 40, {1, 1, 1},
                             [](double x, double y, double z) {
                               return z - 20 - 8 * std::sin(x / 5) * std::cos(y / 7);
                             }),
                       0);
  ASSERT_GT(open.triangleCount(), 65536u);
  const std::size_t rims = velk::meshDefects(open).boundaryEdges;
  ASSERT_GT(rims, 100u);
  TriangleMesh first = open;
  velk::decimateMesh(first, {open.triangleCount() / 10}, 1);
  EXPECT_EQ(velk::meshDefects(first).boundaryEdges, rims);
  EXPECT_EQ(velk::meshDefects(first).nonManifoldEdges, 0u);
  EXPECT_EQ(eulerAndComponents(first), eulerAndComponents(open));
  std::set<std::array<float, 3>> kept(first.vertices.begin(), first.vertices.end());
  for (const auto& p : open.vertices)
    if (p[0] == 0 || p[1] == 0 || p[0] == 127 || p[1] == 127) {
      EXPECT_TRUE(kept.count(p));
    }
  TriangleMesh second = open;
  velk::decimateMesh(second, {open.triangleCount() / 10}, 5);
  EXPECT_EQ(second.vertices, first.vertices);
  EXPECT_EQ(second.triangles, first.triangles);
}

TEST(DecimateMesh, TorusAndTwoHoledSolidKeepGenus) {
  const auto one = [](double x, double y, double z) { return torus(x, y, z, 12.2, 7, 3); };
  const auto two = [](double x, double y, double z) {
    return std::min(torus(x, y, z, 12.2, 7, 3), torus(x - 13, y, z, 12.2, 7, 3));
  };
  velk::IsosurfaceOptions closed;
  closed.closed = true;
  for (const auto& [f, euler, width] :
       std::vector<std::tuple<std::function<double(double, double, double)>, long, int>>{
           {one, 0, 26}, {two, -2, 40}}) {
    auto volume = ImageC<unsigned char>::zeros({width, 26, 26}, {1, 1, 1});
    for (int z = 0; z < 26; ++z)
      for (int y = 0; y < 26; ++y)
        for (int x = 0; x < width; ++x) volume(x, y, z) = f(x, y, z) < 0;
    const TriangleMesh before = velk::isosurface(volume, 0.5, closed);
    ASSERT_EQ(eulerAndComponents(before), std::make_pair(euler, std::size_t(1)));
    TriangleMesh mesh = before;
    velk::decimateMesh(mesh, {300, 1.0 / 0.0});
    EXPECT_LE(mesh.triangleCount(), 300u);
    expectClean(mesh);
    EXPECT_EQ(eulerAndComponents(mesh), std::make_pair(euler, std::size_t(1)));
    EXPECT_LT(farthest(before, mesh), 1.0);
    EXPECT_LT(farthest(mesh, before), 1.0);
  }
}

TEST(DecimateMesh, ErrorBoundHoldsBothWays) {
  const TriangleMesh before = ballSurface(9);
  for (double error : {0.05, 0.2, 0.5}) {
    TriangleMesh mesh = before;
    velk::decimateMesh(mesh, {0, error});
    EXPECT_LT(mesh.triangleCount(), before.triangleCount());
    expectClean(mesh);
    EXPECT_LE(farthest(before, mesh), 2 * error) << error;
    EXPECT_LE(farthest(mesh, before), 2 * error) << error;
  }
}

// Random solids of many small pieces, holes and tunnels: every collapse must keep the
// topology.
TEST(DecimateMesh, RandomSolidsKeepTopology) {
  velk::IsosurfaceOptions closed;
  closed.closed = true;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 random(seed);
    auto noise = ImageC<float>::zeros({14, 14, 14}, {1, 1, 1.5});
    std::uniform_real_distribution<float> uniform(0, 1);
    for (int z = 0; z < 14; ++z)
      for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 14; ++x) noise(x, y, z) = uniform(random);
    // Neighbour means make lumps larger than a voxel.
    auto volume = ImageC<float>::zeros({14, 14, 14}, {1, 1, 1.5});
    for (int z = 0; z < 14; ++z)
      for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 14; ++x) {
          float s = 0;
          for (int d = -1; d <= 1; ++d)
            s += noise(std::clamp(x + d, 0, 13), y, z) + noise(x, std::clamp(y + d, 0, 13), z) +
                 noise(x, y, std::clamp(z + d, 0, 13));
          volume(x, y, z) = s / 9;
        }
    const TriangleMesh before = velk::isosurface(volume, 0.52f, closed);
    TriangleMesh mesh = before;
    velk::decimateMesh(mesh, {before.triangleCount() / 5, 1.0 / 0.0});
    expectClean(mesh);
    EXPECT_EQ(eulerAndComponents(mesh), eulerAndComponents(before)) << "seed " << seed;
  }
}

// Random ellipsoids with ripples: every triangle faces away from the centre before
// decimation, and must after.
TEST(DecimateMesh, RandomEllipsoidsTurnNoTriangle) {
  velk::IsosurfaceOptions closed;
  closed.closed = true;
  const double c = 12.4;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    double a[6];
    for (double& x : a) x = uniform(random);
    const TriangleMesh before = velk::isosurface(
        field(26, 26, {1, 1, 1},
              [&](double x, double y, double z) {
                return std::hypot((x - c) / (7 + 3 * a[0]), (y - c) / (7 + 3 * a[1]),
                                  (z - c) / (7 + 3 * a[2])) -
                       1 + 0.04 * std::sin(0.5 * (a[3] * x + a[4] * y + a[5] * z));
              }),
        0.0, closed);
    auto outwards = [&](const TriangleMesh& m) {
      std::size_t n = 0;
      for (std::size_t t = 0; t < m.triangles.size(); ++t) {
        Vec centre = {-c, -c, -c};
        for (auto v : m.triangles[t])
          for (int k = 0; k < 3; ++k) centre[k] += m.vertices[v][k] / 3.0;
        n += dot(normalOf(m, t), centre) > 0;
      }
      return n;
    };
    ASSERT_EQ(outwards(before), before.triangleCount());
    for (std::size_t target : {before.triangleCount() / 10, std::size_t(200)}) {
      TriangleMesh mesh = before;
      velk::decimateMesh(mesh, {target, 1.0 / 0.0});
      expectClean(mesh);
      EXPECT_LE(mesh.triangleCount(), target);
      EXPECT_EQ(outwards(mesh), mesh.triangleCount()) << "seed " << seed;
    }
  }
}

// Random label volumes of three labels in lumps, many curves where three or four labels
// meet: after smoothing and decimation every label's surface is closed, with its Euler
// characteristic and components, and no triangle has a label pair it did not have.
TEST(DecimateMesh, RandomLabelsKeepEachSurfaceAndItsTopology) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    velk::LabelSurfaces surfaces = lumps(seed, 6);
    std::vector<std::pair<long, std::size_t>> topology;
    for (unsigned label = 0; label <= 3; ++label)
      topology.push_back(eulerAndComponents(velk::extractLabel(surfaces, label)));
    const std::set<std::array<std::uint32_t, 2>> pairs(surfaces.mesh.faceLabels.begin(),
                                                       surfaces.mesh.faceLabels.end());
    const std::size_t before = surfaces.mesh.triangleCount();
    velk::smoothMesh(surfaces.mesh);
    velk::decimateMesh(surfaces.mesh, {before / 10, 1.0 / 0.0});
    EXPECT_LT(surfaces.mesh.triangleCount(), before / 2) << "seed " << seed;
    for (const auto& p : surfaces.mesh.faceLabels) EXPECT_TRUE(pairs.count(p));
    for (unsigned label = 0; label <= 3; ++label) {
      const TriangleMesh one = velk::extractLabel(surfaces, label);
      expectClean(one);
      EXPECT_EQ(eulerAndComponents(one), topology[label]) << "seed " << seed << " label " << label;
    }
  }
}

TEST(DecimateMesh, RimsStayVertexForVertex) {
  const auto volume = solid(20, 20, {1, 1, 1}, [](double x, double y, double z) {
    return std::hypot(x - 2.2, y - 2.3, z - 9.6) - 8;
  });
  const TriangleMesh before = velk::isosurface(volume, 0.5);
  TriangleMesh mesh = before;
  velk::decimateMesh(mesh, {before.triangleCount() / 10, 1.0 / 0.0});
  EXPECT_LT(mesh.triangleCount(), before.triangleCount() / 2);
  EXPECT_EQ(velk::meshDefects(mesh).boundaryEdges, velk::meshDefects(before).boundaryEdges);
  std::set<std::array<float, 3>> kept(mesh.vertices.begin(), mesh.vertices.end());
  for (const auto& p : before.vertices)
    if (p[0] == 0 || p[1] == 0) {
      EXPECT_TRUE(kept.count(p));
    }
}

TEST(DecimateMesh, LabelsKeepOneSheetAndClosedSurfaces) {
  velk::LabelSurfaces surfaces;
  const TriangleMesh before = twoLabels(surfaces);
  std::vector<std::pair<long, std::size_t>> topology;
  for (unsigned label : {1u, 2u})
    topology.push_back(eulerAndComponents(velk::extractLabel(surfaces, label)));
  velk::smoothMesh(surfaces.mesh);
  velk::decimateMesh(surfaces.mesh, {before.triangleCount() / 5, 1.0 / 0.0});
  EXPECT_LT(surfaces.mesh.triangleCount(), before.triangleCount() / 3);
  ASSERT_EQ(surfaces.mesh.faceLabels.size(), surfaces.mesh.triangleCount());
  for (unsigned label : {1u, 2u}) {
    const TriangleMesh one = velk::extractLabel(surfaces, label);
    expectClean(one);
    EXPECT_EQ(eulerAndComponents(one), topology[label - 1]);
  }
}

}  // namespace
