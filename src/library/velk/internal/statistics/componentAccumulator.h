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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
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

  // Every sum back to none.
  void clear();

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
  void addRun(unsigned int label, std::size_t x0, std::size_t x1, std::uint64_t y, std::uint64_t z);

  // Adds the sums of labels [from, to) of `other` (same labels and options) to these.
  void merge(const ComponentAccumulator& other, std::size_t from, std::size_t to);

  // Writes entries [from, to) of `out` (sized by its caller for this accumulator's
  // labels and options) from the sums; `dim` is the whole volume's, for the border flag.
  void finish(ComponentStatistics& out, const numeric_array<int, 3>& dim, std::size_t from,
              std::size_t to) const;

  std::size_t labels() const { return _labels; }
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

  std::size_t _labels, _dimX, _dimY;
  numeric_array<long long, 2> _origin;
  IntensityKind _intensityKind;
  std::unique_ptr<Cell[]> _cells;
  std::unique_ptr<std::uint64_t[]> _faces;
  std::unique_ptr<Moments[]> _moments;
  std::unique_ptr<Intensity[]> _intensity;
};

// The statistics of labels that a team of threads writes slab by slab (labelComponents'
// final write): set up once the label count is known, fed each slab by the thread that
// wrote it while its labels are fresh (without faces, run by run as it writes them),
// then the planes between slabs once every slab is written, then merged block by block
// on the same threads.
class TeamStatistics {
 public:
  TeamStatistics(ComponentStatistics& out, bool faces, bool moments,
                 const numeric_array<int, 3>& dim, const numeric_array<float, 3>& voxelSize)
      : _out(out), _faces(faces), _moments(moments), _dim(dim), _voxelSize(voxelSize) {}

  // For labels 0..n and `members` threads; on one thread while the others wait (it
  // allocates: std::bad_alloc). Touches none of the memory it takes.
  void prepare(std::size_t n, int members);
  // Sizes the result and clears the sums merged into, after prepare and before any
  // merge; on one thread, which may do so while the others feed their own sums (member
  // 0's are the sums merged into: it feeds only after this). Allocates: std::bad_alloc.
  void prepareResult();
  // Slices z0..z1-1 of `labels` (the whole volume's final labels), on thread `member`.
  void addSlab(int member, const unsigned int* labels, std::size_t z0, std::size_t z1);
  // Whether the writer may find the runs of its labels itself and add them to sums(member)
  // as it writes them (ComponentAccumulator::addRun), in place of addSlab: without faces,
  // which need each voxel's neighbours.
  bool runsWhileWriting() const { return !_faces; }
  // The sums of thread `member`, cleared on its first use.
  ComponentAccumulator& sums(int member) { return mine(member); }
  // The faces between slices z - 1 and z, once both are written.
  void addPlane(int member, const unsigned int* labels, std::size_t z);
  // Blocks of labels to merge, and block b merged and finished; any thread, once every
  // slab and plane is fed.
  int blocks() const;
  void mergeBlock(int b);
  // The background count, after the last block.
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
