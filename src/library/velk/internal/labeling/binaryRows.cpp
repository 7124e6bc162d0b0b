#include "internal/labeling/binaryRows.h"

#include "internal/labeling/sliceLabeler.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace velk {
namespace internal {

namespace {

constexpr std::size_t kOffset = 64;  // voxel x at bit x + kOffset of a row's words

// The first set bit of `bits` at or after `from`, or `end` (words·64) when none is.
std::size_t firstSet(const std::uint64_t* bits, std::size_t from, std::size_t end) {
  for (std::size_t w = from / 64; w * 64 < end; ++w) {
    const std::uint64_t word =
        bits[w] & (w == from / 64 ? ~std::uint64_t{0} << (from % 64) : ~0ull);
    if (word != 0) return w * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
  }
  return end;
}

// The first clear bit of `bits` after `from` (the row ends in clear bits).
std::size_t firstClear(const std::uint64_t* bits, std::size_t from) {
  std::size_t w = from / 64;
  std::uint64_t word = ~bits[w] & (~std::uint64_t{0} << (from % 64));
  while (word == 0) word = ~bits[++w];
  return w * 64 + static_cast<std::size_t>(__builtin_ctzll(word));
}

// The bits [a, b) of word w of a row (a < b).
std::uint64_t rangeOfWord(std::size_t w, std::size_t a, std::size_t b) {
  const std::size_t from = w * 64, to = from + 64;
  if (b <= from || a >= to) return 0;
  const std::uint64_t low = a > from ? ~std::uint64_t{0} << (a - from) : ~std::uint64_t{0};
  const std::uint64_t high = b < to ? ~std::uint64_t{0} >> (to - b) : ~std::uint64_t{0};
  return low & high;
}

// The 64 bits of a row from bit `lo` on.
std::uint64_t bitsFrom(const std::uint64_t* bits, std::size_t lo) {
  const std::size_t w = lo / 64, b = lo % 64;
  return (bits[w] >> b) | ((bits[w + 1] << 1) << (63 - b));
}

// The set bits of a row in [a, b).
std::uint64_t countIn(const std::uint64_t* bits, std::size_t a, std::size_t b) {
  std::uint64_t n = 0;
  for (std::size_t w = a / 64; w * 64 < b; ++w)
    n += static_cast<std::uint64_t>(__builtin_popcountll(bits[w] & rangeOfWord(w, a, b)));
  return n;
}

// Whether any bit of a row in [a, b) is set.
bool anyIn(const std::uint64_t* bits, std::size_t a, std::size_t b) {
  if (b - a <= 64) return (bitsFrom(bits, a) & (~std::uint64_t{0} >> (64 - (b - a)))) != 0;
  for (std::size_t w = a / 64; w * 64 < b; ++w)
    if ((bits[w] & rangeOfWord(w, a, b)) != 0) return true;
  return false;
}

// The root of label a (the smallest label of its class), halving the path on the way.
int rootOf(EquivalenceChain& chain, int a) {
  while (chain[a] != a) {
    const int grandparent = chain[chain[a]];
    chain[a] = grandparent;
    a = grandparent;
  }
  return a;
}

}  // namespace

bool RowPairLabeler::suits(const Neighborhood& connectivity) {
  return connectivity(-1, 0, 0) != 0 && connectivity(-1, 1, 0) != 0 && connectivity(0, 1, 0) != 0 &&
         connectivity(1, 1, 0) != 0;
}

RowPairLabeler::RowPairLabeler(std::size_t dimX, std::size_t dimY, const Neighborhood& connectivity)
    : _dimX(dimX), _dimY(dimY), _words(dimX / 64 + 3) {
  // Row y - 1 of the slice, then rows y - 1..y + 2 of the slice before: the earlier rows
  // that hold a neighbour of a voxel of rows y or y + 1.
  const int rows[5][2] = {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {2, -1}};
  for (const auto& row : rows) {
    Reach reach{row[0], row[1], {}};
    bool any = false;
    for (int r = 0; r < 2; ++r)
      for (int i = 0; i < 3; ++i) {
        const int dy = row[0] - r;
        reach.touch[r][i] = dy >= -1 && dy <= 1 && connectivity(i - 1, dy, row[1]) != 0;
        any |= reach.touch[r][i];
      }
    if (any) _reaches.push_back(reach);
  }
  _top.resize(_words);
  _bottom.resize(_words);
  _both.resize(_words);
  _above.resize(_words);
  _previous.resize(4 * _words);
  _contacts.resize(_reaches.size() * _words);
  _leftGaps.resize(_reaches.size() * _words);
  _pairLabels.resize(dimX + 8);
  _noLabels.assign(dimX, 0);
  _deferred.reserve(dimX + 2);
}

void RowPairLabeler::labelSlice(const unsigned char* mask, const unsigned char* previousMask,
                                const unsigned int* previousLabels, EquivalenceChain& chain,
                                unsigned int* labels, const Counts& counts, bool zeroed) {
  const std::size_t dimX = _dimX, dimY = _dimY, words = _words, end = words * 64;
  const auto previousRow = [&](std::size_t y) {
    _previousAny[y % 4] = maskRowBits(previousMask + y * dimX, dimX, &_previous[(y % 4) * words]);
  };
  bool aboveAny = false;
  // The reaches of this pair that hold foreground: their rows' bits and labels.
  struct Met {
    const std::uint64_t* contacts;
    const std::uint64_t* leftGaps;
    const unsigned int* labels;
    const unsigned int* otherLabels;  // the second row of a shared set, else 0s
  } met[5] = {};
  for (std::size_t y = 0; y < dimY; y += 2) {
    const bool pair = y + 1 < dimY;
    const std::uint64_t* const top = _top.data();
    const std::uint64_t* const bottom = _bottom.data();
    const std::uint64_t* const both = _both.data();
    if (previousMask != nullptr) {
      for (std::size_t r = y == 0 ? 0 : y + 1; r <= y + 2 && r < dimY; ++r) previousRow(r);
    }
    const bool topAny = maskRowBits(mask + y * dimX, dimX, _top.data());
    const bool bottomAny = pair && maskRowBits(mask + (y + 1) * dimX, dimX, _bottom.data());
    if (!pair) std::fill(_bottom.begin(), _bottom.end(), std::uint64_t{0});
    if (!topAny && !bottomAny) {
      if (!zeroed) std::memset(labels + y * dimX, 0, (pair ? 2 : 1) * dimX * sizeof(unsigned int));
      aboveAny = false;
      continue;
    }
    // The words the runs of the pair read: those of its voxels and one either side.
    // (Word by word: the row words were just stored one by one, and wider loads of them
    // would wait for the stores.)
    std::size_t wordsFrom = words, wordsTo = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t bits = _top[w] | _bottom[w];
      _both[w] = bits;
      if (bits != 0) {
        wordsFrom = std::min(wordsFrom, w);
        wordsTo = w;
      }
    }
    wordsFrom -= 1;  // word 0 holds no voxel
    wordsTo = std::min(words - 1, wordsTo + 1);

    // The contact bits of each earlier row that holds foreground. Rows y and y + 1 of
    // the slice before share one set: its pair runs there, labelled as this pair is,
    // hold one label each, so that one contact run in either row is one earlier run.
    std::size_t reaches = 0;
    bool shared = false;  // the last set is that of row y of the slice before
    for (std::size_t k = 0; k < _reaches.size(); ++k) {
      const Reach& reach = _reaches[k];
      const std::uint64_t* rowBits;
      const unsigned int* rowLabels;
      const bool join = shared && reach.dz < 0 && reach.dy == 1;
      const std::size_t slot = join ? reaches - 1 : reaches;
      if (reach.dz == 0) {
        if (y == 0 || !aboveAny) continue;
        rowBits = _above.data();
        rowLabels = labels + (y - 1) * dimX;
      } else {
        const std::size_t ry = y + static_cast<std::size_t>(reach.dy);
        if (previousMask == nullptr || (reach.dy < 0 && y == 0) || ry >= dimY ||
            !_previousAny[ry % 4])
          continue;
        rowBits = &_previous[(ry % 4) * words];
        rowLabels = previousLabels + ry * dimX;
      }
      // Through the voxel to the right (x + 1 of the pair meets x of the row), the same
      // voxel, and the voxel to the left.
      const auto pairBits = [&](int i, std::size_t w) {
        return (reach.touch[0][i] ? top[w] : 0) | (reach.touch[1][i] ? bottom[w] : 0);
      };
      std::uint64_t* contacts = &_contacts[slot * words];
      std::uint64_t* leftGaps = &_leftGaps[slot * words];
      const std::uint64_t keep = join ? ~std::uint64_t{0} : 0;
      for (std::size_t w = wordsFrom; w <= wordsTo; ++w) {
        const std::uint64_t right =
            (pairBits(0, w) >> 1) | (w + 1 < words ? pairBits(0, w + 1) << 63 : 0);
        const std::uint64_t left = (pairBits(2, w) << 1) | (w > 0 ? pairBits(2, w - 1) >> 63 : 0);
        const std::uint64_t row = rowBits[w];
        contacts[w] = (contacts[w] & keep) | (row & (right | pairBits(1, w) | (left & both[w])));
        leftGaps[w] = (leftGaps[w] & keep) | (row & left & ~both[w]);
      }
      shared = reach.dz < 0 && reach.dy == 0;
      if (join) {
        met[slot].otherLabels = rowLabels;
        continue;
      }
      met[slot] = {contacts, leftGaps, rowLabels, _noLabels.data()};
      ++reaches;
    }

    if (counts.counts != nullptr) {
      // The pair takes at most dimX new labels; their counts are zeroed in blocks.
      const std::size_t needed = static_cast<std::size_t>(chain.nLabels()) + 1 + dimX;
      std::size_t& zeroedTo = *counts.zeroedTo;
      if (zeroedTo < needed && zeroedTo < counts.size) {
        const std::size_t to = std::min(counts.size, std::max(needed, zeroedTo + 4096));
        std::fill(counts.counts + zeroedTo, counts.counts + to, std::uint64_t{0});
        zeroedTo = to;
      }
    }

    const int firstNew = chain.nLabels() + 1;
    int nextNew = firstNew;
    unsigned int* pairLabels = _pairLabels.data();
    // Runs are written in order, 4 labels at a time, the last 4 reaching past the run's
    // end into the next run or the buffer's slack.
    const auto write = [&](std::size_t s, std::size_t e, int label) {
#if defined(__SSE2__)
      const __m128i four = _mm_set1_epi32(label);
      for (std::size_t x = s; x < e; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pairLabels + (x - kOffset)), four);
#else
      std::fill(pairLabels + (s - kOffset), pairLabels + (e - kOffset),
                static_cast<unsigned int>(label));
#endif
    };
    const auto count = [&](std::size_t s, std::size_t e, int label) {
      if (counts.counts != nullptr)
        counts.counts[label] += countIn(top, s, e) + countIn(bottom, s, e);
    };
    _deferred.clear();
    for (std::size_t s = firstSet(both, 0, end); s < end;) {
      const std::size_t e = firstClear(both, s);
      // The run's label: 0 while it has met no run, then the label of the first run met,
      // then, once it has met another class, the root of its class (the smallest label),
      // so that runs after it that meet it and another run of the class see one label.
      int label = 0;
      // The earlier runs under the contacts s - 1..e - 1 (through the voxel to the
      // right at s - 1) and, at e, through the voxel to the left: each run of contacts
      // lies in one earlier run, and is met through its first voxel.
      const std::size_t lo = s - 1, length = e - lo;
      // Meets the earlier run of label `other`: most belong to the class already (their
      // label, or its parent, is the root the run holds once it has joined a class).
      const auto meet = [&](int other) {
        if (label == 0) {
          label = other;
          return;
        }
        if (other == label || chain[other] == label) return;
        const int a = rootOf(chain, label), b = rootOf(chain, other);
        chain[std::max(a, b)] = std::min(a, b);
        label = std::min(a, b);
      };
      if (length < 64) {
        // The labels under the contacts are gathered first, the first of each row
        // without a branch on whether there is one, and then met: nearly all of them are
        // of the class of the first, which is then found without a branch per label. At
        // most 32 labels a row (one contact run in two of 64 bits).
        unsigned int others[5 * 32 + 1];
        others[0] = 0;
        std::size_t n = 0;
        for (const Met* r = met; r != met + reaches; ++r) {
          const unsigned int* rowLabels = r->labels;
          const unsigned int* otherLabels = r->otherLabels;
          const std::uint64_t m =
              (bitsFrom(r->contacts, lo) & (~std::uint64_t{0} >> (64 - length))) |
              ((r->leftGaps[e / 64] >> (e % 64)) & 1) << length;
          std::uint64_t firsts = m & ~(m << 1);
          const auto take = [&] {
            const std::size_t any = 0 - static_cast<std::size_t>(firsts != 0);
            const std::size_t x =
                lo + static_cast<std::size_t>(__builtin_ctzll(firsts | std::uint64_t{1} << 63));
            // The run's own first voxel in place of a contact when there is none.
            const std::size_t at = (s ^ ((x ^ s) & any)) - kOffset;
            others[n] = (rowLabels[at] | otherLabels[at]) & static_cast<unsigned int>(any);
            n += any & 1;
            firsts &= firsts - 1;
          };
          take();
          while (firsts != 0) take();
        }
        label = static_cast<int>(others[0]);
        unsigned int differ = 0;
        for (std::size_t i = 1; i < n; ++i)
          differ |= static_cast<unsigned int>(others[i] != others[0]) &
                    static_cast<unsigned int>(chain[static_cast<int>(others[i])] != label);
        if (differ != 0)
          for (std::size_t i = 1; i < n; ++i) meet(static_cast<int>(others[i]));
      } else {
        for (const Met* r = met; r != met + reaches; ++r) {
          const std::uint64_t* contacts = r->contacts;
          const std::uint64_t* leftGaps = r->leftGaps;
          std::uint64_t carry = 0;
          for (std::size_t w = lo / 64; w <= e / 64; ++w) {
            const std::uint64_t m =
                (contacts[w] & rangeOfWord(w, lo, e)) | (leftGaps[w] & rangeOfWord(w, e, e + 1));
            for (std::uint64_t firsts = m & ~((m << 1) | carry); firsts != 0;
                 firsts &= firsts - 1) {
              const std::size_t x = w * 64 + static_cast<std::size_t>(__builtin_ctzll(firsts));
              meet(static_cast<int>(r->labels[x - kOffset] | r->otherLabels[x - kOffset]));
            }
            carry = m >> 63;
          }
        }
      }
      if (label == 0) {
        if (!anyIn(top, s, e)) {
          // New, and only in the pair's second row: numbered after the runs of its first.
          _deferred.push_back(s);
          _deferred.push_back(e);
        } else {
          label = nextNew++;
        }
      }
      write(s, e, label);
      if (label != 0) count(s, e, label);
      s = firstSet(both, e, end);
    }
    for (std::size_t i = 0; i < _deferred.size(); i += 2) {
      const std::size_t s = _deferred[i], e = _deferred[i + 1];
      std::fill(pairLabels + (s - kOffset), pairLabels + (e - kOffset),
                static_cast<unsigned int>(nextNew));
      count(s, e, nextNew++);
    }
    for (int l = firstNew; l < nextNew; ++l) chain.newLabel();

