// NIfTI headers are read field by field at their byte offsets (no struct is overlaid on
// the bytes), in the byte order that makes sizeof_hdr 348 or 540. Geometry is kept in
// LPS: NIfTI's RAS rows x and y change sign on the way in and out.
#include "internal/formats/nifti.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/formats/gzip.h"
#include "internal/formats/rawBlock.h"

namespace velk {
namespace internal {

namespace {

// Pairs a NIfTI datatype code with the voxel type it stands for. The table is searched by code
// when parsing and by type when writing.
struct TypeCode {
  int code;
  VoxelType type;
};
constexpr TypeCode kTypeCodes[] = {
    {2, VoxelType::UInt8},    {256, VoxelType::Int8},   {512, VoxelType::UInt16},
    {4, VoxelType::Int16},    {768, VoxelType::UInt32}, {8, VoxelType::Int32},
    {16, VoxelType::Float32}, {64, VoxelType::Float64},
};

// Returns 0 for a type without a row; niftiHeaderOf turns that into a WrongType error before a
// header is built.
int codeOf(VoxelType type) {
  for (const TypeCode& row : kTypeCodes)
    if (row.type == type) return row.code;
  return 0;
}

// Fields of a header in its own byte order.
class Fields {
 public:
  // Keeps only the pointer, so the bytes must outlive the object. get() does not check bounds: the
  // caller must first make sure the header is long enough for its version.
  Fields(const unsigned char* bytes, bool swap) : _bytes(bytes), _swap(swap) {}
  template <class T>
  T get(std::size_t offset) const {
    // Copying through a byte array lets a field lie at any alignment and lets its bytes be
    // reversed before they are seen as a T. A swapped float is thus never handled as a float
    // value.
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, _bytes + offset, sizeof(T));
    if (_swap) std::reverse(raw, raw + sizeof(T));
    T value;
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }

