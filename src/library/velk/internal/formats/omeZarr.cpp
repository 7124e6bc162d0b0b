// Zarr v2 arrays are a JSON header (.zarray) and one file a chunk, named by its chunk
// indices joined by the dimension separator; chunks are always whole (edge chunks padded)
// and a missing chunk holds the fill value. A reader decodes the chunks of one layer of
// chunk depth at once, on a team of threads (each member its own buffers, made by the
// calling thread), and keeps that layer for the slices after, so that each chunk is
// decoded once when the volume is read in order. A writer gathers a layer of slices (or
// takes whole layers from its caller) and encodes and writes its chunks on a team the
// same way; a block of whole chunks written by another process (velk.dask.write) goes
// the same way into a group folder that is renamed onto the target once every block is
// written.
#include "internal/formats/omeZarr.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

#include "internal/core/errors.h"
#include "internal/core/threadTeam.h"
#include "internal/formats/rawBlock.h"

#ifdef VELK_HAVE_BLOSC
#include <blosc.h>
#endif

namespace velk {
namespace internal {

namespace {

// ---- A small JSON reader: what .zarray and .zattrs hold ---------------------------

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  const Json* at(const std::string& key) const {
    auto found = members.find(key);
    return kind == Object && found != members.end() ? &found->second : nullptr;
  }
};

class JsonParser {
 public:
  JsonParser(const std::string& text, const std::string& path) : _s(text), _path(path) {}

  Json document() {
    Json value = parse(0);
    space();
    if (_i != _s.size()) bad("text after the value");
    return value;
  }

 private:
  [[noreturn]] void bad(const char* what) {
    fail(FileErrorKind::BadHeader, _path, "File %s is not JSON velk reads: %s at byte %zu",
         _path.c_str(), what, _i);
  }
  void space() {
    while (_i < _s.size() && std::isspace(static_cast<unsigned char>(_s[_i]))) ++_i;
  }
  bool take(char c) {
    space();
    if (_i < _s.size() && _s[_i] == c) return ++_i, true;
    return false;
  }
  std::string string() {
    if (!take('"')) bad("no string");
    std::string out;
    while (_i < _s.size() && _s[_i] != '"') {
      if (_s[_i] == '\\' && _i + 1 < _s.size()) {
        const char c = _s[++_i];
        if (c == 'u') {  // kept as written: names velk compares are ASCII
          out += "\\u";
        } else {
          out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        }
        ++_i;
      } else {
        out += _s[_i++];
      }
    }
    if (!take('"')) bad("an unterminated string");
    return out;
  }
  Json parse(int depth) {
    if (depth > 64) bad("nesting too deep");
    space();
    Json value;
    if (_i >= _s.size()) bad("the end");
    const char c = _s[_i];
    if (c == '{') {
      ++_i;
      value.kind = Json::Object;
      if (take('}')) return value;
      do {
        std::string key = string();
        if (!take(':')) bad("no ':'");
        value.members[key] = parse(depth + 1);
      } while (take(','));
      if (!take('}')) bad("no '}'");
    } else if (c == '[') {
      ++_i;
      value.kind = Json::Array;
      if (take(']')) return value;
      do value.items.push_back(parse(depth + 1));
      while (take(','));
      if (!take(']')) bad("no ']'");
    } else if (c == '"') {
      value.kind = Json::String;
      value.text = string();
    } else if (_s.compare(_i, 4, "true") == 0 || _s.compare(_i, 5, "false") == 0) {
      value.kind = Json::Bool;
      value.number = _s[_i] == 't';
      _i += _s[_i] == 't' ? 4 : 5;
    } else if (_s.compare(_i, 4, "null") == 0) {
      _i += 4;
    } else if (_s.compare(_i, 3, "NaN") == 0) {
      value.kind = Json::Number;
      value.number = std::nan("");
      _i += 3;
    } else {
      char* end = nullptr;
      value.kind = Json::Number;
      value.number = std::strtod(_s.c_str() + _i, &end);
      if (end == _s.c_str() + _i) bad("an unknown value");
      _i = static_cast<std::size_t>(end - _s.c_str());
    }
    return value;
  }

  const std::string& _s;
  const std::string& _path;
  std::size_t _i = 0;
};

bool readText(const std::string& path, std::string* text) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text->append(buffer, got);
    if (text->size() > (64u << 20)) break;
  }
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  if (!ok) failRead(path, errno);
  return true;
}

// ---- The array ---------------------------------------------------------------------

enum class Codec { Raw, Zlib, Gzip, Blosc };

struct ZarrArray {
  std::string folder;       // with a trailing '/'
  long long shape[3] = {};  // z, y, x
  long long chunk[3] = {};
  int leading = 0;  // axes of one voxel before z (t, c), which chunk names carry as 0
  VoxelType type = VoxelType::UInt8;
  Endian order = Endian::Little;
  Codec codec = Codec::Raw;
  char separator = '.';
  double fill = 0;
  // Writing: the level, and for blosc the compressor inside and the shuffle (0 none,
  // 1 bytes, 2 bits, as blosc and numcodecs number them).
  int level = 1;
  const char* bloscName = "";
  int shuffle = 1;

  std::size_t chunkVoxels() const {
    return static_cast<std::size_t>(chunk[0] * chunk[1] * chunk[2]);
  }
  long long count(int axis) const { return (shape[axis] + chunk[axis] - 1) / chunk[axis]; }
  std::string chunkName(long long cz, long long cy, long long cx) const {
    std::string name = folder;
    for (int i = 0; i < leading; ++i) name += std::string("0") + separator;
    name += std::to_string(cz) + separator + std::to_string(cy) + separator + std::to_string(cx);
    return name;
  }
};

