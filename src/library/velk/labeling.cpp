// Two passes. The first labels the volume slice by slice with a SliceLabeler: every run
// of foreground voxels along x takes a provisional label, joined in an EquivalenceChain
// to the labels of the runs it meets in the rows before it. The chain then numbers its
// classes in the order of their smallest provisional label, which is the raster order of
// the components' first voxels, and the second pass replaces each provisional label by
// the final one.
//
// On several threads the volume is cut into slabs of whole slices, four per thread and
// alike in size. The threads take slabs as they come free, so that the slabs that hold
// more runs are balanced out, and label each with a chain of its own, sized by the
// slab's bound, as if the slab were a volume, pointing every label of its chain at the
// smallest label of its class (the class's root). The classes that meet
// across the plane between two slabs are then joined in a small union-find over the roots
// that touch a plane (O(slabs·slice) of them), each linked to the one that comes first in
// (slab, root) order. A class is numbered where it first appears in slab order, then root
// order, which is again the raster order of first voxels: the threads count the new
// classes of each slab, the counts give each slab its first final label, and the threads
// write the final labels slab by slab. Every thread count therefore gives the labels of
// one thread.
//
// With LabelOptions the sizes are known before the final write: the first pass counts
// the voxels of each provisional label as it labels their runs, and after it the counts
// are gathered at the root of each class in the slab; once the final labels are known
// those counts are added per final label, the labels to keep are chosen and numbered
// 1..k in the order of their final labels, and the final write writes those numbers.
//
// Statistics asked of labelComponents are summed by the thread that writes each slab's
// final labels: without surface areas, each run of one label along x is added as the
// final write finds it; with them, the slab's labels are read again while they are
// fresh, since faces need each voxel's neighbours.
#include <velk/labeling.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <velk/EquivalenceChain.h>
#include "internal/core/buffers.h"
#include "internal/core/threadTeam.h"
#include "internal/labeling/componentSelection.h"
#include "internal/labeling/sliceLabeler.h"
#include "internal/statistics/componentAccumulator.h"

namespace velk {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A label buffer of `count` voxels for several threads, released with free, asked for
// transparent huge pages: each thread writes its own slabs first, and their page faults,
// which cost as much as the labelling, took about half the time of 4 KiB ones (1.7 GiB
// of fresh labels on 15 threads, fresh processes).
std::unique_ptr<unsigned int[], FreeDeleter> allocateLabels(std::size_t count) {
  void* buffer = internal::allocateBuffer(count * sizeof(unsigned int));
  if (buffer == nullptr) throw std::bad_alloc();
  return std::unique_ptr<unsigned int[], FreeDeleter>(static_cast<unsigned int*>(buffer));
}

using internal::Voxel;

// A label buffer of `count` zeros for one thread, released with free, of which only the
// rows that hold foreground voxels are written: calloc maps fresh zero pages for a large
// block, and the pages of background rows are never faulted in. No huge pages: measured
// with labeling_bench --time (N26, one thread, 7 fresh processes, a loaded machine),
// 512^3 shapes took a median of 0.16-0.20 s with 4 KiB pages (the slowest run 1.2-1.4
// times the median) and 0.18 s with huge pages (the slowest 1.7-5.4 times: the kernel
// compacts memory for them), and 512^3 thin tubes (0.13 % foreground) 0.056-0.065 s
// (1.2 times) against 0.12 s (4.9 times), where every huge page is touched all the
// same; the buffer written whole took 0.15 s and 0.08-0.10 s. Warm calls, on reused
// memory, took 0.115 s with 4 KiB pages against 0.095 s with huge pages (shapes).
std::unique_ptr<unsigned int[], FreeDeleter> allocateZeroedLabels(std::size_t count) {
  void* buffer = std::calloc(count == 0 ? 1 : count, sizeof(unsigned int));
  if (buffer == nullptr) throw std::bad_alloc();
  return std::unique_ptr<unsigned int[], FreeDeleter>(static_cast<unsigned int*>(buffer));
}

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

// relabel for a mask, adding each run of one final label along x to `sums` as it is
// written, so that the statistics need no pass more: `labels` are the `count` labels of
// the slices from z0 on of a volume of rows of dimX voxels, area voxels a slice. A run
// ends at a voxel of another label, at a background voxel (passed over as relabel passes
// over them: a skipped chunk is a gap) and at the end of its row.
void relabelSumming(const void* mask, unsigned int* labels, std::size_t count,
                    const int* finalLabel, std::size_t dimX, std::size_t area, std::size_t z0,
                    internal::ComponentAccumulator& sums) {
  unsigned int run = 0;  // the open run's label, 0 for none
  std::size_t start = 0, end = 0, rowEnd = 0;
  const auto close = [&] {
    if (run == 0) return;
    const std::size_t z = start / area, inSlice = start % area, x0 = inSlice % dimX;
    sums.addRun(run, x0, x0 + (end - start) - 1, inSlice / dimX, z0 + z);
  };
  const auto write = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const auto l = static_cast<unsigned int>(finalLabel[labels[k]]);
      labels[k] = l;
      if (l == run && k == end && k < rowEnd) {
        ++end;
        continue;
      }
      close();
      run = l;
      start = k;
      end = k + 1;
      rowEnd = k - k % dimX + dimX;
    }
  };
  forForeground<0>(static_cast<const unsigned char*>(mask), count, write);
  close();
}

