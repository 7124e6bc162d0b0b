// Labels the connected components of the voxels at or above a threshold in a volume
// file (CT, NIfTI, NRRD, MetaImage, RAW) and prints the largest; on request, writes the
// labels (32-bit, as NIfTI, NRRD or MetaImage by the name's extension, else CT, with the
// input's geometry) and draws one slice as a PNG picture with every component in its
// own colour.
// With --stream the volume is labelled slice by slice from its file (velk::labelFile)
// and never held in memory. The components can be filtered by size, and their
// statistics (voxels, volume, box, centroid) printed and written as a CSV table.
#include <velk/labelFile.h>
#include <velk/labeling.h>
#include <velk/neighborhoodTools.h>
#include <velk/sliceStream.h>
#include <velk/statistics.h>
#include <velk/threshold.h>
#include <velk/volumeFile.h>
#include <velk/volumeReader.h>
#include <velk/write.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "outputs.h"
#include "png.h"
#include "volume.h"

namespace {

const char kProgram[] = "velk-label";
const char kUsage[] =
    "usage: velk-label [options] INPUT\n"
    "Labels the connected components of the voxels >= THRESHOLD of INPUT, a volume\n"
    "file (.ct, .nii, .nii.gz, .nrrd, .nhdr, .mha, .mhd; another name is read as CT; a\n"
    "RAW file with --raw8 / --raw16), and prints the largest. It writes files only\n"
    "where --labels and --picture say.\n"
    "  --threshold T       foreground voxels are those >= T (default 1)\n"
    "  --connectivity C    6, 18 or 26 (default 26)\n" VELK_EXAMPLE_VOLUME_OPTIONS
    "  --labels FILE       write the 32-bit labels to FILE: NIfTI (.nii, .nii.gz), NRRD\n"
    "                      (.nrrd) or MetaImage (.mha) by its name, else a CT volume\n"
    "  --picture FILE      draw one slice as a PNG picture in FILE\n"
    "  --min-voxels M      drop the components of fewer than M voxels\n"
    "  --largest K         keep the K largest components only\n"
    "  --stats FILE        write every component's statistics as a CSV table to FILE\n"
    "  --slice Z           the slice to draw (default: the middle one)\n"
    "  --stream            label slice by slice from the file, for volumes larger than\n"
    "                      memory (needs --labels, which it writes and reads back)\n"
    "  --threads N         label on N threads (default 0: all processors, or VELK_THREADS)\n"
    "  --help              this text\n"
    "An existing FILE is replaced, and the program says so.\n" VELK_EXAMPLE_VOLUME_NOTE;

// The largest dimension a CT file can hold.
const int kMostCT = 65535;

// Whether labels written to `path` go to a CT file: any name but those of the formats
// with geometry.
bool isCTName(const std::string& path) {
  std::string lower = path;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* suffix : {".nii", ".nii.gz", ".nrrd", ".nhdr", ".mha", ".mhd"}) {
    const std::size_t n = std::strlen(suffix);
    if (lower.size() >= n && lower.compare(lower.size() - n, n, suffix) == 0) return false;
  }
  return true;
}

struct Options {
  velk_example::VolumeInput input;
  std::string labels, picture, stats;     // empty: not written
  long long minVoxels = 0, largest = -1;  // 0, -1: not asked for
  double threshold = 1;
  int connectivity = 26, threads = 0;
  bool sliceGiven = false;
  int slice = 0;
  bool stream = false;
};