 private:
  const unsigned char* _bytes;
  bool _swap;
};

// Writes in host byte order into a string that must already reach offset + sizeof(T). Callers
// spell out T, because it decides how many bytes of the header are overwritten.
template <class T>
void put(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(&bytes[offset], &value, sizeof(T));
}

// Offsets of the fields whose place differs between the versions.
struct Layout {
  // The two constants below are filled by position, so their numbers must follow this member
  // order: 40 is dim, 76 pixdim, and so on.
  std::size_t dim, pixdim, voxOffset, slope, inter, qformCode, sformCode, quatern, qoffset, srow,
      units, datatype, bitpix;
  bool wide;  // 64-bit integers and doubles (NIfTI-2) rather than 16-bit and floats
};
constexpr Layout kLayout1{40, 76, 108, 112, 116, 252, 254, 256, 268, 280, 123, 70, 72, false};
constexpr Layout kLayout2{16, 104, 168, 176, 184, 344, 348, 352, 376, 400, 500, 12, 14, true};

using Matrix = std::array<std::array<double, 3>, 3>;

// The rotation of unit quaternion (a, b, c, d), a = sqrt(1 - b² - c² - d²); (b, c, d)
// longer than 1 is taken as its unit vector with a = 0.
Matrix rotationOf(double b, double c, double d) {
  // The inputs must be finite, which parseNiftiHeader checks. Example: (0, 0, 1) gives a = 0 and
  // the matrix diag(-1, -1, 1), a half turn about z.
  const double squares = b * b + c * c + d * d;
  if (squares > 1.0) {
    const double norm = std::sqrt(squares);
    b /= norm, c /= norm, d /= norm;
  }
  // Rounding can bring the sum just above 1, above all after the scaling; max keeps the square
  // root from becoming NaN.
  const double a = std::sqrt(std::max(0.0, 1.0 - (b * b + c * c + d * d)));
  return {{{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
           {2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b)},
           {2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - c * c - b * b}}};
}

// The quaternion (b, c, d), a >= 0, of rotation r.
std::array<double, 3> quaternionOf(const Matrix& r) {
  // r must be a proper rotation, so niftiHeaderBytes takes a reflection out first. The branches
  // divide by a quantity built on a large component, which avoids a near-zero divisor. diag(-1,
  // -1, 1) has trace -1 and reaches the last branch: s = 4, d = 1, a = 0.
  const double trace = r[0][0] + r[1][1] + r[2][2];
  double a, b, c, d;
  if (trace > 0) {
    const double s = 0.5 / std::sqrt(trace + 1.0);
    a = 0.25 / s;
    b = (r[2][1] - r[1][2]) * s;
    c = (r[0][2] - r[2][0]) * s;
    d = (r[1][0] - r[0][1]) * s;
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
    a = (r[2][1] - r[1][2]) / s;
    b = 0.25 * s;
    c = (r[0][1] + r[1][0]) / s;
    d = (r[0][2] + r[2][0]) / s;
  } else if (r[1][1] > r[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
    a = (r[0][2] - r[2][0]) / s;
    b = (r[0][1] + r[1][0]) / s;
    c = 0.25 * s;
    d = (r[1][2] + r[2][1]) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
    a = (r[1][0] - r[0][1]) / s;
    b = (r[0][2] + r[2][0]) / s;
    c = (r[1][2] + r[2][1]) / s;
    d = 0.25 * s;
  }
  // A quaternion and its negative are the same rotation. The file stores only b, c and d, and
  // readers take a as the non-negative root, so the sign must be settled here.
  if (a < 0) b = -b, c = -c, d = -d;
  return {b, c, d};
}

// Expanded along the first row. For an orthonormal matrix the result is close to 1 or -1, and the
// sign tells whether the axes are mirrored.
double determinant(const Matrix& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Compares the dot products of all column pairs with the identity, to within 1e-5. The negated <
// makes a NaN fail as well.
bool orthonormal(const Matrix& m) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double dot = 0;
      for (int r = 0; r < 3; ++r) dot += m[r][i] * m[r][j];
      if (!(std::fabs(dot - (i == j ? 1.0 : 0.0)) < 1e-5)) return false;
    }
  return true;
}

// RAS <-> LPS: rows x and y change sign (its own inverse).
void flipXY(Matrix& direction, std::array<double, 3>& origin) {
  // Changes both arguments in place. Negating two rows leaves the determinant as it was, so
  // handedness is the same in RAS and LPS.
  for (int r = 0; r < 2; ++r) {
    origin[r] = -origin[r];
    for (int c = 0; c < 3; ++c) direction[r][c] = -direction[r][c];
  }
}

}  // namespace

NiftiHeader parseNiftiHeader(const unsigned char* bytes, std::size_t size,
                             const std::string& path) {
  const char* name = path.c_str();
  // This size test covers the version 1 header only. The version 2 branch repeats it with the
  // larger size before a field beyond that is read.
  if (size < kNifti1HeaderBytes) fail(FileErrorKind::TooShort, path, "File %s is too short", name);
  std::int32_t sizeofHdr;
  std::memcpy(&sizeofHdr, bytes, 4);
  const std::int32_t swapped =
      static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(sizeofHdr)));
  NiftiHeader header;
  bool swap;
  // sizeof_hdr serves as the byte order mark: 348 is 0x0000015C, and a file of the other order
  // shows it as 0x5C010000. `swap` is set in both accepting branches.
  if (sizeofHdr == 348 || swapped == 348) {
    swap = sizeofHdr != 348;
  } else if (sizeofHdr == 540 || swapped == 540) {
    swap = sizeofHdr != 540;
    header.version = 2;
    if (size < kNifti2HeaderBytes)
      fail(FileErrorKind::TooShort, path, "File %s is too short", name);
  } else {
    fail(FileErrorKind::BadHeader, path, "File %s is not a NIfTI file (sizeof_hdr %d)", name,
         static_cast<int>(sizeofHdr));
  }
  const Fields f(bytes, swap);
  const Layout& at = header.version == 1 ? kLayout1 : kLayout2;
  if (header.version == 1) {
    // Comparing four bytes includes the terminating NUL. "ni1" is tested first so that a header of
    // a pair gets its own message rather than the general one.
    if (std::memcmp(bytes + 344, "ni1", 4) == 0)
      fail(FileErrorKind::BadHeader, path,
           "File %s is the header of a NIfTI pair (magic \"ni1\"): velk reads single files", name);
    if (std::memcmp(bytes + 344, "n+1", 4) != 0)
      fail(FileErrorKind::BadHeader, path, "File %s: NIfTI-1 magic is not \"n+1\"", name);
  } else if (std::memcmp(bytes + 4, "n+2", 4) != 0) {
    fail(FileErrorKind::BadHeader, path, "File %s: NIfTI-2 magic is not \"n+2\"", name);
  }
  // Reads a field that is 16 bits wide in version 1 and 64 in version 2. Datatype, bitpix and the
  // form codes have other widths and must not go through it.
  auto integer = [&](std::size_t offset) -> long long {
    return at.wide ? f.get<std::int64_t>(offset) : f.get<std::int16_t>(offset);
  };
  auto real = [&](std::size_t offset) -> double {
    return at.wide ? f.get<double>(offset) : f.get<float>(offset);
  };
  const std::size_t integerBytes = at.wide ? 8 : 2, realBytes = at.wide ? 8 : 4;

  VolumeDescription& d = header.description;
  // The file is little-endian when exactly one of "host is little" and "bytes are swapped" holds:
  // a little host that swaps is reading a big-endian file.
  d.byteOrder = (hostEndian() == Endian::Little) != swap ? Endian::Little : Endian::Big;
  const long long rank = integer(at.dim);
  if (rank < 1 || rank > 7)
    fail(FileErrorKind::BadHeader, path, "File %s: dim[0] = %lld is outside 1..7", name, rank);
  int dims[3];
  for (int i = 1; i <= 3; ++i) {
    // Dimensions beyond the rank are not read but taken as 1, so a rank 2 image becomes a volume
    // with one slice whatever dim[3] contains.
    const long long n = i <= rank ? integer(at.dim + integerBytes * i) : 1;
    if (n < 1 || n > INT_MAX)
      fail(FileErrorKind::InvalidDimensions, path, "File %s: dim[%d] = %lld is outside 1..%d", name,
           i, n, INT_MAX);
    dims[i - 1] = static_cast<int>(n);
  }
  long long volumes = 1;
  for (int i = 4; i <= rank; ++i) {
    const long long n = integer(at.dim + integerBytes * i);
    // Dividing before multiplying keeps the product within int: with 100000 volumes so far, the
    // next factor may be at most 21474.
    if (n < 1 || n > INT_MAX / volumes)
      fail(FileErrorKind::InvalidDimensions, path,
           "File %s: dim[%d] = %lld makes a series of more than 1..%d volumes", name, i, n,
           INT_MAX);
    volumes *= n;
  }
  header.description.volumes = static_cast<int>(volumes);
  d.dimX = dims[0];
  d.dimY = dims[1];
  d.dimZ = dims[2];

  const int code = f.get<std::int16_t>(at.datatype);
  const TypeCode* type = nullptr;
  for (const TypeCode& row : kTypeCodes)
    if (row.code == code) type = &row;
  if (type == nullptr)
    fail(FileErrorKind::WrongType, path, "File %s: NIfTI datatype %d is not a voxel type of velk",
         name, code);
  d.type = type->type;
  const int bitpix = f.get<std::int16_t>(at.bitpix);
  // bitpix repeats what the datatype already says, so a mismatch means that one of the two cannot
  // be relied on.
  if (bitpix != 8 * voxelWidth(d.type))
    fail(FileErrorKind::BadHeader, path, "File %s: bitpix %d does not match datatype %d", name,
         bitpix, code);

  // pixdim[0] is kept for its sign, which the qform needs further down. The three sizes lose their
  // sign, and a zero or non-finite one becomes 1; they hold unless a usable sform replaces them.
  double pixdim[4];
  for (int i = 0; i < 4; ++i) pixdim[i] = real(at.pixdim + realBytes * i);
  for (int i = 1; i <= 3; ++i) {
    const double s = std::fabs(pixdim[i]);
    if (std::isfinite(s) && s > std::numeric_limits<float>::max())
      fail(FileErrorKind::BadHeader, path, "File %s: pixdim[%d] %g is beyond a float voxel size",
           name, i, s);
    d.voxelSize[i - 1] = std::isfinite(s) && s > 0 ? static_cast<float>(s) : 1.f;
  }

  // A float in version 1 but a 64-bit integer in version 2, so real() does not fit.
  const double offset =
      at.wide ? static_cast<double>(f.get<std::int64_t>(at.voxOffset)) : f.get<float>(at.voxOffset);
  const double least = header.version == 1 ? kNifti1HeaderBytes : kNifti2HeaderBytes;
  // The negated condition also refuses NaN. The upper bound lies below 2^63, so the cast that
  // follows is defined and chooseVolume can subtract the offset from 2^63.
  if (!(offset >= least && offset < 9.0e18 && offset == std::floor(offset)))
    fail(FileErrorKind::BadHeader, path,
         "File %s: vox_offset %g is not a whole byte after the header", name, offset);
  header.voxOffset = static_cast<std::uint64_t>(offset);

  const double slope = real(at.slope), inter = real(at.inter);
  // A zero or non-finite slope means no scaling: the intercept is then ignored too and the
  // description keeps its initial values.
  if (std::isfinite(slope) && slope != 0) {
    d.slope = slope;
    d.intercept = std::isfinite(inter) ? inter : 0.0;
  }

  // Geometry, in RAS until the end.
  const int sform = at.wide ? f.get<std::int32_t>(at.sformCode) : f.get<std::int16_t>(at.sformCode);
  const int qform = at.wide ? f.get<std::int32_t>(at.qformCode) : f.get<std::int16_t>(at.qformCode);
  // Stays in use when neither form is usable. As it is meant in RAS, the flip at the end turns it
  // into diag(-1, -1, 1) in LPS.
  Matrix direction{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  std::array<double, 3> origin{0, 0, 0};
  bool placed = false;
  // The sform is tried first. A non-finite entry or a column of length zero leaves `placed` false,
  // and the qform gets its turn.
  if (sform > 0) {
    double m[3][4];
    bool finite = true;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) {
        m[r][c] = real(at.srow + realBytes * static_cast<std::size_t>(4 * r + c));
        finite = finite && std::isfinite(m[r][c]);
      }
    double norm[3];
    for (int c = 0; c < 3; ++c) {
      // A column's length is the voxel size along that axis and the rest is its direction: (0, 0,
      // -2) gives size 2 and direction (0, 0, -1).
      norm[c] = std::sqrt(m[0][c] * m[0][c] + m[1][c] * m[1][c] + m[2][c] * m[2][c]);
      finite = finite && norm[c] > 0 && std::isfinite(norm[c]);
    }
    for (int c = 0; c < 3 && finite; ++c)
      if (norm[c] > std::numeric_limits<float>::max())
        fail(FileErrorKind::BadHeader, path,
             "File %s: srow column %d of length %g is beyond a float voxel size", name, c, norm[c]);
    if (finite) {
      // The sizes from the matrix replace those from pixdim, so that direction and size together
      // reproduce srow. Shear between the columns is kept in the direction.
      for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) direction[r][c] = m[r][c] / norm[c];
        d.voxelSize[c] = static_cast<float>(norm[c]);
      }
      for (int r = 0; r < 3; ++r) origin[r] = m[r][3];
      placed = true;
    }
  }
  // The qform supplies only rotation and offset; the voxel sizes stay those of pixdim.
  if (!placed && qform > 0) {
    double q[3], o[3];
    bool finite = true;
    for (int i = 0; i < 3; ++i) {
      q[i] = real(at.quatern + realBytes * i);
      o[i] = real(at.qoffset + realBytes * i);
      finite = finite && std::isfinite(q[i]) && std::isfinite(o[i]);
    }
    if (finite) {
      direction = rotationOf(q[0], q[1], q[2]);
      // A quaternion cannot express a mirrored system, so a negative pixdim[0] says that the third
      // axis is reversed. niftiHeaderBytes writes the same convention.
      if (pixdim[0] < 0)
        for (int r = 0; r < 3; ++r) direction[r][2] = -direction[r][2];
      origin = {o[0], o[1], o[2]};
    }
  }
  // Done once, after the choice of form, so that the sform, the qform and the default all pass
  // through the same conversion.
  flipXY(direction, origin);
  // The flip makes -0 of 0; callers compare and print +0.
  for (int r = 0; r < 3; ++r) {
    origin[r] += 0.0;
    for (int c = 0; c < 3; ++c) direction[r][c] += 0.0;
  }
  d.geometry.direction = direction;
  d.geometry.origin = origin;
  // Called for its check alone; the returned byte count is dropped here and asked for again by
  // chooseVolume.
  requireVolumeBytes(path, d);
  return header;
}

