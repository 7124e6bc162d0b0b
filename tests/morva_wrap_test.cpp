/*
 * Checks the edge listing, the single subdivision step and the sphere builder, from one triangle
 * up to spheres of 81920 triangles. Input meshes come from meshOf, pointsOnSphere or the builders,
 * and results are compared with hand-worked index lists, with the plain step in velk_test, or with
 * properties such as the distance to the centre. The replaced global operator new and delete keep
 * counters for the whole program, which the last test reads through FailingAllocation. Those
 * counters are not synchronised, so allocations must stay on one thread.
 */
#include <velk/morva_wrap.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <morva/SurfaceGenerator.h>

#include "mesh_support.h"

// Allocation-failure injection for this test program: every operator new (and new[])
// counts the blocks alive, and while a FailingAllocation is armed the allocation of its
// number throws std::bad_alloc.
namespace {
// Constant-initialised, like the three below, so the counters are ready for allocations made by
// static initialisers before main.
long gLiveBlocks = 0;
bool gArmed = false;
long gAllocationsArmed = 0;  // allocations since arming
long gFailAt = -1;           // number of the allocation that fails; -1: none
}  // namespace

// Not inlined, so that the compiler sees new and delete in pairs, never malloc and free.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // The && keeps the number from advancing while nothing is armed. The old value is compared, so
  // gFailAt 0 fails the first armed allocation and -1 matches none. Throwing before the live count
  // changes is right because no block exists yet.
  if (gArmed && gAllocationsArmed++ == gFailAt) throw std::bad_alloc();
  // malloc(0) may return null, which the next line would take for exhaustion.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  ++gLiveBlocks;
  return block;
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  --gLiveBlocks;
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}