Options parse(int argc, char** argv) {
  Options o;
  velk_example::Arguments args(kProgram, kUsage, argc, argv);
  while (args.next()) {
    const std::string& a = args.current();
    if (a == "--threshold") {
      o.threshold = args.number();
    } else if (a == "--threads") {
      o.threads = args.integer(0, 1024);
    } else if (a == "--connectivity") {
      o.connectivity = args.integer(6, 26);
    } else if (o.input.take(args)) {
    } else if (a == "--labels") {
      o.labels = args.value();
    } else if (a == "--min-voxels") {
      o.minVoxels = args.integer(0, 1 << 30);
    } else if (a == "--largest") {
      o.largest = args.integer(0, 1 << 30);
    } else if (a == "--stats") {
      o.stats = args.value();
    } else if (a == "--stream") {
      o.stream = true;
    } else if (a == "--picture") {
      o.picture = args.value();
    } else if (a == "--slice") {
      // Checked against the volume's slices once it is read.
      o.slice = args.integer(-(1 << 30), 1 << 30);
      o.sliceGiven = true;
    } else if (args.isOption()) {
      args.error("unknown option " + a);
    } else if (o.input.path.empty()) {
      o.input.path = a;
    } else {
      args.error("one input file only");
    }
  }
  o.input.check(args);
  if (o.stream && o.labels.empty()) args.error("--stream writes the labels: give --labels FILE");
  if (!o.stats.empty() && (o.stats == o.labels || o.stats == o.picture))
    args.error("--stats names the file of --labels or --picture");
  if (!o.labels.empty() && o.labels == o.picture)
    args.error("--labels and --picture name the same file");
  if (o.connectivity != 6 && o.connectivity != 18 && o.connectivity != 26)
    args.error("connectivity must be 6, 18 or 26");
  if (!o.labels.empty() && isCTName(o.labels) && o.input.raw8[0] > 0 &&
      std::max({o.input.raw8[0], o.input.raw8[1], o.input.raw8[2]}) > kMostCT)
    args.error("--labels: a CT file holds at most 65535 voxels along each axis");
  return o;
}

// What the volume allows of the options, checked before the labelling starts.
void checkAgainstVolume(const Options& o, const velk::numeric_array<int, 3>& dim) {
  if (!o.labels.empty() && isCTName(o.labels) && std::max({dim[0], dim[1], dim[2]}) > kMostCT) {
    std::fprintf(stderr,
                 "%s: the labels of %d x %d x %d voxels cannot be written: a CT file holds at "
                 "most 65535 voxels along each axis\n",
                 kProgram, dim[0], dim[1], dim[2]);
    std::exit(1);
  }
  if (!o.picture.empty() && (dim[0] <= 0 || dim[1] <= 0 || dim[2] <= 0)) {
    std::fprintf(stderr, "%s: --picture: the volume is empty, there is no slice to draw\n",
                 kProgram);
    std::exit(1);
  }
  if (o.sliceGiven && (o.slice < 0 || o.slice >= dim[2]))
    velk_example::usageError(kProgram, kUsage,
                             dim[2] > 0 ? "--slice takes a whole number from 0 to " +
                                              std::to_string(dim[2] - 1) + ", the volume's slices"
                                        : std::string("--slice: the volume has no slices"));
}

// A bright colour of its own for each label, background in grey.
std::array<unsigned char, 3> colour(unsigned label) {
  double hue = std::fmod(label * 0.618033988749895, 1.0) * 6.0;
  double f = hue - std::floor(hue);
  double rgb[6][3] = {{1, f, 0}, {1 - f, 1, 0}, {0, 1, f}, {0, 1 - f, 1}, {f, 0, 1}, {1, 0, 1 - f}};
  const double* c = rgb[static_cast<int>(hue) % 6];
  return {static_cast<unsigned char>(55 + 200 * c[0]), static_cast<unsigned char>(55 + 200 * c[1]),
          static_cast<unsigned char>(55 + 200 * c[2])};
}

