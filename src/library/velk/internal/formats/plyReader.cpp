// The PLY reader parses the header into elements of typed properties, checks that the
// file's size can back the counts it declares, and only then allocates and decodes.
#include "internal/formats/plyReader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "internal/core/errors.h"
#include "internal/core/files.h"

namespace velk {
namespace internal {

namespace {

// One header property; for a list, `size` and `kind` describe the entries while `countSize` and
// `countKind` describe the count stored before them.
struct Property {
  std::string name;
  int size = 0;       // bytes of the scalar, or of each list entry
  char kind = 'f';    // 'f' float, 'i' signed, 'u' unsigned
  int countSize = 0;  // bytes of the list count; 0 for a scalar
  char countKind = 'u';
};

struct Element {
  std::string name;
  std::uint64_t count = 0;
  std::vector<Property> properties;
  // True when every record has the same length, which lets an element be skipped by arithmetic
  // alone.
  bool fixed() const {
    return std::all_of(properties.begin(), properties.end(),
                       [](const Property& p) { return p.countSize == 0; });
  }
  // A list adds only its count bytes, so this is the whole record size for fixed elements and a
  // lower bound for others. A uchar/uint index list with two uint labels gives 1 + 4 + 4 = 9.
  std::uint64_t fixedSize() const {
    std::uint64_t size = 0;
    for (const Property& p : properties) size += std::uint64_t(p.countSize ? p.countSize : p.size);
    return size;
  }
};

// Accepts both PLY spellings of each type and leaves `size` and `kind` untouched when the name is
// unknown.
bool scalarType(const std::string& name, int* size, char* kind) {
  static const struct {
    const char* name;
    int size;
    char kind;
  } types[] = {{"char", 1, 'i'},  {"int8", 1, 'i'},    {"uchar", 1, 'u'},  {"uint8", 1, 'u'},
               {"short", 2, 'i'}, {"int16", 2, 'i'},   {"ushort", 2, 'u'}, {"uint16", 2, 'u'},
               {"int", 4, 'i'},   {"int32", 4, 'i'},   {"uint", 4, 'u'},   {"uint32", 4, 'u'},
               {"float", 4, 'f'}, {"float32", 4, 'f'}, {"double", 8, 'f'}, {"float64", 8, 'f'}};
  for (const auto& t : types) {
    if (name == t.name) {
      *size = t.size;
      *kind = t.kind;
      return true;
    }
  }
  return false;
}

// The value of a little-endian scalar at `p`.
double decode(const unsigned char* p, int size, char kind) {
  unsigned char b[8];
  std::memcpy(b, p, std::size_t(size));
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) std::reverse(b, b + size);
  // Size and kind fold into one key: a 4-byte float gives 16, int32 17, uint32 18, uint16 10.
  // Every integer here has at most 32 bits, so a double holds it exactly.
  switch (size * 4 + (kind == 'f' ? 0 : kind == 'i' ? 1 : 2)) {
    case 4 + 1: {
      std::int8_t v;
      std::memcpy(&v, b, 1);
      return v;
    }
    case 4 + 2:
      return b[0];
    case 8 + 1: {
      std::int16_t v;
      std::memcpy(&v, b, 2);
      return v;
    }
    case 8 + 2: {
      std::uint16_t v;
      std::memcpy(&v, b, 2);
      return v;
    }
    case 16 + 0: {
      float v;
      std::memcpy(&v, b, 4);
      return v;
    }
    case 16 + 1: {
      std::int32_t v;
      std::memcpy(&v, b, 4);
      return v;
    }
    case 16 + 2: {
      std::uint32_t v;
      std::memcpy(&v, b, 4);
      return v;
    }
    // The type table has 8-byte scalars only as floats, so what arrives here is a double.
    default: {
      double v;
      std::memcpy(&v, b, 8);
      return v;
    }
  }
}

// Reads one file front to back: the header fills `_elements`, then each element is consumed in
// declared order. The body holds no offsets or tags, so each byte of an element must be read, even
// when its value is dropped, or the following ones are decoded from the wrong place.
class PlyReader {
 public:
  explicit PlyReader(const std::string& path) : _path(path), _file(openForReading(path.c_str())) {
    if (!measureSize(_file.get(), &_size))
      fail(FileErrorKind::CannotSeek, path, "Cannot measure %s", path.c_str());
  }

