// Two passes over files, as labelComponents makes two over memory. The first reads the
// input slice by slice, thresholds each slice into a mask and labels it with a
// SliceLabeler against the slice before it, taking provisional labels from an
// EquivalenceChain, and writes the provisional labels to the output file. The chain is
// then merged into final labels, and the second pass reads each slice of provisional
// labels back from the output and rewrites it in place with the final ones.
//
// The chain grows instead of being sized by a pre-scan: before a slice is labelled,
// the free labels must cover the slice's bound (its runs of foreground voxels), and the
// chain is doubled when they do not. A pre-scan would read the whole input once more.
//
// The second pass runs on a team of threads unless statistics are summed (they take the
// slices in order): each member takes the next slice not yet taken, reads it with pread
// into its own buffer, made before the team starts, relabels it and writes it back with
// pwrite. The members take neighbouring slices, so the file is still read and written
// nearly in order. A member that fails records the error and the others stop; the
// calling thread then throws it.
//
// Slices without foreground voxels are not labelled (the slice after them is labelled
// as one without a previous slice, which is the same), not written (they stay holes
// of zeros in the new file) and not rewritten.
#include <velk/labelFile.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <velk/EquivalenceChain.h>
#include <velk/volumeReader.h>
#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/core/threadTeam.h"
#include "internal/formats/rawBlock.h"
#include "internal/formats/sliceIO.h"
#include "internal/formats/volumeFormats.h"
#include "internal/labeling/componentSelection.h"
#include "internal/labeling/sliceLabeler.h"
#include "internal/statistics/componentAccumulator.h"

