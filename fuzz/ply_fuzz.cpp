// loadMesh on arbitrary files: it throws FileError or returns a mesh whose indices are
// in range and whose optional lists have one entry a vertex / triangle; such a mesh
// saved again reads back equal.
#include <velk/FileError.h>
#include <velk/mesh.h>
#include <velk/meshFile.h>

#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velk_fuzz::ScratchFile file("mesh.ply"), copy("copy.ply");
  velk::TriangleMesh mesh;
  try {
    mesh = velk::loadMesh(file.write(data, size));
  } catch (const velk::FileError&) {
    return 0;
  }
  VELK_FUZZ_CHECK(mesh.normals.empty() || mesh.normals.size() == mesh.vertices.size());
  VELK_FUZZ_CHECK(mesh.faceLabels.empty() || mesh.faceLabels.size() == mesh.triangles.size());
  VELK_FUZZ_CHECK(velk::meshDefects(mesh).badIndices == 0);
  velk::saveMesh(copy.path(), mesh);
  const velk::TriangleMesh again = velk::loadMesh(copy.path());
  VELK_FUZZ_CHECK(again.triangles == mesh.triangles && again.faceLabels == mesh.faceLabels);
  VELK_FUZZ_CHECK(again.vertices.size() == mesh.vertices.size());
  return 0;
}
