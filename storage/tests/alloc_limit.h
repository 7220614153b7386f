// Memory running out, on demand: while an AllocationLimit lives, every
// request to operator new of at least its size throws std::bad_alloc, on
// any thread. This test binary's global operator new and delete are
// replaced for that (malloc and free otherwise).
#pragma once

#include <cstddef>

namespace qv::storage::testing {

class AllocationLimit {
 public:
  explicit AllocationLimit(size_t bytes);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace qv::storage::testing
