// The label chain operations written as plainly as possible, on a std::vector of entries
// 0..size: a recursive walk from every label down, then one scan of the remaining labels
// per class. Ground truth for the chain tests, and the baseline of its benchmark.
#ifndef VELK_TESTS_EQUIVALENCECHAIN_REFERENCE_H
#define VELK_TESTS_EQUIVALENCECHAIN_REFERENCE_H

#include <vector>

namespace velk_test {

struct ReferenceChain {
  std::vector<int> c;  // entries 0..size
  int nLabels;

  int fill(int i) {
    const int a = c[i];
    if (c[a] == a) return a;
    const int r = fill(c[a]);
    c[i] = r;
    return r;
  }
  void allPointToLastLabel() {
    for (int i = nLabels; i >= 1; --i) fill(i);
  }
  int mergeLabels() {
    allPointToLastLabel();
    std::vector<int> fresh(c.size(), 0);
    int next = 1;
    for (int j = 1; j <= nLabels; ++j) {
      const int a = c[j];
      if (a == 0) continue;
      for (int l = j; l <= nLabels; ++l)
        if (c[l] == a) {
          fresh[l] = next;
          c[l] = 0;
        }
      ++next;
    }
    c.swap(fresh);
    return next - 1;
  }
};

}  // namespace velk_test

#endif  // VELK_TESTS_EQUIVALENCECHAIN_REFERENCE_H
