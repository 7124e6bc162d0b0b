// NRRD (.nrrd, .nhdr) and MetaImage (.mha, .mhd) volume files behind the slice
// interface: the rows of the format table (volumeFormats.cpp).
//
// Reading: the header is parsed (nrrdHeader.h, metaImageHeader.h) and the data file
// found and measured (textHeader.h) when the file is opened. Uncompressed voxels are
// read slice by slice where they lie (RawBlockReader); compressed ones are decoded
// once into memory then (gzip.h for NRRD, zlibData.h for MetaImage).
// Writing: host byte order, the header saying so; VolumeDescription::compressed asks
// for gzip (NRRD) or zlib (MetaImage) data. An attached file (.nrrd, .mha) is one
// file; a detached header (.nhdr, .mhd) names its data file, its own name with .raw
// (.raw.gz, .zraw when compressed) in the same folder, which is written first. NRRD's
// gzip data is compressed block by block as slices come; MetaImage's zlib data is
// gathered in memory and compressed on closing (its header holds the compressed size).
#ifndef VELK_INTERNAL_TEXTVOLUMES_H
#define VELK_INTERNAL_TEXTVOLUMES_H

#include <memory>
#include <string>

#include <velk/volumeReader.h>
#include "internal/formats/rawBlock.h"

namespace velk {
namespace internal {

// The file at `path`. BadHeader naming the field for what the header gets wrong;
// Truncated when the data file cannot hold what the header says; NotFound, ReadError,
// CannotSeek, OutOfMemory.
std::unique_ptr<SliceReader> openNrrdVolume(const std::string& path);
std::unique_ptr<SliceReader> openMetaImageVolume(const std::string& path);

// A new attached (.nrrd, .mha) or detached (.nhdr, .mhd) file for `description`.
// InvalidDimensions for dimensions below 1 or whose bytes overflow; CannotCreate,
// WriteError as SliceWriter says.
std::unique_ptr<SliceWriter> createNrrdVolume(const std::string& path, const VolumeDescription& d);
std::unique_ptr<SliceWriter> createNhdrVolume(const std::string& path, const VolumeDescription& d);
std::unique_ptr<SliceWriter> createMhaVolume(const std::string& path, const VolumeDescription& d);
std::unique_ptr<SliceWriter> createMhdVolume(const std::string& path, const VolumeDescription& d);

// The header before the voxel block of a new attached uncompressed file (d.compressed
// is not looked at).
BlockLayout nrrdLayout(const std::string& path, const VolumeDescription& d);
BlockLayout mhaLayout(const std::string& path, const VolumeDescription& d);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_TEXTVOLUMES_H
