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
#include <string>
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
  SkewedBuffer() = default;  // none, until one is moved in
  SkewedBuffer(std::size_t bytes, std::size_t skew)
      : _block(static_cast<unsigned char*>(allocateOrThrow(bytes + kLine))) {
    auto base = reinterpret_cast<std::uintptr_t>(_block.get());
    _data = _block.get() + (skew - base % kLine + kLine) % kLine;
  }
  unsigned char* get() const { return _data; }

 private:
  static constexpr std::size_t kLine = 64;
  std::unique_ptr<unsigned char[], FreeDeleter> _block;
  unsigned char* _data = nullptr;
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

// The format of `output`'s extension; CT for a name of no format. CannotCreate for a
// format velk only reads (DICOM).
const VolumeFormat& labelFormat(const std::string& output) {
  const VolumeFormat* format = nullptr;
  try {
    format = &volumeFormatOf(output);
  } catch (const FileError& error) {
    if (error.kind() != FileErrorKind::UnknownFormat) throw;
  }
  if (format == nullptr || format->open == nullptr) format = &volumeFormatOf(".ct");
  if (format->create == nullptr)
    fail(FileErrorKind::CannotCreate, output, "Cannot write labels to %s: velk reads %s files only",
         output.c_str(), format->name);
  return *format;
}

// Whether the labels go to `output` by a last pass from 32-bit labels written beside
// it: for a format whose voxels cannot be rewritten in place (.nii.gz, the detached
// .nhdr and .mhd), compressed voxels or labels narrower than 32 bits.
bool writtenByALastPass(const std::string& output, const LabelFileOptions& options) {
  return labelFormat(output).layout == nullptr || options.compress ||
         options.labelType != LabelFileOptions::LabelType::UInt32;
}

// The layout of the 32-bit labels that the passes write: `output`'s format, or NIfTI
// when a last pass writes `output`.
BlockLayout labelLayout(const std::string& output, const VolumeDescription& labels, bool lastPass) {
  const VolumeFormat& format = lastPass ? volumeFormatOf(".nii") : labelFormat(output);
  return format.layout(output, labels);
}

