/*
 * Runs mask morphology and hole filling through slice readers and writers, so that only a band of
 * slices or a few slice buffers are held at once. The ball operations go slab by slab: read the
 * slices with a margin, reduce them to 0 and 1, transform, write the core. Hole filling depends on
 * connectivity across the whole volume, so it labels the inverted mask into a temporary file,
 * scans that for labels on the faces, then reads it again to write the result.
 */
#include <velk/morphologyFile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <velk/labelFile.h>

#include "internal/morphology/images.h"

namespace velk {

namespace {

// The mask (non-zero: 1) of `count` voxels of `type` in host order.
template <class T>
void maskOf(const unsigned char* raw, std::size_t count, unsigned char* out) {
  for (std::size_t i = 0; i < count; ++i) {
    // Copying through memcpy keeps the read valid for a byte buffer of any alignment. For floating
    // types -0.0 gives 0 and NaN gives 1, because NaN compares unequal to 0.
    T v;
    std::memcpy(&v, raw + i * sizeof(T), sizeof(T));
    out[i] = v != 0;
  }
}

void maskOf(VoxelType type, const unsigned char* raw, std::size_t count, unsigned char* out) {
  switch (type) {
    // Signed types share the unsigned instance of their width, since the test against zero does
    // not depend on the sign.
    case VoxelType::UInt8:
    case VoxelType::Int8:
      return maskOf<std::uint8_t>(raw, count, out);
    case VoxelType::UInt16:
    case VoxelType::Int16:
      return maskOf<std::uint16_t>(raw, count, out);
    case VoxelType::UInt32:
    case VoxelType::Int32:
      return maskOf<std::uint32_t>(raw, count, out);
    case VoxelType::Float32:
      return maskOf<float>(raw, count, out);
    case VoxelType::Float64:
      return maskOf<double>(raw, count, out);
  }
}

ImageC<unsigned char> apply(MaskOperation op, const ImageC<unsigned char>& slab, double radius,
                            const MorphologyOptions& options) {
  switch (op) {
    case MaskOperation::Dilate:
      return dilate(slab, radius, options);
    case MaskOperation::Erode:
      return erode(slab, radius, options);
    case MaskOperation::Opening:
      return opening(slab, radius, options);
    default:
      return closing(slab, radius, options);
  }
}

// The background of a volume's mask as 8-bit voxels of 1 (the mask's voxels 0), for
// labelFile to label.
class InvertedMask : public SliceReader {
 public:
  explicit InvertedMask(SliceReader& input)
      : SliceReader(input.path(), maskInfo(input.info()), 0),
        _input(input),
        _raw(input.info().sliceBytes()) {}

  void read(int z, void* out) override {
    _input.read(z, _raw.data());
    unsigned char* mask = static_cast<unsigned char*>(out);
    const std::size_t count = info().sliceBytes();
    maskOf(_input.info().type, _raw.data(), count, mask);
    // maskOf leaves only 0 or 1, so flipping the lowest bit is a full inversion.
    for (std::size_t i = 0; i < count; ++i) mask[i] ^= 1;
  }

 private:
  static VolumeDescription maskInfo(VolumeDescription d) {
    d.type = VoxelType::UInt8;
    d.byteOrder = hostEndian();
    d.slope = 1.0;
    d.intercept = 0.0;
    d.compressed = false;
    return d;
  }

