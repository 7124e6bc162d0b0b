// NRRD headers (attached .nrrd, detached .nhdr) read into a VolumeHeader and written
// from one. Only 3-D scalar volumes of velk's voxel types, raw or gzip-encoded, are
// taken; everything else is a FileError(BadHeader) naming the field.
#ifndef VELK_INTERNAL_NRRDHEADER_H
#define VELK_INTERNAL_NRRDHEADER_H

#include <string>
#include <string_view>

#include "internal/formats/textHeader.h"

namespace velk {
namespace internal {

// Parses the header at the start of `text` (the file's first bytes, `whole` when that
// is all of the file). The header ends at its first blank line, or for a detached
// header at the end of the file. The axes are converted to LPS; without
// `space directions` they follow the index axes scaled by `spacings` (1 without).
// Errors name `path` and the field.
VolumeHeader parseNrrdHeader(std::string_view text, bool whole, const std::string& path);

// The header text for `header`, ending with the blank line: "type", "sizes", "space"
// (left-posterior-superior), "space directions", "space origin", "endian", "encoding"
// (raw or gzip) and, when header.dataFile is not empty, "data file".
std::string formatNrrdHeader(const VolumeHeader& header);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_NRRDHEADER_H
