#include "internal/labeling/sliceLabeler.h"

#include "internal/labeling/valueRows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <type_traits>

namespace velk {
namespace internal {

namespace {

// The 8 high bits of `bytes` (see nonZeroBytes) as bits 0..7, byte 0 to bit 0.
unsigned gatherHighBits(std::uint64_t bytes) {
  return static_cast<unsigned>(((bytes >> 7) * 0x0102040810204080ull) >> 56);
}

// One row of foreground bits: voxel x at bit x + 64 of `rowWords(dimX)` words. Word 0,
// the bits after the last voxel and the word after them are 0, so that every range a
// run reaches in a row, from one voxel before it to one after, lies inside the row
// even when read as 64 bits across two words, and every run ends at a clear bit.
constexpr std::size_t kFirstBit = 64;

std::size_t rowWords(std::size_t dimX) {
  return dimX / 64 + 3;
}

// The foreground bits of the 64 mask bytes at `p`, byte i at bit i.
std::uint64_t foreground64(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t background = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    background |= static_cast<std::uint64_t>(
                      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))))
                  << (16 * i);
  }
  return ~background;
#else
  std::uint64_t w = 0;
  for (int i = 0; i < 64; i += 8)
    w |= static_cast<std::uint64_t>(gatherHighBits(nonZeroBytes(p + i))) << i;
  return w;
#endif
}

// The foreground bits of the n < 64 mask bytes at `p`.
std::uint64_t foregroundTail(const unsigned char* p, std::size_t n) {
  std::uint64_t w = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    w |= static_cast<std::uint64_t>(gatherHighBits(nonZeroBytes(p + i))) << i;
  for (; i < n; ++i) w |= static_cast<std::uint64_t>(p[i] != 0) << i;
  return w;
}

}  // namespace

bool maskRowBits(const unsigned char* mask, std::size_t n, std::uint64_t* words) {
  std::uint64_t any = 0;
  words[0] = 0;
  std::size_t x = 0;
  for (; x + 64 <= n; x += 64) {
    const std::uint64_t w = foreground64(mask + x);
    words[1 + x / 64] = w;
    any |= w;
  }
  if (x < n) {
    const std::uint64_t w = foregroundTail(mask + x, n - x);
    words[1 + x / 64] = w;
    any |= w;
  }
  for (std::size_t w = 1 + (n + 63) / 64; w < rowWords(n); ++w) words[w] = 0;
  return any != 0;
}

namespace {

#if defined(__SSE2__)
__m128i load16(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
// The 16 bytes at p shifted up by B bytes, with B zero bytes first.
template <int B>
__m128i shifted16(const void* p) {
  return _mm_slli_si128(load16(p), B);
}
// Masks of 16 voxels at p: bit i set when p[i] == 0 (`zero`) and when p[i] == p[i - 1]
// (`same`), where p[-1] is read as 0 when `first`, the first voxels of a row.
void masks16(const std::uint8_t* p, bool first, unsigned& zero, unsigned& same) {
  const __m128i v = load16(p);
  const __m128i before = first ? shifted16<1>(p) : load16(p - 1);
  zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
  same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, before)));
}
void masks16(const std::uint16_t* p, bool first, unsigned& zero, unsigned& same) {
  const __m128i a = load16(p), b = load16(p + 8), z = _mm_setzero_si128();
  const __m128i before = first ? shifted16<2>(p) : load16(p - 1);
  zero = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, z), _mm_cmpeq_epi16(b, z))));
  same = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_packs_epi16(_mm_cmpeq_epi16(a, before), _mm_cmpeq_epi16(b, load16(p + 7)))));
}
void masks16(const std::uint32_t* p, bool first, unsigned& zero, unsigned& same) {
  const __m128i a = load16(p), b = load16(p + 4), c = load16(p + 8), d = load16(p + 12);
  const __m128i z = _mm_setzero_si128();
  const __m128i before = first ? shifted16<4>(p) : load16(p - 1);
  const auto pack = [](__m128i w, __m128i x, __m128i y, __m128i u) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(w, x), _mm_packs_epi32(y, u))));
  };
  zero = pack(_mm_cmpeq_epi32(a, z), _mm_cmpeq_epi32(b, z), _mm_cmpeq_epi32(c, z),
              _mm_cmpeq_epi32(d, z));
  same = pack(_mm_cmpeq_epi32(a, before), _mm_cmpeq_epi32(b, load16(p + 3)),
              _mm_cmpeq_epi32(c, load16(p + 7)), _mm_cmpeq_epi32(d, load16(p + 11)));
}
#endif

