/// \file
/// All of velk's public headers, grouped by concern. Where a concern has more than one
/// interface, the line above its group says which is current.
#ifndef VELK_VELK_H
#define VELK_VELK_H

// Images and voxels.
#include <velk/ImageC.h>
#include <velk/numeric_array.h>
#include <velk/volumeGeometry.h>
#include <velk/voxelType.h>

// Files, any format (current): whole volumes through volumeFile.h, slices through
// volumeReader.h; both throw FileError.
#include <velk/FileError.h>
#include <velk/volumeFile.h>
#include <velk/volumeReader.h>
// DICOM series (read only), also through openVolume.
#include <velk/dicomSeries.h>
// Files, the CT and RAW forms that callers already use: whole volumes (load.h) and
// slices (sliceStream.h), throwing FileError and reporting a VolumeInfo.
#include <velk/VolumeInfo.h>
#include <velk/load.h>
#include <velk/sliceStream.h>
// Files, the original interface: plain functions that end the process on a bad file.
#include <velk/CTImage.h>
#include <velk/RAWImage.h>
#include <velk/read.h>
#include <velk/write.h>
// Text arrays.
#include <velk/io.h>

// Labelling: in memory (labeling.h), and volume files larger than memory (labelFile.h).
#include <velk/EquivalenceChain.h>
#include <velk/componentFilters.h>
#include <velk/progress.h>
#include <velk/labelFile.h>
#include <velk/labeling.h>
#include <velk/neighborhoodTools.h>

// Statistics and filters.
#include <velk/histogram.h>
#include <velk/statistics.h>
#include <velk/statisticsFile.h>
#include <velk/threshold.h>

// Distance transforms, morphology and hole filling.
#include <velk/distance.h>
#include <velk/morphology.h>
#include <velk/morphologyFile.h>

// Surfaces and meshes.
#include <velk/isosurface.h>
#include <velk/labelSurfaces.h>
#include <velk/mesh.h>
#include <velk/meshFile.h>
#include <velk/meshFilters.h>
#include <velk/morva_wrap.h>

// Miscellaneous.
#include <velk/miscTools.h>

#endif  // VELK_VELK_H