// Tells the caller that `done` of `total` slices are done; throws Cancelled when it asks
// to stop.
void stopWhenCancelled(const LabelFileOptions& options, std::uint64_t done, std::uint64_t total) {
  if (options.cancelled && options.cancelled()) throw Cancelled();
  if (options.progress && !options.progress(done, total)) throw Cancelled();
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
// foreground voxels; throws what a member met, the first in member order. Progress is
// told `done` plus the slices rewritten, of `total`.
std::uint64_t rewriteOnThreads(int fd, const std::string& output, std::uint64_t headerBytes,
                               const Extent& slice, const std::vector<std::size_t>& slices,
                               const int* finalLabel, std::uint64_t* counts,
                               std::vector<SkewedBuffer>& buffers,
                               std::vector<RewriteFailure>& failures,
                               const LabelFileOptions& options, std::uint64_t done,
                               std::uint64_t total) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> foreground{0}, rewritten{0};
  const int count = static_cast<int>(slices.size());
  stopWhenCancelled(options, done, total);
  ThreadTeam::run(static_cast<int>(buffers.size()), [&](ThreadTeam& team, int member) {
    unsigned char* data = buffers[static_cast<std::size_t>(member)].get();
    RewriteFailure& failure = failures[static_cast<std::size_t>(member)];
    std::uint64_t mine = 0;
    team.share(next, count, [&](int i) {
      if (failed.load(std::memory_order_relaxed)) return;
      if (member == 0) stopWhenCancelled(options, done + rewritten.load(), total);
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
      rewritten.fetch_add(1, std::memory_order_relaxed);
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

// One labelling of `in` into `output`, its passes in order: the set-up (everything
// allocated before the output file is made), the first pass (provisional labels written
// slice by slice), the trailer, the second pass (final labels, numbered by each class's
// smallest provisional label, rewritten in place) and the statistics.
class FileLabeling {
 public:
  FileLabeling(SliceReader& in, const std::string& output, const Band& band,
               const Neighborhood& connectivity, std::vector<std::uint64_t>* voxelCounts,
               const LabelFileOptions& options)
      : _in(in),
        _output(output),
        _band(band),
        _voxelCounts(voxelCounts),
        _options(options),
        _info(in.info()),
        _lastPass(writtenByALastPass(output, options)),
        _layout(labelLayout(output, labelInfo(_info), _lastPass)),
        _headerBytes(_layout.header.size()),
        _slice(voxelExtent(_info.dimX, _info.dimY, 1, voxelType<unsigned int>().width)),
        _area(_slice.count),
        _dimZ(static_cast<std::size_t>(_info.dimZ)),
        _total((_lastPass ? 3 : 2) * _dimZ),
        _empty(_area == 0 || _dimZ == 0) {
    requireOtherFile(in.path(), output);
    const bool segmentation = options.segmentation;
    if (segmentation && ::velk::facts(_info.type).isFloat)
      fail(FileErrorKind::WrongType, in.path(),
           "Cannot label %s as a segmentation: its voxels are %s", in.path().c_str(),
           voxelTypeName(_info.type));
    // Slices as the labeller takes them: a mask of one byte per voxel, or the
    // segmentation's selected voxels of the input's width.
    const std::size_t valueBytes =
        segmentation ? static_cast<std::size_t>(voxelWidth(_info.type)) : 0;
    _threshold = ::velk::visit(_info.type, [&](auto zero) {
      return segmentation ? &selectSlice<decltype(zero)> : &thresholdSlice<decltype(zero)>;
    });
    allocate(valueBytes, connectivity);
  }

  std::uint64_t run() {
    _out = std::make_unique<ReplacingFile>(_output, true);
    _file = _out->get();
    if (std::fwrite(_layout.header.data(), 1, _layout.header.size(), _file) !=
        _layout.header.size())
      failWrite(_output, errno);
    firstPass();
    writeTrailer();
    secondPass();
    ComponentStatistics statistics = finishStatistics();
    if (_lastPass) {
      writeLastPass();
      _out->discard();
    } else {
      stopWhenCancelled(_options, _total, _total);
      _out->commit();
    }
    if (_sums) *_options.statistics = std::move(statistics);
    if (_voxelCounts != nullptr) {
      _counts[0] = static_cast<std::uint64_t>(_area) * _dimZ - _foreground;
      *_voxelCounts = std::move(_counts);
    }
    return static_cast<std::uint64_t>(_components);
  }

 private:
  // The label file's description: the input's, with 32-bit labels.
  static VolumeDescription labelInfo(const VolumeDescription& info) {
    VolumeDescription labels = info;
    labels.type = VoxelType::UInt32;
    labels.slope = 1.0;
    labels.intercept = 0.0;
    return labels;
  }

  // The buffers of both passes, the labeller and its chain; the second pass's team, by
  // the whole volume (the slices holding labels are not known yet), and its buffers.
  void allocate(std::size_t valueBytes, const Neighborhood& connectivity) {
    _voxels = SkewedBuffer(
        _empty ? 0 : _info.sliceBytes(),
        alignedSkew(_in.dataOffset(), static_cast<std::size_t>(voxelWidth(_info.type))));
    _maskBytes = _area * (valueBytes == 0 ? 1 : valueBytes);
    _masks = SkewedBuffer(_empty ? 0 : 2 * _maskBytes, 0);
    _labels = SkewedBuffer(_empty ? 0 : 2 * _slice.bytes + 64,
                           alignedSkew(_headerBytes, sizeof(unsigned)));
    _holdsLabels.assign(_dimZ, false);
    if (!_empty)
      _labeler = std::make_unique<SliceLabeler>(_info.dimX, _info.dimY, connectivity,
                                                static_cast<int>(valueBytes));
    _chain = std::make_unique<EquivalenceChain>(1 << 16);
    // The voxels of each provisional label, for a size filter.
    _filtered = _options.minVoxels > 0 || _options.largest != kEveryComponent;
    if (_filtered && _labeler) {
      _labelCounts.resize(static_cast<std::size_t>(_chain->size()) + 1);
      _labeler->countInto(_labelCounts.data(), _labelCounts.size(), 1);
    }
    const int team = _options.statistics != nullptr || _empty
                         ? 1
                         : teamSize(_options.threads, _area * _dimZ, _dimZ);
    if (team > 1) {
      _teamBuffers.reserve(static_cast<std::size_t>(team));
      for (int m = 0; m < team; ++m)
        _teamBuffers.emplace_back(_slice.bytes, alignedSkew(_headerBytes, sizeof(unsigned)));
      _failures.resize(static_cast<std::size_t>(team));
    }
    // Slot z % 2 of the masks and the labels holds slice z.
    _mask[0] = _masks.get();
    _mask[1] = _masks.get() + _maskBytes;
    // Slices of labels after the first start at the same skew when the slice bytes are a
    // multiple of 64; the second slot is placed so that it keeps the first slot's skew.
    const std::size_t slot = (_slice.bytes + 63) / 64 * 64;
    _label[0] = reinterpret_cast<unsigned int*>(_labels.get());
    _label[1] = reinterpret_cast<unsigned int*>(_labels.get() + slot);
  }

  // Provisional labels, written slice by slice; slices without them are left as holes.
  void firstPass() {
    _position = _headerBytes;
    if (_labeler) _labeler->restart();
    for (std::size_t z = 0; z < (_empty ? 0 : _dimZ); ++z) {
      stopWhenCancelled(_options, z, _total);
      const int s = static_cast<int>(z % 2);
      _in.read(static_cast<int>(z), _voxels.get());
      _threshold(_voxels.get(), _area, _band, _mask[s]);
      const std::size_t bound = _labeler->labelBound(_mask[s]);
      if (bound == 0) {
        _labeler->restart();
        continue;
      }
      makeRoom(_chain, bound, _filtered ? &_labelCounts : nullptr, *_labeler);
      _labeler->labelNext(_mask[s], *_chain, _label[s]);
      _holdsLabels[z] = true;
      const std::uint64_t offset = _headerBytes + z * _slice.bytes;
      if (offset != _position) seekOutput(_file, offset, _output);
      if (!writeValues(_file, _label[s], _slice, nullptr)) failWrite(_output, errno);
      _position = offset + _slice.bytes;
    }
  }

  void writeTrailer() {
    const std::uint64_t trailer = _headerBytes + _dimZ * _slice.bytes;
    if (trailer != _position) seekOutput(_file, trailer, _output);
    if (std::fwrite(_layout.trailer.data(), 1, _layout.trailer.size(), _file) !=
        _layout.trailer.size())
      failWrite(_output, errno);
    // Without a trailer, slices left as holes at the end would leave the file short.
    if (_layout.trailer.empty() && trailer != _position) {
      flushOutput(_file, _output);
      if (ftruncate(fileno(_file), static_cast<off_t>(trailer)) != 0) failWrite(_output, errno);
    }
  }

  // Final labels, numbered by each class's smallest provisional label (then by the size
  // filter), rewritten over the provisional ones on the team or, with statistics, on the
  // calling thread in slice order.
  void secondPass() {
    _components = static_cast<std::size_t>(_chain->mergeLabels());
    int* finalLabel = &(*_chain)[0];
    if (_filtered)
      _components = filterComponents(finalLabel, static_cast<std::size_t>(_chain->nLabels()),
                                     _components, _labelCounts, _options);
    if (_voxelCounts != nullptr) _counts.assign(_components + 1, 0);
    std::uint64_t* counts = _voxelCounts != nullptr ? _counts.data() : nullptr;
    if (_options.statistics != nullptr)
      _sums = std::make_unique<internal::ComponentAccumulator>(
          _components + 1, _info.dimX, _info.dimY, _options.statisticsOptions.surface,
          _options.statisticsOptions.moments, internal::IntensityKind::None);
    std::vector<std::size_t> rewritten;
    if (!_teamBuffers.empty())
      for (std::size_t z = 0; z < _dimZ; ++z)
        if (_holdsLabels[z]) rewritten.push_back(z);
    if (rewritten.size() > 1) {
      flushOutput(_file, _output);
      if (_teamBuffers.size() > rewritten.size())
        _teamBuffers.erase(_teamBuffers.begin() + static_cast<std::ptrdiff_t>(rewritten.size()),
                           _teamBuffers.end());
      _foreground = rewriteOnThreads(fileno(_file), _output, _headerBytes, _slice, rewritten,
                                     finalLabel, counts, _teamBuffers, _failures, _options,
                                     2 * _dimZ - rewritten.size(), _total);
      return;
    }
    for (std::size_t z = 0; z < _dimZ; ++z) {
      if (!_holdsLabels[z]) continue;
      stopWhenCancelled(_options, _dimZ + z, _total);
      // Slot z % 2 holds slice z; the other slot slice z - 1 when it holds labels.
      unsigned int* values = _label[z % 2];
      const std::uint64_t offset = _headerBytes + z * _slice.bytes;
      flushOutput(_file, _output);
      ReadResult got = readSliceAt(_file, _output.c_str(), _headerBytes, z, _slice, values, false);
      requireRead(got, _slice, _output, true);
      _foreground += relabelSlice(values, _area, finalLabel, counts, false);
      if (_sums) {
        const unsigned int* below = z > 0 && _holdsLabels[z - 1] ? _label[(z + 1) % 2] : nullptr;
        _sums->addNextSlice(values, z, below, z + 1 == _dimZ || !_holdsLabels[z + 1]);
      }
      seekOutput(_file, offset, _output);
      if (!writeValues(_file, values, _slice, nullptr)) failWrite(_output, errno);
    }
  }

  // The last pass: the 32-bit labels of the temporary file, narrowed to the label type,
  // written to `output` in its format (compressed as asked) by a slice writer, which
  // replaces `output` only when it is closed.
  void writeLastPass() {
    using LabelType = LabelFileOptions::LabelType;
    const LabelType wanted = _options.labelType;
    VolumeDescription labels = labelInfo(_info);
    labels.type = wanted == LabelType::UInt32 ? VoxelType::UInt32 : VoxelType::UInt16;
    if (wanted == LabelType::Smallest)
      labels.type = _components <= 0xff     ? VoxelType::UInt8
                    : _components <= 0xffff ? VoxelType::UInt16
                                            : VoxelType::UInt32;
    if (labels.type == VoxelType::UInt16 && _components > 0xffff)
      throw std::overflow_error("Labels do not fit uint16: " + std::to_string(_components) +
                                " components");
    labels.compressed = _options.compress;
    std::unique_ptr<SliceWriter> writer = createVolume(_output, labels);
    const std::size_t width = static_cast<std::size_t>(voxelWidth(labels.type));
    SkewedBuffer narrow(_area * width, 0);
    unsigned int* values = _label[0];
    for (std::size_t z = 0; z < _dimZ; ++z) {
      stopWhenCancelled(_options, 2 * _dimZ + z, _total);
      if (_holdsLabels[z]) {
        flushOutput(_file, _output);
        requireRead(readSliceAt(_file, _output.c_str(), _headerBytes, z, _slice, values, false),
                    _slice, _output, true);
      } else {
        std::fill(values, values + _area, 0u);
      }
      if (width == 4) {
        writer->write(values);
        continue;
      }
      ::velk::visit(labels.type, [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short>) {
          T* out = reinterpret_cast<T*>(narrow.get());
          for (std::size_t i = 0; i < _area; ++i) out[i] = static_cast<T>(values[i]);
        }
      });
      writer->write(narrow.get());
    }
    stopWhenCancelled(_options, _total, _total);
    writer->close();
  }

  // The statistics of the labels written, when asked for.
  ComponentStatistics finishStatistics() {
    ComponentStatistics statistics;
    if (!_sums) return statistics;
    const numeric_array<int, 3> dim(_info.dimX, _info.dimY, _info.dimZ);
    const StatisticsOptions& wanted = _options.statisticsOptions;
    statistics = internal::sizedStatistics(dim, _info.voxelSize, _components, wanted.surface,
                                           wanted.moments, false);
    _sums->finish(statistics, dim, 0, _components + 1);
    internal::countBackground(statistics, std::uint64_t(_area) * _dimZ);
    return statistics;
  }

  SliceReader& _in;
  const std::string& _output;
  const Band _band;
  std::vector<std::uint64_t>* const _voxelCounts;
  const LabelFileOptions& _options;
  const VolumeDescription& _info;
  const bool _lastPass;
  const BlockLayout _layout;
  const std::uint64_t _headerBytes;
  const Extent _slice;
  const std::size_t _area, _dimZ, _total;
  const bool _empty;
  Threshold _threshold = nullptr;

  SkewedBuffer _voxels, _masks, _labels;
  std::size_t _maskBytes = 0;
  unsigned char* _mask[2] = {};
  unsigned int* _label[2] = {};
  std::vector<bool> _holdsLabels;
  std::unique_ptr<SliceLabeler> _labeler;
  std::unique_ptr<EquivalenceChain> _chain;
  bool _filtered = false;
  std::vector<std::uint64_t> _labelCounts;
  std::vector<SkewedBuffer> _teamBuffers;
  std::vector<RewriteFailure> _failures;

  std::unique_ptr<ReplacingFile> _out;
  FILE* _file = nullptr;
  std::uint64_t _position = 0;
  std::size_t _components = 0;
  std::vector<std::uint64_t> _counts;
  std::uint64_t _foreground = 0;
  std::unique_ptr<internal::ComponentAccumulator> _sums;
};

std::uint64_t labelInput(SliceReader& in, const std::string& output, const Band& band,
                         const Neighborhood& connectivity, std::vector<std::uint64_t>* voxelCounts,
                         const LabelFileOptions& options) {
  return FileLabeling(in, output, band, connectivity, voxelCounts, options).run();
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
