// get_array_size on a 1 GiB text file of 100 space-separated numbers a line, against a
// plain newline count with read() and memchr over the same file. The file is written
// once into a temporary folder and removed at the end.
#include <velk/io.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kFileBytes = std::size_t{1} << 30;
constexpr int kColumns = 100;

std::string gPath;  // set by main before the benchmarks run

// Writes about kFileBytes of whole lines, cycling through a few thousand random lines.
void writeDataFile(const std::string& path) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-1000.0, 1000.0);
  std::string pattern;
  for (int line = 0; line < 4096; ++line) {
    for (int c = 0; c < kColumns; ++c) {
      char field[32];
      std::snprintf(field, sizeof field, c + 1 < kColumns ? "%.6g " : "%.6g\n", value(rng));
      pattern += field;
    }
  }
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::size_t written = 0;
  while (written + pattern.size() <= kFileBytes) {
    if (std::fwrite(pattern.data(), 1, pattern.size(), out) != pattern.size()) std::abort();
    written += pattern.size();
  }
  const std::size_t rest = pattern.rfind('\n', kFileBytes - written);
  if (rest != std::string::npos) std::fwrite(pattern.data(), 1, rest + 1, out);
  std::fclose(out);
}

void BM_GetArraySize(benchmark::State& state) {
  for (auto _ : state) {
    const std::pair<int, int> size = velk::io::get_array_size(gPath.c_str(), 0);
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * std::filesystem::file_size(gPath)));
}

// Baseline: the newline count alone, in blocks of state.range(0) bytes.
void BM_MemchrNewlineCount(benchmark::State& state) {
  std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const int fd = ::open(gPath.c_str(), O_RDONLY);
    std::size_t newlines = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      const char* p = buffer.data();
      const char* const end = p + n;
      while ((p = static_cast<const char*>(
                  std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
        ++newlines;
        ++p;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(newlines);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * std::filesystem::file_size(gPath)));
}

BENCHMARK(BM_GetArraySize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemchrNewlineCount)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string folder = (std::filesystem::temp_directory_path() / "velk-io-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 1;
  gPath = folder + "/array.txt";
  writeDataFile(gPath);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
