// Makes allocations fail on purpose: this file's replacement of the global operator new
// (linked into a test program) throws std::bad_alloc for large allocations, on every
// thread, while a FailAllocations lives.
#ifndef VELK_TESTS_FAILING_ALLOCATION_H
#define VELK_TESTS_FAILING_ALLOCATION_H

#include <cstddef>

namespace velk_test {

class FailAllocations {
 public:
  // Allocations of `bytes` or more through operator new fail.
  explicit FailAllocations(std::size_t bytes);
  ~FailAllocations();
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;

  // Whether allocations can be made to fail in this process: not under valgrind, which
  // puts its own operator new in place of the program's.
  static bool possible();
};

}  // namespace velk_test

#endif  // VELK_TESTS_FAILING_ALLOCATION_H