// The foreground bits `fg` and run-start bits `st` of the voxels x..x+63 (fewer at the
// end of the row) of a segmentation row of n voxels at `v`: a voxel starts a run when it
// is not 0 and differs from the voxel before it (or has none).
template <class V>
void valueWord(const V* v, std::size_t x, std::size_t n, std::uint64_t& fg, std::uint64_t& st) {
  fg = st = 0;
#if defined(__SSE2__)
  if (x + 64 <= n) {
    // 16 voxels at a time against 0 and against the voxel before each.
    std::uint64_t zero = 0, same = 0;
    for (std::size_t k = 0; k < 64; k += 16) {
      unsigned z, e;
      masks16(v + x + k, x + k == 0, z, e);
      zero |= static_cast<std::uint64_t>(z) << k;
      same |= static_cast<std::uint64_t>(e) << k;
    }
    fg = ~zero;
    st = ~zero & ~same;
    return;
  }
#endif
  for (std::size_t i = x; i < std::min(x + 64, n); ++i) {
    const V before = i > 0 ? v[i - 1] : V{0};
    fg |= static_cast<std::uint64_t>(v[i] != 0) << (i % 64);
    st |= static_cast<std::uint64_t>(v[i] != 0 && v[i] != before) << (i % 64);
  }
}

// Fills the row bits and the run-start bits of the n voxels of a segmentation row at
// `v`. Returns whether any bit is set.
template <class V>
bool valueRowBits(const V* v, std::size_t n, std::uint64_t* bits, std::uint64_t* starts) {
  std::uint64_t any = 0;
  bits[0] = starts[0] = 0;
  for (std::size_t x = 0; x < n; x += 64) {
    valueWord(v, x, n, bits[1 + x / 64], starts[1 + x / 64]);
    any |= bits[1 + x / 64];
  }
  for (std::size_t w = 1 + (n + 63) / 64; w < rowWords(n); ++w) bits[w] = starts[w] = 0;
  return any != 0;
}

// The row bits (and for segmentations the run-start bits) of the n voxels at `row`.
template <int W>
bool rowBits(const void* row, std::size_t n, std::uint64_t* bits, std::uint64_t* starts) {
  if constexpr (W == 0)
    return maskRowBits(static_cast<const unsigned char*>(row), n, bits);
  else
    return valueRowBits(static_cast<const Voxel<W>*>(row), n, bits, starts);
}

// The first set bit at or after bit `from` of a row of `words` words, or words * 64.
std::size_t nextSet(const std::uint64_t* bits, std::size_t from, std::size_t words) {
  std::size_t w = from / 64;
  std::uint64_t word = bits[w] & (~std::uint64_t{0} << (from % 64));
  while (word == 0) {
    if (++w == words) return words * 64;
    word = bits[w];
  }
  return w * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
}

// The first clear bit after the set bit `from` of a row.
std::size_t nextClear(const std::uint64_t* bits, std::size_t from) {
  std::size_t w = from / 64;
  std::uint64_t word = ~bits[w] & (~std::uint64_t{0} << (from % 64));
  while (word == 0) word = ~bits[++w];
  return w * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
}

using Reach = SliceLabeler::Reach;

// The 64 bits from bit `lo` on of a row, read across two words.
std::uint64_t window64(const std::uint64_t* bits, std::size_t lo) {
  const std::size_t w = lo / 64, b = lo % 64;
  return (bits[w] >> b) | ((bits[w + 1] << 1) << (63 - b));
}

// The end of the run that starts at bit s of a row: its first clear bit, or for
// segmentations (W > 0) the next run start if that comes first.
template <int W>
std::size_t runEnd(const std::uint64_t* bits, const std::uint64_t* starts, std::size_t s,
                   std::size_t words) {
  const std::size_t clear = nextClear(bits, s);
  if constexpr (W == 0) {
    (void)starts;
    (void)words;
    return clear;
  } else {
    return std::min(clear, nextSet(starts, s + 1, words));
  }
}

