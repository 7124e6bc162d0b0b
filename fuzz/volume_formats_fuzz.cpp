// openVolume and loadVolume on a TIFF file or a Zarr array made of the input: byte 0
// chooses. For TIFF the rest is the file; for Zarr the rest is split at its first NUL
// byte into the array's .zarray text and its first chunk (0.0.0). Whatever the file
// says, the library must refuse it with a FileError or give a volume the file backs, with
// positive finite voxel sizes, and every way of reading it ends with voxels or a
// FileError.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include "fuzz_support.h"

namespace {

velk_fuzz::ScratchFile tiff("volume.tif");
velk_fuzz::ScratchFile zarr("volume.zarr");

// The Zarr folder of `header` and `chunk`.
const char* writeZarr(const std::uint8_t* header, std::size_t headerBytes,
                      const std::uint8_t* chunk, std::size_t chunkBytes) {
  const std::string folder = zarr.path();
  mkdir(folder.c_str(), 0700);
  for (const auto& [name, data, bytes] :
       {std::tuple<const char*, const std::uint8_t*, std::size_t>{"/.zarray", header, headerBytes},
        {"/0.0.0", chunk, chunkBytes}}) {
    FILE* file = std::fopen((folder + name).c_str(), "wb");
    if (file == nullptr) std::abort();
    if (bytes > 0 && std::fwrite(data, 1, bytes, file) != bytes) std::abort();
    if (std::fclose(file) != 0) std::abort();
  }
  return zarr.path();
}

// Removes the Zarr folder at exit.
struct ZarrCleanup {
  ~ZarrCleanup() {
    const std::string folder = zarr.path();
    std::remove((folder + "/.zarray").c_str());
    std::remove((folder + "/0.0.0").c_str());
    rmdir(folder.c_str());
  }
} cleanup;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const char* path;
  if (data[0] & 1) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data + 1, 0, size - 1));
    const std::size_t header = end == nullptr ? size - 1 : std::size_t(end - (data + 1));
    const std::size_t rest = end == nullptr ? 0 : size - 2 - header;
    path = writeZarr(data + 1, header, end == nullptr ? nullptr : end + 1, rest);
  } else {
    path = tiff.write(data + 1, size - 1);
  }
  std::unique_ptr<velk::SliceReader> reader;
  try {
    reader = velk::openVolume(path);
  } catch (const velk::FileError&) {
    return 0;
  }
  const velk::VolumeDescription& d = reader->info();
  for (int c = 0; c < 3; ++c) VELK_FUZZ_CHECK(d.voxelSize[c] > 0 && std::isfinite(d.voxelSize[c]));
  const std::size_t slice = d.sliceBytes();
  // Slices each way on its own (a block from the middle too), then the whole volume.
  velk_fuzz::readSlicesEveryWay(*reader);
  if (velk_fuzz::productFits(velk_fuzz::kMaxBytes, slice, static_cast<std::size_t>(d.dimZ)))
    velk_fuzz::attempt([&] { (void)velk::loadVolume(path); });
  return 0;
}
