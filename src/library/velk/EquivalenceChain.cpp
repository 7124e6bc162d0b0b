#include <velk/EquivalenceChain.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace velk {

namespace {
// Number of entries of a chain of size `size`, computed without overflowing int.
std::size_t entryCount(int size) {
  return static_cast<std::size_t>(size) + 1;
}

// Entries 1..end-1 hold final labels numbered as mergeLabels does for links to smaller
// labels: in ascending order, the first label with final label k is the last label of
// class k. Sets each entry back to that last label (0 stays 0). `classes` is the number
// of final labels in use.
void restoreLastLabels(int* c, int end, int classes) {
  std::vector<int> lastOf(static_cast<std::size_t>(classes) + 1, 0);
  int seen = 0;
  for (int k = 1; k < end; ++k) {
    const int number = c[k];
    if (number == seen + 1) lastOf[++seen] = k;
    c[k] = lastOf[number];
  }
}
}  // namespace

EquivalenceChain::EquivalenceChain(int n) : EquivalenceChain(n, Unset{}) {
  reset();
}

EquivalenceChain::EquivalenceChain(int n, Unset) : _nLabels(0), _size(n) {
  if (n <= 0) throw std::invalid_argument("Chain too small");
  if (n == INT_MAX) throw std::length_error("Chain too large");
  _chain.reset(new int[entryCount(n)]);
}

void EquivalenceChain::reset() {
  std::fill_n(_chain.get(), entryCount(_size), 0);
  _nLabels = 0;
}

void EquivalenceChain::reset(int m) {
  if (m > _size) throw std::out_of_range("Label count above the chain size");
  const std::size_t holdingThemselves = m < 0 ? 0 : entryCount(m);
  std::iota(_chain.get(), _chain.get() + holdingThemselves, 0);
  std::fill(_chain.get() + holdingThemselves, _chain.get() + entryCount(_size), 0);
  _nLabels = m;
}

int EquivalenceChain::_newLabelSlow() {
  if (_nLabels < 0) _nLabels = 0;
  if (_nLabels >= _size) throw std::length_error("No label left in the chain");
  return newLabel();
}

void EquivalenceChain::_throwOutside() {
  throw std::out_of_range("Label outside the chain");
}

int EquivalenceChain::_fillWithLastLabel(int i) {
  if (!_inChain(i)) _throwOutside();
  int* c = _chain.get();

  // The path visits i = x0 -> x1 -> x2 -> ... and stops at the first x1, x3, ... that
  // holds itself, the last label; entries x0, x2, ... before it are set to the last
  // label. The first walk only reads, so that a bad entry or a cycle is found before
  // anything is written; the second walk writes.
  int last;
  int steps = 0;
  for (int x = i;;) {
    const int a = c[x];
    if (!_inChain(a)) _throwOutside();
    const int b = c[a];
    if (b == a) {
      last = a;
      break;
    }
    if (!_inChain(b)) _throwOutside();
    // Each step passes two labels; a path without a cycle has at most _size + 1 labels.
    if (steps == _size) throw std::logic_error("Cycle in the chain");
    ++steps;
    x = b;
  }
  for (int x = i;;) {
    const int a = c[x];
    if (a == last) break;
    const int b = c[a];
    c[x] = last;
    x = b;
  }
  return last;
}

void EquivalenceChain::allPointToLastLabel() {
  int* c = _chain.get();
  // Labellings link every label to itself or to a smaller label, and 0 holds itself.
  // While that holds, the walks from the labels met so far stay among them, so in
  // ascending order each label takes the last label its link already holds, and no entry
  // outside 1.._nLabels is ever on a walk. The first label that breaks the rule, and all
  // above it, are walked from the top down as the descending walks would: the labels
  // below it already hold their last labels, which those walks would also leave there,
  // and they cannot lead a walk out of them.
  int i = 1;
  if (c[0] == 0) {
    for (; i <= _nLabels; ++i) {
      const int a = c[i];
      if (static_cast<unsigned>(a) < static_cast<unsigned>(i))
        c[i] = c[a];
      else if (a != i)
        break;
    }
  }
  for (int j = _nLabels; j >= i; --j) _fillWithLastLabel(j);
}

int EquivalenceChain::mergeLabels() {
  int* c = _chain.get();
  const std::size_t live = _nLabels < 0 ? 1 : entryCount(_nLabels);
  int next = 1;
  int i = 1;
  if (c[0] == 0) {
    // While each label holds itself or a smaller label, a label that holds itself is the
    // smallest of its class and numbers it, and any other label links to a smaller one,
    // which holds its final label already: one pass. A label that breaks the rule turns
    // the labels before it back into last labels, as allPointToLastLabel leaves them,
    // and the rest is walked.
    for (; i <= _nLabels; ++i) {
      const int a = c[i];
      if (a == i)
        c[i] = next++;
      else if (static_cast<unsigned>(a) < static_cast<unsigned>(i))
        c[i] = c[a];
      else
        break;
    }
    if (i > _nLabels) {
      std::fill(c + live, c + entryCount(_size), 0);
      return next - 1;
    }
    restoreLastLabels(c, i, next - 1);
    next = 1;
  }
  for (int j = _nLabels; j >= i; --j) _fillWithLastLabel(j);

  // Every entry 1.._nLabels now holds a last label, which holds itself. In ascending
  // order, the first label met of each class numbers it: the number is stored negated in
  // the last label's entry (a label that holds itself is never negative), and each label
  // takes the negated number of its last label. A second pass makes the numbers positive.
  for (int j = 1; j <= _nLabels; ++j) {
    const int last = c[j];
    if (last <= 0) continue;  // a number already, or the class of 0
    if (c[last] == last) c[last] = -next++;
    c[j] = c[last];
  }
  for (int j = 1; j <= _nLabels; ++j) c[j] = -c[j];
  c[0] = 0;
  std::fill(c + live, c + entryCount(_size), 0);
  return next - 1;
}

void print(const EquivalenceChain& chain) {
  for (std::size_t i = 0; i <= static_cast<std::size_t>(chain.size()); ++i)
    std::cout << i << ':' << chain[static_cast<int>(i)] << ' ';
  std::cout.flush();
}

}  // namespace velk
