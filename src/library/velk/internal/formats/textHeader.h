// What the text headers of the NRRD and MetaImage formats say about a volume, in one
// plain form that both parsers fill and both writers read, and the pieces they share:
// reading a bounded header, strict numbers, error messages that name the field, and
// finding the voxel bytes that the header promises in the file that holds them.
#ifndef VELK_INTERNAL_TEXTHEADER_H
#define VELK_INTERNAL_TEXTHEADER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <velk/voxelType.h>

namespace velk {
namespace internal {

// No text header is read beyond this many bytes.
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;

enum class Compression {
  None,  // the voxels as they are
  Zlib   // one deflate stream, gzip- or zlib-wrapped (concatenated gzip members too)
};

struct VolumeHeader {
  std::int64_t dim[3] = {0, 0, 0};  // x, y, z; each 1..INT_MAX, their byte count fits int64
  VoxelType type = VoxelType::UInt8;
  bool bigEndian = false;  // byte order of the stored voxels
  Compression compression = Compression::None;
  // The data file as the header names it; "" when the voxels follow the header.
  std::string dataFile;
  // Bytes of the header in the header file (the attached data begin there).
  std::uint64_t headerBytes = 0;
  // Lines of the data file skipped before byteSkip (counted from the data's start).
  std::uint64_t lineSkip = 0;
  // Bytes skipped after the lines; -1: the voxels end where the file ends
  // (uncompressed only). With compression: bytes of the decoded stream skipped instead.
  std::int64_t byteSkip = 0;
  // Bytes of the compressed stream, 0 when the header does not say (to the file's end).
  std::uint64_t compressedBytes = 0;
  // Geometry in LPS millimetres: voxel (i, j, k) is at origin + Σ spacing[a]·index[a]·axes[a].
  double spacing[3] = {1, 1, 1};
  double origin[3] = {0, 0, 0};
  double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // axes[a]: unit vector of axis a
};

// dimX·dimY·dimZ·width of a header that passed its parser (no overflow by then).
std::uint64_t voxelBytes(const VolumeHeader& header);

// BadHeader naming `path` and `field`: "<path>: header field "<field>": <message>".
[[noreturn]] void failField(const std::string& path, const char* field, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The first min(file size, kMaxHeaderBytes) bytes of an open file, read from byte 0;
// `whole` tells whether that is all of the file.
struct HeaderText {
  std::string bytes;
  bool whole = false;
};
HeaderText readHeaderText(FILE* file, const std::string& path);

// Lines of a header text, each without its '\n' (and '\r' before it). next() is false
// at the end of the text; a last line without '\n' counts only when the text is the
// whole file, otherwise it is BadHeader "header" (longer than the bound, or no end).
class HeaderLines {
 public:
  HeaderLines(std::string_view text, bool whole, const std::string& path)
      : _text(text), _whole(whole), _path(path) {}
  bool next(std::string_view* line);
  // Bytes consumed so far: where the text after the last line returned begins.
  std::uint64_t position() const { return _position; }

 private:
  std::string_view _text;
  bool _whole;
  const std::string& _path;
  std::size_t _position = 0;
};

std::string_view trim(std::string_view text);
// Lower case, runs of blanks made one space, trimmed: "Unsigned  Short " → "unsigned short".
std::string normalized(std::string_view text);
// The blank-separated words of `text`.
std::vector<std::string_view> words(std::string_view text);

// Strict numbers: the whole word, no blanks, an optional sign; BadHeader naming the
// field when the word is not one, or out of range, or (reals) not finite.
std::int64_t parseInteger(std::string_view word, const std::string& path, const char* field);
double parseReal(std::string_view word, const std::string& path, const char* field);
// Exactly `count` reals from blank-separated words.
void parseReals(std::string_view text, double* out, int count, const std::string& path,
                const char* field);

// Checks three sizes (1..INT_MAX, their voxel bytes within int64) into header.dim.
void setDimensions(VolumeHeader& header, const std::int64_t sizes[3], const std::string& path,
                   const char* field);
// BadHeader naming `field` unless `spacing` is positive and finite as a float.
void requireSpacing(double spacing, const std::string& path, const char* field);
// Sets spacing and axes from three axis vectors (their lengths and unit directions);
// BadHeader naming `field` for a zero vector or three vectors that span no volume.
void setAxes(VolumeHeader& header, const double vectors[3][3], const std::string& path,
             const char* field);

// A data file named by a header: relative names are taken from the header's folder,
// absolute names as they are.
std::string dataPath(const std::string& headerPath, const std::string& name);

// Where the voxels of a parsed header are, checked against the size of that file.
struct DataLocation {
  std::string path;      // the file that holds them (the header's path when attached)
  std::uint64_t offset;  // first byte of the voxels, or of the compressed stream
  std::uint64_t bytes;   // bytes there: the voxels', or the compressed stream's
};
// Opens the data file and measures it; applies lineSkip and byteSkip. Truncated naming
// the file and the field behind it when the file cannot hold what the header says.
DataLocation locateData(const VolumeHeader& header, const std::string& headerPath);

// Numbers as headers write them: the shortest text that reads back to the same double.
std::string formatReal(double value);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_TEXTHEADER_H
