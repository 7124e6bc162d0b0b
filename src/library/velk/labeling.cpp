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
#include "internal/buffers.h"

namespace velk {

namespace {

constexpr std::uint64_t kLowBits = 0x7f7f7f7f7f7f7f7full;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each byte of the 8 mask bytes at `p` set when that byte is non-zero.
std::uint64_t nonZeroBytes(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return (((word & kLowBits) + kLowBits) | word) & kHighBits;
}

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

// A previous row as a run of the current row sees it: its bits, its labels (index x for
// voxel x, 0 in background) and the x offsets from a voxel to its neighbours there,
// dxFrom..dxTo.
struct Reach {
  const std::uint64_t* bits;
  const unsigned int* labels;
  std::ptrdiff_t dxFrom, dxTo;
};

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

// The rows visited before row (y, z) that hold neighbours of its voxels, each with the
// range of x offsets from a voxel to its neighbours there. A row whose offsets are -1
// and 1 but not 0 appears twice, once per offset, so that each entry is a range.
struct PreviousRow {
  int dy, dz, dxFrom, dxTo;
};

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

// A label buffer of `count` voxels, released with free. Large buffers are asked for
// transparent huge pages: their page faults would otherwise cost as much as the scan.
unsigned int* allocateLabels(std::size_t count) {
  void* buffer = internal::allocateBuffer(count * sizeof(unsigned int));
  if (buffer == nullptr) throw std::bad_alloc();
  return static_cast<unsigned int*>(buffer);
}

void requireSymmetric(const Neighborhood& connectivity) {
  for (int i = 0; i < 27; ++i)
    if ((connectivity[i] != 0) != (connectivity[26 - i] != 0))
      throw std::invalid_argument("Neighborhood not symmetric");
}

// An upper bound on the provisional labels of the first pass, which takes at most one
// per run of foreground voxels along x when the x neighbour is in the neighbourhood,
// and one per foreground voxel otherwise.
std::size_t labelBound(const unsigned char* mask, std::size_t dimX, std::size_t rows,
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

  Neighborhood forward = connectivity;
  forwardize(forward);
  const bool xNeighbor = forward(-1, 0, 0) != 0;
  const std::vector<PreviousRow> previous = previousRows(forward);
  const bool centre = std::all_of(previous.begin(), previous.end(), [](const PreviousRow& p) {
    return p.dxFrom == 0 && p.dxTo == 0;
  });
  const unsigned char* in = mask.data();
  const std::size_t bound = labelBound(in, dimX, dimY * dimZ, xNeighbor);
  if (bound >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many provisional labels");
  EquivalenceChain chain(bound > 0 ? static_cast<int>(bound) : 1);

  // First pass, row by row. The foreground bits of the rows around are kept, so that
  // the neighbours of a run in a previous row are found a word at a time: rows y - 1 and
  // y of the current slice (slot y % 2) and rows y - 1..y + 1 of the previous one (slot
  // y % 3), the latter made again from the mask as the scan moves on, so that they take
  // a few rows of memory whatever the shape of the volume. A row's labels are written
  // to rowLabels, then copied to the label row with background voxels set to 0.
  const std::size_t words = rowWords(dimX);
  std::vector<std::uint64_t> currentBits(2 * words), previousBits(3 * words);
  bool currentAny[2] = {false, false}, previousAny[3] = {false, false, false};
  const auto previousSliceRow = [&](std::size_t z, std::size_t y) {
    previousAny[y % 3] =
        rowBits(in + ((z - 1) * dimY + y) * dimX, dimX, previousBits.data() + (y % 3) * words);
  };
  std::vector<unsigned int> rowLabels(dimX + 8);
  const auto dimXY = static_cast<std::ptrdiff_t>(dimX * dimY);
  Reach reach[8];
  const std::vector<std::uint64_t> emptyRow(words, 0);
  const std::vector<unsigned int> emptyLabels(dimX, 0);
  for (std::size_t z = 0; z < dimZ; ++z) {
    for (std::size_t y = 0; y < dimY; ++y) {
      if (z > 0 && y == 0) previousSliceRow(z, 0);
      if (z > 0 && y + 1 < dimY) previousSliceRow(z, y + 1);
      const std::size_t start = (z * dimY + y) * dimX;
      const unsigned char* maskRow = in + start;
      unsigned int* labelRow = out + start;
      std::uint64_t* bits = currentBits.data() + (y % 2) * words;
      currentAny[y % 2] = rowBits(maskRow, dimX, bits);
      if (!currentAny[y % 2]) {
        std::memset(labelRow, 0, dimX * sizeof(unsigned int));
        continue;
      }
      // A previous row outside the volume or without foreground is reached as the
      // empty row, so that every row has one reach per previous row.
      for (std::size_t k = 0; k < previous.size(); ++k) {
        const PreviousRow& p = previous[k];
        const std::size_t py = y + p.dy;
        const bool outside =
            (p.dy < 0 && y == 0) || (p.dy > 0 && y + 1 == dimY) || (p.dz < 0 && z == 0);
        const std::size_t slot = p.dz < 0 ? py % 3 : py % 2;
        const bool none = outside || !(p.dz < 0 ? previousAny : currentAny)[slot];
        reach[k] = none ? Reach{emptyRow.data(), emptyLabels.data(), p.dxFrom, p.dxTo}
                        : Reach{(p.dz < 0 ? previousBits : currentBits).data() + slot * words,
                                labelRow + p.dy * static_cast<std::ptrdiff_t>(dimX) + p.dz * dimXY,
                                p.dxFrom, p.dxTo};
      }
      // The standard neighbourhoods reach 2 (N6) or 4 (N18, N26) previous rows.
      const auto label = xNeighbor && centre && previous.size() == 2 ? labelRowRuns<true, 2, true>
                         : xNeighbor && previous.size() == 2         ? labelRowRuns<true, 2>
                         : xNeighbor && previous.size() == 4         ? labelRowRuns<true, 4>
                         : xNeighbor                                 ? labelRowRuns<true, 0>
                                                                     : labelRowRuns<false, 0>;
      label(bits, words, reach, previous.size(), chain, rowLabels.data());
      for (std::size_t x = 0; x < dimX; ++x)
        labelRow[x] = rowLabels[x] & (0u - static_cast<unsigned int>(maskRow[x] != 0));
    }
  }

  // Second pass: provisional labels to final labels, numbered by each class's
  // smallest provisional label, which is the order of the components' first voxels.
  // Background voxels hold 0, whose entry is 0; chunks of 8 background voxels are skipped.
  const int components = chain.mergeLabels();
  const int* finalLabel = &chain[0];
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    if (nonZeroBytes(in + i) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) out[k] = static_cast<unsigned int>(finalLabel[out[k]]);
  }
  for (; i < count; ++i) out[i] = static_cast<unsigned int>(finalLabel[out[i]]);
  labels = result;
  return components;
}

}  // namespace velk
