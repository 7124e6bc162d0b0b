// Conversions between velk's buffers and numpy arrays for the Python module.
//
// Arrays handed to Python keep the library's buffer: their base is a capsule that owns
// whatever holds the buffer (a share of an ImageC, a moved std::vector), so that the
// buffer is released with its own deallocation when the last array over it goes.
#ifndef VELK_PYTHON_ARRAYS_H
#define VELK_PYTHON_ARRAYS_H

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <velk/ImageC.h>
#include <velk/neighborhoodTools.h>
#include <velk/numeric_array.h>
#include <velk/volumeGeometry.h>
#include <velk/volumeReader.h>
#include <velk/voxelType.h>

namespace velk_python {

namespace py = pybind11;

// A capsule that deletes `owner` when it goes; `owner` is deleted also when the capsule
// cannot be made.
template <class Owner>
py::capsule capsuleOwning(std::unique_ptr<Owner> owner) {
  py::capsule capsule(owner.get(), [](void* p) { delete static_cast<Owner*>(p); });
  owner.release();
  return capsule;
}

// A new array (dimZ, dimY, dimX) of zeros.
py::array zeros(const velk::numeric_array<int, 3>& dim, const py::dtype& dtype);

// The array (dimZ, dimY, dimX) over the voxels of `image`, without a copy; the capsule
// holds a share of the image's buffer. `dtype` reads the voxels as another type of the
// same width (the 32-bit labels as int32); the image's own type by default.
template <class T>
py::array arrayOfImage(const velk::ImageC<T>& image, py::dtype dtype = py::dtype::of<T>()) {
  const auto& dim = image.dim();
  if (image.data() == nullptr) return zeros(dim, dtype);  // no voxels
  std::vector<py::ssize_t> shape{dim[2], dim[1], dim[0]};
  py::capsule base = capsuleOwning(std::make_unique<velk::ImageC<T>>(image));
  return py::array(dtype, shape, {}, image.data(), base);
}

// The array of `values` (shape (values.size(), columns)), without a copy: the vector is
// moved into the capsule. Item type V must be `columns` values of type T.
template <class T, class V, class Allocator>
py::array arrayOfRows(std::vector<V, Allocator>&& values, py::ssize_t columns) {
  static_assert(std::is_trivially_copyable<V>::value && sizeof(V) % sizeof(T) == 0,
                "rows are read as plain values");
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(values.size()), columns};
  auto owner = std::make_unique<std::vector<V, Allocator>>(std::move(values));
  const T* data = reinterpret_cast<const T*>(owner->data());
  py::capsule base = capsuleOwning(std::move(owner));
  return py::array(py::dtype::of<T>(), std::move(shape), {}, data, base);
}

// A path given as str, bytes or os.PathLike, encoded as os.fsencode encodes it. TypeError
// for another type, ValueError for a str the file system's encoding cannot encode (a
// lone surrogate) or a path with an embedded null byte, each naming `what`.
std::string pathOf(const py::object& path, const char* what = "path");

// A reader of the volume file at `path`: the format of its extension (velk::openVolume),
// CT for a name of no known format; `volume` as velk::OpenOptions::volume. Throws
// velk::FileError; call without the GIL.
std::unique_ptr<velk::SliceReader> openByName(const std::string& path, int volume = -1,
                                              int level = 0);

// Voxel sizes (x, y, z) as a Python tuple of floats, and back.
py::tuple voxelSizeTuple(const velk::numeric_array<float, 3>& size);
velk::numeric_array<float, 3> voxelSizeOf(const py::object& size);

// A volume's geometry as velk.Volume holds it: origin (x, y, z), a tuple of floats (mm),
// and direction, a 3 x 3 tuple of rows (direction[r][c] = component r of axis c), LPS.
py::tuple originTuple(const velk::VolumeGeometry& geometry);
py::tuple directionTuple(const velk::VolumeGeometry& geometry);

// Dimensions (dimX, dimY, dimZ) of a (z, y, x) array; ValueError when it is not 3-D or a
// dimension exceeds what an int counts.
velk::numeric_array<int, 3> dimensionsOf(const py::array& array, const char* what);

// The numpy dtype of a voxel type.
py::dtype dtypeOf(velk::VoxelType type);
// The voxel type of a numpy dtype in host byte order; false for any other dtype.
bool voxelTypeOf(const py::dtype& dtype, velk::VoxelType* type);
// The voxel types of CT's dataType 1..5 (CTImage.h's table), in that order.
inline constexpr velk::VoxelType kCTVoxelTypes[] = {
    velk::VoxelType::UInt8, velk::VoxelType::UInt16, velk::VoxelType::UInt32,
    velk::VoxelType::Float32, velk::VoxelType::Float64};
// velk's CT dataType 1..5 of a numpy dtype (uint8, uint16, uint32, float32, float64 in
// host byte order), or 0 for any other.
int dataTypeOf(const py::dtype& dtype);
// The numpy dtype of CT dataType 1..5.
py::dtype dtypeOf(int dataType);
// Whether C++ voxel type T is one of the five CT voxel types.
template <class T>
constexpr bool isCTVoxel() {
  for (velk::VoxelType type : kCTVoxelTypes)
    if (type == velk::voxelTypeOf<T>()) return true;
  return false;
}
// The name of a dtype ("uint16", ">u2") for messages.
std::string nameOf(const py::dtype& dtype);
// "uint8, uint16, uint32, float32 or float64" for messages.
extern const char* const kVoxelTypeNames;

// A RAW voxel type: uint8, int8, uint16 or int16, with the byte order of the file.
struct RawType {
  int bytes = 1;          // 1 or 2
  bool isSigned = false;  // int8, int16
  bool swap = false;      // the file's 16-bit voxels are in the other byte order
  py::dtype dtype;        // the voxels' dtype in host order
};
// The RAW type of `dtype` stored in `byteOrder` ("=", "<", ">", "native", "little",
// "big"; a dtype with an explicit order, '>u2', gives it too). TypeError for another
// dtype, ValueError for another byte order or one that contradicts the dtype's.
RawType rawTypeOf(const py::object& dtype, const std::string& byteOrder);

// The neighbourhood of an int 6, 18 or 26 (numpy's integers too), or of a 3 × 3 × 3
// array indexed [z][y][x] whose non-zero cells are the neighbours (scipy's `structure`);
// ValueError for anything else.
velk::Neighborhood neighborhoodOf(const py::object& connectivity);

// `array` as a C-contiguous array: itself when it is one, else one copy.
py::array contiguous(const py::array& array);

// An image over the voxels of the C-contiguous 3-D array `array` (shape (z, y, x)) read
// as T, without a copy: `array` keeps the voxels alive and must outlive the image, and
// T must be as wide as its items. ValueError naming `what` for an array that is not 3-D.
template <class T>
velk::ImageC<T> borrowedImage(const py::array& array, const char* what,
                              const velk::numeric_array<float, 3>& voxelSize = {1.f, 1.f, 1.f}) {
  const velk::numeric_array<int, 3> dim = dimensionsOf(array, what);
  velk::ImageC<T> image;
  image.init(array.size() > 0 ? static_cast<T*>(const_cast<void*>(array.data())) : nullptr, dim,
             voxelSize, velk::Allocation::Borrowed);
  return image;
}

}  // namespace velk_python

#endif  // VELK_PYTHON_ARRAYS_H
