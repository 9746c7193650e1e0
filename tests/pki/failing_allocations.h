/* SPDX-License-Identifier: Apache-2.0 */
// Out of memory on demand for a test program: the toolkit's own allocations fail through
// OpenSSL's allocator hooks. Include it in one file of a program only; the hooks are installed as
// that file initialises, before OpenSSL allocates anything in the program.
#pragma once

#include <openssl/crypto.h>

#include <cstdlib>
#include <string_view>

namespace tessra::test::oom {

// While g_armed, the toolkit's allocations (tagged with its source paths) fail once g_skip of
// them have succeeded. With g_everything, every allocation (OpenSSL's own too) counts, and only
// one fails: OpenSSL records a failure in its error queue only while it can allocate.
inline bool g_armed = false;
inline bool g_everything = false;
inline int g_skip = 0;
inline int g_failed = 0;

inline bool fails(const char* file) {
  if (!g_armed) return false;
  if (!g_everything &&
      (file == nullptr || !std::string_view(file).starts_with("adaptation/pki/src/"))) {
    return false;
  }
  if (g_skip == 0) {
    ++g_failed;
    if (g_everything) g_armed = false;
    return true;
  }
  --g_skip;
  return false;
}

inline void* hook_malloc(std::size_t size, const char* file, int /*line*/) {
  return fails(file) ? nullptr : std::malloc(size);
}
inline void* hook_realloc(void* p, std::size_t size, const char* file, int /*line*/) {
  return size != 0 && fails(file) ? nullptr : std::realloc(p, size);
}
inline void hook_free(void* p, const char*, int) { std::free(p); }

inline const bool kHooksInstalled =
    CRYPTO_set_mem_functions(hook_malloc, hook_realloc, hook_free) == 1;

// While it lives, the toolkit's allocations after the first `skip` fail; with `everything`, the
// one allocation of any kind after the first `skip`.
class FailingAllocations {
 public:
  explicit FailingAllocations(int skip = 0, bool everything = false) {
    g_armed = true;
    g_everything = everything;
    g_skip = skip;
    g_failed = 0;
  }
  ~FailingAllocations() {
    g_armed = false;
    g_everything = false;
  }
  int failed() const { return g_failed; }
};

}  // namespace tessra::test::oom
