// DCMTK's own decoding loop, the peer of bench/dicom_bench.py: every file of a folder
// loaded, decompressed to explicit little endian (DCMTK's RLE, JPEG and JPEG-LS codecs)
// and its 16-bit pixels copied into one volume, files shared among threads.
//
//     dicom_dcmtk_loop FOLDER THREADS REPEATS
//
// prints the median wall time of REPEATS decodes of the folder in seconds, or "no codec"
// when DCMTK cannot decode its transfer syntax.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

namespace {

// Decodes `file` into `out` (`bytes` bytes); false when it does not decode.
bool decode(const std::string& file, unsigned char* out, std::size_t bytes) {
  DcmFileFormat format;
  if (format.loadFile(file.c_str()).bad()) return false;
  DcmDataset* data = format.getDataset();
  if (data->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) return false;
  const Uint16* pixels = nullptr;
  unsigned long count = 0;
  if (data->findAndGetUint16Array(DCM_PixelData, pixels, &count).bad() || pixels == nullptr)
    return false;
  std::memcpy(out, pixels, std::min(bytes, count * sizeof(Uint16)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FOLDER THREADS REPEATS\n", argv[0]);
    return 2;
  }
  OFLog::getLogger("dcmtk").setLogLevel(OFLogger::OFF_LOG_LEVEL);
  DJDecoderRegistration::registerCodecs();
  DJLSDecoderRegistration::registerCodecs();
  DcmRLEDecoderRegistration::registerCodecs();
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  const int threads = std::max(1, std::atoi(argv[2]));
  const int repeats = std::max(1, std::atoi(argv[3]));
  if (files.empty()) return 1;
  DcmFileFormat first;
  Uint16 rows = 0, columns = 0;
  if (first.loadFile(files.front().c_str()).bad()) return 1;
  first.getDataset()->findAndGetUint16(DCM_Rows, rows);
  first.getDataset()->findAndGetUint16(DCM_Columns, columns);
  const std::size_t sliceBytes = std::size_t{rows} * columns * 2;
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    // A new volume each time, its pages not yet touched, as a reader's output is.
    const std::unique_ptr<unsigned char[]> volume(new unsigned char[sliceBytes * files.size()]);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
      team.emplace_back([&] {
        for (std::size_t i; (i = next++) < files.size();)
          if (!decode(files[i], volume.get() + i * sliceBytes, sliceBytes)) failed = true;
      });
    for (std::thread& t : team) t.join();
    if (failed) {
      std::printf("no codec\n");
      return 0;
    }
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.6f\n", times[times.size() / 2]);
  DcmRLEDecoderRegistration::cleanup();
  DJLSDecoderRegistration::cleanup();
  DJDecoderRegistration::cleanup();
  return 0;
}
