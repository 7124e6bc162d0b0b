// The double-precision vector arithmetic of the mesh filters on float positions.
#ifndef VELK_INTERNAL_MESHES_TRIANGLEGEOMETRY_H
#define VELK_INTERNAL_MESHES_TRIANGLEGEOMETRY_H

#include <array>

namespace velk {
namespace internal {

using Vector = std::array<double, 3>;

// (b - a) × (c - a): twice the area of triangle (a, b, c) along its normal.
inline Vector triangleNormal(const std::array<float, 3>& a, const std::array<float, 3>& b,
                             const std::array<float, 3>& c) {
  const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
  const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

inline double dot(const Vector& a, const Vector& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_MESHES_TRIANGLEGEOMETRY_H
