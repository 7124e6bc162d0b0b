/// \file
/// Connected-component labelling of masks (every non-zero voxel alike) and of
/// segmentations (voxels of different values apart).
#ifndef VELK_LABELING_H
#define VELK_LABELING_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <velk/ImageC.h>
#include <velk/componentFilters.h>
#include <velk/export.h>
#include <velk/neighborhoodTools.h>
#include <velk/statistics.h>

namespace velk {

/// Labels the connected components of the non-zero voxels of `mask`.
///
/// Two foreground voxels are connected when the offset from one to the other is a set
/// cell of `connectivity` (N6, N18, N26 or any symmetric neighbourhood; the centre
/// cell is ignored). Voxels on the border have no neighbours outside the volume.
///
/// `labels` receives a new image with the dimensions and voxel sizes of `mask`:
/// 0 for background, 1..k for the components, numbered in the raster order (x
/// fastest, then y, then z) of each component's first voxel; its previous buffer
/// share is dropped. Returns k. A mask with a zero (or negative) dimension has no
/// voxels and gives 0. The mask must hold dim[0]·dim[1]·dim[2] voxels.
///
/// Throws std::invalid_argument("Neighborhood not symmetric") when a cell is set but
/// its opposite is not, std::invalid_argument("Mask without voxels") when the mask has
/// voxels by its dimensions but no buffer, std::bad_alloc when the label buffer or the
/// equivalence table cannot be allocated, and std::length_error when the volume may
/// need INT_MAX or more provisional labels: one per run of foreground voxels along x
/// (one per foreground voxel when the neighbourhood lacks the x neighbours). `labels`
/// is unchanged when it throws.
///
/// Runs on the threads of labelComponents(mask, connectivity, labels, 0): set the
/// environment variable VELK_THREADS to a positive number to limit them.
VELK_API int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                             ImageC<unsigned int>& labels);

/// labelComponents on up to `threads` threads (the calling thread and threads started
/// for the call, all ended when it returns), with the same labels for every thread count
/// and the errors above (std::bad_alloc may come sooner with more threads).
///
/// velk's thread rule, for this and every call that takes `threads`: threads <= 0 takes
/// VELK_THREADS when set to a positive number (another value is ignored, with a warning
/// on standard error the first time), otherwise every processor the process may run on,
/// but no more than one thread per grain of voxels, the least work that pays for a thread
/// of its kind (2^20 voxels for labelling, 2^16 to 2^20 for other work), so that small
/// volumes do not wait for threads with little to do; labelling gives a volume whose runs
/// along x (counted in 8 of its slices) weigh more at least sqrt((voxels + 32 runs) / 2^19)
/// threads; 1: the calling thread only. No call
/// uses more threads than four per processor, nor than the slices or blocks it shares
/// out. Memory beyond what one thread takes: a few rows per thread, and for each plane
/// between the slabs of slices that the threads label apart (four slabs per thread) the
/// pairs of runs that meet across it, O(dimX·dimY). The threads started for the call never
/// allocate: everything they use is allocated on the calling thread, and every error,
/// std::bad_alloc included, is thrown on it once every thread has ended; nothing is left allocated.
VELK_API int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                             ImageC<unsigned int>& labels, int threads);

/// labelComponents on up to `threads` threads with the statistics (statistics.h) of the
/// labels it writes: `statistics` receives what componentStatistics(labels, k, options)
/// gives, summed by the threads as they write the final labels, slab by slab, instead of
/// in a pass of its own. The sums take what componentStatistics says per label and
/// thread, allocated on the calling thread once k is known. `statistics` is unchanged
/// when it throws.
VELK_API int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                             ImageC<unsigned int>& labels, int threads,
                             ComponentStatistics& statistics,
                             const StatisticsOptions& options = StatisticsOptions{});

/// What labelComponents and labelSegmentation do beside the labelling, the counterpart of
/// LabelFileOptions (labelFile.h); each field's default leaves it out. The first two
/// fields keep their order, so that LabelOptions{minVoxels, largest} still reads as before.
struct LabelOptions {
  /// Components of fewer voxels are dropped (their voxels labelled 0).
  std::uint64_t minVoxels = 0;
  /// Only this many of the components that remain are kept: those with the most voxels,
  /// of equal counts the one whose first voxel comes first in raster order. 0 keeps none;
  /// kEveryComponent (componentFilters.h, the default) keeps every one. (Before this
  /// struct took threads and statistics, 0 meant no limit.)
  std::size_t largest = kEveryComponent;
  /// The threads, as labelComponents(mask, connectivity, labels, threads) counts them.
  int threads = 0;
  /// When not null, receives the statistics (statistics.h) of the labels written, after
  /// the filter: what componentStatistics(labels, k, statisticsOptions) gives on them,
  /// summed by the threads as they write the final labels. Unchanged when it throws.
  ComponentStatistics* statistics = nullptr;
  StatisticsOptions statisticsOptions =
      StatisticsOptions{};  ///< what `statistics` measures beyond counts, boxes and centroids
};

