// The example programs, run end to end on the phantom that velk-demo writes; their
// output files are read back through the library.
#include <velk/CTImage.h>
#include <velk/io.h>
#include <velk/load.h>
#include <velk/mesh.h>
#include <velk/meshFile.h>
#include <velk/read.h>
#include <velk/volumeFile.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "test_support.h"

namespace {

using velk_test::TempDir;

// Runs the example programs through the shell and judges them by exit status, printed text and the
// files they leave, which the library or a byte comparison reads back. Tests start from a scan in
// a temporary folder, either the phantom or a RAW file built here, and chain programs so that
// one's output is the next one's input. run() serves for steps where success is enough and drops
// standard output, while runIn() works inside the folder and returns both output streams. Because
// runIn() changes folder first, the program paths in the VELK_ macros must resolve from anywhere.
int run(const std::string& command) {
  return std::system((command + " > /dev/null").c_str());
}

// What a program printed and its exit status, run with `folder` as working folder.
struct Outcome {
  // The program's exit code, or -1 when it did not exit normally, for instance when a signal ended
  // it.
  int status;
  std::string out, err;
};
// Starts the command inside the folder, so that it can use bare file names and messages quote
// those short names. Both streams pass through files in that folder, which are gone again on
// return.
Outcome runIn(const TempDir& folder, const std::string& command) {
  // These names are reserved in the folder: a command must not write to them.
  const std::string out = folder.file(".out"), err = folder.file(".err");
  const int raw = std::system(
      ("cd '" + folder.path().string() + "' && " + command + " > '" + out + "' 2> '" + err + "'")
          .c_str());
  const auto text = [](const std::string& path) {
    const std::vector<unsigned char> bytes = velk_test::readBytes(path);
    // Removed at once, so that filesIn() sees just what the programs wrote.
    std::filesystem::remove(path);
    return std::string(bytes.begin(), bytes.end());
  };
  // system() returns a wait status, not an exit code: an exit with 2 has to be unpacked before it
  // can be compared with 2.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text(out), text(err)};
}

// The files in `folder`, by name.
std::vector<std::string> filesIn(const TempDir& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets the lists be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// A signed 16-bit RAW scan of 12 x 10 x 6 voxels: air (-1000) around two blocks of
// bone (700) that a slab of soft tissue (40) separates, in host byte order or swapped.
// Thresholded at 226 it has 2 components; read as unsigned, air is 64536 and the
// whole volume one component.
std::string writeSignedScan(const TempDir& folder, const std::string& name, bool swapped) {
  // Air first, then a block of 10 x 6 x 4 = 240 voxels over it: x from 1 to 4 and from 7 to 10 is
  // bone (192 voxels), x = 5 and 6 tissue (48), which leaves 480 of air. A margin of air surrounds
  // the block on all sides.
  std::vector<short> voxels(12 * 10 * 6, -1000);
  for (int z = 1; z < 5; ++z)
    for (int y = 2; y < 8; ++y)
      for (int x = 1; x < 11; ++x) voxels[(z * 10 + y) * 12 + x] = x < 5 ? 700 : x < 7 ? 40 : 700;
  std::vector<unsigned char> bytes(2 * voxels.size());
  // Copying the memory gives host byte order; the exchange of each pair below gives the other
  // order.
  std::memcpy(bytes.data(), voxels.data(), bytes.size());
  if (swapped)
    for (std::size_t i = 0; i < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  const std::string path = folder.file(name);
  velk_test::writeBytes(path, bytes);
  return path;
}

TEST(Examples, LabelHistogramAndSphereWriteFilesThatReadBack) {
  TempDir dir;
  const std::string phantom = dir.file("phantom.ct"), labels = dir.file("labels.ct"),
                    picture = dir.file("slice.png"), histogram = dir.file("histogram.txt"),
                    sphere = dir.file("sphere.ply");
  // A failed step ends the test here, as the later ones need its file.
  ASSERT_EQ(run(std::string(VELK_DEMO) + " " + phantom), 0);
  ASSERT_EQ(run(std::string(VELK_LABEL) + " " + phantom +
                " --threshold 800 --connectivity 6 --threads 3 --labels " + labels + " --picture " +
                picture),
            0);
  ASSERT_EQ(run(std::string(VELK_HISTOGRAM) + " " + phantom + " --bin-width 250 -o " + histogram),
            0);
  ASSERT_EQ(run(std::string(VELK_SPHERE) + " --radius 2 --refinements 2 -o " + sphere), 0);

  velk::ImageC<unsigned short> volume;
  velk::readCT(phantom.c_str(), volume);
  int d[3];
  float s[3];
  // The caller owns the returned buffer and releases it with free() below.
  unsigned int* l = readCTImage32(labels.c_str(), &d[0], &d[1], &d[2], &s[0], &s[1], &s[2]);
  EXPECT_EQ(d[0], volume.dim()[0]);
  EXPECT_EQ(d[2], volume.dim()[2]);
  EXPECT_EQ(s[2], volume.voxelSize()[2]);
  unsigned highest = 0;
  const std::size_t n = static_cast<std::size_t>(d[0]) * d[1] * d[2];
  for (std::size_t i = 0; i < n; ++i) {
    // The threshold is inclusive: a voxel of exactly 800 must be labelled.
    EXPECT_EQ(l[i] != 0, volume.data()[i] >= 800) << i;
    highest = std::max(highest, l[i]);
  }
  EXPECT_EQ(highest, 5u);  // three spheres, a shell and a cube
  std::free(l);

  // Byte 1 of a PNG signature is the letter P.
  EXPECT_EQ(velk_test::readBytes(picture).at(1), 'P');
  // Three columns, as a line reads "value : count", and five lines, one for each bin listed.
  EXPECT_EQ(velk::io::get_array_size(histogram.c_str(), 0), std::make_pair(3, 5));
  std::ifstream ply(sphere);
  std::string line;
  std::getline(ply, line);
  EXPECT_EQ(line, "ply");
  // Ten header lines, then a line for each vertex and triangle. Two refinements of an icosahedron
  // split 20 triangles into 20 * 16 = 320 and bring 12 vertices to 42 and then 162.
  EXPECT_EQ(velk::io::get_array_size(sphere.c_str(), 0).second, 10 + 162 + 320);
}

TEST(Examples, SurfaceWritesTheMeshAndItsPictureAndCountsNoHoles) {
  TempDir dir;
  ASSERT_EQ(run(std::string(VELK_DEMO) + " " + dir.file("phantom.ct")), 0);
  std::string printed;
  // The same surface in three formats; s.ply comes first because its printed counts are kept for
  // the comparison below.
  for (const char* mesh : {"s.ply", "s.stl", "s.obj"}) {
    const Outcome o =
        runIn(dir, std::string(VELK_SURFACE) + " phantom.ct --level 800 --closed -o " + mesh +
                       " --picture s.png");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(" triangles, 0 hole edges"), std::string::npos) << o.out;
    EXPECT_TRUE(std::filesystem::exists(dir.file(mesh)));
    if (printed.empty()) printed = o.out;
  }
  const velk::TriangleMesh mesh = velk::loadMesh(dir.file("s.ply"));
  // rfind from position 0 tests for a prefix: the text must begin with the counts of the mesh read
  // back.
  EXPECT_EQ(printed.rfind(std::to_string(mesh.vertexCount()) + " vertices, " +
                              std::to_string(mesh.triangleCount()) + " triangles",
                          0),
            0u)
      << printed;
  EXPECT_EQ(velk::meshDefects(mesh).boundaryEdges, 0u);
  const std::vector<unsigned char> png = velk_test::readBytes(dir.file("s.png"));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  // One label of the phantom's labels: closed, wound outward, no hole.
  ASSERT_EQ(
      runIn(dir, std::string(VELK_LABEL) + " phantom.ct --threshold 800 --labels labels.ct").status,
      0);
  const Outcome label = runIn(dir, std::string(VELK_SURFACE) + " labels.ct --label 3 -o l.ply");
  ASSERT_EQ(label.status, 0) << label.err;
  EXPECT_NE(label.out.find(" triangles, 0 hole edges"), std::string::npos) << label.out;
  const velk::TriangleMesh one = velk::loadMesh(dir.file("l.ply"));
  const velk::MeshDefects d = velk::meshDefects(one);
  EXPECT_EQ(d.boundaryEdges + d.nonManifoldEdges + d.misorientedEdges, 0u);
  // The volume is signed by the winding, so a positive value shows that the triangles face
  // outward.
  EXPECT_GT(velk::meshVolume(one), 0);
  // Smoothed and decimated: a quarter of the triangles, still closed.
  const Outcome finished = runIn(
      dir, std::string(VELK_SURFACE) + " labels.ct --label 3 --smooth 10 --decimate 0.25 -o f.ply");
  ASSERT_EQ(finished.status, 0) << finished.err;
  const velk::TriangleMesh light = velk::loadMesh(dir.file("f.ply"));
  const velk::MeshDefects f = velk::meshDefects(light);
  EXPECT_EQ(f.boundaryEdges + f.nonManifoldEdges + f.misorientedEdges + f.degenerateTriangles, 0u);
  // The bound is half, looser than the quarter asked for, so that decimation may stop a little
  // short of its target.
  EXPECT_LT(light.triangleCount(), one.triangleCount() / 2);
  // Streamed from the file, smoothed and decimated by slabs: still closed.
  const Outcome streamed = runIn(dir, std::string(VELK_SURFACE) +
                                          " phantom.ct --level 800 --closed --stream --smooth 10 "
                                          "--decimate 0.25 -o t.ply");
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  const velk::TriangleMesh thin = velk::loadMesh(dir.file("t.ply"));
  // The counts printed must be those of the finished mesh, after decimation, not of the surface
  // first extracted.
  EXPECT_EQ(streamed.out.rfind(std::to_string(thin.vertexCount()) + " vertices, " +
                                   std::to_string(thin.triangleCount()) + " triangles",
                               0),
            0u)
      << streamed.out;
  EXPECT_LT(thin.triangleCount(), mesh.triangleCount() / 2);
  const velk::MeshDefects thinDefects = velk::meshDefects(thin);
  EXPECT_EQ(thinDefects.boundaryEdges + thinDefects.nonManifoldEdges + thinDefects.misorientedEdges,
            0u);
  // Requests refused with status 2: streaming into an STL file, keeping no triangles, a label that
  // is not whole, and a level together with a label.
  EXPECT_EQ(runIn(dir, std::string(VELK_SURFACE) + " phantom.ct --stream -o x.stl").status, 2);
  EXPECT_EQ(runIn(dir, std::string(VELK_SURFACE) + " phantom.ct --decimate 0 -o x.ply").status, 2);
  EXPECT_EQ(runIn(dir, std::string(VELK_SURFACE) + " phantom.ct --label 2.5 -o x.ply").status, 2);
  const Outcome bad =
      runIn(dir, std::string(VELK_SURFACE) + " phantom.ct --level 1 --label 2 -o x.ply");
  EXPECT_EQ(bad.status, 2);
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.ply")));
}

// A RAW volume's voxel sizes from --voxel-size: in the mesh's extent and the label file.
TEST(Examples, RawInputTakesItsVoxelSizes) {
  TempDir dir;
  // A cube of 4 x 4 x 4 voxels of value 200, one voxel away from each face of the volume, so that
  // its surface closes without help.
  std::vector<unsigned char> voxels(6 * 6 * 6, 0);
  for (int z = 1; z < 5; ++z)
    for (int y = 1; y < 5; ++y)
      for (int x = 1; x < 5; ++x) voxels[std::size_t((z * 6 + y) * 6 + x)] = 200;
  velk_test::writeBytes(dir.file("cube.raw"), voxels);
  // Three different sizes, so that an exchange of axes would show.
  const std::string raw = " --raw8 6 6 6 --voxel-size 0.5 1 2 cube.raw";
  const Outcome surface = runIn(dir, std::string(VELK_SURFACE) + raw + " --level 100 -o s.ply");
  ASSERT_EQ(surface.status, 0) << surface.err;
  const velk::TriangleMesh mesh = velk::loadMesh(dir.file("s.ply"));
  float low[3] = {1e9f, 1e9f, 1e9f}, high[3] = {-1e9f, -1e9f, -1e9f};
  for (const auto& v : mesh.vertices)
    for (int a = 0; a < 3; ++a) low[a] = std::min(low[a], v[a]), high[a] = std::max(high[a], v[a]);
  const float size[3] = {0.5f, 1.f, 2.f};
  // Level 100 lies midway between 0 and 200, so the surface crosses at 0.5 and 4.5 in voxels. The
  // extent is 4 voxels: 2, 4 and 8 with the sizes 0.5, 1 and 2.
  for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(high[a] - low[a], 4 * size[a]) << a;  // 3 + 1/2 + 1/2
  // The second pass replaces l.nii, so the sizes read after it come from the streamed run.
  for (const char* stream : {"", " --stream"}) {
    const Outcome label = runIn(dir, std::string(VELK_LABEL) + raw + " --labels l.nii" + stream);
    ASSERT_EQ(label.status, 0) << label.err;
    const velk::Volume labels = velk::loadVolume(dir.file("l.nii"));
    // The voxel type of a loaded volume is known at run time only, hence the visit; the sizes have
    // the same type for each alternative.
    EXPECT_EQ(std::visit([](const auto& image) { return image.voxelSize(); }, labels.image),
              (velk::numeric_array<float, 3>(0.5f, 1.f, 2.f)))
        << stream;
  }
}

TEST(Examples, SignedRawScansAreLabelledAndCountedWithTheirSign) {
  TempDir dir;
  // Just x and y are given; the slices follow from the file: 1440 bytes / (12 * 10 * 2) = 6.
  const std::string label = std::string(VELK_LABEL) + " --threshold 226 --raw16 12 10 ";
  const std::string histogram = std::string(VELK_HISTOGRAM) + " --bin-width 250 --raw16 12 10 ";
  // Both byte orders must give the same results once --swap-bytes matches the file.
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped bytes" : "host order");
    const std::string scan = writeSignedScan(dir, "head.raw", swapped);
    const std::string order = swapped ? " --swap-bytes " : " ";
    Outcome signedRun = runIn(dir, label + "--signed" + order + scan);
    ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    // At 226 the tissue of 40 falls below the threshold, so the bone on its two sides stays apart.
    EXPECT_NE(signedRun.out.find("\n2 components\n"), std::string::npos) << signedRun.out;
    Outcome unsignedRun = runIn(dir, label + order + scan);
    // Without the sign, air at 64536 passes the threshold and joins both blocks of bone.
    EXPECT_NE(unsignedRun.out.find("\n1 components\n"), std::string::npos) << unsignedRun.out;

    // 720 voxels: 480 of air at -1000, 48 of tissue at 40, 192 of bone at 700.
    Outcome counted = runIn(dir, histogram + "--signed" + order + scan + " -o h.txt");
    ASSERT_EQ(counted.status, 0) << counted.err;
    // The program prints bin numbers, the value divided by 250 and rounded down: -1000 gives -4,
    // 40 gives 0, 700 gives 2. The file written by -o has the lower edges instead: -1000, 0 and
    // 500.
    EXPECT_NE(counted.out.find("\n-4 : 480\n0 : 48\n2 : 192\n"), std::string::npos) << counted.out;
    EXPECT_EQ(velk_test::readBytes(dir.file("h.txt")),
              std::vector<unsigned char>(std::begin("-1000 : 480\n0 : 48\n500 : 192\n"),
                                         std::end("-1000 : 480\n0 : 48\n500 : 192\n") - 1));
    Outcome lost = runIn(dir, histogram + order + scan);
    // Read as unsigned, air lands in bin 64536 / 250 = 258.
    EXPECT_NE(lost.out.find("\n258 : 480\n"), std::string::npos) << lost.out;
  }
}

TEST(Examples, BadRequestsFailBeforeTheWorkAndWriteNothing) {
  TempDir dir;
  const std::string phantom = dir.file("phantom.ct");
  ASSERT_EQ(run(std::string(VELK_DEMO) + " " + phantom), 0);
  // 70000 slices of one voxel: more than a CT file holds along z.
  velk_test::writeBytes(dir.file("tall.raw"), std::vector<unsigned char>(2 * 70000, 1));
  const std::string label = std::string(VELK_LABEL) + " ";
  struct Case {
    std::string command;
    int status;
    std::string message;  // part of what the program writes to standard error
  };
  // Status 2 goes with options that are wrong in themselves or do not suit the input, 1 with files
  // that cannot be read or written as asked. The commands run inside the folder, so bare names
  // such as tall.raw refer to it.
  const Case cases[] = {
      {std::string(VELK_HISTOGRAM) + " " + phantom + " -o /nonexistent/h.txt", 1,
       "cannot write /nonexistent/h.txt: its folder does not exist"},
      {std::string(VELK_HISTOGRAM) + " " + phantom + " -o " + dir.path().string(), 1,
       "it is a folder"},
      {std::string(VELK_DEMO) + " --bogus", 2, "unknown option --bogus\nusage: velk-demo"},
      {std::string(VELK_HISTOGRAM) + " --bogus " + phantom, 2, "usage: velk-histogram"},
      {std::string(VELK_SPHERE) + " --bogus", 2, "usage: velk-sphere"},
      {std::string(VELK_SPHERE) + " --radius -5", 2, "the radius must be a finite number"},
      {std::string(VELK_SPHERE) + " --centre 0 nan 0", 2, "must be finite"},
      {label + "--bogus " + phantom, 2, "usage: velk-label"},
      {label + "--raw8 70000 1 1 " + phantom + " --labels l.ct", 2,
       "at most 65535 voxels along each axis"},
      {label + "--raw16 1 1 tall.raw --labels l.ct", 1,
       "the labels of 1 x 1 x 70000 voxels cannot be written"},
      {label + phantom + " --picture s.png --slice -1", 2,
       "--slice takes a whole number from 0 to 63, the volume's slices"},
      {label + phantom + " --picture s.png --slice 64", 2, "from 0 to 63"},
      {label + phantom + " --signed", 2, "16-bit CT files are unsigned"},
      {label + phantom + " --labels " + phantom, 1, "it is the input file"},
      {label + phantom + " --labels /nonexistent/l.ct", 1, "its folder does not exist"},
      {label + phantom + " --stream", 2, "--stream writes the labels: give --labels FILE"},
      {label + phantom + " --stats " + phantom, 1, "it is the input file"},
      {label + "--raw16 1 1 tall.raw --stream --labels l.ct", 1,
       "the labels of 1 x 1 x 70000 voxels cannot be written"},
      {label + "--raw8 1 1 100 tall.raw --stream --labels l.ct", 1,
       "it holds 140000 slices of 1 x 1 voxels, not 100"},
      {label + "missing.ct --stream --labels l.ct", 1, "missing.ct not found"},
      {label + phantom + " --voxel-size 1 1 1", 2, "RAW input (--raw8, --raw16) only"},
      {label + "--raw8 1 1 100 tall.raw --voxel-size 1 0 1", 2, "three sizes above 0"},
  };
  // Taken once before the loop: since no case may add or remove a file, the same list holds after
  // each of them.
  const std::vector<std::string> before = filesIn(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome o = runIn(dir, c.command);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // A line with "components" is what velk-label prints once it has labelled, so its absence
    // shows that the refusal came first.
    EXPECT_EQ(o.out.find("components"), std::string::npos) << "the work was done: " << o.out;
    EXPECT_EQ(o.out.find("saved"), std::string::npos) << o.out;
    EXPECT_EQ(filesIn(dir), before);
  }
}

TEST(Examples, LabelWritesOnlyTheFilesAskedForAndSaysWhenItReplacesOne) {
  TempDir dir;
  ASSERT_EQ(run(std::string(VELK_DEMO) + " " + dir.file("phantom.ct")), 0);
  const std::string label = std::string(VELK_LABEL) + " phantom.ct --threshold 800";
  // Without output options the run prints its table and leaves the folder as it was.
  Outcome plain = runIn(dir, label);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("\n5 components\n"), std::string::npos);
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"phantom.ct"});

  Outcome first = runIn(dir, label + " --labels l.ct --picture s.png --slice 20");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("labels written to l.ct\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("slice 20 drawn in s.png\n"), std::string::npos) << first.out;
  // The same output name again: l.ct exists from the run before, which is what brings out the note
  // about replacing.
  Outcome again = runIn(dir, label + " --labels l.ct");
  EXPECT_NE(again.out.find("labels written to l.ct (replacing the file there)\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"l.ct", "phantom.ct", "s.png"}));

  velk::ImageC<unsigned int> labels;
  velk::readCT(dir.file("l.ct").c_str(), labels);
  EXPECT_EQ(labels.dim(), (velk::numeric_array<int, 3>(96, 80, 64)));
  EXPECT_EQ(labels(84, 72, 6), 1u);   // the cube comes first in raster order
  EXPECT_EQ(labels(24, 24, 20), 2u);  // then the sphere around (24, 24, 20)

  // The cube (288 voxels) and the smallest sphere (1419) dropped, then the two largest of
  // the three left kept, numbered again by first voxel; the CSV has their rows.
  Outcome filtered =
      runIn(dir, label + " --min-voxels 1500 --largest 2 --labels l.ct --stats t.csv");
  ASSERT_EQ(filtered.status, 0) << filtered.err;
  EXPECT_NE(filtered.out.find("\n2 components\n"), std::string::npos) << filtered.out;
  // The volume is the count times the voxel's volume: 8572 * 0.3125 = 2678.75.
  EXPECT_NE(filtered.out.find("      2      8572      2678.75 "), std::string::npos)
      << filtered.out;
  EXPECT_NE(filtered.out.find("statistics written to t.csv\n"), std::string::npos);
  velk::readCT(dir.file("l.ct").c_str(), labels);
  // The cube had label 1 and is background now; the sphere moves from 2 to 1, so labels stay
  // consecutive after filtering.
  EXPECT_EQ(labels(84, 72, 6), 0u);
  EXPECT_EQ(labels(24, 24, 20), 1u);
  std::ifstream csv(dir.file("t.csv"));
  std::string header, row1, row2, end;
  std::getline(csv, header);
  std::getline(csv, row1);
  std::getline(csv, row2);
  EXPECT_EQ(header.substr(0, 30), "label,voxels,volume_mm3,min_x,");
  // 7153 * 0.3125 = 2235.3125. The bounds 12,12,8 and 36,36,32 lie 12 voxels to either side of the
  // sphere's centre at (24, 24, 20).
  EXPECT_EQ(row1, "1,7153,2235.3125,12,12,8,36,36,32,12,12,25,0");
  EXPECT_EQ(row2.substr(0, 7), "2,8572,");
  // No third row: components that were filtered out are not listed.
  EXPECT_FALSE(std::getline(csv, end));
}

TEST(Examples, LabelStreamPrintsAndWritesWhatTheInMemoryRunDoes) {
  TempDir dir;
  ASSERT_EQ(run(std::string(VELK_DEMO) + " " + dir.file("phantom.ct")), 0);
  writeSignedScan(dir, "head.raw", true);
  // The same 1440 bytes under another name, read below as 8-bit voxels: 12 x 10 x 12 instead of 12
  // x 10 x 6 of 16 bits.
  velk_test::writeBytes(dir.file("eight.raw"),
                        std::vector<unsigned char>(velk_test::readBytes(dir.file("head.raw"))));
  // Between them the inputs cover CT and RAW files, 8 and 16 bits, swapped signed voxels, two
  // connectivities and both filters, since streaming has to agree with the in-memory run on each.
  const std::string inputs[] = {
      "phantom.ct --threshold 800 --connectivity 18",
      "phantom.ct --threshold 800 --connectivity 6 --min-voxels 20 --largest 2",
      "--raw16 12 10 --signed --swap-bytes --threshold 226 head.raw --largest 1",
      "--raw8 12 10 12 --threshold 20 eight.raw --min-voxels 3"};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    // Slice 3 exists in all four inputs, the shortest of which has 6 slices.
    const std::string command = std::string(VELK_LABEL) + " " + input +
                                " --labels l.ct --picture s.png --slice 3" + " --stats s.csv";
    const Outcome inMemory = runIn(dir, command);
    ASSERT_EQ(inMemory.status, 0) << inMemory.err;
    // Kept in memory, because the streamed run writes to the same names.
    const std::vector<unsigned char> labels = velk_test::readBytes(dir.file("l.ct"));
    const std::vector<unsigned char> picture = velk_test::readBytes(dir.file("s.png"));
    const std::vector<unsigned char> stats = velk_test::readBytes(dir.file("s.csv"));
    // The files must go before the second run: otherwise it would report that it replaces them and
    // its printed text would differ.
    std::filesystem::remove(dir.file("l.ct"));
    std::filesystem::remove(dir.file("s.png"));
    std::filesystem::remove(dir.file("s.csv"));
    const Outcome streamed = runIn(dir, command + " --stream");
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    // The whole text is compared, so the table, its order and the messages about written files
    // must agree.
    EXPECT_EQ(streamed.out, inMemory.out);
    EXPECT_NE(streamed.out.find(" components\n  label    voxels   volume mm3 "), std::string::npos);
    EXPECT_EQ(velk_test::readBytes(dir.file("s.csv")), stats);
    EXPECT_EQ(velk_test::readBytes(dir.file("l.ct")), labels);
    EXPECT_EQ(velk_test::readBytes(dir.file("s.png")), picture);
    // Cleared again so that the next input's first run finds no files to replace.
    std::filesystem::remove(dir.file("l.ct"));
    std::filesystem::remove(dir.file("s.png"));
    std::filesystem::remove(dir.file("s.csv"));
  }
}

}  // namespace

