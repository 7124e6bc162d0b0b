/// \file
/// Where a volume's voxels lie in the patient's (or the scanner's) space, carried beside
/// an image by the volume loaders and savers (volumeFile.h) and the slice streams
/// (volumeReader.h).
///
/// Space: LPS, as in DICOM and ITK: +x towards the patient's Left, +y towards the
/// Posterior, +z towards the Superior (head), in millimetres. The centre of voxel
/// (i, j, k) (i along x, fastest in memory) lies at
///     origin + direction · (i·sx, j·sy, k·sz)
/// where (sx, sy, sz) are the image's voxel sizes and column c of `direction` is the
/// unit vector of voxel axis c. The origin is the centre of voxel (0, 0, 0).
///
/// Rules per format:
///   CT and RAW files hold no geometry: identity direction and zero origin on read,
///     nothing stored on write.
///   NIfTI (.nii, .nii.gz) stores RAS (+x Right, +y Anterior): x and y change sign on
///     read and on write (LPS = diag(-1, -1, 1)·RAS). On read the sform when its code
///     is above 0 and its values are finite: the direction is its columns' unit vectors
///     and the voxel sizes their lengths (a length beyond a float's range is BadHeader).
///     Else the qform when its code is above 0, else identity direction and zero
///     origin; the sizes then come from pixdim[1..3] (their magnitudes; 1 for a size
///     that is 0 or not finite). On write both the sform
///     and the qform, with the same code (1, scanner space), describe the same matrix;
///     a direction that is not a rotation (a flipped axis) is stored in the qform with
///     qfac = -1, which flips the third axis. The sizes are written to pixdim[1..3] and
///     the sform's columns are direction·size.
///   NRRD and MetaImage store LPS (space "left-posterior-superior"; MetaImage's
///     TransformMatrix and Offset) as it is.
/// A sform whose columns are not orthogonal (shear) is kept as its columns' unit
/// vectors, and their lengths as the sizes, whatever pixdim says.
#ifndef VELK_VOLUMEGEOMETRY_H
#define VELK_VOLUMEGEOMETRY_H

#include <array>

#include <velk/numeric_array.h>

namespace velk {

/// Where the voxels of a volume lie in LPS space, in millimetres (the rules above).
struct VolumeGeometry {
  std::array<double, 3> origin{0.0, 0.0, 0.0};  ///< mm, LPS, centre of voxel (0, 0, 0)
  /// direction[row][column]; column c is the unit vector of voxel axis c in LPS.
  std::array<std::array<double, 3>, 3> direction{
      {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};

  /// The LPS position in mm of the centre of voxel (i, j, k) for voxel sizes `size`
  /// (x, y, z, mm). Indices are doubles so that corners (i = -0.5, ...) can be asked.
  std::array<double, 3> position(double i, double j, double k,
                                 const numeric_array<float, 3>& size) const {
    const double step[3] = {i * size[0], j * size[1], k * size[2]};
    std::array<double, 3> at = origin;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) at[r] += direction[r][c] * step[c];
    return at;
  }
};

}  // namespace velk

#endif  // VELK_VOLUMEGEOMETRY_H
