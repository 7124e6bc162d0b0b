// Helpers shared by the volume file benchmarks: a temporary folder for the data
// files, and the baselines every file reader and writer is measured against.
#ifndef VELK_BENCH_FILE_BENCH_SUPPORT_H
#define VELK_BENCH_FILE_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/test_support.h"

namespace velk_bench {

// A folder under the system's temporary folder, removed with its content at exit.
inline const std::filesystem::path& dataFolder() {
  static velk_test::TempDir folder;
  return folder.path();
}

inline std::string dataFile(const std::string& name) {
  return (dataFolder() / name).string();
}

inline std::size_t fileSize(const std::string& path) {
  return static_cast<std::size_t>(std::filesystem::file_size(path));
}

// Writes `bytes` bytes of a fixed pattern to `path` unless it already has that size.
inline void makeFile(const std::string& path, std::size_t bytes) {
  std::error_code error;
  if (std::filesystem::file_size(path, error) == bytes && !error) return;
  std::vector<unsigned char> block(std::size_t{1} << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7);
  FILE* file = std::fopen(path.c_str(), "wb");
  for (std::size_t done = 0; done < bytes; done += block.size())
    std::fwrite(block.data(), 1, std::min(block.size(), bytes - done), file);
  std::fclose(file);
}

inline void readWhole(const std::string& path, void* buffer, std::size_t bytes) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (std::fread(buffer, 1, bytes, file) != bytes) std::abort();
  std::fclose(file);
}

// Baseline (1): one fread of the whole file into a fresh malloc buffer.
inline void freadFresh(benchmark::State& state, const std::string& path) {
  const std::size_t bytes = fileSize(path);
  for (auto _ : state) {
    void* buffer = std::malloc(bytes);
    readWhole(path, buffer, bytes);
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Baseline (2): the same read into a buffer already touched: the copy limit.
inline void freadTouched(benchmark::State& state, const std::string& path) {
  const std::size_t bytes = fileSize(path);
  void* buffer = std::malloc(bytes);
  std::memset(buffer, 1, bytes);
  for (auto _ : state) {
    readWhole(path, buffer, bytes);
    benchmark::ClobberMemory();
  }
  std::free(buffer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Writing baseline: one fwrite of `bytes` bytes already in file order, and the close.
inline void fwriteBytes(benchmark::State& state, const std::string& path, std::size_t bytes) {
  std::vector<unsigned char> data(bytes, 3);
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, bytes, file);
    std::fclose(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Runs the registered benchmarks. Large blocks always come fresh from mmap, so that
// every reader and the fresh-buffer baseline pay the page faults of a new buffer
// (glibc would otherwise raise its threshold and recycle freed heap memory).
inline int runBenchmarks(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace velk_bench

#endif  // VELK_BENCH_FILE_BENCH_SUPPORT_H
