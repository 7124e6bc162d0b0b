// The sums behind the statistics of labelled components, fed one slice of labels at a
// time: whoever holds the labels (a label image in memory, a label file read slice by
// slice, a labeller as it writes its final labels) feeds the same accumulator.
//
// Every sum is an integer (voxel counts, coordinate sums and second moments of the
// voxel indices, face counts), so that accumulators filled from different parts of a
// volume, on any number of threads, merge into the very same sums in any order; only
// the intensity sums of a floating-point volume are doubles. A run of equal labels
// along x updates its label once: the coordinate sums of a run have closed forms.
//
// Faces: a voxel face between two voxels of different labels, or between a labelled
// voxel and the outside of the fed volume, is counted once for each labelled side.
// addSlice counts the faces across x and y within the slice and, for the first and
// last slice of the fed volume, those toward the outside along z; addFacesBetween
// counts the faces between two consecutive slices.
#ifndef VELK_INTERNAL_COMPONENTACCUMULATOR_H
#define VELK_INTERNAL_COMPONENTACCUMULATOR_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <velk/numeric_array.h>

namespace velk {

struct ComponentStatistics;

namespace internal {

__extension__ typedef unsigned __int128 Unsigned128;
__extension__ typedef __int128 Signed128;

// The kind of the intensity volume beside the labels.
enum class IntensityKind { None, Integer, Floating };

class ComponentAccumulator {
 public:
  // The sums of one label: its voxels, the sums of their x, y, z indices, its box
  // (inclusive indices; lo above hi while empty) and its first voxel's raster index.
  struct Cell {
    std::uint64_t count;
    std::uint64_t sum[3];
    std::int32_t lo[3], hi[3];
    std::uint64_t first;
  };
  // xx, yy, zz, xy, xz, yz sums of the voxel indices.
  struct Moments {
    Unsigned128 sum[6];
  };
  struct Intensity {
    double min, max;
    Signed128 sum;         // Integer kind
    Unsigned128 square;    // Integer kind
    double fsum, fsquare;  // Floating kind
  };

  // Sums for labels 0..labels-1 (label 0, the background, is never summed) of slices of
  // dimX·dimY voxels, x fastest; `origin` is added to every (x, y) index, and slice z
  // passed to addSlice is taken as given. Faces and moments are summed only when asked.
  // Allocates everything here (std::bad_alloc): feeding and merging never allocate.
  // Without `cleared` the sums hold garbage until clear() is called.
  ComponentAccumulator(std::size_t labels, std::size_t dimX, std::size_t dimY, bool faces,
                       bool moments, IntensityKind intensity,
                       numeric_array<long long, 2> origin = {}, bool cleared = true);

  // Every sum back to none; clear(from, to): those of labels [from, to) only.
  void clear() { clear(0, _labels); }
  void clear(std::size_t from, std::size_t to);

  // Adds slice z (dimX·dimY labels at `slice`), with the matching dimX·dimY intensities
  // at `intensity` when the accumulator has an intensity kind (T integral for Integer,
  // floating for Floating). `lowerOutside` / `upperOutside`: the faces toward z - 1 /
  // z + 1 face the outside (the first / last slice of the volume). Returns false when a
  // label is `labels` or more; the sums are then not to be used.
  template <class T>
  bool addSlice(const unsigned int* slice, std::size_t z, bool lowerOutside, bool upperOutside,
                const T* intensity);
  bool addSlice(const unsigned int* slice, std::size_t z, bool lowerOutside, bool upperOutside) {
    return addSlice<unsigned char>(slice, z, lowerOutside, upperOutside, nullptr);
  }
  // Counts the faces between slice `below` and the slice `above` it (dimX·dimY labels
  // each, checked by addSlice). No effect without faces.
  void addFacesBetween(const unsigned int* below, const unsigned int* above);

