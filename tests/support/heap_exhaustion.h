/* SPDX-License-Identifier: Apache-2.0 */
// Requests the heap cannot meet, for tests of what an allocator does when it is exhausted.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

namespace tessra::test {

// expect_refused_when_heap_exhausted runs `refused` (true when a 3.75 GiB request was turned down
// the way it should be) where such a block cannot be had: directly in a 32-bit address space,
// which it never fits, otherwise in a child whose address space is capped at 2 GiB.
// AddressSanitizer builds cannot run it: they abort on the request, and the cap breaks their shadow
// memory.
template <typename Refused>
void expect_refused_when_heap_exhausted(Refused refused) {
  if constexpr (sizeof(void*) == 4) {
    // No limit and no child are needed.
    EXPECT_TRUE(refused());
  } else {
    EXPECT_EXIT(
        {
          rlimit limit{};
          getrlimit(RLIMIT_AS, &limit);
          limit.rlim_cur = rlim_t{1} << 31;
          if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
          std::_Exit(refused() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace tessra::test
