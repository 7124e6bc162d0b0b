// The table of voxel types against the C++ types it stands for.
#include <gtest/gtest.h>

#include <type_traits>

#include <velk/voxelType.h>

namespace {

using velk::VoxelType;

TEST(VoxelType, TableAgreesWithTheCppTypes) {
  for (const velk::VoxelTypeFacts& row : velk::kVoxelTypeFacts) {
    // Only the type of the argument matters: it is the C++ type visit pairs with this row.
    velk::visit(row.type, [&](auto zero) {
      using T = decltype(zero);
      EXPECT_EQ(static_cast<int>(sizeof(T)), row.width) << row.name;
      EXPECT_EQ(std::is_signed_v<T>, row.isSigned) << row.name;
      EXPECT_EQ(std::is_floating_point_v<T>, row.isFloat) << row.name;
      EXPECT_EQ(velk::voxelTypeOf<T>(), row.type) << row.name;
    });
    VoxelType named;
    // ASSERT rather than EXPECT, because named has no value to compare when the lookup fails. Two
    // rows sharing a name would fail here too.
    ASSERT_TRUE(velk::voxelTypeNamed(row.name, &named));
    EXPECT_EQ(named, row.type);
  }
  VoxelType unused;
  EXPECT_FALSE(velk::voxelTypeNamed("int64", &unused));
}

}  // namespace