namespace {

// velk-convert through every format and back gives the CT file's bytes; velk-label reads
// any of them and writes labels in the format of their name, streamed or in memory.
TEST(Examples, ConvertBetweenEveryFormatAndLabelAny) {
  TempDir dir;
  ASSERT_EQ(run(std::string(VELK_DEMO) + " " + dir.file("phantom.ct")), 0);
  const std::string convert = VELK_CONVERT;
  // Each file is converted from the one before it, seven steps in all, so a loss in one format
  // carries through to back.ct.
  const char* chain[] = {"phantom.ct", "a.nii", "b.nii.gz", "c.nrrd",
                         "d.nhdr",     "e.mha", "f.mhd",    "back.ct"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    const Outcome o = runIn(dir, convert + " " + chain[i] + " " + chain[i + 1]);
    ASSERT_EQ(o.status, 0) << chain[i] << ": " << o.err;
    EXPECT_NE(o.out.find("96 x 80 x 64 uint16 voxels"), std::string::npos) << o.out;
  }
  // Equal bytes cover the header as well as the voxels, so the voxel sizes must survive the chain
  // too.
  EXPECT_EQ(velk_test::readBytes(dir.file("back.ct")),
            velk_test::readBytes(dir.file("phantom.ct")));
  // RAW needs its dimensions; a signed RAW scan cannot go to CT.
  EXPECT_EQ(runIn(dir, convert + " d.raw x.nii").status, 1);
  writeSignedScan(dir, "head.raw", false);
  // NIfTI can hold signed 16-bit voxels, so this step succeeds and supplies the signed input for
  // the refusal that follows and for the last check.
  EXPECT_EQ(runIn(dir, convert + " --raw16 12 10 --signed head.raw head.nii").status, 0);
  const Outcome refused = runIn(dir, convert + " head.nii head.ct");
  EXPECT_EQ(refused.status, 1);
  // The message has to name the voxel type that CT cannot take.
  EXPECT_NE(refused.err.find("int16"), std::string::npos) << refused.err;

  const std::string label = std::string(VELK_LABEL) + " --threshold 800 ";
  for (const char* options : {"", "--stream "}) {
    // The input is compressed, and the streamed pass has to cope with that as well.
    const Outcome nii = runIn(dir, label + options + "b.nii.gz --labels l.nrrd");
    ASSERT_EQ(nii.status, 0) << nii.err;
    EXPECT_NE(nii.out.find("5 components"), std::string::npos) << nii.out;
    // Taking the labels back to CT lets them be loaded with a fixed voxel type, and shows that the
    // converter reads what velk-label wrote.
    const Outcome back = runIn(dir, convert + " l.nrrd l.ct");
    ASSERT_EQ(back.status, 0) << back.err;
    const velk::ImageC<unsigned int> labels = velk::loadCT<unsigned int>(dir.file("l.ct"));
    // Five components numbered from 1, so the highest label equals their count.
    EXPECT_EQ(*std::max_element(labels.data(), labels.data() + labels.voxelCount()), 5u);
  }
  // No --signed here: the file itself records the type, and the scan gives 2 components as its RAW
  // form does with the option.
  const Outcome signedScan = runIn(dir, std::string(VELK_LABEL) + " --threshold 226 head.nii");
  EXPECT_NE(signedScan.out.find("2 components"), std::string::npos) << signedScan.out;
}

}  // namespace
