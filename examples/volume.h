// The input volume of the example programs: a volume file of any format and voxel type
// (velk::loadVolume: CT, NIfTI, NRRD, MetaImage by extension; a file of another name is
// read as CT), or an 8- or 16-bit RAW file described on the command line (velk::readRAW),
// handed on as float intensities with its geometry.
#ifndef VELK_EXAMPLES_VOLUME_H
#define VELK_EXAMPLES_VOLUME_H

#include <velk/CTImage.h>
#include <velk/load.h>
#include <velk/read.h>
#include <velk/volumeFile.h>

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
  "                      this machine's (big-endian files on a PC)\n"                   \
  "  --voxel-size X Y Z  with --raw8 or --raw16: the voxel sizes in mm along x, y, z\n" \
  "                      (default 1 1 1; other formats carry their own)\n"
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
  velk::numeric_array<float, 3> voxelSize = {1.f, 1.f, 1.f};  // of a RAW input, mm
  bool voxelSizeGiven = false;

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
    } else if (a == "--voxel-size") {
      for (int i = 0; i < 3; ++i) {
        const double size = args.number();
        if (!(size > 0 && size < 1e30)) args.error("--voxel-size takes three sizes above 0");
        voxelSize[i] = static_cast<float>(size);
      }
      voxelSizeGiven = true;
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
    if (voxelSizeGiven && raw8[0] == 0 && raw16[0] == 0)
      args.error("--voxel-size applies to RAW input (--raw8, --raw16) only: " + path +
                 " carries its own voxel sizes");
  }
};

struct Volume {
  velk::numeric_array<int, 3> dim;
  velk::numeric_array<float, 3> voxelSize;
  std::vector<float> values;  // dim[0]·dim[1]·dim[2], x fastest
  velk::VolumeGeometry geometry;
};

template <class T>
Volume toVolume(const velk::ImageC<T>& image) {
  return {image.dim(),
          image.voxelSize(),
          std::vector<float>(image.data(), image.data() + image.voxelCount()),
          {}};
}

// The slice reader of a volume file: its format by extension, CT for any other name.
inline std::unique_ptr<velk::SliceReader> openInput(const std::string& path) {
  try {
    return velk::openVolume(path);
  } catch (const velk::FileError& error) {
    if (error.kind() != velk::FileErrorKind::UnknownFormat) throw;
  }
  return velk::openCTVolume(path);
}

// Reads the volume; a missing or bad file ends the program with status 1 after the
// library's message.
inline Volume loadVolume(const VolumeInput& in, const char* program) {
  const char* path = in.path.c_str();
  if (in.raw8[0] > 0) {
    velk::ImageC<unsigned char> image;
    velk::readRAW(path, image, in.raw8[0], in.raw8[1], in.raw8[2], in.voxelSize[0], in.voxelSize[1],
                  in.voxelSize[2]);
    return toVolume(image);
  }
  if (in.raw16[0] > 0) {
    const velk::ByteOrder order = in.swapBytes ? velk::ByteOrder::Reversed : velk::ByteOrder::Host;
    if (in.isSigned) {
      velk::ImageC<short> image;
      velk::readRAW(path, image, in.raw16[0], in.raw16[1], in.voxelSize[0], in.voxelSize[1],
                    in.voxelSize[2], order);
      return toVolume(image);
    }
    velk::ImageC<unsigned short> image;
    velk::readRAW(path, image, in.raw16[0], in.raw16[1], in.voxelSize[0], in.voxelSize[1],
                  in.voxelSize[2], order);
    return toVolume(image);
  }
  // A file of a known format; a bad one ends the program with the library's message.
  try {
    try {
      const velk::Volume file = velk::loadVolume(path);
      Volume volume = std::visit([](const auto& image) { return toVolume(image); }, file.image);
      volume.geometry = file.geometry;
      return volume;
    } catch (const velk::FileError& error) {
      if (error.kind() != velk::FileErrorKind::UnknownFormat) throw;
    }
    return std::visit([](const auto& image) { return toVolume(image); }, velk::loadCT(path));
  } catch (const velk::FileError& error) {
    std::fprintf(stderr, "%s: %s\n", program, error.what());
    std::exit(error.status() == 255 ? 1 : error.status());
  }
}

}  // namespace velk_example

#endif  // VELK_EXAMPLES_VOLUME_H
