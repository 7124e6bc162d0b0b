// One pass of per-thread ComponentAccumulators over the label image, merged label block
// by label block, each block finished into the result as soon as it is merged.
#include <velk/statistics.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "internal/core/threadTeam.h"
#include "internal/core/voxelSize.h"
#include "internal/statistics/componentAccumulator.h"

namespace velk {

namespace {

using internal::ComponentAccumulator;
using internal::IntensityKind;

// With `withIntensity`, the intensity statistics of `intensity` (dimensions as the labels').
template <class T, bool withIntensity>
ComponentStatistics statistics(const ImageC<unsigned int>& labels, std::size_t n,
                               const T* intensity, const StatisticsOptions& options, int threads) {
  // Tables have n + 1 rows, row 0 being the background, so the largest n accepted, 2^31 - 2, still
  // gives a row count that fits an int.
  if (n >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many components: n must be below 2^31 - 1");
  const std::size_t voxels = labels.voxelCount();
  if (voxels > 0 && labels.data() == nullptr) throw std::invalid_argument("Labels without voxels");
  // An empty volume is let through with whatever voxel size it has.
  if (voxels > 0) internal::checkVoxelSize(labels.voxelSize());
  // Without intensity the kind is None whatever T is; T then only completes the template
  // arguments.
  const IntensityKind kind = !withIntensity          ? IntensityKind::None
                             : std::is_integral_v<T> ? IntensityKind::Integer
                                                     : IntensityKind::Floating;
  ComponentStatistics out =
      internal::sizedStatistics(labels.dim(), labels.voxelSize(), n, options.surface,
                                options.moments, kind != IntensityKind::None);
  // Returned after sizing, so an empty volume still yields a result laid out for n components.
  if (voxels == 0) return out;

  const numeric_array<int, 3>& dim = labels.dim();
  const std::size_t perLabel =
      ComponentAccumulator::bytesPerLabel(options.surface, options.moments, kind);
  // Each thread keeps a full table of n + 1 rows, so the memory of one table and that of the label
  // image both enter the choice of team size.
  const int team = internal::accumulatorThreads(threads, voxels, std::size_t(dim[2]),
                                                perLabel * (n + 1), voxels * sizeof(unsigned int));
  std::vector<std::unique_ptr<ComponentAccumulator>> accumulators;
  accumulators.reserve(std::size_t(team));
  for (int t = 0; t < team; ++t)
    accumulators.push_back(std::make_unique<ComponentAccumulator>(
        n + 1, std::size_t(dim[0]), std::size_t(dim[1]), options.surface, options.moments, kind,
        numeric_array<long long, 2>(), false));
  // Merged sums are read from accumulator 0 alone. The callback finishes labels from..to-1 into
  // `out`, so it must run only once that range has been merged from the other accumulators.
  const ComponentAccumulator& sums = *accumulators[0];
  internal::accumulateVolume(
      labels.data(), intensity, dim, accumulators,
      [&](std::size_t from, std::size_t to) { sums.finish(out, dim, from, to); });
  // Runs after the whole pass, when each component's row in `out` is final.
  internal::countBackground(out, voxels);
  return out;
}

}  // namespace

ComponentStatistics componentStatistics(const ImageC<unsigned int>& labels, std::size_t n,
                                        const StatisticsOptions& options, int threads) {
  // unsigned char is a placeholder: the intensity pointer is null and is not used with
  // withIntensity false.
  return statistics<unsigned char, false>(labels, n, nullptr, options, threads);
}

template <class T>
ComponentStatistics componentStatistics(const ImageC<unsigned int>& labels, std::size_t n,
                                        const ImageC<T>& intensity,
                                        const StatisticsOptions& options, int threads) {
  // Equal dimensions let one index address a voxel in both arrays.
  if (intensity.dim() != labels.dim())
    throw std::invalid_argument("Intensity and labels differ in dimensions");
  if (intensity.voxelCount() > 0 && intensity.data() == nullptr)
    throw std::invalid_argument("Intensity without voxels");
  return statistics<T, true>(labels, n, intensity.data(), options, threads);
}

namespace {

// Words of a row: count, the three sums, lo, hi, then the faces, then the moments (two
// words each, low first).
int wordsPerLabel(const StatisticsOptions& options) {
  // Offsets are count 0, sums 1..3, lo 4..6, hi 7..9, faces 10..12, and moments from 13, or from
  // 10 without faces. Six moments of two words make 12, so a row has 10, 13, 22 or 25 words.
  // blockStatistics writes this layout and StatisticsMerger::add reads it; change all three
  // together.
  return 10 + (options.surface ? 3 : 0) + (options.moments ? 12 : 0);
}

}  // namespace

// Works in four steps: mark the labels present, number them by rank, accumulate over the ranks
// slice by slice, and write one row per label present. Coordinates are shifted by `origin` into
// those of the whole volume, which is what lets a merger combine rows of different blocks
// directly.
StatisticsSums blockStatistics(const ImageC<unsigned int>& block, std::size_t n,
                               const numeric_array<long long, 3>& origin,
                               const StatisticsOptions& options) {
  if (n >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many components: n must be below 2^31 - 1");
  const std::size_t voxels = block.voxelCount();
  if (voxels > 0 && block.data() == nullptr) throw std::invalid_argument("Labels without voxels");
  StatisticsSums out;
  out.wordsPerLabel = wordsPerLabel(options);
  if (voxels == 0) return out;
  // The block's labels are a few of 1..n (a block of a volume of millions of components
  // holds thousands): the sums are made over their ranks among the labels present, so
  // that the block costs memory for its own labels, and a bit for each of n.
  const unsigned int* labels = block.data();
  // One bit for each of 0..n: n = 64 needs two words, since bit 64 is the first of word 1.
  std::vector<std::uint64_t> present(n / 64 + 1, 0);
  for (std::size_t i = 0; i < voxels; ++i) {
    const unsigned int l = labels[i];
    // Must come before the bit is set, as a larger label would index past `present`.
    if (l > n) throw std::invalid_argument("Label above the component count n");
    // Label 70 sets bit 6 of word 1.
    present[l >> 6] |= std::uint64_t{1} << (l & 63);
  }
  // Without this the background would take rank 1 and shift the ranks of the labels; it keeps rank
  // 0 instead.
  present[0] &= ~std::uint64_t{1};  // the background
  // rankBefore[w]: the labels present below 64·w; a label's rank, 1 up, is its place.
  std::vector<std::uint32_t> rankBefore(present.size());
  std::uint32_t count = 0;
  // With n = 200 and labels 3, 70 and 200 present, rankBefore becomes 0, 1, 2, 2.
  for (std::size_t w = 0; w < present.size(); ++w) {
    rankBefore[w] = count;
    count += static_cast<std::uint32_t>(__builtin_popcountll(present[w]));
  }
  // Valid only for 0 and labels present. In the example above, 70 has one label in earlier words
  // and none below bit 6 of its own, so its rank is 1 + 0 + 1 = 2; 200 gets 2 + 0 + 1 = 3.
  auto rank = [&](unsigned int l) -> unsigned int {
    if (l == 0) return 0;
    const std::uint64_t below = present[l >> 6] & ((std::uint64_t{1} << (l & 63)) - 1);
    return rankBefore[l >> 6] + static_cast<unsigned int>(__builtin_popcountll(below)) + 1;
  };
  const numeric_array<int, 3>& dim = block.dim();
  const std::size_t dimX = std::size_t(dim[0]), dimY = std::size_t(dim[1]), area = dimX * dimY;
  // x and y of the origin are given here once; z is added to each slice index below.
  ComponentAccumulator sums(std::size_t(count) + 1, dimX, dimY, options.surface, options.moments,
                            IntensityKind::None, numeric_array<long long, 2>(origin[0], origin[1]));
  // The ranks of slice z, and of slice z - 1 for the faces between them.
  std::vector<unsigned int> ranked(2 * area);
  const std::size_t dimZ = std::size_t(dim[2]);
  // `ranked` holds two slices used in turn, even z in the first half and odd z in the second, so
  // the previous slice is still there when the faces between the two are counted. The block's own
  // first and last slices are flagged to addSlice.
  for (std::size_t z = 0; z < dimZ; ++z) {
    unsigned int* slice = ranked.data() + (z % 2) * area;
    const unsigned int* from = labels + z * area;
    for (std::size_t i = 0; i < area; ++i) slice[i] = rank(from[i]);
    // The faces toward z - 1 are counted here, so that the slice's own index may carry
    // the block's origin.
    sums.addSlice(slice, z + std::size_t(origin[2]), z == 0, z + 1 == dimZ);
    // For z = 3 the current slice is in half 1, and (3 + 1) % 2 = 0 selects the half holding slice
    // 2.
    if (z > 0) sums.addFacesBetween(ranked.data() + ((z + 1) % 2) * area, slice);
  }
  const ComponentAccumulator::Cell* cells = sums.cells();
  out.labels.reserve(count);
  out.words.reserve(std::size_t(count) * std::size_t(out.wordsPerLabel));
  std::size_t r = 1;
  // Visits the set bits from the lowest up, clearing one each time, while r counts along. This is
  // the order in which ranks were given, so cells[r] belongs to the label of the current bit, and
  // the labels come out ascending.
  for (std::size_t w = 0; w < present.size(); ++w)
    for (std::uint64_t bits = present[w]; bits != 0; bits &= bits - 1, ++r) {
      const ComponentAccumulator::Cell& c = cells[r];
      // Undoes the marking: word 1, bit 6 gives 64 + 6 = 70.
      out.labels.push_back(static_cast<unsigned int>(64 * w + std::size_t(__builtin_ctzll(bits))));
      out.words.insert(out.words.end(), {c.count, c.sum[0], c.sum[1], c.sum[2]});
      // Going through uint32 keeps a coordinate's 32-bit pattern and leaves the upper half zero,
      // without sign extension.
      for (int a = 0; a < 3; ++a) out.words.push_back(std::uint64_t(std::uint32_t(c.lo[a])));
      for (int a = 0; a < 3; ++a) out.words.push_back(std::uint64_t(std::uint32_t(c.hi[a])));
      if (options.surface)
        for (int a = 0; a < 3; ++a) out.words.push_back(sums.faces()[3 * r + std::size_t(a)]);
      if (options.moments)
        for (const internal::Unsigned128 m : sums.moments()[r].sum) {
          // Low word first: 2^64 + 5 is stored as 5, then 1.
          out.words.push_back(static_cast<std::uint64_t>(m));
          out.words.push_back(static_cast<std::uint64_t>(m >> 64));
        }
    }
  return out;
}

// Allocates the table for all n + 1 labels at once; adding blocks does not enlarge it. Negative
// dimensions are raised to 0 before the cast, which would otherwise turn them into huge sizes.
StatisticsMerger::StatisticsMerger(std::size_t n, const numeric_array<int, 3>& dim,
                                   const StatisticsOptions& options)
    : _n(n), _dim(dim), _options(options) {
  if (n >= static_cast<std::size_t>(INT_MAX))
    throw std::length_error("Too many components: n must be below 2^31 - 1");
  _sums = std::make_unique<ComponentAccumulator>(n + 1, std::size_t(std::max(dim[0], 0)),
                                                 std::size_t(std::max(dim[1], 0)), options.surface,
                                                 options.moments, IntensityKind::None);
}

StatisticsMerger::~StatisticsMerger() = default;

// Adds one block's rows to the table. Counts, sums, faces and moments add up, and boxes grow by
// minimum and maximum, so blocks may come in any order. Each block must be added once, as nothing
// here recognises a repeat.
void StatisticsMerger::add(const StatisticsSums& block) {
  if (!_sums) throw std::logic_error("The merger is spent");
  const int words = wordsPerLabel(_options);
  // The second test ties the two vectors together: `row` advances by `words` for each label and so
  // stays inside block.words.
  if (block.wordsPerLabel != words ||
      block.words.size() != block.labels.size() * std::size_t(words))
    throw std::invalid_argument("Sums of other options or labels");
  ComponentAccumulator& sums = *_sums;
  ComponentAccumulator::Cell* cells = sums.cells();
  const std::uint64_t* row = block.words.data();
  for (const unsigned int l : block.labels) {
    // blockStatistics emits neither the background nor a label without voxels, so such a row
    // cannot come from it.
    if (l == 0 || l > _n || row[0] == 0)
      throw std::invalid_argument("Sums of other options or labels");
    // A block's row holds voxels inside the volume: a box within dim, first corner
    // first (the words are the coordinates' 32-bit patterns).
    for (int a = 0; a < 3; ++a)
      if (row[4 + a] > row[7 + a] || row[7 + a] >= std::uint64_t(std::max(_dim[a], 0)))
        throw std::invalid_argument("Sums of other options or labels");
    ComponentAccumulator::Cell& c = cells[l];
    c.count += row[0];
    for (int a = 0; a < 3; ++a) {
      c.sum[a] += row[1 + a];
      // Parts spanning x 0..9 and 10..14 merge into 0..14; the casts are exact because the values
      // were checked against dim above.
      c.lo[a] = std::min(c.lo[a], static_cast<std::int32_t>(row[4 + a]));
      c.hi[a] = std::max(c.hi[a], static_cast<std::int32_t>(row[7 + a]));
    }
    // The first optional word; it moves to 13 when faces are present, so the moments are found
    // with either setting.
    int next = 10;
    if (_options.surface) {
      for (int a = 0; a < 3; ++a)
        sums.faces()[3 * std::size_t(l) + std::size_t(a)] += row[next + a];
      next += 3;
    }
    if (_options.moments)
      for (internal::Unsigned128& m : sums.moments()[l].sum) {
        // The two halves share no bits, so the OR rebuilds the value split by blockStatistics: 5
        // and 1 give 2^64 + 5.
        m += internal::Unsigned128(row[next]) | (internal::Unsigned128(row[next + 1]) << 64);
        next += 2;
      }
    row += words;
  }
}

// Turns the merged sums into the result and uses the merger up: any later add() or finish() throws
// logic_error.
ComponentStatistics StatisticsMerger::finish(const numeric_array<float, 3>& voxelSize,
                                             const std::vector<std::uint64_t>* sharedFaces) {
  if (!_sums) throw std::logic_error("The merger is spent");
  const numeric_array<int, 3>& dim = _dim;
  // Checked before the sums are moved out, so after a bad voxel size finish() can be called again
  // with a valid one.
  if (dim[0] > 0 && dim[1] > 0 && dim[2] > 0) internal::checkVoxelSize(voxelSize);
  const std::unique_ptr<ComponentAccumulator> sums = std::move(_sums);
  if (_options.surface && sharedFaces != nullptr) {
    // Laid out like faces(): the entry for label l and axis a is at 3·l + a.
    if (sharedFaces->size() != 3 * (_n + 1))
      throw std::invalid_argument("Sums of other options or labels");
    // Each shared face was counted once by each block, as a face of its label.
    for (std::size_t k = 3; k < 3 * (_n + 1); ++k) {
      const std::uint64_t shared = (*sharedFaces)[k];
      // Comparing with half the count keeps the unsigned subtraction from wrapping. With 10 faces,
      // 3 shared leave 10 - 6 = 4, while 6 shared exceed 5 and are refused.
      if (shared > sums->faces()[k] / 2)
        throw std::invalid_argument("Sums of other options or labels");
      sums->faces()[k] -= 2 * shared;
    }
  }
  // The last argument is false because the rows of a block carry no intensity sums.
  ComponentStatistics out =
      internal::sizedStatistics(dim, voxelSize, _n, _options.surface, _options.moments, false);
  sums->finish(out, dim, 0, _n + 1);
  // Multiplied in 64 bits, since 2048 cubed is 2^33 and would overflow an int. A dimension of 0 or
  // below makes the product 0.
  std::uint64_t voxels = 1;
  for (int a = 0; a < 3; ++a) voxels *= std::uint64_t(std::max(dim[a], 0));
  // add() refuses rows for label 0, so the background has to be derived from the total voxel
  // count.
  internal::countBackground(out, voxels);
  return out;
}

// Runs a StatisticsMerger over all blocks. An exception from add() or finish() destroys the merger
// with its partial sums, so the caller gets a complete result or none.
ComponentStatistics mergeStatistics(const std::vector<const StatisticsSums*>& blocks, std::size_t n,
                                    const numeric_array<int, 3>& dim,
                                    const numeric_array<float, 3>& voxelSize,
                                    const StatisticsOptions& options,
                                    const std::vector<std::uint64_t>* sharedFaces) {
  // finish() checks this too; testing it first fails before the table is allocated and the blocks
  // are merged.
  if (dim[0] > 0 && dim[1] > 0 && dim[2] > 0) internal::checkVoxelSize(voxelSize);
  StatisticsMerger merger(n, dim, options);
  for (const StatisticsSums* block : blocks) {
    if (block == nullptr) throw std::invalid_argument("Sums of other options or labels");
    merger.add(*block);
  }
  return merger.finish(voxelSize, sharedFaces);
}

unsigned int largestLabel(const ImageC<unsigned int>& labels, int threads) {
  const std::size_t count = labels.voxelCount();
  const unsigned int* data = labels.data();
  // An image without voxels or without a buffer gives 0, the same answer as one that is all
  // background.
  if (count == 0 || data == nullptr) return 0;
  // Blocks of 1 Mi labels, each block's largest kept apart: no thread writes another's.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  // Rounds up: 2,500,000 labels make 3 blocks, the last holding 402,848.
  const std::size_t blocks = (count + kBlock - 1) / kBlock;
  std::vector<unsigned int> largest(blocks, 0);
  // Shared by the whole team; share() hands out the block numbers through it.
  std::atomic<int> next{0};
  internal::ThreadTeam::run(internal::teamSize(threads, count, blocks, internal::kThresholdGrain),
                            [&](internal::ThreadTeam& team, int) {
                              team.share(next, static_cast<int>(blocks), [&](int b) {
                                const std::size_t from = std::size_t(b) * kBlock;
                                const std::size_t to = std::min(count, from + kBlock);
                                // The running maximum stays local and is stored once per block,
                                // which keeps threads from repeatedly writing to neighbouring
                                // elements of `largest`.
                                unsigned int most = 0;
                                for (std::size_t i = from; i < to; ++i)
                                  most = std::max(most, data[i]);
                                largest[std::size_t(b)] = most;
                              });
                            });
  // count > 0 means at least one block, so the iterator can be dereferenced.
  return *std::max_element(largest.begin(), largest.end());
}

// The template's body is in this source file, so callers elsewhere can link only against the types
// instantiated below; a new intensity type needs its own line here.
#define VELK_STATISTICS_INTENSITY(T)                            \
  template VELK_API ComponentStatistics componentStatistics<T>( \
      const ImageC<unsigned int>&, std::size_t, const ImageC<T>&, const StatisticsOptions&, int);
VELK_STATISTICS_INTENSITY(unsigned char)
VELK_STATISTICS_INTENSITY(signed char)
VELK_STATISTICS_INTENSITY(unsigned short)
VELK_STATISTICS_INTENSITY(short)
VELK_STATISTICS_INTENSITY(unsigned int)
VELK_STATISTICS_INTENSITY(int)
VELK_STATISTICS_INTENSITY(long long)
VELK_STATISTICS_INTENSITY(unsigned long long)
VELK_STATISTICS_INTENSITY(float)
VELK_STATISTICS_INTENSITY(double)
#undef VELK_STATISTICS_INTENSITY

}  // namespace velk