std::string niftiHeaderBytes(const VolumeDescription& d) {
  // Version 1 stores dimensions in 16 signed bits, so one of 32768 or more switches the whole
  // header to version 2.
  const bool two = d.dimX > 32767 || d.dimY > 32767 || d.dimZ > 32767;
  const Layout& at = two ? kLayout2 : kLayout1;
  const std::size_t headerBytes = two ? kNifti2HeaderBytes : kNifti1HeaderBytes;
  // The four extra bytes tell whether extensions follow and stay zero, for none. The voxels thus
  // start at 348 + 4 = 352 or 540 + 4 = 544.
  const std::size_t offset = headerBytes + 4;
  std::string bytes(offset, '\0');
  put<std::int32_t>(bytes, 0, static_cast<std::int32_t>(headerBytes));
  // The narrowing to 16 bits loses nothing for the dimensions, because `two` is set as soon as one
  // of them would not fit.
  auto integer = [&](std::size_t field, long long value) {
    if (two)
      put<std::int64_t>(bytes, field, value);
    else
      put<std::int16_t>(bytes, field, static_cast<std::int16_t>(value));
  };
  auto real = [&](std::size_t field, double value) {
    value += 0.0;  // no negative zeros from the sign changes
    if (two)
      put<double>(bytes, field, value);
    else
      put<float>(bytes, field, static_cast<float>(value));
  };
  const std::size_t integerBytes = two ? 8 : 2, realBytes = two ? 8 : 4;
  // The rank is 3 and the remaining entries are 1, so one volume is described whatever d.volumes
  // says.
  const long long dims[8] = {3, d.dimX, d.dimY, d.dimZ, 1, 1, 1, 1};
  for (int i = 0; i < 8; ++i) integer(at.dim + integerBytes * i, dims[i]);
  put<std::int16_t>(bytes, at.datatype, static_cast<std::int16_t>(codeOf(d.type)));
  put<std::int16_t>(bytes, at.bitpix, static_cast<std::int16_t>(8 * voxelWidth(d.type)));

  // The RAS matrix: direction·diag(size), origin.
  Matrix ras = d.geometry.direction;
  std::array<double, 3> origin = d.geometry.origin;
  flipXY(ras, origin);
  double qfac = 1.0;
  // The copy may have its third column reversed for the quaternion; `ras` itself must keep the
  // true directions for the srow rows.
  Matrix rotation = ras;
  const bool rotates = orthonormal(ras);
  // Reversing one column makes a mirrored matrix a proper rotation, and qfac -1 records it. LPS
  // identity axes become diag(-1, -1, 1) in RAS, whose determinant is 1, so qfac stays 1.
  if (rotates && determinant(ras) < 0) {
    qfac = -1.0;
    for (int r = 0; r < 3; ++r) rotation[r][2] = -rotation[r][2];
  }
  const double pixdim[8] = {qfac, d.voxelSize[0], d.voxelSize[1], d.voxelSize[2], 1, 1, 1, 1};
  for (int i = 0; i < 8; ++i) real(at.pixdim + realBytes * i, pixdim[i]);
  if (two)
    put<std::int64_t>(bytes, at.voxOffset, static_cast<std::int64_t>(offset));
  else
    put<float>(bytes, at.voxOffset, static_cast<float>(offset));
  // Scaling is written as slope 1 and intercept 0, whatever d.slope and d.intercept hold.
  real(at.slope, 1.0);
  real(at.inter, 0.0);
  if (two)
    put<std::int32_t>(bytes, at.units, 2);  // millimetres
  else
    bytes[at.units] = 2;
  // Axes that are not orthonormal have no quaternion. The qform code is then 0 and its fields stay
  // zero, while the sform, written in both cases, carries the geometry.
  const int qformCode = rotates ? 1 : 0;
  if (two) {
    put<std::int32_t>(bytes, at.qformCode, qformCode);
    put<std::int32_t>(bytes, at.sformCode, 1);
  } else {
    put<std::int16_t>(bytes, at.qformCode, static_cast<std::int16_t>(qformCode));
    put<std::int16_t>(bytes, at.sformCode, 1);
  }
  if (rotates) {
    const std::array<double, 3> q = quaternionOf(rotation);
    for (int i = 0; i < 3; ++i) {
      real(at.quatern + realBytes * i, q[i]);
      real(at.qoffset + realBytes * i, origin[i]);
    }
  }
  // Direction times voxel size per column, with the origin as fourth entry: the form that
  // parseNiftiHeader takes apart again by column length.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      real(at.srow + realBytes * static_cast<std::size_t>(4 * r + c), ras[r][c] * d.voxelSize[c]);
    real(at.srow + realBytes * static_cast<std::size_t>(4 * r + 3), origin[r]);
  }
  if (two)
    std::memcpy(&bytes[4], "n+2\0\r\n\032\n", 8);
  else
    std::memcpy(&bytes[344], "n+1", 4);
  return bytes;
}