// Writes a slice of dimX·dimY voxels (`values`, and their `labels`) as a PNG picture:
// components in their colours, the background in dark grey levels. False when the
// file cannot be written.
bool drawSlice(const std::string& path, int dimX, int dimY, const float* values,
               const unsigned int* labels) {
  const std::size_t area = static_cast<std::size_t>(dimX) * dimY;
  float lo = values[0], hi = lo;
  for (std::size_t i = 0; i < area; ++i) {
    lo = std::min(lo, values[i]);
    hi = std::max(hi, values[i]);
  }
  std::vector<unsigned char> rgb(3 * area);
  for (std::size_t i = 0; i < area; ++i) {
    unsigned label = labels[i];
    std::array<unsigned char, 3> c;
    if (label != 0) {
      c = colour(label);
    } else {
      auto g = static_cast<unsigned char>(hi > lo ? 60.0 * (values[i] - lo) / (hi - lo) : 0);
      c = {g, g, g};
    }
    std::copy(c.begin(), c.end(), rgb.begin() + 3 * i);
  }
  // Small slices are enlarged (each voxel a square of pixels) so that they can be seen.
  const int zoom = std::max(1, 384 / std::max(dimX, dimY));
  std::vector<unsigned char> big(rgb.size() * zoom * zoom);
  for (int y = 0; y < dimY * zoom; ++y)
    for (int x = 0; x < dimX * zoom; ++x)
      std::copy_n(rgb.begin() + 3 * ((y / zoom) * static_cast<std::size_t>(dimX) + x / zoom), 3,
                  big.begin() + 3 * (static_cast<std::size_t>(y) * dimX * zoom + x));
  return velk_example::writePng(path, dimX * zoom, dimY * zoom, big);
}

// Prints the volume's line, the component count and the ten largest components with
// their volumes, boxes and centroids.
void report(const Options& o, const velk::numeric_array<int, 3>& dim,
            const velk::ComponentStatistics& s) {
  const std::size_t k = s.components;
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  for (std::size_t l = 1; l <= k; ++l) order.push_back({s.voxelCount[l], l});
  std::sort(order.begin(), order.end(), [](auto a, auto b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::printf("%s: %d x %d x %d voxels, threshold %g, %d-connectivity\n", o.input.path.c_str(),
              dim[0], dim[1], dim[2], o.threshold, o.connectivity);
  std::printf("%llu components\n", static_cast<unsigned long long>(k));
  if (k > 0)
    std::printf(
        "  label    voxels   volume mm3    x from-to    y from-to    z from-to   "
        "centroid x, y, z (mm)\n");
  for (std::size_t i = 0; i < order.size() && i < 10; ++i) {
    const std::size_t l = order[i].second;
    const auto &lo = s.boxMin[l], &hi = s.boxMax[l];
    const auto& c = s.physicalCentroid[l];
    std::printf("  %5llu  %8llu  %11.2f   %5d-%-5d  %5d-%-5d  %5d-%-5d  %9.2f %9.2f %9.2f\n",
                static_cast<unsigned long long>(l), static_cast<unsigned long long>(order[i].first),
                s.volume[l], lo[0], hi[0], lo[1], hi[1], lo[2], hi[2], c[0], c[1], c[2]);
  }
}

// Writes every component's row of `s` to --stats as CSV; false when it cannot.
bool writeStats(const std::string& path, const velk::ComponentStatistics& s) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f,
               "label,voxels,volume_mm3,min_x,min_y,min_z,max_x,max_y,max_z,centroid_x_mm,"
               "centroid_y_mm,centroid_z_mm,touches_border\n");
  for (std::size_t l = 1; l <= s.components; ++l) {
    const auto &lo = s.boxMin[l], &hi = s.boxMax[l];
    const auto& c = s.physicalCentroid[l];
    std::fprintf(f, "%zu,%llu,%.9g,%d,%d,%d,%d,%d,%d,%.9g,%.9g,%.9g,%d\n", l,
                 static_cast<unsigned long long>(s.voxelCount[l]), s.volume[l], lo[0], lo[1], lo[2],
                 hi[0], hi[1], hi[2], c[0], c[1], c[2], s.touchesBorder[l]);
  }
  return std::fclose(f) == 0;
}

// Writes --stats when asked for; false (after a message) when it cannot.
bool statsWritten(const Options& o, const velk::ComponentStatistics& s, bool existed) {
  if (o.stats.empty()) return true;
  if (!writeStats(o.stats, s)) {
    std::fprintf(stderr, "%s: could not write %s\n", kProgram, o.stats.c_str());
    return false;
  }
  std::printf("statistics written to %s%s\n", o.stats.c_str(), velk_example::replacedNote(existed));
  return true;
}

// ---- --stream: the volume from its file, slice by slice. ----

