/// \file
/// The voxel image: dimensions, voxel sizes and a reference-counted voxel buffer.
#ifndef VELK_IMAGEC_H
#define VELK_IMAGEC_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <boost/checked_delete.hpp>
#include <boost/shared_array.hpp>

#include <velk/export.h>
#include <velk/numeric_array.h>

namespace velk {

/// How a buffer handed to ImageC::init was allocated, and so how it is released.
enum class Allocation {
  ArrayNew,  ///< new T[n]; released with delete[]
  Malloc,    ///< malloc, calloc or posix_memalign; released with free
  Borrowed   ///< not released by the image: the caller keeps the buffer alive as long as
             ///< any copy of the image holds it (a buffer of another library, for instance)
};

/// A volume of dimX·dimY·dimZ voxels of type T, stored slice after slice:
/// slice z is the block of dimX·dimY voxels starting at element z·dimX·dimY.
/// Copies share the voxel buffer; the last holder releases it.
template <class T>
class ImageC {
 public:
  /// No buffer, dimensions (0, 0, 0), voxel sizes (0, 0, 0).
  ImageC() = default;

  /// A new image of `dim` voxels (x, y, z), every voxel 0, with the given voxel sizes;
  /// the image owns its buffer. Throws std::invalid_argument("Negative dimension") for a
  /// dimension below 0 and std::bad_alloc when the buffer cannot be allocated.
  static ImageC zeros(const numeric_array<int, 3>& dim, const numeric_array<float, 3>& voxelSize) {
    if (dim[0] < 0 || dim[1] < 0 || dim[2] < 0) throw std::invalid_argument("Negative dimension");
    const std::size_t slice = std::size_t(dim[0]) * std::size_t(dim[1]);  // below 2^62
    if (dim[2] != 0 && slice > SIZE_MAX / std::size_t(dim[2])) throw std::bad_alloc();
    const std::size_t count = slice * std::size_t(dim[2]);
    ImageC image;
    if constexpr (std::is_arithmetic<T>::value) {
      // calloc checks count·sizeof(T) for overflow, and large blocks come from the
      // kernel already zero, untouched until used.
      T* data = static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
      if (data == nullptr) throw std::bad_alloc();
      image.init(data, dim, voxelSize, Allocation::Malloc);
    } else {
      image.init(new T[count](), dim, voxelSize);
    }
    return image;
  }

  /// Takes ownership of `data` (which may be null: the image then has no buffer) and
  /// replaces the dimensions and voxel sizes. The image's share of its previous buffer
  /// is dropped; that buffer is released if no other copy holds it. Passing the buffer
  /// the image already holds only replaces dimensions and sizes. Nothing is validated:
  /// the caller guarantees that `data` holds dim[0]·dim[1]·dim[2] voxels. If the count
  /// block cannot be allocated, `data` is released (unless borrowed) and std::bad_alloc
  /// propagates; the image then keeps its previous state.
  ///
  /// **`allocation` must say how `data` was allocated. The buffers of the plain readers
  /// of CTImage.h and RAWImage.h (readCTImage8, readRawImage16, every slice reader, ...)
  /// come from malloc, except those of readCTImageFloat and readCTImageDouble: pass
  /// Allocation::Malloc for them. With the default, ArrayNew, a malloc'ed buffer is
  /// released with delete[], which is undefined behaviour.**
  void init(T* data, const numeric_array<int, 3>& dim, const numeric_array<float, 3>& voxelSize,
            Allocation allocation = Allocation::ArrayNew) {
    if (data == nullptr) {
      _data.reset();
    } else if (data != _data.get()) {
      if (allocation == Allocation::Malloc)
        boost::shared_array<T>(data, FreeDeleter()).swap(_data);
      else if (allocation == Allocation::Borrowed)
        boost::shared_array<T>(data, NoDeleter()).swap(_data);
      else
        boost::shared_array<T>(data, boost::checked_array_deleter<T>()).swap(_data);
    }
    _dim = dim;
    _voxelSize = voxelSize;
  }

  /// Voxels along x, y and z.
  const numeric_array<int, 3>& dim() const { return _dim; }
  /// Voxel sizes x, y and z, mm.
  const numeric_array<float, 3>& voxelSize() const { return _voxelSize; }
  /// The first voxel, or nullptr when the image has no buffer.
  T* data() const { return _data.get(); }
  /// dim[0]·dim[1]·dim[2], the number of voxels the buffer holds; 0 when a dimension is
  /// 0 or negative.
  std::size_t voxelCount() const {
    if (_dim[0] <= 0 || _dim[1] <= 0 || _dim[2] <= 0) return 0;
    return std::size_t(_dim[0]) * std::size_t(_dim[1]) * std::size_t(_dim[2]);
  }
  /// The voxel at (x, y, z), each from 0 to its dimension - 1; not range-checked (like
  /// data()[i]), and only for an image with a buffer.
  T& operator()(int x, int y, int z) const {
    const std::size_t row = std::size_t(z) * std::size_t(_dim[1]) + std::size_t(y);
    return _data.get()[row * std::size_t(_dim[0]) + std::size_t(x)];
  }
  /// The number of images holding the buffer; 0 without a buffer.
  long useCount() const { return _data ? _data.use_count() : 0; }

 private:
  struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
  };
  struct NoDeleter {
    void operator()(T*) const {}
  };

  numeric_array<int, 3> _dim;
  numeric_array<float, 3> _voxelSize;
  boost::shared_array<T> _data;
};

/// The axes of an image, consecutive from 0.
enum ImageAxis { XAxis = 0, YAxis = 1, ZAxis = 2 };

/// Prefix increment: stores and returns the next axis value. No wrap-around:
/// incrementing ZAxis gives the value 3, past the last axis.
VELK_API ImageAxis operator++(ImageAxis& axis);

}  // namespace velk

#endif  // VELK_IMAGEC_H
