#include "internal/labeling/volumePasses.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace velk {
namespace internal {

int checkedLabelCount(std::size_t bound) {
  if (bound >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many provisional labels");
  return bound > 0 ? static_cast<int>(bound) : 1;
}

void firstPass(SliceLabeler& labeler, const Volume& volume, std::size_t z0, std::size_t z1,
               EquivalenceChain& chain, unsigned int* out, std::uint64_t* counts) {
  labeler.countInto(counts, static_cast<std::size_t>(chain.size()) + 1, 1);
  labeler.restart();
  for (std::size_t z = z0; z < z1; ++z)
    labeler.labelNext(volume.at(z), chain, out + z * volume.slice());
  labeler.countInto(nullptr, 0, 0);
}

namespace {

// Whether the voxels of W bytes each (masks: W = 0, one byte) i..i+n-1 at `voxels` are
// all 0; n is a multiple of 8.
template <int W>
bool background(const unsigned char* voxels, std::size_t i, std::size_t n) {
  constexpr std::size_t bytes = W == 0 ? 1 : W;
  std::uint64_t any = 0;
  for (std::size_t b = i * bytes; b < (i + n) * bytes; b += 8) {
    std::uint64_t word;
    std::memcpy(&word, voxels + b, 8);
    any |= word;
  }
  return any == 0;
}

// Calls f(from, to) for the ranges of the voxels 0..count-1 at `bytes` (W bytes each,
// see background) that may hold foreground, in ascending order: chunks of 8 and the last
// count % 8 voxels. Blocks of 64 and chunks of 8 background voxels are skipped: most of
// a volume is background, tested here 64 bytes at a time.
template <int W, class F>
void forForeground(const unsigned char* bytes, std::size_t count, const F& f) {
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    if (background<W>(bytes, i, 64)) continue;
    for (std::size_t c = i; c < i + 64; c += 8)
      if (!background<W>(bytes, c, 8)) f(c, c + 8);
  }
  for (; i + 8 <= count; i += 8)
    if (!background<W>(bytes, i, 8)) f(i, i + 8);
  f(i, count);
}

// The final write: replaces each of the `count` provisional labels at `labels` by
// finalLabel[label] (finalLabel[0] is 0), and with kValues sets values[l] to the voxel
// value of each final label l above `newFrom` met. Background voxels of `voxels` are
// skipped (forForeground).
template <int W, bool kValues>
void relabel(const void* voxels, unsigned int* labels, std::size_t count, const int* finalLabel,
             unsigned int newFrom, Voxel<W>* values) {
  const auto* bytes = static_cast<const unsigned char*>(voxels);
  const auto write = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const auto l = static_cast<unsigned int>(finalLabel[labels[k]]);
      labels[k] = l;
      if (kValues && l > newFrom) values[l] = static_cast<const Voxel<W>*>(voxels)[k];
    }
  };
  forForeground<W>(bytes, count, write);
}

}  // namespace

// relabel for a mask, adding each run of one final label along x to `sums` as it is
// written, so that the statistics need no pass more: `labels` are the `count` labels of
// the slices from z0 on of a volume of rows of dimX voxels, area voxels a slice. A run
// ends at a voxel of another label, at a background voxel (passed over as relabel passes
// over them: a skipped chunk is a gap) and at the end of its row.
void relabelSumming(const void* mask, unsigned int* labels, std::size_t count,
                    const int* finalLabel, std::size_t dimX, std::size_t area, std::size_t z0,
                    ComponentAccumulator& sums) {
  unsigned int run = 0;  // the open run's label, 0 for none
  std::size_t start = 0, end = 0, rowEnd = 0;
  const auto close = [&] {
    if (run == 0) return;
    const std::size_t z = start / area, inSlice = start % area, x0 = inSlice % dimX;
    sums.addRun(run, x0, x0 + (end - start) - 1, inSlice / dimX, z0 + z);
  };
  const auto write = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const auto l = static_cast<unsigned int>(finalLabel[labels[k]]);
      labels[k] = l;
      if (l == run && k == end && k < rowEnd) {
        ++end;
        continue;
      }
      close();
      run = l;
      start = k;
      end = k + 1;
      rowEnd = k - k % dimX + dimX;
    }
  };
  forForeground<0>(static_cast<const unsigned char*>(mask), count, write);
  close();
}

// relabel for a labeller of valueBytes W (0: masks), values at `values` when not null.
void finalWrite(int valueBytes, const void* voxels, unsigned int* labels, std::size_t count,
                const int* finalLabel, unsigned int newFrom, void* values) {
  const auto run = [&](auto width) {
    constexpr int W = decltype(width)::value;
    auto* v = static_cast<Voxel<W>*>(values);
    if (v != nullptr)
      relabel<W, true>(voxels, labels, count, finalLabel, newFrom, v);
    else
      relabel<W, false>(voxels, labels, count, finalLabel, newFrom, v);
  };
  withValueBytes(valueBytes, run);
}

}  // namespace internal
}  // namespace velk
