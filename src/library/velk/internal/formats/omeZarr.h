// OME-Zarr (NGFF 0.4 on Zarr v2) volumes: a .zarr folder of a multiscales group, whose
// first dataset (level 0) is read, or a folder holding a .zarray itself; chunks raw,
// zlib or blosc (when the library has it). Written: a group with one level, chunks of
// 64 x 128 x 128 voxels, raw or (compressed set) zlib, each chunk its own file. The
// format's row of the volume format table (volumeFormats.cpp).
#ifndef VELK_INTERNAL_OMEZARR_H
#define VELK_INTERNAL_OMEZARR_H

#include <memory>
#include <string>

#include <velk/volumeReader.h>

namespace velk {
namespace internal {

// BadHeader for metadata velk cannot follow (naming the field: a dtype, an order, a
// compressor, filters, more than 3 axes of more than one voxel), UnknownFormat for blosc
// chunks in a library without blosc, NotFound for a folder of no .zarray. Voxel sizes
// and origin from the level's scale and translation, in mm (units micrometer and
// millimeter; none is taken as mm); the direction is the identity.
std::unique_ptr<SliceReader> openOmeZarr(const std::string& path);
// Level `level` (0 up) of the multiscales group, with that dataset's scale and
// translation; BadSlice for a level the group does not list.
std::unique_ptr<SliceReader> openOmeZarrLevel(const std::string& path, int level);
// CannotCreate, WriteError; the folder replaces `path` only on close().
std::unique_ptr<SliceWriter> createOmeZarr(const std::string& path, const VolumeDescription& d);
// The same, with levels 1, 2, ... written on close(), each halving the one below in every
// axis (odd sizes rounded up) until an axis is below a chunk: `reduction` 1 takes the
// mean of each 2 x 2 x 2 block, 2 its mode (ties to the first voxel); one multiscales
// dataset a level with its scale and translation.
std::unique_ptr<SliceWriter> createOmeZarrPyramid(const std::string& path,
                                                  const VolumeDescription& d, int reduction);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_OMEZARR_H