// Where the value of each component goes, when asked for: called once with the number
// of components k, it makes room for k + 1 values and returns the first.
using ValuesOut = std::function<void*(std::size_t)>;

// relabel for a labeller of valueBytes W (0: masks), values at `values` when not null.
void finalWrite(int valueBytes, const void* voxels, unsigned int* labels, std::size_t count,
                const int* finalLabel, unsigned int newFrom, void* values) {
  const auto run = [&](auto width) {
    constexpr int W = decltype(width)::value;
    auto* v = static_cast<Voxel<W>*>(values);
    if (v != nullptr)
      relabel<W, true>(voxels, labels, count, finalLabel, newFrom, v);
    else
      relabel<W, false>(voxels, labels, count, finalLabel, newFrom, v);
  };
  internal::withValueBytes(valueBytes, run);
}

constexpr int kSlabsPerThread = 4;

int checkedLabelCount(std::size_t bound) {
  if (bound >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many provisional labels");
  return bound > 0 ? static_cast<int>(bound) : 1;
}

// The classes of provisional labels that meet across the planes between slabs. Each
// key stands for the root of a class in one slab's chain; the entry of that root is
// replaced by -1 - key (the other entries of the class still name the root).
class SeamJoins {
 public:
  // The key of root `root` of `chain`, slab `slab`, made on first use.
  int key(int slab, int root, EquivalenceChain& chain) {
    const int entry = chain[root];
    if (entry < 0) return -1 - entry;
    const int k = static_cast<int>(_keys.size());
    _keys.push_back({slab, root});
    _parent.push_back(k);
    chain[root] = -1 - k;
    return k;
  }

  // Joins the classes of keys a and b; the root of the joined class is the key that
  // comes first in (slab, root) order.
  void join(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (_keys[static_cast<std::size_t>(b)] < _keys[static_cast<std::size_t>(a)]) std::swap(a, b);
    _parent[static_cast<std::size_t>(b)] = a;
  }

  // Makes every key hold its root, after the last join.
  void flatten() {
    for (std::size_t k = 0; k < _parent.size(); ++k) _parent[k] = find(static_cast<int>(k));
  }

  // The root of key k after flatten().
  int root(int k) const { return _parent[static_cast<std::size_t>(k)]; }
  int slab(int k) const { return _keys[static_cast<std::size_t>(k)].first; }
  std::size_t size() const { return _keys.size(); }

 private:
  int find(int k) {
    while (_parent[static_cast<std::size_t>(k)] != k) {
      int& p = _parent[static_cast<std::size_t>(k)];
      p = _parent[static_cast<std::size_t>(p)];
      k = p;
    }
    return k;
  }

  std::vector<std::pair<int, int>> _keys;  // (slab, root)
  std::vector<int> _parent;
};

// A volume to label: dimX·dimY·dimZ voxels, x fastest, of valueBytes bytes each (0: a
// mask of one byte per voxel).
struct Volume {
  const void* voxels;
  int valueBytes;
  std::size_t dimX, dimY, dimZ;

  std::size_t slice() const { return dimX * dimY; }
  // Slice z.
  const void* at(std::size_t z) const {
    return static_cast<const unsigned char*>(voxels) +
           z * slice() * static_cast<std::size_t>(valueBytes == 0 ? 1 : valueBytes);
  }
};

// The first pass over slices z0..z1-1 of `volume` as a volume of their own: provisional
// labels from `chain` into the same slices of `out` (dimX·dimY·dimZ labels). With
// `counts` (chain.size() + 1 entries), counts[l] receives the voxels of label l.
void firstPass(internal::SliceLabeler& labeler, const Volume& volume, std::size_t z0,
               std::size_t z1, EquivalenceChain& chain, unsigned int* out,
               std::uint64_t* counts = nullptr) {
  labeler.countInto(counts, static_cast<std::size_t>(chain.size()) + 1, 1);
  labeler.restart();
  for (std::size_t z = z0; z < z1; ++z)
    labeler.labelNext(volume.at(z), chain, out + z * volume.slice());
  labeler.countInto(nullptr, 0, 0);
}

// The size filter of LabelOptions, applied in the final numbering. Slab s (or the whole
// volume on one thread) has a count per provisional label of its chain. Room is made on
// the calling thread; the threads fill it.
class SizeFilter {
 public:
  SizeFilter(const LabelOptions& options, std::size_t slabs)
      : _minVoxels(options.minVoxels), _largest(options.largest), _counts(slabs) {}

  // Room for the counts of slab s's chain `chain`, zeroed by firstPass as labels are taken.
  void reserve(std::size_t s, const EquivalenceChain& chain) {
    _counts[s].reset(new std::uint64_t[static_cast<std::size_t>(chain.size()) + 1]);
  }

  // The counts of slab s, for firstPass to fill.
  std::uint64_t* counts(std::size_t s) { return _counts[s].get(); }

  // Moves the counts of slab s to the roots of their classes, where `chain` points every
  // label (allPointToLastLabel).
  void gatherAtRoots(std::size_t s, const EquivalenceChain& chain) {
    std::uint64_t* counts = _counts[s].get();
    for (int i = 1, last = chain.nLabels(); i <= last; ++i) {
      const int root = chain[i];
      if (root != i) {
        counts[root] += counts[i];
        counts[i] = 0;
      }
    }
  }

  // Room for the counts of the `components` final labels, zeroed: on the calling thread.
  void prepare(std::size_t components) {
    _components = components;
    _final.reset(new std::atomic<std::uint64_t>[components + 1]);
    for (std::size_t l = 0; l <= components; ++l) _final[l].store(0, std::memory_order_relaxed);
  }

  // Adds the counts of slab s to the final labels that `chain` now holds.
  void addFinal(std::size_t s, const EquivalenceChain& chain) {
    const std::uint64_t* counts = _counts[s].get();
    for (int i = 1, last = chain.nLabels(); i <= last; ++i)
      if (counts[i] != 0)
        _final[static_cast<std::size_t>(chain[i])].fetch_add(counts[i], std::memory_order_relaxed);
  }

  // Chooses the labels to keep, once every slab is added: on the calling thread. Returns
  // how many are kept.
  int choose() {
    _kept = internal::keptComponents(_components, _minVoxels, _largest, [&](std::size_t l) {
      return _final[l].load(std::memory_order_relaxed);
    });
    _final.reset();
    _number.assign(_components + 1, 0);
    for (std::size_t i = 0; i < _kept.size(); ++i) _number[_kept[i]] = static_cast<int>(i + 1);
    return static_cast<int>(_kept.size());
  }

  // The kept labels among the final labels 1..label: the numbers below those of a slab
  // whose final labels come after `label`.
  unsigned int keptUpTo(int label) const {
    return static_cast<unsigned int>(
        std::upper_bound(_kept.begin(), _kept.end(), static_cast<unsigned int>(label)) -
        _kept.begin());
  }

  // Replaces the final labels of `chain` by their numbers among the kept labels (0 when
  // dropped).
  void renumber(EquivalenceChain& chain) const {
    for (int i = 1, last = chain.nLabels(); i <= last; ++i)
      chain[i] = _number[static_cast<std::size_t>(chain[i])];
  }

 private:
  std::uint64_t _minVoxels;
  std::size_t _largest;  // kEveryComponent: no limit
  std::vector<std::unique_ptr<std::uint64_t[]>> _counts;
  std::size_t _components = 0;
  std::unique_ptr<std::atomic<std::uint64_t>[]> _final;
  std::vector<unsigned int> _kept;  // ascending
  std::vector<int> _number;
};

// Labels `volume` into `out` on `threads` threads (>= 2) in `slabs` slabs (2..dimZ);
// returns the number of components. Slabs are taken by the threads as they come free,
// phase by phase. Everything the threads use is made here or by member 0, the calling
// thread, between phases (see ThreadTeam): the bounds of the slabs are taken first, so
// that member 0 can make each slab's chain before the slabs are labelled.
int labelSlabs(const Volume& volume, const Neighborhood& connectivity, int threads, int slabs,
               unsigned int* out, const ValuesOut& valuesOut, internal::TeamStatistics* statistics,
               SizeFilter* filter) {
  const std::size_t dimX = volume.dimX, dimY = volume.dimY, dimZ = volume.dimZ;
  const std::size_t slice = volume.slice(), n = static_cast<std::size_t>(slabs);
  // Slab s is slices slabStart(s)..slabStart(s + 1) - 1, all slabs alike: slabs that take
  // longer, where the volume holds more runs, are balanced by the threads taking slabs
  // as they come free.
  const auto slabStart = [&](std::size_t s) { return dimZ * s / n; };
  std::vector<internal::SliceLabeler> labelers;
  labelers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t)
    labelers.emplace_back(dimX, dimY, connectivity, volume.valueBytes);
  // Each slab's bound, and those of its first and last slices, which size the pairs of
  // the planes.
  std::vector<std::size_t> bound(n), firstBound(n), lastBound(n);
  std::vector<std::unique_ptr<EquivalenceChain>> chains(n);
  std::vector<std::vector<std::pair<int, int>>> pairs(n);
  // The planes whose pairs did not fit their room, found again by member 0.
  std::vector<unsigned char> crowded(n, 0);
  SeamJoins joins;
  // For each key that is a root, the rank of its class among the new classes of its slab.
  std::vector<int> rankOfKey;
  // The new classes of each slab, and the final labels before each slab.
  std::vector<int> newClasses(n), first(n);
  void* values = nullptr;
  // For each plane between slabs, how many of its two slabs are labelled.
  std::unique_ptr<std::atomic<int>[]> planeReady(new std::atomic<int>[n]);
  for (std::size_t s = 0; s < n; ++s) planeReady[s].store(0, std::memory_order_relaxed);

  // A class is new in a slab when its root there is not joined to a class of an earlier
  // slab. Counts the new classes of slab s (first == nullptr) or, with first[t] the
  // final labels before slab t, gives them the final labels first[s] + 1, first[s] + 2,
  // ... and every label of the slab its final label.
  const auto numberSlab = [&](std::size_t s, const int* first) {
    EquivalenceChain& chain = *chains[s];
    const bool count = first == nullptr;
    int next = count ? 0 : first[s];
    for (int i = 1, last = chain.nLabels(); i <= last; ++i) {
      const int entry = chain[i];
      if (entry == i) {
        ++next;
        if (!count) chain[i] = next;
      } else if (entry < 0) {
        const int k = -1 - entry, root = joins.root(k);
        if (root == k) {
          ++next;
          if (count) rankOfKey[static_cast<std::size_t>(k)] = next;
        }
        if (!count)
          chain[i] = first[static_cast<std::size_t>(joins.slab(root))] +
                     rankOfKey[static_cast<std::size_t>(root)];
      } else if (!count) {
        chain[i] = chain[entry];
      }
    }
    if (count) newClasses[s] = next;
  };

  // The pairs of roots that meet across the plane below slab s, each pair once, in the
  // room made for them; false when they do not fit.
  const auto meetAcross = [&](std::size_t s, internal::SliceLabeler& labeler) {
    const std::size_t start = slabStart(s) * slice;
    std::vector<std::pair<int, int>>& met = pairs[s];
    const bool fits =
        labeler.joinAcross(volume.at(slabStart(s) - 1), out + start - slice, &(*chains[s - 1])[0],
                           volume.at(slabStart(s)), out + start, &(*chains[s])[0], met);
    std::sort(met.begin(), met.end());
    met.erase(std::unique(met.begin(), met.end()), met.end());
    return fits;
  };

  std::atomic<int> tasks[7] = {};
  // The components written; with a filter, those it keeps.
  int components = 0;
  internal::ThreadTeam::run(threads, [&](internal::ThreadTeam& team, int member) {
    internal::SliceLabeler& labeler = labelers[static_cast<std::size_t>(member)];
    team.share(tasks[0], slabs, [&](int slab) {
      const auto s = static_cast<std::size_t>(slab);
      const std::size_t z0 = slabStart(s), z1 = slabStart(s + 1);
      std::size_t sum = 0;
      for (std::size_t z = z0; z < z1; ++z) {
        const std::size_t b = labeler.labelBound(volume.at(z));
        if (z == z0) firstBound[s] = b;
        if (z + 1 == z1) lastBound[s] = b;
        sum += b;
      }
      bound[s] = sum;
    });
    if (!team.sync()) return;
    if (member == 0) {
      // The slabs' bounds together must fit a label count.
      std::size_t total = 0;
      for (std::size_t b : bound) total += b;
      checkedLabelCount(total);
      for (std::size_t s = 0; s < n; ++s) {
        // Made unset: each slab's thread sets its chain, so that the large chains are
        // not written on this thread alone.
        chains[s] = std::make_unique<EquivalenceChain>(checkedLabelCount(bound[s]),
                                                       EquivalenceChain::Unset{});
        if (filter) filter->reserve(s, *chains[s]);
        // In each row reached below a plane, a run above meets the run under its first
        // voxel and the runs that start under it, each of which is under at most two
        // runs above: at most (runs above + 2 runs below) pairs per reached row. As
        // repeated pairs are removed when the room fills, the room of one reached row
        // is made; a plane that needs more is found again by member 0.
        if (s > 0) pairs[s].reserve(firstBound[s] + 2 * lastBound[s - 1] + 64);
      }
    }
    if (!team.sync()) return;
    // Each slab alone. Its thread is the first to write its part of the label buffer, so
    // that the page faults of a fresh buffer are taken on every thread. The thread that
    // labels the second slab of a plane then finds the pairs that meet across it.
    team.share(tasks[1], slabs, [&](int slab) {
      const auto s = static_cast<std::size_t>(slab);
      const std::size_t z0 = slabStart(s), z1 = slabStart(s + 1);
      EquivalenceChain& chain = *chains[s];
      chain.reset();
      firstPass(labeler, volume, z0, z1, chain, out, filter ? filter->counts(s) : nullptr);
      chain.allPointToLastLabel();
      if (filter) filter->gatherAtRoots(s, chain);
      if (s > 0 && planeReady[s].fetch_add(1, std::memory_order_acq_rel) == 1)
        crowded[s] = !meetAcross(s, labeler);
      if (s + 1 < n && planeReady[s + 1].fetch_add(1, std::memory_order_acq_rel) == 1)
        crowded[s + 1] = !meetAcross(s + 1, labeler);
    });
    if (!team.sync()) return;
    // The classes that meet across the planes, joined in slab order; the pairs of a
    // crowded plane are found again here, with room to spare.
    if (member == 0) {
      for (std::size_t s = 1; s < n; ++s) {
        while (crowded[s] != 0) {
          const std::size_t room = 2 * pairs[s].capacity();
          std::vector<std::pair<int, int>>().swap(pairs[s]);
          pairs[s].reserve(room);
          crowded[s] = !meetAcross(s, labeler);
        }
        for (const auto& p : pairs[s])
          joins.join(joins.key(static_cast<int>(s) - 1, p.first, *chains[s - 1]),
                     joins.key(static_cast<int>(s), p.second, *chains[s]));
        std::vector<std::pair<int, int>>().swap(pairs[s]);
      }
      joins.flatten();
      rankOfKey.resize(joins.size());
    }
    if (!team.sync()) return;

    team.share(tasks[2], slabs, [&](int s) { numberSlab(static_cast<std::size_t>(s), nullptr); });
    if (!team.sync()) return;
    if (member == 0) {
      for (std::size_t s = 1; s < n; ++s) first[s] = first[s - 1] + newClasses[s - 1];
      components = first[n - 1] + newClasses[n - 1];
      if (filter) filter->prepare(static_cast<std::size_t>(components));
    }
    // Room for the values and sums of the components written.
    const auto prepareOutputs = [&] {
      if (valuesOut) values = valuesOut(static_cast<std::size_t>(components));
      if (statistics) statistics->prepare(static_cast<std::size_t>(components), threads);
    };
    if (member == 0 && filter == nullptr) prepareOutputs();
    if (!team.sync()) return;
    // Member 0 sizes the statistics' result (zeroed pages) while the others write.
    if (member == 0 && statistics && filter == nullptr) statistics->prepareResult();

    const auto write = [&](std::size_t s) {
      const std::size_t start = slabStart(s) * slice, end = slabStart(s + 1) * slice;
      if (statistics && statistics->runsWhileWriting()) {
        relabelSumming(volume.at(slabStart(s)), out + start, end - start, &(*chains[s])[0], dimX,
                       slice, slabStart(s), statistics->sums(member));
        return;
      }
      const unsigned int newFrom =
          filter ? filter->keptUpTo(first[s]) : static_cast<unsigned int>(first[s]);
      finalWrite(volume.valueBytes, volume.at(slabStart(s)), out + start, end - start,
                 &(*chains[s])[0], newFrom, values);
      // The slab's final labels summed while they are fresh; the planes between slabs
      // once both sides are written.
      if (statistics) statistics->addSlab(member, out, slabStart(s), slabStart(s + 1));
    };
    team.share(tasks[3], slabs, [&](int slab) {
      const auto s = static_cast<std::size_t>(slab);
      numberSlab(s, first.data());
      if (filter)
        filter->addFinal(s, *chains[s]);
      else
        write(s);
    });
    if (filter) {
      if (!team.sync()) return;
      if (member == 0) {
        components = filter->choose();
        prepareOutputs();
        if (statistics) statistics->prepareResult();
      }
      if (!team.sync()) return;
      team.share(tasks[6], slabs, [&](int slab) {
        const auto s = static_cast<std::size_t>(slab);
        filter->renumber(*chains[s]);
        write(s);
      });
    }
    if (statistics == nullptr || !team.sync()) return;
    team.share(tasks[4], slabs - 1, [&](int s) {
      statistics->addPlane(member, out, slabStart(static_cast<std::size_t>(s) + 1));
    });
    if (!team.sync()) return;
    team.share(tasks[5], statistics->blocks(), [&](int b) { statistics->mergeBlock(b); });
  });
  if (statistics) statistics->finish();
  return components;
}

