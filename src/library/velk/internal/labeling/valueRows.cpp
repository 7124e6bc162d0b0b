// How it works. A run R of value v over the bits s..e-1 of row (y, z) reaches the bits
// s-1..e of four rows: D (y-1, z-1), B (y, z-1), C (y+1, z-1) and A (y-1, z). In each the
// voxels equal to v make a bit mask; a group of consecutive set bits is one run of v (runs
// are maximal runs of one value), met through the label at any of its voxels.
//
// The rows were labelled before R with their own neighbours, so some of their runs are
// equivalent already, as in the decision trees of Wu, Otoo and Suzuki (Pattern Analysis
// and Applications 12, 2009) and Grana, Borghesani and Cucchiara (IEEE Trans. Image
// Processing 19(6), 2010), here for whole runs: a run of v in A, D or C with a voxel
// within one voxel along x of a run of v in B is its 26-neighbour, and met it when the
// later of the two was labelled (B and D, B and C are neighbouring rows of slice z - 1; A
// reached B as its row (y + 1, z - 1)); likewise a run of v in D beside one in A. So R
// meets every run of v in B; then the runs of A and D that touch the voxels covered by
// those met (B's runs widened by one voxel each way, and for D also A's) are skipped, C's
// likewise against B's. When B's runs cover R's whole reach, A, D and C are not read.
// Runs that fit 16 bytes with their reach (most runs of a random volume) meet every run
// of their value instead: the tests would cost more than the joins they save.
#include "internal/labeling/valueRows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

namespace velk {
namespace internal {

namespace {

using Reach = SliceLabeler::Reach;

// Voxel x of a row is bit x + kVoxelBit of its bit words (SliceLabeler's row layout).
constexpr std::size_t kVoxelBit = 64;

// The first bit at or after `from` that is set in `words` (clear, with flip = ~0), or
// `end` when none is before it.
std::size_t findBit(const std::uint64_t* words, std::size_t from, std::size_t end,
                    std::uint64_t flip) {
  std::size_t i = from / 64;
  std::uint64_t word = (words[i] ^ flip) & (~std::uint64_t{0} << (from % 64));
  for (; word == 0; word = words[i] ^ flip)
    if (++i * 64 >= end) return end;
  const std::size_t bit = i * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
  return bit < end ? bit : end;
}

// The first bit at or after `from` that is clear in `bits` or set in `starts`: the end of
// the run of a row before `from` (a clear bit always follows the row).
// The word after `from`'s is read ahead, and taken without a branch when `from`'s has
// none: the run ends in one of the two words unless it is longer than 64 voxels.
std::size_t findEnd(const std::uint64_t* bits, const std::uint64_t* starts, std::size_t from) {
  std::size_t i = from / 64;
  const std::uint64_t here = (~bits[i] | starts[i]) & (~std::uint64_t{0} << (from % 64));
  std::uint64_t word = ~bits[i + 1] | starts[i + 1];
  if (here == 0 && word == 0) {
    for (i += 2; (word = ~bits[i] | starts[i]) == 0;) ++i;
    return i * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
  }
  const bool after = here == 0;
  word = after ? word : here;
  return (i + after) * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
}

// The first bit at or after `from` (at most one after the row's last voxel) set in
// `starts`, a row of `words` words, or words * 64: findBit, with the next word read
// ahead as in findEnd.
std::size_t nextStart(const std::uint64_t* starts, std::size_t from, std::size_t words) {
  const std::size_t i = from / 64;
  const std::uint64_t here = starts[i] & (~std::uint64_t{0} << (from % 64));
  const std::uint64_t ahead = starts[i + 1];
  if (here == 0 && ahead == 0)
    return i + 2 < words ? findBit(starts, (i + 2) * 64, words * 64, 0) : words * 64;
  const bool after = here == 0;
  const std::uint64_t word = after ? ahead : here;
  return (i + after) * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
}

// Bits lo..lo+63 of a bit row as one word, bit lo first.
std::uint64_t bitsAt(const std::uint64_t* words, std::size_t lo) {
  const unsigned shift = lo % 64;
  return words[lo / 64] >> shift | (words[lo / 64 + 1] << 1) << (63 - shift);
}

#if defined(__SSE2__)
// One bit per voxel of a 16-byte compare of voxels of type V.
inline unsigned laneBits(__m128i equal, std::uint8_t) {
  return static_cast<unsigned>(_mm_movemask_epi8(equal));
}
inline unsigned laneBits(__m128i equal, std::uint16_t) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(equal, _mm_setzero_si128())));
}
inline unsigned laneBits(__m128i equal, std::uint32_t) {
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(equal)));
}
inline __m128i compareLanes(__m128i a, __m128i b, std::uint8_t) {
  return _mm_cmpeq_epi8(a, b);
}
inline __m128i compareLanes(__m128i a, __m128i b, std::uint16_t) {
  return _mm_cmpeq_epi16(a, b);
}
inline __m128i compareLanes(__m128i a, __m128i b, std::uint32_t) {
  return _mm_cmpeq_epi32(a, b);
}
inline __m128i splat(std::uint8_t v) {
  return _mm_set1_epi8(static_cast<char>(v));
}
inline __m128i splat(std::uint16_t v) {
  return _mm_set1_epi16(static_cast<short>(v));
}
inline __m128i splat(std::uint32_t v) {
  return _mm_set1_epi32(static_cast<int>(v));
}
#endif

