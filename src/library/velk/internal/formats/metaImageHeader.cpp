// The lines up to ElementDataFile are first collected into one value per key (a key
// given twice, or two of its synonyms, refused; unknown keys skipped), then checked and
// turned into a VolumeHeader, so that only ElementDataFile's place matters.
#include "internal/formats/metaImageHeader.h"

#include <cmath>
#include <map>

namespace velk {
namespace internal {

namespace {

// One row per accepted ElementType spelling. parseMetaImageHeader searches these rows;
// formatMetaImageHeader has a list of its own, kNames, so a new voxel type has to be added in
// both.
struct TypeName {
  const char* name;
  VoxelType type;
};
const TypeName kTypeNames[] = {
    {"MET_UCHAR", VoxelType::UInt8},   {"MET_CHAR", VoxelType::Int8},
    {"MET_USHORT", VoxelType::UInt16}, {"MET_SHORT", VoxelType::Int16},
    {"MET_UINT", VoxelType::UInt32},   {"MET_INT", VoxelType::Int32},
    {"MET_FLOAT", VoxelType::Float32}, {"MET_DOUBLE", VoxelType::Float64},
};

// Keys that mean the same, by the name used here.
std::string canonicalKey(const std::string& key) {
  // Synonyms become one name before the key is stored, so a header with both Origin and Position
  // meets the duplicate test instead of one silently winning.
  if (key == "ElementByteOrderMSB") return "BinaryDataByteOrderMSB";
  if (key == "Origin" || key == "Position") return "Offset";
  if (key == "Rotation" || key == "Orientation") return "TransformMatrix";
  return key;
}

// There is no return after failField: the function relies on that call not coming back.
bool parseBool(std::string_view value, const std::string& path, const char* key) {
  std::string word = normalized(value);
  if (word == "true" || word == "1") return true;
  if (word == "false" || word == "0") return false;
  failField(path, key, "\"%.40s\" is neither True nor False", word.c_str());
}

// The letter AnatomicalOrientation gives an axis: where it comes from, so that the
// index axes of LPS itself are "RAI".
char fromLetter(const double axis[3]) {
  // The axis is named after its component of largest magnitude. The strict > keeps the earlier
  // component on a tie. (0, -0.8, 0.6) picks component 1, which is negative, so kFrom[1][1] gives
  // 'P'.
  int largest = 0;
  for (int c = 1; c < 3; ++c)
    if (std::fabs(axis[c]) > std::fabs(axis[largest])) largest = c;
  static const char kFrom[3][2] = {{'R', 'L'}, {'A', 'P'}, {'I', 'S'}};
  return kFrom[largest][axis[largest] < 0];
}

}  // namespace

VolumeHeader parseMetaImageHeader(std::string_view text, bool whole, const std::string& path) {
  HeaderLines lines(text, whole, path);
  // The values are views that are still read after the loop, so the text behind them has to
  // outlive the whole parse.
  std::map<std::string, std::string_view> keys;
  std::string_view line;
  bool ended = false;
  // `ended` is tested before next() is called, so no line after ElementDataFile is consumed.
  // lines.position() depends on this: with LOCAL data the voxels follow directly.
  while (!ended && lines.next(&line)) {
    if (trim(line).empty()) continue;
    // The first '=' splits the line and later ones stay in the value: "ElementDataFile = a=b.raw"
    // names the file "a=b.raw".
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      failField(path, "header", "line \"%.40s\" is not Key = Value", std::string(line).c_str());
    std::string key = canonicalKey(std::string(trim(line.substr(0, equals))));
    // emplace leaves an existing entry alone and reports false in `second`, which is how a
    // repeated key is noticed.
    if (!keys.emplace(key, trim(line.substr(equals + 1))).second)
      failField(path, key.c_str(), "given twice");
    ended = key == "ElementDataFile";
  }
  if (!ended) failField(path, "ElementDataFile", "missing (it ends the header)");

  VolumeHeader header;
  header.headerBytes = lines.position();
  // Gives null for an absent key, so optional fields can be told from empty ones. The pointer goes
  // into `keys`, which must not change from here on.
  auto field = [&](const char* key) -> const std::string_view* {
    auto found = keys.find(key);
    return found == keys.end() ? nullptr : &found->second;
  };
  auto required = [&](const char* key) -> std::string_view {
    const std::string_view* value = field(key);
    if (value == nullptr) failField(path, key, "missing");
    return *value;
  };

  // ObjectType, ElementNumberOfChannels and BinaryData may be absent and then count as image, one
  // channel and binary. If present, they must say so. NDims has no such default.
  if (const std::string_view* object = field("ObjectType"))
    if (normalized(*object) != "image")
      failField(path, "ObjectType", "\"%.40s\" is not Image", std::string(*object).c_str());
  if (parseInteger(required("NDims"), path, "NDims") != 3)
    failField(path, "NDims", "only 3-D volumes are read");
  if (const std::string_view* channels = field("ElementNumberOfChannels"))
    if (parseInteger(*channels, path, "ElementNumberOfChannels") != 1)
      failField(path, "ElementNumberOfChannels", "only one channel is read");
  if (const std::string_view* binary = field("BinaryData"))
    if (!parseBool(*binary, path, "BinaryData"))
      failField(path, "BinaryData", "text data are not read");

  // The spelling must match a table row exactly, case included, unlike ObjectType and the
  // booleans, which go through normalized() first.
  std::string type(trim(required("ElementType")));
  bool known = false;
  for (const TypeName& entry : kTypeNames)
    if (type == entry.name) {
      header.type = entry.type;
      known = true;
    }
  if (!known)
    failField(path, "ElementType", "\"%.40s\" is not a voxel type velk holds", type.c_str());

  std::vector<std::string_view> sizeWords = words(required("DimSize"));
  if (sizeWords.size() != 3)
    failField(path, "DimSize", "%zu sizes where 3 are needed", sizeWords.size());
  std::int64_t sizes[3];
  for (int a = 0; a < 3; ++a) sizes[a] = parseInteger(sizeWords[a], path, "DimSize");
  setDimensions(header, sizes, path, "DimSize");

  if (const std::string_view* order = field("BinaryDataByteOrderMSB"))
    header.bigEndian = parseBool(*order, path, "BinaryDataByteOrderMSB");
  // Has to run before CompressedDataSize is handled, because the size is stored only when the
  // compression is already set. For uncompressed data the size is still checked, then dropped.
  if (const std::string_view* compressed = field("CompressedData"))
    if (parseBool(*compressed, path, "CompressedData")) header.compression = Compression::Zlib;
  if (const std::string_view* size = field("CompressedDataSize")) {
    std::int64_t bytes = parseInteger(*size, path, "CompressedDataSize");
    if (bytes < 1) failField(path, "CompressedDataSize", "not positive");
    if (header.compression == Compression::Zlib)
      header.compressedBytes = static_cast<std::uint64_t>(bytes);
  }

  std::string file(required("ElementDataFile"));
  // `parts` holds views into `file`, so `file` must stay unchanged while they are used.
  std::vector<std::string_view> parts = words(file);
  if (parts.empty()) failField(path, "ElementDataFile", "empty");
  // Four or more words with a '%' are taken as a name pattern with its numbers, such as "s%03d.raw
  // 1 50 1". A plain name with spaces still passes: "my scan 50%.raw" has three words.
  if (parts[0] == "LIST" || (parts.size() >= 4 && file.find('%') != std::string::npos))
    failField(path, "ElementDataFile", "a list of data files is not read (LOCAL or one file)");
  if (file.find('\0') != std::string::npos)
    failField(path, "ElementDataFile", "a NUL byte in the name");
  // An empty dataFile stands for LOCAL, and the HeaderSize checks below test it, so it must be set
  // first. The name is kept whole, spaces included.
  if (normalized(file) != "local") header.dataFile = file;
  if (const std::string_view* size = field("HeaderSize")) {
    std::int64_t skip = parseInteger(*size, path, "HeaderSize");
    // -1 is let through and stored in byteSkip as it is, so users of byteSkip must expect a
    // negative value. 0 is accepted even with LOCAL data.
    if (skip < -1) failField(path, "HeaderSize", "below -1");
    if (skip != 0 && header.dataFile.empty())
      failField(path, "HeaderSize", "only for a separate data file");
    if (skip == -1 && header.compression != Compression::None)
      failField(path, "HeaderSize", "-1 is for uncompressed data only");
    header.byteSkip = skip;
  }

  // Without TransformMatrix the axes are those of LPS. Row a holds the direction of index axis a,
  // so the nine numbers fill the array in file order.
  double vectors[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  if (const std::string_view* matrix = field("TransformMatrix"))
    parseReals(*matrix, &vectors[0][0], 9, path, "TransformMatrix");
  setAxes(header, vectors, path, "TransformMatrix");  // unit directions, spacing set below
  // Without ElementSpacing the spacing becomes 1 on all three axes, replacing whatever setAxes
  // left there.
  if (const std::string_view* spacing = field("ElementSpacing")) {
    parseReals(*spacing, header.spacing, 3, path, "ElementSpacing");
    for (double s : header.spacing) requireSpacing(s, path, "ElementSpacing");
  } else {
    for (double& s : header.spacing) s = 1;
  }
  if (const std::string_view* offset = field("Offset"))
    parseReals(*offset, header.origin, 3, path, "Offset");
  if (const std::string_view* orientation = field("AnatomicalOrientation")) {
    std::string letters(trim(*orientation));
    // The three letters must name three different axes, in any order. "RAI" sets bits 1, 2 and 4;
    // in "RLI" the L finds bit 1 taken and is refused. '?' sets no bit and may be repeated.
    bool valid = letters.size() == 3;
    int seen = 0;  // one bit per anatomical axis: R/L, A/P, S/I
    for (char c : letters) {
      int bit = c == 'R' || c == 'L' ? 1 : c == 'A' || c == 'P' ? 2 : c == 'S' || c == 'I' ? 4 : 0;
      if (c != '?' && (bit == 0 || (seen & bit))) valid = false;
      seen |= bit;
    }
    if (!valid)
      failField(path, "AnatomicalOrientation", "\"%.40s\" is not three of R/L, A/P, S/I",
                letters.c_str());
  }
  return header;
}

std::string formatMetaImageHeader(const VolumeHeader& header) {
  auto triple = [](const double v[3]) {
    return formatReal(v[0]) + " " + formatReal(v[1]) + " " + formatReal(v[2]);
  };
  // Indexed by the numeric value of VoxelType, so the names must stay in the order of its
  // enumerators.
  static const char* const kNames[] = {"MET_UCHAR", "MET_CHAR", "MET_USHORT", "MET_SHORT",
                                       "MET_UINT",  "MET_INT",  "MET_FLOAT",  "MET_DOUBLE"};
  const bool compressed = header.compression != Compression::None;
  std::string text = "ObjectType = Image\nNDims = 3\nBinaryData = True\n";
  text += header.bigEndian ? "BinaryDataByteOrderMSB = True\n" : "BinaryDataByteOrderMSB = False\n";
  text += compressed ? "CompressedData = True\n" : "CompressedData = False\n";
  // A compressedBytes of 0 means the size is not known; the line is then left out, since the
  // parser refuses a CompressedDataSize below 1.
  if (compressed && header.compressedBytes != 0)
    text += "CompressedDataSize = " + std::to_string(header.compressedBytes) + "\n";
  // The axes go out one after the other, the same order in which the parser fills its vectors.
  // They carry no spacing; that has its own line.
  text += "TransformMatrix = " + triple(header.axes[0]) + " " + triple(header.axes[1]) + " " +
          triple(header.axes[2]) + "\n";
  text += "Offset = " + triple(header.origin) + "\n";
  text += "CenterOfRotation = 0 0 0\n";
  text += std::string("AnatomicalOrientation = ") + fromLetter(header.axes[0]) +
          fromLetter(header.axes[1]) + fromLetter(header.axes[2]) + "\n";
  text += "ElementSpacing = " + triple(header.spacing) + "\n";
  text += "DimSize = " + std::to_string(header.dim[0]) + " " + std::to_string(header.dim[1]) + " " +
          std::to_string(header.dim[2]) + "\n";
  text += std::string("ElementType = ") + kNames[static_cast<int>(header.type)] + "\n";
  // Must stay the last line: the parser stops at ElementDataFile, and LOCAL voxels begin right
  // after it.
  text +=
      "ElementDataFile = " + (header.dataFile.empty() ? std::string("LOCAL") : header.dataFile) +
      "\n";
  return text;
}

}  // namespace internal
}  // namespace velk
