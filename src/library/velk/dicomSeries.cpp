/*
 * Lists and opens DICOM series as thin wrappers over one pipeline: candidate files are gathered,
 * scanned into frames and built into series. Listing keeps the descriptions of those series;
 * opening hands them to openChosenSeries, which returns the reader. Each step runs inside
 * throwingCall.
 */
#include <velk/dicomSeries.h>

#include <sys/stat.h>

#include "internal/core/errors.h"
#include "internal/formats/dicom/dicomFiles.h"
#include "internal/formats/dicom/seriesBuilder.h"

namespace velk {

using namespace internal;

namespace {

// The files to scan for `path`, and the file it names when it names one.
std::vector<std::string> filesFor(const std::string& path, std::string* file) {
  // `*file` stays empty here, which tells the caller that no single file was named.
  if (isFolder(path)) return folderFiles(path);
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    fail(FileErrorKind::NotFound, path, "File %s not found", path.c_str());
  // A bare name gets "./" in front, to match the folder "." listed below: "b.dcm" becomes
  // "./b.dcm".
  const std::size_t slash = path.rfind('/');
  *file = slash == std::string::npos ? "./" + path : path;
  // The slash is kept, so "/b.dcm" gives the folder "/" and not an empty name.
  return folderFiles(slash == std::string::npos ? "." : path.substr(0, slash + 1));
}

std::vector<DicomSeriesInfo> infos(std::vector<DicomSeries> series) {
  std::vector<DicomSeriesInfo> out;
  out.reserve(series.size());
  for (DicomSeries& s : series) out.push_back(std::move(s.info));
  return out;
}

}  // namespace

bool dicomSupported() noexcept {
  return dicomBuilt();
}

std::vector<DicomSeriesInfo> listDicomSeries(const std::string& path) {
  return throwingCall([&] {
    std::string file;
    return infos(buildDicomSeries(scanDicomFrames(filesFor(path, &file), 0)));
  });
}

std::vector<DicomSeriesInfo> listDicomSeries(const std::vector<std::string>& files) {
  return throwingCall([&] { return infos(buildDicomSeries(scanDicomFrames(files, 0))); });
}

std::unique_ptr<SliceReader> openDicomSeries(const std::string& path, const DicomOptions& options) {
  return throwingCall([&] {
    std::string file;
    // A statement of its own, so `file` is filled before the arguments of the next call are
    // evaluated, whose order is unspecified.
    std::vector<std::string> files = filesFor(path, &file);
    return openChosenSeries(buildDicomSeries(scanDicomFrames(files, options.threads)), options,
                            path, file);
  });
}

std::unique_ptr<SliceReader> openDicomSeries(const std::vector<std::string>& files,
                                             const DicomOptions& options) {
  return throwingCall([&] {
    // Must come before files.front(), which is undefined on an empty list.
    if (files.empty()) fail(FileErrorKind::NotFound, "", "No DICOM files given");
    return openChosenSeries(buildDicomSeries(scanDicomFrames(files, options.threads)), options,
                            files.front());
  });
}

}  // namespace velk