// Slice z of a slice reader as float intensities; T is the voxel type of its slices.
template <class T, class Reader>
std::vector<float> sliceValues(Reader& reader, int z) {
  std::vector<T> voxels(reader.info().sliceBytes() / sizeof(T));
  reader.read(z, voxels.data());
  return std::vector<float>(voxels.begin(), voxels.end());
}

// Slice z of the input as float intensities.
std::vector<float> inputSlice(const velk_example::VolumeInput& in, int z) {
  if (in.raw8[0] > 0) {
    velk::RAWSliceReader reader(in.path, in.raw8[0], in.raw8[1], 1);
    return sliceValues<unsigned char>(reader, z);
  }
  if (in.raw16[0] > 0) {
    velk::RAWSliceReader reader(in.path, in.raw16[0], in.raw16[1], in.swapBytes ? -2 : 2);
    return in.isSigned ? sliceValues<short>(reader, z) : sliceValues<unsigned short>(reader, z);
  }
  const std::unique_ptr<velk::SliceReader> reader = velk_example::openInput(in.path);
  return velk::visit(reader->info().type,
                     [&](auto zero) { return sliceValues<decltype(zero)>(*reader, z); });
}

// The dimensions of the input as its slice reader measures them. An 8-bit RAW file
// must hold exactly the slices --raw8 names: the labelling takes every whole slice.
velk::numeric_array<int, 3> streamDimensions(const velk_example::VolumeInput& in) {
  if (in.raw8[0] == 0 && in.raw16[0] == 0) {
    const velk::VolumeDescription d = velk_example::openInput(in.path)->info();
    return {d.dimX, d.dimY, d.dimZ};
  }
  velk::VolumeInfo info;
  if (in.raw8[0] > 0) {
    info = velk::RAWSliceReader(in.path, in.raw8[0], in.raw8[1], 1).info();
    if (info.dimZ != in.raw8[2]) {
      std::fprintf(stderr,
                   "%s: --stream labels every slice of %s: it holds %d slices of %d x %d "
                   "voxels, not %d\n",
                   kProgram, in.path.c_str(), info.dimZ, in.raw8[0], in.raw8[1], in.raw8[2]);
      std::exit(1);
    }
  } else {
    info = velk::RAWSliceReader(in.path, in.raw16[0], in.raw16[1], 2).info();
  }
  return {info.dimX, info.dimY, info.dimZ};
}

// The components --min-voxels and --largest keep, as the labelling keeps them (--largest 0
// keeps none).
velk::LabelOptions kept(const Options& o) {
  velk::LabelOptions keep;
  keep.minVoxels = static_cast<std::uint64_t>(o.minVoxels);
  if (o.largest >= 0) keep.largest = static_cast<std::size_t>(o.largest);
  return keep;
}

