/// \file
/// The voxel types velk holds in images and volume files, one table of their facts
/// (width, signedness, name) and `visit`, which calls a generic function with a value
/// of the C++ type of a VoxelType. File formats map their own type codes onto it.
#ifndef VELK_VOXELTYPE_H
#define VELK_VOXELTYPE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace velk {

/// In this order everywhere (the index of a VoxelType is its value).
enum class VoxelType { UInt8, Int8, UInt16, Int16, UInt32, Int32, Float32, Float64 };

/// One row of kVoxelTypeFacts: the facts of one voxel type.
struct VoxelTypeFacts {
  VoxelType type;    ///< the type the row describes
  int width;         ///< bytes per voxel: 1, 2, 4 or 8
  bool isSigned;     ///< two's complement, or floating point
  bool isFloat;      ///< IEEE 754 float or double
  const char* name;  ///< numpy's name: "uint8", "int8", ..., "float32", "float64"
};

/// The facts of every voxel type, indexed by the VoxelType's value.
inline constexpr VoxelTypeFacts kVoxelTypeFacts[] = {
    {VoxelType::UInt8, 1, false, false, "uint8"},   {VoxelType::Int8, 1, true, false, "int8"},
    {VoxelType::UInt16, 2, false, false, "uint16"}, {VoxelType::Int16, 2, true, false, "int16"},
    {VoxelType::UInt32, 4, false, false, "uint32"}, {VoxelType::Int32, 4, true, false, "int32"},
    {VoxelType::Float32, 4, true, true, "float32"}, {VoxelType::Float64, 8, true, true, "float64"},
};
/// The number of voxel types.
inline constexpr int kVoxelTypeCount = sizeof kVoxelTypeFacts / sizeof kVoxelTypeFacts[0];

/// The facts of `type` (which must be one of the enumerators).
constexpr const VoxelTypeFacts& facts(VoxelType type) {
  return kVoxelTypeFacts[static_cast<int>(type)];
}
/// Bytes per voxel of `type`.
constexpr int voxelWidth(VoxelType type) {
  return facts(type).width;
}
/// numpy's name of `type`: "uint8", ..., "float64".
constexpr const char* voxelTypeName(VoxelType type) {
  return facts(type).name;
}

/// The type called `name` ("uint8", ..., "float64"); false when no type has that name.
inline bool voxelTypeNamed(const std::string& name, VoxelType* type) {
  for (const VoxelTypeFacts& row : kVoxelTypeFacts)
    if (name == row.name) {
      *type = row.type;
      return true;
    }
  return false;
}

/// Whether C++ type T is a voxel type.
template <class T>
constexpr bool isVoxelType() {
  using U = std::remove_cv_t<T>;
  return std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::int8_t> ||
         std::is_same_v<U, std::uint16_t> || std::is_same_v<U, std::int16_t> ||
         std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::int32_t> ||
         std::is_same_v<U, float> || std::is_same_v<U, double>;
}
/// The VoxelType of C++ type T, which must be a voxel type (else the program does not
/// compile).
template <class T>
constexpr VoxelType voxelTypeOf() {
  static_assert(isVoxelType<T>(), "not a voxel type");
  using U = std::remove_cv_t<T>;
  if (std::is_same_v<U, std::uint8_t>) return VoxelType::UInt8;
  if (std::is_same_v<U, std::int8_t>) return VoxelType::Int8;
  if (std::is_same_v<U, std::uint16_t>) return VoxelType::UInt16;
  if (std::is_same_v<U, std::int16_t>) return VoxelType::Int16;
  if (std::is_same_v<U, std::uint32_t>) return VoxelType::UInt32;
  if (std::is_same_v<U, std::int32_t>) return VoxelType::Int32;
  if (std::is_same_v<U, float>) return VoxelType::Float32;
  return VoxelType::Float64;
}

/// Calls f(T{}) with a zero of the C++ type of `type` (std::uint8_t, std::int8_t, ...,
/// float, double) and returns what it returns; every instantiation must return the same
/// type. Typical use: visit(type, [&](auto zero) { using T = decltype(zero); ... }).
template <class F>
decltype(auto) visit(VoxelType type, F&& f) {
  switch (type) {
    case VoxelType::UInt8:
      return f(std::uint8_t{});
    case VoxelType::Int8:
      return f(std::int8_t{});
    case VoxelType::UInt16:
      return f(std::uint16_t{});
    case VoxelType::Int16:
      return f(std::int16_t{});
    case VoxelType::UInt32:
      return f(std::uint32_t{});
    case VoxelType::Int32:
      return f(std::int32_t{});
    case VoxelType::Float32:
      return f(float{});
    default:
      return f(double{});
  }
}

}  // namespace velk

#endif  // VELK_VOXELTYPE_H
