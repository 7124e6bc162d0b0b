// A polygon mesh over time steps.
#ifndef MORVA_MORVATIMESURFACE_H
#define MORVA_MORVATIMESURFACE_H

#include <map>

#include <morva/AttributeHeader.h>
#include <morva/MorvaSurface.h>
#include <morva/MorvaVector.h>
#include <morva/RCObject.h>

// One MorvaSurface per time step, keyed by the step number; subscripting a missing step
// creates it empty (the map's operator[]). A new mesh has no time steps, an empty header
// and reference count 0. Meshes are made with new and destroyed with delete, through this
// type or through pelta::RCObject.
template <int P, class Tex>
class MorvaTimeSurface : public virtual pelta::RCObject,
                         public std::map<int, MorvaSurface<P, Tex>> {
 public:
  MorvaTimeSurface() = default;
  MorvaTimeSurface(const MorvaTimeSurface&) = default;
  MorvaTimeSurface& operator=(const MorvaTimeSurface&) = default;
  ~MorvaTimeSurface() override = default;

  morva::AttributeHeader header;
  // Corners of a bounding box over all steps for callers that keep one; nothing here fills them.
  MorvaVector<float, 3> boxMin;
  MorvaVector<float, 3> boxMax;
};

#endif  // MORVA_MORVATIMESURFACE_H