bool typeOfDtype(const std::string& dtype, VoxelType* type, Endian* order) {
  if (dtype.size() != 3) return false;
  *order = dtype[0] == '>' ? Endian::Big : Endian::Little;
  if (dtype[0] != '<' && dtype[0] != '>' && dtype[0] != '|') return false;
  const std::string rest = dtype.substr(1);
  struct Row {
    const char* name;
    VoxelType type;
  };
  static const Row rows[] = {{"u1", VoxelType::UInt8},   {"i1", VoxelType::Int8},
                             {"u2", VoxelType::UInt16},  {"i2", VoxelType::Int16},
                             {"u4", VoxelType::UInt32},  {"i4", VoxelType::Int32},
                             {"f4", VoxelType::Float32}, {"f8", VoxelType::Float64}};
  for (const Row& row : rows)
    if (rest == row.name) return *type = row.type, true;
  return false;
}

const char* dtypeOf(VoxelType type) {
  switch (type) {
    case VoxelType::UInt8:
      return "|u1";
    case VoxelType::Int8:
      return "|i1";
    case VoxelType::UInt16:
      return hostEndian() == Endian::Little ? "<u2" : ">u2";
    case VoxelType::Int16:
      return hostEndian() == Endian::Little ? "<i2" : ">i2";
    case VoxelType::UInt32:
      return hostEndian() == Endian::Little ? "<u4" : ">u4";
    case VoxelType::Int32:
      return hostEndian() == Endian::Little ? "<i4" : ">i4";
    case VoxelType::Float32:
      return hostEndian() == Endian::Little ? "<f4" : ">f4";
    case VoxelType::Float64:
      return hostEndian() == Endian::Little ? "<f8" : ">f8";
  }
  return "|u1";
}

ZarrArray parseZarray(const std::string& folder, const std::string& path) {
  std::string text;
  if (!readText(folder + ".zarray", &text))
    fail(FileErrorKind::NotFound, path, "%s holds no Zarr array (no %s.zarray)", path.c_str(),
         folder.c_str());
  const std::string name = folder + ".zarray";
  const Json json = JsonParser(text, name).document();
  auto field = [&](const char* key) -> const Json& {
    const Json* value = json.at(key);
    if (value == nullptr)
      fail(FileErrorKind::BadHeader, name, "File %s has no \"%s\"", name.c_str(), key);
    return *value;
  };
  ZarrArray a;
  a.folder = folder;
  const Json& format = field("zarr_format");
  if (format.kind != Json::Number || format.number != 2)
    fail(FileErrorKind::BadHeader, name, "File %s: zarr_format is not 2", name.c_str());
  const Json& shape = field("shape");
  const Json& chunks = field("chunks");
  const std::size_t rank = shape.items.size();
  if (shape.kind != Json::Array || rank < 3 || rank > 5 || chunks.items.size() != rank)
    fail(FileErrorKind::BadHeader, name, "File %s: shape and chunks are not of 3 to 5 axes",
         name.c_str());
  a.leading = static_cast<int>(rank) - 3;
  for (std::size_t i = 0; i < rank; ++i) {
    const double n = shape.items[i].number, c = chunks.items[i].number;
    if (!(n >= 0 && n <= INT_MAX && n == std::floor(n) && c >= 1 && c <= INT_MAX &&
          c == std::floor(c)))
      fail(FileErrorKind::InvalidDimensions, name, "File %s: shape or chunks of axis %zu (%g, %g)",
           name.c_str(), i, n, c);
    if (i < rank - 3) {
      if (n != 1)
        fail(FileErrorKind::BadHeader, name,
             "File %s: axis %zu has %g voxels: velk reads one 3-D volume (z, y, x)", name.c_str(),
             i, n);
      continue;
    }
    a.shape[i - (rank - 3)] = static_cast<long long>(n);
    a.chunk[i - (rank - 3)] = static_cast<long long>(c);
  }
  if (a.chunk[0] * a.chunk[1] > (1ll << 40) / a.chunk[2])
    fail(FileErrorKind::InvalidDimensions, name, "File %s: chunks too large", name.c_str());
  const Json& dtype = field("dtype");
  if (dtype.kind != Json::String || !typeOfDtype(dtype.text, &a.type, &a.order))
    fail(FileErrorKind::WrongType, name, "File %s: dtype %s is not a voxel type of velk",
         name.c_str(), dtype.text.c_str());
  // Every chunk is decoded whole, so a chunk's bytes are a buffer per thread: at most
  // 2 GiB (numcodecs' own limit), and more than 64 MiB only when at most 8 times its part
  // inside the array, so that chunks claimed far beyond the shape cost no memory.
  {
    const double width = static_cast<double>(voxelWidth(a.type));
    double whole = width, inside = width;
    for (int axis = 0; axis < 3; ++axis) {
      whole *= static_cast<double>(a.chunk[axis]);
      inside *= static_cast<double>(std::min(a.chunk[axis], std::max(a.shape[axis], 1ll)));
    }
    if (whole > 2147483648.0 || (whole > 67108864.0 && whole > 8 * inside))
      fail(FileErrorKind::InvalidDimensions, name,
           "File %s: chunks of %lld x %lld x %lld voxels for an array of %lld x %lld x %lld",
           name.c_str(), a.chunk[0], a.chunk[1], a.chunk[2], a.shape[0], a.shape[1], a.shape[2]);
  }
  const Json* order = json.at("order");
  if (order != nullptr && order->text != "C")
    fail(FileErrorKind::BadHeader, name, "File %s: order \"%s\": velk reads C order", name.c_str(),
         order->text.c_str());
  const Json* filters = json.at("filters");
  if (filters != nullptr && filters->kind != Json::Null &&
      !(filters->kind == Json::Array && filters->items.empty()))
    fail(FileErrorKind::BadHeader, name, "File %s: filters are not supported", name.c_str());
  const Json* compressor = json.at("compressor");
  if (compressor != nullptr && compressor->kind == Json::Object) {
    const Json* id = compressor->at("id");
    const std::string codec = id != nullptr ? id->text : "";
    if (codec == "zlib") {
      a.codec = Codec::Zlib;
    } else if (codec == "gzip") {
      a.codec = Codec::Gzip;
    } else if (codec == "blosc") {
#ifndef VELK_HAVE_BLOSC
      fail(FileErrorKind::UnknownFormat, name,
           "File %s: blosc chunks, and this velk was built without blosc", name.c_str());
#endif
      a.codec = Codec::Blosc;
    } else {
      fail(FileErrorKind::BadHeader, name, "File %s: compressor \"%s\" is not supported",
           name.c_str(), codec.c_str());
    }
  }
  const Json* separator = json.at("dimension_separator");
  if (separator != nullptr && separator->text == "/") a.separator = '/';
  const Json* fill = json.at("fill_value");
  if (fill != nullptr && fill->kind == Json::Number && std::isfinite(fill->number))
    a.fill = fill->number;
  return a;
}

