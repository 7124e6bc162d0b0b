// Extracts the isosurface of a volume file of any of velk's formats or a RAW file (or
// the surface of the voxels of one label), writes it as a PLY, STL or OBJ mesh, prints its vertex,
// triangle and hole counts, and on request draws it, lit, as a PNG picture (a small z-buffer
// renderer: an orthographic view from above, one light from the upper left).
#include <velk/isosurface.h>
#include <velk/labelSurfaces.h>
#include <velk/mesh.h>
#include <velk/meshFile.h>
#include <velk/meshFilters.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "arguments.h"
#include "outputs.h"
#include "png.h"
#include "volume.h"

namespace {

// The command line is parsed into one Options value, and main then follows one of two routes. With
// --stream, the library goes from input path to mesh file in a single call and no Volume is loaded
// here. Otherwise the whole volume is loaded as floats, isosurface or labelSurface turns it into a
// mesh that finish filters, and the result is saved, counted and perhaps drawn. The mesh file is
// written before the holes are counted and before render runs, so a failure in a later step leaves
// it on disk. Library exceptions caught in main become a message on stderr and exit status 1.
const char* const kProgram = "velk-surface";
// The input options come from string literals in volume.h that the compiler joins to this text, so
// an option added to VolumeInput::take is documented there, not here.
const char* const kUsage =
    "usage: velk-surface INPUT -o MESH [--level L | --label N] [options]\n"
    "Writes the surface between the voxels >= L and the others (or around the voxels\n"
    "equal to N) of INPUT to MESH (.ply, .stl or .obj), and prints its vertex, triangle\n"
    "and hole counts. INPUT is a volume file (.ct, .nii, .nii.gz, .nrrd, .nhdr, .mha,\n"
    ".mhd; another name is read as CT) or a RAW file with --raw8 / --raw16; the mesh is\n"
    "in mm, from the file's voxel sizes (a RAW file's from --voxel-size).\n"
    "  -o MESH             the mesh file to write\n"
    "  --level L           the isosurface level (default 0.5)\n"
    "  --label N           the surface of label N of a volume of labels instead (every\n"
    "                      label's surface made in one pass, this one's written; always\n"
    "                      closed, without normals)\n"
    "  --closed            close the surfaces that the volume's faces cut\n"
    "  --no-normals        write no vertex normals (PLY, OBJ)\n"
    "  --smooth N          smooth the surface with N passes of Taubin's filter (shapes\n"
    "                      pass, terraces go; with --label, every label's sheets at once)\n"
    "  --decimate R        keep a fraction R (0 < R <= 1) of the triangles, by edge\n"
    "                      collapse that keeps the topology (after --smooth)\n"
    "  --stream            make the mesh slab by slab as the file is read, never holding\n"
    "                      the volume (a volume file and a .ply MESH; not with --label,\n"
    "                      --picture or a RAW file); --smooth and --decimate then filter\n"
    "                      each slab of about a million vertices, its borders locked\n"
    "  --picture FILE      draw the mesh as a PNG picture in FILE\n"
    "  --threads N         use up to N threads (default: every "
    "processor)\n" VELK_EXAMPLE_VOLUME_OPTIONS
    "  --help              print this text\n" VELK_EXAMPLE_VOLUME_NOTE;

// Defaults double as "not asked for": smooth 0 and decimate 1 make finish leave the mesh alone,
// and threads 0 can only mean that --threads was absent, since accepted values start at 1. closed
// and normals are read for isosurfaces only; labelSurface ignores both.
struct Options {
  velk_example::VolumeInput input;
  std::string mesh, picture;
  double level = 0.5;
  bool byLabel = false, stream = false;
  // Held as a double so that parse can reject 1.5, -1 or 4294967296 before the value is narrowed
  // to unsigned int.
  double label = 0;
  bool closed = false, normals = true;
  int threads = 0, smooth = 0;
  double decimate = 1;
};

Options parse(int argc, char** argv) {
  velk_example::Arguments args(kProgram, kUsage, argc, argv);
  Options o;
  // Records that --level was given, because o.level holds 0.5 either way and could not reveal a
  // clash with --label.
  bool level = false;
  while (args.next()) {
    const std::string& a = args.current();
    // The shared input options get the first look; take consumes their values too and returns
    // false for anything else, which then falls through to the chain below.
    if (o.input.take(args)) continue;
    if (a == "-o")
      o.mesh = args.value();
    else if (a == "--level") {
      o.level = args.number();
      level = true;
      if (std::isnan(o.level)) args.error("--level takes a number");
    } else if (a == "--label") {
      o.label = args.number();
      // Written as a negated range test so that NaN, which fails every comparison, is refused as
      // well. The upper bound is the largest 32-bit unsigned value.
      if (!(o.label >= 0 && o.label <= 4294967295.0 && o.label == std::floor(o.label)))
        args.error("--label takes a label: 0, 1, 2, ...");
      o.byLabel = true;
    } else if (a == "--closed")
      o.closed = true;
    else if (a == "--no-normals")
      o.normals = false;
    else if (a == "--smooth")
      o.smooth = args.integer(0, 100000);
    else if (a == "--decimate") {
      o.decimate = args.number();
      if (!(o.decimate > 0 && o.decimate <= 1)) args.error("--decimate takes a fraction in (0, 1]");
    } else if (a == "--stream")
      o.stream = true;
    else if (a == "--picture")
      o.picture = args.value();
    else if (a == "--threads")
      o.threads = args.integer(1, 1024);
    else if (args.isOption())
      args.error("unknown option " + a);
    else if (o.input.path.empty())
      o.input.path = a;
    else
      args.error("more than one input file");
  }
  // Checks that involve several options wait until the loop is over, so the order of options on
  // the command line does not matter.
  o.input.check(args);
  if (o.mesh.empty()) args.error("no mesh file (-o MESH)");
  if (level && o.byLabel) args.error("--level and --label exclude each other");
  if (o.stream) {
    // The RAW sizes start at 0 and take accepts only values from 1 up, so a nonzero first size
    // means the option was given.
    if (o.byLabel || !o.picture.empty() || o.input.raw8[0] != 0 || o.input.raw16[0] != 0)
      args.error("--stream takes neither --label, --picture nor a RAW file");
    // The length test comes first because size() - 4 would wrap around for a shorter name. The
    // comparison is case-sensitive: "a.ply" passes, "a.PLY" does not.
    if (o.mesh.size() < 4 || o.mesh.compare(o.mesh.size() - 4, 4, ".ply") != 0)
      args.error("--stream writes a .ply mesh");
  }
  return o;
}

// Edges of one triangle that do not lie in a face of the volume's box [0, extent].
std::size_t holeEdges(const velk::TriangleMesh& mesh, const std::array<float, 3>& extent) {
  std::unordered_map<std::uint64_t, int> uses;
  for (const auto& t : mesh.triangles)
    for (int s = 0; s < 3; ++s) {
      const std::uint32_t p = t[s], q = t[(s + 1) % 3];
      // The smaller index goes in the high 32 bits, so both directions of an edge share one key:
      // 7-3 and 3-7 both count under 3 << 32 | 7. Neighbouring triangles usually run along their
      // common edge in opposite directions.
      ++uses[std::uint64_t(std::min(p, q)) << 32 | std::max(p, q)];
    }
  std::size_t holes = 0;
  for (const auto& [edge, n] : uses) {
    // An edge used once is a border of the mesh; edges shared by two or more triangles are not
    // counted.
    if (n != 1) continue;
    const auto &p = mesh.vertices[edge >> 32], &q = mesh.vertices[edge & 0xffffffffu];
    bool onFace = false;
    // Both ends must lie on the same face; two ends on different faces do not qualify. The
    // comparison is exact, so extent has to be rounded to float just as main does it.
    for (int a = 0; a < 3; ++a)
      for (float side : {0.0f, extent[a]}) onFace = onFace || (p[a] == side && q[a] == side);
    holes += !onFace;
  }
  return holes;
}

// Draws `mesh` into a width × height picture: rotated 35° about z and 120° about x, scaled to fit,
// each pixel lit by the face nearest to the viewer (Lambert shading).
std::vector<unsigned char> render(const velk::TriangleMesh& mesh, int width, int height) {
  std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)  // a dark gradient behind
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(std::size_t(y) * width + x) * 3 + c] =
            static_cast<unsigned char>(20 + 30 * y / height);
  // Without vertices the bounds below would keep their 1e300 start values and give no usable
  // scale, so the bare background is returned.
  if (mesh.vertices.empty()) return rgb;
  const double a = 35 * M_PI / 180, b = 120 * M_PI / 180;
  std::vector<std::array<double, 3>> view(mesh.vertices.size());
  double low[3] = {1e300, 1e300, 1e300}, high[3] = {-1e300, -1e300, -1e300};
  for (std::size_t v = 0; v < view.size(); ++v) {
    const auto& p = mesh.vertices[v];
    const double x = std::cos(a) * p[0] - std::sin(a) * p[1];
    const double y = std::sin(a) * p[0] + std::cos(a) * p[1];
    // A camera with x to the right, y down the picture and depth away from the viewer,
    // tilted so that +z points up the picture and the viewer looks down on the volume.
    view[v] = {x, std::cos(b) * y - std::sin(b) * p[2], std::sin(b) * y + std::cos(b) * p[2]};
    for (int k = 0; k < 3; ++k) {
      low[k] = std::min(low[k], view[v][k]);
      high[k] = std::max(high[k], view[v][k]);
    }
  }
  // The tighter direction decides, and 0.9 leaves a margin. A view 100 wide and 50 high in an 800
  // x 600 picture gives 0.9 * min(8, 12) = 7.2, so it spans 720 pixels with 40 free on each side.
  // The 1e-9 floor prevents division by zero for a mesh seen as a line or a point.
  const double scale = 0.9 * std::min(width / std::max(1e-9, high[0] - low[0]),
                                      height / std::max(1e-9, high[1] - low[1]));
  for (auto& p : view) {
    p[0] = width / 2.0 + (p[0] - (low[0] + high[0]) / 2) * scale;
    p[1] = height / 2.0 + (p[1] - (low[1] + high[1]) / 2) * scale;
  }
  // Starts beyond any real depth, so the first triangle to cover a pixel is drawn there.
  std::vector<double> depth(std::size_t(width) * height, 1e300);
  for (const auto& t : mesh.triangles) {
    const auto &p = view[t[0]], &q = view[t[1]], &r = view[t[2]];
    // The face normal in view space; a face towards the viewer has n[2] < 0.
    const double u[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    const double w[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
    double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0)) continue;
    // One light from the upper left, in front: (-0.45, -0.55, -0.70), of length 0.9975.
    const double light =
        std::max(0.0, (-0.45 * n[0] - 0.55 * n[1] - 0.70 * n[2]) / (length * 0.9975));
    const double area = u[0] * w[1] - u[1] * w[0];
    // A triangle seen edge-on covers no pixel area, and the weights below divide by this value.
    if (area == 0) continue;
    // The pixel loop covers only the triangle's bounding box, clamped to the picture so that the
    // buffer indices stay in range.
    const int x0 = std::max(0, int(std::floor(std::min({p[0], q[0], r[0]}))));
    const int x1 = std::min(width - 1, int(std::ceil(std::max({p[0], q[0], r[0]}))));
    const int y0 = std::max(0, int(std::floor(std::min({p[1], q[1], r[1]}))));
    const int y1 = std::min(height - 1, int(std::ceil(std::max({p[1], q[1], r[1]}))));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        // l1 and l2 are the weights of q and r at the pixel's centre, and p has the rest. With p =
        // (0, 0), q = (4, 0), r = (0, 4), area is 16 and pixel (1, 1), centre (1.5, 1.5), gets
        // 0.375 for both: inside, as the sum is at most 1. Dividing by the signed area makes the
        // test work for either winding, so triangles facing away are drawn too.
        const double l1 = ((px - p[0]) * w[1] - (py - p[1]) * w[0]) / area;
        const double l2 = ((py - p[1]) * u[0] - (px - p[0]) * u[1]) / area;
        if (l1 < 0 || l2 < 0 || l1 + l2 > 1) continue;
        const double z = p[2] + l1 * u[2] + l2 * w[2];
        double& here = depth[std::size_t(y) * width + x];
        // On equal depth the triangle drawn first keeps the pixel.
        if (z >= here) continue;
        here = z;
        // The constant 0.15 keeps unlit faces visible, and as light does not exceed 1, no channel
        // can overflow a byte.
        const double shade = 0.15 + 0.85 * light;
        unsigned char* out = &rgb[(std::size_t(y) * width + x) * 3];
        out[0] = static_cast<unsigned char>(235 * shade);
        out[1] = static_cast<unsigned char>(215 * shade);
        out[2] = static_cast<unsigned char>(180 * shade);
      }
  }
  return rgb;
}

