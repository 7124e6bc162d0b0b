// Writes a sphere mesh made by refining an icosahedron as a PLY file.
#include <velk/morva_wrap.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char kUsage[] =
    "usage: velk-sphere [options]\n"
    "Writes an icosphere (an icosahedron refined N times, 20*4^N triangles) as ASCII PLY.\n"
    "  --centre X Y Z      centre (default 0 0 0)\n"
    "  --radius R          radius (default 1)\n"
    "  --refinements N     refinements (default 3)\n"
    "  -o FILE             output file (default sphere.ply)\n"
    "  --help              this text\n";

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "velk-sphere: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

double number(const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0') usageError(std::string("not a number: ") + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  float centre[3] = {0, 0, 0};
  float radius = 1;
  int refinements = 3;
  std::string path = "sphere.ply";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](int n) {
      if (i + n >= argc) usageError(a + " needs " + std::to_string(n) + " value(s)");
    };
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--centre") {
      need(3);
      for (float& c : centre) c = static_cast<float>(number(argv[++i]));
    } else if (a == "--radius") {
      need(1);
      radius = static_cast<float>(number(argv[++i]));
    } else if (a == "--refinements") {
      need(1);
      double r = number(argv[++i]);
      if (r < 0 || r > 10 || r != static_cast<int>(r)) usageError("refinements must be 0 to 10");
      refinements = static_cast<int>(r);
    } else if (a == "-o") {
      need(1);
      path = argv[++i];
    } else {
      usageError("unknown argument " + a);
    }
  }

  std::unique_ptr<MorvaTimeSurface<3, Void>> mesh(
      makeSphere(MorvaVector<float, 3>(centre[0], centre[1], centre[2]), radius, refinements));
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
  for (const auto& v : surface.vertices) std::fprintf(f, "%.9g %.9g %.9g\n", v[0], v[1], v[2]);
  for (const auto& t : surface.polygons) std::fprintf(f, "3 %u %u %u\n", t[0], t[1], t[2]);
  if (std::fclose(f) != 0) {
    std::fprintf(stderr, "velk-sphere: could not write %s\n", path.c_str());
    return 1;
  }
  std::printf("%s: %zu vertices, %zu triangles\n", path.c_str(), surface.vertices.size(),
              surface.polygons.size());
  return 0;
}