  TriangleMesh read() {
    parseHeader();
    TriangleMesh mesh;
    // A second vertex or face element would overwrite the arrays filled by the first, so
    // duplicates are refused before any record is read.
    for (const char* name : {"vertex", "face"})
      if (std::count_if(_elements.begin(), _elements.end(),
                        [name](const Element& e) { return e.name == name; }) > 1)
        fail(FileErrorKind::InvalidDimensions, _path, "PLY element %s given twice", name);
    // Elements of other names are stepped over by their fixed size. One holding a list has no size
    // known from the header and is refused.
    for (const Element& element : _elements) {
      if (element.name == "vertex")
        readVertices(element, mesh);
      else if (element.name == "face")
        readFaces(element, mesh);
      else if (!element.fixed())
        fail(FileErrorKind::WrongType, _path, "PLY element %s: lists are read only in faces",
             element.name.c_str());
      else
        skip(element);
    }
    return mesh;
  }

 private:
  // Returns the next header line without its newline. Carriage returns are dropped from the text
  // but still counted, because `_headerBytes` must equal the offset where the records begin.
  std::string line() {
    std::string text;
    for (int c; (c = std::fgetc(_file.get())) != '\n';) {
      if (c == EOF) {
        if (std::ferror(_file.get())) failRead(_path, errno);
        fail(FileErrorKind::TooShort, _path, "PLY header of %s ends before end_header",
             _path.c_str());
      }
      // The count runs over the whole header, not one line, so a file without newlines cannot grow
      // `text` beyond the limit.
      if (++_headerBytes > kMaxHeader)
        fail(FileErrorKind::WrongType, _path, "PLY header longer than %zu bytes", kMaxHeader);
      if (c != '\r') text += char(c);
    }
    ++_headerBytes;
    return text;
  }