namespace {

// Fails allocation number `failAt` (from 0) made while it lives; counts them all.
class FailingAllocation {
 public:
  // The number restarts at 0 before arming. The state is global, so one guard may live at a time:
  // a second would reset the count of the first.
  explicit FailingAllocation(long failAt) {
    gAllocationsArmed = 0;
    gFailAt = failAt;
    gArmed = true;
  }
  ~FailingAllocation() { gArmed = false; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  long allocations() const { return gAllocationsArmed; }
};

using velk_test::Edge;
using velk_test::Mesh;
using velk_test::Point;
using velk_test::Surface;
using velk_test::Triangle;

// (*mesh)[0] creates time step 0 even when both lists are empty. Indices are not checked against
// the vertices, so tests can pass triangles without vertices or with an index out of range.
std::unique_ptr<Mesh> meshOf(const std::vector<Point>& vertices,
                             const std::vector<Triangle>& triangles) {
  auto mesh = std::make_unique<Mesh>();
  (*mesh)[0].vertices = vertices;
  (*mesh)[0].polygons = triangles;
  return mesh;
}

// n points on the sphere of `centre` and `radius`, spread around a tilted circle.
std::vector<Point> pointsOnSphere(int n, const Point& centre, float radius) {
  std::vector<Point> points;
  for (int k = 0; k < n; ++k) {
    // The vector (0.8 cos a, 0.8 sin a, ±0.6) has length sqrt(0.64 + 0.36) = 1, so scaling and
    // shifting it lands on the sphere up to rounding. For n = 4 the angles are 22.5, 112.5, 202.5
    // and 292.5 degrees.
    const double a = 2 * std::acos(-1.0) * (k + 0.25) / n;
    Point p(std::cos(a) * 0.8, std::sin(a) * 0.8, 0.6 * (k % 2 ? 1 : -1));
    p *= radius;
    p += centre;
    points.push_back(p);
  }
  return points;
}

TEST(GetEdges, ListsEachSideOnceSmallerIndexFirstInOrder) {
  struct Case {
    const char* name;
    std::vector<Triangle> triangles;
    std::vector<Edge> edges;
  };
  // In {4, 4, 7} the sides 4-7 and 7-4 fall together, which leaves two edges, one of them from 4
  // to itself. The last case tells unsigned from signed order: as a signed 32-bit value 0x80000000
  // is negative and would sort before 1.
  const Case cases[] = {
      {"one triangle", {{5u, 2u, 9u}}, {{2u, 5u}, {2u, 9u}, {5u, 9u}}},
      {"shared side",
       {{0u, 1u, 2u}, {2u, 1u, 3u}},
       {{0u, 1u}, {0u, 2u}, {1u, 2u}, {1u, 3u}, {2u, 3u}}},
      {"repeated index", {{4u, 4u, 7u}}, {{4u, 4u}, {4u, 7u}}},
      {"no triangles", {}, {}},
      {"indices past 2^31",
       {{0x80000000u, 1u, 0xFFFFFFFFu}},
       {{1u, 0x80000000u}, {1u, 0xFFFFFFFFu}, {0x80000000u, 0xFFFFFFFFu}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mesh = meshOf({}, c.triangles);
    const std::set<Edge> edges = velk::getEdges(mesh.get());
    EXPECT_EQ(std::vector<Edge>(edges.begin(), edges.end()), c.edges);
  }
}

TEST(GetEdges, ClosedMeshHasThreeEdgesPerTwoTriangles) {
  for (int n = 0; n <= 2; ++n) {
    std::unique_ptr<Mesh> sphere(makeSphere(Point(0, 0, 0), 1, n));
    // Each triangle has three sides and each side belongs to two triangles, so 20 triangles give
    // 30 edges and 320 give 480.
    EXPECT_EQ(velk::getEdges(sphere.get()).size(), 3 * sphere->at(0).polygons.size() / 2);
  }
}

TEST(GetEdges, MeshWithoutStepZeroHasNoEdgesAndGetsNoStep) {
  Mesh mesh;
  // The triangle sits in step 1, so any edge found would come from the wrong step. The count below
  // catches a lookup that inserts the missing key.
  mesh[1].polygons.push_back(Triangle(0u, 1u, 2u));
  EXPECT_TRUE(velk::getEdges(&mesh).empty());
  EXPECT_EQ(mesh.count(0), 0u);
}

class SubdivisionStep : public testing::Test {
 protected:
  // Refines `input` into a new mesh kept by the fixture; returns its time step 0.
  const Surface& refine(const Mesh& input) {
    // This destroys the mesh of the previous call, so a Surface reference returned earlier dangles
    // after the next refine.
    output = std::make_unique<Mesh>();
    makeSphere_oneSubdivisionStep(&input, output.get(), centre, radius);
    return output->at(0);
  }
  // The point at distance `radius` from the centre along `direction`.
  Point along(double x, double y, double z) const {
    const double length = std::sqrt(x * x + y * y + z * z);
    return Point(centre[0] + radius * x / length, centre[1] + radius * y / length,
                 centre[2] + radius * z / length);
  }
  void expectNear(const Point& actual, const Point& expected) const {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5) << "component " << i;
  }

  const Point centre{1.0f, -2.0f, 0.5f};
  const float radius = 2.0f;
  std::unique_ptr<Mesh> output;
};

TEST_F(SubdivisionStep, SingleTriangleGetsEdgeVerticesInEdgeOrder) {
  const auto input = meshOf({along(1, 0, 0), along(0, 1, 0), along(0, 0, 1)}, {{0u, 1u, 2u}});
  const Surface& out = refine(*input);
  ASSERT_EQ(out.vertices.size(), 6u);
  EXPECT_TRUE(
      velk_test::sameBits({out.vertices.begin(), out.vertices.begin() + 3}, input->at(0).vertices));
  expectNear(out.vertices[3], along(1, 1, 0));  // edge (0, 1)
  expectNear(out.vertices[4], along(1, 0, 1));  // edge (0, 2)
  expectNear(out.vertices[5], along(0, 1, 1));  // edge (1, 2)
  // An edge's vertex is numbered 3 plus the edge's place in sorted order. Each corner child takes
  // its corner, the vertex on the side to the next corner, then the one on the side to the
  // previous corner; the middle child comes last. This keeps the winding of the parent.
  const std::vector<Triangle> expected = {{0u, 3u, 4u}, {1u, 5u, 3u}, {2u, 4u, 5u}, {3u, 5u, 4u}};
  EXPECT_EQ(out.polygons, expected);
  EXPECT_TRUE(out.normals.empty());
  EXPECT_EQ(output->size(), 1u);
}

TEST_F(SubdivisionStep, SharedSideGetsOneVertexUsedByBothParents) {
  const auto input = meshOf(pointsOnSphere(4, centre, radius), {{0u, 1u, 2u}, {2u, 1u, 3u}});
  const Surface& out = refine(*input);
  ASSERT_EQ(out.vertices.size(), 9u);
  // Edges (0,1) (0,2) (1,2) (1,3) (2,3) become vertices 4 to 8.
  const std::vector<Triangle> expected = {{0u, 4u, 5u}, {1u, 6u, 4u}, {2u, 5u, 6u}, {4u, 6u, 5u},
                                          {2u, 6u, 8u}, {1u, 7u, 6u}, {3u, 8u, 7u}, {6u, 7u, 8u}};
  // Vertex 6, on side (1,2), appears among the children of both parents. Children stay in groups
  // of four, in the order of their parents.
  EXPECT_EQ(out.polygons, expected);
}

TEST_F(SubdivisionStep, RepeatedIndexGivesTheVertexItsOwnPushedCopy) {
  std::vector<Point> vertices(8, centre);
  Point far = centre;
  far += Point(3, 0, 0);  // 1.5 radii from the centre
  vertices[4] = far;
  vertices[7] = along(0, 1, 0);
  const Surface& out = refine(*meshOf(vertices, {{4u, 4u, 7u}}));
  ASSERT_EQ(out.vertices.size(), 10u);
  expectNear(out.vertices[8], along(1, 0, 0));    // edge (4, 4): vertex 4 onto the sphere
  // The midpoint uses vertex 4 where the input has it, 3 units out, not its pushed copy: half of
  // (3, 0, 0) + (0, 2, 0) points along (1.5, 1, 0).
  expectNear(out.vertices[9], along(1.5, 1, 0));  // edge (4, 7)
  const std::vector<Triangle> expected = {{4u, 8u, 9u}, {4u, 9u, 8u}, {7u, 9u, 9u}, {8u, 9u, 9u}};
  EXPECT_EQ(out.polygons, expected);
}

TEST_F(SubdivisionStep, InputWithoutTrianglesIsCopied) {
  const auto input = meshOf(pointsOnSphere(5, centre, radius), {});
  const Surface& out = refine(*input);
  EXPECT_TRUE(velk_test::sameBits(out.vertices, input->at(0).vertices));
  EXPECT_TRUE(out.polygons.empty());
}

TEST_F(SubdivisionStep, InputWithoutStepZeroIsRefinedAsEmptyAndKeptAsItWas) {
  Mesh input;
  input[2].vertices = pointsOnSphere(3, centre, radius);
  input[2].polygons = {{0u, 1u, 2u}};
  const Surface& out = refine(input);
  EXPECT_TRUE(out.vertices.empty());
  EXPECT_TRUE(out.polygons.empty());
  EXPECT_EQ(input.count(0), 0u);
  EXPECT_EQ(output->count(2), 0u);
}

TEST_F(SubdivisionStep, LeavesNormalsTexturesHeaderAndOtherStepsOfTheOutputAlone) {
  const auto input = meshOf(pointsOnSphere(3, centre, radius), {{0u, 1u, 2u}});
  input->at(0).normals.assign(3, Point(0, 0, 1));
  Mesh output;
  output[0].normals = {Point(1, 2, 3), Point(4, 5, 6)};
  output[0].textures.resize(7);
  output[1].vertices = {Point(9, 9, 9)};
  output.header["name"] = "kept";
  makeSphere_oneSubdivisionStep(input.get(), &output, centre, radius);
  EXPECT_EQ(output[0].vertices.size(), 6u);
  EXPECT_EQ(output[0].normals, (std::vector<Point>{Point(1, 2, 3), Point(4, 5, 6)}));
  EXPECT_EQ(output[0].textures.size(), 7u);
  EXPECT_EQ(output[1].vertices, std::vector<Point>{Point(9, 9, 9)});
  EXPECT_EQ(output.header.at("name"), "kept");
}

TEST_F(SubdivisionStep, MidpointOnTheCentreGivesTheCentre) {
  // These become (3, -2, 0.5) and (-1, -2, 0.5), exact in float, so their midpoint is exactly the
  // centre. It has no direction to be pushed along, and dividing by its zero length would give
  // NaN.
  Point east = centre, west = centre;
  east += Point(radius, 0, 0);
  west -= Point(radius, 0, 0);
  const Surface& out = refine(*meshOf({east, west, along(0, 0, 1)}, {{0u, 1u, 2u}}));
  ASSERT_EQ(out.vertices.size(), 6u);
  EXPECT_EQ(out.vertices[3], centre);  // edge (0, 1) runs through the centre
  EXPECT_LE(velk_test::radiusError(out, centre, radius, 4), 1e-6);
}

TEST_F(SubdivisionStep, IndexPastTheVerticesThrowsBeforeWriting) {
  const auto input = meshOf(pointsOnSphere(3, centre, radius), {{0u, 1u, 2u}, {2u, 1u, 3u}});
  // The first triangle is valid and the second has index 3, one past the end. An output still
  // empty afterwards shows that not even step 0 was created before the throw.
  Mesh output;
  EXPECT_THROW(makeSphere_oneSubdivisionStep(input.get(), &output, centre, radius),
               std::out_of_range);
  EXPECT_TRUE(output.empty());
}

// The step against the plain ordered set/map step: same vertices bit for bit, same
// triangles, in the same order.
TEST_F(SubdivisionStep, MatchesThePlainOrderedSetAndMapStep) {
  struct Case {
    std::string name;
    std::unique_ptr<Mesh> input;
  };
  std::vector<Case> cases;
  for (int n = 0; n <= 4; ++n) {
    cases.push_back(
        {"sphere after " + std::to_string(n), velk_test::plainSphere(centre, radius, n)});
  }
  const auto four = pointsOnSphere(4, centre, radius);
  cases.push_back({"single triangle", meshOf({four[0], four[1], four[2]}, {{0u, 1u, 2u}})});
  cases.push_back({"shared side", meshOf(four, {{0u, 1u, 2u}, {2u, 1u, 3u}})});
  cases.push_back({"repeated index", meshOf(pointsOnSphere(8, centre, radius), {{4u, 4u, 7u}})});
  cases.push_back({"no triangles", meshOf(four, {})});

  // A fan whose hub has more sides than a short run, listed in shuffled order, and a soup of
  // random triangles with repeated indices and repeated triangles.
  std::mt19937 random(12345);
  std::vector<Triangle> fan;
  // k % 60 + 1 closes the ring: k = 60 gives (0, 60, 1). Vertex 0 then has 60 sides and the rim
  // has 60 more.
  for (unsigned k = 1; k <= 60; ++k) fan.push_back(Triangle(0u, k, k % 60 + 1));
  std::shuffle(fan.begin(), fan.end(), random);
  cases.push_back({"fan", meshOf(pointsOnSphere(61, centre, radius), fan)});
  std::vector<Triangle> soup;
  std::uniform_int_distribution<unsigned> index(0, 29);
  for (int k = 0; k < 300; ++k)
    soup.push_back(Triangle(index(random), index(random), index(random)));
  soup.push_back(soup[7]);
  cases.push_back({"soup", meshOf(pointsOnSphere(30, centre, radius), soup)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh expected;
    velk_test::plainSubdivisionStep(c.input.get(), &expected, centre, radius);
    const Surface& actual = refine(*c.input);
    // Bits are compared, so a midpoint computed with its operations in another order can fail here
    // even when it is just as accurate.
    EXPECT_TRUE(velk_test::sameBits(actual.vertices, expected.at(0).vertices));
    EXPECT_EQ(actual.polygons, expected.at(0).polygons);
  }
}

TEST(MakeSphere, HasTenTimesFourToTheNPlusTwoVerticesAndTwentyTimesFourToTheNTriangles) {
  struct Case {
    int n;
    std::size_t vertices, triangles;
  };
  // A step adds one vertex per edge and turns each triangle into four. From 12 vertices, 30 edges
  // and 20 triangles come 12 + 30 = 42 vertices and 80 triangles, then 42 + 120 = 162 and 320.
  const Case cases[] = {{1, 42, 80},     {2, 162, 320},     {3, 642, 1280},
                        {4, 2562, 5120}, {5, 10242, 20480}, {6, 40962, 81920}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::unique_ptr<Mesh> sphere(makeSphere(Point(0, 0, 0), 1, c.n));
    EXPECT_EQ(sphere->at(0).vertices.size(), c.vertices);
    EXPECT_EQ(sphere->at(0).polygons.size(), c.triangles);
  }
}

TEST(MakeSphere, EachRefinementKeepsOldVerticesAndIsAClosedOutwardSphere) {
  const Point centre(-3, 0.25f, 7);
  const float radius = 0.75f;
  std::unique_ptr<Mesh> previous(morva::SurfaceGenerator::icosahedron(centre, radius));
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    std::unique_ptr<Mesh> sphere(makeSphere(centre, radius, n));
    ASSERT_EQ(sphere->size(), 1u);
    const Surface& s = sphere->at(0);
    const Surface& old = previous->at(0);
    // Steps append vertices, so the coarser sphere is a prefix of the finer one: the first 12 of
    // 42, then the first 42 of 162.
    EXPECT_TRUE(velk_test::sameBits({s.vertices.begin(), s.vertices.begin() + old.vertices.size()},
                                    old.vertices));
    EXPECT_LE(velk_test::radiusError(s, centre, radius), 1e-6);
    EXPECT_EQ(velk_test::unpairedSides(s), 0u);
    EXPECT_EQ(velk_test::inwardTriangles(s, centre), 0u);
    EXPECT_TRUE(s.normals.empty());
    EXPECT_TRUE(s.textures.empty());
    EXPECT_TRUE(sphere->header.empty());
    EXPECT_EQ(sphere->refCount(), 0);
    // Frees the mesh that old refers to, so it has to follow the comparisons.
    previous = std::move(sphere);
  }
}

TEST(MakeSphere, NoRefinementReturnsTheGeneratorsMesh) {
  const Point centre(1, 2, 3);
  std::unique_ptr<Mesh> icosahedron(morva::SurfaceGenerator::icosahedron(centre, 4));
  // Zero or less means no step. Normals are compared too, since this path hands back what the
  // generator made, while a refined sphere has none.
  for (int n : {0, -1, -100}) {
    SCOPED_TRACE(n);
    std::unique_ptr<Mesh> sphere(makeSphere(centre, 4, n));
    ASSERT_EQ(sphere->size(), 1u);
    EXPECT_TRUE(velk_test::sameBits(sphere->at(0).vertices, icosahedron->at(0).vertices));
    EXPECT_TRUE(velk_test::sameBits(sphere->at(0).normals, icosahedron->at(0).normals));
    EXPECT_EQ(sphere->at(0).polygons, icosahedron->at(0).polygons);
  }
}

TEST(MakeSphere, ZeroRadiusGivesTheCentreEverywhere) {
  const Point centre(1, -2, 3);
  std::unique_ptr<Mesh> sphere(makeSphere(centre, 0, 2));
  ASSERT_EQ(sphere->at(0).vertices.size(), 162u);
  for (const Point& v : sphere->at(0).vertices) EXPECT_EQ(v, centre);
}

TEST(MakeSphere, TooManyRefinementsThrowsLengthError) {
  // 14 steps would need 10·4^14 + 2 = 2684354562 vertices and 20·4^14 = 5368709120 triangles. A
  // bad_alloc from trying to allocate them would not satisfy this check.
  EXPECT_THROW(makeSphere(Point(0, 0, 0), 1, 14), std::length_error);
}

TEST(MakeSphere, NegativeOrNonFiniteRadiusAndNonFiniteCentreAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Point centre;
    float radius;
    const char* what;
  };
  // -1e-30 shows that there is no tolerance around zero. NaN compares false with everything, so a
  // bare radius < 0 test would let it through.
  const Case cases[] = {{Point(0, 0, 0), -5, "Radius negative or not finite"},
                        {Point(0, 0, 0), -1e-30f, "Radius negative or not finite"},
                        {Point(0, 0, 0), nan, "Radius negative or not finite"},
                        {Point(0, 0, 0), inf, "Radius negative or not finite"},
                        {Point(0, 0, 0), -inf, "Radius negative or not finite"},
                        {Point(nan, 0, 0), 1, "Centre not finite"},
                        {Point(0, inf, 0), 1, "Centre not finite"},
                        {Point(0, 0, -inf), 1, "Centre not finite"}};
  for (const Case& c : cases) {
    for (int n : {0, 2}) {
      SCOPED_TRACE(testing::Message() << c.radius << " " << c.centre[0] << " " << c.centre[1] << " "
                                      << c.centre[2] << " n=" << n);
      try {
        delete makeSphere(c.centre, c.radius, n);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.what);
      }
    }
  }
  // -0 is a zero radius, kept as the centre everywhere.
  std::unique_ptr<Mesh> point(makeSphere(Point(1, 2, 3), -0.0f, 1));
  for (const Point& v : point->at(0).vertices) EXPECT_EQ(v, Point(1, 2, 3));
}

TEST(MakeSphere, AFailedAllocationAnywhereThrowsBadAllocAndLeaksNothing) {
  long total;
  {
    // With -1 nothing fails and the call is merely counted. The block ends the guard before the
    // test macros below make allocations of their own.
    FailingAllocation counting(-1);
    delete makeSphere(Point(0, 0, 0), 1, 2);
    total = counting.allocations();
  }
  // valgrind puts its own operator new in place of this program's.
  if (total == 0) GTEST_SKIP() << "operator new is not this program's";
  ASSERT_GT(total, 5);
  // One run per allocation counted above. This relies on makeSphere allocating equally often for
  // equal arguments; with fewer allocations the last runs would not throw.
  for (long k = 0; k < total; ++k) {
    const long liveBefore = gLiveBlocks;
    bool threw = false;
    {
      FailingAllocation failing(k);
      try {
        // When makeSphere throws, the caller has no pointer to delete, so it must itself free
        // whatever it had built.
        delete makeSphere(Point(0, 0, 0), 1, 2);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    EXPECT_TRUE(threw) << "allocation " << k;
    EXPECT_EQ(gLiveBlocks, liveBefore) << "blocks left after failing allocation " << k;
  }
}

}  // namespace
