// The slice reader of a DICOM series. A slice decodes into the caller's buffer as
// stored samples (BitsAllocated wide), then turns into the output type in place: the
// output is never narrower than the samples, so the conversion walks from the last
// voxel to the first and never overwrites a sample it has yet to read.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "internal/core/errors.h"
#include "internal/core/threadTeam.h"
#include "internal/formats/dicom/seriesBuilder.h"
#include "internal/formats/sliceIO.h"

namespace velk {
namespace internal {

namespace {

// Voxels a decoding thread gets at least: one 512 x 512 slice, as decoding a file
// costs far more than starting a thread.
constexpr std::size_t kDecodingGrain = std::size_t{1} << 18;

bool isJpeg2000(const std::string& syntax) {
  static const char* const kSyntaxes[] = {"1.2.840.10008.1.2.4.90",  "1.2.840.10008.1.2.4.91",
                                          "1.2.840.10008.1.2.4.92",  "1.2.840.10008.1.2.4.93",
                                          "1.2.840.10008.1.2.4.201", "1.2.840.10008.1.2.4.202",
                                          "1.2.840.10008.1.2.4.203"};
  for (const char* s : kSyntaxes)
    if (syntax == s) return true;
  return false;
}

// How one slice's stored samples become voxels.
struct SliceValues {
  int width;      // bytes per sample: 1, 2 or 4
  int shift;      // HighBit + 1 - BitsStored
  int bits;       // BitsStored
  bool isSigned;  // PixelRepresentation 1
  bool invert;    // MONOCHROME1 turned into MONOCHROME2
  double slope, intercept;

  std::int64_t low() const { return isSigned ? -(std::int64_t{1} << (bits - 1)) : 0; }
  std::int64_t high() const {
    return isSigned ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
  }
};

// Samples a conversion block holds: the block's samples are copied out before its
// voxels are written, so that the loops over it are plain arrays the compiler vectorises.
constexpr std::size_t kConvertBlock = 1024;

// The slice's `count` samples of type S turned into T in place, block by block from the
// last: a block's voxels overwrite only samples of its own block and of later ones.
// Integer outputs come only with integral slopes and intercepts (or none), so they take
// integer arithmetic in W (see narrowEnough).
template <class T, class S, class W>
void convertSamples(const SliceValues& values, unsigned char* slice, std::size_t count) {
  const W mask = static_cast<W>((std::int64_t{1} << values.bits) - 1);
  const W sign = values.isSigned ? W{1} << (values.bits - 1) : 0;
  const W mirror = values.invert ? static_cast<W>(values.low() + values.high()) : 0;
  const W flip = values.invert ? -1 : 1;
  const int shift = values.shift;
  const auto slope = static_cast<W>(values.slope);
  const auto intercept = static_cast<W>(values.intercept);
  S raw[kConvertBlock];
  T out[kConvertBlock];
  for (std::size_t end = count; end > 0;) {
    const std::size_t begin = end > kConvertBlock ? end - kConvertBlock : 0;
    const std::size_t n = end - begin;
    std::memcpy(raw, slice + begin * sizeof(S), n * sizeof(S));
    for (std::size_t i = 0; i < n; ++i) {
      W v = (static_cast<W>(raw[i]) >> shift) & mask;
      v = mirror + flip * ((v ^ sign) - sign);
      if constexpr (std::is_floating_point_v<T>)
        out[i] = static_cast<T>(values.slope * static_cast<double>(v) + values.intercept);
      else
        out[i] = static_cast<T>(slope * v + intercept);
    }
    std::memcpy(slice + begin * sizeof(T), out, n * sizeof(T));
    end = begin;
  }
}

// Whether slope·v + intercept fits 32-bit arithmetic for every value v of 16 bits.
bool narrowEnough(const SliceValues& values) {
  return values.width <= 2 && std::fabs(values.slope) * 65536.0 + std::fabs(values.intercept) <
                                  static_cast<double>(std::int64_t{1} << 31);
}

template <class T, class S>
void convertWidth(const SliceValues& values, unsigned char* slice, std::size_t count) {
  if (!std::is_floating_point_v<T> && narrowEnough(values))
    convertSamples<T, S, std::int32_t>(values, slice, count);
  else
    convertSamples<T, S, std::int64_t>(values, slice, count);
}

template <class T>
void convert(const SliceValues& values, unsigned char* slice, std::size_t count) {
  const bool stored = sizeof(T) == static_cast<std::size_t>(values.width) &&
                      values.bits == 8 * values.width && values.shift == 0 && !values.invert &&
                      values.slope == 1.0 && values.intercept == 0.0;
  if (stored) return;  // the samples are the voxels
  if (values.width == 1)
    convertWidth<T, std::uint8_t>(values, slice, count);
  else if (values.width == 2)
    convertWidth<T, std::uint16_t>(values, slice, count);
  else
    convertWidth<T, std::uint32_t>(values, slice, count);
}

// Frames of one multi-frame file that a task decodes at most, so that the frames of
// one file share out over threads (each task loads the file's header once).
constexpr int kFramesPerTask = 8;

struct Task {
  std::size_t file;  // index into the reader's files
  int first, count;  // slices first..first+count-1 of the call, all of that file
};

class DicomSeriesReader final : public SliceReader {
 public:
  DicomSeriesReader(const std::string& path, const VolumeDescription& d,
                    std::vector<DicomFrame> slices, std::vector<SliceValues> values, int threads)
      : SliceReader(path, d, 0),
        _slices(std::move(slices)),
        _values(std::move(values)),
        _threads(threads) {
    const std::size_t pixels = static_cast<std::size_t>(d.dimX) * static_cast<std::size_t>(d.dimY);
    const std::size_t most = static_cast<std::size_t>(d.dimZ);
    _aheadSlices = teamSize(threads, pixels * most, most, kDecodingGrain);
  }

