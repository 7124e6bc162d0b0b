// The command line shared by the labelling programs that bench/compare_label.py runs:
//
//   PROGRAM --time FILE X Y Z C THREADS REPEATS
//
// labels the 8-bit RAW mask FILE (X·Y·Z voxels, x fastest) REPEATS times with
// C-connectivity on THREADS threads and prints "first median components": the seconds
// of the first call, the median seconds of the others (0 when REPEATS is 1) and the
// component count. Run in a fresh process, the first call is the cold one: its label
// buffer is fresh memory. The later calls are warm: with large blocks taken from the
// heap and the heap never trimmed, each call's label buffer reuses the freed pages of
// the one before.
#ifndef VELK_BENCH_LABEL_TIMING_H
#define VELK_BENCH_LABEL_TIMING_H

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velk_bench {

struct LabelRun {
  const char* file;
  int dim[3], connectivity, threads, repeats;
};

// Parses argv[2..8] of --time; prints the usage and returns false when they are missing.
inline bool parseLabelRun(int argc, char** argv, LabelRun& run) {
  if (argc < 9) {
    std::fprintf(stderr, "usage: %s --time FILE X Y Z C THREADS REPEATS\n", argv[0]);
    return false;
  }
  run.file = argv[2];
  for (int i = 0; i < 3; ++i) run.dim[i] = std::atoi(argv[3 + i]);
  run.connectivity = std::atoi(argv[6]);
  run.threads = std::atoi(argv[7]);
  run.repeats = std::max(1, std::atoi(argv[8]));
  return true;
}

// Keeps freed blocks in the process for reuse: no block from mmap, no trimming, and no
// per-thread cache of small blocks, whose cached blocks would sit between a freed label
// buffer and the free memory after it and keep the two from merging for the next
// buffer. The cache is set when the process starts, so the program is run again with it
// off (argv: the program's arguments); returns only once it is off.
inline void reuseFreedMemory(char** argv) {
  constexpr const char* kNoCache = "glibc.malloc.tcache_count=0";
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr || std::strstr(tunables, kNoCache) == nullptr) {
    setenv("GLIBC_TUNABLES", kNoCache, 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    std::exit(1);
  }
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 0x7fffffff);
  mallopt(M_TOP_PAD, 0);
}

// Calls label() `repeats` times, each returning the component count, and prints the
// first time, the median of the others and the count.
template <class Label>
void timeCalls(int repeats, Label label) {
  // Reserved first: a block allocated between two calls would sit after the freed label
  // buffer and keep the next one from taking its place.
  std::vector<double> seconds;
  seconds.reserve(static_cast<std::size_t>(repeats));
  long components = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    components = label();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double first = seconds[0];
  seconds.erase(seconds.begin());
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f %.6f %ld\n", first, seconds.empty() ? 0.0 : seconds[seconds.size() / 2],
              components);
}

}  // namespace velk_bench

#endif  // VELK_BENCH_LABEL_TIMING_H