// First pass over one row of `words` words of bits: each run along x (each voxel,
// without xRuns) takes the label of a neighbouring run in the reached rows, or a new
// one, and the labels of the other neighbouring runs are recorded as equivalent to it.
// For segmentations (W > 0) runs are runs of one value, and only neighbouring runs of
// the same value count. The label of each run is written over its voxels in `rowLabels`
// (index x for voxel x), in chunks of 8 that may run past its end, and when `counts`
// is not null its voxels are added to counts[label].
// kReaches, when not 0, is `reaches` known at compile time: the reach loop is then
// unrolled and its values stay in registers. kCentre tells that every reach has the x
// offsets 0..0 (as in N6).
template <int W, bool xRuns, std::size_t kReaches, bool kCentre = false>
void labelRowRuns(const std::uint64_t* bits, const std::uint64_t* starts, const void* values,
                  std::size_t words, const Reach* reach, std::size_t reaches,
                  EquivalenceChain& chain, unsigned int* rowLabels, std::uint64_t* counts) {
  using V = Voxel<W>;
  const std::size_t n = kReaches != 0 ? kReaches : reaches;
  // A run without neighbours takes the next label without a branch, and the chain hands
  // out the row's new labels, in the same order, once the row is done: no join made
  // within the row involves them, as runs of one row meet only runs of previous rows.
  const int firstNew = chain.nLabels() + 1;
  int nextNew = firstNew;
  for (std::size_t s = nextSet(bits, 0, words); s < words * 64;) {
    const std::size_t e = xRuns ? runEnd<W>(bits, starts, s, words) : s + 1;
    // The run's value (segmentations); a neighbour of another value is no neighbour.
    const V value = W > 0 ? static_cast<const V*>(values)[s - kFirstBit] : V{0};
    int label = 0;
    bool joined = false;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < n; ++k) {
      const Reach& r = reach[k];
      const V* rowValues = static_cast<const V*>(r.values);
      // 0 for a voxel x of the reached row whose value is not the run's, else all ones.
      const auto same = [&](std::size_t x) {
        return W > 0 ? -static_cast<int>(rowValues[x - kFirstBit] == value) : -1;
      };
      // The first voxel of each neighbouring run among the bits lo..hi-1: a set bit whose
      // left neighbour is clear or outside the range, or (segmentations) that starts a
      // run (every set bit without xRuns).
      const std::size_t lo = s + r.dxFrom, hi = e + r.dxTo;
      // Meets a neighbouring run by its label (0 for none). The first label is taken
      // without a branch (label |= other while label is 0); later ones that differ are
      // joined to it.
      const auto meetLabel = [&](int other) {
        label |= other & -static_cast<int>(label == 0);
        if ((other != label) & (other != 0)) {
          chain.addEquivalence(label, other);
          joined = true;
        }
      };
      const auto meet = [&](std::size_t x) {
        meetLabel(static_cast<int>(r.labels[x - kFirstBit]) & same(x));
      };
      if (hi - lo <= 64) {
        // Most ranges: the 64 bits from lo on, read across two words, and cut to length.
        const std::uint64_t m = window64(r.bits, lo) & (~std::uint64_t{0} >> (64 - (hi - lo)));
        std::uint64_t firsts = !xRuns  ? m
                               : W > 0 ? m & (window64(r.starts, lo) | 1)
                                       : m & ~(m << 1);
        if (kCentre) {
          // The run holding voxel s, if any, is met through the label at s (0 in
          // background), the runs starting after s through their first voxels.
          meet(s);
          for (firsts &= ~std::uint64_t{1}; firsts != 0; firsts &= firsts - 1)
            meet(lo + static_cast<std::size_t>(__builtin_ctzll(firsts)));
          continue;
        }
        // The first neighbouring run, if any, is met without a branch on whether there
        // is one: its label, or 0 in place of a label read at the run's own first voxel.
        // Selections by masks: compilers tend to turn conditional expressions here into
        // branches, which the random order of runs defeats.
        const std::size_t any = 0 - static_cast<std::size_t>(firsts != 0);
        const std::size_t first =
            lo + static_cast<std::size_t>(__builtin_ctzll(firsts | std::uint64_t{1} << 63));
        const std::size_t x = s ^ ((first ^ s) & any);
        meetLabel(static_cast<int>(r.labels[x - kFirstBit] & static_cast<unsigned int>(any)) &
                  same(x));
        for (firsts &= firsts - 1; firsts != 0; firsts &= firsts - 1)
          meet(lo + static_cast<std::size_t>(__builtin_ctzll(firsts)));
        continue;
      }
      const std::size_t last = (hi - 1) / 64;
      std::uint64_t carry = 0;
      for (std::size_t w = lo / 64;; ++w) {
        std::uint64_t m = r.bits[w];
        if (w == lo / 64) m &= ~std::uint64_t{0} << (lo % 64);
        if (w == last) m &= ~std::uint64_t{0} >> (63 - (hi - 1) % 64);
        std::uint64_t firsts = xRuns ? m & ~((m << 1) | carry) : m;
        if (W > 0 && xRuns) firsts |= m & r.starts[w];
        carry = m >> 63;
        for (; firsts != 0; firsts &= firsts - 1)
          meet(w * 64 + static_cast<std::size_t>(__builtin_ctzll(firsts)));
        if (w == last) break;
      }
    }
    if (joined)
      // The run takes the last label of its class: runs after it that meet it and
      // another run of the class then often see one label and need no join.
      while (chain[label] != label) label = chain[label];
    const int isNew = label == 0;
    label |= nextNew & -isNew;
    nextNew += isNew;
    if (counts != nullptr) counts[label] += xRuns ? e - s : 1;
    unsigned int chunk[8];
    std::fill_n(chunk, 8, static_cast<unsigned int>(label));
    std::size_t x = s;
    do {
      std::memcpy(rowLabels + (x - kFirstBit), chunk, sizeof chunk);
      x += 8;
    } while (x < e);
    s = nextSet(bits, e, words);
  }
  for (int l = firstNew; l < nextNew; ++l) chain.newLabel();
}

