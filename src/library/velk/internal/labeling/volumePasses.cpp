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

// The runs of one final label along x that the final write meets, for `sums`: a run ends
// at a voxel of another label, at a background voxel (passed over as the final write
// passes over them: a skipped chunk is a gap) and at the end of its row. `labels` are
// those of the slices from z0 on of a volume of rows of dimX voxels, area voxels a slice.
class RunsToSums {
 public:
  RunsToSums(SlabSums& sums, std::size_t dimX, std::size_t area, std::size_t z0)
      : _sums(sums), _dimX(dimX), _dimY(area / dimX), _area(area), _z(z0), _z0(z0) {}
  ~RunsToSums() { close(); }

  // Voxel k takes label l (voxels in ascending order).
  void add(std::size_t k, unsigned int l) {
    if (l == _run && k == _end && k < _rowEnd) {
      ++_end;
      return;
    }
    close();
    if (k >= _rowEnd) toRowOf(k);
    _run = l;
    _start = k;
    _end = k + 1;
  }
  // Voxels from..to-1 (at most 8, after the voxels given before) take labels[from..to-1].
  // The voxels where a run ends are found as a bit mask of label changes and row starts,
  // without a branch for each voxel; rows of fewer than 8 voxels go voxel by voxel.
  void addChunk(const unsigned int* labels, std::size_t from, std::size_t to) {
    if (_dimX < 8) {
      for (std::size_t k = from; k < to; ++k) add(k, labels[k]);
      return;
    }
    if (from == to) return;
    if (from != _end || from >= _rowEnd) {  // a gap of background, or a new row
      close();
      _run = 0;
    }
    if (from >= _rowEnd) toRowOf(from);
    std::uint32_t ends = labels[from] != _run;
    for (std::size_t i = 1; i < to - from; ++i)
      ends |= std::uint32_t(labels[from + i] != labels[from + i - 1]) << i;
    if (_rowEnd < to) ends |= std::uint32_t{1} << (_rowEnd - from);
    while (ends != 0) {
      const std::size_t k = from + static_cast<std::size_t>(__builtin_ctz(ends));
      ends &= ends - 1;
      _end = k;
      close();
      if (k >= _rowEnd) toRowOf(k);
      _run = labels[k];
      _start = k;
    }
    _end = to;
  }

 private:
  void close() {
    if (_run == 0) return;
    const std::size_t x0 = _start - (_rowEnd - _dimX);
    _sums.addRun(_run, x0, x0 + (_end - _start) - 1, _y, _z);
  }
  // The row of voxel k, after the open row: the next row without a division, as most
  // runs open in the row of the last run or the next.
  void toRowOf(std::size_t k) {
    if (k < _rowEnd + _dimX && _rowEnd > 0) {
      _rowEnd += _dimX;
      if (++_y == _dimY) {
        _y = 0;
        ++_z;
      }
      return;
    }
    const std::size_t z = k / _area, y = k % _area / _dimX;
    _y = y;
    _z = _z0 + z;
    _rowEnd = z * _area + (y + 1) * _dimX;
  }

  SlabSums& _sums;
  const std::size_t _dimX, _dimY, _area;
  std::size_t _y = 0, _z, _rowEnd = 0;  // the open row, and where it ends
  const std::size_t _z0;
  unsigned int _run = 0;  // the open run's label, 0 for none
  std::size_t _start = 0, _end = 0;
};

// The final write: replaces each of the `count` provisional labels at `labels` by
// finalLabel[label] (finalLabel[0] is 0), with kValues sets values[l] to the voxel value
// of each final label l above `newFrom` met, and with `runs` gives it every voxel
// written. Background voxels of `voxels` are skipped (forForeground).
template <int W, bool kValues>
void relabel(const void* voxels, unsigned int* labels, std::size_t count, const int* finalLabel,
             unsigned int newFrom, Voxel<W>* values, RunsToSums* runs) {
  const auto* bytes = static_cast<const unsigned char*>(voxels);
  const auto write = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const auto l = static_cast<unsigned int>(finalLabel[labels[k]]);
      labels[k] = l;
      if (kValues && l > newFrom) values[l] = static_cast<const Voxel<W>*>(voxels)[k];
    }
  };
  const auto writeSumming = [&](std::size_t from, std::size_t to) {
    write(from, to);
    runs->addChunk(labels, from, to);
  };
  if (runs == nullptr)
    forForeground<W>(bytes, count, write);
  else
    forForeground<W>(bytes, count, writeSumming);
}

// relabel for a labeller of valueBytes W (0: masks), values at `values` when not null.
void relabelAny(int valueBytes, const void* voxels, unsigned int* labels, std::size_t count,
                const int* finalLabel, unsigned int newFrom, void* values, RunsToSums* runs) {
  const auto run = [&](auto width) {
    constexpr int W = decltype(width)::value;
    auto* v = static_cast<Voxel<W>*>(values);
    if (v != nullptr)
      relabel<W, true>(voxels, labels, count, finalLabel, newFrom, v, runs);
    else
      relabel<W, false>(voxels, labels, count, finalLabel, newFrom, v, runs);
  };
  withValueBytes(valueBytes, run);
}

}  // namespace

void finalWrite(int valueBytes, const void* voxels, unsigned int* labels, std::size_t count,
                const int* finalLabel, unsigned int newFrom, void* values) {
  relabelAny(valueBytes, voxels, labels, count, finalLabel, newFrom, values, nullptr);
}

void finalWriteSumming(int valueBytes, const void* voxels, unsigned int* labels, std::size_t count,
                       const int* finalLabel, unsigned int newFrom, void* values, std::size_t dimX,
                       std::size_t area, std::size_t z0, SlabSums& sums) {
  RunsToSums runs(sums, dimX, area, z0);
  relabelAny(valueBytes, voxels, labels, count, finalLabel, newFrom, values, &runs);
}

}  // namespace internal
}  // namespace velk