  // Slice z of a volume fed in order: addSlice, then the faces toward `below`, slice
  // z - 1, or, when it is null (no slice or an empty one), toward the outside;
  // `upperOutside` as for addSlice. Returns false as addSlice does.
  template <class T = unsigned char>
  bool addNextSlice(const unsigned int* slice, std::size_t z, const unsigned int* below,
                    bool upperOutside, const T* intensity = nullptr) {
    if (!addSlice(slice, z, below == nullptr, upperOutside, intensity)) return false;
    if (below != nullptr) addFacesBetween(below, slice);
    return true;
  }

  // Adds the run of label `label` (1..labels-1, not checked) over voxels x0..x1 of row y
  // of slice z, as addSlice adds each run it finds, for a caller that finds the runs
  // itself; for an accumulator without faces or intensities (their sums need the
  // neighbours and the intensity voxels).
  void addRun(unsigned int label, std::size_t x0, std::size_t x1, std::uint64_t y,
              std::uint64_t z) {
    const std::uint64_t gy = y + static_cast<std::uint64_t>(_origin[1]);
    const std::uint64_t sumX = addToCell(label, x0, x1, gy, z, (z * _dimY + y) * _dimX + x0);
    if (_faces || _moments) addExtras(label, x0, x1, gy, z, sumX);
  }

  // Adds the sums of labels [from, to) of `other` (same labels and options) to these.
  void merge(const ComponentAccumulator& other, std::size_t from, std::size_t to);
  // Adds the sums of label `j` of `other` (same options, any label count) to label `l`.
  void mergeLabel(std::size_t l, const ComponentAccumulator& other, std::size_t j);

  // Writes entries [from, to) of `out` (sized by its caller for this accumulator's
  // labels and options) from the sums; `dim` is the whole volume's, for the border flag.
  void finish(ComponentStatistics& out, const numeric_array<int, 3>& dim, std::size_t from,
              std::size_t to) const;

  std::size_t labels() const { return _labels; }
  std::size_t dimX() const { return _dimX; }
  std::size_t dimY() const { return _dimY; }
  const Cell* cells() const { return _cells.get(); }
  Cell* cells() { return _cells.get(); }
  // Faces across x, y and z per label, 3 per label; null without faces.
  std::uint64_t* faces() const { return _faces.get(); }
  Moments* moments() const { return _moments.get(); }
  Intensity* intensity() const { return _intensity.get(); }
  IntensityKind intensityKind() const { return _intensityKind; }

  // The bytes one accumulator of these options takes per label.
  static std::size_t bytesPerLabel(bool faces, bool moments, IntensityKind intensity);

 private:
  template <class T>
  void addRun(unsigned int label, std::size_t x0, std::size_t x1, std::uint64_t y, std::uint64_t z,
              std::uint64_t raster, const T* intensity);
  // The count, sums, box and first voxel of a run of label `label` over x0..x1 of row y
  // (with the origin's y added) of slice z, first voxel `raster`; returns the sum of the
  // run's x indices. Inline: the fused final write adds every run through it.
  std::uint64_t addToCell(unsigned int label, std::size_t x0, std::size_t x1, std::uint64_t y,
                          std::uint64_t z, std::uint64_t raster) {
    Cell& c = _cells[label];
    const std::uint64_t length = x1 - x0 + 1;
    const std::uint64_t gx0 = x0 + static_cast<std::uint64_t>(_origin[0]);
    const std::uint64_t gx1 = x1 + static_cast<std::uint64_t>(_origin[0]);
    const std::uint64_t sumX = length * gx0 + length * (length - 1) / 2;
    c.count += length;
    c.sum[0] += sumX;
    c.sum[1] += length * y;
    c.sum[2] += length * z;
    c.lo[0] = std::min(c.lo[0], static_cast<std::int32_t>(gx0));
    c.hi[0] = std::max(c.hi[0], static_cast<std::int32_t>(gx1));
    c.lo[1] = std::min(c.lo[1], static_cast<std::int32_t>(y));
    c.hi[1] = std::max(c.hi[1], static_cast<std::int32_t>(y));
    c.lo[2] = std::min(c.lo[2], static_cast<std::int32_t>(z));
    c.hi[2] = std::max(c.hi[2], static_cast<std::int32_t>(z));
    c.first = std::min(c.first, raster);
    return sumX;
  }
  // The faces and moments of that run.
  void addExtras(unsigned int label, std::size_t x0, std::size_t x1, std::uint64_t y,
                 std::uint64_t z, std::uint64_t sumX);

