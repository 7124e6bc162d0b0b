// Helpers of the volume file suites: test voxels of each type, their bytes as a CT
// file stores them, and a file-size limit that makes writes fail like a full disk.
#ifndef VELK_TESTS_VOLUME_SUPPORT_H
#define VELK_TESTS_VOLUME_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <velk/FileError.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk_test {

using Bytes = std::vector<unsigned char>;

// Distinct voxel values whose bytes differ from voxel to voxel.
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

}  // namespace velk_test

#endif  // VELK_TESTS_VOLUME_SUPPORT_H
