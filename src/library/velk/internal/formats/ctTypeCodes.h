// The facts of each voxel type of CT files, in one table that the CT and RAW code, the
// throwing loaders and the slice streams all read, each row mapped onto the public
// velk::VoxelType (voxelType.h).
#ifndef VELK_INTERNAL_FORMATS_CTTYPECODES_H
#define VELK_INTERNAL_FORMATS_CTTYPECODES_H

#include <cstddef>
#include <type_traits>

#include <velk/voxelType.h>

namespace velk {
namespace internal {

// How a plain whole-volume reader allocates its buffer (slice buffers are malloc'ed
// for every type, with the same spare byte).
enum class VolumeBuffer {
  Malloc,           // malloc (huge-page aligned when large); release with free
  MallocSpareByte,  // as Malloc with one spare byte after the voxels, set to 0
  ArrayNew          // new T[n]; release with delete[]; std::bad_alloc on failure
};

struct CTVoxelType {
  unsigned char code;   // CT type code (byte 7 of the header)
  int dataType;         // 1..5, as readCTImageHeader reports it
  std::size_t width;    // bytes per voxel
  bool swaps;           // CT files store it big-endian: exchanged to and from host order
  VolumeBuffer buffer;  // the plain whole-volume reader's allocation
  ::velk::VoxelType voxel;
};

inline constexpr CTVoxelType kVoxelTypes[] = {
    {0xFF, 1, 1, false, VolumeBuffer::Malloc, ::velk::VoxelType::UInt8},
    {0xFE, 2, 2, true, VolumeBuffer::MallocSpareByte, ::velk::VoxelType::UInt16},
    {0xF3, 3, 4, false, VolumeBuffer::Malloc, ::velk::VoxelType::UInt32},
    {0xF2, 4, 4, false, VolumeBuffer::ArrayNew, ::velk::VoxelType::Float32},
    {0xF1, 5, 8, false, VolumeBuffer::ArrayNew, ::velk::VoxelType::Float64},
};
inline constexpr int kCTVoxelTypeCount = sizeof kVoxelTypes / sizeof kVoxelTypes[0];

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
constexpr const CTVoxelType& voxelType() {
  static_assert(voxelTypeIndex<T>() >= 0, "not a voxel type of the volume files");
  static_assert(kVoxelTypes[voxelTypeIndex<T>()].width == sizeof(T), "table and type disagree");
  return kVoxelTypes[voxelTypeIndex<T>()];
}

// The row of a CT type code, or null for an unknown code.
constexpr const CTVoxelType* voxelTypeOfCode(unsigned char code) {
  for (const CTVoxelType& type : kVoxelTypes)
    if (type.code == code) return &type;
  return nullptr;
}

// The row of a dataType 1..5, or null.
constexpr const CTVoxelType* voxelTypeOfDataType(int dataType) {
  return dataType >= 1 && dataType <= kCTVoxelTypeCount ? &kVoxelTypes[dataType - 1] : nullptr;
}

// The row of a public voxel type, or null for a type CT files cannot hold (the signed
// integers).
constexpr const CTVoxelType* voxelTypeOfVoxel(::velk::VoxelType voxel) {
  for (const CTVoxelType& type : kVoxelTypes)
    if (type.voxel == voxel) return &type;
  return nullptr;
}

// Calls visit(T{}) with a value of the C++ voxel type of `type` and returns its result;
// unlike velk::visit, only the five CT types are instantiated.
template <class Visit>
decltype(auto) visitVoxelType(const CTVoxelType& type, Visit&& visit) {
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

#endif  // VELK_INTERNAL_FORMATS_CTTYPECODES_H