  std::size_t _labels, _dimX, _dimY;
  numeric_array<long long, 2> _origin;
  IntensityKind _intensityKind;
  std::unique_ptr<Cell[]> _cells;
  std::unique_ptr<std::uint64_t[]> _faces;
  std::unique_ptr<Moments[]> _moments;
  std::unique_ptr<Intensity[]> _intensity;
};

// The sums of the final labels one slab of a labelling writes, without faces or
// intensities: the labels new in the slab, [from, to), are summed in place in the
// accumulator shared by every slab (each slab its own range), and the labels continuing
// from earlier slabs in a small accumulator of its own, found through a hash table of
// their labels. Once every slab is written, each slab's range takes the continuing sums
// of the later slabs (takeFrom). Memory: one cell per component, not one per component
// and thread. Aligned to cache lines: each slab's thread writes its own while the
// threads of the slabs beside it read theirs.
class alignas(64) SlabSums {
 public:
  // Labels [from, to) of `own`; at most `continuing` labels below `from`. On one thread
  // while the others wait (it allocates: std::bad_alloc); touches `own` nowhere.
  SlabSums(ComponentAccumulator& own, std::size_t from, std::size_t to, std::size_t continuing,
           bool moments);

  // Clears the slab's range of `own` and its continuing sums, on the slab's thread.
  void start();
  // ComponentAccumulator::addRun for label `label` (1..to-1, not checked).
  void addRun(unsigned int label, std::size_t x0, std::size_t x1, std::uint64_t y,
              std::uint64_t z) {
    if (label >= _from)
      _own.addRun(label, x0, x1, y, z);
    else
      _side.addRun(slot(label), x0, x1, y, z);
  }
  // Orders the continuing labels, once the slab is written.
  void close();
  // Adds the sums of `later`'s continuing labels that lie in [from, to) to `own`.
  void takeFrom(const SlabSums& later);

  std::size_t from() const { return _from; }
  std::size_t to() const { return _to; }

 private:
  // The row of continuing label `label` in _side, made on first use.
  unsigned int slot(unsigned int label);

  ComponentAccumulator& _own;
  std::size_t _from, _to;
  ComponentAccumulator _side;  // rows 1..continuing
  // Open addressing, a power of two above twice the continuing labels: label (0 for a
  // free entry) and its row.
  std::vector<unsigned int> _keys, _rows;
  // The continuing labels met and their rows, by label after close().
  std::vector<std::pair<unsigned int, unsigned int>> _met;
  unsigned int _lastLabel = 0, _lastRow = 0;
};

// The statistics of labels that a team of threads writes slab by slab (labelComponents'
// final write), set up once the label count is known. Without faces (runsWhileWriting),
// each slab's writer adds its runs to the slab's SlabSums as it writes them, and each
// slab's range is then merged and finished by the thread that takes it. With faces,
// which need each voxel's neighbours, each thread sums the slabs it wrote while their
// labels are fresh in sums covering every label, then the planes between slabs, and the
// sums are merged block by block on the same threads.
class TeamStatistics {
 public:
  TeamStatistics(ComponentStatistics& out, bool faces, bool moments,
                 const numeric_array<int, 3>& dim, const numeric_array<float, 3>& voxelSize)
      : _out(out), _faces(faces), _moments(moments), _dim(dim), _voxelSize(voxelSize) {}

  // Whether the writer finds the runs of its labels itself and adds them to slab(s) as it
  // writes them, in place of addSlab: without faces.
  bool runsWhileWriting() const { return !_faces; }