// Labels `volume` (dimensions `dim`, voxel sizes `voxelSize`) into `labels` on up to
// `threads` threads, as labelComponents says.
int labelVolume(const void* voxels, int valueBytes, const numeric_array<int, 3>& dim,
                const numeric_array<float, 3>& voxelSize, const Neighborhood& connectivity,
                ImageC<unsigned int>& labels, int threads, const ValuesOut& valuesOut,
                internal::TeamStatistics* statistics = nullptr,
                const LabelOptions* options = nullptr) {
  internal::requireSymmetric(connectivity);
  const bool empty = dim[0] <= 0 || dim[1] <= 0 || dim[2] <= 0;
  const std::size_t dimX = empty ? 0 : dim[0], dimY = empty ? 0 : dim[1], dimZ = empty ? 0 : dim[2];
  const std::size_t voxelBytes = valueBytes == 0 ? 1 : static_cast<std::size_t>(valueBytes);
  std::size_t count = 0, bytes = 0;
  // No volume can hold so many voxels, nor a buffer 4 bytes for each of them.
  if (__builtin_mul_overflow(dimX, dimY, &count) || __builtin_mul_overflow(count, dimZ, &count) ||
      __builtin_mul_overflow(count, voxelBytes, &bytes) || count > SIZE_MAX / sizeof(unsigned int))
    throw std::bad_alloc();
  if (count > 0 && voxels == nullptr)
    throw std::invalid_argument(valueBytes == 0 ? "Mask without voxels"
                                                : "Segmentation without voxels");
  const Volume volume{voxels, valueBytes, dimX, dimY, dimZ};
  const bool filtering = options && (options->minVoxels > 0 || options->largest != kEveryComponent);
  const int team = internal::teamSize(threads, count, dimZ);
  if (team > 1) {
    // A few slabs per thread, so that threads that are done early take more.
    const int slabs = static_cast<int>(std::min(dimZ, std::size_t{kSlabsPerThread} * team));
    auto out = allocateLabels(count);
    std::unique_ptr<SizeFilter> filter;
    if (filtering) filter = std::make_unique<SizeFilter>(*options, static_cast<std::size_t>(slabs));
    const int components = labelSlabs(volume, connectivity, team, slabs, out.get(), valuesOut,
                                      statistics, filter.get());
    labels.init(out.release(), dim, voxelSize, Allocation::Malloc);
    return components;
  }

  if (count == 0) {
    if (valuesOut) valuesOut(0);
    if (statistics) {
      statistics->prepare(0, 1);
      statistics->prepareResult();
      statistics->finish();
    }
    labels.init(allocateLabels(count).release(), dim, voxelSize, Allocation::Malloc);
    return 0;
  }
  internal::SliceLabeler labeler(dimX, dimY, connectivity, valueBytes);
  // The bound is checked before anything large is allocated.
  const int chainSize = checkedLabelCount(labeler.labelBound(voxels, dimZ));
  auto out = allocateZeroedLabels(count);
  labeler.setLabelsZeroed(true);
  EquivalenceChain chain(chainSize);

  std::unique_ptr<SizeFilter> filter;
  if (filtering) {
    filter = std::make_unique<SizeFilter>(*options, 1);
    filter->reserve(0, chain);
  }
  firstPass(labeler, volume, 0, dimZ, chain, out.get(), filter ? filter->counts(0) : nullptr);

  // Provisional labels to final labels, numbered by each class's smallest provisional
  // label. Background voxels hold 0, whose entry is 0.
  int components = chain.mergeLabels();
  if (filter) {
    filter->prepare(static_cast<std::size_t>(components));
    filter->addFinal(0, chain);
    components = filter->choose();
    filter->renumber(chain);
  }
  void* values = valuesOut ? valuesOut(static_cast<std::size_t>(components)) : nullptr;
  if (statistics) {
    statistics->prepare(static_cast<std::size_t>(components), 1);
    statistics->prepareResult();
  }
  if (statistics && statistics->runsWhileWriting())
    relabelSumming(voxels, out.get(), count, &chain[0], dimX, dimX * dimY, 0, statistics->sums(0));
  else
    finalWrite(valueBytes, voxels, out.get(), count, &chain[0], 0, values);
  if (statistics) {
    if (!statistics->runsWhileWriting()) statistics->addSlab(0, out.get(), 0, dimZ);
    for (int b = 0; b < statistics->blocks(); ++b) statistics->mergeBlock(b);
    statistics->finish();
  }
  labels.init(out.release(), dim, voxelSize, Allocation::Malloc);
  return components;
}

