// The classes of provisional labels that meet across the planes between slabs labelled
// apart: a union-find over the roots that touch a plane, each class's root the key that
// comes first in (slab, root) order, so that a class is numbered where it first appears.
#ifndef VELK_INTERNAL_SEAMJOINS_H
#define VELK_INTERNAL_SEAMJOINS_H

#include <cstddef>
#include <utility>
#include <vector>

#include <velk/EquivalenceChain.h>

namespace velk {
namespace internal {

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

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_SEAMJOINS_H
