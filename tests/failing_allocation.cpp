#include "failing_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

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
  FailAllocations fail(1);
  try {
    char* volatile probe = new char[16];  // volatile: the pair is not elided
    delete[] probe;
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}
}  // namespace velk_test

// Every allocation of the program goes through malloc, every release through free.
void* operator new(std::size_t bytes) {
  const std::size_t from = failFrom.load();
  if (from != 0 && bytes >= from) throw std::bad_alloc();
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