#if defined(__SSE2__)
// The voxels equal to `value` among the kBlocks 16-byte blocks at p, bit i for p[i].
template <std::size_t kBlocks, class V>
std::uint64_t equalBlocks(const V* p, V value) {
  constexpr std::size_t lanes = 16 / sizeof(V);
  const __m128i key = splat(value);
  std::uint64_t equal = 0;
  for (std::size_t k = 0; k < kBlocks; ++k) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + k);
    equal |= static_cast<std::uint64_t>(laneBits(compareLanes(block, key, V{}), V{}))
             << (k * lanes);
  }
  return equal;
}
#endif

// The voxels equal to `value` among the n <= 64 voxels of `row` from voxel `from` on, bit
// i for voxel from + i, within `foreground` (bits as these, the row's foreground bits
// cut to the n voxels). Voxels are read in 1, 2, 4, 8 or 16 blocks of 16 bytes (a count
// of few kinds, so that the branches on it are foreseen) when those end before voxel
// `safe` (at most the row's length), else only at foreground bits.
template <class V>
std::uint64_t equalBits(const V* row, std::ptrdiff_t from, std::size_t n, V value,
                        std::uint64_t foreground, std::size_t safe) {
#if defined(__SSE2__)
  constexpr std::size_t lanes = 16 / sizeof(V);
  const std::size_t blocks = n <= lanes       ? 1
                             : n <= 2 * lanes ? 2
                             : n <= 4 * lanes ? 4
                             : n <= 8 * lanes ? 8
                                              : 16;
  if (from >= 0 && static_cast<std::size_t>(from) + blocks * lanes <= safe) {
    const V* p = row + from;
    switch (blocks) {
      case 1:
        return equalBlocks<1>(p, value) & foreground;
      case 2:
        return equalBlocks<2>(p, value) & foreground;
      case 4:
        return equalBlocks<4>(p, value) & foreground;
      case 8:
        if constexpr (sizeof(V) > 1) return equalBlocks<8>(p, value) & foreground;
        break;
      default:
        if constexpr (sizeof(V) > 2) return equalBlocks<16>(p, value) & foreground;
        break;
    }
  }
#else
  (void)n;
  (void)safe;
#endif
  std::uint64_t equal = 0;
  for (std::uint64_t b = foreground; b != 0; b &= b - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctzll(b));
    equal |= static_cast<std::uint64_t>(row[from + i] == value) << i;
  }
  return equal;
}

// A set of bits and those next to them, cut to `width`.
std::uint64_t widened(std::uint64_t bits, std::uint64_t width) {
  return (bits | bits << 1 | bits >> 1) & width;
}

