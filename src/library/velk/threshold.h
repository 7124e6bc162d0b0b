/// \file
/// Binary masks from the voxel values of an image.
#ifndef VELK_THRESHOLD_H
#define VELK_THRESHOLD_H

#include <velk/ImageC.h>
#include <velk/export.h>

namespace velk {

/// A new mask of the dimensions and voxel sizes of `image`: 1 where lower <= v <= upper
/// for the voxel's value v, 0 elsewhere, computed on up to `threads` threads (as
/// velk's thread rule decides them, see labelComponents in labeling.h).
///
/// Integer voxels are compared exactly, in their own type, with the bounds rounded
/// inward: lower = 225.5 selects v >= 226 of an unsigned short image, and bounds beyond
/// the type's range select from its minimum or up to its maximum. Floating voxels are
/// compared as doubles with the bounds as given. NaN voxels are never selected; a NaN
/// bound, or lower > upper, selects nothing. T is one of unsigned char, signed char,
/// unsigned short, short, unsigned int, int, long long, unsigned long long, float,
/// double. An image without voxels gives an empty mask.
///
/// Throws std::invalid_argument("Image without voxels") for an image whose dimensions
/// hold voxels but that has no buffer, std::bad_alloc when the mask cannot be allocated.
template <class T>
VELK_API ImageC<unsigned char> threshold(const ImageC<T>& image, double lower, double upper,
                                         int threads = 0);

/// The mask lo <= v <= hi of an integer image, compared exactly in T: for 64-bit bounds,
/// which doubles cannot all hold (threshold() above rounds a bound of 2^53 + 1 to 2^53).
/// lo > hi selects nothing. T is one of the integer types of threshold(); otherwise as
/// threshold().
template <class T>
VELK_API ImageC<unsigned char> thresholdRange(const ImageC<T>& image, T lo, T hi, int threads = 0);

}  // namespace velk

#endif  // VELK_THRESHOLD_H
