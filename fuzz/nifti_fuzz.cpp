// openVolume and loadVolume on a NIfTI file made of the input: byte 0 chooses .nii or
// .nii.gz (the rest of the input then compressed by zlib, so that the header parser
// sees it), the rest is the file. Whatever the header says, the library must refuse
// it with a FileError or give a volume the file backs: a finite geometry with unit
// direction columns and positive voxel sizes; every way of reading it (slices in either
// order, a block of slices, the whole volume) gives its voxels or a FileError, and ends.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include "fuzz_support.h"

namespace {

velk_fuzz::ScratchFile plain("nifti.nii");
velk_fuzz::ScratchFile packed("nifti.nii.gz");

void checkDescription(const velk::VolumeDescription& d) {
  for (int c = 0; c < 3; ++c) {
    VELK_FUZZ_CHECK(d.voxelSize[c] > 0 && std::isfinite(d.voxelSize[c]));
    VELK_FUZZ_CHECK(std::isfinite(d.geometry.origin[c]));
    double norm = 0;
    for (int r = 0; r < 3; ++r) norm += d.geometry.direction[r][c] * d.geometry.direction[r][c];
    VELK_FUZZ_CHECK(std::fabs(norm - 1) < 1e-3);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool compress = data[0] & 1;
  const char* path;
  if (compress) {
    uLongf bound = compressBound(static_cast<uLong>(size));
    std::vector<unsigned char> out(bound + 32);
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    z.next_in = const_cast<std::uint8_t*>(data + 1);
    z.avail_in = static_cast<uInt>(size - 1);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    path = packed.write(out.data(), z.total_out);
    deflateEnd(&z);
  } else {
    path = plain.write(data + 1, size - 1);
  }
  std::unique_ptr<velk::SliceReader> reader;
  try {
    reader = velk::openVolume(path);
  } catch (const velk::FileError&) {
    return 0;
  }
  const velk::VolumeDescription& d = reader->info();
  checkDescription(d);
  const std::size_t slice = d.sliceBytes();
  // The file backs what the reader accepted: slice bytes are at most the file's
  // (uncompressed) size.
  if (!compress) VELK_FUZZ_CHECK(slice <= size);
  // Each way of reading on its own, so that a failure of one does not hide the others:
  // slices backwards and forwards, a block from the middle, the whole volume.
  velk_fuzz::readSlicesEveryWay(*reader);
  if (velk_fuzz::productFits(velk_fuzz::kMaxBytes, slice, static_cast<std::size_t>(d.dimZ))) {
    velk::LoadVolumeOptions options;
    options.applyScaling = data[0] & 2;
    velk_fuzz::attempt([&] {
      const velk::Volume volume = velk::loadVolume(path, options);
      VELK_FUZZ_CHECK(options.applyScaling || volume.type() == d.type);
    });
  }
  return 0;
}
