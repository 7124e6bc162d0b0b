// The input volume of the example programs: a CT file of any voxel type, or an 8- or
// 16-bit RAW file described on the command line, read through velk::readCT and
// velk::readRAW and handed on as float intensities.
#ifndef VELK_EXAMPLES_VOLUME_H
#define VELK_EXAMPLES_VOLUME_H

#include <velk/CTImage.h>
#include <velk/read.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"

// Usage lines of the options VolumeInput::take reads, and the note that goes with them,
// for the programs' usage texts.
#define VELK_EXAMPLE_VOLUME_OPTIONS                                                     \
  "  --raw8 X Y Z        INPUT is an 8-bit RAW file of X*Y*Z voxels\n"                  \
  "  --raw16 X Y         INPUT is a 16-bit RAW file of slices of X*Y voxels\n"          \
  "  --signed            with --raw16: the voxels are signed (CT scans in Hounsfield\n" \
  "                      units, where air is -1000), not unsigned\n"                    \
  "  --swap-bytes        with --raw16: the voxels are in the other byte order than\n"   \
  "                      this machine's (big-endian files on a PC)\n"
#define VELK_EXAMPLE_VOLUME_NOTE                                                      \
  "16-bit CT files are unsigned by their format. A RAW file records nothing about\n"  \
  "itself: its voxels are what --signed and --swap-bytes say (unsigned, host order\n" \
  "without them).\n"

namespace velk_example {

struct VolumeInput {
  std::string path;
  int raw8[3] = {0, 0, 0};
  int raw16[2] = {0, 0};
  bool isSigned = false;
  bool swapBytes = false;

  // Reads the option at `args` when it is one of the above; false when it is not.
  bool take(Arguments& args) {
    const int most = 1 << 30;
    const std::string& a = args.current();
    if (a == "--raw8") {
      for (int& d : raw8) d = args.integer(1, most);
    } else if (a == "--raw16") {
      for (int& d : raw16) d = args.integer(1, most);
    } else if (a == "--signed") {
      isSigned = true;
    } else if (a == "--swap-bytes") {
      swapBytes = true;
    } else {
      return false;
    }
    return true;
  }

  // Checks the options together once all are read.
  void check(const Arguments& args) const {
    if (path.empty()) args.error("no input file");
    if (raw8[0] > 0 && raw16[0] > 0) args.error("--raw8 and --raw16 exclude each other");
    if ((isSigned || swapBytes) && raw16[0] == 0)
      args.error(std::string(isSigned ? "--signed" : "--swap-bytes") +
                 " applies to 16-bit RAW input (--raw16) only: 16-bit CT files are unsigned");
  }
};

struct Volume {
  velk::numeric_array<int, 3> dim;
  velk::numeric_array<float, 3> voxelSize;
  std::vector<float> values;  // dim[0]·dim[1]·dim[2], x fastest
};

template <class T>
Volume toVolume(const velk::ImageC<T>& image) {
  return {image.dim(), image.voxelSize(),
          std::vector<float>(image.data(), image.data() + image.voxelCount())};
}

template <class T>
Volume loadCT(const char* path) {
  velk::ImageC<T> image;
  velk::readCT(path, image);
  return toVolume(image);
}

// Reads the volume; a file of no known CT type ends the program with status 1 (the
// library's readers end it on missing or broken files).
inline Volume loadVolume(const VolumeInput& in, const char* program) {
  const char* path = in.path.c_str();
  if (in.raw8[0] > 0) {
    velk::ImageC<unsigned char> image;
    velk::readRAW(path, image, in.raw8[0], in.raw8[1], in.raw8[2], 1, 1, 1);
    return toVolume(image);
  }
  if (in.raw16[0] > 0) {
    const velk::ByteOrder order = in.swapBytes ? velk::ByteOrder::Reversed : velk::ByteOrder::Host;
    if (in.isSigned) {
      velk::ImageC<short> image;
      velk::readRAW(path, image, in.raw16[0], in.raw16[1], 1, 1, 1, order);
      return toVolume(image);
    }
    velk::ImageC<unsigned short> image;
    velk::readRAW(path, image, in.raw16[0], in.raw16[1], 1, 1, 1, order);
    return toVolume(image);
  }
  int d[3], dataType = 0;
  float s[3];
  std::fclose(readCTImageHeader(path, &d[0], &d[1], &d[2], &dataType, &s[0], &s[1], &s[2]));
  switch (dataType) {
    case 1:
      return loadCT<unsigned char>(path);
    case 2:
      return loadCT<unsigned short>(path);
    case 3:
      return loadCT<unsigned int>(path);
    case 4:
      return loadCT<float>(path);
    case 5:
      return loadCT<double>(path);
    default:
      std::fprintf(stderr, "%s: %s is a CT file of an unknown voxel type\n", program, path);
      std::exit(1);
  }
}

}  // namespace velk_example

#endif  // VELK_EXAMPLES_VOLUME_H
