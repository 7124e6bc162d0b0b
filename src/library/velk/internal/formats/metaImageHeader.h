// MetaImage headers (.mha with the voxels after the header, .mhd beside a data file)
// read into a VolumeHeader and written from one. Only 3-D single-channel binary
// volumes of velk's voxel types, compressed or not, are taken; everything else is a
// FileError(BadHeader) naming the field.
#ifndef VELK_INTERNAL_METAIMAGEHEADER_H
#define VELK_INTERNAL_METAIMAGEHEADER_H

#include <string>
#include <string_view>

#include "internal/formats/textHeader.h"

namespace velk {
namespace internal {

// Parses the "Key = Value" lines at the start of `text` (the file's first bytes,
// `whole` when that is all of the file) up to and including ElementDataFile, which
// ends the header. Coordinates are LPS as the format has them; TransformMatrix holds
// the three axis directions one after the other. AnatomicalOrientation is checked
// but does not change the geometry. Errors name `path` and the field.
VolumeHeader parseMetaImageHeader(std::string_view text, bool whole, const std::string& path);

// The header text for `header`, ending with the ElementDataFile line (LOCAL when
// header.dataFile is empty); CompressedDataSize from header.compressedBytes.
std::string formatMetaImageHeader(const VolumeHeader& header);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_METAIMAGEHEADER_H
