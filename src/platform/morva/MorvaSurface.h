// The polygon mesh of one time step.
#ifndef MORVA_MORVASURFACE_H
#define MORVA_MORVASURFACE_H

#include <vector>

#include <morva/MorvaVector.h>

// An empty type: as the texture parameter of a mesh it means "no texture".
struct Void {};

// A mesh of polygons with P corners each (P = 3: triangles) and one texture value of type
// Tex per vertex. The lists are plain vectors that callers fill and walk directly; nothing
// keeps them consistent with each other. A new surface has all four lists empty.
template <int P, class Tex>
class MorvaSurface {
 public:
  MorvaSurface() = default;
  MorvaSurface(const MorvaSurface&) = default;
  MorvaSurface(MorvaSurface&&) = default;
  MorvaSurface& operator=(const MorvaSurface&) = default;
  MorvaSurface& operator=(MorvaSurface&&) = default;
  virtual ~MorvaSurface() = default;

  std::vector<MorvaVector<float, 3>> vertices;  // positions x, y, z
  std::vector<MorvaVector<float, 3>> normals;   // one per vertex when present; may be empty
  std::vector<Tex> textures;                    // one per vertex when present; may be empty
  // Indices into `vertices`; the order of the corners gives the polygon's winding.
  std::vector<MorvaVector<unsigned, P>> polygons;
  // Corners of a bounding box for callers that keep one; nothing here fills them.
  MorvaVector<float, 3> boxMin;
  MorvaVector<float, 3> boxMax;
};

#endif  // MORVA_MORVASURFACE_H