// ---- Readers and writers ------------------------------------------------------------

namespace {

// The common entry for the plain, gzip and layout paths: type and size are checked before any
// header bytes are made, so niftiHeaderBytes need not report errors itself.
std::string niftiHeaderOf(const std::string& path, const VolumeDescription& description) {
  if (codeOf(description.type) == 0)
    fail(FileErrorKind::WrongType, path, "NIfTI files cannot hold %s voxels",
         voxelTypeName(description.type));
  requireVolumeBytes(path, description);
  return niftiHeaderBytes(description);
}

// Reads .nii.gz: slices in order from one gzip stream, and blocks of slices at once
// through gunzipRange, on many threads for GzipWriter's data. A slice behind the
// stream comes, for GzipWriter's data, from the members that hold it, decoded whole
// and kept for the slices before it (so that reading backwards decodes each member
// once); for other data the stream restarts. The last slice's member is inflated to its
// end, to check it.
class NiftiGzReader final : public SliceReader {
 public:
  NiftiGzReader(const std::string& path, const NiftiHeader& header, FileGuard file,
                std::unique_ptr<GzipIndex> index)
      : SliceReader(path, header.description, 0),
        _file(std::move(file)),
        _stream(_file.get(), path),
        _index(std::move(index)),
        _voxOffset(header.voxOffset) {}