  // Slice z; reading on from the slice read last decodes the next slices ahead, one a
  // thread, so that the drivers that read slice by slice (labelFile, fileStatistics,
  // isosurfaceFile) decode on threads too.
  void read(int z, void* out) override {
    requireSlices(z, 1);
    const std::size_t bytes = info().sliceBytes();
    const int last = _last;
    _last = z;
    if (z >= _aheadFirst && z < _aheadFirst + _aheadCount) {
      std::memcpy(out, _ahead.data() + static_cast<std::size_t>(z - _aheadFirst) * bytes, bytes);
      return;
    }
    if (_aheadSlices < 2 || z != last + 1) {
      readSlices(z, 1, out);
      return;
    }
    const int count = std::min(_aheadSlices, info().dimZ - z);
    _aheadCount = 0;  // until the slices are in
    _ahead.resize(static_cast<std::size_t>(count) * bytes);
    readSlices(z, count, _ahead.data());
    _aheadFirst = z;
    _aheadCount = count;
    std::memcpy(out, _ahead.data(), bytes);
  }

  void readSlices(int first, int count, void* out) override {
    requireSlices(first, count);
    if (count == 0) return;
    const std::size_t sliceBytes = info().sliceBytes();
    unsigned char* base = static_cast<unsigned char*>(out);
    std::vector<Task> tasks;
    std::vector<int> frames(static_cast<std::size_t>(count));
    std::vector<void*> outs(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const DicomFrame& f = _slices[static_cast<std::size_t>(first + i)];
      frames[static_cast<std::size_t>(i)] = f.frame;
      outs[static_cast<std::size_t>(i)] = base + static_cast<std::size_t>(i) * sliceBytes;
      if (tasks.empty() || tasks.back().count == kFramesPerTask ||
          _slices[static_cast<std::size_t>(first + i - 1)].file != f.file)
        tasks.push_back({static_cast<std::size_t>(first + i), i, 0});
      ++tasks.back().count;
    }
    std::vector<DecodeStatus> status(tasks.size(), DecodeStatus::Ok);
    const std::size_t pixels =
        static_cast<std::size_t>(info().dimX) * static_cast<std::size_t>(info().dimY);
    std::atomic<int> next{0};
    const int units = static_cast<int>(tasks.size());
    ThreadTeam::run(
        teamSize(_threads, pixels * static_cast<std::size_t>(count), tasks.size(), kDecodingGrain),
        [&](ThreadTeam& team, int) {
          team.share(next, units, [&](int t) {
            const Task& task = tasks[static_cast<std::size_t>(t)];
            const std::size_t at = static_cast<std::size_t>(task.first);
            DecodeStatus& done = status[static_cast<std::size_t>(t)];
            done = decodeDicomFrames(_slices[task.file].file, &frames[at], &outs[at], task.count,
                                     sliceBytes);
            if (done != DecodeStatus::Ok) return;
            for (int i = 0; i < task.count; ++i)
              visit(info().type, [&](auto zero) {
                convert<decltype(zero)>(
                    _values[task.file + static_cast<std::size_t>(i)],
                    static_cast<unsigned char*>(outs[at + static_cast<std::size_t>(i)]), pixels);
              });
          });
        });
    for (std::size_t t = 0; t < tasks.size(); ++t)
      if (status[t] != DecodeStatus::Ok) {
        const std::string& file = _slices[tasks[t].file].file;
        fail(status[t] == DecodeStatus::NoCodec ? FileErrorKind::Unsupported
                                                : FileErrorKind::ReadError,
             file, "%s %s", file.c_str(), decodeStatusText(status[t]));
      }
  }

