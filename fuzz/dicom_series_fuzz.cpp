// openDicomSeries on a folder of one or two files made of the input: byte 0 chooses. With
// its low bit clear the rest is the folder's one file; set, the next four bytes (little
// endian) are the length of the first file and what follows it is the second, so that
// the two can form a series of two slices. Whatever the files say, the library must
// refuse the series with a FileError or give a reader with positive finite voxel sizes,
// and every way of reading it (slices each way on two threads, then the whole volume)
// ends with voxels or a FileError.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <velk/dicomSeries.h>
#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include "fuzz_support.h"

namespace {

// The series folder of this process, removed at exit.
class SeriesFolder {
 public:
  SeriesFolder() {
    const char* dir = std::getenv("TMPDIR");
    _path = std::string(dir ? dir : "/tmp") + "/velk-fuzz-" + std::to_string(getpid()) + "-series";
    if (mkdir(_path.c_str(), 0700) != 0 && errno != EEXIST) std::abort();
  }
  ~SeriesFolder() {
    std::remove(file(0).c_str());
    std::remove(file(1).c_str());
    rmdir(_path.c_str());
  }

  std::string file(int i) const { return _path + (i == 0 ? "/a.dcm" : "/b.dcm"); }
  const std::string& path() const { return _path; }

  // Writes file `i`, or removes it when `data` is null.
  void write(int i, const std::uint8_t* data, std::size_t size) const {
    const std::string name = file(i);
    if (data == nullptr) {
      std::remove(name.c_str());
      return;
    }
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
  }

 private:
  std::string _path;
};

SeriesFolder folder;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  velk_fuzz::Input input(data + 1, size - 1);
  if (data[0] & 1) {
    const std::uint32_t claimed = input.take<std::uint32_t>();
    const std::size_t first = claimed < input.size() ? claimed : input.size();
    folder.write(0, input.data(), first);
    folder.write(1, input.data() + first, input.size() - first);
  } else {
    folder.write(0, input.data(), input.size());
    folder.write(1, nullptr, 0);
  }
  velk::DicomOptions options;
  options.threads = 2;
  options.readIrregular = (data[0] & 2) != 0;
  options.invertMonochrome1 = (data[0] & 4) != 0;
  std::unique_ptr<velk::SliceReader> reader;
  try {
    reader = velk::openDicomSeries(folder.path(), options);
  } catch (const velk::FileError&) {
    return 0;
  }
  const velk::VolumeDescription& d = reader->info();
  VELK_FUZZ_CHECK(d.dimX >= 0 && d.dimY >= 0 && d.dimZ >= 0);
  for (int c = 0; c < 3; ++c) VELK_FUZZ_CHECK(d.voxelSize[c] > 0 && std::isfinite(d.voxelSize[c]));
  velk_fuzz::readSlicesEveryWay(*reader);
  if (velk_fuzz::productFits(velk_fuzz::kMaxBytes, d.sliceBytes(),
                             static_cast<std::size_t>(d.dimZ)))
    velk_fuzz::attempt([&] { (void)velk::loadVolume(*reader); });
  return 0;
}
