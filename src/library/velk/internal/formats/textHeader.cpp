/*
 * Turns header text into checked numbers, and those into the place of the voxels in a file.
 * readHeaderText bounds what is read, HeaderLines cuts it into lines, and the number helpers parse
 * words strictly, reporting through failField. setDimensions and setAxes fill a VolumeHeader;
 * header.type must be set before the dimensions. locateData takes the filled header and compares
 * what it says with the measured size of the data file.
 */
#include "internal/formats/textHeader.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "internal/core/errors.h"
#include "internal/core/files.h"

namespace velk {
namespace internal {

std::uint64_t voxelBytes(const VolumeHeader& header) {
  return static_cast<std::uint64_t>(header.dim[0]) * header.dim[1] * header.dim[2] *
         static_cast<std::size_t>(voxelWidth(header.type));
}

// The message is formatted first and passed on as an argument, so percent signs in it are not read
// as conversions again. vsnprintf cuts it at 511 characters.
void failField(const std::string& path, const char* field, const char* format, ...) {
  char detail[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(detail, sizeof detail, format, arguments);
  va_end(arguments);
  fail(FileErrorKind::BadHeader, path, "%s: header field \"%s\": %s", path.c_str(), field, detail);
}

HeaderText readHeaderText(FILE* file, const std::string& path) {
  HeaderText text;
  // One byte more than the bound is asked for, since only that byte tells a file of exactly
  // kMaxHeaderBytes from a longer one; it is dropped again below.
  text.bytes.resize(kMaxHeaderBytes + 1);
  std::size_t got = std::fread(&text.bytes[0], 1, text.bytes.size(), file);
  if (std::ferror(file)) failRead(path, errno);
  text.whole = got <= kMaxHeaderBytes;
  text.bytes.resize(got < kMaxHeaderBytes ? got : kMaxHeaderBytes);
  return text;
}

bool HeaderLines::next(std::string_view* line) {
  // A text that ends in '\n' stops here without an extra empty line; a blank line in the middle
  // gives an empty view and true.
  if (_position >= _text.size()) return false;
  std::size_t end = _text.find('\n', _position);
  std::size_t after = end + 1;
  if (end == std::string_view::npos) {
    if (!_whole)
      failField(_path, "header", "no end within %zu bytes (a header ends with a blank line)",
                kMaxHeaderBytes);
    // This also replaces the wrapped npos + 1. "a\r\nb" gives "a" with position 3, then "b" with
    // position 4.
    end = after = _text.size();
  }
  std::string_view found = _text.substr(_position, end - _position);
  if (!found.empty() && found.back() == '\r') found.remove_suffix(1);
  *line = found;
  _position = after;
  return true;
}

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The word for a message: at most 40 characters, non-printing ones as '?'.
std::string shown(std::string_view word) {
  std::string text(word.substr(0, 40));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  if (word.size() > 40) text += "...";
  return text;
}

// std::from_chars takes a minus sign but no plus, so one leading plus is dropped. It stays before
// a minus, so that "+-5" is rejected rather than read as -5.
std::string_view unsigned_(std::string_view word) {
  if (word.size() > 1 && word[0] == '+' && word[1] != '-') word.remove_prefix(1);
  return word;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string normalized(std::string_view text) {
  std::string out;
  for (std::string_view word : words(text)) {
    if (!out.empty()) out += ' ';
    for (char c : word) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The views point into the caller's text, which must outlive them. Leading, trailing and repeated
// blanks give no empty words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::int64_t parseInteger(std::string_view word, const std::string& path, const char* field) {
  std::string_view digits = unsigned_(word);
  std::int64_t value = 0;
  auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing that stops before the word's end fails, so "12x" is refused instead of read as 12.
  if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size())
    failField(path, field, "\"%s\" is not an integer (or out of range)", shown(word).c_str());
  return value;
}

double parseReal(std::string_view word, const std::string& path, const char* field) {
  std::string_view digits = unsigned_(word);
  double value = 0;
  auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars accepts "inf" and "nan" as doubles, hence the isfinite test.
  if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size() ||
      !std::isfinite(value))
    failField(path, field, "\"%s\" is not a finite number", shown(word).c_str());
  return value;
}

void parseReals(std::string_view text, double* out, int count, const std::string& path,
                const char* field) {
  std::vector<std::string_view> list = words(text);
  // Counting comes first, so a wrong number of words leaves out untouched; a bad word later leaves
  // the values before it stored.
  if (list.size() != static_cast<std::size_t>(count))
    failField(path, field, "%zu values where %d are needed", list.size(), count);
  for (int i = 0; i < count; ++i) out[i] = parseReal(list[i], path, field);
}

void setDimensions(VolumeHeader& header, const std::int64_t sizes[3], const std::string& path,
                   const char* field) {
  std::uint64_t bytes = static_cast<std::size_t>(voxelWidth(header.type));
  for (int a = 0; a < 3; ++a) {
    if (sizes[a] < 1 || sizes[a] > INT_MAX)
      failField(path, field, "size %lld is not in 1..%d", static_cast<long long>(sizes[a]),
                INT_MAX);
    // The product is checked after each factor: width 2 with 512 x 512 x 100 runs through 1024,
    // 524288 and 52428800. This check is what lets voxelBytes multiply unchecked.
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(sizes[a]), &bytes) ||
        bytes > static_cast<std::uint64_t>(INT64_MAX) || bytes > SIZE_MAX)
      failField(path, field, "%lld x %lld x %lld voxels are too many bytes",
                static_cast<long long>(sizes[0]), static_cast<long long>(sizes[1]),
                static_cast<long long>(sizes[2]));
    header.dim[a] = sizes[a];
  }
}

void requireSpacing(double spacing, const std::string& path, const char* field) {
  const float single = static_cast<float>(spacing);
  // Tested after the conversion, because 1e-50 is positive as a double but 0 as a float. The
  // negated comparison also refuses NaN.
  if (!(single > 0) || !std::isfinite(single))
    failField(path, field, "voxel size %g is not a positive single-precision number", spacing);
}

void setAxes(VolumeHeader& header, const double vectors[3][3], const std::string& path,
             const char* field) {
  for (int a = 0; a < 3; ++a) {
    double length = std::hypot(vectors[a][0], vectors[a][1], vectors[a][2]);
    if (!(length > 0) || !std::isfinite(length)) failField(path, field, "axis %d has no length", a);
    header.spacing[a] = length;
    requireSpacing(length, path, field);
    for (int c = 0; c < 3; ++c) header.axes[a][c] = vectors[a][c] / length;
  }
  const double(&u)[3][3] = header.axes;
  double volume = u[0][0] * (u[1][1] * u[2][2] - u[1][2] * u[2][1]) -
                  u[0][1] * (u[1][0] * u[2][2] - u[1][2] * u[2][0]) +
                  u[0][2] * (u[1][0] * u[2][1] - u[1][1] * u[2][0]);
  // The determinant of unit vectors lies in -1..1 whatever the spacing, so one threshold serves
  // large and small voxels. Its sign is ignored, which admits left-handed axes; two parallel axes
  // give about 0 and fail. The header is already changed by then.
  if (!(std::fabs(volume) > 1e-6)) failField(path, field, "the axes span no volume");
}

std::string dataPath(const std::string& headerPath, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  std::size_t slash = headerPath.rfind('/');
  // The slash is kept: "/a/b.txt" and "c.raw" give "/a/c.raw".
  return slash == std::string::npos ? name : headerPath.substr(0, slash + 1) + name;
}

namespace {

// Skips `lines` lines from `offset`: the offset just after the last '\n' skipped.
std::uint64_t skipLines(FILE* file, const std::string& path, std::uint64_t offset,
                        std::uint64_t lines, std::uint64_t size) {
  if (lines == 0) return offset;
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) failRead(path, errno);
  char chunk[65536];
  while (offset < size) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) {
      // offset is the file position of chunk[0]: with offset 10, "ab\ncd" and one line left, the
      // '\n' at i = 2 gives 13. Text after the last '\n' does not count as a line.
      if (chunk[i] == '\n' && --lines == 0) return offset + i + 1;
    }
    offset += got;
  }
  if (std::ferror(file)) failRead(path, errno);
  fail(FileErrorKind::Truncated, path, "%s: header field \"line skip\": the file has fewer lines",
       path.c_str());
}

}  // namespace

