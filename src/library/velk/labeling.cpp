#include "labeling.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "EquivalenceChain.h"
#include "internal/fileio.h"

namespace velk {

namespace {

Neighborhood forwardHalf(const Neighborhood& connectivity) {
  Neighborhood forward = connectivity;
  forwardize(forward);
  forward(0, 0, 0) = 0;
  return forward;
}

// The visited neighbours of a voxel, as offsets in the label buffer, for every kind of
// position in the current row: first, interior, last or only voxel of the row, each
// in full and reduced form. The reduced form serves when the voxel at x - 1 is
// foreground and joined: it already met every neighbour r with r - (x - 1) in the
// forward half, so only the others need a look.
class RowNeighbors {
 public:
  struct List {
    std::ptrdiff_t delta[13];
    int size = 0;
  };

  void build(const Neighborhood& forward, std::size_t y, std::size_t z, std::size_t dimX,
             std::size_t dimY, std::size_t dimZ) {
    (void)dimZ;
    for (List& l : _lists) l.size = 0;
    const auto dimXY = static_cast<std::ptrdiff_t>(dimX * dimY);
    for (int dz = -1; dz <= 0; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (forward(dx, dy, dz) == 0) continue;
          if ((dy < 0 && y == 0) || (dy > 0 && y + 1 == dimY) || (dz < 0 && z == 0)) continue;
          const std::ptrdiff_t delta = dx + dy * static_cast<std::ptrdiff_t>(dimX) + dz * dimXY;
          const bool known = dx < 1 && forward(dx + 1, dy, dz) != 0;  // seen from x - 1
          for (int position = 0; position < 4; ++position) {
            const bool first = position & 1, last = position & 2;
            if ((first && dx < 0) || (last && dx > 0)) continue;
            add(_lists[2 * position], delta);
            if (!known && !(dx == -1 && dy == 0 && dz == 0)) add(_lists[2 * position + 1], delta);
          }
        }
  }

  const List& at(std::size_t x, std::size_t dimX, bool leftJoined) const {
    const int position = (x == 0 ? 1 : 0) | (x + 1 == dimX ? 2 : 0);
    return _lists[2 * position + (leftJoined ? 1 : 0)];
  }

 private:
  static void add(List& list, std::ptrdiff_t delta) { list.delta[list.size++] = delta; }
  List _lists[8];
};

// The first index at or after `from` (and before `end`) whose mask byte is set, or end.
std::size_t nextForeground(const unsigned char* mask, std::size_t from, std::size_t end) {
  std::size_t i = from;
  while (i < end && (i & 7) != 0 && mask[i] == 0) ++i;
  for (std::uint64_t word; i + 8 <= end; i += 8) {
    std::memcpy(&word, mask + i, 8);
    if (word != 0) break;
  }
  while (i < end && mask[i] == 0) ++i;
  return i;
}

// A label buffer of `count` voxels, released with free. Large buffers are asked for
// transparent huge pages: their page faults would otherwise cost as much as the scan.
unsigned int* allocateLabels(std::size_t count) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t bytes = std::max<std::size_t>(count * sizeof(unsigned int), 1);
  void* buffer = nullptr;
  if (posix_memalign(&buffer, bytes >= 2 * kHugePage ? kHugePage : 64, bytes) != 0)
    throw std::bad_alloc();
  internal::adviseHugePages(buffer, bytes);
  return static_cast<unsigned int*>(buffer);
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
  unsigned int* out = allocateLabels(count);
  ImageC<unsigned int> result;
  result.init(out, dim, mask.voxelSize(), Allocation::Malloc);
  if (count == 0) {
    labels = result;
    return 0;
  }

  const Neighborhood forward = forwardHalf(connectivity);
  const bool xNeighbor = forward(-1, 0, 0) != 0;
  const unsigned char* in = mask.data();
  const std::size_t bound = labelBound(in, dimX, dimY * dimZ, xNeighbor);
  if (bound >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many provisional labels");
  EquivalenceChain chain(bound > 0 ? static_cast<int>(bound) : 1);

  // First pass: each foreground voxel takes the label of a visited neighbour, or a
  // new one; differing neighbour labels are recorded as equivalent.
  RowNeighbors lists;
  for (std::size_t z = 0; z < dimZ; ++z) {
    for (std::size_t y = 0; y < dimY; ++y) {
      lists.build(forward, y, z, dimX, dimY, dimZ);
      const std::size_t start = (z * dimY + y) * dimX;
      const unsigned char* maskRow = in + start;
      unsigned int* labelRow = out + start;
      unsigned int left = 0;  // label of the voxel at x - 1 when it joins this one
      for (std::size_t x = 0; x < dimX;) {
        if (maskRow[x] == 0) {
          const std::size_t end = nextForeground(maskRow, x, dimX);
          std::memset(labelRow + x, 0, (end - x) * sizeof(unsigned int));
          x = end;
          left = 0;
          continue;
        }
        const RowNeighbors::List& list = lists.at(x, dimX, left != 0);
        unsigned int label = left;
        const unsigned int* here = labelRow + x;
        for (int k = 0; k < list.size; ++k) {
          const unsigned int other = here[list.delta[k]];
          if (other == 0 || other == label) continue;
          if (label == 0)
            label = other;
          else
            chain.addEquivalence(static_cast<int>(label), static_cast<int>(other));
        }
        if (label == 0) label = static_cast<unsigned int>(chain.newLabel());
        labelRow[x] = label;
        left = xNeighbor ? label : 0;
        ++x;
      }
    }
  }

  // Second pass: provisional labels to final labels, numbered by each class's
  // smallest provisional label, which is the order of the components' first voxels.
  // Background voxels already hold 0 and are skipped by runs.
  const int components = chain.mergeLabels();
  const int* finalLabel = &chain[0];
  for (std::size_t i = 0; i < count;) {
    if (in[i] == 0) {
      i = nextForeground(in, i, count);
      continue;
    }
    out[i] = static_cast<unsigned int>(finalLabel[out[i]]);
    ++i;
  }
  labels = result;
  return components;
}

}  // namespace velk
