// The body of the NRRD and MetaImage fuzz targets. The input is a 16-bit length, that
// many bytes of header file and the rest as the data file "data.raw" beside it (which a
// detached header may name). A file that opens must describe a volume that can be read
// to its end with finite, positive voxel sizes and unit axes; any other outcome must be
// a velk::FileError.
#ifndef VELK_FUZZ_TEXT_VOLUME_FUZZ_H
#define VELK_FUZZ_TEXT_VOLUME_FUZZ_H

#include <velk/volumeReader.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace velk_fuzz {

// "data.raw" in the scratch folder (fuzz/run gives every target a folder of its own),
// removed at exit.
class DataFile {
 public:
  DataFile() {
    const char* dir = std::getenv("TMPDIR");
    _path = std::string(dir ? dir : "/tmp") + "/data.raw";
  }
  ~DataFile() { std::remove(_path.c_str()); }
  void write(const void* data, std::size_t size) {
    FILE* file = std::fopen(_path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    if (std::fclose(file) != 0) std::abort();
  }

 private:
  std::string _path;
};

inline void fuzzTextVolume(const std::uint8_t* data, std::size_t size, ScratchFile& header,
                           DataFile& payload) {
  Input input(data, size);
  std::size_t headerBytes = input.take<std::uint16_t>();
  if (headerBytes > input.size()) headerBytes = input.size();
  const char* path = header.write(input.data(), headerBytes);
  payload.write(input.data() + headerBytes, input.size() - headerBytes);
  std::unique_ptr<velk::SliceReader> reader;
  try {
    reader = velk::openVolume(path);
  } catch (const velk::FileError&) {
    return;
  }
  const velk::VolumeDescription& d = reader->info();
  VELK_FUZZ_CHECK(d.dimX >= 1 && d.dimY >= 1 && d.dimZ >= 1);
  for (int a = 0; a < 3; ++a) {
    VELK_FUZZ_CHECK(std::isfinite(d.voxelSize[a]) && d.voxelSize[a] >= 0);
    double length = 0;
    for (int c = 0; c < 3; ++c) length += d.geometry.direction[c][a] * d.geometry.direction[c][a];
    VELK_FUZZ_CHECK(std::fabs(length - 1) < 1e-9 && std::isfinite(d.geometry.origin[a]));
  }
  // Uncompressed voxels must lie in the input; compressed ones are at most 1032 times it.
  VELK_FUZZ_CHECK(d.sliceBytes() <= size * 1032 + 1);
  std::vector<unsigned char> slice(d.sliceBytes());
  try {
    for (int z = d.dimZ - 1; z >= 0; --z) reader->read(z, slice.data());
    if (productFits(kMaxBytes, d.sliceBytes(), static_cast<std::size_t>(d.dimZ))) {
      std::vector<unsigned char> whole(d.sliceBytes() * static_cast<std::size_t>(d.dimZ));
      reader->readSlices(0, d.dimZ, whole.data());
    }
  } catch (const velk::FileError&) {
    VELK_FUZZ_CHECK(false);  // a volume that opened could not be read
  }
}

}  // namespace velk_fuzz

#endif  // VELK_FUZZ_TEXT_VOLUME_FUZZ_H
