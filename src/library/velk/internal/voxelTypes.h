// The facts of each voxel type of the volume files, in one table that the CT and RAW
// code, the throwing loaders and the slice streams all read.
#ifndef VELK_INTERNAL_VOXELTYPES_H
#define VELK_INTERNAL_VOXELTYPES_H

#include <cstddef>
#include <type_traits>

namespace velk {
namespace internal {

// How a plain whole-volume reader allocates its buffer (slice buffers are malloc'ed
// for every type, with the same spare byte).
enum class VolumeBuffer {
  Malloc,           // malloc (huge-page aligned when large); release with free
  MallocSpareByte,  // as Malloc with one spare byte after the voxels, set to 0
  ArrayNew          // new T[n]; release with delete[]; std::bad_alloc on failure
};

struct VoxelType {
  unsigned char code;   // CT type code (byte 7 of the header)
  int dataType;         // 1..5, as readCTImageHeader reports it
  std::size_t width;    // bytes per voxel
  bool swaps;           // CT files store it big-endian: exchanged to and from host order
  VolumeBuffer buffer;  // the plain whole-volume reader's allocation
};

inline constexpr VoxelType kVoxelTypes[] = {
    {0xFF, 1, 1, false, VolumeBuffer::Malloc},          // unsigned 8-bit
    {0xFE, 2, 2, true, VolumeBuffer::MallocSpareByte},  // unsigned 16-bit
    {0xF3, 3, 4, false, VolumeBuffer::Malloc},          // unsigned 32-bit
    {0xF2, 4, 4, false, VolumeBuffer::ArrayNew},        // float
    {0xF1, 5, 8, false, VolumeBuffer::ArrayNew},        // double
};
inline constexpr int kVoxelTypeCount = sizeof kVoxelTypes / sizeof kVoxelTypes[0];

// The row of C++ voxel type T (index dataType − 1), -1 for any other T.
template <class T>
constexpr int voxelTypeIndex() {
  using U = std::remove_cv_t<T>;
  if (std::is_same_v<U, unsigned char>) return 0;
  if (std::is_same_v<U, unsigned short>) return 1;
  if (std::is_same_v<U, unsigned int>) return 2;
  if (std::is_same_v<U, float>) return 3;
  if (std::is_same_v<U, double>) return 4;
  return -1;
}

template <class T>
constexpr const VoxelType& voxelType() {
  static_assert(voxelTypeIndex<T>() >= 0, "not a voxel type of the volume files");
  static_assert(kVoxelTypes[voxelTypeIndex<T>()].width == sizeof(T), "table and type disagree");
  return kVoxelTypes[voxelTypeIndex<T>()];
}

// The row of a CT type code, or null for an unknown code.
constexpr const VoxelType* voxelTypeOfCode(unsigned char code) {
  for (const VoxelType& type : kVoxelTypes)
    if (type.code == code) return &type;
  return nullptr;
}

// The row of a dataType 1..5, or null.
constexpr const VoxelType* voxelTypeOfDataType(int dataType) {
  return dataType >= 1 && dataType <= kVoxelTypeCount ? &kVoxelTypes[dataType - 1] : nullptr;
}

// Calls visit(T{}) with a value of the C++ voxel type of `type` and returns its result.
template <class Visit>
decltype(auto) visitVoxelType(const VoxelType& type, Visit&& visit) {
  switch (type.dataType) {
    case 1:
      return visit(static_cast<unsigned char>(0));
    case 2:
      return visit(static_cast<unsigned short>(0));
    case 3:
      return visit(0u);
    case 4:
      return visit(0.0f);
    default:
      return visit(0.0);
  }
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_VOXELTYPES_H