// The row labeller for voxels of W bytes and the previous rows `previous`.
template <int W>
SliceLabeler::RowLabeler rowLabeler(bool xNeighbor,
                                    const std::vector<SliceLabeler::PreviousRow>& previous) {
  const bool centre =
      std::all_of(previous.begin(), previous.end(),
                  [](const SliceLabeler::PreviousRow& p) { return p.dxFrom == 0 && p.dxTo == 0; });
  // The standard neighbourhoods reach 2 (N6) or 4 (N18, N26) previous rows.
  const std::size_t n = previous.size();
  return xNeighbor && centre && n == 2 ? labelRowRuns<W, true, 2, true>
         : xNeighbor && n == 2         ? labelRowRuns<W, true, 2>
         : xNeighbor && n == 4         ? labelRowRuns<W, true, 4>
         : xNeighbor                   ? labelRowRuns<W, true, 0>
                                       : labelRowRuns<W, false, 0>;
}

using PreviousRow = SliceLabeler::PreviousRow;

std::vector<PreviousRow> previousRows(const Neighborhood& forward) {
  std::vector<PreviousRow> rows;
  const int offsets[4][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}};
  for (const auto& o : offsets) {
    const int dy = o[0], dz = o[1];
    const bool left = forward(-1, dy, dz) != 0, centre = forward(0, dy, dz) != 0,
               right = forward(1, dy, dz) != 0;
    if (left && right && !centre) {
      rows.push_back({dy, dz, -1, -1});
      rows.push_back({dy, dz, 1, 1});
    } else if (left || centre || right) {
      rows.push_back({dy, dz, left ? -1 : centre ? 0 : 1, right ? 1 : centre ? 0 : -1});
    }
  }
  return rows;
}

// An upper bound on the provisional labels of the first pass over `rows` rows of dimX
// voxels of W bytes at `voxels`, which takes at most one per run along x when the x
// neighbour is in the neighbourhood, and one per foreground voxel otherwise.
template <int W>
std::size_t rowLabelBound(const void* voxels, std::size_t dimX, std::size_t rows, bool xNeighbor) {
  std::size_t bound = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if constexpr (W == 0) {
      const unsigned char* row = static_cast<const unsigned char*>(voxels) + r * dimX;
      // With the x neighbour, the voxels that start a run: foreground after background.
      std::uint64_t carry = 0;
      for (std::size_t x = 0; x < dimX; x += 64) {
        const std::uint64_t w =
            x + 64 <= dimX ? foreground64(row + x) : foregroundTail(row + x, dimX - x);
        bound +=
            static_cast<std::size_t>(__builtin_popcountll(xNeighbor ? w & ~((w << 1) | carry) : w));
        carry = w >> 63;
      }
    } else {
      const Voxel<W>* row = static_cast<const Voxel<W>*>(voxels) + r * dimX;
      for (std::size_t x = 0; x < dimX; x += 64) {
        std::uint64_t fg, st;
        valueWord(row, x, dimX, fg, st);
        bound += static_cast<std::size_t>(__builtin_popcountll(xNeighbor ? st : fg));
      }
    }
  }
  return bound;
}

}  // namespace

