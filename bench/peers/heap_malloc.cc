// SPDX-License-Identifier: Apache-2.0
// The heap counter of the peers' program: the C library's allocator, which mbedTLS, wolfSSL,
// GnuTLS (with nettle and GMP) and OpenSSL all allocate through. The program replaces malloc and
// its kin, as glibc allows (each block carries a header in front of the caller's bytes), and
// counts what the measuring thread allocates while a Count lives (see harness.h).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "harness.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
}

namespace {

struct alignas(16) Header {
  void* base;           // what the C library handed out
  std::size_t size;     // the caller's bytes
  std::uint64_t count;  // the Count that counted the block (0: none)
  std::uint64_t unused;
};
static_assert(sizeof(Header) == 32);

__thread std::uint64_t t_count __attribute__((tls_model("initial-exec"))) = 0;
std::uint64_t g_current = 0, g_generation = 0;
long g_live = 0, g_peak = 0;

Header* header_of(void* p) { return static_cast<Header*>(p) - 1; }

void* allocate(std::size_t size, std::size_t alignment) {
  if (alignment < alignof(Header)) alignment = alignof(Header);
  if (size > SIZE_MAX - alignment - sizeof(Header)) return nullptr;
  void* base = __libc_malloc(size + alignment + sizeof(Header));
  if (base == nullptr) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(base) + sizeof(Header);
  start = (start + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
  auto* user = reinterpret_cast<void*>(start);
  Header* h = header_of(user);
  h->base = base;
  h->size = size;
  h->count = t_count;
  if (h->count != 0) {
    g_live += static_cast<long>(size);
    if (g_live > g_peak) g_peak = g_live;
  }
  return user;
}

void release(void* p) {
  if (p == nullptr) return;
  Header* h = header_of(p);
  if (h->count != 0 && h->count == g_current) g_live -= static_cast<long>(h->size);
  __libc_free(h->base);
}

bool power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return allocate(size, 16); }
void free(void* p) { release(p); }

void* calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = allocate(count * size, 16);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* realloc(void* p, std::size_t size) {
  if (p == nullptr) return allocate(size, 16);
  if (size == 0) {
    release(p);
    return nullptr;
  }
  void* fresh = allocate(size, 16);
  if (fresh == nullptr) return nullptr;
  const std::size_t old = header_of(p)->size;
  std::memcpy(fresh, p, old < size ? old : size);
  release(p);
  return fresh;
}

void* memalign(std::size_t alignment, std::size_t size) {
  return power_of_two(alignment) ? allocate(size, alignment) : nullptr;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (!power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = allocate(size, alignment);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) { return allocate(size, 4096); }
void* pvalloc(std::size_t size) { return allocate((size + 4095) & ~std::size_t{4095}, 4096); }
std::size_t malloc_usable_size(void* p) { return p == nullptr ? 0 : header_of(p)->size; }

}  // extern "C"

namespace tessra::bench::heap {

bool install() { return true; }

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
