/*
 * Tests surface extraction by the properties its meshes must have and by values worked out
 * separately, so no reference mesh is stored. Small helpers build volumes in memory and judge the
 * result by its connectivity: cracks, badly shared edges, topology. The cube cases and seeded
 * random volumes search for such defects, the ball and the box are held against formulas, and
 * other tests compare several threads, or the route from file to file, with the in-memory mesh. A
 * voxel equal to the level counts as inside. The file tests save their volume first and work in a
 * temporary directory, where some count the entries to find leftovers.
 */
#include <velk/ImageC.h>
#include <velk/isosurface.h>
#include <velk/load.h>
#include <velk/mesh.h>
#include <velk/meshFile.h>
#include <velk/meshFilters.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "test_support.h"

namespace {

using velk::ImageC;
using velk::IsosurfaceOptions;
using velk::TriangleMesh;

// Starts at zero, so tests that set only some voxels, such as the cube pairs, know the value of
// the rest.
template <class T>
ImageC<T> volumeOf(int x, int y, int z, velk::numeric_array<float, 3> size = {1, 1, 1}) {
  return ImageC<T>::zeros({x, y, z}, size);
}

// Boundary edges of `mesh` that do not lie in an outer face of the box [0, extent].
std::size_t innerBoundaryEdges(const TriangleMesh& mesh, const std::array<float, 3>& extent) {
  // Counts the triangles at each undirected edge. The smaller index goes first, so that the edge
  // 5-2 of one triangle and 2-5 of its neighbour share one entry.
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
  for (const auto& t : mesh.triangles)
    for (int s = 0; s < 3; ++s) ++uses[std::minmax(t[s], t[(s + 1) % 3])];
  std::size_t inner = 0;
  for (const auto& [edge, n] : uses) {
    // One use marks a boundary edge. Edges with two uses are interior, and expectManifold deals
    // with the ones that have more.
    if (n != 1) continue;
    const auto &p = mesh.vertices[edge.first], &q = mesh.vertices[edge.second];
    // Both ends must lie in the same face: an edge from the face x = 0 to the face y = 0 runs
    // through the inside and still counts as a hole. The comparison is exact, so callers pass an
    // extent that float holds exactly, (dim - 1) times the voxel size.
    bool onFace = false;
    for (int a = 0; a < 3; ++a)
      for (float side : {0.0f, extent[a]}) onFace = onFace || (p[a] == side && q[a] == side);
    inner += !onFace;
  }
  return inner;
}

// Every defect but boundary edges (which an open surface has along the volume's faces).
void expectManifold(const TriangleMesh& mesh, const std::string& what) {
  // The counts are checked one by one, so a failure names the kind of defect. Tests of closed
  // surfaces check boundaryEdges themselves.
  const velk::MeshDefects d = velk::meshDefects(mesh);
  EXPECT_EQ(d.nonManifoldEdges, 0u) << what;
  EXPECT_EQ(d.misorientedEdges, 0u) << what;
  EXPECT_EQ(d.degenerateTriangles, 0u) << what;
  EXPECT_EQ(d.coincidentVertices, 0u) << what;
  EXPECT_EQ(d.badIndices, 0u) << what;
}

// Every cube case alone, and beside every cube that shares a face with it along each axis:
// a manifold piece whose rim lies on the cube's faces, and no crack between two cubes.
TEST(Isosurface, CubeCasesMatchTheirNeighboursAcrossEveryFace) {
  // Bit k of c says whether corner k is inside, and the bits of k are the corner's x, y and z. For
  // c = 5, bits 0 and 2 are set, so the corners (0,0,0) and (0,1,0) are inside.
  for (int c = 0; c < 256; ++c) {
    auto cube = volumeOf<unsigned char>(2, 2, 2);
    // With 2 inside, 0 outside and the level at 1, each crossing falls halfway along its edge,
    // away from the corners, so no two vertices can meet in a corner here.
    for (int k = 0; k < 8; ++k) cube(k & 1, k >> 1 & 1, k >> 2 & 1) = (c >> k & 1) ? 2 : 0;
    const TriangleMesh piece = velk::isosurface(cube, 1.0);
    expectManifold(piece, "case " + std::to_string(c));
    EXPECT_EQ(innerBoundaryEdges(piece, {1, 1, 1}), 0u) << "case " << c;
    // With no outside or no inside corner there is nothing to separate; each of the other 254
    // cases must give at least one triangle.
    EXPECT_EQ(piece.triangleCount() == 0, c == 0 || c == 255) << c;
    for (int axis = 0; axis < 3; ++axis) {
      // The second cube shares four corners with the first, so only its four far corners are free,
      // which makes 16 neighbours for each case and axis.
      for (int other = 0; other < 16; ++other) {
        int dim[3] = {2, 2, 2};
        dim[axis] = 3;
        auto pair = volumeOf<unsigned char>(dim[0], dim[1], dim[2]);
        for (int k = 0; k < 8; ++k) {
          int p[3] = {k & 1, k >> 1 & 1, k >> 2 & 1};
          pair(p[0], p[1], p[2]) = (c >> k & 1) ? 2 : 0;
        }
        for (int k = 0; k < 4; ++k) {  // the far face of the second cube
          int p[3], u = 0;
          // u advances only on the two axes other than `axis`, handing them bits 0 and 1 of k. For
          // axis = 1 and k = 2 the point is (0, 2, 1).
          for (int a = 0; a < 3; ++a) p[a] = a == axis ? 2 : (k >> u++ & 1);
          pair(p[0], p[1], p[2]) = (other >> k & 1) ? 2 : 0;
        }
        const TriangleMesh mesh = velk::isosurface(pair, 1.0);
        std::array<float, 3> extent = {1, 1, 1};
        // The box now spans both cubes, so the shared face at 1 is inside it. If the two cubes cut
        // that face differently, the unmatched edges show up as inner boundary edges.
        extent[std::size_t(axis)] = 2;
        const std::string what = "case " + std::to_string(c) + " axis " + std::to_string(axis) +
                                 " beside " + std::to_string(other);
        expectManifold(mesh, what);
        EXPECT_EQ(innerBoundaryEdges(mesh, extent), 0u) << what;
      }
    }
  }
}

// Random volumes of few values (so that the level equals many voxels), of noise, and of
// signed values, open and closed: manifold, and closed where asked.
template <class T>
void checkRandomVolumes(std::mt19937& random, int values, double level) {
  // Subtracting values / 3 below puts some voxels under zero: 3 values become -1, 0 and 1. In an
  // unsigned type the negative ones wrap to the top of the range, so unsigned char gets 255, 0 and
  // 1, and at level 1 both 255 and 1 are inside.
  std::uniform_int_distribution<int> pick(0, values - 1);
  for (bool closed : {false, true}) {
    auto volume = volumeOf<T>(23, 17, 11, {0.5f, 1.0f, 1.5f});
    for (std::size_t i = 0; i < volume.voxelCount(); ++i)
      volume.data()[i] = T(pick(random) - values / 3);
    IsosurfaceOptions options;
    options.closed = closed;
    options.normals = true;
    const TriangleMesh mesh = velk::isosurface(volume, level, options);
    const std::string what = std::string(typeid(T).name()) + (closed ? " closed" : " open");
    // An empty mesh would pass the checks below without testing anything, so a substantial surface
    // is required first.
    ASSERT_GT(mesh.triangleCount(), 1000u) << what;
    expectManifold(mesh, what);
    if (closed) {
      EXPECT_EQ(velk::meshDefects(mesh).boundaryEdges, 0u) << what;
    }
    // The extent is (dim - 1) times the voxel size: 22 * 0.5, 16 * 1 and 10 * 1.5. A closed
    // surface reaches beyond this box, but it has no boundary edges to count.
    EXPECT_EQ(innerBoundaryEdges(mesh, {11, 16, 15}), 0u) << what;
    ASSERT_EQ(mesh.normals.size(), mesh.vertices.size());
    for (const auto& n : mesh.normals)
      ASSERT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-5) << what;
  }
}