void requireSymmetric(const Neighborhood& connectivity) {
  for (int i = 0; i < 27; ++i)
    if ((connectivity[i] != 0) != (connectivity[26 - i] != 0))
      throw std::invalid_argument("Neighborhood not symmetric");
}

SliceLabeler::SliceLabeler(std::size_t dimX, std::size_t dimY, const Neighborhood& connectivity,
                           int valueBytes)
    : _dimX(dimX),
      _dimY(dimY),
      _words(rowWords(dimX)),
      _valueBytes(valueBytes == 1 || valueBytes == 2 || valueBytes == 4 ? valueBytes : 0),
      _voxelBytes(_valueBytes == 0 ? 1 : static_cast<std::size_t>(_valueBytes)) {
  Neighborhood forward = connectivity;
  forwardize(forward);
  _xNeighbor = forward(-1, 0, 0) != 0;
  _previous = previousRows(forward);
  _labelRow = valueRowLabeler(_valueBytes, _xNeighbor, _previous);
  if (_labelRow == nullptr)
    _labelRow = withValueBytes(_valueBytes, [&](auto width) {
      return rowLabeler<decltype(width)::value>(_xNeighbor, _previous);
    });
  _currentBits.resize(2 * _words);
  _previousBits.resize(3 * _words);
  if (_valueBytes != 0) {
    _currentStarts.resize(2 * _words);
    _previousStarts.resize(3 * _words);
  }
  if (_valueBytes == 0 && _xNeighbor && RowPairLabeler::suits(connectivity))
    _pairs = std::make_unique<RowPairLabeler>(dimX, dimY, connectivity);
  _rowLabels.resize(dimX + 8);
  _emptyBits.assign(_words, 0);
  _emptyLabels.assign(dimX, 0);
}

std::size_t SliceLabeler::labelBound(const void* mask, std::size_t slices) const {
  return withValueBytes(_valueBytes, [&](auto width) {
    return rowLabelBound<decltype(width)::value>(mask, _dimX, _dimY * slices, _xNeighbor);
  });
}

void SliceLabeler::labelSlice(const void* mask, const void* previousMask,
                              const unsigned int* previousLabels, EquivalenceChain& chain,
                              unsigned int* labels) {
  if (_pairs) {
    _pairs->labelSlice(static_cast<const unsigned char*>(mask),
                       static_cast<const unsigned char*>(previousMask), previousLabels, chain,
                       labels, {_counts, _countsSize, &_countsZeroed}, _zeroed);
    return;
  }
  withValueBytes(_valueBytes, [&](auto width) {
    _labelSlice<decltype(width)::value>(mask, previousMask, previousLabels, chain, labels);
  });
}

bool SliceLabeler::joinAcross(const void* belowMask, const unsigned int* belowLabels,
                              const int* belowRoot, const void* mask, const unsigned int* labels,
                              const int* aboveRoot, std::vector<std::pair<int, int>>& pairs) {
  return withValueBytes(_valueBytes, [&](auto width) {
    return _joinAcross<decltype(width)::value>(belowMask, belowLabels, belowRoot, mask, labels,
                                               aboveRoot, pairs);
  });
}

