// Shared pieces of the fuzz targets: reading values off the input, a scratch file
// per process, and a hard stop for a broken expectation.
#ifndef VELK_FUZZ_FUZZ_SUPPORT_H
#define VELK_FUZZ_FUZZ_SUPPORT_H

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <velk/FileError.h>
#include <velk/volumeReader.h>

namespace velk_fuzz {

// The largest buffer a target lets the library allocate for one input: a header may
// promise a huge volume, which would only measure the machine, not the code.
constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

// Stops the run with a report when the library broke one of its promises.
#define VELK_FUZZ_CHECK(condition)                                                        \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// Takes fixed-size values off the front of the input; zeros once it is used up.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}

  template <class T>
  T take() {
    T value{};
    std::size_t n = sizeof(T) < _size ? sizeof(T) : _size;
    std::memcpy(&value, _data, n);
    _data += n;
    _size -= n;
    return value;
  }
  const std::uint8_t* data() const { return _data; }
  std::size_t size() const { return _size; }

 private:
  const std::uint8_t* _data;
  std::size_t _size;
};

// A scratch file of this process, rewritten for every input and removed at exit.
class ScratchFile {
 public:
  explicit ScratchFile(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    _path = std::string(dir ? dir : "/tmp") + "/velk-fuzz-" + std::to_string(getpid()) + "-" + name;
  }
  ~ScratchFile() { std::remove(_path.c_str()); }

  const char* write(const void* data, std::size_t size) {
    FILE* file = std::fopen(_path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    if (std::fclose(file) != 0) std::abort();
    return _path.c_str();
  }
  const char* path() const { return _path.c_str(); }

 private:
  std::string _path;
};

inline bool productFits(std::size_t limit, std::size_t a, std::size_t b, std::size_t c = 1,
                        std::size_t d = 1) {
  std::size_t p;
  return !__builtin_mul_overflow(a, b, &p) && !__builtin_mul_overflow(p, c, &p) &&
         !__builtin_mul_overflow(p, d, &p) && p <= limit;
}

// Runs `read`, which may refuse the file with a FileError; anything else escapes.
template <class Read>
void attempt(const Read& read) {
  try {
    read();
  } catch (const velk::FileError&) {
  }
}

// Reads the slices of `reader` each way on its own, so that a failure of one does not
// hide the others: the last slice, the first, then a block from a third of the way in to
// two thirds (at most kMaxBytes), so that partial reads of several slices, across the
// chunk layers of chunked formats, are reached too. Slices of at most kMaxBytes only.
inline void readSlicesEveryWay(velk::SliceReader& reader) {
  const velk::VolumeDescription& d = reader.info();
  if (d.sliceBytes() > kMaxBytes || d.dimZ <= 0) return;
  const int from = d.dimZ / 3;
  const int count = static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(std::max(1, d.dimZ - 2 * from)),
                            kMaxBytes / std::max<std::size_t>(1, d.sliceBytes())));
  std::vector<unsigned char> buffer(d.sliceBytes() * static_cast<std::size_t>(count));
  attempt([&] { reader.read(d.dimZ - 1, buffer.data()); });
  attempt([&] { reader.read(0, buffer.data()); });
  attempt([&] { reader.readSlices(from, count, buffer.data()); });
}

}  // namespace velk_fuzz

#endif  // VELK_FUZZ_FUZZ_SUPPORT_H
