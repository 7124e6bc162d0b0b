// Whole-volume CT readers and the 16-bit writer against one fread / fwrite of the
// same bytes. Files live in a temporary folder and are read from the page cache.
#include <velk/CTImage.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "file_bench_support.h"

namespace {

using velk_bench::dataFile;

// Each Volume specialization ties a voxel type to its reader and writer, the tag that keeps its
// file name distinct, and the way its buffer is freed, so the benchmark templates need nothing but
// T. volumeFile prepares the input before a timed loop starts, and the two fread baselines and the
// CT reader then time that same file. Writing is timed for 16-bit voxels alone, next to an fwrite
// of the same length. The primary template has no definition, so a voxel type without a
// specialization fails to compile.
template <class T>
struct Volume;
template <>
struct Volume<unsigned char> {
  static constexpr const char* name = "8";
  static constexpr auto read = readCTImage8;
  static constexpr auto write = writeCTImage8;
  static void release(unsigned char* voxels) { std::free(voxels); }
};
template <>
struct Volume<unsigned short> {
  static constexpr const char* name = "16";
  static constexpr auto read = readCTImage16;
  static constexpr auto write = writeCTImage16;
  static void release(unsigned short* voxels) { std::free(voxels); }
};
template <>
struct Volume<unsigned int> {
  static constexpr const char* name = "32";
  static constexpr auto read = readCTImage32;
  static constexpr auto write = writeCTImage32;
  static void release(unsigned int* voxels) { std::free(voxels); }
};
template <>
struct Volume<float> {
  static constexpr const char* name = "float";
  static constexpr auto read = readCTImageFloat;
  static constexpr auto write = writeCTImageFloat;
  // Float and double buffers go back through delete[], the integer ones through std::free. This
  // has to match how the reader allocates, since mixing the two is undefined behaviour.
  static void release(float* voxels) { delete[] voxels; }
};
template <>
struct Volume<double> {
  static constexpr const char* name = "double";
  static constexpr auto read = readCTImageDouble;
  static constexpr auto write = writeCTImageDouble;
  static void release(double* voxels) { delete[] voxels; }
};

// The CT file of an edge³ volume of T, written once.
template <class T>
std::string volumeFile(int edge) {
  std::string path = dataFile("v" + std::to_string(edge) + "_" + Volume<T>::name + ".ct");
  // Widening the first factor makes the whole product std::size_t; an edge of 2048 would give 2^33
  // voxels, too many for an int.
  std::size_t count = std::size_t(edge) * edge * edge;
  std::error_code error;
  // A missing file is reported through error instead of an exception, so the first call goes on to
  // write it. A file is reused when its size is 20 bytes plus the voxels: 20 + 16777216 * 2 =
  // 33554452 for edge 256 and 16-bit voxels.
  if (std::filesystem::file_size(path, error) == 20 + count * sizeof(T) && !error) return path;
  std::vector<T> voxels(count);
  // The values cycle through 0 to 250, which each voxel type here can hold exactly, unsigned char
  // included.
  for (std::size_t i = 0; i < count; ++i) voxels[i] = static_cast<T>(i % 251);
  Volume<T>::write(path.c_str(), voxels.data(), edge, edge, edge, 1.0f, 1.0f, 1.0f);
  return path;
}

template <class T>
void BM_FreadFresh(benchmark::State& state) {
  velk_bench::freadFresh(state, volumeFile<T>(static_cast<int>(state.range(0))));
}

template <class T>
void BM_FreadTouched(benchmark::State& state) {
  velk_bench::freadTouched(state, volumeFile<T>(static_cast<int>(state.range(0))));
}

template <class T>
void BM_ReadCTImage(benchmark::State& state) {
  const std::string path = volumeFile<T>(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int dimX, dimY, dimZ;
    float sx, sy, sz;
    T* voxels = Volume<T>::read(path.c_str(), &dimX, &dimY, &dimZ, &sx, &sy, &sz);
    benchmark::DoNotOptimize(voxels);
    // Freeing is timed too, as in the fresh-buffer baseline, and it keeps repeated iterations from
    // piling up volumes in memory.
    Volume<T>::release(voxels);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * velk_bench::fileSize(path)));
}

void BM_WriteCTImage16(benchmark::State& state) {
  const int edge = static_cast<int>(state.range(0));
  const std::string path = dataFile("written16.ct");
  std::vector<unsigned short> voxels(std::size_t(edge) * edge * edge, 0x1234);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        writeCTImage16(path.c_str(), voxels.data(), edge, edge, edge, 1.0f, 1.0f, 1.0f));
  // Counts the voxel bytes alone, while the fwrite baseline also counts its 20 extra bytes;
  // against 33554432 bytes at edge 256 that does not show.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * voxels.size() * 2));
}

void BM_FwriteSameBytes16(benchmark::State& state) {
  const std::size_t edge = static_cast<std::size_t>(state.range(0));
  velk_bench::fwriteBytes(state, dataFile("fwritten16.ct"), 20 + edge * edge * edge * 2);
}

// The last registration has no semicolon because each use below supplies it. Real time makes the
// rates follow the wall clock, so time spent waiting or on other threads counts as well.
#define VOLUME_BENCHMARKS(T)                                                 \
  BENCHMARK_TEMPLATE(BM_FreadFresh, T)->Arg(256)->Arg(512)->UseRealTime();   \
  BENCHMARK_TEMPLATE(BM_FreadTouched, T)->Arg(256)->Arg(512)->UseRealTime(); \
  BENCHMARK_TEMPLATE(BM_ReadCTImage, T)->Arg(256)->Arg(512)->UseRealTime()
VOLUME_BENCHMARKS(unsigned char);
VOLUME_BENCHMARKS(unsigned short);
VOLUME_BENCHMARKS(unsigned int);
VOLUME_BENCHMARKS(float);
VOLUME_BENCHMARKS(double);
BENCHMARK(BM_FwriteSameBytes16)->Arg(256)->Arg(512)->UseRealTime();
BENCHMARK(BM_WriteCTImage16)->Arg(256)->Arg(512)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velk_bench::runBenchmarks(argc, argv);
}
