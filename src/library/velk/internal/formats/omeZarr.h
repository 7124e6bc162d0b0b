// OME-Zarr (NGFF 0.4 on Zarr v2) volumes: a .zarr folder of a multiscales group, whose
// first dataset (level 0) is read, or a folder holding a .zarray itself; chunks raw,
// zlib or blosc (when the library has it). Written: a group with one level, chunks of
// 64 x 128 x 128 voxels, raw or (compressed set) zlib, or any ZarrCompression, each
// chunk its own file; or block by block, by callers that each hold a block of whole
// chunks (velk.dask.write). The format's row of the volume format table
// (volumeFormats.cpp).
#ifndef VELK_INTERNAL_OMEZARR_H
#define VELK_INTERNAL_OMEZARR_H

#include <memory>
#include <string>

#include <velk/volumeFile.h>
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
// The same, with levels 1, 2, ... written on close() when `reduction` is not 0, each
// halving the one below in every axis (odd sizes rounded up) until an axis is below a
// chunk: `reduction` 1 takes the mean of each 2 x 2 x 2 block, 2 its mode (ties to the
// first voxel); one multiscales dataset a level with its scale and translation. Chunks
// compressed as `compression` says (its Default: as d.compressed says); UnknownFormat,
// BadHeader as SaveVolumeOptions::zarr says.
std::unique_ptr<SliceWriter> createOmeZarrWith(const std::string& path, const VolumeDescription& d,
                                               int reduction, const ZarrCompression& compression);

// An OME-Zarr group written block by block, each block by any process: begin checks the
// arguments and makes an empty group folder beside `path` (returned, without '/');
// writeOmeZarrBlock writes the chunks of one block into it; finish writes the metadata and renames
// the folder onto `path` (a folder there is replaced), once every block is written, so that a write
// that stops half way leaves no valid-looking array; discard removes the folder.
//
// `d`: the whole array (dimensions, type, voxel size and origin for the metadata);
// `chunk`: z, y, x, each clamped to 1..the array's size (InvalidDimensions for more than
// 1 GiB a chunk); a Default codec is raw. `block`: C-order voxels of host order, `dims`
// (z, y, x) of them from voxel `corner` (z, y, x) of the array, a multiple of the chunk
// along each axis but at the array's end (InvalidDimensions otherwise). CannotCreate,
// WriteError.
std::string beginOmeZarrBlocks(const std::string& path, const VolumeDescription& d,
                               const long long chunk[3], const ZarrCompression& compression);
void writeOmeZarrBlock(const std::string& folder, const VolumeDescription& d,
                       const long long chunk[3], const ZarrCompression& compression,
                       const void* block, const long long dims[3], const long long corner[3]);
void finishOmeZarrBlocks(const std::string& folder, const std::string& path,
                         const VolumeDescription& d, const long long chunk[3],
                         const ZarrCompression& compression);
void discardOmeZarrBlocks(const std::string& folder) noexcept;

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_OMEZARR_H
