#include "labeling.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "EquivalenceChain.h"

namespace velk {

namespace {

struct ForwardNeighbor {
  int dx, dy, dz;
};

// The set cells of the forward half (already visited by a raster scan), without
// the centre.
std::vector<ForwardNeighbor> forwardNeighbors(const Neighborhood& connectivity) {
  Neighborhood forward = connectivity;
  forwardize(forward);
  std::vector<ForwardNeighbor> neighbors;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if ((dx != 0 || dy != 0 || dz != 0) && forward(dx, dy, dz) != 0)
          neighbors.push_back({dx, dy, dz});
  return neighbors;
}

void requireSymmetric(const Neighborhood& connectivity) {
  for (int i = 0; i < 27; ++i)
    if ((connectivity[i] != 0) != (connectivity[26 - i] != 0))
      throw std::invalid_argument("Neighborhood not symmetric");
}

// An upper bound on the provisional labels of the first pass: a voxel takes a new
// label only when no visited neighbour is foreground, so with the x neighbour in the
// neighbourhood only the first voxel of each run along x can.
std::size_t labelBound(const unsigned char* mask, std::size_t dimX, std::size_t rows,
                       bool xNeighbor) {
  std::size_t bound = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const unsigned char* row = mask + r * dimX;
    if (xNeighbor) {
      bound += row[0] != 0;
      for (std::size_t x = 1; x < dimX; ++x) bound += (row[x] != 0) & (row[x - 1] == 0);
    } else {
      for (std::size_t x = 0; x < dimX; ++x) bound += row[x] != 0;
    }
  }
  return bound;
}

}  // namespace

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels) {
  requireSymmetric(connectivity);
  const numeric_array<int, 3>& dim = mask.dim();
  const bool empty = dim[0] <= 0 || dim[1] <= 0 || dim[2] <= 0;
  const std::size_t dimX = empty ? 0 : dim[0], dimY = empty ? 0 : dim[1], dimZ = empty ? 0 : dim[2];
  const std::size_t count = dimX * dimY * dimZ;
  unsigned int* out = new unsigned int[count];
  ImageC<unsigned int> result;
  result.init(out, dim, mask.voxelSize());
  if (count == 0) {
    labels = result;
    return 0;
  }

  const std::vector<ForwardNeighbor> neighbors = forwardNeighbors(connectivity);
  bool xNeighbor = false;
  for (const ForwardNeighbor& n : neighbors) xNeighbor |= n.dx == -1 && n.dy == 0 && n.dz == 0;
  const unsigned char* in = mask.data();
  const std::size_t bound = labelBound(in, dimX, dimY * dimZ, xNeighbor);
  if (bound >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many provisional labels");
  EquivalenceChain chain(bound > 0 ? static_cast<int>(bound) : 1);

  // First pass: each foreground voxel takes the label of a visited neighbour, or a
  // new one; differing neighbour labels are recorded as equivalent.
  std::vector<const unsigned int*> rows(neighbors.size());
  std::vector<int> shifts(neighbors.size());
  for (std::size_t z = 0; z < dimZ; ++z) {
    for (std::size_t y = 0; y < dimY; ++y) {
      const std::size_t start = (z * dimY + y) * dimX;
      std::size_t valid = 0;
      for (const ForwardNeighbor& n : neighbors) {
        if ((n.dy < 0 && y == 0) || (n.dz < 0 && z == 0) || (n.dy > 0 && y + 1 == dimY)) continue;
        rows[valid] = out + (start - (n.dz < 0 ? dimX * dimY : 0)) - (n.dy < 0 ? dimX : 0) +
                      (n.dy > 0 ? dimX : 0);
        shifts[valid] = n.dx;
        ++valid;
      }
      const unsigned char* maskRow = in + start;
      unsigned int* labelRow = out + start;
      for (std::size_t x = 0; x < dimX; ++x) {
        if (maskRow[x] == 0) {
          labelRow[x] = 0;
          continue;
        }
        unsigned int label = 0;
        for (std::size_t k = 0; k < valid; ++k) {
          const std::size_t nx = x + shifts[k];
          if (nx >= dimX) continue;  // also x + (-1) at x = 0, which wraps
          const unsigned int other = rows[k][nx];
          if (other == 0 || other == label) continue;
          if (label == 0)
            label = other;
          else
            chain.addEquivalence(static_cast<int>(label), static_cast<int>(other));
        }
        labelRow[x] = label != 0 ? label : static_cast<unsigned int>(chain.newLabel());
      }
    }
  }

  // Second pass: provisional labels to final labels, numbered by each class's
  // smallest provisional label, which is the order of the components' first voxels.
  const int components = chain.mergeLabels();
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned int>(chain[out[i]]);
  labels = result;
  return components;
}

}  // namespace velk
