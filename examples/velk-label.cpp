// Labels the connected components of the voxels at or above a threshold in a CT or
// RAW volume, prints the largest, writes the labels as a 32-bit CT volume and draws
// one slice as a PNG picture with every component in its own colour.
#include <velk/CTImage.h>
#include <velk/labeling.h>
#include <velk/neighborhoodTools.h>
#include <velk/read.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"

namespace {

const char kUsage[] =
    "usage: velk-label [options] INPUT\n"
    "Labels the connected components of the voxels >= THRESHOLD of INPUT, an 8- or 16-bit\n"
    "CT volume file (or a RAW file with --raw8 / --raw16).\n"
    "  --threshold T       foreground voxels are those >= T (default 1)\n"
    "  --connectivity C    6, 18 or 26 (default 26)\n"
    "  --raw8 X Y Z        INPUT is an 8-bit RAW file of X*Y*Z voxels\n"
    "  --raw16 X Y         INPUT is a host-order 16-bit RAW file of X*Y slices\n"
    "  --labels FILE       labels as a 32-bit CT volume (default labels.ct)\n"
    "  --picture FILE      PNG picture of one slice (default slice.png)\n"
    "  --slice Z           the slice to draw (default: the middle one)\n"
    "  --threads N         label on N threads (default 0: all processors, or VELK_THREADS)\n"
    "  --help              this text\n";

struct Options {
  std::string input, labels = "labels.ct", picture = "slice.png";
  double threshold = 1;
  int connectivity = 26, slice = -1, threads = 0;
  int raw8[3] = {0, 0, 0}, raw16[2] = {0, 0};
};

Options parse(int argc, char** argv) {
  Options o;
  velk_example::Arguments args("velk-label", kUsage, argc, argv);
  const int most = 1 << 30;
  while (args.next()) {
    const std::string& a = args.current();
    if (a == "--threshold") {
      o.threshold = args.number();
    } else if (a == "--threads") {
      o.threads = args.integer(0, 1024);
    } else if (a == "--connectivity") {
      o.connectivity = args.integer(6, 26);
    } else if (a == "--raw8") {
      for (int& d : o.raw8) d = args.integer(1, most);
    } else if (a == "--raw16") {
      for (int& d : o.raw16) d = args.integer(1, most);
    } else if (a == "--labels") {
      o.labels = args.value();
    } else if (a == "--picture") {
      o.picture = args.value();
    } else if (a == "--slice") {
      o.slice = args.integer(0, most);
    } else if (args.isOption()) {
      args.error("unknown option " + a);
    } else if (o.input.empty()) {
      o.input = a;
    } else {
      args.error("one input file only");
    }
  }
  if (o.input.empty()) args.error("no input file");
  if (o.connectivity != 6 && o.connectivity != 18 && o.connectivity != 26)
    args.error("connectivity must be 6, 18 or 26");
  return o;
}

// The volume as float intensities, whatever its file type.
struct Volume {
  velk::numeric_array<int, 3> dim;
  velk::numeric_array<float, 3> voxelSize;
  std::vector<float> values;
};

template <class T>
Volume fromImage(const velk::ImageC<T>& image) {
  Volume v{image.dim(), image.voxelSize(), {}};
  std::size_t n = static_cast<std::size_t>(v.dim[0]) * v.dim[1] * v.dim[2];
  v.values.assign(image.data(), image.data() + n);
  return v;
}

Volume load(const Options& o) {
  if (o.raw8[0] > 0) {
    velk::ImageC<unsigned char> image;
    velk::readRAW(o.input.c_str(), image, o.raw8[0], o.raw8[1], o.raw8[2], 1, 1, 1);
    return fromImage(image);
  }
  if (o.raw16[0] > 0) {
    velk::ImageC<unsigned short> image;
    velk::readRAW(o.input.c_str(), image, o.raw16[0], o.raw16[1], 1, 1, 1);
    return fromImage(image);
  }
  int dim[3], dataType = 0;
  float size[3];
  FILE* file = readCTImageHeader(o.input.c_str(), &dim[0], &dim[1], &dim[2], &dataType, &size[0],
                                 &size[1], &size[2]);
  std::fclose(file);
  if (dataType == 1) {
    velk::ImageC<unsigned char> image;
    velk::readCT(o.input.c_str(), image);
    return fromImage(image);
  }
  if (dataType == 2) {
    velk::ImageC<unsigned short> image;
    velk::readCT(o.input.c_str(), image);
    return fromImage(image);
  }
  std::fprintf(stderr, "velk-label: %s is not an 8- or 16-bit CT volume file\n", o.input.c_str());
  std::exit(1);
}

// ---- A small PNG writer: 8-bit RGB, stored (uncompressed) deflate blocks. ----
std::uint32_t crc32(const unsigned char* data, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

void chunk(FILE* f, const char* type, const std::vector<unsigned char>& data) {
  std::vector<unsigned char> c;
  put32(c, static_cast<std::uint32_t>(data.size()));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  put32(c, crc32(c.data() + 4, c.size() - 4));
  std::fwrite(c.data(), 1, c.size(), f);
}

bool writePng(const std::string& path, int width, int height,
              const std::vector<unsigned char>& rgb) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::fwrite(signature, 1, 8, f);
  std::vector<unsigned char> header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit, RGB, deflate, no filter, no interlace
  chunk(f, "IHDR", header);

  std::vector<unsigned char> raw;  // each row: filter byte 0, then the pixels
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + 3 * y * width, rgb.begin() + 3 * (y + 1) * width);
  }
  std::vector<unsigned char> z = {0x78, 0x01};
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t pos = 0; pos < raw.size() || pos == 0; pos += 65535) {
    std::size_t len = std::min<std::size_t>(65535, raw.size() - pos);
    bool last = pos + len >= raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(len & 0xFF);
    z.push_back(len >> 8);
    z.push_back(~len & 0xFF);
    z.push_back((~len >> 8) & 0xFF);
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + len);
    if (last) break;
  }
  put32(z, (b << 16) | a);
  chunk(f, "IDAT", z);
  chunk(f, "IEND", {});
  return std::fclose(f) == 0;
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

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const Volume volume = load(o);
  const int dimX = volume.dim[0], dimY = volume.dim[1], dimZ = volume.dim[2];
  const std::size_t n = volume.values.size();

  auto* maskVoxels = new unsigned char[n];
  for (std::size_t i = 0; i < n; ++i) maskVoxels[i] = volume.values[i] >= o.threshold;
  velk::ImageC<unsigned char> mask;
  mask.init(maskVoxels, volume.dim, volume.voxelSize);
  const velk::Neighborhood& nb = o.connectivity == 6    ? velk::N6
                                 : o.connectivity == 18 ? velk::N18
                                                        : velk::N26;
  velk::ImageC<unsigned int> labels;
  const int k = velk::labelComponents(mask, nb, labels, o.threads);

  std::vector<std::size_t> sizes(static_cast<std::size_t>(k) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++sizes[labels.data()[i]];
  std::vector<std::pair<std::size_t, int>> order;
  for (int l = 1; l <= k; ++l) order.push_back({sizes[l], l});
  std::sort(order.begin(), order.end(), [](auto a, auto b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::printf("%s: %d x %d x %d voxels, threshold %g, %d-connectivity\n", o.input.c_str(), dimX,
              dimY, dimZ, o.threshold, o.connectivity);
  std::printf("%d components\n", k);
  if (k > 0) std::printf("  label    voxels\n");
  for (std::size_t i = 0; i < order.size() && i < 10; ++i)
    std::printf("  %5d  %8zu\n", order[i].second, order[i].first);

  if (writeCTImage32(o.labels.c_str(), labels.data(), dimX, dimY, dimZ, volume.voxelSize[0],
                     volume.voxelSize[1], volume.voxelSize[2]) != 1) {
    std::fprintf(stderr, "velk-label: could not write %s\n", o.labels.c_str());
    return 1;
  }
  std::printf("labels written to %s\n", o.labels.c_str());

  if (dimX > 0 && dimY > 0 && dimZ > 0) {
    const int z = o.slice >= 0 ? std::min(o.slice, dimZ - 1) : dimZ / 2;
    const std::size_t base = static_cast<std::size_t>(z) * dimX * dimY;
    float lo = volume.values[base], hi = lo;
    for (std::size_t i = 0; i < static_cast<std::size_t>(dimX) * dimY; ++i) {
      lo = std::min(lo, volume.values[base + i]);
      hi = std::max(hi, volume.values[base + i]);
    }
    std::vector<unsigned char> rgb(3 * static_cast<std::size_t>(dimX) * dimY);
    for (std::size_t i = 0; i < static_cast<std::size_t>(dimX) * dimY; ++i) {
      unsigned label = labels.data()[base + i];
      std::array<unsigned char, 3> c;
      if (label != 0) {
        c = colour(label);
      } else {
        auto g = static_cast<unsigned char>(
            hi > lo ? 60.0 * (volume.values[base + i] - lo) / (hi - lo) : 0);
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
    if (!writePng(o.picture, dimX * zoom, dimY * zoom, big)) {
      std::fprintf(stderr, "velk-label: could not write %s\n", o.picture.c_str());
      return 1;
    }
    std::printf("slice %d drawn in %s\n", z, o.picture.c_str());
  }
  return 0;
}