  // For labels 0..n and `members` threads (with faces, or no labels at all); on one
  // thread while the others wait (it allocates: std::bad_alloc). Touches none of the
  // memory it takes.
  void prepare(std::size_t n, int members);
  // For labels 0..n written in slabs, slab s new labels first[s] + 1..first[s + 1]
  // (first: slabs + 1 entries, first[slabs] = n) and at most continuing[s] labels of
  // earlier slabs (without faces). As prepare.
  void prepareSlabs(std::size_t n, const std::vector<unsigned int>& first,
                    const std::vector<std::size_t>& continuing);
  // Sizes the result and clears the sums merged into, after prepare and before any
  // merge; on one thread, which may do so while the others feed their own sums (with
  // faces, member 0's are the sums merged into: it feeds only after this). Allocates:
  // std::bad_alloc.
  void prepareResult();

  // With faces: slices z0..z1-1 of `labels` (the whole volume's final labels), on thread
  // `member`; then the faces between slices z - 1 and z, once both are written.
  void addSlab(int member, const unsigned int* labels, std::size_t z0, std::size_t z1);
  void addPlane(int member, const unsigned int* labels, std::size_t z);
  // With faces: blocks of labels to merge, and block b merged and finished; any thread,
  // once every slab and plane is fed.
  int blocks() const;
  void mergeBlock(int b);

  // Without faces: the sums of slab s, and its range merged and finished once every slab
  // is written (any thread).
  SlabSums& slab(std::size_t s) { return *_slabs[s]; }
  void mergeSlab(std::size_t s);

  // The background count, after the last block or slab.
  void finish();

 private:
  // The sums of `member`, cleared on first use by its own thread.
  ComponentAccumulator& mine(int member);

  ComponentStatistics& _out;
  bool _faces, _moments;
  numeric_array<int, 3> _dim;
  numeric_array<float, 3> _voxelSize;
  std::size_t _n = 0;  // the labels 1..n
  std::vector<std::unique_ptr<ComponentAccumulator>> _sums;
  std::vector<unsigned char> _cleared;  // per member: its sums are in use
  std::vector<std::unique_ptr<SlabSums>> _slabs;
};

// A result for labels 0..n of a volume of `dim` voxels of `voxelSize`, every vector
// sized for these options (the intensity statistics when `intensity`).
ComponentStatistics sizedStatistics(const numeric_array<int, 3>& dim,
                                    const numeric_array<float, 3>& voxelSize, std::size_t n,
                                    bool faces, bool moments, bool intensity);
// Sets out.voxelCount[0] to the `voxels` of the volume that no label 1..n holds.
void countBackground(ComponentStatistics& out, std::uint64_t voxels);

// The threads for a pass over a volume of `voxels` voxels in `slices` slices with
// accumulators of `bytesPerThread` each: teamSize's with kStatisticsGrain, and no more than the
// larger of 256 MiB and half the `labelBytes` of the labels allow for the accumulators. At least 1.
int accumulatorThreads(int threads, std::size_t voxels, std::size_t slices,
                       std::size_t bytesPerThread, std::size_t labelBytes);

// Clears `accumulators`, one per thread, each on its thread, feeds them the
// dimX·dimY·dimZ labels at `labels` (and the intensities at `intensity`, or null) slab
// by slab, and merges them into the first;
// then calls finish(from, to) for blocks of labels on the same threads, once the first
// holds the sums of those labels. Each accumulator's faces between slices are those of
// the slices it was fed; the faces of the whole volume are the sum. A floating-point
// intensity is fed in the same slabs to the same threads on every call. Throws
// std::invalid_argument("Label above the component count n") when a label is not below
// the accumulators' label count, and what a finish throws; never allocates on the
// threads it starts.
template <class T>
void accumulateVolume(const unsigned int* labels, const T* intensity,
                      const numeric_array<int, 3>& dim,
                      const std::vector<std::unique_ptr<ComponentAccumulator>>& accumulators,
                      const std::function<void(std::size_t from, std::size_t to)>& finish);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_COMPONENTACCUMULATOR_H
