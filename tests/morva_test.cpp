/*
 * Tests the Morva containers from the bottom up: vector arithmetic and ordering, the empty
 * surface, the reference count, the map of time steps and finally the generated icosahedron. The
 * icosahedron test takes its centre and radius as parameters and uses the helpers in
 * mesh_support.h for closedness, winding and distance from the centre. Those helpers rely on the
 * vector operations tested earlier, so a failure there can also show up in the mesh checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <morva/MorvaSurface.h>
#include <morva/MorvaTimeSurface.h>
#include <morva/MorvaVector.h>
#include <morva/RCObject.h>
#include <morva/SurfaceGenerator.h>

#include "mesh_support.h"

namespace {

using velk_test::Edge;
using velk_test::Mesh;
using velk_test::Point;
using velk_test::Surface;

TEST(MorvaVector, HoldsComponentsInOrder) {
  MorvaVector<unsigned, 3> t(7u, 0u, 0xFFFFFFFFu);
  EXPECT_EQ(t[0], 7u);
  EXPECT_EQ(t.item(1), 0u);
  EXPECT_EQ(t[2], 0xFFFFFFFFu);
  t[1] = 9;
  const MorvaVector<unsigned, 3> copy = t;
  EXPECT_EQ(copy[1], 9u);

  Point p(1.5f, -2, 3);
  EXPECT_EQ(p.item(0), 1.5f);
  EXPECT_EQ(p[1], -2.0f);
}

TEST(MorvaVector, ArithmeticIsComponentwise) {
  // Every value here is exact in float, so the results can be compared with == and no tolerance.
  Point p(1, 2, 3);
  p += Point(0.5f, -4, 10);
  EXPECT_EQ(p, Point(1.5f, -2, 13));
  p -= Point(1.5f, 1, 1);
  EXPECT_EQ(p, Point(0, -3, 12));
  p *= 2.0;
  EXPECT_EQ(p, Point(0, -6, 24));
  p /= 3.0;
  EXPECT_EQ(p, Point(0, -2, 8));
}

TEST(MorvaVector, ScalingRoundsOnceFromDouble) {
  // Multiplying by a double that is not a float must round the double product, not the
  // product of the factor rounded to float.
  Point p(3, 1, 0.1f);
  const double factor = 1.0 / 3.0;
  p *= factor;
  EXPECT_EQ(p[0], static_cast<float>(3.0 * factor));
  EXPECT_EQ(p[1], static_cast<float>(factor));
  EXPECT_EQ(p[2], static_cast<float>(static_cast<double>(0.1f) * factor));
  Point q(0.1f, 1, 1);
  q /= 3.0;
  EXPECT_EQ(q[0], static_cast<float>(static_cast<double>(0.1f) / 3.0));
}

TEST(MorvaVector, NormIsEuclideanInDouble) {
  EXPECT_EQ(Point(3, 4, 12).norm(), 13.0);
  // Squares beyond float range still give the right length.
  EXPECT_DOUBLE_EQ(Point(3e30f, 4e30f, 0).norm(), std::hypot(double{3e30f}, double{4e30f}));
  EXPECT_EQ(Point(0, 0, 0).norm(), 0.0);
}

// The first component decides and the second only breaks ties. The cases with 0x80000000 and
// 0xFFFFFFFF would give the opposite answer if components were compared as signed numbers.
TEST(MorvaVector, OrderIsLexicographicAndUnsigned) {
  struct Case {
    Edge a, b;
    bool less;
  };
  const Case cases[] = {
      {{0u, 5u}, {1u, 0u}, true},           {{1u, 0u}, {1u, 2u}, true},
      {{1u, 2u}, {1u, 0u}, false},          {{2u, 3u}, {2u, 3u}, false},
      {{0u, 0xFFFFFFFFu}, {1u, 0u}, true},  {{0xFFFFFFFFu, 0u}, {7u, 9u}, false},
      {{4u, 0x80000000u}, {4u, 7u}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "(" << c.a[0] << ", " << c.a[1] << ") < (" << c.b[0] << ", " << c.b[1] << ")");
    EXPECT_EQ(c.a < c.b, c.less);
    // Two edges are equal exactly when neither is less. The ordered set and map in
    // plainSubdivisionStep find shared edges by this rule.
    EXPECT_EQ(c.a == c.b, !(c.a < c.b) && !(c.b < c.a));
  }
}

TEST(MorvaSurface, StartsEmpty) {
  static_assert(std::is_empty_v<Void>);
  static_assert(std::has_virtual_destructor_v<Surface>);
  const Surface s;
  EXPECT_TRUE(s.vertices.empty());
  EXPECT_TRUE(s.normals.empty());
  EXPECT_TRUE(s.textures.empty());
  EXPECT_TRUE(s.polygons.empty());
}

TEST(RCObject, CountStartsAtZeroAndBelongsToTheObject) {
  pelta::RCObject object;
  EXPECT_EQ(object.refCount(), 0);
  EXPECT_EQ(object.ref(), 1);
  EXPECT_EQ(object.ref(), 2);
  // The copy is a new object with no references of its own, so it starts at 0 although the source
  // stands at 2. The source keeps its count, and unref then returns the lowered value, 1.
  const pelta::RCObject copy = object;
  EXPECT_EQ(copy.refCount(), 0);
  EXPECT_EQ(object.unref(), 1);
}

TEST(MorvaTimeSurface, NewMeshIsEmptyAndSubscriptMakesSteps) {
  static_assert(std::is_base_of_v<pelta::RCObject, Mesh>);
  static_assert(std::is_base_of_v<std::map<int, Surface>, Mesh>);
  auto mesh = std::make_unique<Mesh>();
  EXPECT_TRUE(mesh->empty());
  EXPECT_TRUE(mesh->header.empty());
  EXPECT_EQ(mesh->refCount(), 0);

  (*mesh)[3].vertices.push_back(Point(1, 2, 3));
  // Reading step 0 through the subscript also creates it, which is why the size below is 2. Step 3
  // must keep its vertex.
  EXPECT_TRUE((*mesh)[0].vertices.empty());
  EXPECT_EQ(mesh->size(), 2u);
  EXPECT_EQ((*mesh)[3].vertices.size(), 1u);
}

TEST(MorvaTimeSurface, DeletesThroughItsCountedBase) {
  // The sanitizer build reports a leak or a size mismatch if the destructor is not virtual.
  pelta::RCObject* base = morva::SurfaceGenerator::icosahedron(Point(0, 0, 0), 1);
  delete base;
}

class Icosahedron : public testing::TestWithParam<std::pair<Point, float>> {};

TEST_P(Icosahedron, IsARegularClosedOutwardMeshOnTheSphere) {
  const auto [centre, radius] = GetParam();
  std::unique_ptr<Mesh> mesh(morva::SurfaceGenerator::icosahedron(centre, radius));
  ASSERT_EQ(mesh->size(), 1u);
  const Surface& s = mesh->at(0);
  ASSERT_EQ(s.vertices.size(), 12u);
  ASSERT_EQ(s.polygons.size(), 20u);
  EXPECT_TRUE(s.textures.empty());
  EXPECT_TRUE(mesh->header.empty());
  EXPECT_EQ(mesh->refCount(), 0);

  // Coordinates combine centre and radius, so rounding error grows with the larger of the two. For
  // centre (1, -2, 3) and radius 2.5 the centre's length, about 3.74, wins and the allowed error
  // is about 9e-7.
  const double scale = std::max(static_cast<double>(radius), Point(centre).norm());
  EXPECT_LE(velk_test::radiusError(s, centre, radius), 4 * scale * 6e-8);
  // Must come before the helpers below, which use these indices on the vertex list without a range
  // check. A failed ASSERT ends the test here.
  for (const auto& t : s.polygons) {
    for (int k = 0; k < 3; ++k) ASSERT_LT(t[k], 12u);
  }
  // The 20 triangles have 60 directed sides, which must pair up into 30 edges.
  EXPECT_EQ(velk_test::unpairedSides(s), 0u);
  EXPECT_EQ(velk_test::inwardTriangles(s, centre), 0u);

  // Regular: all 30 edges of one length, edge / radius = 4 / sqrt(10 + 2 sqrt 5).
  const double expected = radius * 4 / std::sqrt(10 + 2 * std::sqrt(5.0));
  // Visits each edge twice, once from either triangle. With radius 1 the expected length is about
  // 1.0515.
  for (const auto& t : s.polygons) {
    for (int k = 0; k < 3; ++k) {
      Point side = s.vertices[t[k]];
      side -= s.vertices[t[(k + 1) % 3]];
      EXPECT_NEAR(side.norm(), expected, 16 * scale * 6e-8);
    }
  }

  // One outward unit normal per vertex.
  ASSERT_EQ(s.normals.size(), 12u);
  for (int v = 0; v < 12; ++v) {
    EXPECT_NEAR(s.normals[v].norm(), 1.0, 1e-6);
    Point direction = s.vertices[v];
    direction -= centre;
    // Dividing by the radius turns the offset from the centre into the expected unit normal. It
    // scales the vertex's rounding error too, hence scale / radius in the tolerance below.
    direction /= radius;
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(s.normals[v][i], direction[i], 8 * scale / radius * 6e-8);
  }
}

// Covers the unit sphere at the origin, a centre farther from the origin than the radius, and a
// radius much larger than the centre's offset.
INSTANTIATE_TEST_SUITE_P(CentresAndRadii, Icosahedron,
                         testing::Values(std::pair(Point(0, 0, 0), 1.0f),
                                         std::pair(Point(1, -2, 3), 2.5f),
                                         std::pair(Point(-40, 10, 0.5f), 1000.0f)));

}  // namespace