  void read(int z, void* out) override {
    requireSlices(z, 1);
    const std::uint64_t slice = info().sliceBytes();
    const std::uint64_t target = _voxOffset + static_cast<std::uint64_t>(z) * slice;
    // The stream serves forward reads, skipping over slices left out. readBehind does not touch
    // it, so a later forward read continues where the stream stood instead of starting again.
    if (_index && target < _stream.position())
      readBehind(target, static_cast<std::size_t>(slice), out);
    else
      readStream(target, static_cast<std::size_t>(slice), z + 1 == info().dimZ, out);
    // The bytes arrive in the file's order whichever way they were fetched, so the swap comes
    // after both paths.
    hostOrder(out, static_cast<std::size_t>(slice));
  }

  // Blocks from GzipWriter's data on many threads; from other data through the stream,
  // so that blocks read in order cost one pass.
  void readSlices(int first, int count, void* out) override {
    requireSlices(first, count);
    const std::size_t slice = info().sliceBytes();
    const std::size_t bytes = slice * static_cast<std::size_t>(count);
    const std::uint64_t skip = _voxOffset + static_cast<std::uint64_t>(first) * slice;
    // The indexed path leaves the position of _stream and the kept members as they are, so it can
    // be mixed with read().
    if (_index)
      _index->read(_file.get(), path(), skip, out, bytes);
    else
      readStream(skip, bytes, first + count == info().dimZ, out);
    hostOrder(out, bytes);
  }

