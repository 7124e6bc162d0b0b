// The table of volume file formats behind openVolume, createVolume, loadVolume,
// saveVolume and labelFile: one row per format, found by the file name's extension.
// A format adds a row in volumeFormats.cpp with its extensions and functions.
#ifndef VELK_INTERNAL_VOLUMEFORMATS_H
#define VELK_INTERNAL_VOLUMEFORMATS_H

#include <memory>
#include <string>

#include <velk/volumeReader.h>
#include "internal/formats/ctFile.h"  // openCTFile: a CT file whatever its name
#include "internal/formats/rawBlock.h"

namespace velk {
namespace internal {

struct VolumeFormat {
  const char* name;           // for messages: "CT", "NIfTI", ...
  const char* extensions[4];  // lower case with the dot, longest first; unused ones null
  // The file at `path` opened for reading; null when the format needs more than a path
  // (RAW), which openVolume then refuses.
  std::unique_ptr<SliceReader> (*open)(const std::string& path);
  // A new file for `description`; null for a format velk only reads (DICOM) (validated by the
  // function: WrongType for a voxel type the format cannot hold, InvalidDimensions for dimensions
  // it cannot).
  std::unique_ptr<SliceWriter> (*create)(const std::string& path,
                                         const VolumeDescription& description);
  // The bytes around the voxel block of a new uncompressed file of `description`, for
  // callers that write the block in place (labelFile); null when the format's voxels
  // are not one block in one file (compressed data, a detached header). The same checks
  // as `create`.
  BlockLayout (*layout)(const std::string& path, const VolumeDescription& description);
  // Volume `volume` (>= 0) of a file that may hold a series (OpenOptions::volume); null
  // for formats of one volume a file, which `open` then opens for volume 0.
  std::unique_ptr<SliceReader> (*openVolume)(const std::string& path, int volume) = nullptr;
  // Pyramid level `level` (>= 1) of a multiscale file (OpenOptions::level); null for
  // formats of one level.
  std::unique_ptr<SliceReader> (*openLevel)(const std::string& path, int level) = nullptr;
};

// What a format is looked up for: the extensions an UnknownFormat message lists.
enum class FormatUse { Reading, Writing };

// The format of `path` by its extension (case-insensitive). UnknownFormat naming the
// file and the extensions of the table's formats that can be used as `use` says (a
// format the library is built without has no row, so it is never listed; DICOM keeps
// its row, whose reader says what is missing).
const VolumeFormat& volumeFormatOf(const std::string& path, FormatUse use = FormatUse::Writing);
// Whether `path` ends with the extension of a format.
bool hasVolumeFormat(const std::string& path);
// The format to open `path` with: volumeFormatOf's for reading for a name of a format
// (a .zarr folder too); for a folder of another name, a TIFF stack when it holds .tif or
// .tiff files, else DICOM; DICOM for a file of any other name that starts with the DICOM
// preamble.
const VolumeFormat& volumeFormatToOpen(const std::string& path);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_VOLUMEFORMATS_H