 private:
  std::vector<DicomFrame> _slices;
  std::vector<SliceValues> _values;
  int _threads;
  // Slices decoded ahead by read: _aheadCount of them from _aheadFirst.
  int _aheadSlices = 1;
  std::vector<unsigned char> _ahead;
  int _aheadFirst = 0, _aheadCount = 0;
  int _last = -1;  // the slice read last (-1 before any: slice 0 reads ahead)
};

bool integral(double v) {
  return std::floor(v) == v && std::fabs(v) < 1e9;
}

}  // namespace

std::unique_ptr<SliceReader> makeDicomSeriesReader(const std::string& path,
                                                   std::vector<DicomFrame> slices,
                                                   const VolumeGeometry& geometry,
                                                   const numeric_array<float, 3>& voxelSize,
                                                   const DicomOptions& options) {
  std::vector<SliceValues> values;
  values.reserve(slices.size());
  for (const DicomFrame& f : slices) {
    if (isJpeg2000(f.transferSyntax) && !jpeg2000Built())
      fail(FileErrorKind::Unsupported, f.file,
           "%s is JPEG 2000 (transfer syntax %s), which this velk does not decode (it needs "
           "OpenJPEG)",
           f.file.c_str(), f.transferSyntax.c_str());
    if (f.samples != 1)
      fail(FileErrorKind::WrongType, f.file, "%s holds %d samples a pixel (colour): not read",
           f.file.c_str(), f.samples);
    if (f.bitsAllocated != 8 && f.bitsAllocated != 16 && f.bitsAllocated != 32)
      fail(FileErrorKind::WrongType, f.file, "%s holds %d-bit samples: velk reads 8, 16 or 32",
           f.file.c_str(), f.bitsAllocated);
    if (f.bitsStored < 1 || f.bitsStored > f.bitsAllocated || f.highBit < f.bitsStored - 1 ||
        f.highBit >= f.bitsAllocated)
      fail(FileErrorKind::BadHeader, f.file, "%s: BitsStored %d and HighBit %d do not fit %d bits",
           f.file.c_str(), f.bitsStored, f.highBit, f.bitsAllocated);
    if (!std::isfinite(f.slope) || !std::isfinite(f.intercept))
      fail(FileErrorKind::BadHeader, f.file, "%s: RescaleSlope or RescaleIntercept not finite",
           f.file.c_str());
    if (f.rows != slices.front().rows || f.columns != slices.front().columns)
      fail(FileErrorKind::MixedSlices, f.file, "%s is %d x %d, the series %d x %d", f.file.c_str(),
           f.columns, f.rows, slices.front().columns, slices.front().rows);
    values.push_back({f.bitsAllocated / 8, f.highBit + 1 - f.bitsStored, f.bitsStored,
                      f.pixelRepresentation == 1,
                      options.invertMonochrome1 && f.photometric == "MONOCHROME1", f.slope,
                      f.intercept});
  }
  // The voxel type: the stored one when nothing is rescaled, int16 when every value maps
  // to an integer in range, else float32.
  const SliceValues& first = values.front();
  const bool rescaled = std::any_of(values.begin(), values.end(), [](const SliceValues& v) {
    return v.slope != 1.0 || v.intercept != 0.0;
  });
  const bool oneStoredType = std::all_of(values.begin(), values.end(), [&](const SliceValues& v) {
    return v.width == first.width && v.isSigned == first.isSigned;
  });
  VolumeDescription d;
  if (!rescaled && oneStoredType) {
    static const VoxelType kStored[3][2] = {{VoxelType::UInt8, VoxelType::Int8},
                                            {VoxelType::UInt16, VoxelType::Int16},
                                            {VoxelType::UInt32, VoxelType::Int32}};
    d.type = kStored[first.width == 1 ? 0 : first.width == 2 ? 1 : 2][first.isSigned ? 1 : 0];
  } else {
    const bool fitsInt16 = std::all_of(values.begin(), values.end(), [](const SliceValues& v) {
      if (v.width > 2 || !integral(v.slope) || !integral(v.intercept)) return false;
      const double a = v.slope * static_cast<double>(v.low()) + v.intercept;
      const double b = v.slope * static_cast<double>(v.high()) + v.intercept;
      return std::min(a, b) >= std::numeric_limits<std::int16_t>::min() &&
             std::max(a, b) <= std::numeric_limits<std::int16_t>::max();
    });
    d.type = fitsInt16 ? VoxelType::Int16 : VoxelType::Float32;
  }
  d.dimX = slices.front().columns;
  d.dimY = slices.front().rows;
  if (slices.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    fail(FileErrorKind::InvalidDimensions, path, "Too many slices in %s", path.c_str());
  d.dimZ = static_cast<int>(slices.size());
  voxelExtent(d.dimX, d.dimY, d.dimZ, static_cast<std::size_t>(voxelWidth(d.type)));
  d.byteOrder = hostEndian();
  d.voxelSize = voxelSize;
  d.geometry = geometry;
  return std::make_unique<DicomSeriesReader>(path, d, std::move(slices), std::move(values),
                                             options.threads);
}

}  // namespace internal
}  // namespace velk
