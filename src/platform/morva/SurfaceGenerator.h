// Ready-made meshes.
#ifndef MORVA_SURFACEGENERATOR_H
#define MORVA_SURFACEGENERATOR_H

#include <cmath>
#include <memory>

#include <morva/MorvaSurface.h>
#include <morva/MorvaTimeSurface.h>
#include <morva/MorvaVector.h>

namespace morva {

struct SurfaceGenerator {
  // A regular icosahedron inscribed in the sphere of `centre` and `radius` (same units as
  // the centre's coordinates), in time step 0 of a new mesh made with new: the caller owns
  // it and releases it with delete. The 12 vertices lie on the sphere up to single-precision
  // rounding, with their outward unit directions as normals. The 20 triangles are wound
  // counter-clockwise seen from outside (normals point away from the centre), and every
  // edge belongs to exactly two of them. Throws std::bad_alloc when memory runs out; nothing
  // leaks then.
  static MorvaTimeSurface<3, Void>* icosahedron(const MorvaVector<float, 3>& centre, float radius);
};

inline MorvaTimeSurface<3, Void>* SurfaceGenerator::icosahedron(const MorvaVector<float, 3>& centre,
                                                                float radius) {
  // Vertex k sits at a cyclic permutation of (0, ±1, ±phi): vertices 0-3 on the y-z plane,
  // 4-7 on the x-y plane, 8-11 on the z-x plane. Signs of the 1 and the phi entries per k % 4.
  static const int kSignOne[4] = {-1, -1, 1, 1};
  static const int kSignPhi[4] = {-1, 1, -1, 1};
  static const unsigned kTriangles[20][3] = {
      {0, 8, 2},  {0, 2, 9},  {0, 6, 4},  {0, 4, 8},  {0, 9, 6},  {1, 3, 10}, {1, 11, 3},
      {1, 4, 6},  {1, 10, 4}, {1, 6, 11}, {2, 5, 7},  {2, 8, 5},  {2, 7, 9},  {3, 7, 5},
      {3, 5, 10}, {3, 11, 7}, {4, 10, 8}, {5, 8, 10}, {6, 9, 11}, {7, 11, 9}};

  const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
  const double unit = 1.0 / std::sqrt(1.0 + phi * phi);  // (0, 1, phi) scaled to length 1

  // Held until returned: a failed allocation below releases it.
  auto mesh = std::make_unique<MorvaTimeSurface<3, Void>>();
  MorvaSurface<3, Void>& surface = (*mesh)[0];
  surface.vertices.reserve(12);
  surface.normals.reserve(12);
  surface.polygons.reserve(20);
  for (int k = 0; k < 12; ++k) {
    // Vertices 0-3 take the pattern as (0, ±1, ±phi), 4-7 rotated to (±1, ±phi, 0)
    // and 8-11 to (±phi, 0, ±1).
    double pattern[3] = {0.0, kSignOne[k % 4] * unit, kSignPhi[k % 4] * phi * unit};
    const int shift = k / 4;
    double direction[3];
    for (int i = 0; i < 3; ++i) direction[i] = pattern[(i + shift) % 3];
    MorvaVector<float, 3> vertex;
    MorvaVector<float, 3> normal;
    for (int i = 0; i < 3; ++i) {
      vertex[i] = static_cast<float>(centre[i] + static_cast<double>(radius) * direction[i]);
      normal[i] = static_cast<float>(direction[i]);
    }
    surface.vertices.push_back(vertex);
    surface.normals.push_back(normal);
  }
  for (const auto& t : kTriangles) surface.polygons.emplace_back(t[0], t[1], t[2]);
  return mesh.release();
}

}  // namespace morva

#endif  // MORVA_SURFACEGENERATOR_H
