// openDicomSeries on a folder of one or two files made of the input: byte 0 chooses. With
// its low bit clear the rest is the folder's one file; set, the next four bytes (little
// endian) are the length of the first file and what follows it is the second, so that
// the two can form a series of two slices. Whatever the files say, the library must
// refuse the series with a FileError or give a reader with positive finite voxel sizes,
// and every way of reading it (slices each way on two threads, then the whole volume)
// ends with voxels or a FileError.
#include <sys/stat.h>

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

// The series folder and its two files, scratch files of this process; the folder, made
// first, is removed last (std::remove removes an empty folder).
velk_fuzz::ScratchFile folder("series");
const bool made = mkdir(folder.path(), 0700) == 0 || errno == EEXIST;
velk_fuzz::ScratchFile first("series/a.dcm");
velk_fuzz::ScratchFile second("series/b.dcm");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  velk_fuzz::Input input(data + 1, size - 1);
  if (!made) std::abort();
  if (data[0] & 1) {
    const std::uint32_t claimed = input.take<std::uint32_t>();
    const std::size_t length = claimed < input.size() ? claimed : input.size();
    first.write(input.data(), length);
    second.write(input.data() + length, input.size() - length);
  } else {
    first.write(input.data(), input.size());
    std::remove(second.path());
  }
  velk::DicomOptions options;
  options.threads = 2;
  options.readIrregular = (data[0] & 2) != 0;
  options.invertMonochrome1 = (data[0] & 4) != 0;
  std::unique_ptr<velk::SliceReader> reader;
  try {
    reader = velk::openDicomSeries(std::string(folder.path()), options);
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