 private:
  void hostOrder(void* out, std::size_t bytes) const {
    const int width = voxelWidth(info().type);
    if (info().byteOrder != hostEndian())
      swapBytes(out, bytes / static_cast<std::size_t>(width), width);
  }

  // `bytes` bytes from `target` on through the stream, restarted when it is past them;
  // with `last`, the member is then read to its end for its check.
  void readStream(std::uint64_t target, std::size_t bytes, bool last, void* out) {
    // Positions count uncompressed bytes. Without the rewind the unsigned difference below would
    // wrap to a huge skip.
    if (target < _stream.position()) _stream.rewind();
    _stream.skip(target - _stream.position());
    _stream.read(out, bytes);
    if (last) _stream.finishMember();
  }

  // `bytes` bytes from `target` on through the kept members, decoding the members that
  // hold them when those kept do not.
  void readBehind(std::uint64_t target, std::size_t bytes, void* out) {
    // Nothing is kept at first, so the first call always decodes. Later calls reuse the buffer
    // only when the whole range lies inside it.
    if (target < _keptStart || target + bytes > _keptStart + _kept.size()) {
      std::uint64_t start = 0, end = 0, last = 0;
      // A slice may cross members, so the start comes from its first byte and the end from its
      // last. With members 0..1000 and 1000..2000, 200 bytes from 900 give start 0 and end 2000;
      // `last` is not used further.
      _index->memberBounds(target, &start, &end);
      _index->memberBounds(target + bytes - 1, &last, &end);
      // Emptying first means that resize has no old bytes to carry over if it needs a larger
      // allocation.
      _kept.clear();
      _kept.resize(static_cast<std::size_t>(end - start));
      _keptStart = start;
      _index->read(_file.get(), path(), start, _kept.data(), _kept.size());
    }
    std::memcpy(out, _kept.data() + (target - _keptStart), bytes);
  }

