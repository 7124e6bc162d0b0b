// RAW readers and the reversing writer on a 512³ volume against one fread / fwrite
// of the same bytes. Files live in a temporary folder and are read from the page cache.
#include <velk/RAWImage.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "file_bench_support.h"

namespace {

using velk_bench::dataFile;

// The same 512³ volume size is used throughout, so results can be compared directly within one
// voxel width. file16 and file8 supply the inputs, and each reader shares its file with the fread
// baselines of that width. The 16-bit volume is read both whole and slice by slice, each with
// voxelBytes 2 and -2, so the difference within a pair shows what reversing the bytes costs.
// Buffers returned by the readers are freed inside the timed iteration.
constexpr int kEdge = 512;
// 512³ = 134217728 voxels, so the 16-bit file has 268435456 bytes.
constexpr std::size_t kVoxels = std::size_t{kEdge} * kEdge * kEdge;

std::string file16() {
  // The lambda runs on the first call only, so the file is prepared once per process and only if a
  // selected benchmark needs it.
  static const std::string path = [] {
    std::string p = dataFile("v16.raw");
    velk_bench::makeFile(p, kVoxels * 2);
    return p;
  }();
  return path;
}

std::string file8() {
  static const std::string path = [] {
    std::string p = dataFile("v8.raw");
    velk_bench::makeFile(p, kVoxels);
    return p;
  }();
  return path;
}

void BM_FreadFresh16(benchmark::State& state) {
  velk_bench::freadFresh(state, file16());
}
void BM_FreadTouched16(benchmark::State& state) {
  velk_bench::freadTouched(state, file16());
}
void BM_FreadFresh8(benchmark::State& state) {
  velk_bench::freadFresh(state, file8());
}
void BM_FreadTouched8(benchmark::State& state) {
  velk_bench::freadTouched(state, file8());
}

// range(0): voxelBytes, 2 for host order, -2 reversed.
void BM_ReadRawImage16(benchmark::State& state) {
  const std::string path = file16();
  const int voxelBytes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int dimZ = 0;
    unsigned short* voxels = readRawImage16(path.c_str(), kEdge, kEdge, voxelBytes, &dimZ);
    benchmark::DoNotOptimize(voxels);
    std::free(voxels);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVoxels * 2));
}

void BM_ReadRawImage8(benchmark::State& state) {
  const std::string path = file8();
  for (auto _ : state) {
    unsigned char* voxels = readRawImage8(path.c_str(), kEdge, kEdge, kEdge);
    benchmark::DoNotOptimize(voxels);
    std::free(voxels);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVoxels));
}

// Every slice: slice 0 by number, the others sequentially, each buffer released.
void BM_ReadRawImage16Slices(benchmark::State& state) {
  const std::string path = file16();
  const int voxelBytes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int dimZ = 0;
    // Opening also sets dimZ, which bounds the loop below. The open and the close are both part of
    // the timed iteration.
    FILE* file = openRawImage(path.c_str(), kEdge, kEdge, voxelBytes, &dimZ);
    // The sequential calls carry no slice number and continue from the file position this read
    // leaves behind, so it must come first and nothing may move the position in between.
    unsigned short* slice = readRawImage16ByNumber(file, 0, kEdge, kEdge, voxelBytes);
    benchmark::DoNotOptimize(slice);
    std::free(slice);
    for (int z = 1; z < dimZ; ++z) {
      slice = readRawImage16Sequentially(file, kEdge, kEdge, voxelBytes);
      benchmark::DoNotOptimize(slice);
      // A slice has 512 * 512 * 2 = 524288 bytes, below the 4 MiB mmap threshold that
      // runBenchmarks sets, so malloc can serve it from the heap, unlike a whole volume.
      std::free(slice);
    }
    std::fclose(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVoxels * 2));
}

void BM_WriteRawImage16BOReversed(benchmark::State& state) {
  const std::string path = dataFile("written16.raw");
  // The two bytes of 0x1234 differ, so reversing them gives another value, 0x3412.
  std::vector<unsigned short> voxels(kVoxels, 0x1234);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        writeRawImage16BO(path.c_str(), voxels.data(), kEdge, kEdge, kEdge, -1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVoxels * 2));
}

void BM_FwriteSameBytes16(benchmark::State& state) {
  velk_bench::fwriteBytes(state, dataFile("fwritten16.raw"), kVoxels * 2);
}

BENCHMARK(BM_FreadFresh16)->UseRealTime();
BENCHMARK(BM_FreadTouched16)->UseRealTime();
BENCHMARK(BM_FreadFresh8)->UseRealTime();
BENCHMARK(BM_FreadTouched8)->UseRealTime();
BENCHMARK(BM_ReadRawImage16)->Arg(2)->Arg(-2)->UseRealTime();
BENCHMARK(BM_ReadRawImage8)->UseRealTime();
BENCHMARK(BM_ReadRawImage16Slices)->Arg(2)->Arg(-2)->UseRealTime();
BENCHMARK(BM_FwriteSameBytes16)->UseRealTime();
BENCHMARK(BM_WriteRawImage16BOReversed)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velk_bench::runBenchmarks(argc, argv);
}
