// State of the tracked allocator, shared with the message blocks and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tessra::qel {

// Room for the caller's source file name in a record: 127 characters and a NUL.
constexpr std::size_t kMemRecFileSize = 128;

// One tracked block. The list head is a record with every field zero that is never handed out.
struct mem_rec {
  mem_rec* next;               // next record, newest first; nullptr at the end
  void* addr;                  // the caller's block; nullptr only in the head
  int32_t size;                // the requested size in bytes
  char file[kMemRecFileSize];  // the caller's file name, cut to 127 characters, NUL-terminated
  int32_t line;                // the caller's line
};

static_assert(offsetof(mem_rec, file) == 2 * sizeof(void*) + 4);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(mem_rec) == 144);
static_assert(offsetof(mem_rec, line) == 140);
#endif

// The list head, nullptr while the tracker is stopped. Guarded by mem_rec_mtx.
extern mem_rec* mem_rec_list;
// The number of records after the head. Guarded by mem_rec_mtx.
extern int32_t mem_rec_cnt;
// The lock of the list and the counter.
extern std::mutex mem_rec_mtx;

// debug_malloc returns a block of `size` bytes from malloc, recorded while the tracker runs, or
// nullptr (logged) when malloc fails.
void* debug_malloc(uint32_t size, const char* file, int32_t line);
// debug_free drops the record of `block`, if any, and frees it; nullptr is logged and ignored.
void debug_free(void* block, const char* file, int32_t line);
// mem_init starts the tracker; a running tracker keeps its list.
void mem_init();
// mem_record_dump logs the tracked blocks, newest first, or that there is no leak.
void mem_record_dump();
// mem_deinit frees every record and the head (not the blocks) and stops the tracker.
void mem_deinit();

}  // namespace tessra::qel
