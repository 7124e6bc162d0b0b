// Helpers of the volume file suites: test voxels of each type, their bytes as a CT
// file stores them, a file-size limit that makes writes fail like a full disk, and the
// cases and checks shared by the formats with a text header (NRRD, MetaImage).
#ifndef VELK_TESTS_VOLUME_SUPPORT_H
#define VELK_TESTS_VOLUME_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velk/FileError.h>
#include <velk/ImageC.h>
#include <velk/volumeReader.h>
#include <zlib.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_support.h"

namespace velk_test {

using Bytes = std::vector<unsigned char>;

// Distinct voxel values whose bytes differ from voxel to voxel.
// Every voxel of the volume file at `path` (velk::openVolume), slice after slice.
template <class T>
std::vector<T> readAllSlices(const std::string& path) {
  auto reader = velk::openVolume(path);
  const auto& d = reader->info();
  std::vector<T> all(static_cast<std::size_t>(d.dimX) * d.dimY * d.dimZ);
  reader->readSlices(0, d.dimZ, all.data());
  return all;
}

template <class T>
std::vector<T> ramp(std::size_t count) {
  std::vector<T> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned value = 0x1234u + 0x0101u * static_cast<unsigned>(i);
    if constexpr (std::is_floating_point_v<T>)
      values[i] = static_cast<T>(value + 0.25);
    else
      values[i] = static_cast<T>(value);  // wraps for the narrow types
  }
  return values;
}

// An image of ramp voxels, with voxel sizes that differ along each axis.
template <class T>
velk::ImageC<T> rampImage(int dimX, int dimY, int dimZ) {
  auto image = velk::ImageC<T>::zeros({dimX, dimY, dimZ}, {0.5f, 0.75f, 2.5f});
  const auto values = ramp<T>(image.voxelCount());
  std::copy(values.begin(), values.end(), image.data());
  return image;
}