namespace velk {

using namespace internal;

namespace {

struct Band {
  double lower, upper;
};

// The integer values lo..hi of T inside the band; false when there are none.
template <class T>
bool integerBand(const Band& band, T* lo, T* hi) {
  constexpr double least = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double most = static_cast<double>(std::numeric_limits<T>::max());
  // Also false for a NaN bound.
  if (!(band.lower <= band.upper) || band.lower > most || band.upper < least) return false;
  const double from = band.lower <= least ? least : std::ceil(band.lower);
  const double to = band.upper >= most ? most : std::floor(band.upper);
  if (from > to) return false;
  *lo = static_cast<T>(from);
  *hi = static_cast<T>(to);
  return true;
}

// mask[i] = 1 when lower <= voxels[i] <= upper, else 0, for `count` voxels of T.
template <class T>
void thresholdSlice(const void* voxels, std::size_t count, const Band& band, unsigned char* mask) {
  const T* v = static_cast<const T*>(voxels);
  if constexpr (std::is_integral_v<T>) {
    T lo{}, hi{};
    if (!integerBand(band, &lo, &hi)) {
      std::memset(mask, 0, count);
      return;
    }
    for (std::size_t i = 0; i < count; ++i) mask[i] = (v[i] >= lo) & (v[i] <= hi);
  } else {
    const double lower = band.lower, upper = band.upper;
    for (std::size_t i = 0; i < count; ++i) {
      const double value = static_cast<double>(v[i]);
      mask[i] = (value >= lower) & (value <= upper);
    }
  }
}

using Threshold = void (*)(const void*, std::size_t, const Band&, unsigned char*);

// The segmentation's selected voxels: out[i] = voxels[i] when lower <= voxels[i] <=
// upper, else 0, for `count` voxels of integer type T (`out`: count·sizeof(T) bytes).
template <class T>
void selectSlice(const void* voxels, std::size_t count, const Band& band, unsigned char* out) {
  if constexpr (std::is_integral_v<T>) {
    const T* v = static_cast<const T*>(voxels);
    T* selected = reinterpret_cast<T*>(out);
    T lo{}, hi{};
    if (!integerBand(band, &lo, &hi)) {
      std::memset(out, 0, count * sizeof(T));
      return;
    }
    for (std::size_t i = 0; i < count; ++i) selected[i] = (v[i] >= lo) & (v[i] <= hi) ? v[i] : T{0};
  } else {
    // Not reached: float types are refused first.
    (void)voxels;
    (void)count;
    (void)band;
    (void)out;
  }
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A buffer of `bytes` bytes whose address is `skew` modulo 64: the kernel copies
// between a file and a buffer at half speed when the two are skewed by 1..31 bytes
// modulo 64, and slices sit at file offsets header + z·(slice bytes).
class SkewedBuffer {
 public:
  SkewedBuffer(std::size_t bytes, std::size_t skew)
      : _block(static_cast<unsigned char*>(allocateOrThrow(bytes + kLine))) {
    auto base = reinterpret_cast<std::uintptr_t>(_block.get());
    _data = _block.get() + (skew - base % kLine + kLine) % kLine;
  }
  unsigned char* get() const { return _data; }

 private:
  static constexpr std::size_t kLine = 64;
  std::unique_ptr<unsigned char[], FreeDeleter> _block;
  unsigned char* _data;
};

// The skew for values of `width` bytes that sit at file offset `offset`: as the offset
// modulo 64, but never so far that the values lose their alignment (text headers end
// at any byte).
std::size_t alignedSkew(std::uint64_t offset, std::size_t width) {
  return static_cast<std::size_t>(offset % 64) / width * width;
}

// The chain, made larger when fewer than `needed` labels are free: at least twice its
// size, at most INT_MAX - 1 labels (EquivalenceChain's largest). With `counts` (a count
// per label of the chain and one more, filled by `labeler`), the counts grow alike.
void makeRoom(std::unique_ptr<EquivalenceChain>& chain, std::size_t needed,
              std::vector<std::uint64_t>* counts, SliceLabeler& labeler) {
  const std::size_t used = static_cast<std::size_t>(chain->nLabels());
  const std::size_t size = static_cast<std::size_t>(chain->size());
  if (size - used >= needed) return;
  const std::size_t largest = static_cast<std::size_t>(INT_MAX) - 1;
  if (needed > largest - used) throw std::length_error("Too many provisional labels");
  const std::size_t grown = std::min(largest, std::max(2 * size, used + needed));
  auto larger = std::make_unique<EquivalenceChain>(static_cast<int>(grown));
  larger->reset(static_cast<int>(used));
  for (std::size_t l = 0; l <= used; ++l)
    (*larger)[static_cast<int>(l)] = (*chain)[static_cast<int>(l)];
  if (counts != nullptr) {
    std::vector<std::uint64_t> more(grown + 1);
    std::copy(counts->begin(), counts->begin() + static_cast<std::ptrdiff_t>(used) + 1,
              more.begin());
    counts->swap(more);
    labeler.countInto(counts->data(), counts->size(), used + 1);
  }
  chain = std::move(larger);
}

// Renumbers the final labels 1..components of `finalLabel` (provisional labels
// 0..provisional) to keep the components that `options` keeps, by `counts` (the voxels
// of each provisional label): 1..k in the order of their final labels, 0 for those
// dropped. Returns k.
std::size_t filterComponents(int* finalLabel, std::size_t provisional, std::size_t components,
                             const std::vector<std::uint64_t>& counts,
                             const LabelFileOptions& options) {
  std::vector<std::uint64_t> sizes(components + 1, 0);
  for (std::size_t l = 1; l <= provisional; ++l)
    sizes[static_cast<std::size_t>(finalLabel[l])] += counts[l];
  const std::vector<int> number = keptNumbers(components, options.minVoxels, options.largest,
                                              [&](std::size_t l) { return sizes[l]; });
  for (std::size_t l = 1; l <= provisional; ++l)
    finalLabel[l] = number[static_cast<std::size_t>(finalLabel[l])];
  return static_cast<std::size_t>(*std::max_element(number.begin(), number.end()));
}

// Refuses an output path that names the input file: renaming over it would replace it.
void requireOtherFile(const std::string& input, const std::string& output) {
  struct stat in, out;
  if (stat(input.c_str(), &in) == 0 && stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
      in.st_ino == out.st_ino)
    fail(FileErrorKind::CannotCreate, output, "Cannot write %s: it is the input file",
         output.c_str());
}

// Writes out what the output stream holds; WriteError when it cannot. Reading back
// seeks, which flushes too, but a failed seek there would pass for a short file.
void flushOutput(FILE* file, const std::string& path) {
  if (std::fflush(file) != 0) failWrite(path, errno);
}

// Moves the output stream to `offset`; WriteError when it cannot (the seek flushes).
void seekOutput(FILE* file, std::uint64_t offset, const std::string& path) {
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) failWrite(path, errno);
}

// The label file's layout: the format of `output`'s extension where it has one for
// uncompressed voxels, CT for any other name.
BlockLayout labelLayout(const std::string& output, const VolumeDescription& labels) {
  const VolumeFormat* format = nullptr;
  try {
    format = &volumeFormatOf(output);
  } catch (const FileError& error) {
    if (error.kind() != FileErrorKind::UnknownFormat) throw;
  }
  if (format == nullptr || format->open == nullptr) format = &volumeFormatOf(".ct");
  // Compressed voxels (.nii.gz) cannot be rewritten in place, and a detached header
  // (.nhdr, .mhd) would need a second file beside the one replaced.
  if (format->layout == nullptr) {
    const std::string extension = format->extensions[0];
    const bool compressed = extension.size() > 3 && extension.substr(extension.size() - 3) == ".gz";
    fail(FileErrorKind::CannotCreate, output,
         "Cannot write labels to %s: a %s file of this name keeps its voxels %s; labels go to "
         "one file of plain voxels (.ct, .nii, .nrrd, .mha)",
         output.c_str(), format->name, compressed ? "compressed" : "in a file of their own");
  }
  return format->layout(output, labels);
}

// Throws Cancelled when the caller asks to stop.
void stopWhenCancelled(const LabelFileOptions& options) {
  if (options.cancelled && options.cancelled()) throw Cancelled();
}

// Replaces the `area` provisional labels of `values` by their final labels; when
// `counts` is not null, adds each slice voxel to counts[its label] and returns the
// voxels of labels above 0 (a size filter labels some provisional labels 0). With
// `shared`, counts are added atomically, once per run of equal labels.
std::uint64_t relabelSlice(unsigned int* values, std::size_t area, const int* finalLabel,
                           std::uint64_t* counts, bool shared) {
  if (counts == nullptr) {
    for (std::size_t i = 0; i < area; ++i)
      values[i] = static_cast<unsigned int>(finalLabel[values[i]]);
    return 0;
  }
  std::uint64_t foreground = 0;
  if (!shared) {
    for (std::size_t i = 0; i < area; ++i) {
      if (values[i] == 0) continue;
      const unsigned int l = static_cast<unsigned int>(finalLabel[values[i]]);
      values[i] = l;
      ++counts[l];
      foreground += l != 0;
    }
    return foreground;
  }
  unsigned int run = 0;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < area; ++i) {
    if (values[i] == 0) continue;
    const unsigned int l = static_cast<unsigned int>(finalLabel[values[i]]);
    values[i] = l;
    foreground += l != 0;
    if (l == run) {
      ++length;
      continue;
    }
    if (length != 0) __atomic_fetch_add(&counts[run], length, __ATOMIC_RELAXED);
    run = l;
    length = 1;
  }
  if (length != 0) __atomic_fetch_add(&counts[run], length, __ATOMIC_RELAXED);
  return foreground;
}

// What a member of the rewriting team met: nothing, a failed or short read, or a
// failed write, with errno and the bytes read.
struct RewriteFailure {
  enum Kind { None, Read, Write } kind = None;
  int error = 0;
  std::size_t bytes = 0;
};

// Reads or writes `bytes` bytes at `offset` of `fd` (pread or pwrite, again after an
// interruption or a partial transfer); returns the bytes moved, fewer at the end of the
// file or on an error (errno then set, *failed true).
template <bool Write>
std::size_t transfer(int fd, unsigned char* data, std::size_t bytes, std::uint64_t offset,
                     bool* failed) {
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = Write
                          ? pwrite(fd, data + done, bytes - done, static_cast<off_t>(offset + done))
                          : pread(fd, data + done, bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *failed = n < 0 || Write;
      if (Write && n == 0) errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Rewrites the slices z = slices[i] of the output `fd` (slice z at byte headerBytes +
// z·slice.bytes) with their final labels on buffers.size() threads, member m in
// buffers[m]; counts as relabelSlice, added to `counts` when not null. Returns the
// foreground voxels; throws what a member met, the first in member order.
std::uint64_t rewriteOnThreads(int fd, const std::string& output, std::uint64_t headerBytes,
                               const Extent& slice, const std::vector<std::size_t>& slices,
                               const int* finalLabel, std::uint64_t* counts,
                               std::vector<SkewedBuffer>& buffers,
                               std::vector<RewriteFailure>& failures,
                               const LabelFileOptions& options) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> foreground{0};
  const int count = static_cast<int>(slices.size());
  stopWhenCancelled(options);
  ThreadTeam::run(static_cast<int>(buffers.size()), [&](ThreadTeam& team, int member) {
    unsigned char* data = buffers[static_cast<std::size_t>(member)].get();
    RewriteFailure& failure = failures[static_cast<std::size_t>(member)];
    std::uint64_t mine = 0;
    team.share(next, count, [&](int i) {
      if (failed.load(std::memory_order_relaxed)) return;
      if (member == 0) stopWhenCancelled(options);
      const std::uint64_t offset = headerBytes + slices[static_cast<std::size_t>(i)] * slice.bytes;
      bool error = false;
      const std::size_t got = transfer<false>(fd, data, slice.bytes, offset, &error);
      if (error || got != slice.bytes) {
        failure = {RewriteFailure::Read, error ? errno : 0, got};
        failed.store(true);
        return;
      }
      mine += relabelSlice(reinterpret_cast<unsigned int*>(data), slice.count, finalLabel, counts,
                           true);
      if (transfer<true>(fd, data, slice.bytes, offset, &error) != slice.bytes) {
        failure = {RewriteFailure::Write, errno, 0};
        failed.store(true);
      }
    });
    foreground.fetch_add(mine);
  });
  for (const RewriteFailure& failure : failures) {
    if (failure.kind == RewriteFailure::Write) failWrite(output, failure.error);
    if (failure.kind == RewriteFailure::Read)
      requireRead(ReadResult{failure.bytes / sizeof(unsigned), failure.bytes, failure.error != 0,
                             failure.error},
                  slice, output, true);
  }
  return foreground.load();
}

std::uint64_t labelInput(SliceReader& in, const std::string& output, const Band& band,
                         const Neighborhood& connectivity, std::vector<std::uint64_t>* voxelCounts,
                         const LabelFileOptions& options) {
  const VolumeDescription& info = in.info();
  VolumeDescription labelInfo = info;
  labelInfo.type = VoxelType::UInt32;
  labelInfo.slope = 1.0;
  labelInfo.intercept = 0.0;
  const BlockLayout layout = labelLayout(output, labelInfo);
  const std::uint64_t headerBytes = layout.header.size();
  requireOtherFile(in.path(), output);
  const bool segmentation = options.segmentation;
  if (segmentation && ::velk::facts(info.type).isFloat)
    fail(FileErrorKind::WrongType, in.path(),
         "Cannot label %s as a segmentation: its voxels are %s", in.path().c_str(),
         voxelTypeName(info.type));
  // Slices as the labeller takes them: a mask of one byte per voxel, or the segmentation's
  // selected voxels of the input's width.
  const std::size_t valueBytes = segmentation ? static_cast<std::size_t>(voxelWidth(info.type)) : 0;
  const Threshold threshold = ::velk::visit(info.type, [&](auto zero) {
    return segmentation ? &selectSlice<decltype(zero)> : &thresholdSlice<decltype(zero)>;
  });
  const CTVoxelType& labelType = voxelType<unsigned int>();
  const Extent slice = voxelExtent(info.dimX, info.dimY, 1, labelType.width);
  const std::size_t area = slice.count;
  const std::size_t dimZ = static_cast<std::size_t>(info.dimZ);
  const bool empty = area == 0 || dimZ == 0;

  // Everything is allocated before the output file is made.
  SkewedBuffer voxels(
      empty ? 0 : info.sliceBytes(),
      alignedSkew(in.dataOffset(), static_cast<std::size_t>(voxelWidth(info.type))));
  const std::size_t maskBytes = area * (valueBytes == 0 ? 1 : valueBytes);
  SkewedBuffer masks(empty ? 0 : 2 * maskBytes, 0);
  SkewedBuffer labels(empty ? 0 : 2 * slice.bytes + 64, alignedSkew(headerBytes, sizeof(unsigned)));
  std::vector<bool> holdsLabels(dimZ, false);
  std::unique_ptr<SliceLabeler> labeler;
  if (!empty)
    labeler = std::make_unique<SliceLabeler>(info.dimX, info.dimY, connectivity,
                                             static_cast<int>(valueBytes));
  auto chain = std::make_unique<EquivalenceChain>(1 << 16);
  // The voxels of each provisional label, for a size filter.
  const bool filtered = options.minVoxels > 0 || options.largest != kEveryComponent;
  std::vector<std::uint64_t> labelCounts;
  if (filtered && labeler) {
    labelCounts.resize(static_cast<std::size_t>(chain->size()) + 1);
    labeler->countInto(labelCounts.data(), labelCounts.size(), 1);
  }
  // The second pass's team, by the whole volume (the slices holding labels are not known
  // yet), and its buffers.
  const int team =
      options.statistics != nullptr || empty ? 1 : teamSize(options.threads, area * dimZ, dimZ);
  std::vector<SkewedBuffer> teamBuffers;
  std::vector<RewriteFailure> failures;
  if (team > 1) {
    teamBuffers.reserve(static_cast<std::size_t>(team));
    for (int m = 0; m < team; ++m)
      teamBuffers.emplace_back(slice.bytes, alignedSkew(headerBytes, sizeof(unsigned)));
    failures.resize(static_cast<std::size_t>(team));
  }

  ReplacingFile out(output, true);
  FILE* file = out.get();
  if (std::fwrite(layout.header.data(), 1, layout.header.size(), file) != layout.header.size())
    failWrite(output, errno);

  // First pass: provisional labels. Slot z % 2 of the masks and the labels holds slice z.
  unsigned char* mask[2] = {masks.get(), masks.get() + maskBytes};
  // Slices of labels after the first start at the same skew when the slice bytes are a
  // multiple of 64; the second slot is placed so that it keeps the first slot's skew.
  const std::size_t slot = (slice.bytes + 63) / 64 * 64;
  unsigned int* label[2] = {reinterpret_cast<unsigned int*>(labels.get()),
                            reinterpret_cast<unsigned int*>(labels.get() + slot)};
  std::uint64_t position = headerBytes;
  if (labeler) labeler->restart();
  for (std::size_t z = 0; z < (empty ? 0 : dimZ); ++z) {
    stopWhenCancelled(options);
    const int s = static_cast<int>(z % 2);
    in.read(static_cast<int>(z), voxels.get());
    threshold(voxels.get(), area, band, mask[s]);
    const std::size_t bound = labeler->labelBound(mask[s]);
    if (bound == 0) {
      labeler->restart();
      continue;
    }
    makeRoom(chain, bound, filtered ? &labelCounts : nullptr, *labeler);
    labeler->labelNext(mask[s], *chain, label[s]);
    holdsLabels[z] = true;
    const std::uint64_t offset = headerBytes + z * slice.bytes;
    if (offset != position) seekOutput(file, offset, output);
    if (!writeValues(file, label[s], slice, nullptr)) failWrite(output, errno);
    position = offset + slice.bytes;
  }
  const std::uint64_t trailer = headerBytes + dimZ * slice.bytes;
  if (trailer != position) seekOutput(file, trailer, output);
  if (std::fwrite(layout.trailer.data(), 1, layout.trailer.size(), file) != layout.trailer.size())
    failWrite(output, errno);
  // Without a trailer, slices left as holes at the end would leave the file short.
  if (layout.trailer.empty() && trailer != position) {
    flushOutput(file, output);
    if (ftruncate(fileno(file), static_cast<off_t>(trailer)) != 0) failWrite(output, errno);
  }

  // Second pass: final labels, numbered by each class's smallest provisional label.
  std::size_t components = static_cast<std::size_t>(chain->mergeLabels());
  int* finalLabel = &(*chain)[0];
  if (filtered)
    components = filterComponents(finalLabel, static_cast<std::size_t>(chain->nLabels()),
                                  components, labelCounts, options);
  std::vector<std::uint64_t> counts;
  if (voxelCounts != nullptr) counts.assign(components + 1, 0);
  std::uint64_t foreground = 0;
  std::unique_ptr<internal::ComponentAccumulator> sums;
  if (options.statistics != nullptr)
    sums = std::make_unique<internal::ComponentAccumulator>(
        components + 1, info.dimX, info.dimY, options.statisticsOptions.surface,
        options.statisticsOptions.moments, internal::IntensityKind::None);
  std::vector<std::size_t> rewritten;
  if (team > 1)
    for (std::size_t z = 0; z < dimZ; ++z)
      if (holdsLabels[z]) rewritten.push_back(z);
  if (rewritten.size() > 1) {
    flushOutput(file, output);
    if (teamBuffers.size() > rewritten.size())
      teamBuffers.erase(teamBuffers.begin() + static_cast<std::ptrdiff_t>(rewritten.size()),
                        teamBuffers.end());
    foreground = rewriteOnThreads(fileno(file), output, headerBytes, slice, rewritten, finalLabel,
                                  voxelCounts != nullptr ? counts.data() : nullptr, teamBuffers,
                                  failures, options);
  } else {
    for (std::size_t z = 0; z < dimZ; ++z) {
      if (!holdsLabels[z]) continue;
      stopWhenCancelled(options);
      // Slot z % 2 holds slice z; the other slot slice z - 1 when it holds labels.
      unsigned int* values = label[z % 2];
      const std::uint64_t offset = headerBytes + z * slice.bytes;
      flushOutput(file, output);
      ReadResult got = readSliceAt(file, output.c_str(), headerBytes, z, slice, values, false);
      requireRead(got, slice, output, true);
      foreground += relabelSlice(values, area, finalLabel,
                                 voxelCounts != nullptr ? counts.data() : nullptr, false);
      if (sums) {
        const unsigned int* below = z > 0 && holdsLabels[z - 1] ? label[(z + 1) % 2] : nullptr;
        sums->addNextSlice(values, z, below, z + 1 == dimZ || !holdsLabels[z + 1]);
      }
      seekOutput(file, offset, output);
      if (!writeValues(file, values, slice, nullptr)) failWrite(output, errno);
    }
  }
  ComponentStatistics statistics;
  if (sums) {
    const numeric_array<int, 3> dim(info.dimX, info.dimY, info.dimZ);
    const StatisticsOptions& wanted = options.statisticsOptions;
    statistics = internal::sizedStatistics(dim, info.voxelSize, components, wanted.surface,
                                           wanted.moments, false);
    sums->finish(statistics, dim, 0, components + 1);
    internal::countBackground(statistics, std::uint64_t(area) * dimZ);
  }
  out.commit();
  if (sums) *options.statistics = std::move(statistics);
  if (voxelCounts != nullptr) {
    counts[0] = static_cast<std::uint64_t>(area) * dimZ - foreground;
    *voxelCounts = std::move(counts);
  }
  return static_cast<std::uint64_t>(components);
}

}  // namespace

std::uint64_t labelFile(SliceReader& input, const std::string& output, double lower, double upper,
                        const Neighborhood& connectivity, std::vector<std::uint64_t>* voxelCounts,
                        const LabelFileOptions& options) {
  requireSymmetric(connectivity);
  return throwingCall([&] {
    return labelInput(input, output, Band{lower, upper}, connectivity, voxelCounts, options);
  });
}

std::uint64_t labelFile(const std::string& input, const std::string& output, double lower,
                        double upper, const Neighborhood& connectivity,
                        std::vector<std::uint64_t>* voxelCounts) {
  return labelFile(input, output, lower, upper, connectivity, voxelCounts, LabelFileOptions{});
}

std::uint64_t labelFile(const RAWVolume& input, const std::string& output, double lower,
                        double upper, const Neighborhood& connectivity,
                        std::vector<std::uint64_t>* voxelCounts) {
  return labelFile(input, output, lower, upper, connectivity, voxelCounts, LabelFileOptions{});
}

std::uint64_t labelFile(const std::string& input, const std::string& output, double lower,
                        double upper, const Neighborhood& connectivity,
                        std::vector<std::uint64_t>* voxelCounts, const LabelFileOptions& options) {
  requireSymmetric(connectivity);
  return throwingCall([&] {
    std::unique_ptr<SliceReader> reader = openCTFile(input);
    return labelInput(*reader, output, Band{lower, upper}, connectivity, voxelCounts, options);
  });
}

std::uint64_t labelFile(const RAWVolume& input, const std::string& output, double lower,
                        double upper, const Neighborhood& connectivity,
                        std::vector<std::uint64_t>* voxelCounts, const LabelFileOptions& options) {
  requireSymmetric(connectivity);
  return throwingCall([&] {
    const int bytes = input.voxelBytes;
    if (bytes != 1 && bytes != 2 && bytes != -2)
      fail(FileErrorKind::InvalidDimensions, input.path, "Invalid voxelBytes %d (1, 2 or -2)",
           bytes);
    const VoxelType type = bytes == 1 ? (input.isSigned ? VoxelType::Int8 : VoxelType::UInt8)
                                      : (input.isSigned ? VoxelType::Int16 : VoxelType::UInt16);
    const Endian host = hostEndian();
    const Endian other = host == Endian::Little ? Endian::Big : Endian::Little;
    std::unique_ptr<SliceReader> reader =
        openRAWVolume(input.path, input.dimX, input.dimY, 0, type, bytes == -2 ? other : host, 0,
                      input.voxelSize);
    return labelInput(*reader, output, Band{lower, upper}, connectivity, voxelCounts, options);
  });
}

}  // namespace velk
