/// \file
/// The equivalence chain of provisional labels of a connected-component labelling, merged
/// at the end into consecutive final labels.
#ifndef VELK_EQUIVALENCECHAIN_H
#define VELK_EQUIVALENCECHAIN_H

#include <memory>

#include <velk/export.h>

namespace velk {

/// Labels 0.._size, each holding the label it is equivalent to (its entry). Following the
/// entries from any label ends at a label that holds itself, the last label of its chain;
/// label 0 is an ordinary entry that, after a reset, holds itself, so every label whose
/// chain ends at 0 keeps the final label 0. The live labels are 1..nLabels().
///
/// A labelling takes labels with newLabel(), records equivalences with addEquivalence()
/// and calls mergeLabels(), after which entry i is the final label of i (1, 2, 3, ... in
/// the order of the smallest label of each class, 0 for the chains ending at 0).
///
/// Entries may also be written directly through operator[]. The chain functions then
/// check what they follow: an entry outside 0..size() throws std::out_of_range("Label
/// outside the chain") and a cycle of links throws std::logic_error("Cycle in the
/// chain"); neither reads nor writes outside the array, and entries already rewritten
/// before the throw stay rewritten (they still point inside their class).
///
/// Not copyable. One thread at a time.
class VELK_API EquivalenceChain {
 public:
  /// A chain for labels 0..n, all entries 0, no live label. Throws
  /// std::invalid_argument("Chain too small") for n <= 0, std::length_error("Chain too
  /// large") for n = INT_MAX (the walks over labels 1..n count to n + 1, which must be
  /// an int), std::bad_alloc when the n + 1 entries cannot be allocated.
  explicit EquivalenceChain(int n);
  /// As EquivalenceChain(n), but the entries are left unset: reset() must come before any
  /// other use. For a caller that allocates on one thread and has the entries written
  /// where they are used (the first write of a large chain costs as much as the
  /// allocation's page faults).
  struct Unset {};
  /// A chain of n + 1 entries, left unset (see Unset).
  EquivalenceChain(int n, Unset);
  EquivalenceChain(const EquivalenceChain&) = delete;
  EquivalenceChain& operator=(const EquivalenceChain&) = delete;

  /// Every entry 0 and nLabels() 0.
  void reset();
  /// Entry i = i for i = 0..m, the entries above m 0, nLabels() = m. For m < 0 every entry
  /// is 0 and nLabels() is m. Throws std::out_of_range("Label count above the chain size")
  /// for m > size(), changing nothing.
  void reset(int m);

  /// Returns the last label of the chain of label i (0..size()) and shortens the chain on
  /// the way: along the path i -> a -> b -> ... every second entry, starting with i's,
  /// is set to the last label, except when the label after it is the last label itself.
  /// For entries 0, 1, 1, 2, 3, 4, 5, _fillWithLastLabel(6) returns 1 and leaves
  /// 0, 1, 1, 2, 1, 4, 1. Uses constant stack whatever the chain length.
  int _fillWithLastLabel(int i);

  /// Makes every entry 1..nLabels() hold the last label of its chain, leaving all entries
  /// as calling _fillWithLastLabel for nLabels() down to 1 does. Does nothing when
  /// nLabels() <= 0. While labels link to themselves or to smaller labels and entry 0
  /// holds 0 (as newLabel and addEquivalence keep them), this is one ascending pass.
  void allPointToLastLabel();

  /// Runs allPointToLastLabel(), then replaces every entry 1..nLabels() by the final label
  /// of its class and every other entry by 0, and returns the number of classes. With
  /// links to smaller labels only (entry 0 holding 0) this is one pass over the entries;
  /// otherwise the labels from the first link up are walked, and two passes follow.
  int mergeLabels();

  ///@{
  /// Entry of `label`, 0..size(); not range-checked.
  int& operator[](int label) { return _chain[label]; }
  int operator[](int label) const { return _chain[label]; }
  ///@}

  /// Highest live label; negative after reset(m) with m < 0.
  int nLabels() const { return _nLabels; }
  /// Highest label the chain can hold.
  int size() const { return _size; }

  /// Takes the next label, nLabels() + 1 (1 when nLabels() <= 0), makes it hold itself and
  /// returns it. Throws std::length_error("No label left in the chain") when nLabels() is
  /// already size().
  int newLabel() {
    if (static_cast<unsigned>(_nLabels) >= static_cast<unsigned>(_size)) return _newLabelSlow();
    ++_nLabels;
    _chain[_nLabels] = _nLabels;
    return _nLabels;
  }

  /// Joins the classes of labels a and b (each 0..size()): the last label of one chain is
  /// linked to the last label of the other, the larger to the smaller, so a chain ending
  /// at 0 keeps ending at 0 and no cycle forms. Halves the two paths on the way. Throws
  /// std::out_of_range("Label outside the chain") when a, b or an entry on their paths is
  /// outside 0..size() (entries written through operator[] can be); the entries halved
  /// before the throw keep their classes. A cycle written through operator[] ends the walk
  /// all the same: each halving step on a cycle shortens it by one.
  void addEquivalence(int a, int b) {
    if (!_inChain(a) || !_inChain(b)) _throwOutside();
    a = _findHalving(a);
    b = _findHalving(b);
    if (a < b)
      _chain[b] = a;
    else
      _chain[a] = b;
  }

 private:
  bool _inChain(int label) const {
    return static_cast<unsigned>(label) <= static_cast<unsigned>(_size);
  }
  int _findHalving(int label) {
    int* c = _chain.get();
    while (c[label] != label) {
      const int parent = c[label];
      if (!_inChain(parent)) _throwOutside();
      const int grandparent = c[parent];
      if (!_inChain(grandparent)) _throwOutside();
      c[label] = grandparent;
      label = grandparent;
    }
    return label;
  }
  int _newLabelSlow();
  [[noreturn]] static void _throwOutside();

  int _nLabels;
  int _size;
  std::unique_ptr<int[]> _chain;  ///< _size + 1 entries
};

/// Writes "i:entry " for every entry i = 0..size() of `chain` to standard output, with no
/// line break, and flushes it. "0:0 1:1 2:1 " for a chain of size 2 holding 0, 1, 1.
VELK_API void print(const EquivalenceChain& chain);

}  // namespace velk

#endif  // VELK_EQUIVALENCECHAIN_H
