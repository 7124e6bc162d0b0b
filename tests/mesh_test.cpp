/*
 * Checks defect counts, measures, the Morva round trip and file output on small variations of a
 * cube whose numbers can be worked out by hand. Each test builds its own mesh with cubeMesh() and
 * then edits it, so no state passes between tests. Saved files go to a temporary directory and are
 * examined as raw bytes or text lines, which pins the layout itself and not just what a matching
 * reader would accept.
 */
#include <velk/FileError.h>
#include <velk/mesh.h>
#include <velk/meshFile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "mesh_support.h"
#include "test_support.h"

namespace {

using velk::TriangleMesh;

TEST(MeshDefects, CountsEachKindOfDefect) {
  struct Case {
    const char* name;
    void (*damage)(TriangleMesh&);
    // Filled by position, so the six numbers in each row depend on the order in which MeshDefects
    // declares its counts.
    velk::MeshDefects expected;
  };
  const Case cases[] = {
      {"closed", [](TriangleMesh&) {}, {}},
      {"hole", [](TriangleMesh& m) { m.triangles.pop_back(); }, {3, 0, 0, 0, 0, 0}},
      {"flipped",
       [](TriangleMesh& m) { std::swap(m.triangles[0][1], m.triangles[0][2]); },
       {0, 0, 3, 0, 0, 0}},
      {"fin",
       [](TriangleMesh& m) {
         // Repeats a cube triangle, so its three edges now lie in three triangles. They count as
         // non-manifold and not as misoriented too.
         m.triangles.push_back({0, 3, 1});
       },
       {0, 3, 0, 0, 0, 0}},
      {"repeated index",
       [](TriangleMesh& m) {
         // Its sides must stay out of the edge count, or edge 0-1 would be reported as
         // non-manifold.
         m.triangles.push_back({0, 0, 1});
       },
       {0, 0, 0, 1, 0, 0}},
      {"collinear",
       [](TriangleMesh& m) {
         m.vertices.push_back({1, 0, 0});  // midpoint of the edge 0-1
         // With distinct indices, zero-area triangles do take part in the edge count: edge 0-1
         // gets four uses, while 0-8 and 8-1 get two opposite ones and stay sound.
         m.triangles.push_back({0, 8, 1});
         m.triangles.push_back({0, 1, 8});
       },
       {0, 1, 0, 2, 0, 0}},
      {"coincident",
       [](TriangleMesh& m) {
         // Equal to corner 0 by value but not by bits, so a bytewise comparison would miss it. No
         // triangle uses it.
         m.vertices.push_back({-0.0f, 0, 0});
       },
       {0, 0, 0, 0, 1, 0}},
      {"bad index",
       [](TriangleMesh& m) {
         m.triangles.push_back({0, 1, 99});
       },
       {0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    TriangleMesh mesh = velk_test::cubeMesh();
    c.damage(mesh);
    const velk::MeshDefects d = velk::meshDefects(mesh);
    EXPECT_EQ(d.boundaryEdges, c.expected.boundaryEdges) << c.name;
    EXPECT_EQ(d.nonManifoldEdges, c.expected.nonManifoldEdges) << c.name;
    EXPECT_EQ(d.misorientedEdges, c.expected.misorientedEdges) << c.name;
    EXPECT_EQ(d.degenerateTriangles, c.expected.degenerateTriangles) << c.name;
    EXPECT_EQ(d.coincidentVertices, c.expected.coincidentVertices) << c.name;
    EXPECT_EQ(d.badIndices, c.expected.badIndices) << c.name;
  }
}

TEST(Mesh, VolumeAreaAndMorvaConversion) {
  TriangleMesh mesh = velk_test::cubeMesh();
  EXPECT_DOUBLE_EQ(velk::meshVolume(mesh), 8.0);
  EXPECT_DOUBLE_EQ(velk::meshArea(mesh), 24.0);
  for (auto& p : mesh.vertices) p[0] += 5;  // volume does not depend on the origin
  EXPECT_DOUBLE_EQ(velk::meshVolume(mesh), 8.0);

  mesh.normals.assign(mesh.vertices.size(), {0, 0, 1});
  std::unique_ptr<MorvaTimeSurface<3, Void>> morva(velk::toMorvaSurface(mesh));
  ASSERT_EQ(morva->size(), 1u);
  const TriangleMesh back = velk::fromMorvaSurface(*morva);
  EXPECT_EQ(back.vertices, mesh.vertices);
  EXPECT_EQ(back.normals, mesh.normals);
  EXPECT_EQ(back.triangles, mesh.triangles);
  EXPECT_EQ(velk::fromMorvaSurface(MorvaTimeSurface<3, Void>()).vertexCount(), 0u);
}

TEST(MeshFile, StlAndObjHoldTheTriangles) {
  velk_test::TempDir dir;
  TriangleMesh mesh = velk_test::cubeMesh();
  // Needs seven significant digits; the default stream precision of six would print 2.
  mesh.vertices[7] = {2, 2, 2.000001f};
  velk::saveMesh(dir.file("m.stl"), mesh);
  const std::vector<unsigned char> stl = velk_test::readBytes(dir.file("m.stl"));
  // An 80-byte header and a 4-byte count, then 50 bytes per triangle: 684 in all.
  ASSERT_EQ(stl.size(), 84u + 50u * 12u);
  std::uint32_t count;
  std::memcpy(&count, stl.data() + 80, 4);
  EXPECT_EQ(count, 12u);
  float record[12];
  std::memcpy(record, stl.data() + 84, sizeof record);  // normal, then corners 0, 2, 3
  const float expected[12] = {0, 0, -1, 0, 0, 0, 0, 2, 0, 2, 2, 0};
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(record[i], expected[i]) << i;

  mesh.normals.assign(8, {0.5f, 0, 1});
  velk::saveMesh(dir.file("m.obj"), mesh);
  std::ifstream in(dir.file("m.obj"));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u + 8 + 8 + 12);
  EXPECT_EQ(lines[8], "v 2 2 2.000001");
  EXPECT_EQ(lines[9], "vn 0.5 0 1");
  EXPECT_EQ(lines[17], "f 1//1 3//3 4//4");
}

TEST(MeshFile, RefusesBadMeshesAndExtensions) {
  velk_test::TempDir dir;
  TriangleMesh mesh = velk_test::cubeMesh();
  mesh.triangles.push_back({0, 1, 8});
  const struct {
    std::string path;
    // The braced initialisation keeps the temporary cubes bound here alive as long as the array.
    const TriangleMesh& mesh;
    velk::FileErrorKind kind;
  } cases[] = {
      {dir.file("m.ply"), mesh, velk::FileErrorKind::InvalidDimensions},
      {dir.file("m.vtk"), velk_test::cubeMesh(), velk::FileErrorKind::WrongType},
      {dir.file("missing/m.ply"), velk_test::cubeMesh(), velk::FileErrorKind::CannotCreate}};
  for (const auto& c : cases) {
    try {
      velk::saveMesh(c.path, c.mesh);
      ADD_FAILURE() << c.path;
    } catch (const velk::FileError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.path << ": " << error.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("m.ply")));
  // Nothing at all may be left behind, neither a partial file nor the "missing" directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

}  // namespace