// Labels with velk::labelFile into --labels, reports, and draws the --picture slice
// from the input and the label file. Errors end the program with status 1.
int labelStreamed(const Options& o, const velk::Neighborhood& nb, bool labelsExisted,
                  bool pictureExisted, bool statsExisted) {
  try {
    const velk::numeric_array<int, 3> dim = streamDimensions(o.input);
    checkAgainstVolume(o, dim);
    const velk_example::VolumeInput& in = o.input;
    const double lower = o.threshold, upper = std::numeric_limits<double>::infinity();
    velk::ComponentStatistics statistics;
    velk::LabelFileOptions options;
    options.statistics = &statistics;
    const velk::LabelOptions keep = kept(o);
    options.minVoxels = keep.minVoxels;
    options.largest = keep.largest;
    if (in.raw8[0] > 0 || in.raw16[0] > 0) {
      const bool wide = in.raw16[0] > 0;
      velk::RAWVolume raw{in.path,
                          wide ? in.raw16[0] : in.raw8[0],
                          wide ? in.raw16[1] : in.raw8[1],
                          wide ? (in.swapBytes ? -2 : 2) : 1,
                          in.isSigned,
                          in.voxelSize};
      velk::labelFile(raw, o.labels, lower, upper, nb, nullptr, options);
    } else {
      const std::unique_ptr<velk::SliceReader> reader = velk_example::openInput(in.path);
      velk::labelFile(*reader, o.labels, lower, upper, nb, nullptr, options);
    }
    report(o, dim, statistics);
    std::printf("labels written to %s%s\n", o.labels.c_str(),
                velk_example::replacedNote(labelsExisted));
    if (!statsWritten(o, statistics, statsExisted)) return 1;
    if (!o.picture.empty()) {
      const int z = o.sliceGiven ? o.slice : dim[2] / 2;
      const std::unique_ptr<velk::SliceReader> labels = velk_example::openInput(o.labels);
      std::vector<unsigned int> slice(labels->info().sliceBytes() / sizeof(unsigned int));
      labels->read(z, slice.data());
      if (!drawSlice(o.picture, dim[0], dim[1], inputSlice(in, z).data(), slice.data())) {
        std::fprintf(stderr, "%s: could not write %s\n", kProgram, o.picture.c_str());
        return 1;
      }
      std::printf("slice %d drawn in %s%s\n", z, o.picture.c_str(),
                  velk_example::replacedNote(pictureExisted));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const bool labelsExisted = velk_example::exists(o.labels);
  const bool pictureExisted = velk_example::exists(o.picture);
  if (!o.labels.empty()) velk_example::requireWritable(kProgram, o.labels, o.input.path);
  if (!o.picture.empty()) velk_example::requireWritable(kProgram, o.picture, o.input.path);
  const bool statsExisted = velk_example::exists(o.stats);
  if (!o.stats.empty()) velk_example::requireWritable(kProgram, o.stats, o.input.path);
  const velk::Neighborhood& nb = o.connectivity == 6    ? velk::N6
                                 : o.connectivity == 18 ? velk::N18
                                                        : velk::N26;
  if (o.stream) return labelStreamed(o, nb, labelsExisted, pictureExisted, statsExisted);
  const velk_example::Volume volume = velk_example::loadVolume(o.input, kProgram);
  checkAgainstVolume(o, volume.dim);
  const int dimX = volume.dim[0], dimY = volume.dim[1], dimZ = volume.dim[2];
  velk::ImageC<float> values;
  values.init(const_cast<float*>(volume.values.data()), volume.dim, volume.voxelSize,
              velk::Allocation::Borrowed);
  const velk::ImageC<unsigned char> mask =
      velk::threshold(values, o.threshold, std::numeric_limits<double>::infinity(), o.threads);
  velk::ImageC<unsigned int> labels;
  // The filters are applied as the components are numbered: the labels are written once.
  const std::size_t k =
      static_cast<std::size_t>(velk::labelComponents(mask, nb, labels, o.threads, kept(o)));
  const velk::ComponentStatistics statistics =
      velk::componentStatistics(labels, k, velk::StatisticsOptions{}, o.threads);
  report(o, volume.dim, statistics);

  if (!o.labels.empty() && !isCTName(o.labels)) {
    try {
      velk::saveVolume(o.labels, labels, volume.geometry);
    } catch (const velk::FileError& e) {
      std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
      return 1;
    }
    std::printf("labels written to %s%s\n", o.labels.c_str(),
                velk_example::replacedNote(labelsExisted));
  } else if (!o.labels.empty()) {
    if (velk::writeCT(o.labels.c_str(), labels) != 1) {
      std::fprintf(stderr, "%s: could not write %s\n", kProgram, o.labels.c_str());
      return 1;
    }
    std::printf("labels written to %s%s\n", o.labels.c_str(),
                velk_example::replacedNote(labelsExisted));
  }
  if (!statsWritten(o, statistics, statsExisted)) return 1;
  if (!o.picture.empty()) {
    const int z = o.sliceGiven ? o.slice : dimZ / 2;
    const std::size_t base = static_cast<std::size_t>(z) * dimX * dimY;
    if (!drawSlice(o.picture, dimX, dimY, volume.values.data() + base, labels.data() + base)) {
      std::fprintf(stderr, "%s: could not write %s\n", kProgram, o.picture.c_str());
      return 1;
    }
    std::printf("slice %d drawn in %s%s\n", z, o.picture.c_str(),
                velk_example::replacedNote(pictureExisted));
  }
  return 0;
}
