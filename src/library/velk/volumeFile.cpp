/*
 * Moves whole volumes between files and typed images in memory, and passes block-wise OME-Zarr
 * writing on to the internal functions. Loading reads all slices into one malloc buffer, hands it
 * to an image of the file's voxel type and may then rescale it. Saving describes the image, picks
 * a writer, sends it runs of slices in ascending z and closes it last. The block functions turn
 * (x, y, z) triples into the (z, y, x) order of the internal calls.
 */
#include <velk/volumeFile.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "internal/core/buffers.h"
#include "internal/core/errors.h"
#include "internal/formats/omeZarr.h"
#include "internal/formats/rawBlock.h"
#include "internal/formats/volumeFormats.h"

namespace velk {

using namespace internal;

namespace {

// Frees with std::free, to match the malloc buffers that the images also take over as
// Allocation::Malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The image takes ownership of `buffer`, which must hold the voxels of `d` as type T; the caller
// must not free it afterwards.
template <class T>
ImageC<T> imageOf(void* buffer, const VolumeDescription& d) {
  ImageC<T> image;
  image.init(static_cast<T*>(buffer), {d.dimX, d.dimY, d.dimZ}, d.voxelSize, Allocation::Malloc);
  return image;
}

// The voxels as value = slope·voxel + intercept, in float, or double for wide sources.
template <class T>
AnyVoxelImage scaled(const ImageC<T>& raw, double slope, double intercept) {
  using Out = std::conditional_t<(sizeof(T) >= 4 && !std::is_same_v<T, float>), double, float>;
  // Integers of four bytes or more go to double because float holds whole numbers exactly just up
  // to 2^24: 16777217 would become 16777216. Smaller integers and float itself give float.
  const std::size_t count = raw.voxelCount();
  Out* out = static_cast<Out*>(allocateOrThrow(count * sizeof(Out)));
  const T* in = raw.data();
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<Out>(slope * static_cast<double>(in[i]) + intercept);
  ImageC<Out> image;
  image.init(out, raw.dim(), raw.voxelSize(), Allocation::Malloc);
  return image;
}

}  // namespace

Volume loadVolume(const std::string& path, const LoadVolumeOptions& options) {
  return throwingCall([&] {
    OpenOptions open;
    open.volume = options.volume;
    open.level = options.level;
    // The temporary reader lives until the end of this full expression, so it outlasts the load
    // that uses it.
    return loadVolume(*openVolume(path, open), options);
  });
}

Volume loadVolume(SliceReader& reader, const LoadVolumeOptions& options) {
  return throwingCall([&] {
    const VolumeDescription& d = reader.info();
    const std::uint64_t bytes = requireVolumeBytes(reader.path(), d);
    // Owns the memory while readSlices may throw; ownership passes to the image further down.
    std::unique_ptr<void, FreeDeleter> buffer(allocateOrThrow(static_cast<std::size_t>(bytes)));
    reader.readSlices(0, d.dimZ, buffer.get());
    Volume volume;
    volume.geometry = d.geometry;
    volume.slope = d.slope;
    volume.intercept = d.intercept;
    // `zero` serves just to carry the voxel type. The one branch that runs releases the buffer, so
    // it gets a single owner.
    volume.image = visit(d.type, [&](auto zero) -> AnyVoxelImage {
      return imageOf<decltype(zero)>(buffer.release(), d);
    });
    // With slope 1 and intercept 0 the image keeps the file's voxel type even when scaling was
    // asked for. Otherwise slope 2 and intercept -1000 turn a stored 600 into 200.
    if (options.applyScaling && (d.slope != 1.0 || d.intercept != 0.0)) {
      // The raw image stays alive until the scaled one is complete, so 16-bit voxels need 2 + 4
      // bytes each at the peak.
      volume.image = std::visit([&](const auto& raw) { return scaled(raw, d.slope, d.intercept); },
                                volume.image);
      // The voxels are now the values themselves; resetting both keeps slope·voxel + intercept
      // true and stops a caller from scaling twice.
      volume.slope = 1.0;
      volume.intercept = 0.0;
    }
    return volume;
  });
}

void saveVolume(const std::string& path, const AnyVoxelImage& image, const VolumeGeometry& geometry,
                const SaveVolumeOptions& options) {
  throwingCall([&] {
    std::visit(
        [&](const auto& typed) {
          using T = std::remove_pointer_t<decltype(typed.data())>;
          // No slope or intercept comes with the image, so `d` keeps its defaults for them.
          VolumeDescription d;
          d.dimX = typed.dim()[0];
          d.dimY = typed.dim()[1];
          d.dimZ = typed.dim()[2];
          d.type = voxelTypeOf<T>();
          d.voxelSize = typed.voxelSize();
          d.geometry = geometry;
          d.compressed = options.compress;
          const std::uint64_t bytes = requireVolumeBytes(path, d);
          // A null buffer is accepted when the image has no voxels, as nothing is then read from
          // it.
          if (bytes != 0 && typed.data() == nullptr)
            fail(FileErrorKind::InvalidDimensions, path, "The image for %s has no voxels",
                 path.c_str());
          std::unique_ptr<SliceWriter> writer;
          // Without a pyramid or a chosen codec the path alone decides the format; either option
          // needs the OME-Zarr writer.
          if (options.pyramid == Pyramid::None && options.zarr.codec == ZarrCodec::Default) {
            writer = createVolume(path, d);
          } else {
            // The format is recognised by its create function, and another one is refused before a
            // writer exists.
            if (volumeFormatOf(path).create != &createOmeZarr)
              fail(FileErrorKind::UnknownFormat, path,
                   "%s: pyramids of levels and Zarr codecs are for OME-Zarr (.zarr, .ome.zarr) "
                   "only",
                   path.c_str());
            const int reduction = options.pyramid == Pyramid::None   ? 0
                                  : options.pyramid == Pyramid::Mean ? 1
                                                                     : 2;
            writer = createOmeZarrWith(path, d, reduction, options.zarr);
          }
          const std::size_t slice = d.sliceBytes();
          // Without progress everything goes out in one call. With it, a run holds about 512 MiB:
          // slices of 8 MiB go 64 at a time, and a slice above 512 MiB, where the division gives
          // 0, goes alone. The max with 1 keeps the loop's step positive and the clamp's bounds in
          // order when dimZ is 0.
          const int block =
              !options.progress || slice == 0
                  ? std::max(d.dimZ, 1)
                  : static_cast<int>(std::clamp<std::size_t>((std::size_t{512} << 20) / slice, 1,
                                                             std::size_t(std::max(d.dimZ, 1))));
          // Throwing here leaves before close(), so a cancelled writer is destroyed unclosed.
          const auto stop = [&](int done) {
            if (options.progress && !options.progress(std::uint64_t(done), std::uint64_t(d.dimZ)))
              throw Cancelled("Writing cancelled");
          };
          for (int z = 0; z < d.dimZ; z += block) {
            stop(z);
            const int count = std::min(block, d.dimZ - z);
            // `slice` counts bytes and the pointer steps in voxels, hence the division by
            // sizeof(T).
            writer->writeSlices(typed.data() + std::size_t(z) * (slice / sizeof(T)), count);
          }
          // The last chance to cancel, ahead of close(); for a volume without slices it is the
          // sole report.
          stop(d.dimZ);
          writer->close();
        },
        image);
  });
}

std::string beginOmeZarrBlocks(const std::string& path, const VolumeDescription& array,
                               const numeric_array<int, 3>& chunk,
                               const ZarrCompression& compression) {
  return throwingCall([&] {
    // A chunk of (64, 32, 16) in x, y, z is passed as {16, 32, 64}.
    const long long zyx[3] = {chunk[2], chunk[1], chunk[0]};
    return internal::beginOmeZarrBlocks(path, array, zyx, compression);
  });
}

void writeOmeZarrBlock(const std::string& folder, const VolumeDescription& array,
                       const numeric_array<int, 3>& chunk, const ZarrCompression& compression,
                       const AnyVoxelImage& block, const numeric_array<int, 3>& corner) {
  throwingCall([&] {
    std::visit(
        [&](const auto& typed) {
          using T = std::remove_pointer_t<decltype(typed.data())>;
          // The voxels are passed on as a pointer beside `array`, so their type has to agree with
          // the one `array` states.
          if (voxelTypeOf<T>() != array.type)
            fail(FileErrorKind::WrongType, folder, "%s: a block of %s voxels for an array of %s",
                 folder.c_str(), voxelTypeName(voxelTypeOf<T>()), voxelTypeName(array.type));
          const long long dims[3] = {typed.dim()[2], typed.dim()[1], typed.dim()[0]};
          // The dimensions are multiplied as long long, since the product of three ints can exceed
          // int.
          if (dims[0] * dims[1] * dims[2] != 0 && typed.data() == nullptr)
            fail(FileErrorKind::InvalidDimensions, folder, "The block for %s has no voxels",
                 folder.c_str());
          const long long zyx[3] = {chunk[2], chunk[1], chunk[0]};
          const long long at[3] = {corner[2], corner[1], corner[0]};
          internal::writeOmeZarrBlock(folder, array, zyx, compression, typed.data(), dims, at);
        },
        block);
  });
}

void finishOmeZarrBlocks(const std::string& folder, const std::string& path,
                         const VolumeDescription& array, const numeric_array<int, 3>& chunk,
                         const ZarrCompression& compression) {
  throwingCall([&] {
    const long long zyx[3] = {chunk[2], chunk[1], chunk[0]};
    internal::finishOmeZarrBlocks(folder, path, array, zyx, compression);
  });
}

// Runs outside throwingCall because it is noexcept: it can be called while another exception is
// being handled, and one escaping from it would end the process.
void discardOmeZarrBlocks(const std::string& folder) noexcept {
  internal::discardOmeZarrBlocks(folder);
}

}  // namespace velk
