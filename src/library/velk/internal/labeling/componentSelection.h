// Which components a size filter keeps, given each component's voxel count.
#ifndef VELK_INTERNAL_COMPONENTSELECTION_H
#define VELK_INTERNAL_COMPONENTSELECTION_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace velk {
namespace internal {

// The labels of 1..n to keep, in ascending order, where count(l) is the voxel count of
// label l: those with at least `minVoxels` voxels and at least one, and of these the
// `largest` with the most voxels (of equal counts the smaller label first); `largest`
// 0 keeps none, SIZE_MAX (kEveryComponent) keeps them all. Allocates; throws std::bad_alloc.
template <class Count>
std::vector<unsigned int> keptComponents(std::size_t n, std::uint64_t minVoxels,
                                         std::size_t largest, const Count& count) {
  std::vector<unsigned int> kept;
  for (std::size_t l = 1; l <= n; ++l) {
    const std::uint64_t c = count(l);
    if (c > 0 && c >= minVoxels) kept.push_back(static_cast<unsigned int>(l));
  }
  if (largest < kept.size()) {
    const auto larger = [&](unsigned int a, unsigned int b) {
      const std::uint64_t ca = count(a), cb = count(b);
      return ca != cb ? ca > cb : a < b;
    };
    std::nth_element(kept.begin(), kept.begin() + std::ptrdiff_t(largest), kept.end(), larger);
    kept.resize(largest);
    std::sort(kept.begin(), kept.end());
  }
  return kept;
}

// The numbers of labels 0..n after a size filter, minVoxels and largest as
// keptComponents takes them; kept labels are numbered 1..k in ascending order, the others 0.
// Allocates; throws std::bad_alloc.
template <class Count>
std::vector<int> keptNumbers(std::size_t n, std::uint64_t minVoxels, std::size_t largest,
                             const Count& count) {
  const std::vector<unsigned int> kept = keptComponents(n, minVoxels, largest, count);
  std::vector<int> number(n + 1, 0);
  for (std::size_t i = 0; i < kept.size(); ++i) number[kept[i]] = static_cast<int>(i + 1);
  return number;
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_COMPONENTSELECTION_H
