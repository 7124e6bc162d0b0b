/// \file
/// DICOM series: the CT and MR scans of a folder (one file a slice, or enhanced
/// multi-frame files) as volumes, read through the slice reader of volumeReader.h.
/// openVolume takes a folder, or a file of a series (.dcm, .dicom, or any name whose
/// file starts with the DICOM preamble), and reads the series the folder holds, so that
/// loadVolume, labelFile, fileStatistics and isosurfaceFile take a series unchanged.
///
/// A series is the files of one SeriesInstanceUID with one orientation and one slice size;
/// a UID whose files differ in those (a scout, a localiser) splits into several series,
/// keyed "<uid>#2", "<uid>#3", ... after the one of most slices, which keeps "<uid>".
/// Slices are sorted by ImagePositionPatient projected on the slice normal (the cross
/// product of ImageOrientationPatient's row and column directions); the z voxel size is
/// the step of those positions, which must be uniform (within 1 % and 0.01 mm), with no
/// two slices at one position and the positions stacked along the normal (no gantry tilt).
/// Geometry (volumeGeometry.h, LPS): the origin is the first slice's position, direction
/// columns the row direction, the column direction and the stacking direction; x and y
/// voxel sizes are PixelSpacing's column and row spacing (1 mm where it is absent, or
/// holds a value that is no voxel size: not positive, or beyond a float).
///
/// Values: every slice's RescaleSlope and RescaleIntercept are applied. Voxels are int16
/// when every slope and intercept is an integer and every value the stored bits can hold
/// maps into int16; float32 otherwise; the stored type (uint8, uint16, int16, ...) when
/// no slice is rescaled. The description's slope and intercept are then 1 and 0. Stored
/// values honour BitsAllocated, BitsStored, HighBit and PixelRepresentation.
///
/// Transfer syntaxes: implicit and explicit VR little endian, explicit big endian,
/// deflated, RLE, JPEG baseline, extended and lossless, JPEG-LS (CharLS, else DCMTK),
/// and JPEG 2000 (OpenJPEG; Unsupported when the library was built without it). The
/// library built without DICOM support (VELK_WITH_DICOM off) throws Unsupported for every
/// DICOM name. Every function throws velk::FileError.
#ifndef VELK_DICOMSERIES_H
#define VELK_DICOMSERIES_H

#include <memory>
#include <string>
#include <vector>

#include <velk/export.h>
#include <velk/numeric_array.h>
#include <velk/volumeGeometry.h>
#include <velk/volumeReader.h>

namespace velk {

/// One series as listDicomSeries finds it.
struct DicomSeriesInfo {
  std::string key;          ///< what DicomOptions::series takes: the UID, or "<uid>#n" for a split
  std::string uid;          ///< SeriesInstanceUID
  std::string description;  ///< SeriesDescription ("" when absent)
  std::string modality;     ///< Modality ("" when absent)
  int slices = 0;           ///< files, or frames of multi-frame files
  int dimX = 0;             ///< Columns
  int dimY = 0;             ///< Rows
  /// x, y from PixelSpacing; z the mean step of the sorted positions (1 for one slice).
  numeric_array<float, 3> voxelSize = {1.f, 1.f, 1.f};
  VolumeGeometry geometry;         ///< as the reader gives it
  std::vector<std::string> files;  ///< sorted by position (a multi-frame file once)
  /// What openDicomSeries refuses in this series ("" when nothing): colour images, a
  /// gap, duplicate positions, non-uniform spacing or a gantry tilt, naming files and
  /// positions.
  std::string problem;
};

/// How openDicomSeries chooses and reads a series.
struct DicomOptions {
  /// The series to read: a key or a UID of listDicomSeries (a UID alone chooses its
  /// series of most slices); "" reads the only series there is.
  std::string series;
  /// Reads a series with a gap, non-uniform spacing or a gantry tilt anyway: the z size
  /// is then the mean step from first to last position and the third direction column
  /// points from the first slice's position to the last (sheared for a tilt), so that
  /// the first and last slices lie where they are. Duplicate positions and colour images
  /// are always refused.
  bool readIrregular = false;
  /// MONOCHROME1 slices (0 is white) inverted into MONOCHROME2 within their stored range.
  bool invertMonochrome1 = false;
  /// Threads decoding slices (<= 0: the default of internal threadTeam: VELK_THREADS or
  /// every processor).
  int threads = 0;
};

/// Whether the library was built with DICOM support.
VELK_API bool dicomSupported() noexcept;

/// The series of a folder (its files, not its subfolders) or of one file's folder, or of
/// a list of files, sorted by key. Files that are not DICOM images are skipped; colour
/// images are listed, their series' problem saying so. NotFound for a missing path;
/// Unsupported without DICOM support.
VELK_API std::vector<DicomSeriesInfo> listDicomSeries(const std::string& path);
/// listDicomSeries of the files named, wherever they are.
VELK_API std::vector<DicomSeriesInfo> listDicomSeries(const std::vector<std::string>& files);

/// A series of a folder, a file's folder or a list of files, for reading slice by slice;
/// the caller owns the reader. Slices are decoded when read; readSlices decodes on
/// options.threads threads, the output in order; read(z) right after read(z - 1) (or as
/// the first read, for z = 0) decodes the next slices ahead on those threads (one a
/// thread, held by the reader).
/// loadVolume(reader) reads the whole series (volumeFile.h). Throws NotFound (no DICOM
/// image there), SeveralSeries (files of several UIDs and no series chosen: the message
/// lists them), MixedSlices (one UID of several orientations or sizes, none chosen),
/// BadHeader (a series key that is not there, a header field out of range), SliceGap,
/// DuplicateSlice, IrregularSpacing, GantryTilt (naming files and positions, unless
/// readIrregular), WrongType (colour images, more than 32 bits), Unsupported (no
/// codec for the transfer syntax, no DICOM support), ReadError (a file that fails to
/// decode).
VELK_API std::unique_ptr<SliceReader> openDicomSeries(const std::string& path,
                                                      const DicomOptions& options = {});
/// openDicomSeries of the files named, wherever they are.
VELK_API std::unique_ptr<SliceReader> openDicomSeries(const std::vector<std::string>& files,
                                                      const DicomOptions& options = {});

}  // namespace velk

#endif  // VELK_DICOMSERIES_H
