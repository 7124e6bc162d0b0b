// DICOM frames into series: grouping by SeriesInstanceUID, orientation and slice size,
// sorting by position along the slice normal, and the checks of spacing and stacking
// that decide a series' geometry (dicomSeries.h states the rules callers see).
#ifndef VELK_INTERNAL_SERIESBUILDER_H
#define VELK_INTERNAL_SERIESBUILDER_H

#include <memory>
#include <string>
#include <vector>

#include <velk/FileError.h>
#include <velk/dicomSeries.h>
#include <velk/volumeReader.h>

#include "internal/formats/dicom/dicomFiles.h"

namespace velk {
namespace internal {

struct DicomSeries {
  DicomSeriesInfo info;  // info.problem "" when regular
  FileErrorKind problemKind = FileErrorKind::BadHeader;
  std::vector<DicomFrame> slices;  // sorted by position along the normal
  // Geometry when read anyway (DicomOptions::readIrregular); equals info's when regular.
  VolumeGeometry irregularGeometry;
  float irregularStep = 0;
};

// The frames of a folder's files (not its subfolders), of a file's folder, or of the
// files listed; NotFound when `paths` names nothing there, Unsupported without DICOM
// support. Reads the files' headers on up to `threads` threads.
std::vector<DicomFrame> scanDicomFrames(const std::vector<std::string>& paths, int threads);

// The series of `frames`, sorted by key, each checked.
std::vector<DicomSeries> buildDicomSeries(std::vector<DicomFrame> frames);

// The series that `options` chooses (see openDicomSeries for the errors), opened.
// `where` names the folder or files in messages; `containing`, when not "", chooses the
// series of that file when options.series is "".
std::unique_ptr<SliceReader> openChosenSeries(std::vector<DicomSeries> series,
                                              const DicomOptions& options, const std::string& where,
                                              const std::string& containing = "");

// Whether `path` names a folder (following links).
bool isFolder(const std::string& path);

// The files of a folder (its regular files, not its subfolders), sorted by name;
// NotFound when it cannot be listed.
std::vector<std::string> folderFiles(const std::string& folder);

// The reader of `slices` (sorted, checked) with `geometry` and `voxelSize`; `path` is
// what the reader reports as its file. WrongType, BadHeader or Unsupported for slices
// it cannot decode (see openDicomSeries).
std::unique_ptr<SliceReader> makeDicomSeriesReader(const std::string& path,
                                                   std::vector<DicomFrame> slices,
                                                   const VolumeGeometry& geometry,
                                                   const numeric_array<float, 3>& voxelSize,
                                                   const DicomOptions& options);

// A DICOM reader for openVolume's table: `path` a folder or a file of a series.
std::unique_ptr<SliceReader> openDicomVolume(const std::string& path);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_SERIESBUILDER_H