  // Must be declared before _stream, which is constructed from _file.get(); members are
  // initialised in declaration order.
  FileGuard _file;
  GzipReader _stream;
  std::unique_ptr<GzipIndex> _index;  // null for data without GzipWriter's index
  std::uint64_t _voxOffset;
  std::vector<unsigned char> _kept;  // decoded members, from uncompressed byte _keptStart
  std::uint64_t _keptStart = 0;
};

class NiftiGzWriter final : public SliceWriter {
 public:
  NiftiGzWriter(const std::string& path, const VolumeDescription& d)
      : SliceWriter(path, d), _out(std::make_unique<ReplacingFile>(path)) {
    // The header goes through the same gzip stream as the voxels, ahead of them, so vox_offset
    // counts uncompressed bytes.
    const std::string header = niftiHeaderOf(path, d);
    _gzip = std::make_unique<GzipWriter>(_out->get(), path);
    _gzip->write(header.data(), header.size());
  }

  void write(const void* slice) override {
    if (!_out) fail(FileErrorKind::BadSlice, path(), "The slice stream is closed");
    if (_written == info().dimZ)
      fail(FileErrorKind::BadSlice, path(), "All %d slices of %s are written already", info().dimZ,
           path().c_str());
    // A failed write leaves the compressed stream in an unknown state, so both objects are dropped
    // and later calls report a closed stream. _written grows only after success.
    try {
      _gzip->write(slice, info().sliceBytes());
    } catch (...) {
      abort();
      throw;
    }
    ++_written;
  }

  void close() override {
    if (!_out) fail(FileErrorKind::BadSlice, path(), "The slice stream is closed");
    // Closing too early throws but leaves the stream open, so the remaining slices can still be
    // written and close() called again.
    if (_written != info().dimZ)
      fail(FileErrorKind::BadSlice, path(), "Only %d of the %d slices of %s are written", _written,
           info().dimZ, path().c_str());
    // Moving both into locals marks the stream closed even if finish or commit throws. `gzip` is
    // declared second and so destroyed first, while its file still exists.
    std::unique_ptr<ReplacingFile> out = std::move(_out);
    std::unique_ptr<GzipWriter> gzip = std::move(_gzip);
    // finish must precede commit, as the compressor may still have output to write to the file
    // being committed.
    gzip->finish();
    out->commit();
  }

  void abort() noexcept override {
    // The compressor uses the file handle of _out, so it goes first. Resetting empty pointers does
    // nothing, so a second abort is harmless.
    _gzip.reset();
    _out.reset();
  }

 private:
  std::unique_ptr<ReplacingFile> _out;
  std::unique_ptr<GzipWriter> _gzip;
  int _written = 0;
};

}  // namespace

namespace {

// Moves `header` to volume `volume` of its series (-1: the file must hold one volume):
// voxOffset then is that volume's first byte.
void chooseVolume(NiftiHeader& header, int volume, const std::string& path) {
  // `volume` may be negative only when there is no choice to make; a series is refused rather than
  // its first volume being taken.
  const int volumes = header.description.volumes;
  if (volume < 0) {
    if (volumes == 1) return;
    fail(FileErrorKind::BadHeader, path,
         "File %s is a series of %d volumes: choose one with the volume option (volume=k, "
         "0 <= k < %d)",
         path.c_str(), volumes, volumes);
  }
  if (volume >= volumes)
    fail(FileErrorKind::BadSlice, path, "Volume %d of %s is outside 0..%d", volume, path.c_str(),
         volumes - 1);
  const std::uint64_t bytes = requireVolumeBytes(path, header.description);
  const std::uint64_t limit = (std::uint64_t{1} << 63) - header.voxOffset;
  // Division avoids an overflowing product, and volume > 0 also keeps the divisor from being zero.
  // With offset 352 and volumes of 1000 bytes, volume 2 starts at 2352.
  if (volume > 0 && bytes > limit / static_cast<std::uint64_t>(volume))
    fail(FileErrorKind::InvalidDimensions, path, "File %s: volume %d starts beyond 2^63 bytes",
         path.c_str(), volume);
  header.voxOffset += bytes * static_cast<std::uint64_t>(volume);
}

}  // namespace

