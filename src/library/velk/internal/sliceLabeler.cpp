#include "sliceLabeler.h"

#include <algorithm>
#include <stdexcept>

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

// Fills the row bits of the n mask bytes at `mask`. Returns whether any bit is set.
bool rowBits(const unsigned char* mask, std::size_t n, std::uint64_t* words) {
  std::uint64_t any = 0;
  words[0] = 0;
  for (std::size_t x = 0; x < n; x += 64) {
    std::uint64_t w = 0;
    const std::size_t end = std::min(n - x, std::size_t{64});
    std::size_t i = 0;
    for (; i + 8 <= end; i += 8)
      w |= static_cast<std::uint64_t>(gatherHighBits(nonZeroBytes(mask + x + i))) << i;
    for (; i < end; ++i) w |= static_cast<std::uint64_t>(mask[x + i] != 0) << i;
    words[1 + x / 64] = w;
    any |= w;
  }
  for (std::size_t w = 1 + (n + 63) / 64; w < rowWords(n); ++w) words[w] = 0;
  return any != 0;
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

// First pass over one row of `words` words of bits: each run of foreground voxels
// along x (each voxel, without xRuns) takes the label of a neighbouring run in the
// reached rows, or a new one, and the labels of the other neighbouring runs are
// recorded as equivalent to it. The label of each run is written over its voxels in
// `rowLabels` (index x for voxel x), in chunks of 8 that may run past its end.
// kReaches, when not 0, is `reaches` known at compile time: the reach loop is then
// unrolled and its values stay in registers. kCentre tells that every reach has the x
// offsets 0..0 (as in N6).
template <bool xRuns, std::size_t kReaches, bool kCentre = false>
void labelRowRuns(const std::uint64_t* bits, std::size_t words, const Reach* reach,
                  std::size_t reaches, EquivalenceChain& chain, unsigned int* rowLabels) {
  const std::size_t n = kReaches != 0 ? kReaches : reaches;
  // A run without neighbours takes the next label without a branch, and the chain hands
  // out the row's new labels, in the same order, once the row is done: no join made
  // within the row involves them, as runs of one row meet only runs of previous rows.
  const int firstNew = chain.nLabels() + 1;
  int nextNew = firstNew;
  for (std::size_t s = nextSet(bits, 0, words); s < words * 64;) {
    const std::size_t e = xRuns ? nextClear(bits, s) : s + 1;
    int label = 0;
    bool joined = false;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < n; ++k) {
      const Reach& r = reach[k];
      // The first voxel of each neighbouring run among the bits lo..hi-1: a set bit whose
      // left neighbour is clear or outside the range (every set bit without xRuns).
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
        meetLabel(static_cast<int>(r.labels[x - kFirstBit]));
      };
      if (hi - lo <= 64) {
        // Most ranges: the 64 bits from lo on, read across two words, and cut to length.
        const std::size_t w = lo / 64, b = lo % 64;
        const std::uint64_t window = (r.bits[w] >> b) | ((r.bits[w + 1] << 1) << (63 - b));
        const std::uint64_t m = window & (~std::uint64_t{0} >> (64 - (hi - lo)));
        std::uint64_t firsts = xRuns ? m & ~(m << 1) : m;
        if (kCentre) {
          // The run holding voxel s, if any, is met through the label at s (0 in
          // background), the runs starting after s through their first voxels.
          meetLabel(static_cast<int>(r.labels[s - kFirstBit]));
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
        meetLabel(static_cast<int>(r.labels[x - kFirstBit] & static_cast<unsigned int>(any)));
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

// An upper bound on the provisional labels of the first pass, which takes at most one
// per run of foreground voxels along x when the x neighbour is in the neighbourhood,
// and one per foreground voxel otherwise.
std::size_t rowLabelBound(const unsigned char* mask, std::size_t dimX, std::size_t rows,
                          bool xNeighbor) {
  std::size_t bound = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const unsigned char* row = mask + r * dimX;
    // Bit 7 of each byte: the voxel is foreground (and, with the x neighbour, starts a run).
    std::uint64_t previous = 0;
    std::size_t x = 0;
    for (; x + 8 <= dimX; x += 8) {
      const std::uint64_t here = nonZeroBytes(row + x);
      const std::uint64_t counted = xNeighbor ? here & ~((here << 8) | (previous >> 56)) : here;
      bound += static_cast<std::size_t>(((counted >> 7) * 0x0101010101010101ull) >> 56);
      previous = here;
    }
    bool inRun = (previous >> 63) != 0;
    for (; x < dimX; ++x) {
      const bool on = row[x] != 0;
      bound += on && !(xNeighbor && inRun);
      inRun = on;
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

std::size_t labelBound(const unsigned char* mask, std::size_t dimX, std::size_t rows,
                       const Neighborhood& connectivity) {
  return rowLabelBound(mask, dimX, rows, connectivity(-1, 0, 0) != 0);
}

SliceLabeler::SliceLabeler(std::size_t dimX, std::size_t dimY, const Neighborhood& connectivity)
    : _dimX(dimX), _dimY(dimY), _words(rowWords(dimX)) {
  Neighborhood forward = connectivity;
  forwardize(forward);
  _xNeighbor = forward(-1, 0, 0) != 0;
  _previous = previousRows(forward);
  const bool centre = std::all_of(_previous.begin(), _previous.end(), [](const PreviousRow& p) {
    return p.dxFrom == 0 && p.dxTo == 0;
  });
  // The standard neighbourhoods reach 2 (N6) or 4 (N18, N26) previous rows.
  const std::size_t n = _previous.size();
  _labelRow = _xNeighbor && centre && n == 2 ? labelRowRuns<true, 2, true>
              : _xNeighbor && n == 2         ? labelRowRuns<true, 2>
              : _xNeighbor && n == 4         ? labelRowRuns<true, 4>
              : _xNeighbor                   ? labelRowRuns<true, 0>
                                             : labelRowRuns<false, 0>;
  _currentBits.resize(2 * _words);
  _previousBits.resize(3 * _words);
  _rowLabels.resize(dimX + 8);
  _emptyBits.assign(_words, 0);
  _emptyLabels.assign(dimX, 0);
}

std::size_t SliceLabeler::labelBound(const unsigned char* mask, std::size_t slices) const {
  return rowLabelBound(mask, _dimX, _dimY * slices, _xNeighbor);
}

bool SliceLabeler::_rowBits(const unsigned char* maskRow, std::uint64_t* bits) const {
  return rowBits(maskRow, _dimX, bits);
}

void SliceLabeler::labelSlice(const unsigned char* mask, const unsigned char* previousMask,
                              const unsigned int* previousLabels, EquivalenceChain& chain,
                              unsigned int* labels) {
  // Row by row. The foreground bits of the rows around are kept, so that the neighbours
  // of a run in a previous row are found a word at a time; those of the previous slice
  // are made again from its mask as the scan moves on, so that they take a few rows of
  // memory whatever the shape of the volume. A row's labels are written to _rowLabels,
  // then copied to the label row with background voxels set to 0.
  const std::size_t dimX = _dimX, dimY = _dimY, words = _words;
  const bool hasPrevious = previousMask != nullptr;
  bool currentAny[2] = {false, false}, previousAny[3] = {false, false, false};
  const auto previousSliceRow = [&](std::size_t y) {
    previousAny[y % 3] = _rowBits(previousMask + y * dimX, _previousBits.data() + (y % 3) * words);
  };
  Reach reach[8];
  for (std::size_t y = 0; y < dimY; ++y) {
    if (hasPrevious && y == 0) previousSliceRow(0);
    if (hasPrevious && y + 1 < dimY) previousSliceRow(y + 1);
    const unsigned char* maskRow = mask + y * dimX;
    unsigned int* labelRow = labels + y * dimX;
    std::uint64_t* bits = _currentBits.data() + (y % 2) * words;
    currentAny[y % 2] = _rowBits(maskRow, bits);
    if (!currentAny[y % 2]) {
      std::memset(labelRow, 0, dimX * sizeof(unsigned int));
      continue;
    }
    // A previous row outside the volume or without foreground is reached as the empty
    // row, so that every row has one reach per previous row.
    for (std::size_t k = 0; k < _previous.size(); ++k) {
      const PreviousRow& p = _previous[k];
      const std::size_t py = y + p.dy;
      const bool outside =
          (p.dy < 0 && y == 0) || (p.dy > 0 && y + 1 == dimY) || (p.dz < 0 && !hasPrevious);
      const std::size_t slot = p.dz < 0 ? py % 3 : py % 2;
      const bool none = outside || !(p.dz < 0 ? previousAny : currentAny)[slot];
      reach[k] = none       ? Reach{_emptyBits.data(), _emptyLabels.data(), p.dxFrom, p.dxTo}
                 : p.dz < 0 ? Reach{_previousBits.data() + slot * words, previousLabels + py * dimX,
                                    p.dxFrom, p.dxTo}
                            : Reach{_currentBits.data() + slot * words, labels + py * dimX,
                                    p.dxFrom, p.dxTo};
    }
    _labelRow(bits, words, reach, _previous.size(), chain, _rowLabels.data());
    const unsigned int* rowLabels = _rowLabels.data();
    for (std::size_t x = 0; x < dimX; ++x)
      labelRow[x] = rowLabels[x] & (0u - static_cast<unsigned int>(maskRow[x] != 0));
  }
}

}  // namespace internal
}  // namespace velk
