// isosurface on small arbitrary volumes of few values at a level taken from the input
// (often equal to voxels): closed, the mesh has no defect of any kind; open, it has
// none but boundary edges.
#include <velk/ImageC.h>
#include <velk/isosurface.h>
#include <velk/mesh.h>

#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk_fuzz::Input input(data, size);
  const int dx = 1 + input.take<std::uint8_t>() % 8, dy = 1 + input.take<std::uint8_t>() % 8,
            dz = 1 + input.take<std::uint8_t>() % 8;
  const int level = input.take<std::uint8_t>() % 4;
  const int threads = 1 + input.take<std::uint8_t>() % 3;
  auto volume = velk::ImageC<short>::zeros({dx, dy, dz}, {1.0f, 0.5f, 2.0f});
  for (std::size_t i = 0; i < volume.voxelCount(); ++i)
    volume.data()[i] = static_cast<short>(input.take<std::uint8_t>() % 4);
  for (bool closed : {false, true}) {
    velk::IsosurfaceOptions options;
    options.closed = closed;
    options.normals = true;
    const velk::TriangleMesh mesh = velk::isosurface(volume, level, options, threads);
    const velk::MeshDefects d = velk::meshDefects(mesh);
    VELK_FUZZ_CHECK(d.nonManifoldEdges == 0 && d.misorientedEdges == 0);
    VELK_FUZZ_CHECK(d.degenerateTriangles == 0 && d.coincidentVertices == 0);
    VELK_FUZZ_CHECK(!closed || d.boundaryEdges == 0);
    VELK_FUZZ_CHECK(mesh.normals.size() == mesh.vertices.size());
  }
  return 0;
}
