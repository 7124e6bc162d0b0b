// Connected-component labelling of binary volumes.
#ifndef VELK_LABELING_H
#define VELK_LABELING_H

#include <velk/ImageC.h>
#include <velk/export.h>
#include <velk/neighborhoodTools.h>

namespace velk {

// Labels the connected components of the non-zero voxels of `mask`.
//
// Two foreground voxels are connected when the offset from one to the other is a set
// cell of `connectivity` (N6, N18, N26 or any symmetric neighbourhood; the centre
// cell is ignored). Voxels on the border have no neighbours outside the volume.
//
// `labels` receives a new image with the dimensions and voxel sizes of `mask`:
// 0 for background, 1..k for the components, numbered in the raster order (x
// fastest, then y, then z) of each component's first voxel; its previous buffer
// share is dropped. Returns k. A mask with a zero (or negative) dimension has no
// voxels and gives 0. The mask must hold dim[0]·dim[1]·dim[2] voxels.
//
// Throws std::invalid_argument("Neighborhood not symmetric") when a cell is set but
// its opposite is not, std::invalid_argument("Mask without voxels") when the mask has
// voxels by its dimensions but no buffer, std::bad_alloc when the label buffer or the
// equivalence table cannot be allocated, and std::length_error when the volume may
// need INT_MAX or more provisional labels: one per run of foreground voxels along x
// (one per foreground voxel when the neighbourhood lacks the x neighbours). `labels`
// is unchanged when it throws.
VELK_API int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                             ImageC<unsigned int>& labels);

}  // namespace velk

#endif  // VELK_LABELING_H