  // Splits on spaces only; runs of spaces yield no empty words, and a tab stays part of its word.
  static std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && text[i] == ' ') ++i;
      std::size_t j = i;
      while (j < text.size() && text[j] != ' ') ++j;
      if (j > i) result.push_back(text.substr(i, j - i));
      i = j;
    }
    return result;
  }

  // Consumes the lines up to and including end_header, leaving the stream on the first record
  // byte. A property belongs to the element declared last, so the order of the lines matters.
  void parseHeader() {
    if (line() != "ply")
      fail(FileErrorKind::WrongType, _path, "%s is not a PLY file", _path.c_str());
    for (;;) {
      const std::vector<std::string> w = words(line());
      if (w.empty() || w[0] == "comment" || w[0] == "obj_info") continue;
      if (w[0] == "end_header") break;
      if (w[0] == "format") {
        if (w.size() < 2 || w[1] != "binary_little_endian")
          fail(FileErrorKind::WrongType, _path, "PLY format %s: only binary_little_endian is read",
               w.size() < 2 ? "" : w[1].c_str());
        _format = true;
      } else if (w[0] == "element") {
        Element element;
        if (w.size() != 3) fail(FileErrorKind::WrongType, _path, "PLY element line malformed");
        element.name = w[1];
        const auto parsed = std::from_chars(w[2].data(), w[2].data() + w[2].size(), element.count);
        // The end pointer must reach the end of the word, which refuses "12x"; a minus sign or a
        // value beyond 64 bits is refused through the error code.
        if (parsed.ec != std::errc() || parsed.ptr != w[2].data() + w[2].size())
          fail(FileErrorKind::InvalidDimensions, _path, "PLY element %s: count %s invalid",
               w[1].c_str(), w[2].c_str());
        _elements.push_back(element);
      } else if (w[0] == "property") {
        if (_elements.empty())
          fail(FileErrorKind::WrongType, _path, "PLY property before any element");
        Property p;
        bool known;
        if (w.size() == 5 && w[1] == "list") {
          // List counts and entries must both be integers, so corner indices never need a check
          // for fractions or NaN later.
          known = scalarType(w[2], &p.countSize, &p.countKind) && p.countKind != 'f' &&
                  scalarType(w[3], &p.size, &p.kind) && p.kind != 'f';
          p.name = w[4];
        } else {
          known = w.size() == 3 && scalarType(w[1], &p.size, &p.kind);
          p.name = w.size() == 3 ? w[2] : "";
        }
        if (!known)
          fail(FileErrorKind::WrongType, _path, "PLY element %s: property %s of unknown type",
               _elements.back().name.c_str(), w.back().c_str());
        _elements.back().properties.push_back(p);
      } else {
        fail(FileErrorKind::WrongType, _path, "PLY header line %s unknown", w[0].c_str());
      }
    }
    if (!_format) fail(FileErrorKind::WrongType, _path, "PLY header without format");
  }

  // Checks that `count` records of at least `size` bytes fit in what is left of the file.
  void requireBytes(const Element& element, std::uint64_t size) {
    // The file position is the header plus the record bytes consumed; clamping it to `_size` keeps
    // the subtraction from wrapping.
    const std::uint64_t left = _size - std::min<std::uint64_t>(_size, _headerBytes + _consumed);
    // Dividing avoids the overflow that count * size could meet with a huge declared count. With
    // 210 bytes left and 21-byte records, 10 pass and 11 fail. An element without properties has
    // size 0 and needs no bytes.
    if (size != 0 && element.count > left / size)
      fail(FileErrorKind::Truncated, _path,
           "PLY element %s: %llu records of %llu bytes need more than the %llu bytes left",
           element.name.c_str(), static_cast<unsigned long long>(element.count),
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(left));
  }

  // Reads exactly `count` bytes or throws, telling a read error from an early end. `_consumed`
  // advances here alone, so record reads must go through this method for requireBytes to stay
  // right.
  void bytes(unsigned char* out, std::size_t count, const Element& element) {
    if (std::fread(out, 1, count, _file.get()) != count) {
      if (std::ferror(_file.get())) failRead(_path, errno);
      fail(FileErrorKind::Truncated, _path, "PLY element %s ends early", element.name.c_str());
    }
    _consumed += count;
  }

  void skip(const Element& element) {
    requireBytes(element, element.fixedSize());
    unsigned char buffer[4096];
    // The product cannot overflow, since requireBytes has just shown that it fits in the rest of
    // the file.
    for (std::uint64_t left = element.count * element.fixedSize(); left > 0;) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(left, sizeof buffer));
      bytes(buffer, n, element);
      left -= n;
    }
  }

  // Index of each named scalar property in `element`, -1 for a missing one.
  static std::vector<int> find(const Element& element, std::initializer_list<const char*> names) {
    std::vector<int> index;
    for (const char* name : names) {
      int found = -1;
      // Lists are passed over even when the name matches, and of two scalars with the same name
      // the last one wins.
      for (std::size_t i = 0; i < element.properties.size(); ++i)
        if (element.properties[i].name == name && element.properties[i].countSize == 0)
          found = int(i);
      index.push_back(found);
    }
    return index;
  }

  // Finds the wanted properties by name, so they may stand in any order and among others; unwanted
  // ones are read with the record and ignored.
  void readVertices(const Element& element, TriangleMesh& mesh) {
    if (!element.fixed()) fail(FileErrorKind::WrongType, _path, "PLY vertex element holds a list");
    const std::vector<int> at = find(element, {"x", "y", "z", "nx", "ny", "nz"});
    for (int k = 0; k < 3; ++k)
      if (at[std::size_t(k)] < 0)
        fail(FileErrorKind::WrongType, _path, "PLY vertex property %c missing", "xyz"[k]);
    // Normals are kept only when all three components are declared; otherwise `mesh.normals` is
    // left as it was.
    const bool normals = at[3] >= 0 && at[4] >= 0 && at[5] >= 0;
    const std::uint64_t size = element.fixedSize();
    // This must come before the resizes below: it bounds the count by the file's real size, so a
    // false count cannot ask for a huge allocation.
    requireBytes(element, size);
    std::vector<std::size_t> offset;
    // Offsets are running sums of the sizes before each property: float x, y, z followed by a
    // uchar give 0, 4, 8 and 12 in a 13-byte record.
    for (std::size_t i = 0, o = 0; i < element.properties.size();
         o += std::size_t(element.properties[i++].size))
      offset.push_back(o);
    mesh.vertices.resize(std::size_t(element.count));
    if (normals) mesh.normals.resize(std::size_t(element.count));
    std::vector<unsigned char> record(static_cast<std::size_t>(size));
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
      bytes(record.data(), record.size(), element);
      // Any scalar type is accepted for a coordinate and narrowed to float, so double coordinates
      // lose precision.
      auto value = [&](int property) {
        const Property& p = element.properties[std::size_t(property)];
        return float(decode(record.data() + offset[std::size_t(property)], p.size, p.kind));
      };
      for (int k = 0; k < 3; ++k) mesh.vertices[v][std::size_t(k)] = value(at[std::size_t(k)]);
      if (normals)
        for (int k = 0; k < 3; ++k) mesh.normals[v][std::size_t(k)] = value(at[std::size_t(3 + k)]);
    }
  }

  // Decodes property by property rather than by whole record, because the list may stand anywhere
  // among the scalars. The vertex element must come earlier in the file, as the indices are
  // checked against the vertices already read.
  void readFaces(const Element& element, TriangleMesh& mesh) {
    int list = -1;
    for (std::size_t i = 0; i < element.properties.size(); ++i) {
      const Property& p = element.properties[i];
      if (p.countSize != 0 && (p.name == "vertex_indices" || p.name == "vertex_index"))
        list = int(i);
      else if (p.countSize != 0)
        fail(FileErrorKind::WrongType, _path, "PLY face list %s not read", p.name.c_str());
    }
    if (list < 0) fail(FileErrorKind::WrongType, _path, "PLY face property vertex_indices missing");
    const std::vector<int> at = find(element, {"label", "other_label"});
    const bool labels = at[0] >= 0 && at[1] >= 0;
    const Property& corners = element.properties[std::size_t(list)];
    // Adds the three corners that fixedSize leaves out, for example 9 + 3 * 4 = 21 bytes, so the
    // space check covers complete triangles.
    const std::uint64_t size = element.fixedSize() + 3 * std::uint64_t(corners.size);
    requireBytes(element, size);
    mesh.triangles.resize(std::size_t(element.count));
    if (labels) mesh.faceLabels.resize(std::size_t(element.count));
    // Holds one piece at a time: a count, a single scalar, or three corners of at most 4 bytes
    // each.
    unsigned char record[8 * 64];
    for (std::size_t f = 0; f < mesh.triangles.size(); ++f) {
      for (std::size_t i = 0; i < element.properties.size(); ++i) {
        const Property& p = element.properties[i];
        if (p.countSize != 0) {
          bytes(record, std::size_t(p.countSize), element);
          const double n = decode(record, p.countSize, p.countKind);
          // The count is checked before the corners are read, since any other number would shift
          // everything after it.
          if (n != 3)
            fail(FileErrorKind::WrongType, _path,
                 "PLY face %zu: vertex_indices holds %g corners, not 3", f, n);
          bytes(record, 3 * std::size_t(p.size), element);
          for (int k = 0; k < 3; ++k) {
            const double v = decode(record + k * p.size, p.size, p.kind);
            // Signed index types can give negative values, caught here. With no vertices read yet
            // the upper bound is 0 and every index fails.
            if (!(v >= 0 && v < double(mesh.vertices.size())))
              fail(FileErrorKind::InvalidDimensions, _path,
                   "PLY face %zu: vertex_indices %g out of range", f, v);
            mesh.triangles[f][std::size_t(k)] = std::uint32_t(v);
          }
        } else {
          // Scalars that are not labels are still read, to move past them.
          bytes(record, std::size_t(p.size), element);
          const double v = decode(record, p.size, p.kind);
          if (labels && (int(i) == at[0] || int(i) == at[1])) {
            // Labels may be stored as floating point, hence the test for whole numbers; the
            // negated form also refuses NaN, for which each comparison is false.
            if (!(v >= 0 && v <= 4294967295.0 && v == std::floor(v)))
              fail(FileErrorKind::InvalidDimensions, _path,
                   "PLY face %zu: %s %g is not a label (a whole number 0..4294967295)", f,
                   p.name.c_str(), v);
            mesh.faceLabels[f][int(i) == at[0] ? 0 : 1] = std::uint32_t(v);
          }
        }
      }
    }
  }

  static constexpr std::size_t kMaxHeader = 1 << 16;
  std::string _path;
  FileGuard _file;
  // `_headerBytes + _consumed` is the current offset in the file, which requireBytes sets against
  // `_size`.
  std::uint64_t _size = 0, _headerBytes = 0, _consumed = 0;
  bool _format = false;
  std::vector<Element> _elements;
};
}  // namespace

TriangleMesh readPly(const std::string& path) {
  return PlyReader(path).read();
}

}  // namespace internal
}  // namespace velk