// One generator with a fixed seed runs through all the calls, so adding or reordering a call
// changes the volumes of those after it. Most levels are whole numbers that occur among the
// voxels; 300.5 and 1234.25 fall between them.
TEST(Isosurface, RandomVolumesAreManifoldAlsoWhenTheLevelEqualsVoxels) {
  std::mt19937 random(7);
  checkRandomVolumes<unsigned char>(random, 3, 1.0);
  checkRandomVolumes<signed char>(random, 3, 0.0);
  checkRandomVolumes<short>(random, 5, 0.0);
  checkRandomVolumes<unsigned short>(random, 2, 1.0);
  checkRandomVolumes<int>(random, 4, 0.0);
  checkRandomVolumes<unsigned int>(random, 1000, 300.5);
  checkRandomVolumes<float>(random, 3, 0.0);
  checkRandomVolumes<double>(random, 1 << 20, 1234.25);
}

// Rows of widths around the 64 points a word of inside flags holds, of each voxel type,
// with values at the type's ends and at the level (NaN and infinities for floats): one
// vertex per lattice edge whose ends differ, counted here voxel by voxel, a manifold
// without inner holes, and the same mesh on one thread and on several.
template <class T>
void checkRowWidths(std::mt19937& random, double level) {
  using Limits = std::numeric_limits<T>;
  // The steps of 1 are lost where floating-point numbers are coarser: lowest() + 1 is lowest()
  // again for float and double, and at the level -1e300 both neighbours equal the level. Such
  // repeats only make a value more frequent. For integers, the level must leave room for level - 1
  // and level + 1 in the type.
  std::vector<T> values = {Limits::lowest(), T(Limits::lowest() + 1), T(level - 1), T(level),
                           T(level + 1),     T(Limits::max() - 1),    Limits::max()};
  if (!std::is_integral<T>::value)
    values.insert(values.end(), {Limits::quiet_NaN(), Limits::infinity(), -Limits::infinity()});
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  // Both sides of one and of two full words. Closing the volume adds a layer at either end, so a
  // row of 63 voxels has 65 lattice points in the count below.
  for (int width : {63, 64, 65, 127, 128, 129}) {
    auto volume = volumeOf<T>(width, 5, 9);
    for (std::size_t i = 0; i < volume.voxelCount(); ++i) volume.data()[i] = values[pick(random)];
    for (bool closed : {false, true}) {
      // The count runs over the lattice that the closed surface sees: the volume with one layer of
      // outside points around it. For width 63 that is 65 by 7 by 11 points; open, there is no
      // extra layer.
      const int pad = closed ? 1 : 0, n[3] = {width + 2 * pad, 5 + 2 * pad, 9 + 2 * pad};
      // Takes padded lattice coordinates and shifts them back to the volume's own. Points in the
      // added layer are outside, and so is NaN, since its comparison with the level is false.
      auto in = [&](int x, int y, int z) {
        x -= pad, y -= pad, z -= pad;
        return x >= 0 && y >= 0 && z >= 0 && x < width && y < 5 && z < 9 &&
               double(volume(x, y, z)) >= level;
      };
      // Each lattice edge is counted once, from its lower end, and the tests against n leave out
      // edges that would run off the lattice.
      std::size_t crossed = 0;
      for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
          for (int x = 0; x < n[0]; ++x)
            crossed += (x + 1 < n[0] && in(x, y, z) != in(x + 1, y, z)) +
                       (y + 1 < n[1] && in(x, y, z) != in(x, y + 1, z)) +
                       (z + 1 < n[2] && in(x, y, z) != in(x, y, z + 1));
      IsosurfaceOptions options;
      options.closed = closed;
      const TriangleMesh one = velk::isosurface(volume, level, options, 1);
      const std::string what = std::string(typeid(T).name()) + " width " + std::to_string(width) +
                               (closed ? " closed" : " open");
      EXPECT_EQ(one.vertexCount(), crossed) << what;
      expectManifold(one, what);
      EXPECT_EQ(innerBoundaryEdges(one, {float(width - 1), 4, 8}), 0u) << what;
      if (closed) {
        EXPECT_EQ(velk::meshDefects(one).boundaryEdges, 0u) << what;
      }
      // Vertices and triangles are compared exactly and in order, so the split of work among
      // threads must not show in the numbering either.
      const TriangleMesh many = velk::isosurface(volume, level, options, 4);
      EXPECT_EQ(many.vertices, one.vertices) << what;
      EXPECT_EQ(many.triangles, one.triangles) << what;
    }
  }
}

