/// \file
/// Filters of labelled components: the small ones dropped, or the largest kept, and what
/// remains numbered again.
#ifndef VELK_COMPONENTFILTERS_H
#define VELK_COMPONENTFILTERS_H

#include <cstddef>
#include <cstdint>

#include <velk/ImageC.h>
#include <velk/export.h>

namespace velk {

/// The `largest` of LabelOptions and LabelFileOptions that sets no limit: every component
/// the other filters leave is kept. A `largest` of 0 keeps none; k keeps at most k.
constexpr std::size_t kEveryComponent = SIZE_MAX;

/// Sets to 0, in place, the voxels of the labels 1..n of `labels` that hold fewer than
/// `minVoxels` voxels (and the labels without voxels), and numbers the labels that remain 1..k in
/// the raster order (x fastest, then y, then z) of their first voxels, as labelComponents numbers
/// components. Returns k. Every image sharing the labels' buffer sees the change. Runs on
/// up to `threads` threads (as velk's thread rule decides them, see labeling.h), with the same
/// result for every count.
///
/// Throws std::invalid_argument("Label above the component count n") when a voxel holds a
/// label above n (the labels are then unchanged), std::length_error("Too many
/// components") for n of 2^31 - 1 or more, std::invalid_argument("Labels without voxels") for
/// an image whose dimensions hold voxels but has no buffer, std::bad_alloc.
VELK_API std::size_t dust(ImageC<unsigned int>& labels, std::size_t n, std::uint64_t minVoxels,
                          int threads = 0);

/// Keeps, in place, the `k` labels of 1..n of `labels` with the most voxels (of labels
/// with equal counts the smaller label first; labels without voxels are never kept), sets
/// the others' voxels to 0 and numbers the kept labels as dust does. Returns the number
/// kept, min(k, labels with voxels): k = 0 keeps none, kEveryComponent all. Threads and errors as
/// for dust.
VELK_API std::size_t largest(ImageC<unsigned int>& labels, std::size_t n, std::size_t k,
                             int threads = 0);

}  // namespace velk

#endif  // VELK_COMPONENTFILTERS_H
