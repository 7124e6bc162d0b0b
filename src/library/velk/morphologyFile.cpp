#include <velk/morphologyFile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "internal/morphology/images.h"

namespace velk {

namespace {

// The mask (non-zero: 1) of `count` voxels of `type` in host order.
template <class T>
void maskOf(const unsigned char* raw, std::size_t count, unsigned char* out) {
  for (std::size_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, raw + i * sizeof(T), sizeof(T));
    out[i] = v != 0;
  }
}

void maskOf(VoxelType type, const unsigned char* raw, std::size_t count, unsigned char* out) {
  switch (type) {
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

}  // namespace

void morphologyFile(SliceReader& input, const std::string& output, MaskOperation op, double radius,
                    const MorphologyOptions& options) {
  if (!(radius >= 0) || !std::isfinite(radius))
    throw std::invalid_argument("Radius must be at least 0");
  const VolumeDescription& in = input.info();
  const std::array<double, 3> spacing = internal::spacingOf(options.voxelSize, in.voxelSize);
  MorphologyOptions slabOptions = options;
  slabOptions.voxelSize = spacing;
  // The slices within the ball's reach along z, as morphology.h widens the radius.
  const int passes = op == MaskOperation::Opening || op == MaskOperation::Closing ? 2 : 1;
  const double slices = std::floor(radius * (1 + 1e-6) / spacing[2]);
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
    const int lo = std::max(0, z0 - margin), hi = std::min(in.dimZ, z1 + margin);
    ImageC<unsigned char> slab =
        ImageC<unsigned char>::zeros({in.dimX, in.dimY, hi - lo}, in.voxelSize);
    for (int z = lo; z < hi; ++z) {
      input.read(z, raw.data());
      maskOf(in.type, raw.data(), slice, slab.data() + std::size_t(z - lo) * slice);
    }
    const ImageC<unsigned char> result = apply(op, slab, radius, slabOptions);
    writer->writeSlices(result.data() + std::size_t(z0 - lo) * slice, z1 - z0);
  }
  writer->close();
}

void morphologyFile(const std::string& input, const std::string& output, MaskOperation op,
                    double radius, const MorphologyOptions& options) {
  std::unique_ptr<SliceReader> reader = openVolume(input);
  morphologyFile(*reader, output, op, radius, options);
}

}  // namespace velk
