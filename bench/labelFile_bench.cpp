// labelFile against the in-memory path a caller would otherwise write (readCT, a
// threshold loop, labelComponents, writeCT), from the same 16-bit CT file to a 32-bit
// CT label file, on 512³ voxels of shapes and 256³ random voxels of density 0.3, and
// labelFile with its size filter (LabelFileOptions::minVoxels = 100) beside it.
// Every run is a fresh process (this program re-run with --run), timed inside and
// measured for its peak resident memory (VmHWM of the new process image: the child's
// getrusage maximum would also count the resident memory of the parent it was forked
// from, which Linux carries over exec); the figures are medians over the
// repetitions, the two paths alternating. labelFile's second pass (rewriting the labels)
// is timed from its first question to LabelFileOptions::cancelled, the one after the
// first pass's one a slice; it runs on the default threads (VELK_THREADS=N to set them).
//
//   labelFile_bench [REPEATS]              the two volumes (default 5 repetitions)
//   labelFile_bench --large X Y Z FOLDER [REPEATS]
//                                          labelFile alone on an 8-bit CT file of
//                                          X·Y·Z voxels of shapes made slice by slice
//                                          in FOLDER (deleted afterwards), 1 repetition
#include <velk/CTImage.h>
#include <velk/labelFile.h>
#include <velk/labeling.h>
#include <velk/load.h>
#include <velk/read.h>
#include <velk/sliceStream.h>
#include <velk/write.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "file_bench_support.h"
#include "label_volumes.h"

namespace {

// Foreground voxels of the 16-bit files are 1000..1199, background 0..499; of the
// large 8-bit file 200, background 20.
constexpr double kThreshold = 800, kLargeThreshold = 100;

// The 16-bit CT file of a mask: foreground and background values that vary.
void writeScan(const velk::ImageC<unsigned char>& mask, const std::string& path) {
  auto scan = velk::ImageC<unsigned short>::zeros(mask.dim(), mask.voxelSize());
  for (std::size_t i = 0; i < mask.voxelCount(); ++i)
    scan.data()[i] = static_cast<unsigned short>(mask.data()[i] ? 1000 + i % 200 : (i * 7) % 500);
  velk::saveCT(path, scan);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The peak resident memory of this process image, in KiB.
long peakKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  if (status != nullptr) std::fclose(status);
  return kib;
}

// --run METHOD INPUT OUTPUT THRESHOLD: one labelling of the voxels >= THRESHOLD;
// prints its seconds, k and peak memory.
int runOnce(const std::string& method, const std::string& input, const std::string& output,
            double threshold) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t k = 0;
  double secondPass = 0;
  if (method == "stream" || method == "filtered") {
    const int dimZ = velk::CTSliceReader(input).info().dimZ;
    int asked = 0;
    std::chrono::steady_clock::time_point rewriting;
    velk::LabelFileOptions options;
    if (method == "filtered") options.minVoxels = 100;
    options.cancelled = [&] {
      if (++asked == dimZ + 1) rewriting = std::chrono::steady_clock::now();
      return false;
    };
    k = velk::labelFile(input, output, threshold, std::numeric_limits<double>::infinity(),
                        velk::N26, nullptr, options);
    secondPass = secondsSince(rewriting);
  } else {
    velk::ImageC<unsigned short> scan;
    velk::readCT(input.c_str(), scan);
    auto mask = velk::ImageC<unsigned char>::zeros(scan.dim(), scan.voxelSize());
    for (std::size_t i = 0; i < scan.voxelCount(); ++i)
      mask.data()[i] = scan.data()[i] >= threshold;
    velk::ImageC<unsigned int> labels;
    k = static_cast<std::uint64_t>(velk::labelComponents(mask, velk::N26, labels));
    if (velk::writeCT(output.c_str(), labels) != 1) return 1;
  }
  const double seconds = secondsSince(start);
  std::printf("%.6f %llu %ld %.6f\n", seconds, static_cast<unsigned long long>(k), peakKiB(),
              secondPass);
  return 0;
}

struct Run {
  double seconds;
  double peakMiB;
  double secondPass;  // labelFile's second pass, seconds
  unsigned long long k;
};