// Smooths and decimates `mesh` as asked.
void finish(velk::TriangleMesh& mesh, const Options& o) {
  if (o.smooth > 0) {
    velk::SmoothOptions options;
    options.iterations = o.smooth;
    velk::smoothMesh(mesh, options, o.threads);
  }
  if (o.decimate < 1) {
    velk::DecimateOptions options;
    options.targetTriangles =
        std::max<std::size_t>(1, std::size_t(o.decimate * double(mesh.triangleCount())));
    velk::decimateMesh(mesh, options);
  }
}

velk::TriangleMesh isosurface(velk_example::Volume& volume, const Options& o) {
  velk::ImageC<float> image;
  // The image is set up over the buffer of volume.values, which must therefore not be resized or
  // freed while image is in use.
  image.init(volume.values.data(), volume.dim, volume.voxelSize, velk::Allocation::Borrowed);
  velk::IsosurfaceOptions options;
  options.normals = o.normals;
  options.closed = o.closed;
  velk::TriangleMesh mesh = velk::isosurface(image, o.level, options, o.threads);
  finish(mesh, o);
  return mesh;
}

// The surface of `label` among the surfaces of every label of `volume`, whose values must
// be labels (0, 1, 2, ...; 0 for background).
velk::TriangleMesh labelSurface(const velk_example::Volume& volume, const Options& o) {
  velk::ImageC<unsigned int> labels =
      velk::ImageC<unsigned int>::zeros(volume.dim, volume.voxelSize);
  unsigned int most = 0;
  for (std::size_t i = 0; i < volume.values.size(); ++i) {
    const double v = volume.values[i];
    // Checked before the cast, since converting a negative, too large or NaN value to unsigned int
    // is undefined. The exception ends up in main's handler.
    if (!(v >= 0 && v <= 4294967295.0 && v == std::floor(v)))
      throw std::invalid_argument("--label needs a volume of labels (0, 1, 2, ...)");
    labels.data()[i] = static_cast<unsigned int>(v);
    most = std::max(most, labels.data()[i]);
  }
  velk::LabelSurfaceOptions options;
  options.areas = false;
  velk::LabelSurfaces surfaces = velk::labelSurfaces(labels, most, options, o.threads);
  // The filters run on the mesh of all labels before one is extracted, so --decimate counts
  // everyone's triangles: 0.5 of 1000 sets a target of 500 in total, and the chosen label may keep
  // a different share.
  finish(surfaces.mesh, o);
  return velk::extractLabel(surfaces, static_cast<unsigned int>(o.label));
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Output paths are checked before the input is read, so that a refused path does not cost a long
  // computation first.
  velk_example::requireWritable(kProgram, o.mesh, o.input.path);
  if (!o.picture.empty()) velk_example::requireWritable(kProgram, o.picture, o.input.path);
  if (o.stream) {
    try {
      velk::IsosurfaceOptions options;
      options.normals = o.normals;
      options.closed = o.closed;
      // Filter settings travel in the options here because finish needs a whole mesh in memory,
      // which this route never has.
      options.smoothIterations = o.smooth;
      options.decimateRatio = o.decimate;
      // Asked before writing, as afterwards the file would exist in any case.
      const bool existed = velk_example::exists(o.mesh);
      const velk::IsosurfaceFileResult written =
          velk::isosurfaceFile(o.input.path, o.level, o.mesh, options);
      std::printf("%llu vertices, %llu triangles, made slab by slab\nmesh written to %s%s\n",
                  static_cast<unsigned long long>(written.vertices),
                  static_cast<unsigned long long>(written.triangles), o.mesh.c_str(),
                  velk_example::replacedNote(existed));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
      return 1;
    }
    return 0;
  }
  // Outside the try block: for input other than RAW, loadVolume reports a velk::FileError itself
  // and exits the process.
  velk_example::Volume volume = velk_example::loadVolume(o.input, kProgram);
  try {
    const velk::TriangleMesh mesh = o.byLabel ? labelSurface(volume, o) : isosurface(volume, o);
    const bool existed = velk_example::exists(o.mesh);
    velk::saveMesh(o.mesh, mesh);
    std::array<float, 3> extent;
    // The span between the first and last voxel along each axis, hence dim - 1: 5 voxels of 0.5 mm
    // reach from 0 to 2 mm.
    for (int a = 0; a < 3; ++a) extent[a] = float(double(volume.dim[a] - 1) * volume.voxelSize[a]);
    std::printf(
        "%zu vertices, %zu triangles, %zu hole edges (edges of one triangle off the "
        "volume's faces)\nmesh written to %s%s\n",
        mesh.vertexCount(), mesh.triangleCount(), holeEdges(mesh, extent), o.mesh.c_str(),
        velk_example::replacedNote(existed));
    if (!o.picture.empty()) {
      const int width = 800, height = 600;
      // render and writePng must be given the same size, as the pixel buffer holds exactly width *
      // height * 3 bytes and carries no dimensions.
      if (!velk_example::writePng(o.picture, width, height, render(mesh, width, height))) {
        std::fprintf(stderr, "%s: cannot write %s\n", kProgram, o.picture.c_str());
        return 1;
      }
      std::printf("picture written to %s\n", o.picture.c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
    return 1;
  }
  return 0;
}