template <int W>
void SliceLabeler::_labelSlice(const void* mask, const void* previousMask,
                               const unsigned int* previousLabels, EquivalenceChain& chain,
                               unsigned int* labels) {
  // Row by row. The foreground bits of the rows around are kept, so that the neighbours
  // of a run in a previous row are found a word at a time; those of the previous slice
  // are made again from its mask as the scan moves on, so that they take a few rows of
  // memory whatever the shape of the volume. A row's labels are written to _rowLabels,
  // then copied to the label row with background voxels set to 0.
  using V = Voxel<W>;
  const std::size_t dimX = _dimX, dimY = _dimY, words = _words;
  const bool hasPrevious = previousMask != nullptr;
  bool currentAny[2] = {false, false}, previousAny[3] = {false, false, false};
  std::uint64_t* const currentStarts = W > 0 ? _currentStarts.data() : nullptr;
  std::uint64_t* const previousStarts = W > 0 ? _previousStarts.data() : nullptr;
  const auto previousSliceRow = [&](std::size_t y) {
    previousAny[y % 3] =
        rowBits<W>(_row(previousMask, y), dimX, _previousBits.data() + (y % 3) * words,
                   W > 0 ? previousStarts + (y % 3) * words : nullptr);
  };
  Reach reach[8];
  for (std::size_t y = 0; y < dimY; ++y) {
    if (hasPrevious && y == 0) previousSliceRow(0);
    if (hasPrevious && y + 1 < dimY) previousSliceRow(y + 1);
    const V* maskRow = static_cast<const V*>(_row(mask, y));
    unsigned int* labelRow = labels + y * dimX;
    std::uint64_t* bits = _currentBits.data() + (y % 2) * words;
    std::uint64_t* starts = W > 0 ? currentStarts + (y % 2) * words : nullptr;
    currentAny[y % 2] = rowBits<W>(maskRow, dimX, bits, starts);
    if (!currentAny[y % 2]) {
      if (!_zeroed) std::memset(labelRow, 0, dimX * sizeof(unsigned int));
      continue;
    }
    // A previous row outside the volume or without foreground is reached as the empty
    // row (with this row's voxels, never read as a neighbour's), so that every row has
    // one reach per previous row.
    for (std::size_t k = 0; k < _previous.size(); ++k) {
      const PreviousRow& p = _previous[k];
      const std::size_t py = y + p.dy;
      const bool outside =
          (p.dy < 0 && y == 0) || (p.dy > 0 && y + 1 == dimY) || (p.dz < 0 && !hasPrevious);
      const std::size_t slot = p.dz < 0 ? py % 3 : py % 2;
      const bool none = outside || !(p.dz < 0 ? previousAny : currentAny)[slot];
      reach[k] = none       ? Reach{_emptyBits.data(),   _emptyBits.data(), maskRow,
                              _emptyLabels.data(), p.dxFrom,          p.dxTo}
                 : p.dz < 0 ? Reach{_previousBits.data() + slot * words,
                                    W > 0 ? previousStarts + slot * words : nullptr,
                                    _row(previousMask, py),
                                    previousLabels + py * dimX,
                                    p.dxFrom,
                                    p.dxTo}
                            : Reach{_currentBits.data() + slot * words,
                                    W > 0 ? currentStarts + slot * words : nullptr,
                                    _row(mask, py),
                                    labels + py * dimX,
                                    p.dxFrom,
                                    p.dxTo};
    }
    if (_counts != nullptr) {
      // The row takes at most dimX new labels; their counts are zeroed in blocks.
      const std::size_t needed = static_cast<std::size_t>(chain.nLabels()) + 1 + dimX;
      if (_countsZeroed < needed && _countsZeroed < _countsSize) {
        const std::size_t to = std::min(_countsSize, std::max(needed, _countsZeroed + 4096));
        std::fill(_counts + _countsZeroed, _counts + to, std::uint64_t{0});
        _countsZeroed = to;
      }
    }
    _labelRow(bits, starts, maskRow, words, reach, _previous.size(), chain, _rowLabels.data(),
              _counts);
    // The voxels from the row's first to its last foreground voxel; those around them
    // are 0, and left alone in a zeroed buffer.
    std::size_t last = words - 1;
    while (bits[last] == 0) --last;
    const std::size_t from = nextSet(bits, 0, words) - kFirstBit,
                      to = last * 64 + 64 - static_cast<std::size_t>(__builtin_clzll(bits[last])) -
                           kFirstBit;
    if (!_zeroed) {
      std::memset(labelRow, 0, from * sizeof(unsigned int));
      std::memset(labelRow + to, 0, (dimX - to) * sizeof(unsigned int));
    }
    const unsigned int* rowLabels = _rowLabels.data();
    for (std::size_t x = from; x < to; ++x)
      labelRow[x] = rowLabels[x] & (0u - static_cast<unsigned int>(maskRow[x] != 0));
  }
}

