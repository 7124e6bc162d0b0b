/// \file
/// The error that the throwing file functions of namespace velk report: volume files of
/// any format (volumeFile.h, volumeReader.h), the CT and RAW forms (load.h,
/// sliceStream.h), labelling and statistics of files (labelFile.h, statisticsFile.h),
/// mesh files (meshFile.h) and the isosurface writers (isosurface.h). The plain
/// functions of CTImage.h, RAWImage.h, read.h and write.h never throw it: they print its
/// message and end the process with its status.
#ifndef VELK_FILEERROR_H
#define VELK_FILEERROR_H

#include <stdexcept>
#include <string>

#include <velk/export.h>

namespace velk {

/// What went wrong, so that callers can tell a missing file from a damaged one.
enum class FileErrorKind {
  NotFound,   ///< cannot open for reading (missing, no permission)
  ReadError,  ///< ferror / EISDIR / I/O error while reading
  TooShort,   ///< shorter than its header
  Truncated,  ///< fewer voxel bytes than the dimensions need (message names the bytes missing)
  WrongType,  ///< unknown CT type code, or not the type the caller asked for
  InvalidDimensions,  ///< dimensions that do not fit (negative, > 65535 for CT, overflow)
  CannotCreate,       ///< cannot create the output file
  WriteError,         ///< a write, flush or close failed (disk full)
  CannotSeek,         ///< the stream cannot seek / be measured (pipe, FIFO)
  BadSlice,           ///< a slice number outside 0..dimZ-1
  OutOfMemory,        ///< a buffer cannot be allocated
  UnknownFormat,      ///< a file name whose extension names no volume format
  BadHeader,          ///< a header field out of range or unknown (the message names it)
  // DICOM series (dicomSeries.h); the messages name the files and positions concerned.
  SeveralSeries,     ///< files of several series and none chosen (the message lists them)
  MixedSlices,       ///< one series UID of several orientations or slice sizes, none chosen
  SliceGap,          ///< a missing slice: a step of the positions a multiple of the others
  DuplicateSlice,    ///< two slices at one position
  IrregularSpacing,  ///< steps of the positions that differ otherwise
  GantryTilt,        ///< positions not stacked along the slice normal
  Unsupported        ///< a format or encoding the library was built without
};

/// A failed file operation: its kind, the file concerned and a message naming both
/// (what()), with the exit status that the plain functions end the process with for it.
class VELK_API FileError : public std::runtime_error {
 public:
  /// `message` without a trailing newline; `path` "" where no file is concerned;
  /// `status` the exit status of the plain function that meets the same error.
  FileError(FileErrorKind kind, const std::string& message, const std::string& path, int status);
  ~FileError() override;

  FileErrorKind kind() const noexcept { return _kind; }  ///< what went wrong
  /// The file concerned, "" where there is none (a dimension check, an allocation).
  const std::string& path() const noexcept { return _path; }
  /// 1, or 255 for a CT file of the wrong or an unknown voxel type.
  int status() const noexcept { return _status; }

 private:
  FileErrorKind _kind;
  std::string _path;
  int _status;
};

}  // namespace velk

#endif  // VELK_FILEERROR_H
