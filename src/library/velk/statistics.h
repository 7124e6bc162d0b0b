/// \file
/// Statistics of labelled components (the labels of labelComponents or labelFile): each
/// label's voxels, box, centroid, physical volume, and on request its surface area,
/// second moments and the statistics of an intensity volume beside the labels, in one
/// pass over the labels on every processor.
#ifndef VELK_STATISTICS_H
#define VELK_STATISTICS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <velk/ImageC.h>
#include <velk/export.h>
#include <velk/numeric_array.h>

namespace velk {

/// What a statistics pass measures beyond the voxel counts, boxes and centroids, each of
/// which costs time: surface areas (a comparison per voxel face) and second moments (a
/// few 128-bit products per run of a label along x).
struct StatisticsOptions {
  bool surface = false;  ///< measure surface areas
  bool moments = false;  ///< measure second moments (inertia tensor, axes, elongation)
};

/// The statistics of labels 0..n, one entry per label in each vector (structure of
/// arrays): entry l describes label l. Entry 0, the background, holds only its voxel
/// count; its other entries are zero. A label of 1..n without voxels has voxelCount 0,
/// boxMin (0, 0, 0), boxMax (-1, -1, -1), NaN centroids and zeros elsewhere.
/// Coordinates are (x, y, z) voxel indices: voxel (x, y, z) is the point
/// (x·sx, y·sy, z·sz) in millimetres, with (sx, sy, sz) the labels' voxel sizes.
struct ComponentStatistics {
  std::size_t components = 0;         ///< n; every filled vector holds n + 1 entries
  numeric_array<int, 3> dim;          ///< the labels' dimensions
  numeric_array<float, 3> voxelSize;  ///< the labels' voxel sizes, mm

  std::vector<std::uint64_t> voxelCount;           ///< the voxels of each label
  std::vector<numeric_array<int, 3>> boxMin;       ///< lowest voxel indices x, y, z
  std::vector<numeric_array<int, 3>> boxMax;       ///< highest voxel indices x, y, z (inclusive)
  std::vector<numeric_array<double, 3>> centroid;  ///< mean voxel index
  std::vector<double> volume;                      ///< voxelCount·sx·sy·sz, mm³
  std::vector<numeric_array<double, 3>> physicalCentroid;  ///< centroid·voxel size, mm
  /// 1 when the box reaches a face of the volume (an index 0 or dimension - 1).
  std::vector<unsigned char> touchesBorder;

  /// With options.surface: the area of the voxel faces between the label and any other
  /// label, the background or the outside of the volume, each face weighted by its area
  /// (sy·sz across x, sx·sz across y, sx·sy across z), mm². This is the area of the
  /// voxelised surface, not of the smooth surface it samples: for a digitised ball it is
  /// about 1.5 times 4πr² (for a plane at angles to the axes between 1 and √3 times its
  /// area), while for a box aligned with the axes it is exact.
  std::vector<double> surfaceArea;

  ///@{
  /// With options.moments, in mm² from the voxel centres: the inertia tensor
  /// (xx, yy, zz, xy, xz, yz) as scikit-image's inertia_tensor defines it per voxel
  /// (T_xx = μ_yy + μ_zz, T_xy = -μ_xy, with μ the central second moments divided by the
  /// voxel count); its eigenvalues, descending; the principal axes (unit vectors (x, y, z)
  /// of the major, middle and minor axis, entries 0-2, 3-5, 6-8; sign arbitrary); the
  /// lengths of those axes, 2·√(5·λ) for each eigenvalue λ of the covariance of the
  /// voxel centres (the axes of the solid ellipsoid of the same second moments; the first
  /// and last are scikit-image's axis_major_length and axis_minor_length); and the
  /// elongation major / minor length (infinity when the minor length is 0 and the major
  /// is not, 1 for a single voxel).
  std::vector<numeric_array<double, 6>> inertiaTensor;
  std::vector<numeric_array<double, 3>> inertiaEigenvalues;
  std::vector<numeric_array<double, 9>> principalAxes;
  std::vector<numeric_array<double, 3>> axisLength;
  std::vector<double> elongation;
  ///@}

