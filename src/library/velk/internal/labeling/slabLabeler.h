// The labelling of a volume in memory, on one thread or several. The volume is cut into
// slabs of whole slices (one slab for one thread), thinner from first to last, five to
// one; the threads take slabs in order as they come free, so that the slabs that hold
// more runs are balanced out and the last slabs, which end each phase, are short; and label
// each with a chain of its own, sized by the slab's bound, as if the slab were a volume,
// pointing every label of its chain at the smallest label of its class (the class's
// root). The classes that meet across the plane between two slabs are then joined
// (SeamJoins). A class is numbered where it first appears in slab order, then root
// order, which is the raster order of first voxels: the threads count the new classes of
// each slab, the counts give each slab its first final label, and the threads write the
// final labels slab by slab. Every thread count therefore gives the labels of one thread.
//
// The phases, each ended by a sync of the team (ThreadTeam):
//   1. bounds       each slab's label bound (threads, by slab);
//   2. makeChains   each slab's chain and the room for the pairs of its plane (member 0);
//   3. labelSlab    the first pass over each slab, and the pairs that meet across a plane
//                   once both of its slabs are labelled (threads, by slab);
//   4. joinSeams    the classes joined across the planes (member 0);
//   5. countNew     the new classes of each slab (threads), then numberFirsts (member 0);
//   6. numberSlab   the final labels of each slab, written at once (threads) or, with a
//                   size filter, added to its counts; then chooseKept (member 0) and
//                   writeKept (threads);
//   7. statistics   without faces, each slab's range of labels merged (threads); with
//                   them, the planes between slabs, then the merge of the sums (threads).
#ifndef VELK_INTERNAL_SLABLABELER_H
#define VELK_INTERNAL_SLABLABELER_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <velk/EquivalenceChain.h>
#include <velk/neighborhoodTools.h>
#include "internal/labeling/seamJoins.h"
#include "internal/labeling/sizeFilter.h"
#include "internal/labeling/sliceLabeler.h"
#include "internal/labeling/volumePasses.h"
#include "internal/statistics/componentAccumulator.h"

namespace velk {
namespace internal {

class ThreadTeam;

// The first slice of each of `slabs` slabs (1..slices) of `slices` slices, then
// `slices`: the slabs thinner from first to last, five to one.
std::vector<std::size_t> slabStarts(std::size_t slices, std::size_t slabs);

class SlabLabeler {
 public:
  // Labels `volume` into `out` (dimX·dimY·dimZ labels) in `slabs` slabs (1..dimZ) on
  // `threads` threads (>= 1; one slab for one thread). With `valuesOut`, the component
  // values; with `statistics`, their sums; with `filter`, only the components it keeps.
  // `zeroed`: `out` holds zeros already, and only the rows that hold foreground are
  // written (SliceLabeler::setLabelsZeroed). Everything the threads use is made here or
  // by member 0, the calling thread, between phases.
  SlabLabeler(const Volume& volume, const Neighborhood& connectivity, int threads, int slabs,
              unsigned int* out, const ValuesOut& valuesOut, TeamStatistics* statistics,
              SizeFilter* filter, bool zeroed);

  // Runs the phases; returns the number of components written.
  int run();

 private:
  // Slab s is slices slabStart(s)..slabStart(s + 1) - 1.
  std::size_t slabStart(std::size_t s) const { return _start[s]; }

  void bounds(std::size_t s, SliceLabeler& labeler);
  void makeChains();
  void labelSlab(std::size_t s, SliceLabeler& labeler);
  bool meetAcross(std::size_t s, SliceLabeler& labeler);
  void joinSeams(SliceLabeler& labeler);
  void numberSlab(std::size_t s, const int* first);
  void numberFirsts();
  void prepareOutputs();
  unsigned int newFrom(std::size_t s) const;
  void write(std::size_t s, int member);
  void phases(ThreadTeam& team, int member);

  const Volume _volume;
  const int _threads;
  const int _slabs;
  const std::size_t _n;  // _slabs
  unsigned int* const _out;
  const ValuesOut& _valuesOut;
  TeamStatistics* const _statistics;
  SizeFilter* const _filter;
  const bool _xConnected;  // the neighbourhood holds the x neighbours

  std::vector<SliceLabeler> _labelers;  // one a thread
  std::vector<std::size_t> _start;      // the first slice of each slab, and dimZ
  // Each slab's bound, and those of its first and last slices, which size the pairs of
  // the planes.
  std::vector<std::size_t> _bound, _firstBound, _lastBound;
  std::vector<std::unique_ptr<EquivalenceChain>> _chains;
  std::vector<std::vector<std::pair<int, int>>> _pairs;
  // The planes whose pairs did not fit their room, found again by member 0.
  std::vector<unsigned char> _crowded;
  SeamJoins _joins;
  // For each key that is a root, the rank of its class among the new classes of its slab.
  std::vector<int> _rankOfKey;
  // The new classes of each slab, and the final labels before each slab.
  std::vector<int> _newClasses, _first;
  // The roots of each slab joined to a class of an earlier slab.
  std::vector<std::size_t> _continuing;
  void* _values = nullptr;
  // For each plane between slabs, how many of its two slabs are labelled.
  std::unique_ptr<std::atomic<int>[]> _planeReady;
  // The components written; with a filter, those it keeps.
  int _components = 0;

  // The slabs (or planes, or blocks) each phase's threads have taken.
  struct Tasks {
    std::atomic<int> bounds{0}, label{0}, count{0}, number{0}, writeKept{0}, planes{0}, merge{0};
  } _tasks;
};

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_SLABLABELER_H
