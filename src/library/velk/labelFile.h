/// \file
/// Connected-component labelling of volume files larger than memory: the volume is
/// read one slice at a time and the labels are written as a 32-bit CT file, with the
/// same labels labelComponents gives for the same mask.
#ifndef VELK_LABELFILE_H
#define VELK_LABELFILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <velk/FileError.h>
#include <velk/componentFilters.h>
#include <velk/export.h>
#include <velk/neighborhoodTools.h>
#include <velk/numeric_array.h>
#include <velk/progress.h>
#include <velk/statistics.h>
#include <velk/volumeReader.h>

namespace velk {

/// A RAW volume file: slices of dimX·dimY voxels, x fastest, no header. The slice count
/// is measured from the file size, size / (bytes per voxel · dimX · dimY), truncating,
/// so bytes after the last whole slice are ignored.
struct RAWVolume {
  std::string path;  ///< the file
  ///@{
  /// Voxels along x and y.
  int dimX = 0, dimY = 0;
  ///@}
  int voxelBytes = 1;     ///< 1 (8-bit), 2 (16-bit, host order) or -2 (16-bit, reversed)
  bool isSigned = false;  ///< the voxels are two's-complement signed (8- and 16-bit alike)
  numeric_array<float, 3> voxelSize = {1.f, 1.f, 1.f};  ///< stored in the label file
};

/// What labelFile does beside the labelling; each field's default leaves it out.
struct LabelFileOptions {
  /// Asked between slices, on the calling thread, in both passes (in a second pass on
  /// threads: before it starts and before each slice the calling thread rewrites, the
  /// other threads stopping at their next slice): when it returns true,
  /// labelFile removes its temporary file, leaves `output` as it was and throws
  /// Cancelled. Empty: never asked. What it throws leaves labelFile the same way.
  std::function<bool()> cancelled;
  /// The input is a segmentation of integers (any integer type; a float type throws
  /// FileError WrongType before anything is written): two selected voxels are connected
  /// only when they also hold the same value, as labelSegmentation (labeling.h) labels
  /// them, and a voxel is selected when it is not 0 and lower <= v <= upper. The labels
  /// are those of labelSegmentation on the selected voxels (the others set to 0).
  bool segmentation = false;
  /// When not null, receives the statistics (statistics.h) of the labels written, summed
  /// as the second pass writes each slice's final labels: no pass more. Its voxel sizes
  /// are the input's. Memory: 64 bytes a component, more with statisticsOptions (see
  /// componentStatistics).
  ComponentStatistics* statistics = nullptr;
  StatisticsOptions
      statisticsOptions;  ///< what `statistics` measures beyond counts, boxes and centroids
  ///@{
  /// Which components are kept, as LabelOptions (labeling.h) keeps them for
  /// labelComponents: components of fewer than `minVoxels` voxels are dropped (labelled
  /// 0), and only `largest` of the rest are kept, those with the most voxels (of equal
  /// counts the one whose first voxel comes first): 0 keeps none, kEveryComponent (the
  /// default, componentFilters.h) every one. (0 meant no limit before.) The kept ones
  /// are numbered 1..k in the raster order of their first voxels, and labelFile returns
  /// k; voxelCounts and `statistics` are those of the labels written. The first pass
  /// counts the voxels of each provisional label as it labels them, so that the filter
  /// costs no pass more; memory: 8 bytes a provisional label more, up to three times
  /// that while the table grows.
  std::uint64_t minVoxels = 0;
  std::size_t largest = kEveryComponent;
  ///@}
  /// The threads of the second pass, which rewrite slices of the output at once, each
  /// from its own buffer of 4·dimX·dimY bytes; counted by velk's thread rule (labeling.h)
  /// with labelling's grain. Any count
  /// writes the same file. With `statistics` the second pass runs on the calling thread
  /// alone, which sums the slices in order.
  int threads = 0;
  /// The label file's voxel type: uint32 (the default, which callers read label files
  /// as), uint16 (std::overflow_error("Labels do not fit uint16 ...") when the components
  /// do not fit, after the labelling and before `output` is touched), or the smallest of
  /// uint8, uint16, uint32 that holds the component count.
  enum class LabelType {
    UInt32,   ///< 32-bit labels, as label files always were
    UInt16,   ///< 16-bit labels, refused when the components do not fit
    Smallest  ///< uint8, uint16 or uint32, the smallest that holds the component count
  };
  LabelType labelType = LabelType::UInt32;  ///< see LabelType
  /// Compress the voxels of a NRRD (gzip) or MetaImage (zlib) label file; NIfTI follows
  /// the name (.nii.gz), CT is never compressed.
  bool compress = false;
  /// Told of each slice done (progress.h), on the calling thread, and asked as
  /// `cancelled` is: the slices of both passes, total 2·dimZ (the first pass's slices
  /// 1..dimZ, then the second pass's, a slice without labels counted as done). Cancelled
  /// (progress.h) when it returns false.
  Progress progress;
};

///@{
/// Labels the connected components of the voxels v of the volume file `input` with
/// lower <= v <= upper, and writes the labels to `output` as a CT file of 32-bit voxels
/// (type code 243) with the input's dimensions and voxel sizes. Returns the number of
/// components k.
///
/// `input` is a CT file of any of the five voxel types (the first overload) or a RAW
/// file (the second). Values are compared as doubles: lower = 1 with upper = +infinity
/// selects the non-zero voxels of an unsigned volume; a NaN bound, or lower > upper,
/// selects nothing; NaN voxels are never selected. Two selected voxels are connected
/// when the offset from one to the other is a set cell of `connectivity` (N6, N18, N26
/// or any symmetric neighbourhood; the centre is ignored).
///
/// The labels are those labelComponents gives for the same mask, voxel for voxel: 0 for
/// background, 1..k for the components in the raster order (x fastest, then y, then z)
/// of each component's first voxel. When `voxelCounts` is not null it receives k + 1
/// counts: element 0 the background voxels, element l the voxels labelled l.
///
/// Disk: the output file's size, 8 + 4·dimX·dimY·dimZ + 12 bytes, beside `output` under
/// a temporary name that is renamed over `output` only when all of it is written (slices
/// without selected voxels are left as holes where the file system allows it). An
/// existing file at `output` stays as it was until then, and on any failure; the
/// temporary file is then removed. The input is only read. A replaced file keeps its
/// mode, and its owner and group where the process may set them; a symbolic link stays,
/// and the file it points to is replaced; hard links are not kept.
/// Memory: about (voxel bytes + 10 + 4·threads)·dimX·dimY bytes for slices, and 4 bytes per
/// provisional label (one per run of selected voxels along x that meets no run labelled
/// before it), up to three times that while the table grows; never the whole volume.
/// Time: one pass over the input, writing provisional labels, and one pass that reads
/// the slices holding labels back from the output and rewrites them with the final ones,
/// on LabelFileOptions::threads threads.
///
/// Throws (before anything is written unless said):
///   std::invalid_argument("Neighborhood not symmetric") when a cell of `connectivity`
///     is set but its opposite is not;
///   FileError (FileError.h), by kind:
///     NotFound, ReadError, TooShort, WrongType, CannotSeek   as CTSliceReader and
///       RAWSliceReader (sliceStream.h) say for the input;
///     Truncated   the CT file holds fewer voxel bytes than its dimensions need; the
///       message names the file and the bytes missing;
///     InvalidDimensions   a RAW description the RAW reader refuses (dimX or dimY below
///       1, another voxelBytes), or a dimension above 65535, which a CT file cannot hold;
///     CannotCreate   `output` is the input file, exists and is not a regular file (a
///       device, a folder), or its folder refuses the temporary file;
///     WriteError   a write, the flush, the close or the rename fails (a full disk),
///       during the labelling;
///     ReadError, Truncated   a read of the input fails, or the input shrinks, during
///       the labelling;
///     OutOfMemory   a slice buffer, the label table or the counts cannot be allocated;
///   std::length_error("Too many provisional labels") during the labelling, when the
///     provisional labels taken so far and the bound of the next slice (its runs, or its
///     voxels for a neighbourhood without the x neighbours) reach INT_MAX; the table has
///     then grown to 8 GiB.
///
/// The label file's format follows the extension of `output` (volumeReader.h): .nii,
/// .nii.gz (NIfTI-1), .nrrd, .nhdr (NRRD), .mha or .mhd (MetaImage), with the input's
/// voxel sizes and geometry, or a CT file for any other name (.ct, no extension, an
/// unknown one). The passes write 32-bit labels in place; for a format whose voxels
/// cannot be rewritten in place (.nii.gz, .nhdr, .mhd), compressed voxels
/// (options.compress) or another labelType, they go to a temporary NIfTI file beside
/// `output` (4 bytes a voxel of disk space), and a last pass writes `output` from it
/// with a slice writer (createVolume), narrowing the labels, before the temporary file
/// is removed: the progress total is then 3·dimZ. A name of no format with that last
/// pass throws InvalidDimensions (createVolume's unknown extension).
///
/// The overload on a SliceReader reads any volume (openVolume: CT, RAW, NIfTI, ...); it reads
/// its slices in order and then no more. A path as input is read as a CT file whatever
/// its name.
VELK_API std::uint64_t labelFile(SliceReader& input, const std::string& output, double lower,
                                 double upper, const Neighborhood& connectivity,
                                 std::vector<std::uint64_t>* voxelCounts = nullptr,
                                 const LabelFileOptions& options = LabelFileOptions{});
VELK_API std::uint64_t labelFile(const std::string& input, const std::string& output, double lower,
                                 double upper, const Neighborhood& connectivity,
                                 std::vector<std::uint64_t>* voxelCounts = nullptr);
VELK_API std::uint64_t labelFile(const RAWVolume& input, const std::string& output, double lower,
                                 double upper, const Neighborhood& connectivity,
                                 std::vector<std::uint64_t>* voxelCounts = nullptr);
/// The same, with `options` (see LabelFileOptions); also throws Cancelled.
VELK_API std::uint64_t labelFile(const std::string& input, const std::string& output, double lower,
                                 double upper, const Neighborhood& connectivity,
                                 std::vector<std::uint64_t>* voxelCounts,
                                 const LabelFileOptions& options);
VELK_API std::uint64_t labelFile(const RAWVolume& input, const std::string& output, double lower,
                                 double upper, const Neighborhood& connectivity,
                                 std::vector<std::uint64_t>* voxelCounts,
                                 const LabelFileOptions& options);
///@}

}  // namespace velk

#endif  // VELK_LABELFILE_H
