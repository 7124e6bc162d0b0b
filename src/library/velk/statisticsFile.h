/// \file
/// Statistics of labels read slice by slice from a label volume file (the output of
/// labelFile, for instance), for label volumes larger than memory.
#ifndef VELK_STATISTICSFILE_H
#define VELK_STATISTICSFILE_H

#include <cstddef>
#include <string>

#include <velk/export.h>
#include <velk/progress.h>
#include <velk/statistics.h>
#include <velk/volumeReader.h>

namespace velk {

/// componentStatistics (statistics.h) of labels 0..n of the volume `labels` reads, a
/// volume of 32-bit labels (VoxelType::UInt32 or Int32), read once slice by slice from
/// its first slice on the calling thread. The voxel sizes are the file's. Memory: two
/// slices and the per-label sums (64 bytes a label, 24 more with surface, 96 with
/// moments); never the whole volume.
///
/// Throws what the reader throws (FileError: ReadError, Truncated, ...),
/// std::invalid_argument("Labels must be 32-bit integers ...") for another voxel type,
/// std::invalid_argument("Labels must not be negative ...") for a negative Int32 label,
/// std::invalid_argument("Label above the component count n") for a label above n,
/// std::length_error("Too many components: n must be below 2^31 - 1") for n of 2^31 - 1 or more,
/// FileError(OutOfMemory) when the sums or the result cannot be allocated.
VELK_API ComponentStatistics componentStatistics(SliceReader& labels, std::size_t n,
                                                 const StatisticsOptions& options = {});
/// The same, telling `progress` (progress.h) of each slice read, of dimZ; throws
/// Cancelled("Statistics cancelled") when it returns false.
VELK_API ComponentStatistics componentStatistics(SliceReader& labels, std::size_t n,
                                                 const StatisticsOptions& options,
                                                 const Progress& progress);

/// The same for the label volume file at `path`, opened with openVolume (its format by
/// its extension; volumeReader.h), with openVolume's errors besides.
VELK_API ComponentStatistics fileStatistics(const std::string& path, std::size_t n,
                                            const StatisticsOptions& options = {});
/// The same, telling `progress` (progress.h) of each slice read, of dimZ; throws
/// Cancelled("Statistics cancelled") when it returns false.
VELK_API ComponentStatistics fileStatistics(const std::string& path, std::size_t n,
                                            const StatisticsOptions& options,
                                            const Progress& progress);

}  // namespace velk

#endif  // VELK_STATISTICSFILE_H
