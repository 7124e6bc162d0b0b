// The voxel image: dimensions, voxel sizes and a reference-counted voxel buffer.
#ifndef VELK_IMAGEC_H
#define VELK_IMAGEC_H

#include <cstdlib>

#include <boost/checked_delete.hpp>
#include <boost/shared_array.hpp>

#include <velk/export.h>
#include <velk/numeric_array.h>

namespace velk {

// How a buffer handed to ImageC::init was allocated, and so how it is released.
enum class Allocation {
  ArrayNew,  // new T[n]; released with delete[]
  Malloc,    // malloc, calloc or posix_memalign; released with free
  Borrowed   // not released by the image: the caller keeps the buffer alive as long as
             // any copy of the image holds it (a buffer of another library, for instance)
};

// A volume of dimX·dimY·dimZ voxels of type T, stored slice after slice:
// slice z is the block of dimX·dimY voxels starting at element z·dimX·dimY.
// Copies share the voxel buffer; the last holder releases it.
template <class T>
class ImageC {
 public:
  // No buffer, dimensions (0, 0, 0), voxel sizes (0, 0, 0).
  ImageC() = default;

  // Takes ownership of `data` (which may be null: the image then has no buffer) and
  // replaces the dimensions and voxel sizes. The image's share of its previous
  // buffer is dropped; that buffer is released if no other copy holds it.
  // Passing the buffer the image already holds only replaces dimensions and sizes.
  // Nothing is validated: the caller guarantees that `data` holds dim[0]·dim[1]·dim[2]
  // voxels. If the count block cannot be allocated, `data` is released (unless
  // borrowed) and std::bad_alloc propagates; the image then keeps its previous state.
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

  const numeric_array<int, 3>& dim() const { return _dim; }
  const numeric_array<float, 3>& voxelSize() const { return _voxelSize; }
  // The first voxel, or nullptr when the image has no buffer.
  T* data() const { return _data.get(); }
  // The number of images holding the buffer; 0 without a buffer.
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

// The axes of an image, consecutive from 0.
enum ImageAxis { XAxis = 0, YAxis = 1, ZAxis = 2 };

// Prefix increment: stores and returns the next axis value. No wrap-around:
// incrementing ZAxis gives the value 3, past the last axis.
VELK_API ImageAxis operator++(ImageAxis& axis);

}  // namespace velk

#endif  // VELK_IMAGEC_H