    // Each row's voxels from its first to its last foreground voxel; those around them
    // are 0, and left alone in a zeroed buffer.
    for (std::size_t r = 0; r < (pair ? 2u : 1u); ++r) {
      const std::uint64_t* bits = r == 0 ? top : bottom;
      const unsigned char* maskRow = mask + (y + r) * dimX;
      unsigned int* labelRow = labels + (y + r) * dimX;
      const std::size_t first = firstSet(bits, 0, end);
      if (first == end) {
        if (!zeroed) std::memset(labelRow, 0, dimX * sizeof(unsigned int));
        continue;
      }
      std::size_t last = words - 1;
      while (bits[last] == 0) --last;
      const std::size_t from = first - kOffset,
                        to = last * 64 + 64 -
                             static_cast<std::size_t>(__builtin_clzll(bits[last])) - kOffset;
      if (!zeroed) {
        std::memset(labelRow, 0, from * sizeof(unsigned int));
        std::memset(labelRow + to, 0, (dimX - to) * sizeof(unsigned int));
      }
      for (std::size_t x = from; x < to; ++x)
        labelRow[x] = pairLabels[x] & (0u - static_cast<unsigned int>(maskRow[x] != 0));
    }
    _above.swap(_bottom);
    aboveAny = bottomAny;
  }
}

}  // namespace internal
}  // namespace velk