  ///@{
  /// With an intensity volume: the minimum, maximum, mean and standard deviation
  /// (population, divided by the voxel count) of its voxels under each label. Integer
  /// intensities are summed exactly; floating ones as doubles, where the mean and
  /// deviation may differ in their last bits between thread counts. NaN voxels make the
  /// mean, deviation, minimum and maximum NaN, as numpy's functions of those names.
  std::vector<double> intensityMin, intensityMax, intensityMean, intensityStd;
  ///@}
};

/// The statistics of labels 0..n of `labels` (0 for background, 1..n for the
/// components), in one pass on up to `threads` threads (as velk's thread rule decides
/// them, see labelComponents in labeling.h), the same for every thread count
/// (but see the intensity statistics). Fewer threads are used when the per-thread sums
/// (64 bytes per label, 24 more with surface, 96 with moments, 64 with intensities)
/// would take more than the larger of 256 MiB and half the label buffer.
///
/// Throws std::invalid_argument("Label above the component count n") when a voxel holds a
/// label above n (nothing is returned then), std::length_error("Too many components: n must be
/// below 2^31 - 1") for n of 2^31 - 1 or more, std::invalid_argument("Labels without voxels") for
/// an image whose dimensions hold voxels but has no buffer, std::invalid_argument("voxelSize must
/// be positive and finite") for a voxel size of 0, below 0, NaN or infinite (but for an
/// image without voxels), std::bad_alloc when the sums or the
/// result cannot be allocated (always on the calling thread, before any thread starts;
/// at once, before any allocation, when the n + 1 rows of the result alone would exceed
/// the machine's physical memory).
VELK_API ComponentStatistics componentStatistics(const ImageC<unsigned int>& labels, std::size_t n,
                                                 const StatisticsOptions& options = {},
                                                 int threads = 0);

/// The largest label of `labels` (0 for an image without voxels): the n to give
/// componentStatistics for labels of unknown count, found in one read of the labels on
/// up to `threads` threads (as componentStatistics counts them). Throws std::bad_alloc.
VELK_API unsigned int largestLabel(const ImageC<unsigned int>& labels, int threads = 0);

/// The same with the intensity statistics of `intensity`, a volume of the labels'
/// dimensions (voxel (x, y, z) lies under label (x, y, z)); T is one of unsigned char,
/// signed char, unsigned short, short, unsigned int, int, long long, unsigned long long,
/// float, double. Throws std::invalid_argument("Intensity and labels differ in
/// dimensions") besides the errors above.
template <class T>
VELK_API ComponentStatistics componentStatistics(const ImageC<unsigned int>& labels, std::size_t n,
                                                 const ImageC<T>& intensity,
                                                 const StatisticsOptions& options = {},
                                                 int threads = 0);

/// The sums behind the statistics of one block of a larger label volume (a chunk of a
/// chunked array), to be merged with those of the other blocks by mergeStatistics: a row
/// of `wordsPerLabel` 64-bit words for each label of the block. Plain data, to be sent
/// between processes as it is.
struct StatisticsSums {
  std::vector<unsigned int> labels;  ///< the labels with voxels in the block, ascending
  std::vector<std::uint64_t> words;  ///< labels.size() rows of wordsPerLabel words
  int wordsPerLabel = 0;             ///< 64-bit words in each label's row
};

/// The sums of the labels 1..n of `block`, the part of a volume that starts at voxel
/// `origin` (x, y, z) of it, on the calling thread. Faces on the block's sides are counted
/// as if they faced the outside: mergeStatistics takes off those between two blocks.
/// Memory: the rows of the block's own labels, two slices of labels, and a bit for each
/// of 1..n. Throws as componentStatistics does.
VELK_API StatisticsSums blockStatistics(const ImageC<unsigned int>& block, std::size_t n,
                                        const numeric_array<long long, 3>& origin,
                                        const StatisticsOptions& options = {});

/// The statistics of labels 0..n of a volume of `dim` voxels of `voxelSize` from the sums
/// of its blocks (each voxel in exactly one block; any order), the same as
/// componentStatistics of the whole volume gives. `sharedFaces`, with options.surface:
/// 3·(n + 1) counts, entry 3·l + a the voxel faces across axis a (0 x, 1 y, 2 z) between
/// two voxels of label l in two different blocks, which the blocks counted as outside,
/// once each; may be null when there are none. Throws std::invalid_argument("Sums of
/// other options or labels") for sums that do not match `options` or name a label above
/// n, for a null block and for sums no block of `dim` gives (a row without voxels, a box
/// outside `dim`, more shared faces than the blocks counted), for a voxel size that is
/// not positive and finite (dim with voxels), std::length_error("Too many components: n must be
/// below 2^31 - 1") for n of 2^31 - 1 or more, std::bad_alloc.
VELK_API ComponentStatistics mergeStatistics(const std::vector<const StatisticsSums*>& blocks,
                                             std::size_t n, const numeric_array<int, 3>& dim,
                                             const numeric_array<float, 3>& voxelSize,
                                             const StatisticsOptions& options,
                                             const std::vector<std::uint64_t>* sharedFaces);

namespace internal {
class ComponentAccumulator;
}

/// mergeStatistics one block at a time, for a caller that receives the blocks' sums from
/// elsewhere (the workers of a cluster) and keeps none of them: memory for the sums of
/// labels 0..n, as mergeStatistics holds, and nothing a block.
class VELK_API StatisticsMerger {
 public:
  /// For labels 0..n of a volume of `dim` voxels (x, y, z) summed with `options`.
  /// Throws std::length_error for n of 2^31 - 1 or more, std::bad_alloc.
  StatisticsMerger(std::size_t n, const numeric_array<int, 3>& dim,
                   const StatisticsOptions& options);
  ~StatisticsMerger();
  StatisticsMerger(const StatisticsMerger&) = delete;
  StatisticsMerger& operator=(const StatisticsMerger&) = delete;

  /// Adds the sums of one block (each voxel of the volume in exactly one block added;
  /// any order). Throws std::invalid_argument("Sums of other options or labels") as
  /// mergeStatistics does, the merger then holding part of the block.
  void add(const StatisticsSums& block);
  /// The statistics of the blocks added, of `voxelSize`, with `sharedFaces` as
  /// mergeStatistics takes them; throws as mergeStatistics does. The merger is spent:
  /// a second call throws std::logic_error.
  ComponentStatistics finish(const numeric_array<float, 3>& voxelSize,
                             const std::vector<std::uint64_t>* sharedFaces);

 private:
  std::size_t _n;
  numeric_array<int, 3> _dim;
  StatisticsOptions _options;
  std::unique_ptr<internal::ComponentAccumulator> _sums;
};

}  // namespace velk

#endif  // VELK_STATISTICS_H
