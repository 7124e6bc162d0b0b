// Writes a sphere mesh made by refining an icosahedron as a PLY file.
#include <velk/morva_wrap.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "arguments.h"

namespace {

const char kUsage[] =
    "usage: velk-sphere [options]\n"
    "Writes an icosphere (an icosahedron refined N times, 20*4^N triangles) as ASCII PLY.\n"
    "  --centre X Y Z      centre (default 0 0 0)\n"
    "  --radius R          radius (default 1)\n"
    "  --refinements N     refinements (default 3)\n"
    "  -o FILE             output file (default sphere.ply)\n"
    "  --help              this text\n";

}  // namespace

// The options are read first and the mesh is then built whole in memory, because the PLY header
// must state both counts before the first vertex. Returns 1 when the file cannot be created or
// closed.
int main(int argc, char** argv) {
  float centre[3] = {0, 0, 0};
  float radius = 1;
  int refinements = 3;
  std::string path = "sphere.ply";
  velk_example::Arguments args("velk-sphere", kUsage, argc, argv);
  while (args.next()) {
    const std::string& a = args.current();
    if (a == "--centre") {
      for (float& c : centre) {
        c = static_cast<float>(args.number());
        // Tested after narrowing to float, so 1e39, finite as a double but too large for a float,
        // is refused as well.
        if (!std::isfinite(c)) args.error("the centre's coordinates must be finite numbers");
      }
    } else if (a == "--radius") {
      radius = static_cast<float>(args.number());
      // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
      if (!(radius >= 0) || std::isinf(radius))
        args.error("the radius must be a finite number, 0 or more");
    } else if (a == "--refinements") {
      // Each refinement multiplies the triangles by four: 3 give 20*64 = 1280, and the limit of 10
      // gives 20,971,520.
      refinements = args.integer(0, 10);
    } else if (a == "-o") {
      path = args.value();
    } else {
      args.error("unknown argument " + a);
    }
  }

  std::unique_ptr<MorvaTimeSurface<3, Void>> mesh(
      makeSphere(MorvaVector<float, 3>(centre[0], centre[1], centre[2]), radius, refinements));
  // A reference into the object that `mesh` owns, so `mesh` must live until the last use of
  // `surface`.
  const MorvaSurface<3, Void>& surface = mesh->at(0);
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "velk-sphere: cannot create %s\n", path.c_str());
    return 1;
  }
  std::fprintf(f,
               "ply\nformat ascii 1.0\ncomment icosphere, %d refinements, radius %g\n"
               "element vertex %zu\nproperty float x\nproperty float y\nproperty float z\n"
               "element face %zu\nproperty list uchar int vertex_indices\nend_header\n",
               refinements, radius, surface.vertices.size(), surface.polygons.size());
  // Nine significant digits are enough to read back the same float. The order matters: the faces
  // refer to vertices by their position here, from 0.
  for (const auto& v : surface.vertices) std::fprintf(f, "%.9g %.9g %.9g\n", v[0], v[1], v[2]);
  for (const auto& t : surface.polygons) std::fprintf(f, "3 %u %u %u\n", t[0], t[1], t[2]);
  // Buffered text may reach the disk only on closing, so a full disk can first show here.
  if (std::fclose(f) != 0) {
    std::fprintf(stderr, "velk-sphere: could not write %s\n", path.c_str());
    return 1;
  }
  std::printf("%s: %zu vertices, %zu triangles\n", path.c_str(), surface.vertices.size(),
              surface.polygons.size());
  return 0;
}