// The levels lie inside each type's range but also where a narrower or signed step on the way
// would go wrong: 40000 does not fit a short, nor 3e9 an int.
TEST(IsosurfaceOnThreads, RowsAroundTheWordWidthOfEveryType) {
  std::mt19937 random(11);
  checkRowWidths<unsigned char>(random, 128);
  checkRowWidths<signed char>(random, -3);
  checkRowWidths<unsigned short>(random, 40000);
  checkRowWidths<short>(random, 226);
  checkRowWidths<unsigned int>(random, 3e9);
  checkRowWidths<int>(random, -7);
  checkRowWidths<float>(random, 0.25);
  checkRowWidths<double>(random, -1e300);
}

// f = r - distance from the centre, so the level 0 is a sphere of radius r.
ImageC<float> ball(int n, double r, float size) {
  // The values are distances in physical units, positive inside. Scaling by size leaves the
  // surface at level 0 where it was.
  auto volume = volumeOf<float>(n, n, n, {size, size, size});
  // The shift of 0.123 takes the centre off the lattice's points of symmetry, so the crossings
  // differ from one side to the other. For n = 16 the centre is 7.623.
  const double c = (n - 1) / 2.0 + 0.123;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        volume(x, y, z) = float(
            (r - std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c))) * size);
  return volume;
}

