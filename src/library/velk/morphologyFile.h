// Morphology of masks in volume files larger than memory, by a window of slices.
#ifndef VELK_MORPHOLOGYFILE_H
#define VELK_MORPHOLOGYFILE_H

#include <string>

#include <velk/export.h>
#include <velk/morphology.h>
#include <velk/volumeReader.h>

namespace velk {

/// The operations of morphologyFile (morphology.h describes each).
enum class MaskOperation { Dilate, Erode, Opening, Closing };

/// Writes to `output` (its format by extension, as createVolume chooses it) the mask of
/// the non-zero voxels of `input` dilated, eroded, opened or closed by a ball of `radius`
/// mm, as 8-bit voxels of 0 and 1 with the input's dimensions, voxel sizes and geometry:
/// voxel for voxel what dilate, erode, opening or closing (morphology.h) give on the whole
/// mask. The voxel sizes are options.voxelSize, else the input's.
//
/// The volume is read in slabs of B slices with the k slices within the operation's
/// reach of them on each side (k = radius / voxel size z, twice that for opening and
/// closing; B = max(4k, 32)), each slab transformed in memory, and its B slices written:
/// memory about 7·(B + 2k)·dimX·dimY bytes, never the whole volume; each slice read
/// (B + 2k) / B times. The exact distance transform along z needs only the slices
/// within the ball's reach, so no slab needs more.
//
/// Throws what the input's reader and createVolume throw (FileError), before or while
/// writing; `output` is then left as it was (the writer's temporary file is removed).
/// std::invalid_argument for a bad radius or voxel size, as morphology.h says;
/// std::bad_alloc when memory runs out.
VELK_API void morphologyFile(SliceReader& input, const std::string& output, MaskOperation op,
                             double radius, const MorphologyOptions& options = {});
/// The same for the file at `input`, opened with openVolume.
VELK_API void morphologyFile(const std::string& input, const std::string& output, MaskOperation op,
                             double radius, const MorphologyOptions& options = {});

/// Writes to `output` (its format by extension, as createVolume chooses it) the mask of
/// the non-zero voxels of `input` with its holes filled, as 8-bit voxels of 0 and 1 with
/// the input's dimensions, voxel sizes and geometry: voxel for voxel what fillHoles
/// (morphology.h) gives on the whole mask. A hole is a 6-connected component of
/// background that touches no face of the volume.
//
/// The background is labelled by labelFile (labelFile.h, N6) into a temporary NIfTI
/// file of 32-bit labels beside `output`; a pass over it finds the labels on the
/// volume's faces, and a last pass writes 1 where the label is 0 (foreground) or a label
/// on no face. Disk:
/// 4·dimX·dimY·dimZ bytes for the temporary file (removed before fillHolesFile returns
/// or throws) besides the output. Memory: what labelFile needs (a few slices and 4 bytes
/// a provisional label), 8 bytes a background component for the counts, 1 byte one for
/// the face flags and about (voxel bytes + 5)·dimX·dimY bytes of slices; never the whole
/// volume. The input is read once, the labels three times (labelFile's own pass, the
/// faces, the output).
//
/// Throws what the input's reader, labelFile and createVolume throw (FileError), and
/// std::bad_alloc when memory runs out; `output` is then left as it was.
VELK_API void fillHolesFile(SliceReader& input, const std::string& output);
/// The same for the file at `input`, opened with openVolume.
VELK_API void fillHolesFile(const std::string& input, const std::string& output);

}  // namespace velk

#endif  // VELK_MORPHOLOGYFILE_H