// Millimetres in an NGFF unit; 1 for none or one of no length.
double millimetresIn(const std::string& unit) {
  if (unit == "micrometer") return 1e-3;
  if (unit == "nanometer") return 1e-6;
  if (unit == "centimeter") return 10.0;
  if (unit == "meter") return 1000.0;
  return 1.0;
}

// Fills `value` into `count` voxels of `type` at `out`.
void fillWith(unsigned char* out, std::size_t count, VoxelType type, double value) {
  visit(type, [&](auto zero) {
    using T = decltype(zero);
    std::fill_n(reinterpret_cast<T*>(out), count, static_cast<T>(value));
  });
}

class ZarrReader final : public SliceReader {
 public:
  ZarrReader(const std::string& path, const VolumeDescription& d, ZarrArray array)
      : SliceReader(path, d, 0), _a(std::move(array)) {}

  void read(int z, void* out) override { readSlices(z, 1, out); }

  void readSlices(int first, int count, void* out) override {
    requireSlices(first, count);
    const std::size_t slice = info().sliceBytes();
    if (count == 0 || slice == 0) return;  // no voxels to read (a zero dimension)
    unsigned char* to = static_cast<unsigned char*>(out);
    for (int z = first; z < first + count;) {
      const long long layer = z / _a.chunk[0];
      const int start = static_cast<int>(layer * _a.chunk[0]);
      const int end = std::min<int>(first + count, static_cast<int>(start + _a.chunk[0]));
      const int stop = std::min(end, info().dimZ);
      if (z == start && stop == std::min<long long>(start + _a.chunk[0], info().dimZ) &&
          layer != _decoded) {
        decodeLayer(layer, to);  // a whole layer asked for: straight into `out`
      } else {
        decodeLayer(layer, nullptr);
        std::memcpy(to, _layer.data() + slice * static_cast<std::size_t>(z - start),
                    slice * static_cast<std::size_t>(stop - z));
      }
      to += slice * static_cast<std::size_t>(stop - z);
      z = stop;
    }
  }

 private:
  // The slices of chunk layer `layer` into `target` (its slices within the volume), or,
  // when it is null, into _layer (chunk depth slices), which is kept for the next reads.
  void decodeLayer(long long layer, unsigned char* target) {
    if (target == nullptr && layer == _decoded) return;
    const VolumeDescription& d = info();
    const int width = voxelWidth(d.type);
    const std::size_t slice = d.sliceBytes();
    if (target == nullptr) {
      _decoded = -1;
      _layer.resize(slice * static_cast<std::size_t>(std::min<long long>(_a.chunk[0], d.dimZ)));
      target = _layer.data();
    }
    const long long depth = std::min(_a.chunk[0], _a.shape[0] - layer * _a.chunk[0]);
    const long long across = _a.count(1) * _a.count(2);
    const std::size_t chunkBytes = _a.chunkVoxels() * static_cast<std::size_t>(width);
    const int members = teamSize(0, slice * static_cast<std::size_t>(_a.chunk[0]),
                                 static_cast<std::size_t>(across), kCompressionGrain);
    const std::size_t packedBytes = chunkBytes + chunkBytes / 8 + 4096;
    // Each member's buffers, kept from layer to layer.
    std::vector<std::vector<unsigned char>>& decoded = _decodedChunks;
    std::vector<std::vector<unsigned char>>& packed = _packedChunks;
    if (decoded.size() < static_cast<std::size_t>(members)) {
      decoded.resize(members);
      packed.resize(members);
    }
    for (int m = 0; m < members; ++m) {
      decoded[m].resize(chunkBytes);
      if (_a.codec != Codec::Raw) packed[m].resize(packedBytes);
    }
    std::vector<char> names(static_cast<std::size_t>(members) * 4096);
    std::vector<long long> failed(members, -1);
    auto decodeChunk = [&](int member, int k) {
      const long long cy = k / _a.count(2), cx = k % _a.count(2);
      unsigned char* chunk = decoded[member].data();
      if (!loadChunk(layer, cy, cx, chunk, chunkBytes, packed[member], &names[member * 4096]))
        failed[member] = k;
      if (_a.order != hostEndian()) swapBytes(chunk, _a.chunkVoxels(), width);
      // Scatter the chunk's part of the volume into the layer.
      const long long y0 = cy * _a.chunk[1], x0 = cx * _a.chunk[2];
      const long long rows = std::min(_a.chunk[1], _a.shape[1] - y0);
      const std::size_t run =
          static_cast<std::size_t>(std::min(_a.chunk[2], _a.shape[2] - x0)) * width;
      for (long long z = 0; z < depth; ++z)
        for (long long y = 0; y < rows; ++y)
          std::memcpy(target + static_cast<std::size_t>(z) * slice +
                          static_cast<std::size_t>((y0 + y) * _a.shape[2] + x0) * width,
                      chunk + static_cast<std::size_t>((z * _a.chunk[1] + y) * _a.chunk[2]) * width,
                      run);
    };
    shareTasks(members, static_cast<int>(across), decodeChunk);
    for (int m = 0; m < members; ++m)
      if (failed[m] >= 0)
        fail(FileErrorKind::ReadError, path(), "Chunk %s of %s cannot be read or decoded",
             &names[m * 4096], path().c_str());
    if (target == _layer.data()) _decoded = layer;
  }