DataLocation locateData(const VolumeHeader& header, const std::string& headerPath) {
  DataLocation location;
  location.path = header.dataFile.empty() ? headerPath : dataPath(headerPath, header.dataFile);
  FileGuard file(openForReading(location.path.c_str()));
  std::uint64_t size = 0;
  if (!measureSize(file.get(), &size))
    fail(FileErrorKind::CannotSeek, location.path, "Cannot measure the size of %s",
         location.path.c_str());
  std::uint64_t start = header.dataFile.empty() ? header.headerBytes : 0;
  start = skipLines(file.get(), location.path, start, header.lineSkip, size);
  const std::uint64_t needed = voxelBytes(header);

  if (header.compression == Compression::None) {
    // Counted back from the end: with 1000 bytes, 800 needed and start at 100, the voxels begin at
    // 200. They may not reach back before start, into the header or the skipped lines.
    if (header.byteSkip == -1) {
      if (size < start || size - start < needed)
        fail(FileErrorKind::Truncated, location.path,
             "%s: header field \"byte skip\": %llu voxel bytes do not fit in the file",
             location.path.c_str(), static_cast<unsigned long long>(needed));
      start = size - needed;
    } else {
      start += static_cast<std::uint64_t>(header.byteSkip);
    }
    // start is compared first because size - start would wrap around for a start past the end.
    // Extra bytes after the voxels are allowed.
    if (start > size || size - start < needed)
      fail(FileErrorKind::Truncated, location.path,
           "%s: the header promises %llu voxel bytes at byte %llu, the file ends %llu bytes "
           "short",
           location.path.c_str(), static_cast<unsigned long long>(needed),
           static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(start > size ? needed + (start - size)
                                                        : needed - (size - start)));
    location.offset = start;
    location.bytes = needed;
    return location;
  }
  if (start >= size)
    fail(FileErrorKind::Truncated, location.path, "%s: no compressed data after byte %llu",
         location.path.c_str(), static_cast<unsigned long long>(start));
  std::uint64_t available = size - start;
  if (header.compressedBytes > available)
    fail(FileErrorKind::Truncated, location.path,
         "%s: header field \"CompressedDataSize\": %llu bytes, the file holds %llu after the "
         "header",
         location.path.c_str(), static_cast<unsigned long long>(header.compressedBytes),
         static_cast<unsigned long long>(available));
  location.offset = start;
  location.bytes = header.compressedBytes != 0 ? header.compressedBytes : available;
  return location;
}

std::string formatReal(double value) {
  char text[32];
  // to_chars writes no terminator, so the string is built from the end it returns. The longest
  // such text, as in -2.2250738585072014e-308, has 24 characters, so 32 always suffice.
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace internal
}  // namespace velk
