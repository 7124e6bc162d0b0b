/*
 * Keeps one process-wide threshold that the replaced operator new compares with each request. A
 * FailAllocations sets it when built and clears it when destroyed. Two of them must not overlap,
 * since the first one destroyed ends the failures for both.
 */
#include "failing_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {
std::atomic<std::size_t> failFrom{0};  // 0: nothing fails
}  // namespace

namespace velk_test {
FailAllocations::FailAllocations(std::size_t bytes) {
  failFrom = bytes;
}
FailAllocations::~FailAllocations() {
  failFrom = 0;
}
bool FailAllocations::possible() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND == 0;
#else
  return true;
#endif
}
}  // namespace velk_test

// Every allocation of the program goes through malloc, every release through free.
void* operator new(std::size_t bytes) {
  const std::size_t from = failFrom.load();
  if (from != 0 && bytes >= from) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) {
  return operator new(bytes);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