template <int W>
bool SliceLabeler::_joinAcross(const void* belowMask, const unsigned int* belowLabels,
                               const int* belowRoot, const void* mask, const unsigned int* labels,
                               const int* aboveRoot, std::vector<std::pair<int, int>>& pairs) {
  // Run by run, as labelSlice meets the runs of the previous slice, with the bits of the
  // row above (current slot 0) and of rows y - 1..y + 1 below (previous slot y % 3).
  using V = Voxel<W>;
  const std::size_t dimX = _dimX, dimY = _dimY, words = _words;
  std::uint64_t* above = _currentBits.data();
  std::uint64_t* aboveStarts = W > 0 ? _currentStarts.data() : nullptr;
  bool belowAny[3] = {false, false, false};
  const auto belowRow = [&](std::size_t y) {
    belowAny[y % 3] = rowBits<W>(_row(belowMask, y), dimX, _previousBits.data() + (y % 3) * words,
                                 W > 0 ? _previousStarts.data() + (y % 3) * words : nullptr);
  };
  int lastA = 0, lastB = 0;
  for (std::size_t y = 0; y < dimY; ++y) {
    if (y == 0) belowRow(0);
    if (y + 1 < dimY) belowRow(y + 1);
    const V* aboveValues = static_cast<const V*>(_row(mask, y));
    if (!rowBits<W>(aboveValues, dimX, above, aboveStarts)) continue;
    const unsigned int* rowLabels = labels + y * dimX;
    for (std::size_t s = nextSet(above, 0, words); s < words * 64;) {
      const std::size_t e = _xNeighbor ? runEnd<W>(above, aboveStarts, s, words) : s + 1;
      const int b = aboveRoot[rowLabels[s - kFirstBit]];
      const V value = aboveValues[s - kFirstBit];
      for (const PreviousRow& p : _previous) {
        if (p.dz >= 0 || (p.dy < 0 && y == 0) || (p.dy > 0 && y + 1 == dimY)) continue;
        const std::size_t by = y + static_cast<std::size_t>(p.dy), slot = by % 3;
        if (!belowAny[slot]) continue;
        const std::uint64_t* bits = _previousBits.data() + slot * words;
        const std::uint64_t* starts = W > 0 ? _previousStarts.data() + slot * words : nullptr;
        const V* belowValues = static_cast<const V*>(_row(belowMask, by));
        const unsigned int* belowRowLabels = belowLabels + by * dimX;
        // The first voxel of each run among the bits lo..hi-1, as in labelRowRuns.
        const std::size_t lo = s + static_cast<std::size_t>(p.dxFrom),
                          hi = e + static_cast<std::size_t>(p.dxTo), last = (hi - 1) / 64;
        std::uint64_t carry = 0;
        for (std::size_t w = lo / 64;; ++w) {
          std::uint64_t m = bits[w];
          if (w == lo / 64) m &= ~std::uint64_t{0} << (lo % 64);
          if (w == last) m &= ~std::uint64_t{0} >> (63 - (hi - 1) % 64);
          std::uint64_t firsts = _xNeighbor ? m & ~((m << 1) | carry) : m;
          if (W > 0 && _xNeighbor) firsts |= m & starts[w];
          carry = m >> 63;
          for (; firsts != 0; firsts &= firsts - 1) {
            const std::size_t x = w * 64 + static_cast<std::size_t>(__builtin_ctzll(firsts));
            if (W > 0 && belowValues[x - kFirstBit] != value) continue;
            const int a = belowRoot[belowRowLabels[x - kFirstBit]];
            if (a == lastA && b == lastB) continue;
            if (pairs.size() == pairs.capacity()) {
              // Full: the repeated pairs make room, in place, unless they are few.
              std::sort(pairs.begin(), pairs.end());
              pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
              if (pairs.size() > pairs.capacity() / 2) return false;
            }
            pairs.emplace_back(a, b);
            lastA = a;
            lastB = b;
          }
          if (w == last) break;
        }
      }
      s = nextSet(above, e, words);
    }
  }
  return true;
}

}  // namespace internal
}  // namespace velk
