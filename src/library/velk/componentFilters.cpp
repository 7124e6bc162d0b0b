// Two passes: the voxel counts and first voxels of every label (the statistics
// accumulator's cheapest sums), then, once the labels to keep and their new numbers are
// known, one rewrite of the labelled voxels.
#include <velk/componentFilters.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "internal/core/threadTeam.h"
#include "internal/labeling/componentSelection.h"
#include "internal/statistics/componentAccumulator.h"

namespace velk {

namespace {

using internal::ComponentAccumulator;

// Counts the labels, asks `keep` (given the merged sums) which to keep, renumbers them
// by first voxel and rewrites the labels. Returns the number kept.
template <class Keep>
std::size_t filter(ImageC<unsigned int>& labels, std::size_t n, int threads, const Keep& keep) {
  // The largest n accepted is INT_MAX - 1, so n + 1, the length of the tables below, still fits an
  // int. This is checked even for an empty image.
  if (n >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many components: n must be below 2^31 - 1");
  const std::size_t voxels = labels.voxelCount();
  if (voxels > 0 && labels.data() == nullptr) throw std::invalid_argument("Labels without voxels");
  if (voxels == 0) return 0;
  const numeric_array<int, 3>& dim = labels.dim();
  // Each team member gets its own table of n + 1 cells, so memory grows with the team; the table
  // size is therefore passed along with the voxel count.
  const int team = internal::accumulatorThreads(
      threads, voxels, std::size_t(dim[2]),
      (n + 1) * ComponentAccumulator::bytesPerLabel(false, false, internal::IntensityKind::None),
      voxels * sizeof(unsigned int));
  std::vector<std::unique_ptr<ComponentAccumulator>> accumulators;
  accumulators.reserve(std::size_t(team));
  for (int t = 0; t < team; ++t)
    accumulators.push_back(std::make_unique<ComponentAccumulator>(
        n + 1, std::size_t(dim[0]), std::size_t(dim[1]), false, false,
        internal::IntensityKind::None, numeric_array<long long, 2>(), false));
  internal::accumulateVolume<unsigned char>(labels.data(), nullptr, dim, accumulators,
                                            [](std::size_t, std::size_t) {});
  // Points into accumulators[0], so selecting and sorting must finish before accumulators.clear().
  const ComponentAccumulator::Cell* cells = accumulators[0]->cells();

  std::vector<unsigned int> kept = keep(cells);
  std::sort(kept.begin(), kept.end(),
            [&](unsigned int a, unsigned int b) { return cells[a].first < cells[b].first; });
  // Labels not kept stay 0 and become background. With n = 4, labels 2 and 4 kept and 4 appearing
  // first, the table is 0, 0, 2, 0, 1.
  std::vector<unsigned int> renumber(n + 1, 0);
  // True only if all n labels are kept and each already has its new number; the second pass is
  // then skipped.
  bool unchanged = kept.size() == n;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    renumber[kept[i]] = static_cast<unsigned int>(i + 1);
    unchanged = unchanged && kept[i] == i + 1;
  }
  accumulators.clear();
  if (unchanged) return kept.size();

  // Copies of the image share this buffer, so they see the new labels too.
  unsigned int* out = labels.data();
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  // Rounds up: 2500000 voxels make 3 blocks, the last of 402848. Blocks do not overlap, so threads
  // write without locking.
  const std::size_t blocks = (voxels + kBlock - 1) / kBlock;
  std::atomic<int> next{0};
  internal::ThreadTeam::run(team, [&](internal::ThreadTeam& threadTeam, int) {
    threadTeam.share(next, static_cast<int>(blocks), [&](int b) {
      const std::size_t from = std::size_t(b) * kBlock, to = std::min(voxels, from + kBlock);
      // A label indexes the table directly and so must not exceed n. Background voxels are not
      // written.
      for (std::size_t i = from; i < to; ++i)
        if (out[i] != 0) out[i] = renumber[out[i]];
    });
  });
  return kept.size();
}

}  // namespace

std::size_t dust(ImageC<unsigned int>& labels, std::size_t n, std::uint64_t minVoxels,
                 int threads) {
  return filter(labels, n, threads, [&](const ComponentAccumulator::Cell* cells) {
    // SIZE_MAX lifts the limit on the number kept, leaving minVoxels to decide.
    return internal::keptComponents(n, minVoxels, SIZE_MAX,
                                    [&](std::size_t l) { return cells[l].count; });
  });
}

std::size_t largest(ImageC<unsigned int>& labels, std::size_t n, std::size_t k, int threads) {
  return filter(labels, n, threads, [&](const ComponentAccumulator::Cell* cells) {
    // A threshold of 0 leaves k to decide. Size only selects: the new numbers still follow the
    // first voxels, so label 1 need not be the largest.
    return internal::keptComponents(n, 0, k, [&](std::size_t l) { return cells[l].count; });
  });
}

}  // namespace velk