  // Chunk (cz, cy, cx) decoded into `out` (chunkBytes); a missing file is the fill value.
  // Neither allocates nor throws: false on failure, with the chunk's name in `name`.
  bool loadChunk(long long cz, long long cy, long long cx, unsigned char* out,
                 std::size_t chunkBytes, std::vector<unsigned char>& packed, char* name) const {
    char* at = name;
    const std::size_t room = 4096;
    int n = std::snprintf(at, room, "%s", _a.folder.c_str());
    for (int i = 0; i < _a.leading && n > 0 && static_cast<std::size_t>(n) < room; ++i)
      n += std::snprintf(at + n, room - static_cast<std::size_t>(n), "0%c", _a.separator);
    if (n > 0 && static_cast<std::size_t>(n) < room)
      std::snprintf(at + n, room - static_cast<std::size_t>(n), "%lld%c%lld%c%lld", cz,
                    _a.separator, cy, _a.separator, cx);
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) return false;
      fillWith(out, _a.chunkVoxels(), _a.type, _a.fill);
      return true;
    }
    unsigned char* target = _a.codec == Codec::Raw ? out : packed.data();
    const std::size_t capacity = _a.codec == Codec::Raw ? chunkBytes : packed.size();
    std::size_t got = 0;
    bool ok = true;
    while (got < capacity) {
      const ssize_t r = ::read(fd, target + got, capacity - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) ok = false;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (ok && got == capacity) {  // more than a chunk can be
      unsigned char extra;
      ok = ::read(fd, &extra, 1) == 0;
    }
    ::close(fd);
    if (!ok) return false;
    switch (_a.codec) {
      case Codec::Raw:
        return got == chunkBytes;
      case Codec::Zlib:
      case Codec::Gzip: {
        z_stream stream{};
        if (inflateInit2(&stream, _a.codec == Codec::Gzip ? 15 + 16 : 15) != Z_OK) return false;
        stream.next_in = packed.data();
        stream.avail_in = static_cast<uInt>(got);
        stream.next_out = out;
        stream.avail_out = static_cast<uInt>(chunkBytes);
        const int result = inflate(&stream, Z_FINISH);
        const bool whole = result == Z_STREAM_END && stream.avail_out == 0;
        inflateEnd(&stream);
        return whole;
      }
      case Codec::Blosc:
#ifdef VELK_HAVE_BLOSC
        return blosc_decompress_ctx(packed.data(), out, chunkBytes, 1) ==
               static_cast<int>(chunkBytes);
#else
        return false;
#endif
    }
    return false;
  }

  ZarrArray _a;
  std::vector<unsigned char> _layer;
  long long _decoded = -1;
  std::vector<std::vector<unsigned char>> _decodedChunks, _packedChunks;
};

// The dataset `index` of the multiscales group at `folder` (with '/'), or the folder
// itself when it is an array (level 0 only); scale and translation into `d`.
std::string levelFolder(const std::string& folder, const std::string& path, int index,
                        VolumeDescription* d) {
  std::string text;
  auto noLevel = [&](std::size_t levels) {
    fail(FileErrorKind::BadSlice, path, "Level %d of %s is outside 0..%zu", index, path.c_str(),
         levels - 1);
  };
  if (!readText(folder + ".zattrs", &text)) {
    if (index != 0) noLevel(1);
    return folder;
  }
  const std::string name = folder + ".zattrs";
  const Json json = JsonParser(text, name).document();
  const Json* multiscales = json.at("multiscales");
  if (multiscales == nullptr || multiscales->kind != Json::Array || multiscales->items.empty()) {
    if (index != 0) noLevel(1);
    return folder;
  }
  const Json& first = multiscales->items[0];
  const Json* datasets = first.at("datasets");
  if (datasets == nullptr || datasets->items.empty() || datasets->items[0].at("path") == nullptr)
    fail(FileErrorKind::BadHeader, name, "File %s: multiscales without datasets", name.c_str());
  // Units of the last three axes (z, y, x).
  double unit[3] = {1, 1, 1};
  const Json* axes = first.at("axes");
  if (axes != nullptr && axes->items.size() >= 3) {
    const std::size_t skip = axes->items.size() - 3;
    for (int a = 0; a < 3; ++a) {
      const Json* u = axes->items[skip + a].at("unit");
      if (u != nullptr) unit[a] = millimetresIn(u->text);
    }
  }
  if (index < 0 || static_cast<std::size_t>(index) >= datasets->items.size())
    noLevel(datasets->items.size());
  const Json& level = datasets->items[static_cast<std::size_t>(index)];
  if (level.at("path") == nullptr || level.at("path")->kind != Json::String)
    fail(FileErrorKind::BadHeader, name, "File %s: dataset %d has no path", name.c_str(), index);
  const Json* transforms = level.at("coordinateTransformations");
  if (transforms != nullptr)
    for (const Json& t : transforms->items) {
      const Json* type = t.at("type");
      if (type == nullptr) continue;
      const Json* values = t.at(type->text);
      if (values == nullptr || values->items.size() < 3) continue;
      const std::size_t skip = values->items.size() - 3;
      for (int a = 0; a < 3; ++a) {
        const double v = values->items[skip + a].number * unit[a];
        if (type->text == "scale" && v > 0 && std::isfinite(v))
          d->voxelSize[2 - a] = static_cast<float>(v);
        if (type->text == "translation" && std::isfinite(v)) d->geometry.origin[2 - a] = v;
      }
    }
  return folder + level.at("path")->text + "/";
}

// ---- Writing -----------------------------------------------------------------------

int removeEntry(const char* name, const struct stat*, int, struct FTW*) {
  return ::remove(name);
}

