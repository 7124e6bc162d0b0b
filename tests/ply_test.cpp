// PLY mesh files: round trips of every optional property, and headers that lie.
#include <velk/FileError.h>
#include <velk/mesh.h>
#include <velk/meshFile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "mesh_support.h"
#include "test_support.h"

namespace {

using velk::TriangleMesh;

// Runs the same mesh through two rounds, first with normals and face labels and then without them.
// The comparisons are exact, so a value rounded on the way to disk or back fails the test.
TEST(Ply, PlyRoundTripKeepsEverything) {
  velk_test::TempDir dir;
  TriangleMesh mesh = velk_test::cubeMesh();
  // 0.1 has no exact binary form and the other two lie far from 1, so rounding or a fixed number
  // of decimals would change them.
  mesh.vertices[3] = {0.1f, -1e-30f, 3e30f};
  for (std::size_t v = 0; v < mesh.vertices.size(); ++v) mesh.normals.push_back({float(v), 1, -1});
  // 4000000000 is above the largest signed 32-bit value, 2147483647, so a label that passes
  // through a signed int does not survive.
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t)
    mesh.faceLabels.push_back({std::uint32_t(t), 4000000000u});
  // The full mesh has to come first, because the second pass clears the optional arrays for good.
  for (bool extras : {true, false}) {
    if (!extras) {
      mesh.normals.clear();
      mesh.faceLabels.clear();
    }
    // The extension is upper case here and lower case elsewhere. Both passes use one path, so the
    // second save must fully replace a longer file.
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

// A PLY file of `header` lines followed by `body` bytes.
void writePly(const std::string& path, const std::string& header, const std::string& body) {
  // Binary mode and the strings' own lengths keep zero bytes and newlines in the body as they are.
  // The temporary stream closes at the end of the statement, so the file is complete before a test
  // loads it.
  std::ofstream(path, std::ios::binary) << "ply\n" << header << "end_header\n" << body;
}

TEST(Ply, LyingPlyHeadersGiveErrorsNamingTheField) {
  velk_test::TempDir dir;
  const std::string format = "format binary_little_endian 1.0\n";
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  const std::string faces = "property list uchar uint vertex_indices\n";
  // One face record: a count byte of 3, then three 4-byte indices that are all 0, 13 bytes in all.
  std::string oneFace("\3", 1);
  oneFace += std::string(12, '\0');
  // Three vertices and the face (0, 1, 2) whose label and other_label (doubles) follow.
  const std::string labelled = format + "element vertex 3\n" + xyz + "element face 1\n" + faces +
                               "property double label\nproperty double other_label\n";
  // The body is 36 bytes of vertices (3 x 3 floats), 13 of face and 16 of doubles. The argument
  // becomes other_label while label stays 1, so an error must name the second property. The
  // doubles are copied in the host's byte order, which has to be little-endian to match the
  // header.
  const auto face = [](double label) {
    std::string body(36, '\0');
    body += std::string("\3\0\0\0\0\1\0\0\0\2\0\0\0", 13);
    for (double v : {1.0, label}) body.append(reinterpret_cast<const char*>(&v), sizeof v);
    return body;
  };
  // `named` is text the error message must contain. The first case claims 4000000000 vertices but
  // brings the 12 bytes of one; the repeated vertex element brings all 48 bytes for 1 + 3
  // vertices, so the repetition alone is wrong.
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
      {format + "element vertex 1\n" + xyz + "element vertex 3\n" + xyz + "element face 1\n" +
           faces,
       std::string(48, '\0') + std::string("\3\0\0\0\0\1\0\0\0\2\0\0\0", 13),
       velk::FileErrorKind::InvalidDimensions, "vertex given twice"},
      {labelled, face(-1), velk::FileErrorKind::InvalidDimensions, "other_label -1"},
      {labelled, face(std::nan("")), velk::FileErrorKind::InvalidDimensions, "other_label nan"},
      {labelled, face(2.7), velk::FileErrorKind::InvalidDimensions, "other_label 2.7"},
      {labelled, face(4294967296.0), velk::FileErrorKind::InvalidDimensions, "other_label"},
      {format + "element vertex 1\nproperty half x\n", "", velk::FileErrorKind::WrongType, "x"},
  };
  // 4294967295 is the largest 32-bit label and must load unchanged; the case above with 4294967296
  // is one past it and must be refused.
  writePly(dir.file("labels.ply"), labelled, face(4294967295.0));
  EXPECT_EQ(velk::loadMesh(dir.file("labels.ply")).faceLabels[0][1], 4294967295u);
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
  // The header stops before end_header, which is reported as TooShort, unlike the Truncated of a
  // complete header with too little data.
  std::ofstream(dir.file("short.ply")) << "ply\nformat binary_little_endian 1.0\n";
  try {
    velk::loadMesh(dir.file("short.ply"));
    ADD_FAILURE();
  } catch (const velk::FileError& error) {
    EXPECT_EQ(error.kind(), velk::FileErrorKind::TooShort);
  }
}

}  // namespace