// SliceLabeler::RowLabeler for voxels of W bytes and the reaches of N26, in the order
// D, B, C, A of the paragraph above.
template <int W>
void labelValueRuns26(const std::uint64_t* bits, const std::uint64_t* starts, const void* values,
                      std::size_t words, const Reach* reach, std::size_t, EquivalenceChain& chain,
                      unsigned int* rowLabels, std::uint64_t* counts) {
  using V = Voxel<W>;
  const V* row = static_cast<const V*>(values);
  const std::size_t end = words * 64;
  // Voxels below this are inside every row (rows have at least this many).
  const std::size_t safe = (words - 3) * 64;
  const Reach& rowD = reach[0];
  const Reach& rowB = reach[1];
  const Reach& rowC = reach[2];
  const Reach& rowA = reach[3];
  // New labels are handed out once the row is done, as in labelRowRuns: runs of one row
  // never meet each other.
  const int firstNew = chain.nLabels() + 1;
  int nextNew = firstNew;
  for (std::size_t s = findBit(starts, 0, end, 0); s < end;) {
    // Every run begins at a start bit and ends at the next clear bit or start bit.
    const std::size_t e = findEnd(bits, starts, s + 1);
    const std::size_t next = nextStart(starts, e, words);
    const V value = row[s - kVoxelBit];
    int label = 0;
    bool joined = false;
    const auto meet = [&](unsigned int other) {
      // The first label is taken without a branch; the others that differ are joined.
      const int o = static_cast<int>(other);
      label |= o & -static_cast<int>(label == 0);
      if (o != label) {
        chain.addEquivalence(label, o);
        joined = true;
      }
    };
    // As meet, for a label that may be 0 (no run).
    const auto meetAny = [&](unsigned int other) {
      const int o = static_cast<int>(other);
      label |= o & -static_cast<int>(label == 0);
      if ((o != label) & (o != 0)) {
        chain.addEquivalence(label, o);
        joined = true;
      }
    };
    const std::size_t lo = s - 1, n = e + 1 - lo;
    // The voxels of r equal to the run's value among the `count` from bit `at` on.
    const auto same = [&](const Reach& r, std::size_t at, std::size_t count) -> std::uint64_t {
      const std::uint64_t width = ~std::uint64_t{0} >> (64 - count);
      const std::uint64_t foreground = bitsAt(r.bits, at) & width;
      const V* rowValues = static_cast<const V*>(r.values);
      // Beyond one block of 16 bytes: none in the background, and for one run over all
      // the voxels one voxel tells.
      if (count * sizeof(V) > 16) {
        if (foreground == 0) return 0;
        if (foreground == width && (bitsAt(r.starts, at) & (width - 1)) == 0)
          return rowValues[at - kVoxelBit] == value ? width : 0;
      }
      return equalBits(rowValues,
                       static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(kVoxelBit),
                       count, value, foreground, safe);
    };
    const bool shortRun = n * sizeof(V) <= 16;
    if (shortRun && lo >= kVoxelBit && lo - kVoxelBit + 16 / sizeof(V) <= safe) {
      // A short run (most runs of a random volume): every run of its value in each row,
      // with no test of which are known to be equivalent, and without branches on
      // whether a row has one, which the random order of such runs defeats.
      const std::uint64_t width = ~std::uint64_t{0} >> (64 - n);
#pragma GCC unroll 4
      for (std::size_t k = 0; k < 4; ++k) {
        const Reach& r = reach[k];
        const std::uint64_t equal =
            equalBits(static_cast<const V*>(r.values), static_cast<std::ptrdiff_t>(lo - kVoxelBit),
                      n, value, bitsAt(r.bits, lo) & width, safe);
        std::uint64_t firsts = equal & ~(equal << 1);
        // The first run's label, or 0 read at the run's own voxel s (bit 1).
        const unsigned any = 0u - static_cast<unsigned>(firsts != 0);
        const unsigned i =
            1u ^ ((static_cast<unsigned>(__builtin_ctzll(firsts | 1ull << 63)) ^ 1u) & any);
        meetAny(r.labels[lo + i - kVoxelBit] & any);
        for (firsts &= firsts - 1; firsts != 0; firsts &= firsts - 1)
          meet(r.labels[lo + static_cast<std::size_t>(__builtin_ctzll(firsts)) - kVoxelBit]);
      }
    } else if (n <= 64) {
      const std::uint64_t width = ~std::uint64_t{0} >> (64 - n);
      // The voxels of r equal to the run's value within one voxel of those not `covered`:
      // a run of them with a voxel not covered has one there or next to a covered one.
      const auto uncovered = [&](const Reach& r, std::uint64_t covered) -> std::uint64_t {
        const std::uint64_t wanted = widened(width & ~covered, width);
        const unsigned first = static_cast<unsigned>(__builtin_ctzll(wanted));
        const unsigned last = 63 - static_cast<unsigned>(__builtin_clzll(wanted));
        return same(r, lo + first, last - first + 1) << first;
      };
      // Meets the runs of `equal` (bits from lo) that have no bit in `covered`.
      const auto meetRuns = [&](const Reach& r, std::uint64_t equal, std::uint64_t covered) {
        for (std::uint64_t firsts = equal & ~(equal << 1); firsts != 0; firsts &= firsts - 1) {
          const unsigned i = static_cast<unsigned>(__builtin_ctzll(firsts));
          const std::uint64_t after = ~equal & (~std::uint64_t{0} << i);
          const std::uint64_t run = (after & (0 - after)) - (std::uint64_t{1} << i);
          if ((run & covered) == 0) meet(r.labels[lo + i - kVoxelBit]);
        }
      };
      const std::uint64_t inB = same(rowB, lo, n);
      meetRuns(rowB, inB, 0);
      const std::uint64_t byB = widened(inB, width);
      if (byB != width) {
        const std::uint64_t inA = uncovered(rowA, byB);
        meetRuns(rowA, inA, byB);
        const std::uint64_t byAB = byB | widened(inA, width);
        if (byAB != width) meetRuns(rowD, uncovered(rowD, byAB), byAB);
        meetRuns(rowC, uncovered(rowC, byB), byB);
      }
    } else {
      // A long run: every run of its value in each row, 64 voxels at a time.
      for (std::size_t k = 0; k < 4; ++k) {
        const Reach& r = reach[k];
        std::uint64_t carry = 0;
        for (std::size_t at = lo; at < e + 1; at += 64) {
          const std::size_t count = e + 1 - at < 64 ? e + 1 - at : 64;
          const std::uint64_t equal = same(r, at, count);
          for (std::uint64_t firsts = equal & ~(equal << 1 | carry); firsts != 0;
               firsts &= firsts - 1)
            meet(r.labels[at + static_cast<std::size_t>(__builtin_ctzll(firsts)) - kVoxelBit]);
          carry = equal >> 63;
        }
      }
    }
    if (joined)
      while (chain[label] != label) label = chain[label];
    const int isNew = label == 0;
    label |= nextNew & -isNew;
    nextNew += isNew;
    if (counts != nullptr) counts[label] += e - s;
    // In blocks of 8 labels, which may run up to 7 past the run (rowLabels has room).
    const unsigned int block[8] = {
        static_cast<unsigned int>(label), static_cast<unsigned int>(label),
        static_cast<unsigned int>(label), static_cast<unsigned int>(label),
        static_cast<unsigned int>(label), static_cast<unsigned int>(label),
        static_cast<unsigned int>(label), static_cast<unsigned int>(label)};
    // In blocks of 8 labels that may run past the run, up to the row's room (its length
    // + 8): one or two for a short run, a multiple of 4 for a long one where there is
    // room, counts of few kinds, so that the branches on them are foreseen.
    const std::size_t x0 = s - kVoxelBit, x1 = e - kVoxelBit;
    if (shortRun && x0 + 8 <= safe) {
      std::memcpy(rowLabels + x0, block, sizeof block);
      if (x1 > x0 + 8) std::memcpy(rowLabels + x0 + 8, block, sizeof block);
    } else if (!shortRun && x0 + ((x1 - x0 + 31) & ~std::size_t{31}) <= safe + 8) {
      for (std::size_t x = x0; x < x1; x += 32)
        for (std::size_t k = 0; k < 32; k += 8) std::memcpy(rowLabels + x + k, block, sizeof block);
    } else {
      for (std::size_t x = x0; x < x1; x += 8) std::memcpy(rowLabels + x, block, sizeof block);
    }
    s = next;
  }
  while (chain.nLabels() + 1 < nextNew) chain.newLabel();
}

}  // namespace

SliceLabeler::RowLabeler valueRowLabeler(int valueBytes, bool xNeighbor,
                                         const std::vector<SliceLabeler::PreviousRow>& previous) {
  // N26's previous rows, in SliceLabeler's order: D, B, C, A.
  const SliceLabeler::PreviousRow n26[4] = {
      {-1, -1, -1, 1}, {0, -1, -1, 1}, {1, -1, -1, 1}, {-1, 0, -1, 1}};
  bool is26 = xNeighbor && previous.size() == 4;
  for (std::size_t k = 0; is26 && k < 4; ++k)
    is26 = previous[k].dy == n26[k].dy && previous[k].dz == n26[k].dz &&
           previous[k].dxFrom == n26[k].dxFrom && previous[k].dxTo == n26[k].dxTo;
  if (!is26) return nullptr;
  switch (valueBytes) {
    case 1:
      return labelValueRuns26<1>;
    case 2:
      return labelValueRuns26<2>;
    case 4:
      return labelValueRuns26<4>;
    default:
      return nullptr;
  }
}

}  // namespace internal
}  // namespace velk
