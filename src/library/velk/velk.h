// All of velk's public headers.
#ifndef VELK_VELK_H
#define VELK_VELK_H

#include <velk/CTImage.h>
#include <velk/EquivalenceChain.h>
#include <velk/FileError.h>
#include <velk/ImageC.h>
#include <velk/RAWImage.h>
#include <velk/VolumeInfo.h>
#include <velk/componentFilters.h>
#include <velk/histogram.h>
#include <velk/io.h>
#include <velk/isosurface.h>
#include <velk/labelFile.h>
#include <velk/labelSurfaces.h>
#include <velk/labeling.h>
#include <velk/load.h>
#include <velk/mesh.h>
#include <velk/meshFile.h>
#include <velk/miscTools.h>
#include <velk/morva_wrap.h>
#include <velk/neighborhoodTools.h>
#include <velk/numeric_array.h>
#include <velk/read.h>
#include <velk/sliceStream.h>
#include <velk/statistics.h>
#include <velk/statisticsFile.h>
#include <velk/threshold.h>
#include <velk/volumeFile.h>
#include <velk/volumeGeometry.h>
#include <velk/volumeReader.h>
#include <velk/voxelType.h>
#include <velk/write.h>

#endif  // VELK_VELK_H