void removeTree(const std::string& path) {
  nftw(path.c_str(), &removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void writeText(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr)
    fail(FileErrorKind::CannotCreate, path, "Cannot create %s: %s", path.c_str(),
         std::strerror(errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !ok)
    fail(FileErrorKind::WriteError, path, "Cannot write %s: %s", path.c_str(),
         std::strerror(errno));
}

// One voxel of a coarser level from the `count` (1 to 8) voxels `v` of its block, in
// z, y, x order: their mean (integers rounded half up), or their mode, ties to the first.
template <typename T>
T reduceBlock(const T* v, int count, bool mode) {
  if (mode) {
    int best = 0, bestCount = 0;
    for (int i = 0; i < count; ++i) {
      int same = 0;
      for (int j = 0; j < count; ++j) same += v[j] == v[i];
      if (same > bestCount) best = i, bestCount = same;
    }
    return v[best];
  }
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += static_cast<double>(v[i]);
  const double mean = sum / count;
  if (std::is_floating_point<T>::value) return static_cast<T>(mean);
  return static_cast<T>(std::floor(mean + 0.5));
}

// Slice `out` (dims (nx+1)/2 x (ny+1)/2) of the level below slices `a` and `b` (b null
// past the last slice) of nx x ny voxels: each voxel reduces its 2 x 2 x 2 block, cut at
// the edges.
template <typename T>
void downsampleSlices(const T* a, const T* b, long long nx, long long ny, bool mode, T* out) {
  const long long mx = (nx + 1) / 2, my = (ny + 1) / 2;
  for (long long y = 0; y < my; ++y)
    for (long long x = 0; x < mx; ++x) {
      T block[8];
      int count = 0;
      for (const T* s : {a, b}) {
        if (s == nullptr) continue;
        for (long long yy = 2 * y; yy < std::min(2 * y + 2, ny); ++yy)
          for (long long xx = 2 * x; xx < std::min(2 * x + 2, nx); ++xx)
            block[count++] = s[yy * nx + xx];
      }
      out[y * mx + x] = reduceBlock(block, count, mode);
    }
}

// The array to write at `folder` (with '/') for the volume `d` in chunks of `chunk`
// (z, y, x, each clamped to 1..the volume's size), compressed as `c`, whose Default is
// zlib when `compress` is set, else raw. UnknownFormat for blosc without the library,
// BadHeader for a level outside 0..9, InvalidDimensions for chunks of more than 1 GiB.
ZarrArray arrayToWrite(const std::string& folder, const std::string& path,
                       const VolumeDescription& d, const long long chunk[3],
                       const ZarrCompression& c, bool compress) {
  ZarrArray a;
  a.folder = folder;
  a.shape[0] = d.dimZ, a.shape[1] = d.dimY, a.shape[2] = d.dimX;
  for (int axis = 0; axis < 3; ++axis)
    a.chunk[axis] = std::max(1ll, std::min(a.shape[axis], chunk[axis]));
  if (static_cast<double>(a.chunkVoxels()) * voxelWidth(d.type) > 1073741824.0)
    fail(FileErrorKind::InvalidDimensions, path,
         "%s: chunks of %lld x %lld x %lld voxels are more than 1 GiB", path.c_str(), a.chunk[0],
         a.chunk[1], a.chunk[2]);
  a.type = d.type;
  a.order = hostEndian();
  ZarrCodec codec = c.codec;
  if (codec == ZarrCodec::Default) codec = compress ? ZarrCodec::Zlib : ZarrCodec::Raw;
  if (c.level < -1 || c.level > 9)
    fail(FileErrorKind::BadHeader, path, "%s: compression level %d is outside 0..9", path.c_str(),
         c.level);
  if (codec == ZarrCodec::Raw) return a;
  if (codec == ZarrCodec::Zlib) {
    a.codec = Codec::Zlib;
    a.level = c.level < 0 ? 1 : c.level;
    return a;
  }
  // The compressors inside blosc, in the order of ZarrCodec from BloscLz4 on.
  static const char* const bloscNames[] = {"lz4", "lz4hc", "zstd", "zlib"};
  a.bloscName = bloscNames[static_cast<int>(codec) - static_cast<int>(ZarrCodec::BloscLz4)];
#ifndef VELK_HAVE_BLOSC
  fail(FileErrorKind::UnknownFormat, path,
       "%s: blosc chunks, and this velk was built without blosc", path.c_str());
#endif
  a.codec = Codec::Blosc;
  a.level = c.level < 0 ? 5 : c.level;
  a.shuffle = c.shuffle == BloscShuffle::None ? 0 : c.shuffle == BloscShuffle::Byte ? 1 : 2;
  return a;
}

// Bytes `packed` needs to hold one encoded chunk of `chunkBytes`; 0 for raw chunks.
std::size_t packedCapacity(const ZarrArray& a, std::size_t chunkBytes) {
  switch (a.codec) {
    case Codec::Zlib:
      return compressBound(static_cast<uLong>(chunkBytes));
    case Codec::Blosc:
      return chunkBytes + 16;  // BLOSC_MAX_OVERHEAD: blosc never fails with this room
    default:
      return 0;
  }
}

// The `bytes` of `chunk` as the file of a chunk holds them: `*data` and `*size`, in
// `packed` (of packedCapacity) when encoded. False when the encoder fails.
bool encodeChunk(const ZarrArray& a, const unsigned char* chunk, std::size_t bytes,
                 std::vector<unsigned char>& packed, const unsigned char** data,
                 std::size_t* size) {
  *data = chunk;
  *size = bytes;
  if (a.codec == Codec::Zlib) {
    uLongf packedSize = static_cast<uLongf>(packed.size());
    if (compress2(packed.data(), &packedSize, chunk, static_cast<uLong>(bytes), a.level) != Z_OK)
      return false;
    *data = packed.data();
    *size = packedSize;
  } else if (a.codec == Codec::Blosc) {
#ifdef VELK_HAVE_BLOSC
    const int packedSize =
        blosc_compress_ctx(a.level, a.shuffle, static_cast<std::size_t>(voxelWidth(a.type)), bytes,
                           chunk, packed.data(), packed.size(), a.bloscName, 0, 1);
    if (packedSize <= 0) return false;
    *data = packed.data();
    *size = static_cast<std::size_t>(packedSize);
#else
    return false;
#endif
  }
  return true;
}

// Writes `size` bytes of `data` as the file `name`; 0, or the errno of the failure.
int writeChunkFile(const char* name, const unsigned char* data, std::size_t size) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Encodes and writes, on a team, the chunks of `source`: a C-order box of `dims`
// (z, y, x) voxels of the array `a` whose first voxel is that of chunk `first` (z, y, x
// chunk indices), whole chunks but at the array's far ends, whose chunks are padded
// with 0 (the fill value). WriteError naming the chunk and `path`.
void writeChunks(const ZarrArray& a, const unsigned char* source, const long long dims[3],
                 const long long first[3], const std::string& path) {
  const std::size_t width = static_cast<std::size_t>(voxelWidth(a.type));
  long long counts[3];
  for (int axis = 0; axis < 3; ++axis)
    counts[axis] = (dims[axis] + a.chunk[axis] - 1) / a.chunk[axis];
  const long long tasks = counts[0] * counts[1] * counts[2];
  if (tasks == 0) return;
  if (tasks > INT_MAX)
    fail(FileErrorKind::InvalidDimensions, path, "%s: %lld chunks in one block", path.c_str(),
         tasks);
  const std::size_t chunkBytes = a.chunkVoxels() * width;
  const std::size_t voxels = static_cast<std::size_t>(dims[0] * dims[1] * dims[2]);
  const int members =
      teamSize(0, voxels * width, static_cast<std::size_t>(tasks), kCompressionGrain);
  std::vector<std::vector<unsigned char>> chunks(members), packed(members);
  for (int m = 0; m < members; ++m) {
    chunks[m].resize(chunkBytes);
    packed[m].resize(packedCapacity(a, chunkBytes));
  }
  std::vector<std::string> names(static_cast<std::size_t>(tasks));
  for (long long k = 0; k < tasks; ++k)
    names[static_cast<std::size_t>(k)] =
        a.chunkName(first[0] + k / (counts[1] * counts[2]), first[1] + k / counts[2] % counts[1],
                    first[2] + k % counts[2]);
  std::vector<int> failed(members, -1), errors(members, 0);
  const std::size_t slice = static_cast<std::size_t>(dims[1] * dims[2]) * width;
  auto encode = [&](int member, int k) {
    const long long c[3] = {k / (counts[1] * counts[2]), k / counts[2] % counts[1], k % counts[2]};
    long long start[3], extent[3];
    bool whole = true;
    for (int axis = 0; axis < 3; ++axis) {
      start[axis] = c[axis] * a.chunk[axis];
      extent[axis] = std::min(a.chunk[axis], dims[axis] - start[axis]);
      whole = whole && extent[axis] == a.chunk[axis];
    }
    unsigned char* chunk = chunks[member].data();
    if (!whole) std::memset(chunk, 0, chunkBytes);
    const std::size_t run = static_cast<std::size_t>(extent[2]) * width;
    for (long long z = 0; z < extent[0]; ++z)
      for (long long y = 0; y < extent[1]; ++y)
        std::memcpy(chunk + static_cast<std::size_t>((z * a.chunk[1] + y) * a.chunk[2]) * width,
                    source + static_cast<std::size_t>(start[0] + z) * slice +
                        static_cast<std::size_t>((start[1] + y) * dims[2] + start[2]) * width,
                    run);
    const unsigned char* data;
    std::size_t size;
    if (!encodeChunk(a, chunk, chunkBytes, packed[member], &data, &size)) {
      failed[member] = k;
      errors[member] = 0;
      return;
    }
    const int error = writeChunkFile(names[static_cast<std::size_t>(k)].c_str(), data, size);
    if (error != 0) failed[member] = k, errors[member] = error;
  };
  shareTasks(members, static_cast<int>(tasks), encode);
  for (int m = 0; m < members; ++m)
    if (failed[m] >= 0)
      fail(FileErrorKind::WriteError, path, "Cannot write chunk %s: %s",
           names[static_cast<std::size_t>(failed[m])].c_str(),
           errors[m] != 0 ? std::strerror(errors[m]) : "the encoder failed");
}

// The .zarray of `a`.
void writeZarray(const ZarrArray& a) {
  char compressor[160] = "null";
  if (a.codec == Codec::Zlib)
    std::snprintf(compressor, sizeof compressor, "{\"id\": \"zlib\", \"level\": %d}", a.level);
  if (a.codec == Codec::Blosc)
    std::snprintf(compressor, sizeof compressor,
                  "{\"id\": \"blosc\", \"cname\": \"%s\", \"clevel\": %d, \"shuffle\": %d, "
                  "\"blocksize\": 0}",
                  a.bloscName, a.level, a.shuffle);
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer,
                "{\n  \"zarr_format\": 2,\n  \"shape\": [%lld, %lld, %lld],\n"
                "  \"chunks\": [%lld, %lld, %lld],\n  \"dtype\": \"%s\",\n"
                "  \"compressor\": %s,\n  \"fill_value\": 0,\n  \"order\": \"C\",\n"
                "  \"filters\": null,\n  \"dimension_separator\": \".\"\n}\n",
                a.shape[0], a.shape[1], a.shape[2], a.chunk[0], a.chunk[1], a.chunk[2],
                dtypeOf(a.type), compressor);
  writeText(a.folder + ".zarray", buffer);
}

// The .zgroup and the .zattrs of NGFF 0.4 of the group at `folder` (no '/'), whose
// `levels` datasets "0", "1", ... each halve the one below, level 0 of `d`'s geometry:
// level k's voxels are 2^k of level 0's, centred on their blocks.
void writeGroup(const std::string& folder, const VolumeDescription& d, int levels) {
  writeText(folder + "/.zgroup", "{\n  \"zarr_format\": 2\n}\n");
  const auto& o = d.geometry.origin;
  std::string datasets;
  char buffer[1024];
  for (int k = 0; k < levels; ++k) {
    const double f = std::ldexp(1.0, k), shift = (f - 1) / 2;
    double size[3];
    for (int a = 0; a < 3; ++a) size[a] = static_cast<double>(d.voxelSize[a]);
    std::snprintf(buffer, sizeof buffer,
                  "%s        {\"path\": \"%d\", \"coordinateTransformations\": [\n"
                  "          {\"type\": \"scale\", \"scale\": [%.9g, %.9g, %.9g]},\n"
                  "          {\"type\": \"translation\", \"translation\": "
                  "[%.17g, %.17g, %.17g]}\n        ]}",
                  k == 0 ? "" : ",\n", k, size[2] * f, size[1] * f, size[0] * f,
                  o[2] + shift * size[2] + 0.0, o[1] + shift * size[1] + 0.0,
                  o[0] + shift * size[0] + 0.0);
    datasets += buffer;
  }
  writeText(folder + "/.zattrs",
            "{\n  \"multiscales\": [\n    {\n      \"version\": \"0.4\",\n"
            "      \"axes\": [\n"
            "        {\"name\": \"z\", \"type\": \"space\", \"unit\": \"millimeter\"},\n"
            "        {\"name\": \"y\", \"type\": \"space\", \"unit\": \"millimeter\"},\n"
            "        {\"name\": \"x\", \"type\": \"space\", \"unit\": \"millimeter\"}\n"
            "      ],\n      \"datasets\": [\n" +
                datasets + "\n      ]\n    }\n  ]\n}\n");
}

// Renames the folder `temporary` onto `target` (`path` for messages): a folder there goes
// aside first, and is removed after.
void replaceFolder(const std::string& temporary, const std::string& target,
                   const std::string& path) {
  struct stat status;
  std::string aside;
  if (::lstat(target.c_str(), &status) == 0) {
    aside = temporary + ".old";
    if (::rename(target.c_str(), aside.c_str()) != 0)
      fail(FileErrorKind::WriteError, path, "Cannot replace %s: %s", path.c_str(),
           std::strerror(errno));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (!aside.empty()) ::rename(aside.c_str(), target.c_str());
    fail(FileErrorKind::WriteError, path, "Cannot rename onto %s: %s", path.c_str(),
         std::strerror(error));
  }
  if (!aside.empty()) removeTree(aside);
}

// `path` without a trailing '/'.
std::string withoutSlash(const std::string& path) {
  return !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

// A new folder beside `path`, named after it, holding an empty folder "0"; its name.
std::string makePartFolder(const std::string& path) {
  std::string pattern = withoutSlash(path) + ".part-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    fail(FileErrorKind::CannotCreate, path, "Cannot create a folder beside %s: %s", path.c_str(),
         std::strerror(errno));
  const std::string folder = name.data(), level = folder + "/0";
  if (::mkdir(level.c_str(), 0777) != 0) {
    const int error = errno;
    removeTree(folder);
    fail(FileErrorKind::CannotCreate, path, "Cannot create %s: %s", level.c_str(),
         std::strerror(error));
  }
  return folder;
}

const long long kWriterChunk[3] = {64, 128, 128};

class ZarrWriter final : public SliceWriter {
 public:
  // A level of a group being written: the array at `folder` (made, with '/') of the
  // codec of `like`, whose finish() writes its .zarray only.
  ZarrWriter(const std::string& path, const VolumeDescription& d, const std::string& folder,
             const ZarrArray& like)
      : SliceWriter(path, d), _levelOnly(true) {
    _open = true;
    _a = like;
    _a.folder = folder;
    _a.shape[0] = d.dimZ, _a.shape[1] = d.dimY, _a.shape[2] = d.dimX;
    for (int axis = 0; axis < 3; ++axis)
      _a.chunk[axis] = std::max(1ll, std::min(_a.shape[axis], kWriterChunk[axis]));
    _layer.resize(d.sliceBytes() * static_cast<std::size_t>(_a.chunk[0]));
  }

  ZarrWriter(const std::string& path, const VolumeDescription& d, int pyramid,
             const ZarrCompression& compression)
      : SliceWriter(path, d), _pyramid(pyramid) {
    _target = withoutSlash(path);
    // Checked and allocated before the folder is made, so that a refusal leaves nothing
    // behind.
    _a = arrayToWrite("", path, d, kWriterChunk, compression, d.compressed);
    _layer.resize(d.sliceBytes() * static_cast<std::size_t>(_a.chunk[0]));
    _temporary = makePartFolder(path);
    try {
      _a.folder = _temporary + "/0/";
    } catch (...) {
      removeTree(_temporary);
      throw;
    }
    _open = true;
  }
  ~ZarrWriter() override { abort(); }

  void write(const void* slice) override {
    requireRoomForSlice(*this, _open, _written);
    const std::size_t bytes = info().sliceBytes();
    const long long inLayer = _written % _a.chunk[0];
    std::memcpy(_layer.data() + bytes * static_cast<std::size_t>(inLayer), slice, bytes);
    ++_written;
    if (inLayer + 1 == _a.chunk[0] || _written == info().dimZ) {
      try {
        const long long dims[3] = {inLayer + 1, _a.shape[1], _a.shape[2]};
        const long long first[3] = {(_written - 1) / _a.chunk[0], 0, 0};
        writeChunks(_a, _layer.data(), dims, first, path());
      } catch (...) {
        abort();
        throw;
      }
    }
  }

  // Whole chunk layers straight from `slices`, all of them on one team (more chunks to
  // share than a layer has); slices of a layer begun, and a part layer, through write().
  void writeSlices(const void* slices, int count) override {
    const unsigned char* at = static_cast<const unsigned char*>(slices);
    const std::size_t bytes = info().sliceBytes();
    while (count > 0 && _written % _a.chunk[0] != 0) {
      write(at);
      at += bytes, --count;
    }
    // Slices past dimZ go to write(), which refuses them.
    const long long room = info().dimZ - _written, fits = std::min<long long>(count, room);
    const long long whole = fits == room ? fits : fits / _a.chunk[0] * _a.chunk[0];
    if (whole > 0 && _open) {
      try {
        const long long dims[3] = {whole, _a.shape[1], _a.shape[2]};
        const long long first[3] = {_written / _a.chunk[0], 0, 0};
        writeChunks(_a, at, dims, first, path());
      } catch (...) {
        abort();
        throw;
      }
      _written += static_cast<int>(whole);
      at += bytes * static_cast<std::size_t>(whole), count -= static_cast<int>(whole);
    }
    for (; count > 0; --count, at += bytes) write(at);
  }

  void close() override {
    requireAllSlices(*this, _open, _written);
    try {
      finish();
    } catch (...) {
      abort();
      throw;
    }
  }

  void abort() noexcept override {
    if (!_open) return;
    _open = false;
    if (!_levelOnly) removeTree(_temporary);
  }

 private:
  // Levels 1 and up, each from the one below, while every axis of the last holds a
  // whole chunk of 64 x 128 x 128; their count, level 0 included.
  int writePyramid() {
    VolumeDescription d = info();
    int levels = 1;
    while (_pyramid != 0 && d.dimZ >= 64 && d.dimY >= 128 && d.dimX >= 128) {
      const ZarrArray below =
          parseZarray(_temporary + "/" + std::to_string(levels - 1) + "/", path());
      ZarrReader reader(path(), d, below);
      VolumeDescription up = d;
      up.dimZ = (d.dimZ + 1) / 2, up.dimY = (d.dimY + 1) / 2, up.dimX = (d.dimX + 1) / 2;
      const std::string folder = _temporary + "/" + std::to_string(levels);
      if (::mkdir(folder.c_str(), 0777) != 0)
        fail(FileErrorKind::CannotCreate, path(), "Cannot create %s: %s", folder.c_str(),
             std::strerror(errno));
      ZarrWriter level(path(), up, folder + "/", _a);
      std::vector<unsigned char> pair(2 * d.sliceBytes()), out(up.sliceBytes());
      for (int z = 0; z < up.dimZ; ++z) {
        const int count = std::min(2, d.dimZ - 2 * z);
        reader.readSlices(2 * z, count, pair.data());
        visit(d.type, [&](auto zero) {
          using T = decltype(zero);
          const T* a = reinterpret_cast<const T*>(pair.data());
          downsampleSlices(a, count == 2 ? a + d.sliceBytes() / sizeof(T) : nullptr, d.dimX, d.dimY,
                           _pyramid == 2, reinterpret_cast<T*>(out.data()));
        });
        level.write(out.data());
      }
      level.close();
      d = up;
      ++levels;
    }
    return levels;
  }

  void finish() {
    writeZarray(_a);
    if (_levelOnly) {
      _open = false;
      return;
    }
    writeGroup(_temporary, info(), writePyramid());
    replaceFolder(_temporary, _target, path());
    _open = false;
  }

  std::string _target, _temporary;
  bool _open = false;
  bool _levelOnly = false;
  int _pyramid = 0;  // 0: level 0 only; 1: mean; 2: mode
  ZarrArray _a;
  std::vector<unsigned char> _layer;
  int _written = 0;
};

}  // namespace

