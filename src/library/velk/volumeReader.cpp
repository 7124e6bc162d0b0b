/*
 * Turns a file path into a reader or writer by looking up a format row and calling the function
 * pointers it holds; a null pointer there means that the format lacks the operation, and the
 * request is refused. Opening consults the row's level, volume and plain open functions in turn,
 * while creating a file and computing its layout first normalise the description to what is
 * written. CT and RAW opening bypass the lookup. The base classes supply block transfers built on
 * the single-slice virtual calls, which a format may override.
 */
#include <velk/volumeReader.h>

#include <cstring>

#include "internal/core/errors.h"
#include "internal/formats/ctFile.h"
#include "internal/formats/rawFile.h"
#include "internal/formats/volumeFormats.h"

namespace velk {

using namespace internal;

// Looks at the byte of a 16-bit 1 that comes first in memory: it is 1 on a little-endian machine
// and 0 on a big-endian one.
Endian hostEndian() noexcept {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1 ? Endian::Little : Endian::Big;
}

SliceReader::~SliceReader() = default;

void SliceReader::requireSlices(int first, int count) const {
  // Subtracting count from dimZ, rather than adding it to first, keeps a huge first or count from
  // overflowing int. With dimZ 10 and count 3, first 7 passes and 8 fails; an empty range may
  // start at dimZ itself.
  if (first < 0 || count < 0 || first > _info.dimZ - count)
    fail(FileErrorKind::BadSlice, _path, "Slices %d..%d of %s are outside 0..%d", first,
         first + count - 1, _path.c_str(), _info.dimZ - 1);
}

void SliceReader::readSlices(int first, int count, void* out) {
  requireSlices(first, count);
  unsigned char* at = static_cast<unsigned char*>(out);
  // The whole range was checked above, so a bad range fails before anything is written to `out`;
  // if a later read throws, the slices before it are already there.
  for (int z = first; z < first + count; ++z, at += _info.sliceBytes()) read(z, at);
}

SliceWriter::~SliceWriter() = default;

void SliceWriter::writeSlices(const void* slices, int count) {
  const unsigned char* at = static_cast<const unsigned char*>(slices);
  // No count is checked here: running past dimZ is left to write(), so the slices before the
  // failing one have already been handed over.
  for (int z = 0; z < count; ++z, at += _info.sliceBytes()) write(at);
}

std::unique_ptr<SliceReader> openVolume(const std::string& path) {
  return openVolume(path, OpenOptions{});
}

std::unique_ptr<SliceReader> openVolume(const std::string& path, const OpenOptions& options) {
  return throwingCall([&] {
    const VolumeFormat& format = volumeFormatToOpen(path);
    if (format.open == nullptr)
      fail(FileErrorKind::InvalidDimensions, path,
           "%s files hold no dimensions: open %s with its dimensions", format.name, path.c_str());
    // Tested before the volume, so a nonzero level either returns or fails here. Volumes -1 and 0
    // both mean the only volume and are accepted with a level.
    if (options.level != 0) {
      if (options.level > 0 && format.openLevel != nullptr && options.volume <= 0)
        return format.openLevel(path, options.level);
      fail(FileErrorKind::BadSlice, path, "Level %d of %s is outside the file's levels (%s)",
           options.level, path.c_str(),
           format.openLevel == nullptr ? "a file of one level" : "0 and up");
    }
    // Volume 0 also comes this way, while -1 goes on to the plain open below.
    if (options.volume >= 0 && format.openVolume != nullptr)
      return format.openVolume(path, options.volume);
    // Only formats without a volume function get here with a volume above 0; for them 0 opens the
    // same way as -1.
    if (options.volume > 0)
      fail(FileErrorKind::BadSlice, path, "Volume %d of %s is outside 0..0 (a %s file holds one)",
           options.volume, path.c_str(), format.name);
    return format.open(path);
  });
}

std::unique_ptr<SliceReader> openCTVolume(const std::string& path) {
  return throwingCall([&] { return openCTFile(path); });
}

std::unique_ptr<SliceReader> openRAWVolume(const std::string& path, int dimX, int dimY, int dimZ,
                                           VoxelType type, Endian byteOrder, std::uint64_t offset,
                                           const numeric_array<float, 3>& voxelSize) {
  return throwingCall([&]() -> std::unique_ptr<SliceReader> {
    // dimZ is left out of this check because 0 or less is a valid request to measure it from the
    // file size.
    if (dimX < 1 || dimY < 1)
      fail(FileErrorKind::InvalidDimensions, path, "Invalid dimensions %d x %d for %s", dimX, dimY,
           path.c_str());
    VolumeDescription d;
    d.dimX = dimX;
    d.dimY = dimY;
    d.dimZ = dimZ;
    d.type = type;
    d.byteOrder = byteOrder;
    d.voxelSize = voxelSize;
    return openRawFile(path, d, offset);
  });
}

namespace {

// `description` as files are written: voxels in host order, unscaled.
VolumeDescription asWritten(const VolumeDescription& description) {
  VolumeDescription d = description;
  d.byteOrder = hostEndian();
  d.slope = 1.0;
  d.intercept = 0.0;
  return d;
}

}  // namespace

std::unique_ptr<SliceWriter> createVolume(const std::string& path,
                                          const VolumeDescription& description) {
  return throwingCall([&] {
    const VolumeDescription d = asWritten(description);
    const VolumeFormat& format = volumeFormatOf(path);
    if (format.create == nullptr)
      fail(FileErrorKind::CannotCreate, path, "velk reads %s files but does not write them: %s",
           format.name, path.c_str());
    return format.create(path, d);
  });
}

VolumeFileLayout volumeFileLayout(const std::string& path, const VolumeDescription& description) {
  return throwingCall([&] {
    const VolumeDescription d = asWritten(description);
    const VolumeFormat& format = volumeFormatOf(path);
    // The format alone does not settle this: a name that has a layout is still refused when the
    // description asks for compression, since asWritten keeps that flag.
    if (format.layout == nullptr || d.compressed)
      fail(FileErrorKind::UnknownFormat, path,
           "%s: %s voxels of this name are not one block of the file; write it as .nii, .nrrd, "
           ".mha, .ct or .raw without compression",
           path.c_str(), format.name);
    const BlockLayout layout = format.layout(path, d);
    return VolumeFileLayout{layout.header, layout.trailer, layout.byteOrder};
  });
}

}  // namespace velk