TEST(Isosurface, BallAreaAndVolumeConvergeAndNormalsPointOut) {
  // The voxel size stays the same while the radius doubles, so each ball is sampled more finely
  // than the last and its relative errors must shrink. Starting at 1 asks the first ball only for
  // an error under 100%.
  double lastArea = 1, lastVolume = 1;
  for (double r : {5.0, 10.0, 20.0}) {
    const float size = 0.25f;  // physical radius r / 4
    IsosurfaceOptions options;
    options.normals = true;
    const TriangleMesh mesh = velk::isosurface(ball(int(2 * r) + 6, r, size), 0.0, options);
    const double R = r * size;
    const double area = std::abs(velk::meshArea(mesh) / (4 * M_PI * R * R) - 1);
    // The sign matters: a mesh turned inside out would have a ratio near -1 and an error near 2,
    // which fails.
    const double volume = std::abs(velk::meshVolume(mesh) / (4.0 / 3 * M_PI * R * R * R) - 1);
    EXPECT_LT(area, lastArea) << r;
    EXPECT_LT(volume, lastVolume) << r;
    lastArea = area;
    lastVolume = volume;
    const velk::MeshDefects d = velk::meshDefects(mesh);
    // No closing is asked for, so the ball must fit in the volume. With n = 2r + 6 it does: for r
    // = 5 it spans about 2.6 to 12.6 of the indices 0 to 15.
    EXPECT_EQ(d.boundaryEdges + d.nonManifoldEdges + d.misorientedEdges, 0u);
    // The centre that ball() used, in physical units; here 2r + 5 is its n - 1. The two formulas
    // must change together.
    const double c = ((int(2 * r) + 5) / 2.0 + 0.123) * size;
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v) {
      double radial[3], length = 0, dot = 0;
      for (int a = 0; a < 3; ++a) {
        radial[a] = mesh.vertices[v][a] - c;
        length += radial[a] * radial[a];
      }
      for (int a = 0; a < 3; ++a) dot += radial[a] / std::sqrt(length) * mesh.normals[v][a];
      // Both vectors have about unit length, so 0.99 allows some 8 degrees between them, and a
      // normal pointing inward gives a negative value.
      ASSERT_GT(dot, 0.99) << v;
    }
  }
  EXPECT_LT(lastArea, 0.01);
  EXPECT_LT(lastVolume, 0.01);
}