// labelVolume with `options`, its statistics summed when asked for.
int labelWithOptions(const void* voxels, int valueBytes, const numeric_array<int, 3>& dim,
                     const numeric_array<float, 3>& voxelSize, const Neighborhood& connectivity,
                     ImageC<unsigned int>& labels, const LabelOptions& options,
                     const ValuesOut& valuesOut) {
  if (options.statistics == nullptr)
    return labelVolume(voxels, valueBytes, dim, voxelSize, connectivity, labels, options.threads,
                       valuesOut, nullptr, &options);
  ComponentStatistics result;
  internal::TeamStatistics sums(result, options.statisticsOptions.surface,
                                options.statisticsOptions.moments, dim, voxelSize);
  const int k = labelVolume(voxels, valueBytes, dim, voxelSize, connectivity, labels,
                            options.threads, valuesOut, &sums, &options);
  *options.statistics = std::move(result);
  return k;
}

// labelWithOptions for a segmentation of T, with the value of each component in `values`.
template <class T>
int labelValues(const ImageC<T>& segmentation, const Neighborhood& connectivity,
                ImageC<unsigned int>& labels, const LabelOptions& options, std::vector<T>* values) {
  static_assert(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4),
                "segmentations of 8-, 16- or 32-bit integers");
  ValuesOut out;
  std::vector<T> kept;
  if (values != nullptr)
    out = [&](std::size_t k) -> void* {
      kept.assign(k + 1, T{0});
      return kept.data();
    };
  const int k =
      labelWithOptions(segmentation.data(), static_cast<int>(sizeof(T)), segmentation.dim(),
                       segmentation.voxelSize(), connectivity, labels, options, out);
  if (values != nullptr) values->swap(kept);
  return k;
}

