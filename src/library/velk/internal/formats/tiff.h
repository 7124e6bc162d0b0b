// TIFF stacks on libtiff: a multi-page file (classic or BigTIFF, striped or tiled, any
// compression libtiff decodes), a glob pattern of single-page files, or a folder of
// them, as one volume, one page a slice; and new multi-page BigTIFF files with ImageJ's
// spacing. The format's rows of the volume format table (volumeFormats.cpp).
#ifndef VELK_INTERNAL_TIFF_H
#define VELK_INTERNAL_TIFF_H

#include <memory>
#include <string>
#include <vector>

#include <velk/volumeReader.h>

namespace velk {
namespace internal {

// Whether the library was built with libtiff; without it the functions below throw
// UnknownFormat saying so.
bool tiffAvailable();

// `path` a .tif/.tiff file, or a pattern of them (* ? [ ]) matched by glob(3): the
// files in natural order (slice_2 before slice_10), every page of each a slice. Every
// page must have the first's width, height and voxel type, one sample a pixel
// (BadHeader otherwise, naming the page). Voxel sizes: OME-XML's PhysicalSize, else
// ImageJ's resolution tags and spacing, else the resolution tags, in mm; 1 where none
// is given. NotFound for a missing file or a pattern that matches none.
std::unique_ptr<SliceReader> openTiff(const std::string& path);
// Whether the folder `path` holds a .tif or .tiff file (false when it cannot be read).
bool holdsTiffFiles(const std::string& path);
// The .tif/.tiff files of the folder `path`, as openTiff's pattern would give them.
std::unique_ptr<SliceReader> openTiffFolder(const std::string& path);
// A new multi-page BigTIFF file: one uncompressed page a slice, ImageJ's description
// (unit micron, spacing) and resolution tags, so that ImageJ and tifffile read the
// voxel size; every voxel type (int8, int32 and float64 are beyond ImageJ's own types).
std::unique_ptr<SliceWriter> createTiff(const std::string& path, const VolumeDescription& d);

// `names` sorted as people count: runs of digits compared by their value.
void sortNaturally(std::vector<std::string>& names);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_TIFF_H