// This program with --run in a child process: its time, k and peak resident memory.
Run runChild(const std::string& method, const std::string& input, const std::string& output,
             double threshold) {
  const std::string bound = std::to_string(threshold);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], 1);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    execl("/proc/self/exe", "labelFile_bench", "--run", method.c_str(), input.c_str(),
          output.c_str(), bound.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeEnds[1]);
  char text[128] = {};
  std::size_t got = 0;
  for (ssize_t n; (n = read(pipeEnds[0], text + got, sizeof text - 1 - got)) > 0;)
    got += static_cast<std::size_t>(n);
  close(pipeEnds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the %s run failed\n", method.c_str());
    std::exit(1);
  }
  Run run{};
  long kib = 0;
  if (std::sscanf(text, "%lf %llu %ld %lf", &run.seconds, &run.k, &kib, &run.secondPass) != 4)
    std::abort();
  run.peakMiB = kib / 1024.0;
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void compare(const char* name, const velk::ImageC<unsigned char>& mask, int repeats,
             const std::string& folder) {
  const std::string input = folder + "/scan.ct", output = folder + "/labels.ct";
  writeScan(mask, input);
  std::vector<double> time[3], peak[3], second;
  unsigned long long k[3] = {0, 0, 0};
  const char* methods[3] = {"memory", "stream", "filtered"};
  // One unmeasured run of each first, so that the input is in the page cache for all.
  for (int r = -1; r < repeats; ++r)
    for (int m = 0; m < 3; ++m) {
      std::filesystem::remove(output);
      const Run run = runChild(methods[m], input, output, kThreshold);
      k[m] = run.k;
      if (r < 0) continue;
      time[m].push_back(run.seconds);
      peak[m].push_back(run.peakMiB);
      if (m == 1) second.push_back(run.secondPass);
    }
  std::filesystem::remove(output);
  std::filesystem::remove(input);
  if (k[0] != k[1]) {
    std::fprintf(stderr, "%s: %llu components in memory, %llu streamed\n", name, k[0], k[1]);
    std::exit(1);
  }
  const double tm = median(time[0]), ts = median(time[1]);
  const double pm = median(peak[0]), ps = median(peak[1]), tf = median(time[2]);
  std::printf(
      "%-14s k %-8llu in memory %7.3f s %8.1f MiB | labelFile %7.3f s %8.1f MiB | "
      "time x%.2f, memory %.1f %% | second pass %.3f s | minVoxels 100: k %llu, %.3f s "
      "(x%.2f of labelFile), %.1f MiB\n",
      name, k[0], tm, pm, ts, ps, ts / tm, 100 * ps / pm, median(second), k[2], tf, tf / ts,
      median(peak[2]));
}

// The 8-bit CT file of dimX·dimY·dimZ voxels of shapes, written slice by slice.
void writeLargeShapes(const std::string& path, int dimX, int dimY, int dimZ) {
  velk::CTSliceWriter writer(path, 1, dimX, dimY, dimZ, {1.f, 1.f, 1.f});
  std::vector<unsigned char> slice(static_cast<std::size_t>(dimX) * dimY);
  for (int z = 0; z < dimZ; ++z) {
    velk_bench::shapesSlice(dimX, dimY, dimZ, z, slice.data());
    for (unsigned char& v : slice) v = static_cast<unsigned char>(v ? 200 : 20);
    writer.write(slice.data());
  }
  writer.close();
}

int large(int dimX, int dimY, int dimZ, const std::string& folder, int repeats) {
  const std::string input = folder + "/large.ct", output = folder + "/large-labels.ct";
  const double voxels = static_cast<double>(dimX) * dimY * dimZ;
  auto start = std::chrono::steady_clock::now();
  writeLargeShapes(input, dimX, dimY, dimZ);
  std::printf("%d x %d x %d voxels (%.1f GiB in, %.1f GiB labels), written in %.1f s\n", dimX, dimY,
              dimZ, voxels / (1 << 30), 4 * voxels / (1 << 30), secondsSince(start));
  std::vector<double> time, peak;
  unsigned long long k = 0;
  for (int r = 0; r < repeats; ++r) {
    const Run run = runChild("stream", input, output, kLargeThreshold);
    std::filesystem::remove(output);
    time.push_back(run.seconds);
    peak.push_back(run.peakMiB);
    k = run.k;
  }
  const double seconds = median(time);
  std::printf(
      "labelFile: k %llu, %.1f s, %.1f Mvoxels/s, peak %.1f MiB (medians of %d; in "
      "memory: at least %.1f GiB for the mask and the labels)\n",
      k, seconds, voxels / seconds / 1e6, median(peak), repeats, 5 * voxels / (1 << 30));
  std::filesystem::remove(input);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--run") == 0)
    return runOnce(argv[2], argv[3], argv[4], std::atof(argv[5]));
  if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "--large") == 0)
    return large(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5],
                 argc == 7 ? std::max(1, std::atoi(argv[6])) : 1);
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string folder = velk_bench::dataFolder().string();
  compare("shapes 512^3", velk_bench::shapesVolume(512), repeats, folder);
  compare("random 256^3", velk_bench::randomVolume(256, 0.3), repeats, folder);
  return 0;
}