std::unique_ptr<SliceReader> openNifti(const std::string& path) {
  return openNiftiVolume(path, -1);
}

std::unique_ptr<SliceReader> openNiftiVolume(const std::string& path, int volume) {
  FileGuard file(openForReading(path.c_str()));
  // Sized for the larger header. A small version 1 file may give fewer bytes, which is an error
  // here only if ferror says so; parseNiftiHeader judges the length itself.
  unsigned char bytes[kNifti2HeaderBytes];
  const std::size_t got = std::fread(bytes, 1, sizeof bytes, file.get());
  if (got < sizeof bytes && std::ferror(file.get()) != 0) failRead(path, errno);
  NiftiHeader header = parseNiftiHeader(bytes, got, path);
  chooseVolume(header, volume, path);
  return std::make_unique<RawBlockReader>(path, header.description, header.voxOffset);
}

std::unique_ptr<SliceReader> openNiftiGz(const std::string& path) {
  return openNiftiGzVolume(path, -1);
}

std::unique_ptr<SliceReader> openNiftiGzVolume(const std::string& path, int volume) {
  FileGuard file(openForReading(path.c_str()));
  unsigned char bytes[kNifti2HeaderBytes];
  std::size_t got;
  {
    // In a scope of its own, so that this reader is gone before the index and the NiftiGzReader
    // work on the same file handle.
    GzipReader start(file.get(), path);
    got = start.readSome(bytes, sizeof bytes);
  }
  NiftiHeader header = parseNiftiHeader(bytes, got, path);
  chooseVolume(header, volume, path);
  // The uncompressed length up to the end of the chosen volume; it has to follow chooseVolume,
  // which moves voxOffset.
  const std::uint64_t needed = header.voxOffset + requireVolumeBytes(path, header.description);
  auto index = std::make_unique<GzipIndex>();
  // With an index the uncompressed length is known, so a short file is refused here, before a
  // slice is asked for. Without one only the rough estimate below is possible.
  if (index->build(file.get(), path, 0)) {
    const std::uint64_t total = index->total();
    if (total < needed)
      fail(FileErrorKind::Truncated, path, "File %s is truncated: %llu of %llu voxel bytes missing",
           path.c_str(), static_cast<unsigned long long>(needed - std::min(total, needed)),
           static_cast<unsigned long long>(needed - header.voxOffset));
  } else {
    // Deflate expands a byte to at most 1032: a header asking for more cannot be true.
    struct stat status;
    // Sizes mean something for regular files only, so others skip the test. Dividing avoids
    // overflow, and 1024 adds slack: 1000 compressed bytes pass for up to 2089799 needed bytes.
    if (fstat(fileno(file.get()), &status) == 0 && S_ISREG(status.st_mode) &&
        needed / 1032 > static_cast<std::uint64_t>(status.st_size) + 1024)
      fail(FileErrorKind::Truncated, path,
           "File %s is truncated: %llu compressed bytes cannot hold %llu voxel bytes", path.c_str(),
           static_cast<unsigned long long>(status.st_size),
           static_cast<unsigned long long>(needed - header.voxOffset));
    // A null index is what tells NiftiGzReader to use the stream for everything.
    index.reset();
  }
  return std::make_unique<NiftiGzReader>(path, header, std::move(file), std::move(index));
}

// niftiHeaderBytes writes in host order, and a reader derives the voxels' byte order from the
// header, so the data must be declared as hostEndian() too.
std::unique_ptr<SliceWriter> createNifti(const std::string& path, const VolumeDescription& d) {
  return std::make_unique<RawBlockWriter>(path, d,
                                          BlockLayout{niftiHeaderOf(path, d), "", hostEndian()});
}

std::unique_ptr<SliceWriter> createNiftiGz(const std::string& path, const VolumeDescription& d) {
  return std::make_unique<NiftiGzWriter>(path, d);
}

// The same header and byte order as createNifti, for callers that need the layout without a writer
// being made.
BlockLayout layoutNifti(const std::string& path, const VolumeDescription& d) {
  return BlockLayout{niftiHeaderOf(path, d), "", hostEndian()};
}

}  // namespace internal
}  // namespace velk