// The options of the forms that take a thread count.
LabelOptions onThreads(int threads) {
  LabelOptions options;
  options.threads = threads;
  return options;
}

}  // namespace

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels, const LabelOptions& options) {
  return labelWithOptions(mask.data(), 0, mask.dim(), mask.voxelSize(), connectivity, labels,
                          options, ValuesOut());
}

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels) {
  return labelComponents(mask, connectivity, labels, LabelOptions{});
}

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels, int threads) {
  return labelComponents(mask, connectivity, labels, onThreads(threads));
}

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels, int threads, ComponentStatistics& statistics,
                    const StatisticsOptions& options) {
  LabelOptions withStatistics = onThreads(threads);
  withStatistics.statistics = &statistics;
  withStatistics.statisticsOptions = options;
  return labelComponents(mask, connectivity, labels, withStatistics);
}

int labelComponents(const ImageC<unsigned char>& mask, const Neighborhood& connectivity,
                    ImageC<unsigned int>& labels, int threads, const LabelOptions& options) {
  LabelOptions onlyFilter = options;
  onlyFilter.threads = threads;
  onlyFilter.statistics = nullptr;
  return labelComponents(mask, connectivity, labels, onlyFilter);
}

#define VELK_LABEL_SEGMENTATION(T)                                                           \
  int labelSegmentation(const ImageC<T>& segmentation, const Neighborhood& connectivity,     \
                        ImageC<unsigned int>& labels, const LabelOptions& options,           \
                        std::vector<T>* values) {                                            \
    return labelValues(segmentation, connectivity, labels, options, values);                 \
  }                                                                                          \
  int labelSegmentation(const ImageC<T>& segmentation, const Neighborhood& connectivity,     \
                        ImageC<unsigned int>& labels, int threads, std::vector<T>* values) { \
    return labelValues(segmentation, connectivity, labels, onThreads(threads), values);      \
  }

VELK_LABEL_SEGMENTATION(unsigned char)
VELK_LABEL_SEGMENTATION(unsigned short)
VELK_LABEL_SEGMENTATION(short)
VELK_LABEL_SEGMENTATION(unsigned int)
#undef VELK_LABEL_SEGMENTATION

}  // namespace velk