// A closed volume all inside: its box of dim × voxel size with the edges and corners cut
// off through the midpoints of the edges to the outside voxels around it.
TEST(Isosurface, ClosedVolumeAllInsideIsItsBoxCutAtEdgesAndCorners) {
  // Three different sizes, so that mixed-up axes change the result. In voxels the volume is 60 +
  // 47 + 6 + 1/6 and the area about 94 + 33.94 + 1.73.
  const int a = 4, b = 5, c = 6;
  // In voxels: the cubes inside, on the faces (half), along the edges (an eighth) and at
  // the corners (a 48th); the area of the faces, the cut edges and the cut corners.
  const double volume = (a - 1) * (b - 1) * (c - 1) +
                        ((a - 1) * (b - 1) + (a - 1) * (c - 1) + (b - 1) * (c - 1)) +
                        (a - 1 + b - 1 + c - 1) / 2.0 + 1.0 / 6;
  const double area = 2.0 * ((a - 1) * (b - 1) + (a - 1) * (c - 1) + (b - 1) * (c - 1)) +
                      4 * (a - 1 + b - 1 + c - 1) * std::sqrt(0.5) + std::sqrt(3.0);
  IsosurfaceOptions closed;
  closed.closed = true;
  for (float size : {1.0f, 0.5f}) {
    auto box = volumeOf<short>(a, b, c, {size, size, size});
    for (std::size_t i = 0; i < box.voxelCount(); ++i) box.data()[i] = 7;
    const TriangleMesh mesh = velk::isosurface(box, 7.0, closed);
    // The tight tolerance works because the vertices lie on half voxels, which float holds exactly
    // for the sizes 1 and 0.5.
    EXPECT_NEAR(velk::meshVolume(mesh), volume * size * size * size, 1e-9);
    EXPECT_NEAR(velk::meshArea(mesh), area * size * size, 1e-9);
    EXPECT_EQ(velk::meshDefects(mesh).boundaryEdges, 0u);
    // Open, the same volume has no surface; at a level above every voxel, none either way.
    EXPECT_EQ(velk::isosurface(box, 7.0).triangleCount(), 0u);
    // 7.5 must not be rounded to the voxel type, or the sevens could count as inside, and 1e9 does
    // not fit a short at all.
    EXPECT_EQ(velk::isosurface(box, 7.5, closed).triangleCount(), 0u);
    EXPECT_EQ(velk::isosurface(box, 1e9, closed).triangleCount(), 0u);
  }
}

TEST(IsosurfaceOnThreads, SameMeshOnEveryThreadCount) {
  std::mt19937 random(3);
  std::normal_distribution<float> noise;
  auto volume = volumeOf<float>(32, 40, 48);
  for (std::size_t i = 0; i < volume.voxelCount(); ++i) volume.data()[i] = noise(random);
  for (bool closed : {false, true}) {
    IsosurfaceOptions options;
    options.normals = true;
    options.closed = closed;
    const TriangleMesh one = velk::isosurface(volume, 0.3, options, 1);
    expectManifold(one, "one thread");
    // The normals are compared exactly too, so they may not depend on how the work was divided.
    for (int threads : {2, 3, 8, 0}) {
      const TriangleMesh many = velk::isosurface(volume, 0.3, options, threads);
      EXPECT_EQ(many.vertices, one.vertices) << threads;
      EXPECT_EQ(many.normals, one.normals) << threads;
      EXPECT_EQ(many.triangles, one.triangles) << threads;
    }
  }
}

