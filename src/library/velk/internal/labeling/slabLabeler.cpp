#include "internal/labeling/slabLabeler.h"

#include <algorithm>

#include "internal/core/threadTeam.h"

namespace velk {
namespace internal {

SlabLabeler::SlabLabeler(const Volume& volume, const Neighborhood& connectivity, int threads,
                         int slabs, unsigned int* out, const ValuesOut& valuesOut,
                         TeamStatistics* statistics, SizeFilter* filter, bool zeroed)
    : _volume(volume),
      _threads(threads),
      _slabs(slabs),
      _n(static_cast<std::size_t>(slabs)),
      _out(out),
      _valuesOut(valuesOut),
      _statistics(statistics),
      _filter(filter),
      _xConnected(connectivity(-1, 0, 0) != 0),
      _bound(_n),
      _firstBound(_n),
      _lastBound(_n),
      _chains(_n),
      _pairs(_n),
      _crowded(_n, 0),
      _newClasses(_n),
      _first(_n),
      _continuing(_n, 0),
      _planeReady(new std::atomic<int>[_n]) {
  _labelers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    _labelers.emplace_back(volume.dimX, volume.dimY, connectivity, volume.valueBytes);
    _labelers.back().setLabelsZeroed(zeroed);
  }
  for (std::size_t s = 0; s < _n; ++s) _planeReady[s].store(0, std::memory_order_relaxed);
  _start = slabStarts(volume.dimZ, _n);
}

std::vector<std::size_t> slabStarts(std::size_t slices, std::size_t slabs) {
  // Slab s weighs (slabs - s) + slabs / 4: the first five times the last. Each slab keeps
  // a slice at least.
  std::vector<std::size_t> start(slabs + 1);
  const double n = static_cast<double>(slabs), total = n * (n + 1) / 2 + n * n / 4;
  double before = 0;
  for (std::size_t s = 1; s < slabs; ++s) {
    before += (n - static_cast<double>(s - 1)) + n / 4;
    const auto ideal = static_cast<std::size_t>(static_cast<double>(slices) * before / total + 0.5);
    start[s] = std::min(std::max(ideal, start[s - 1] + 1), slices - (slabs - s));
  }
  start[slabs] = slices;
  return start;
}

void SlabLabeler::bounds(std::size_t s, SliceLabeler& labeler) {
  const std::size_t z0 = slabStart(s), z1 = slabStart(s + 1);
  std::size_t sum = 0;
  for (std::size_t z = z0; z < z1; ++z) {
    const std::size_t b = labeler.labelBound(_volume.at(z));
    if (z == z0) _firstBound[s] = b;
    if (z + 1 == z1) _lastBound[s] = b;
    sum += b;
  }
  _bound[s] = sum;
}

void SlabLabeler::makeChains() {
  // The slabs' bounds together must fit a label count.
  std::size_t total = 0;
  for (std::size_t b : _bound) total += b;
  checkedLabelCount(total);
  for (std::size_t s = 0; s < _n; ++s) {
    // Made unset: each slab's thread sets its chain, so that the large chains are not
    // written on this thread alone.
    _chains[s] =
        std::make_unique<EquivalenceChain>(checkedLabelCount(_bound[s]), EquivalenceChain::Unset{});
    if (_filter) _filter->reserve(s, *_chains[s]);
    // In each row reached below a plane, a run above meets the run under its first voxel
    // and the runs that start under it, each of which is under at most two runs above: at
    // most (runs above + 2 runs below) pairs per reached row. As repeated pairs are
    // removed when the room fills, the room of one reached row is made; a plane that
    // needs more is found again by member 0.
    if (s > 0) _pairs[s].reserve(_firstBound[s] + 2 * _lastBound[s - 1] + 64);
  }
}

// Its thread is the first to write its part of the label buffer, so that the page faults
// of a fresh buffer are taken on every thread. The thread that labels the second slab of
// a plane then finds the pairs that meet across it.
void SlabLabeler::labelSlab(std::size_t s, SliceLabeler& labeler) {
  EquivalenceChain& chain = *_chains[s];
  chain.reset();
  firstPass(labeler, _volume, slabStart(s), slabStart(s + 1), chain, _out,
            _filter ? _filter->counts(s) : nullptr);
  chain.allPointToLastLabel();
  if (_filter) _filter->gatherAtRoots(s, chain);
  if (s > 0 && _planeReady[s].fetch_add(1, std::memory_order_acq_rel) == 1)
    _crowded[s] = !meetAcross(s, labeler);
  if (s + 1 < _n && _planeReady[s + 1].fetch_add(1, std::memory_order_acq_rel) == 1)
    _crowded[s + 1] = !meetAcross(s + 1, labeler);
}

// The pairs of roots that meet across the plane below slab s, each pair once, in the room
// made for them; false when they do not fit.
bool SlabLabeler::meetAcross(std::size_t s, SliceLabeler& labeler) {
  const std::size_t slice = _volume.slice(), start = slabStart(s) * slice;
  std::vector<std::pair<int, int>>& met = _pairs[s];
  const bool fits =
      labeler.joinAcross(_volume.at(slabStart(s) - 1), _out + start - slice, &(*_chains[s - 1])[0],
                         _volume.at(slabStart(s)), _out + start, &(*_chains[s])[0], met);
  std::sort(met.begin(), met.end());
  met.erase(std::unique(met.begin(), met.end()), met.end());
  return fits;
}

// The classes that meet across the planes, joined in slab order; the pairs of a crowded
// plane are found again here, with room to spare.
void SlabLabeler::joinSeams(SliceLabeler& labeler) {
  for (std::size_t s = 1; s < _n; ++s) {
    while (_crowded[s] != 0) {
      const std::size_t room = 2 * _pairs[s].capacity();
      std::vector<std::pair<int, int>>().swap(_pairs[s]);
      _pairs[s].reserve(room);
      _crowded[s] = !meetAcross(s, labeler);
    }
    for (const auto& p : _pairs[s])
      _joins.join(_joins.key(static_cast<int>(s) - 1, p.first, *_chains[s - 1]),
                  _joins.key(static_cast<int>(s), p.second, *_chains[s]));
    std::vector<std::pair<int, int>>().swap(_pairs[s]);
  }
  _joins.flatten();
  _rankOfKey.resize(_joins.size());
}

// A class is new in a slab when its root there is not joined to a class of an earlier
// slab. Counts the new classes of slab s and the roots joined to earlier classes
// (first == nullptr) or, with first[t] the final
// labels before slab t, gives them the final labels first[s] + 1, first[s] + 2, ... and
// every label of the slab its final label.
void SlabLabeler::numberSlab(std::size_t s, const int* first) {
  EquivalenceChain& chain = *_chains[s];
  const bool count = first == nullptr;
  int next = count ? 0 : first[s];
  for (int i = 1, last = chain.nLabels(); i <= last; ++i) {
    const int entry = chain[i];
    if (entry == i) {
      ++next;
      if (!count) chain[i] = next;
    } else if (entry < 0) {
      const int k = -1 - entry, root = _joins.root(k);
      if (root == k) {
        ++next;
        if (count) _rankOfKey[static_cast<std::size_t>(k)] = next;
      } else if (count) {
        ++_continuing[s];
      }
      if (!count)
        chain[i] = first[static_cast<std::size_t>(_joins.slab(root))] +
                   _rankOfKey[static_cast<std::size_t>(root)];
    } else if (!count) {
      chain[i] = chain[entry];
    }
  }
  if (count) _newClasses[s] = next;
}

void SlabLabeler::numberFirsts() {
  for (std::size_t s = 1; s < _n; ++s) _first[s] = _first[s - 1] + _newClasses[s - 1];
  _components = _first[_n - 1] + _newClasses[_n - 1];
  if (_filter) _filter->prepare(static_cast<std::size_t>(_components));
}

// Room for the values and sums of the components written.
void SlabLabeler::prepareOutputs() {
  if (_valuesOut) _values = _valuesOut(static_cast<std::size_t>(_components));
  if (_statistics == nullptr) return;
  if (!_statistics->runsWhileWriting()) {
    _statistics->prepare(static_cast<std::size_t>(_components), _threads);
    return;
  }
  std::vector<unsigned int> first(_n + 1);
  for (std::size_t s = 0; s < _n; ++s) first[s] = newFrom(s);
  first[_n] = static_cast<unsigned int>(_components);
  _statistics->prepareSlabs(static_cast<std::size_t>(_components), first, _continuing);
}

// The final labels of the slabs before slab s (with a filter, those kept).
unsigned int SlabLabeler::newFrom(std::size_t s) const {
  return _filter ? _filter->keptUpTo(_first[s]) : static_cast<unsigned int>(_first[s]);
}

// The final labels of slab s, its statistics summed as they are written, or, with
// faces, while they are fresh; the planes between slabs once both sides are written.
void SlabLabeler::write(std::size_t s, int member) {
  const std::size_t slice = _volume.slice();
  const std::size_t start = slabStart(s) * slice, end = slabStart(s + 1) * slice;
  const void* voxels = _volume.at(slabStart(s));
  const int* finalLabel = &(*_chains[s])[0];
  if (_statistics && _statistics->runsWhileWriting()) {
    SlabSums& sums = _statistics->slab(s);
    sums.start();
    finalWriteSumming(_volume.valueBytes, voxels, _out + start, slabStart(s + 1) - slabStart(s),
                      finalLabel, newFrom(s), _values, _volume.dimX, slice, slabStart(s),
                      _xConnected, sums);
    sums.close();
    return;
  }
  finalWrite(_volume.valueBytes, voxels, _out + start, end - start, finalLabel, newFrom(s),
             _values);
  if (_statistics) _statistics->addSlab(member, _out, slabStart(s), slabStart(s + 1));
}

void SlabLabeler::phases(ThreadTeam& team, int member) {
  SliceLabeler& labeler = _labelers[static_cast<std::size_t>(member)];
  const auto slab = [](int s) { return static_cast<std::size_t>(s); };
  team.share(_tasks.bounds, _slabs, [&](int s) { bounds(slab(s), labeler); });
  if (!team.sync()) return;
  if (member == 0) makeChains();
  if (!team.sync()) return;
  team.share(_tasks.label, _slabs, [&](int s) { labelSlab(slab(s), labeler); });
  if (!team.sync()) return;
  if (member == 0) joinSeams(labeler);
  if (!team.sync()) return;

  team.share(_tasks.count, _slabs, [&](int s) { numberSlab(slab(s), nullptr); });
  if (!team.sync()) return;
  if (member == 0) {
    numberFirsts();
    if (_filter == nullptr) prepareOutputs();
  }
  if (!team.sync()) return;
  // Member 0 sizes the statistics' result (zeroed pages) while the others write.
  if (member == 0 && _statistics && _filter == nullptr) _statistics->prepareResult();
  team.share(_tasks.number, _slabs, [&](int s) {
    numberSlab(slab(s), _first.data());
    if (_filter)
      _filter->addFinal(slab(s), *_chains[slab(s)]);
    else
      write(slab(s), member);
  });
  if (_filter) {
    if (!team.sync()) return;
    if (member == 0) {
      _components = _filter->choose();
      prepareOutputs();
      if (_statistics) _statistics->prepareResult();
    }
    if (!team.sync()) return;
    team.share(_tasks.writeKept, _slabs, [&](int s) {
      _filter->renumber(*_chains[slab(s)]);
      write(slab(s), member);
    });
  }

  if (_statistics == nullptr || !team.sync()) return;
  if (_statistics->runsWhileWriting()) {
    team.share(_tasks.merge, _slabs, [&](int s) { _statistics->mergeSlab(slab(s)); });
    return;
  }
  team.share(_tasks.planes, _slabs - 1,
             [&](int s) { _statistics->addPlane(member, _out, slabStart(slab(s) + 1)); });
  if (!team.sync()) return;
  team.share(_tasks.merge, _statistics->blocks(), [&](int b) { _statistics->mergeBlock(b); });
}

int SlabLabeler::run() {
  ThreadTeam::run(_threads, [&](ThreadTeam& team, int member) { phases(team, member); });
  if (_statistics) _statistics->finish();
  return _components;
}

}  // namespace internal
}  // namespace velk
