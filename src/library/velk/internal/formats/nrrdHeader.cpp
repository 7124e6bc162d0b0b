// The header is read in two steps: its lines are first collected into one value per
// field (comments, key/value pairs and unknown fields skipped, a field given twice
// refused), then the fields are checked and turned into a VolumeHeader, so that the
// order of the lines does not matter.
#include "internal/formats/nrrdHeader.h"

#include <cmath>
#include <map>

namespace velk {
namespace internal {

namespace {

// Converts NRRD header text to a VolumeHeader and back. Parsing keeps the field values as views
// into the caller's text, which must stay alive until the parse returns, and looks names up in two
// tables, one giving the voxel type and one the signs that take a space to LPS. Although the lines
// may come in any order, the checks may not: the type is settled before the byte order, the
// encoding before the byte skip, and the space before the directions and origin. The writer emits
// LPS, so its own headers read back without a sign change.
struct TypeName {
  const char* name;
  VoxelType type;
};
// Compared whole with the normalized "type" value, so a name absent from this table, such as a
// 64-bit integer type, is refused.
const TypeName kTypeNames[] = {
    {"signed char", VoxelType::Int8},
    {"int8", VoxelType::Int8},
    {"int8_t", VoxelType::Int8},
    {"uchar", VoxelType::UInt8},
    {"unsigned char", VoxelType::UInt8},
    {"uint8", VoxelType::UInt8},
    {"uint8_t", VoxelType::UInt8},
    {"short", VoxelType::Int16},
    {"short int", VoxelType::Int16},
    {"signed short", VoxelType::Int16},
    {"signed short int", VoxelType::Int16},
    {"int16", VoxelType::Int16},
    {"int16_t", VoxelType::Int16},
    {"ushort", VoxelType::UInt16},
    {"unsigned short", VoxelType::UInt16},
    {"unsigned short int", VoxelType::UInt16},
    {"uint16", VoxelType::UInt16},
    {"uint16_t", VoxelType::UInt16},
    {"int", VoxelType::Int32},
    {"signed int", VoxelType::Int32},
    {"int32", VoxelType::Int32},
    {"int32_t", VoxelType::Int32},
    {"uint", VoxelType::UInt32},
    {"unsigned int", VoxelType::UInt32},
    {"uint32", VoxelType::UInt32},
    {"uint32_t", VoxelType::UInt32},
    {"float", VoxelType::Float32},
    {"double", VoxelType::Float64},
};

// The names this writer uses, by VoxelType.
const char* typeName(VoxelType type) {
  switch (type) {
    case VoxelType::UInt8:
      return "uint8";
    case VoxelType::Int8:
      return "int8";
    case VoxelType::UInt16:
      return "uint16";
    case VoxelType::Int16:
      return "int16";
    case VoxelType::UInt32:
      return "uint32";
    case VoxelType::Int32:
      return "int32";
    case VoxelType::Float32:
      return "float";
    case VoxelType::Float64:
      return "double";
  }
  // Reached only for a value that matches none of the cases above.
  return "uint8";
}

// The field names that mean the same, by the name used here.
std::string canonicalField(const std::string& name) {
  // Both spellings share one key, so a header with "datafile" and "data file" is refused as giving
  // the field twice.
  if (name == "datafile") return "data file";
  if (name == "lineskip") return "line skip";
  if (name == "byteskip") return "byte skip";
  if (name == "centerings") return "centers";
  return name;
}

// How a named space's coordinates become LPS: the signs of its three components.
struct SpaceName {
  const char* name;
  double sign[3];
};
// Going from RAS to LPS negates x and y: the point (10, 20, 30) becomes (-10, -20, 30).
const SpaceName kSpaces[] = {
    {"left-posterior-superior", {1, 1, 1}},   {"lps", {1, 1, 1}},
    {"right-anterior-superior", {-1, -1, 1}}, {"ras", {-1, -1, 1}},
    {"left-anterior-superior", {1, -1, 1}},   {"las", {1, -1, 1}},
};

// "(x,y,z)": three reals in parentheses, blanks allowed around each.
void parseVector(std::string_view text, double out[3], const std::string& path, const char* field) {
  text = trim(text);
  // The size is tested first because front() and back() are undefined on an empty view.
  if (text.size() < 2 || text.front() != '(' || text.back() != ')')
    failField(path, field, "a vector is written (x,y,z)");
  text = text.substr(1, text.size() - 2);
  for (int c = 0; c < 3; ++c) {
    std::size_t comma = text.find(',');
    // A comma must follow the first two values and not the third: "(1,2)" fails at c = 1,
    // "(1,2,3,4)" at c = 2.
    if ((c < 2) != (comma != std::string_view::npos))
      failField(path, field, "a vector of 3 values is needed");
    out[c] = parseReal(trim(text.substr(0, comma)), path, field);
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
}

// "(..) (..) (..)": the three axis vectors, one per axis, in the order of `sizes`.
void parseVectors(std::string_view text, double out[3][3], const std::string& path,
                  const char* field) {
  int count = 0;
  text = trim(text);
  while (!text.empty()) {
    std::size_t close = text.find(')');
    // Tested before the missing parenthesis, since "none" has none of its own and would otherwise
    // get the vaguer message. `count` is then the index of the offending axis.
    if (text.substr(0, 4) == "none")
      failField(path, field, "axis %d is not spatial ('none'): only 3-D volumes are read", count);
    // Stopping at a fourth vector here also keeps out[count++] inside the array.
    if (close == std::string_view::npos || count == 3)
      failField(path, field, "three vectors (x,y,z) are needed");
    parseVector(text.substr(0, close + 1), out[count++], path, field);
    text = trim(text.substr(close + 1));
  }
  if (count != 3) failField(path, field, "%d vectors where 3 are needed", count);
}

}  // namespace

VolumeHeader parseNrrdHeader(std::string_view text, bool whole, const std::string& path) {
  HeaderLines lines(text, whole, path);
  std::string_view line;
  // The length is checked before line[7] is read, and trailing text is refused with it: "NRRD0004"
  // passes, "NRRD0006" and "NRRD0004 x" do not.
  if (!lines.next(&line) || line.size() != 8 || line.substr(0, 7) != "NRRD000" || line[7] < '1' ||
      line[7] > '5')
    failField(path, "magic", "not a NRRD file (NRRD0001 to NRRD0005 expected)");

  std::map<std::string, std::string_view> fields;
  while (lines.next(&line)) {
    // Only the first blank line ends the header; this test also makes line[0] below valid.
    if (line.empty()) break;
    if (line[0] == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      failField(path, "header", "line \"%.40s\" is neither a field nor a comment",
                std::string(line).c_str());
    // Skipped before the map is touched, so a repeated key is no error, unlike a repeated field.
    if (colon + 1 < line.size() && line[colon + 1] == '=') continue;  // key:=value
    std::string name = canonicalField(normalized(line.substr(0, colon)));
    // emplace leaves an existing entry alone and returns false in `second`, which is how a
    // duplicate shows. Fields the parser never looks up are checked for this too.
    if (!fields.emplace(name, trim(line.substr(colon + 1))).second)
      failField(path, name.c_str(), "given twice");
  }

  VolumeHeader header;
  header.headerBytes = lines.position();
  // Null means the field was not given, which differs from a field with an empty value. The
  // pointers stay valid because the map no longer changes.
  auto field = [&](const char* name) -> const std::string_view* {
    auto found = fields.find(name);
    return found == fields.end() ? nullptr : &found->second;
  };
  auto required = [&](const char* name) -> std::string_view {
    const std::string_view* value = field(name);
    if (value == nullptr) failField(path, name, "missing");
    return *value;
  };

  if (parseInteger(required("dimension"), path, "dimension") != 3)
    failField(path, "dimension", "only 3-D volumes are read");

  std::string type = normalized(required("type"));
  bool known = false;
  for (const TypeName& entry : kTypeNames)
    if (type == entry.name) {
      header.type = entry.type;
      known = true;
    }
  if (!known) failField(path, "type", "\"%.40s\" is not a voxel type velk holds", type.c_str());

  std::vector<std::string_view> sizeWords = words(required("sizes"));
  if (sizeWords.size() != 3)
    failField(path, "sizes", "%zu sizes where 3 are needed", sizeWords.size());
  std::int64_t sizes[3];
  for (int a = 0; a < 3; ++a) sizes[a] = parseInteger(sizeWords[a], path, "sizes");
  setDimensions(header, sizes, path, "sizes");

  std::string encoding = normalized(required("encoding"));
  if (encoding == "raw")
    header.compression = Compression::None;
  else if (encoding == "gzip" || encoding == "gz")
    header.compression = Compression::Zlib;
  else
    failField(path, "encoding", "\"%.40s\" is not read (raw or gzip)", encoding.c_str());

  // A given value is checked even for one-byte voxels; only its absence depends on the voxel
  // width.
  if (const std::string_view* endian = field("endian")) {
    std::string order = normalized(*endian);
    if (order != "little" && order != "big")
      failField(path, "endian", "\"%.40s\" is neither little nor big", order.c_str());
    header.bigEndian = order == "big";
  } else if (voxelWidth(header.type) > 1) {
    failField(path, "endian", "missing (needed for voxels wider than a byte)");
  }

  if (const std::string_view* name = field("data file")) {
    std::vector<std::string_view> parts = words(*name);
    if (parts.empty()) failField(path, "data file", "empty");
    // Besides "LIST", a pattern with its numbers is refused, as in "slice%03d.raw 1 100 1": four
    // words and a '%'. A single name with blanks, such as "my scan 100%.raw", has three words and
    // is accepted.
    if (parts[0] == "LIST" || (parts.size() >= 4 && name->find('%') != std::string_view::npos))
      failField(path, "data file", "a list of data files is not read (one data file)");
    // C file functions stop at a NUL, so they would open a different, shorter name.
    if (name->find('\0') != std::string_view::npos)
      failField(path, "data file", "a NUL byte in the name");
    header.dataFile = std::string(*name);
  }
  if (const std::string_view* skip = field("line skip")) {
    std::int64_t value = parseInteger(*skip, path, "line skip");
    // Checked before the cast, which would turn -1 into a huge unsigned count.
    if (value < 0) failField(path, "line skip", "negative");
    header.lineSkip = static_cast<std::uint64_t>(value);
  }
  if (const std::string_view* skip = field("byte skip")) {
    header.byteSkip = parseInteger(*skip, path, "byte skip");
    if (header.byteSkip < -1) failField(path, "byte skip", "below -1");
    // -1 places the data at the end of the file, so its start follows from the voxel byte count; a
    // compressed length is not known from the header.
    if (header.byteSkip == -1 && header.compression != Compression::None)
      failField(path, "byte skip", "-1 is for raw data only");
  }

  // The space: the sign that takes each of its components to LPS.
  const double* sign = nullptr;
  static const double kAsGiven[3] = {1, 1, 1};
  if (const std::string_view* space = field("space")) {
    std::string name = normalized(*space);
    for (const SpaceName& entry : kSpaces)
      if (name == entry.name) sign = entry.sign;
    // Only an unknown name fails here. With no "space" field `sign` stays null, which later
    // refuses directions and an origin.
    if (sign == nullptr)
      failField(path, "space",
                "\"%.40s\" is not read (left-posterior-superior, "
                "right-anterior-superior, left-anterior-superior)",
                name.c_str());
  }
  if (const std::string_view* dimension = field("space dimension")) {
    if (parseInteger(*dimension, path, "space dimension") != 3)
      failField(path, "space dimension", "only 3-D spaces are read");
    // A named space keeps its own signs; with the dimension alone, coordinates are taken as LPS
    // already.
    if (sign == nullptr) sign = kAsGiven;
  }

  if (const std::string_view* kinds = field("kinds")) {
    std::vector<std::string_view> list = words(*kinds);
    if (list.size() != 3) failField(path, "kinds", "%zu kinds where 3 are needed", list.size());
    for (std::string_view kind : list) {
      std::string name = normalized(kind);
      // Kinds such as "vector" or "RGB-color" mark components, not positions, and a 2-D colour
      // image would otherwise pass as a 3-D volume.
      if (name != "domain" && name != "space" && name != "none" && name != "???")
        failField(path, "kinds", "\"%.40s\" is not a spatial axis", name.c_str());
    }
  }

  double vectors[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  if (const std::string_view* spacings = field("spacings")) {
    double values[3];
    parseReals(*spacings, values, 3, path, "spacings");
    // Spacings fill the diagonal: "0.5 0.5 2" gives (0.5,0,0), (0,0.5,0) and (0,0,2).
    for (int a = 0; a < 3; ++a) vectors[a][a] = values[a];
    // With directions present the spacings are still parsed, so a malformed value fails, but
    // parseVectors then overwrites all nine numbers.
    if (field("space directions") == nullptr) setAxes(header, vectors, path, "spacings");
  }
  if (const std::string_view* directions = field("space directions")) {
    if (sign == nullptr) failField(path, "space directions", "given without \"space\"");
    parseVectors(*directions, vectors, path, "space directions");
    // The sign belongs to the space component, not to the axis: in RAS, (0.5,0,0) becomes
    // (-0.5,0,0) and (0,0,2) is unchanged.
    for (auto& vector : vectors)
      for (int c = 0; c < 3; ++c) vector[c] *= sign[c];
    setAxes(header, vectors, path, "space directions");
  }
  if (const std::string_view* origin = field("space origin")) {
    if (sign == nullptr) failField(path, "space origin", "given without \"space\"");
    parseVector(*origin, header.origin, path, "space origin");
    for (int c = 0; c < 3; ++c) header.origin[c] *= sign[c];
  }
  return header;
}

// Builds the text from the geometry, type, compression and data file name; the line and byte skips
// of `header` are not written.
std::string formatNrrdHeader(const VolumeHeader& header) {
  auto vector = [](const double v[3]) {
    return "(" + formatReal(v[0]) + "," + formatReal(v[1]) + "," + formatReal(v[2]) + ")";
  };
  std::string text = "NRRD0004\n";
  text += std::string("type: ") + typeName(header.type) + "\n";
  text += "dimension: 3\n";
  text += "space: left-posterior-superior\n";
  text += "sizes: " + std::to_string(header.dim[0]) + " " + std::to_string(header.dim[1]) + " " +
          std::to_string(header.dim[2]) + "\n";
  text += "space directions:";
  for (int a = 0; a < 3; ++a) {
    double axis[3];
    // Each written vector carries direction and spacing together: axis (0,1,0) with spacing 0.5 is
    // written (0,0.5,0), so no "spacings" line is needed.
    for (int c = 0; c < 3; ++c) axis[c] = header.axes[a][c] * header.spacing[a];
    text += " " + vector(axis);
  }
  text += "\nkinds: domain domain domain\n";
  // Left out for one-byte voxels, the same case in which the parser accepts its absence.
  if (voxelWidth(header.type) > 1) text += header.bigEndian ? "endian: big\n" : "endian: little\n";
  text += header.compression == Compression::None ? "encoding: raw\n" : "encoding: gzip\n";
  text += "space origin: " + vector(header.origin) + "\n";
  if (!header.dataFile.empty()) text += "data file: " + header.dataFile + "\n";
  // This must stay last: the parser stops at the blank line, so a field added after it would be
  // taken for voxel data in an attached file.
  text += "\n";
  return text;
}

}  // namespace internal
}  // namespace velk