TEST(Isosurface, StreamedFromAFileIsTheSameMesh) {
  velk_test::TempDir dir;
  auto volume = volumeOf<unsigned short>(71, 22, 17, {0.7f, 0.8f, 1.1f});  // rows of two words
  std::mt19937 random(5);
  std::uniform_int_distribution<int> value(0, 400);
  for (std::size_t i = 0; i < volume.voxelCount(); ++i) volume.data()[i] = value(random);
  velk::saveCT(dir.file("v.ct"), volume);
  // Bit 0 of flags asks for normals and bit 1 for a closed surface, so the four passes cover each
  // combination; flags = 2 is closed without normals.
  for (int flags = 0; flags < 4; ++flags) {
    IsosurfaceOptions options;
    options.normals = flags & 1;
    options.closed = flags & 2;
    const TriangleMesh memory = velk::isosurface(volume, 226.0, options);
    const velk::IsosurfaceFileResult written =
        velk::isosurfaceFile(dir.file("v.ct"), 226.0, dir.file("s.ply"), options);
    EXPECT_EQ(written.vertices, memory.vertexCount());
    EXPECT_EQ(written.triangles, memory.triangleCount());
    const TriangleMesh streamed = velk::loadMesh(dir.file("s.ply"));
    // Exact equality, so the floats must pass through the file unchanged and the streamed order
    // must be that of the in-memory mesh.
    EXPECT_EQ(streamed.vertices, memory.vertices) << flags;
    EXPECT_EQ(streamed.normals, memory.normals) << flags;
    EXPECT_EQ(streamed.triangles, memory.triangles) << flags;
  }
  // A volume without an inside voxel gives an empty but valid file.
  velk::isosurfaceFile(dir.file("v.ct"), 1000.0, dir.file("e.ply"));
  EXPECT_EQ(velk::loadMesh(dir.file("e.ply")).vertexCount(), 0u);
  // The volume and the two meshes: s.ply is overwritten on each pass, and no temporary file may
  // stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

// V - E + F of a mesh whose every vertex is in a triangle.
long euler(const TriangleMesh& mesh) {
  // An edge shared by two triangles is stored once, smaller index first. A tetrahedron gives 4 - 6
  // + 4 = 2. The counts become signed below because V - E is negative for such a mesh.
  std::set<std::pair<std::uint32_t, std::uint32_t>> edges;
  for (const auto& t : mesh.triangles)
    for (int s = 0; s < 3; ++s)
      edges.insert({std::min(t[s], t[(s + 1) % 3]), std::max(t[s], t[(s + 1) % 3])});
  return long(mesh.vertexCount()) - long(edges.size()) + long(mesh.triangleCount());
}

TEST(Isosurface, FileFilteredBySlabsJoinsClosedAndInOneSlabIsTheWholeMeshFiltered) {
  velk_test::TempDir dir;
  // A solid torus beside a ball, with noise: genus 1 and 0, terraced slices.
  auto volume = volumeOf<unsigned short>(44, 30, 26, {1.0f, 1.0f, 1.5f});
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(0, 60);
  for (int z = 0; z < 26; ++z)
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 44; ++x) {
        const double torus = std::hypot(std::hypot(x - 14.0, y - 15.0) - 8, 1.5 * (z - 12.5)) - 4;
        const double ball = std::hypot(x - 34.0, y - 15.0, 1.5 * (z - 12.5)) - 7;
        // Inside voxels are 300 to 360 and outside ones 100 to 160, so the noise moves vertices
        // but carries no voxel across the level 226. The shapes stay apart, a torus (V - E + F =
        // 0) and a ball (2).
        volume(x, y, z) = (std::min(torus, ball) < 0 ? 300 : 100) + noise(random);
      }
  velk::saveCT(dir.file("v.ct"), volume);
  IsosurfaceOptions options;
  options.closed = true;
  const TriangleMesh raw = velk::isosurface(volume, 226.0, options);
  const long rawEuler = euler(raw);
  for (const bool normals : {false, true}) {
    options.normals = normals;
    options.smoothIterations = 12;
    options.decimateRatio = 0.25;
    // One slab: smoothMesh and decimateMesh of the whole mesh.
    TriangleMesh whole = velk::isosurface(volume, 226.0, options);
    // The expected mesh is filtered by hand, smoothing before decimating, and the file must come
    // out the same. The target is rounded up: 10001 triangles would give 2501.
    velk::smoothMesh(whole, velk::SmoothOptions(12));
    velk::decimateMesh(
        whole, velk::DecimateOptions(std::size_t(std::ceil(0.25 * double(raw.triangleCount())))));
    velk::isosurfaceFile(dir.file("v.ct"), 226.0, dir.file("one.ply"), options);
    const TriangleMesh one = velk::loadMesh(dir.file("one.ply"));
    EXPECT_EQ(one.vertices, whole.vertices);
    EXPECT_EQ(one.triangles, whole.triangles);
    EXPECT_EQ(one.normals, whole.normals);
    // Slabs of a few planes each: stitched closed, manifold, with the topology of the input.
    options.slabVertices = 400;
    // Ratio 1 keeps all triangles and so shows the smoothing alone; 0.25 adds decimation across
    // the slabs.
    for (const double ratio : {1.0, 0.25}) {
      options.decimateRatio = ratio;
      const velk::IsosurfaceFileResult written =
          velk::isosurfaceFile(dir.file("v.ct"), 226.0, dir.file("s.ply"), options);
      const TriangleMesh slabs = velk::loadMesh(dir.file("s.ply"));
      EXPECT_EQ(written.vertices, slabs.vertexCount());
      expectManifold(slabs, "slabs");
      const velk::MeshDefects d = velk::meshDefects(slabs);
      EXPECT_EQ(d.boundaryEdges + d.misorientedEdges + d.degenerateTriangles, 0u);
      // A gap, a bridge or a lost handle where slabs meet would change this number, even if the
      // mesh were still manifold.
      EXPECT_EQ(euler(slabs), rawEuler);
      EXPECT_EQ(slabs.normals.size(), normals ? slabs.vertexCount() : 0u);
      // The bound is looser than the ratio asked for: less than half of the triangles, not a
      // quarter. The checks after this compare vertex by vertex and triangle by triangle with raw,
      // which decimation makes impossible.
      if (ratio < 1) {
        EXPECT_LT(slabs.triangleCount(), raw.triangleCount() / 2);
        continue;
      }
      // Smoothed only: the same triangles, none turned, the volume kept.
      ASSERT_EQ(slabs.triangles, raw.triangles);
      std::size_t moved = 0;
      for (std::size_t v = 0; v < raw.vertexCount(); ++v)
        moved += slabs.vertices[v] != raw.vertices[v];
      EXPECT_GT(moved, raw.vertexCount() / 2);
      for (std::size_t t = 0; t < raw.triangleCount(); ++t) {
        // The cross product of two sides, not scaled to unit length, as only the sign of the dot
        // product below counts: positive means the triangle turned by less than 90 degrees.
        const auto normal = [&](const TriangleMesh& m) {
          const auto &a = m.vertices[m.triangles[t][0]], &b = m.vertices[m.triangles[t][1]],
                     &c = m.vertices[m.triangles[t][2]];
          const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
          const double w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
          return std::array<double, 3>{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                                       u[0] * w[1] - u[1] * w[0]};
        };
        const auto p = normal(raw), q = normal(slabs);
        ASSERT_GT(p[0] * q[0] + p[1] * q[1] + p[2] * q[2], 0) << t;
      }
      EXPECT_NEAR(velk::meshVolume(slabs) / velk::meshVolume(raw), 1, 0.01);
    }
    // Back to the default, or the next pass would write one.ply in slabs of 400 and compare it
    // with the mesh filtered as a whole.
    options.slabVertices = IsosurfaceOptions().slabVertices;
  }
  // Each entry spoils one field of otherwise default options, so the exception can be traced to
  // it. For decimateRatio, 0 and 1.5 are refused while 1 is accepted above.
  for (const auto& bad : std::vector<std::function<void(IsosurfaceOptions&)>>{
           [](IsosurfaceOptions& o) { o.smoothIterations = -1; },
           [](IsosurfaceOptions& o) { o.smoothPassband = 2; },
           [](IsosurfaceOptions& o) { o.decimateRatio = 0; },
           [](IsosurfaceOptions& o) { o.decimateRatio = 1.5; },
           [](IsosurfaceOptions& o) { o.slabVertices = 0; }}) {
    IsosurfaceOptions o;
    bad(o);
    EXPECT_THROW(velk::isosurfaceFile(dir.file("v.ct"), 226.0, dir.file("x.ply"), o),
                 std::invalid_argument);
  }
}