  SliceReader& _input;
  std::vector<unsigned char> _raw;
};

// A new empty file beside `output`, named for it, removed when this goes out of scope.
class TemporaryLabels {
 public:
  explicit TemporaryLabels(const std::string& output) {
    std::string name = output + ".holes-XXXXXX.nii";
    // The 4 is the length of the suffix .nii, which mkstemps keeps while it replaces the six X's
    // before it. The descriptor can be closed because later steps open the file by path.
    const int fd = mkstemps(&name[0], 4);
    if (fd < 0)
      throw FileError(FileErrorKind::CannotCreate, "Cannot create a temporary file " + name, name,
                      errno);
    ::close(fd);
    _path = name;
  }
  ~TemporaryLabels() { std::remove(_path.c_str()); }
  TemporaryLabels(const TemporaryLabels&) = delete;
  TemporaryLabels& operator=(const TemporaryLabels&) = delete;
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

}  // namespace

void morphologyFile(SliceReader& input, const std::string& output, MaskOperation op, double radius,
                    const MorphologyOptions& options) {
  // Written as a negated comparison so that NaN, for which radius >= 0 is false, is rejected too.
  if (!(radius >= 0) || !std::isfinite(radius))
    throw std::invalid_argument("Radius must be at least 0");
  const VolumeDescription& in = input.info();
  const std::array<double, 3> spacing = internal::spacingOf(options.voxelSize, in.voxelSize);
  MorphologyOptions slabOptions = options;
  slabOptions.voxelSize = spacing;
  // The slices within the ball's reach along z, as morphology.h widens the radius.
  const int passes = op == MaskOperation::Opening || op == MaskOperation::Closing ? 2 : 1;
  const double slices = std::floor(radius * (1 + 1e-6) / spacing[2]);
  // The cap is applied in double, before the cast, so a huge radius cannot overflow int. With
  // radius 5 and spacing 2, slices is 2; an opening doubles it to a margin of 4, and the block is
  // max(16, 32) = 32.
  const int margin = int(std::min<double>(slices * passes, in.dimZ));
  const int block = std::max(4 * margin, 32);
  VolumeDescription out = in;
  out.type = VoxelType::UInt8;
  out.slope = 1.0;
  out.intercept = 0.0;
  std::unique_ptr<SliceWriter> writer = createVolume(output, out);
  const std::size_t slice = std::size_t(in.dimX) * std::size_t(in.dimY);
  std::vector<unsigned char> raw(in.sliceBytes());
  for (int z0 = 0; z0 < in.dimZ; z0 += block) {
    const int z1 = std::min(in.dimZ, z0 + block);
    // With dimZ 100, block 32 and margin 4, the second pass has z0 = 32 and z1 = 64 and reads
    // slices 28 to 67. At the ends of the volume the range is clipped, so the slab stops where the
    // volume does.
    const int lo = std::max(0, z0 - margin), hi = std::min(in.dimZ, z1 + margin);
    ImageC<unsigned char> slab =
        ImageC<unsigned char>::zeros({in.dimX, in.dimY, hi - lo}, in.voxelSize);
    for (int z = lo; z < hi; ++z) {
      input.read(z, raw.data());
      maskOf(in.type, raw.data(), slice, slab.data() + std::size_t(z - lo) * slice);
    }
    const ImageC<unsigned char> result = apply(op, slab, radius, slabOptions);
    // Margin slices lack part of their own surroundings, so just the core is written; it starts z0
    // - lo slices into the result, 4 in the example above.
    writer->writeSlices(result.data() + std::size_t(z0 - lo) * slice, z1 - z0);
  }
  writer->close();
}

void morphologyFile(const std::string& input, const std::string& output, MaskOperation op,
                    double radius, const MorphologyOptions& options) {
  std::unique_ptr<SliceReader> reader = openVolume(input);
  morphologyFile(*reader, output, op, radius, options);
}

void fillHolesFile(SliceReader& input, const std::string& output) {
  const VolumeDescription& in = input.info();
  // Declared before the labels reader, so it is destroyed after it and the file is removed once
  // reading is over, also when something throws.
  const TemporaryLabels temporary(output);
  std::vector<std::uint64_t> counts;
  {
    InvertedMask background(input);
    labelFile(background, temporary.path(), 1.0, std::numeric_limits<double>::infinity(), N6,
              &counts);
  }
  // onFace[l]: background label l touches a face; label 0 is the mask, never on a face.
  std::vector<unsigned char> onFace(counts.size(), 0);
  std::unique_ptr<SliceReader> labels = openVolume(temporary.path());
  const std::size_t dimX = std::size_t(in.dimX), dimY = std::size_t(in.dimY);
  std::vector<std::uint32_t> slice(dimX * dimY);
  for (int z = 0; z < in.dimZ; ++z) {
    labels->read(z, slice.data());
    if (z == 0 || z + 1 == in.dimZ) {
      for (const std::uint32_t l : slice) onFace[l] = 1;
      continue;
    }
    for (std::size_t x = 0; x < dimX; ++x) {
      onFace[slice[x]] = 1;
      onFace[slice[(dimY - 1) * dimX + x]] = 1;
    }
    for (std::size_t y = 0; y < dimY; ++y) {
      onFace[slice[y * dimX]] = 1;
      onFace[slice[y * dimX + dimX - 1]] = 1;
    }
  }
  // The scans above also flag label 0 wherever the mask reaches a face; without this reset the
  // whole mask would then be written as 0.
  onFace[0] = 0;
  VolumeDescription out = in;
  out.type = VoxelType::UInt8;
  out.slope = 1.0;
  out.intercept = 0.0;
  std::unique_ptr<SliceWriter> writer = createVolume(output, out);
  std::vector<unsigned char> filled(dimX * dimY);
  for (int z = 0; z < in.dimZ; ++z) {
    labels->read(z, slice.data());
    for (std::size_t i = 0; i < slice.size(); ++i) filled[i] = !onFace[slice[i]];
    writer->write(filled.data());
  }
  writer->close();
}

void fillHolesFile(const std::string& input, const std::string& output) {
  std::unique_ptr<SliceReader> reader = openVolume(input);
  fillHolesFile(*reader, output);
}

}  // namespace velk
