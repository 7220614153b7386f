// The replaced operator new and delete behind AllocationLimit.
#include "storage/tests/alloc_limit.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// SIZE_MAX stands for no limit. Constant initialization puts it in place before any allocation
// made during static initialization.
std::atomic<size_t> g_limit{SIZE_MAX};

void* limited_alloc(size_t n) {
  // The limit itself is refused: with 1000, a request for 999 bytes passes and one for 1000 fails.
  if (n >= g_limit.load(std::memory_order_relaxed)) return nullptr;
  // malloc(0) may return null, which the callers would take for exhausted memory.
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

namespace qv::storage::testing {

AllocationLimit::AllocationLimit(size_t bytes) {
  g_limit.store(bytes);
}

AllocationLimit::~AllocationLimit() {
  // Returns to no limit, not to the value of an enclosing AllocationLimit.
  g_limit.store(SIZE_MAX);
}

}  // namespace qv::storage::testing

void* operator new(size_t n) {
  if (void* p = limited_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = limited_alloc(n)) return p;
  throw std::bad_alloc();
}
// Reports the refusal as null, where the plain forms throw.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return limited_alloc(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return limited_alloc(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