/// labelComponents with `options`: on up to options.threads threads, keeping only the
/// components that the filter keeps, numbered 1..k in the raster order of their first
/// voxels; returns k. The labels are those that dust(labels, n, options.minVoxels), then
/// largest(labels, k, options.largest) give on labelComponents' labels
/// (componentFilters.h), the filter applied as the final labels are numbered, so that the
/// labels are still written once; options.statistics, when not null, receives the
/// statistics of those labels. Memory beyond labelComponents', with a filter (minVoxels
/// above 0 or largest other than kEveryComponent): 8 bytes per provisional label (at most
/// one per run along x) and 12 bytes per component, allocated on the calling thread; with
/// statistics, what componentStatistics says per label and thread. Errors as for
/// labelComponents.
VELK_API int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                             ImageC<unsigned int>& labels, const LabelOptions& options);

/// labelComponents(mask, connectivity, labels, options) on `threads` threads in place of
/// options.threads, without statistics: the original form, kept for its callers. Note
/// that options.largest = 0 keeps no component.
VELK_API int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                             ImageC<unsigned int>& labels, int threads,
                             const LabelOptions& options);

///@{
/// Labels the connected components of a segmentation: two voxels are connected when they
/// are neighbours by `connectivity` (as for labelComponents) and hold the same non-zero
/// value; 0 is background. Voxels of different values are in different components even
/// where they touch. A mask (0 and 1 only) gives the labels of labelComponents.
///
/// (labelComponents keeps its meaning for ImageC<unsigned char>: any non-zero voxel is
/// foreground and all are alike. This function has a name of its own so that the two
/// meanings cannot be mistaken for one another.)
///
/// `labels`, the numbering, the return value k, `threads`, the memory and the errors are
/// as for labelComponents (a run along x is here a maximal run of one non-zero value;
/// std::invalid_argument("Segmentation without voxels") in place of the mask's), with
/// the same labels for every thread count. When `values` is not null it receives k + 1
/// values: element 0 is 0, element l the value of the voxels of component l. `labels`
/// and `values` are unchanged when it throws.
VELK_API int labelSegmentation(const ImageC<unsigned char>& segmentation,
                               const Neighborhood& connectivity, ImageC<unsigned int>& labels,
                               int threads = 0, std::vector<unsigned char>* values = nullptr);
VELK_API int labelSegmentation(const ImageC<unsigned short>& segmentation,
                               const Neighborhood& connectivity, ImageC<unsigned int>& labels,
                               int threads = 0, std::vector<unsigned short>* values = nullptr);
VELK_API int labelSegmentation(const ImageC<short>& segmentation, const Neighborhood& connectivity,
                               ImageC<unsigned int>& labels, int threads = 0,
                               std::vector<short>* values = nullptr);
VELK_API int labelSegmentation(const ImageC<unsigned int>& segmentation,
                               const Neighborhood& connectivity, ImageC<unsigned int>& labels,
                               int threads = 0, std::vector<unsigned int>* values = nullptr);
///@}

///@{
/// labelSegmentation with `options` as labelComponents(mask, connectivity, labels,
/// options) takes them: the filter and the statistics apply to the components of the
/// segmentation, and `values`, when not null, receives the k + 1 values of the
/// components kept (element l the value of component l after the filter).
VELK_API int labelSegmentation(const ImageC<unsigned char>& segmentation,
                               const Neighborhood& connectivity, ImageC<unsigned int>& labels,
                               const LabelOptions& options,
                               std::vector<unsigned char>* values = nullptr);
VELK_API int labelSegmentation(const ImageC<unsigned short>& segmentation,
                               const Neighborhood& connectivity, ImageC<unsigned int>& labels,
                               const LabelOptions& options,
                               std::vector<unsigned short>* values = nullptr);
VELK_API int labelSegmentation(const ImageC<short>& segmentation, const Neighborhood& connectivity,
                               ImageC<unsigned int>& labels, const LabelOptions& options,
                               std::vector<short>* values = nullptr);
VELK_API int labelSegmentation(const ImageC<unsigned int>& segmentation,
                               const Neighborhood& connectivity, ImageC<unsigned int>& labels,
                               const LabelOptions& options,
                               std::vector<unsigned int>* values = nullptr);
///@}

}  // namespace velk

#endif  // VELK_LABELING_H