TEST(Isosurface, FileTellsItsProgressAndStopsWhenItSaysSo) {
  velk_test::TempDir dir;
  auto volume = volumeOf<unsigned char>(6, 5, 4, {1.f, 1.f, 1.f});
  for (std::size_t i = 0; i < volume.voxelCount(); ++i) volume.data()[i] = i % 3 ? 200 : 0;
  velk::saveCT(dir.file("v.ct"), volume);
  velk_test::writeBytes(dir.file("s.ply"), {'o', 'l', 'd'});
  for (const bool closed : {false, true}) {
    velk_test::ProgressLog log;
    IsosurfaceOptions options;
    options.closed = closed;
    options.progress = log.progress();
    velk::isosurfaceFile(dir.file("v.ct"), 100.0, dir.file("t.ply"), options);
    EXPECT_TRUE(log.grewToItsTotal());
    // The total is the number of planes in z: 4 for this volume, and 6 when closing adds one at
    // either end.
    EXPECT_EQ(log.calls.back().second, closed ? 6u : 4u);
    // Stops at each call in turn, the last included, so even a run cancelled at its final report
    // must leave the old s.ply as it was.
    for (std::size_t stop = 1; stop <= log.calls.size(); ++stop) {
      velk_test::ProgressLog stopping;
      stopping.stopAt = stop;
      options.progress = stopping.progress();
      EXPECT_THROW(velk::isosurfaceFile(dir.file("v.ct"), 100.0, dir.file("s.ply"), options),
                   velk::Cancelled);
      EXPECT_EQ(velk_test::readBytes(dir.file("s.ply")),
                (std::vector<unsigned char>{'o', 'l', 'd'}));
      // v.ct, s.ply and t.ply; a cancelled run must also remove what it had begun to write.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
    }
  }
}

