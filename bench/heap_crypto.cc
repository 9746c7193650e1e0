// SPDX-License-Identifier: Apache-2.0
// The heap counter of tessra-bench: OpenSSL's allocator, which the adapter allocates through too
// (see harness.h).
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "harness.h"

namespace tessra::bench::heap {
namespace {

// Each block carries its size and the Count it was counted by (0: none) in front of the
// caller's bytes; 16 bytes keep the caller's bytes aligned as malloc's are.
struct alignas(16) Header {
  std::size_t size;
  std::uint64_t count;
};
static_assert(sizeof(Header) == 16);

// The Count of this thread (0: none), and the numbers of the live Count. Blocks are counted and
// uncounted only by the thread of their Count, so plain variables do.
thread_local std::uint64_t t_count = 0;
std::uint64_t g_current = 0, g_generation = 0;
long g_live = 0, g_peak = 0;

void add(Header* h, std::size_t size) {
  h->size = size;
  h->count = t_count;
  if (h->count == 0) return;
  g_live += static_cast<long>(size);
  g_peak = std::max(g_peak, g_live);
}

void remove(const Header* h) {
  if (h->count != 0 && h->count == g_current) g_live -= static_cast<long>(h->size);
}

void* counted_malloc(std::size_t size, const char*, int) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  add(h, size);
  return h + 1;
}

void* counted_realloc(void* p, std::size_t size, const char* file, int line) {
  if (p == nullptr) return counted_malloc(size, file, line);
  Header* old = static_cast<Header*>(p) - 1;
  const Header before = *old;
  auto* h = static_cast<Header*>(std::realloc(old, sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  remove(&before);
  add(h, size);
  return h + 1;
}

void counted_free(void* p, const char*, int) {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  remove(h);
  std::free(h);
}

}  // namespace

bool install() {
  return CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;
}

Count::Count() {
  g_live = g_peak = 0;
  g_current = ++g_generation;
  t_count = g_current;
}
Count::~Count() {
  t_count = 0;
  g_current = 0;
}
long Count::live() const { return g_live; }
long Count::peak() const { return g_peak; }

}  // namespace tessra::bench::heap