// The bytes of voxels as a CT file stores them: big-endian for 16-bit, host order else.
template <class T>
Bytes fileBytes(const std::vector<T>& values) {
  Bytes bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  if (sizeof(T) == 2)
    for (std::size_t i = 0; i < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  return bytes;
}

inline Bytes floatBytes(float value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Large volumes are 256 × 256 × largeDimZ(width) voxels: more than 4 MiB, so that
// reads take the huge-page buffers, the page advice and the chunked paths.
constexpr int kLargeEdge = 256;
inline int largeDimZ(std::size_t width) {
  return static_cast<int>((std::size_t{4} << 20) / (kLargeEdge * kLargeEdge * width)) + 1;
}
// Voxel-byte counts at which a large volume is cut: inside the second 256 KiB chunk of
// a bounced read and inside the second 1 MiB chunk of a 16-bit exchange, each inside a
// voxel when voxels have more than one byte.
inline std::vector<std::size_t> largeCuts(std::size_t width) {
  return {(std::size_t{256} << 10) + 3 * width + 1, (std::size_t{1} << 20) + 5 * width + 1};
}

// Whether AddressSanitizer or valgrind watches this process: both keep maps of their
// own that address-space limits and resident-size bounds do not allow for.
inline bool underSanitizerOrValgrind() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(RUNNING_ON_VALGRIND)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// Runs `call`, which must throw velk::FileError of `kind`; returns the error.
inline velk::FileError thrown(const std::function<void()>& call, velk::FileErrorKind kind) {
  try {
    call();
  } catch (const velk::FileError& error) {
    EXPECT_EQ(static_cast<int>(kind), static_cast<int>(error.kind())) << error.what();
    return error;
  }
  ADD_FAILURE() << "no FileError thrown";
  return velk::FileError(kind, "", "", 0);
}

// The names in a folder, sorted: failed writers must leave no temporary file behind.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// While alive, no file of this process grows past `bytes`: writes beyond fail with
// EFBIG (SIGXFSZ ignored), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &_saved);
    _handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &_saved);
    std::signal(SIGXFSZ, _handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit _saved;
  void (*_handler)(int);
};

// ---- Formats with a text header (NRRD, MetaImage): files written by hand, round trips
// through createVolume and openVolume, and headers that lie.

inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

inline std::string readText(const std::string& path) {
  Bytes bytes = readBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// `data` deflated as a gzip member (`gzip`), a zlib stream or (`raw`) bare deflate data,
// at zlib's `level` (0: stored blocks).
inline Bytes deflated(const Bytes& data, bool gzip, int level = 9, bool raw = false) {
  z_stream stream{};
  EXPECT_EQ(Z_OK, deflateInit2(&stream, level, Z_DEFLATED,
                               raw    ? -15
                               : gzip ? 31
                                      : 15,
                               8, Z_DEFAULT_STRATEGY));
  Bytes out(deflateBound(&stream, data.size()) + 32);
  stream.next_in = const_cast<unsigned char*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

// A gzip member laid out as velk writes them, its whole size in a "Vk" extra field, of
// `data`; its trailer's size field says `claimed` bytes (the true size when negative).
inline Bytes indexedMember(const Bytes& data, long long claimed = -1) {
  const Bytes body = deflated(data, false, 6, true);
  const std::size_t size = 20 + body.size() + 8;
  Bytes member = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 255, 8, 0, 'V', 'k', 4, 0};
  const auto le = [&member](std::uint64_t v) {
    for (int i = 0; i < 4; ++i) member.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  le(size);
  member.insert(member.end(), body.begin(), body.end());
  le(crc32(0, data.data(), static_cast<uInt>(data.size())));
  le(claimed < 0 ? data.size() : static_cast<std::uint64_t>(claimed));
  return member;
}

// `size` bytes that deflate cannot shrink.
inline Bytes noise(std::size_t size) {
  Bytes bytes(size);
  std::uint32_t state = 12345;
  for (unsigned char& b : bytes)
    b = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 24);
  return bytes;
}

// How far the resident memory of a child process grows (in MiB) while it runs `call`
// (which may throw): what a call costs, measured where nothing else of the test runs.
inline long peakGrowthMiB(const std::function<void()>& call) {
  const pid_t child = fork();
  if (child == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    try {
      call();
    } catch (...) {
    }
    getrusage(RUSAGE_SELF, &after);
    _exit(static_cast<int>(std::min<long>(255, (after.ru_maxrss - before.ru_maxrss) / 1024)));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The bytes of `values` as type T in the given byte order.
template <class T>
Bytes stored(const std::vector<double>& values, bool big) {
  Bytes bytes;
  for (double v : values) {
    T t = static_cast<T>(v);
    unsigned char b[sizeof(T)];
    std::memcpy(b, &t, sizeof(T));
    if (big != (velk::hostEndian() == velk::Endian::Big)) std::reverse(b, b + sizeof(T));
    bytes.insert(bytes.end(), b, b + sizeof(T));
  }
  return bytes;
}

// Every voxel of a reader as doubles, x fastest.
inline std::vector<double> voxels(velk::SliceReader& reader) {
  const velk::VolumeDescription& d = reader.info();
  std::vector<unsigned char> slice(d.sliceBytes());
  std::vector<double> all;
  for (int z = 0; z < d.dimZ; ++z) {
    reader.read(z, slice.data());
    velk::visit(d.type, [&](auto zero) {
      using T = decltype(zero);
      const T* v = reinterpret_cast<const T*>(slice.data());
      for (std::size_t i = 0; i < slice.size() / sizeof(T); ++i) all.push_back(v[i]);
    });
  }
  return all;
}

inline const std::vector<double> kTwelve = {-5, 0, 1, 2, 3, 100, 7, 8, 9, 10, 11, 120};
inline const std::vector<double> kUnsigned = {251, 0, 1, 2, 3, 100, 7, 8, 9, 10, 11, 120};

struct HandFile {
  const char* what;
  std::vector<std::pair<std::string, Bytes>> files;  // the first one is opened
  velk::VoxelType type;
  const std::vector<double>* values;  // x fastest
  double spacing[3];
  double origin[3];
  double axes[3][3];  // axes[a]: unit vector of axis a in LPS
};

// What the test names print of a case (not its bytes, padding included).
inline void PrintTo(const HandFile& file, std::ostream* out) {
  *out << file.what;
}

// Opens the first of `file`'s files, written into a temporary folder, and checks its
// dimensions, type, voxels and geometry against the case.
inline void expectHandFile(const HandFile& file) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  for (const auto& [name, bytes] : file.files) writeBytes(dir.file(name), bytes);
  auto reader = velk::openVolume(dir.file(file.files[0].first));
  const velk::VolumeDescription& d = reader->info();
  EXPECT_EQ(2, d.dimX);
  EXPECT_EQ(3, d.dimY);
  EXPECT_EQ(2, d.dimZ);
  EXPECT_EQ(file.type, d.type);
  EXPECT_EQ(*file.values, voxels(*reader));
  for (int a = 0; a < 3; ++a) {
    EXPECT_FLOAT_EQ(static_cast<float>(file.spacing[a]), d.voxelSize[a]) << a;
    EXPECT_NEAR(file.origin[a], d.geometry.origin[a], 1e-12) << a;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(file.axes[a][c], d.geometry.direction[c][a], 1e-12) << a << " " << c;
  }
}

// A test name of a case: its first file's name.
inline std::string handFileName(const ::testing::TestParamInfo<HandFile>& info) {
  std::string name = info.param.files[0].first;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

inline velk::VolumeDescription oblique(int dimX, int dimY, int dimZ, velk::VoxelType type,
                                       bool compressed) {
  velk::VolumeDescription d;
  d.dimX = dimX;
  d.dimY = dimY;
  d.dimZ = dimZ;
  d.type = type;
  d.compressed = compressed;
  d.voxelSize = {0.3f, 0.7f, 2.5f};
  d.geometry.origin = {-120.25, 33.125, 1e-3};
  d.geometry.direction = {{{0.6, 0, 0.8}, {0, 1, 0}, {-0.8, 0, 0.6}}};  // columns: the axes
  return d;
}

// Writes ramp voxels of `d` through createVolume (all slices at once when `whole`, else
// one slice and then the others), reads them back through openVolume and compares
// voxels and geometry.
inline void roundTrip(const std::string& path, const velk::VolumeDescription& d,
                      bool whole = false) {
  const std::size_t slice = d.sliceBytes();
  Bytes all(slice * static_cast<std::size_t>(d.dimZ));
  velk::visit(d.type, [&](auto zero) {
    auto values = ramp<decltype(zero)>(all.size() / sizeof zero);
    std::memcpy(all.data(), values.data(), all.size());
  });
  auto writer = velk::createVolume(path, d);
  if (whole) {
    writer->writeSlices(all.data(), d.dimZ);
  } else {
    writer->write(all.data());
    writer->writeSlices(all.data() + slice, d.dimZ - 1);
  }
  thrown([&] { writer->write(all.data()); }, velk::FileErrorKind::BadSlice);
  writer->close();

  auto reader = velk::openVolume(path);
  const velk::VolumeDescription& back = reader->info();
  ASSERT_EQ(d.dimX, back.dimX);
  ASSERT_EQ(d.dimY, back.dimY);
  ASSERT_EQ(d.dimZ, back.dimZ);
  ASSERT_EQ(d.type, back.type);
  EXPECT_EQ(d.compressed, back.compressed);
  Bytes read(all.size());
  reader->readSlices(0, d.dimZ, read.data());
  EXPECT_TRUE(read == all) << path;
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(d.voxelSize[a], back.voxelSize[a]);
    EXPECT_EQ(d.geometry.origin[a], back.geometry.origin[a]);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(d.geometry.direction[c][a], back.geometry.direction[c][a], 1e-15);
  }
}

// A format with a text header, for the checks that every such format passes
// (textHeaderFormats.cpp): its attached and detached extensions.
struct TextFormat {
  const char* attached;  // header and voxels in one file: ".nrrd", ".mha"
  const char* detached;  // a header naming its data file: ".nhdr", ".mhd"
  const char* large;     // the layout of the large round trip
  // What the attached int16 file's header says of the byte order on a little-endian
  // and on a big-endian host, and a line that a detached header of the round trips
  // (named `detachedFile`) holds to name its data file.
  const char* littleEndian;
  const char* bigEndian;
  const char* detachedFile;
  const char* dataFileLine;
};
inline void PrintTo(const TextFormat& format, std::ostream* out) {
  *out << format.attached;
}
class TextFormatFiles : public ::testing::TestWithParam<TextFormat> {};

inline const Bytes kData = stored<short>(kTwelve, false);

// `header` with its line `from` replaced by `to`, or removed when `to` is "".
inline std::string edited(const std::string& header, const std::string& from,
                          const std::string& to) {
  std::size_t at = header.find(from + "\n");
  EXPECT_NE(std::string::npos, at) << from;
  const std::size_t end = at + from.size() + (to.empty() ? 1 : 0);  // "": the line goes
  return header.substr(0, at) + to + header.substr(end);
}

struct Lie {
  const char* name;  // the file's name
  Bytes bytes;       // its content
  velk::FileErrorKind kind;
  const char* named;  // what the message names
};

// The header `good` before kData reads as kTwelve from a file `goodName`; each lie is
// refused with its kind and a message naming what it names (and the file's path).
inline void expectLies(const std::string& goodName, const std::string& good,
                       const std::vector<Lie>& lies) {
  TempDir dir;
  writeBytes(dir.file(goodName), concat({text(good), kData}));
  EXPECT_EQ(kTwelve, voxels(*velk::openVolume(dir.file(goodName))));
  for (const Lie& lie : lies) {
    const std::string path = dir.file(lie.name);
    writeBytes(path, lie.bytes);
    SCOPED_TRACE(std::string(lie.bytes.begin(),
                             lie.bytes.begin() + std::min<std::size_t>(lie.bytes.size(), 300)));
    velk::FileError error = thrown([&] { velk::openVolume(path); }, lie.kind);
    EXPECT_NE(std::string::npos, std::string(error.what()).find(lie.named)) << error.what();
    if (lie.kind != velk::FileErrorKind::NotFound) {
      EXPECT_EQ(path, error.path());
    }
  }
}

}  // namespace velk_test

#endif  // VELK_TESTS_VOLUME_SUPPORT_H