std::unique_ptr<SliceReader> openOmeZarr(const std::string& path) {
  return openOmeZarrLevel(path, 0);
}

std::unique_ptr<SliceReader> openOmeZarrLevel(const std::string& path, int index) {
  const std::string folder = path.empty() || path.back() == '/' ? path : path + "/";
  VolumeDescription d;
  const std::string level = levelFolder(folder, path, index, &d);
  const ZarrArray array = parseZarray(level, path);
  d.dimZ = static_cast<int>(array.shape[0]);
  d.dimY = static_cast<int>(array.shape[1]);
  d.dimX = static_cast<int>(array.shape[2]);
  d.type = array.type;
  d.byteOrder = array.order;
  d.compressed = array.codec != Codec::Raw;
  requireVolumeBytes(path, d);
  return std::make_unique<ZarrReader>(path, d, array);
}

std::unique_ptr<SliceWriter> createOmeZarr(const std::string& path, const VolumeDescription& d) {
  requireVolumeBytes(path, d);
  return std::make_unique<ZarrWriter>(path, d, 0, ZarrCompression{});
}

std::unique_ptr<SliceWriter> createOmeZarrWith(const std::string& path, const VolumeDescription& d,
                                               int reduction, const ZarrCompression& compression) {
  requireVolumeBytes(path, d);
  return std::make_unique<ZarrWriter>(path, d, reduction, compression);
}