TEST(Isosurface, RefusesBadInput) {
  auto volume = volumeOf<float>(3, 3, 3);
  EXPECT_THROW(velk::isosurface(volume, std::nan("")), std::invalid_argument);
  auto flat = volumeOf<float>(3, 3, 3, {1.0f, 0.0f, 1.0f});
  EXPECT_THROW(velk::isosurface(flat, 0.5), std::invalid_argument);
  // 1e-45f is a subnormal float, tiny but above zero, so a test for a positive voxel size alone
  // would let it through.
  auto tiny = volumeOf<float>(3, 3, 3, {1.0f, 1e-45f, 1.0f});
  EXPECT_THROW(velk::isosurface(tiny, 0.5), std::invalid_argument);
  ImageC<float> noBuffer;
  noBuffer.init(nullptr, {2, 2, 2}, {1, 1, 1});
  EXPECT_THROW(velk::isosurface(noBuffer, 0.5), std::invalid_argument);
  IsosurfaceOptions closed;
  closed.closed = true;
  // An empty volume is no error. Closing it must not produce a surface either, even when only one
  // dimension is 0.
  EXPECT_EQ(velk::isosurface(ImageC<float>(), 0.5, closed).vertexCount(), 0u);
  EXPECT_EQ(velk::isosurface(volumeOf<float>(5, 0, 5), 0.5, closed).vertexCount(), 0u);
  velk_test::TempDir dir;
  EXPECT_THROW(velk::isosurfaceFile(dir.file("missing.ct"), 0.5, dir.file("m.ply")),
               velk::FileError);
}

}  // namespace
