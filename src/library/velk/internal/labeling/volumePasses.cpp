#include "internal/labeling/volumePasses.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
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

// The bits of n <= 64 voxels of W bytes each (masks: W = 0) at `p`, voxel i at bit i:
// `foreground`, the non-zero voxels, and `same`, the voxels that continue the run of the
// voxel before them (its value, `before` for voxel 0; in a mask any foreground voxel
// after a foreground one). The bits from n on are clear.
template <int W>
void voxelBits(const unsigned char* p, std::size_t n, Voxel<W> before, std::uint64_t& foreground,
               std::uint64_t& same) {
#if defined(__SSE2__)
  if (W <= 1 && n == 64) {
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t background = 0, equal = 0;
    __m128i last = _mm_cvtsi32_si128(before);  // the voxel before each 16, in lane 0
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      background |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << (16 * i);
      if (W == 1) {
        const __m128i previous = _mm_or_si128(_mm_slli_si128(v, 1), last);
        equal |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, previous))))
                 << (16 * i);
        last = _mm_srli_si128(v, 15);
      }
    }
    foreground = ~background;
    same = foreground & (W == 0 ? (foreground << 1) | std::uint64_t(before != 0) : equal);
    return;
  }
#endif
  foreground = 0;
  same = 0;
  Voxel<W> previous = before;
  for (std::size_t i = 0; i < n; ++i) {
    Voxel<W> v;
    std::memcpy(&v, p + i * sizeof v, sizeof v);
    foreground |= std::uint64_t(v != 0) << i;
    same |= std::uint64_t(v != 0 && (W == 0 ? previous != 0 : v == previous)) << i;
    previous = v;
  }
}

// The rows ahead of the one written whose labels are asked for in the cache: the
// labels of a sparse volume's runs lie far apart, each line a miss that the processor
// does not foresee (statistics_bench BM_LabelWithStatistics measures it; from 2 to 16
// rows do alike).
constexpr std::size_t kAhead = 4;

// Asks for the cache lines of the labels (at `labels`) of the foreground voxels of the
// row of dimX voxels at `row`.
template <int W>
void prefetchForeground(const unsigned char* row, const unsigned int* labels, std::size_t dimX) {
  constexpr std::size_t kBytes = W == 0 ? 1 : W;
  for (std::size_t x = 0; x < dimX; x += 64) {
    std::uint64_t foreground, same;
    voxelBits<W>(row + x * kBytes, std::min<std::size_t>(64, dimX - x), 0, foreground, same);
    for (int line = 0; line < 4; ++line)  // 16 labels a line
      if ((foreground >> (16 * line)) & 0xffff) __builtin_prefetch(labels + x + 16 * line, 1);
  }
}

// The final write of rows of dimX voxels, each run along x added to `sums` as it is
// written: 64 voxels at a time, their foreground and run starts are found from the
// voxels as bits (a word without foreground costs a test); the chunks of 8 that hold
// foreground are written voxel by voxel without a branch, and each run then takes its
// label from its first voxel, written. A run of a mask (a run of one value in a
// segmentation) has one provisional label when `xConnected` (the neighbourhood holds the
// x neighbours), otherwise each voxel has its own. `labels` are those of `slices`
// slices of `area` voxels from slice z0 on.
template <int W, bool kValues>
void relabelRuns(const void* voxels, unsigned int* labels, std::size_t slices, std::size_t dimX,
                 std::size_t area, std::size_t z0, bool xConnected, const int* finalLabel,
                 unsigned int newFrom, Voxel<W>* values, SlabSums& sums) {
  constexpr std::size_t kBytes = W == 0 ? 1 : W;
  const std::size_t dimY = area / dimX;
  const auto* row = static_cast<const unsigned char*>(voxels);
  for (std::size_t z = z0; z < z0 + slices; ++z)
    for (std::size_t y = 0; y < dimY; ++y, row += dimX * kBytes, labels += dimX) {
      if ((z - z0) * dimY + y + kAhead < slices * dimY)
        prefetchForeground<W>(row + kAhead * dimX * kBytes, labels + kAhead * dimX, dimX);
      Voxel<W> before = 0;
      bool open = false;  // a run reaches x from before it
      std::size_t start = 0;
      unsigned int label = 0;
      for (std::size_t x = 0; x < dimX; x += 64) {
        const std::size_t n = std::min<std::size_t>(64, dimX - x);
        std::uint64_t foreground, same;
        voxelBits<W>(row + x * kBytes, n, before, foreground, same);
        std::memcpy(&before, row + (x + n - 1) * kBytes, sizeof before);
        if (foreground == 0 && !open) continue;
        for (std::size_t c = 0; c < n; c += 8)
          if ((foreground >> c) & 0xff)
            for (std::size_t k = x + c, end = std::min(x + c + 8, x + n); k < end; ++k)
              labels[k] = static_cast<unsigned int>(finalLabel[labels[k]]);
        if (!xConnected) same = 0;
        // The voxels that start a run, and those after a run's last voxel: the k-th end
        // in the word is that of the k-th run, after the end of a run open from before.
        std::uint64_t starts = foreground & ~same;
        std::uint64_t ends = ~same & ((foreground << 1) | std::uint64_t(open));
        if (open) {
          if (ends == 0) continue;  // the run goes on through the word
          if (label != 0)
            sums.addRun(label, start, x + std::size_t(__builtin_ctzll(ends)) - 1, y, z);
          ends &= ends - 1;
          open = false;
        }
        for (; starts != 0; starts &= starts - 1) {
          const std::size_t first = x + std::size_t(__builtin_ctzll(starts));
          const unsigned int l = labels[first];
          if (kValues && l > newFrom)
            std::memcpy(&values[l], row + first * kBytes, sizeof(Voxel<W>));
          if (ends == 0) {  // the last run, on into the next word
            open = true;
            start = first;
            label = l;
            break;
          }
          if (l != 0) sums.addRun(l, first, x + std::size_t(__builtin_ctzll(ends)) - 1, y, z);
          ends &= ends - 1;
        }
      }
      if (open && label != 0) sums.addRun(label, start, dimX - 1, y, z);
    }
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

void finalWrite(int valueBytes, const void* voxels, unsigned int* labels, std::size_t count,
                const int* finalLabel, unsigned int newFrom, void* values) {
  withValueBytes(valueBytes, [&](auto width) {
    constexpr int W = decltype(width)::value;
    auto* v = static_cast<Voxel<W>*>(values);
    if (v != nullptr)
      relabel<W, true>(voxels, labels, count, finalLabel, newFrom, v);
    else
      relabel<W, false>(voxels, labels, count, finalLabel, newFrom, v);
  });
}

void finalWriteSumming(int valueBytes, const void* voxels, unsigned int* labels, std::size_t slices,
                       const int* finalLabel, unsigned int newFrom, void* values, std::size_t dimX,
                       std::size_t area, std::size_t z0, bool xConnected, SlabSums& sums) {
  withValueBytes(valueBytes, [&](auto width) {
    constexpr int W = decltype(width)::value;
    auto* v = static_cast<Voxel<W>*>(values);
    if (v != nullptr)
      relabelRuns<W, true>(voxels, labels, slices, dimX, area, z0, xConnected, finalLabel, newFrom,
                           v, sums);
    else
      relabelRuns<W, false>(voxels, labels, slices, dimX, area, z0, xConnected, finalLabel, newFrom,
                            v, sums);
  });
}

}  // namespace internal
}  // namespace velk