std::string beginOmeZarrBlocks(const std::string& path, const VolumeDescription& d,
                               const long long chunk[3], const ZarrCompression& compression) {
  requireVolumeBytes(path, d);
  arrayToWrite("", path, d, chunk, compression, false);
  return makePartFolder(path);
}

void writeOmeZarrBlock(const std::string& folder, const VolumeDescription& d,
                       const long long chunk[3], const ZarrCompression& compression,
                       const void* block, const long long dims[3], const long long corner[3]) {
  requireVolumeBytes(folder, d);
  const ZarrArray a = arrayToWrite(folder + "/0/", folder, d, chunk, compression, false);
  long long first[3];
  for (int axis = 0; axis < 3; ++axis) {
    const long long end = corner[axis] + dims[axis];
    if (corner[axis] < 0 || dims[axis] < 0 || end > a.shape[axis] ||
        corner[axis] % a.chunk[axis] != 0 ||
        (dims[axis] % a.chunk[axis] != 0 && end != a.shape[axis]))
      fail(FileErrorKind::InvalidDimensions, folder,
           "%s: a block of %lld voxels at %lld along axis %d (z, y, x) is not one of whole "
           "chunks of %lld of %lld voxels",
           folder.c_str(), dims[axis], corner[axis], axis, a.chunk[axis], a.shape[axis]);
    first[axis] = corner[axis] / a.chunk[axis];
  }
  writeChunks(a, static_cast<const unsigned char*>(block), dims, first, folder);
}

void finishOmeZarrBlocks(const std::string& folder, const std::string& path,
                         const VolumeDescription& d, const long long chunk[3],
                         const ZarrCompression& compression) {
  requireVolumeBytes(path, d);
  writeZarray(arrayToWrite(folder + "/0/", path, d, chunk, compression, false));
  writeGroup(folder, d, 1);
  replaceFolder(folder, withoutSlash(path), path);
}

void discardOmeZarrBlocks(const std::string& folder) noexcept {
  removeTree(folder);
}

}  // namespace internal
}  // namespace velk
