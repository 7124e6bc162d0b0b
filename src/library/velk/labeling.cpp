// Two passes. The first labels the volume slice by slice with a SliceLabeler: every run
// of foreground voxels along x takes a provisional label, joined in an EquivalenceChain
// to the labels of the runs it meets in the rows before it. The chain then numbers its
// classes in the order of their smallest provisional label, which is the raster order of
// the components' first voxels, and the second pass replaces each provisional label by
// the final one.
#include "labeling.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include "EquivalenceChain.h"
#include "internal/buffers.h"
#include "internal/sliceLabeler.h"

namespace velk {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A label buffer of `count` voxels, released with free. Large buffers are asked for
// transparent huge pages: their page faults would otherwise cost as much as the scan.
std::unique_ptr<unsigned int[], FreeDeleter> allocateLabels(std::size_t count) {
  void* buffer = internal::allocateBuffer(count * sizeof(unsigned int));
  if (buffer == nullptr) throw std::bad_alloc();
  return std::unique_ptr<unsigned int[], FreeDeleter>(static_cast<unsigned int*>(buffer));
}

// Replaces each of the `count` provisional labels at `labels` by finalLabel[label];
// finalLabel[0] is 0. Chunks of 8 background voxels of `mask` are skipped.
void relabel(const unsigned char* mask, unsigned int* labels, std::size_t count,
             const int* finalLabel) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    if (internal::nonZeroBytes(mask + i) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k)
      labels[k] = static_cast<unsigned int>(finalLabel[labels[k]]);
  }
  for (; i < count; ++i) labels[i] = static_cast<unsigned int>(finalLabel[labels[i]]);
}

}  // namespace

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels) {
  internal::requireSymmetric(connectivity);
  const numeric_array<int, 3>& dim = mask.dim();
  const bool empty = dim[0] <= 0 || dim[1] <= 0 || dim[2] <= 0;
  const std::size_t dimX = empty ? 0 : dim[0], dimY = empty ? 0 : dim[1], dimZ = empty ? 0 : dim[2];
  const std::size_t count = dimX * dimY * dimZ;
  const unsigned char* in = mask.data();
  if (count > 0 && in == nullptr) throw std::invalid_argument("Mask without voxels");
  // The bound is checked before anything large is allocated.
  const std::size_t bound =
      count == 0 ? 0 : internal::labelBound(in, dimX, dimY * dimZ, connectivity);
  if (bound >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many provisional labels");
  auto out = allocateLabels(count);
  if (count == 0) {
    labels.init(out.release(), dim, mask.voxelSize(), Allocation::Malloc);
    return 0;
  }
  internal::SliceLabeler labeler(dimX, dimY, connectivity);
  EquivalenceChain chain(bound > 0 ? static_cast<int>(bound) : 1);

  const std::size_t slice = dimX * dimY;
  for (std::size_t z = 0; z < dimZ; ++z) {
    const std::size_t start = z * slice;
    labeler.labelSlice(in + start, z > 0 ? in + start - slice : nullptr,
                       z > 0 ? out.get() + start - slice : nullptr, chain, out.get() + start);
  }

  // Provisional labels to final labels, numbered by each class's smallest provisional
  // label. Background voxels hold 0, whose entry is 0.
  const int components = chain.mergeLabels();
  relabel(in, out.get(), count, &chain[0]);
  labels.init(out.release(), dim, mask.voxelSize(), Allocation::Malloc);
  return components;
}

}  // namespace velk
