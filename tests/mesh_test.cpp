/*
 * Tests the triangle-mesh code through one fixture, a cube of side 2 whose defect counts, volume,
 * area and corner order can be worked out by hand. The defect test damages a fresh cube for each
 * case, the conversion test sends one through a MorvaTimeSurface and back, and the file tests save
 * to a temporary directory, then reload the mesh or inspect the bytes and text. The remaining
 * tests drive saveMesh and loadMesh into failure and check the FileError kind. Many expected
 * values depend on the vertex numbering and face order set by cube(), so changing either means
 * reworking them.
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

#include "test_support.h"

namespace {

using velk::TriangleMesh;

// The cube [0, 2]^3 as 12 outward triangles on 8 shared corners.
TriangleMesh cube() {
  TriangleMesh mesh;
  // Bits 0, 1 and 2 of i choose x, y and z, so vertex 5 (binary 101) is (2, 0, 2).
  for (int i = 0; i < 8; ++i)
    mesh.vertices.push_back({float(2 * (i & 1)), float(i & 2), float((i & 4) / 2)});
  // Each face as a quad (a, b, c, d) counter-clockwise from outside.
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  // Both halves share the diagonal a-c but run along it in opposite directions, which keeps the
  // cube closed and consistently wound.
  for (const auto& q : quads) {
    mesh.triangles.push_back({q[0], q[1], q[2]});
    mesh.triangles.push_back({q[0], q[2], q[3]});
  }
  return mesh;
}

TEST(MeshDefects, CountsEachKindOfDefect) {
  struct Case {
    const char* name;
    void (*damage)(TriangleMesh&);
    velk::MeshDefects expected;
  };
  // Expected counts follow from the cube's edges. Removing or flipping one triangle affects its
  // three edges. The fin repeats triangle {0, 3, 1}, so three edges get a third triangle. The
  // collinear pair closes up along 0-8 and 8-1 but brings edge 0-1 to four triangles, hence one
  // non-manifold edge beside two degenerate triangles. Triangles with a repeated or bad index must
  // add nothing to the edge counts.
  const Case cases[] = {
      {"closed", [](TriangleMesh&) {}, {}},
      {"hole", [](TriangleMesh& m) { m.triangles.pop_back(); }, {3, 0, 0, 0, 0, 0}},
      {"flipped",
       [](TriangleMesh& m) { std::swap(m.triangles[0][1], m.triangles[0][2]); },
       {0, 0, 3, 0, 0, 0}},
      {"fin",
       [](TriangleMesh& m) {
         m.triangles.push_back({0, 3, 1});
       },
       {0, 3, 0, 0, 0, 0}},
      {"repeated index",
       [](TriangleMesh& m) {
         m.triangles.push_back({0, 0, 1});
       },
       {0, 0, 0, 1, 0, 0}},
      {"collinear",
       [](TriangleMesh& m) {
         m.vertices.push_back({1, 0, 0});  // midpoint of the edge 0-1
         m.triangles.push_back({0, 8, 1});
         m.triangles.push_back({0, 1, 8});
       },
       {0, 1, 0, 2, 0, 0}},
      {"coincident",
       [](TriangleMesh& m) {
         // Negative zero equals zero but has different bits, so this matches vertex 0 only when
         // coordinates are compared by value. No triangle uses the vertex, yet it still counts.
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
    // A new cube for each case keeps one case's damage out of the next.
    TriangleMesh mesh = cube();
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
  TriangleMesh mesh = cube();
  // Side 2 gives a volume of 2 * 2 * 2 = 8 and an area of 6 * 4 = 24.
  EXPECT_DOUBLE_EQ(velk::meshVolume(mesh), 8.0);
  EXPECT_DOUBLE_EQ(velk::meshArea(mesh), 24.0);
  for (auto& p : mesh.vertices) p[0] += 5;  // volume does not depend on the origin
  EXPECT_DOUBLE_EQ(velk::meshVolume(mesh), 8.0);

  mesh.normals.assign(mesh.vertices.size(), {0, 0, 1});
  // The caller owns the returned surface, so it goes straight into a unique_ptr.
  std::unique_ptr<MorvaTimeSurface<3, Void>> morva(velk::toMorvaSurface(mesh));
  ASSERT_EQ(morva->size(), 1u);
  const TriangleMesh back = velk::fromMorvaSurface(*morva);
  EXPECT_EQ(back.vertices, mesh.vertices);
  EXPECT_EQ(back.normals, mesh.normals);
  EXPECT_EQ(back.triangles, mesh.triangles);
  // A surface with no time step converts to an empty mesh instead of failing.
  EXPECT_EQ(velk::fromMorvaSurface(MorvaTimeSurface<3, Void>()).vertexCount(), 0u);
}

TEST(MeshFile, PlyRoundTripKeepsEverything) {
  velk_test::TempDir dir;
  TriangleMesh mesh = cube();
  // Values of very different size, one of them inexact in decimal, show that coordinates survive
  // without rounding.
  mesh.vertices[3] = {0.1f, -1e-30f, 3e30f};
  for (std::size_t v = 0; v < mesh.vertices.size(); ++v) mesh.normals.push_back({float(v), 1, -1});
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t)
    mesh.faceLabels.push_back({std::uint32_t(t), 4000000000u});
  // The second pass saves over the first file without normals and labels, so both must come back
  // empty and nothing of the longer file may remain.
  for (bool extras : {true, false}) {
    if (!extras) {
      mesh.normals.clear();
      mesh.faceLabels.clear();
    }
    // The upper-case extension must still select the PLY format.
    const std::string path = dir.file("m.PLY");
    velk::saveMesh(path, mesh);
    const TriangleMesh back = velk::loadMesh(path);
    EXPECT_EQ(back.vertices, mesh.vertices);
    EXPECT_EQ(back.normals, mesh.normals);
    EXPECT_EQ(back.triangles, mesh.triangles);
    EXPECT_EQ(back.faceLabels, mesh.faceLabels);
  }
  // An empty mesh too.
  velk::saveMesh(dir.file("empty.ply"), TriangleMesh());
  EXPECT_EQ(velk::loadMesh(dir.file("empty.ply")).triangleCount(), 0u);
}

TEST(MeshFile, StlAndObjHoldTheTriangles) {
  velk_test::TempDir dir;
  TriangleMesh mesh = cube();
  // Changes only vertex 7, which the first triangle does not use. Six significant digits would
  // print this z as 2, so the OBJ check below needs more precision.
  mesh.vertices[7] = {2, 2, 2.000001f};
  velk::saveMesh(dir.file("m.stl"), mesh);
  const std::vector<unsigned char> stl = velk_test::readBytes(dir.file("m.stl"));
  // Binary STL has an 80-byte header, a 4-byte count and 50 bytes per triangle: 84 + 50 * 12 =
  // 684.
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
  // One leading line, 8 vertices, 8 normals and 12 faces make 29 lines, so vertex 7 is at index 8,
  // the first normal at 9 and the first face at 17.
  ASSERT_EQ(lines.size(), 1u + 8 + 8 + 12);
  EXPECT_EQ(lines[8], "v 2 2 2.000001");
  EXPECT_EQ(lines[9], "vn 0.5 0 1");
  // OBJ indices start at 1, so triangle {0, 2, 3} becomes 1, 3, 4, with the same index for the
  // normal and an empty texture slot.
  EXPECT_EQ(lines[17], "f 1//1 3//3 4//4");
}

TEST(MeshFile, RefusesBadMeshesAndExtensions) {
  velk_test::TempDir dir;
  TriangleMesh mesh = cube();
  // Index 8 is just past the last of the 8 vertices, the smallest index that must be refused.
  mesh.triangles.push_back({0, 1, 8});
  const struct {
    std::string path;
    const TriangleMesh& mesh;
    velk::FileErrorKind kind;
  } cases[] = {{dir.file("m.ply"), mesh, velk::FileErrorKind::InvalidDimensions},
               {dir.file("m.vtk"), cube(), velk::FileErrorKind::WrongType},
               {dir.file("missing/m.ply"), cube(), velk::FileErrorKind::CannotCreate}};
  // The two cube() temporaries live as long as the array, because brace-initialising the reference
  // members extends their lifetime.
  for (const auto& c : cases) {
    try {
      velk::saveMesh(c.path, c.mesh);
      ADD_FAILURE() << c.path;
    } catch (const velk::FileError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.path << ": " << error.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("m.ply")));
  // A refused save must leave nothing behind, so the directory has no entries at all.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

// A PLY file of `header` lines followed by `body` bytes.
void writePly(const std::string& path, const std::string& header, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read. Each header line must bring its own newline.
  std::ofstream(path, std::ios::binary) << "ply\n" << header << "end_header\n" << body;
}

TEST(MeshFile, LyingPlyHeadersGiveErrorsNamingTheField) {
  velk_test::TempDir dir;
  const std::string format = "format binary_little_endian 1.0\n";
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  const std::string faces = "property list uchar uint vertex_indices\n";
  // One face record: a count byte of 3, then three 4-byte indices, all 0.
  std::string oneFace("\3", 1);
  oneFace += std::string(12, '\0');
  // The first two cases claim far more elements than the body holds. The third has a face of four
  // corners, and the fourth uses index 1 when the only vertex is 0. The text in `named` must
  // appear in the error message.
  struct Case {
    std::string header, body;
    velk::FileErrorKind kind;
    const char* named;
  } cases[] = {
      {format + "element vertex 4000000000\n" + xyz, std::string(12, '\0'),
       velk::FileErrorKind::Truncated, "vertex"},
      {format + "element vertex 1\n" + xyz + "element face 99999999999\n" + faces,
       std::string(12, '\0') + oneFace, velk::FileErrorKind::Truncated, "face"},
      {format + "element vertex 1\n" + xyz + "element face 1\n" + faces,
       std::string(12, '\0') + "\4" + std::string(16, '\0'), velk::FileErrorKind::WrongType,
       "vertex_indices"},
      {format + "element vertex 1\n" + xyz + "element face 1\n" + faces,
       std::string(12, '\0') + "\3" + std::string(8, '\0') + std::string("\1\0\0\0", 4),
       velk::FileErrorKind::InvalidDimensions, "vertex_indices"},
      {format + "element vertex 1\nproperty float x\nproperty float y\n", std::string(8, '\0'),
       velk::FileErrorKind::WrongType, "property z"},
      {format + "element vertex -1\n" + xyz, "", velk::FileErrorKind::InvalidDimensions, "-1"},
      {"format ascii 1.0\n", "", velk::FileErrorKind::WrongType, "ascii"},
      {format + "element vertex 1\nproperty half x\n", "", velk::FileErrorKind::WrongType, "x"},
  };
  for (const Case& c : cases) {
    writePly(dir.file("bad.ply"), c.header, c.body);
    try {
      velk::loadMesh(dir.file("bad.ply"));
      ADD_FAILURE() << c.header;
    } catch (const velk::FileError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }
  // Written directly because writePly would add the end_header line whose absence is tested here.
  std::ofstream(dir.file("short.ply")) << "ply\nformat binary_little_endian 1.0\n";
  try {
    velk::loadMesh(dir.file("short.ply"));
    ADD_FAILURE();
  } catch (const velk::FileError& error) {
    EXPECT_EQ(error.kind(), velk::FileErrorKind::TooShort);
  }
}

}  // namespace
