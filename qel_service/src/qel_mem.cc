// SPDX-License-Identifier: Apache-2.0
// Tracked allocator on the C library's heap and the sys_mem_* byte functions.

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qel_debug.h"
#include "qel_internal.h"
#include "qel_mem.h"

namespace tessra::qel {

mem_rec* mem_rec_list = nullptr;
int32_t mem_rec_cnt = 0;
std::mutex mem_rec_mtx;

namespace {

// printf's "%s" of a null pointer is undefined; the logs show what glibc and bionic print.
const char* printable(const char* file) { return file != nullptr ? file : "(null)"; }

// new_record returns a record for `block` (not yet linked), or nullptr when the heap is full.
[[nodiscard]] mem_rec* new_record(void* block, uint32_t size, const char* file, int32_t line) {
  auto* rec = static_cast<mem_rec*>(std::calloc(1, sizeof(mem_rec)));
  if (rec == nullptr) return nullptr;
  rec->addr = block;
  rec->size = static_cast<int32_t>(size);
  if (file != nullptr) std::strncpy(rec->file, file, kMemRecFileSize - 1);
  rec->line = line;
  return rec;
}

}  // namespace

void* debug_malloc(uint32_t size, const char* file, int32_t line) {
  void* block = std::malloc(size);
  if (block == nullptr) {
    qel_agps_debug_printf(QEL_DBG_ERROR, "    --> qel_agps_debug_malloc() fail: malloc(%d) %s(%d)",
                          static_cast<int>(size), printable(file), line);
    return nullptr;
  }
  mem_rec* rec = new_record(block, size, file, line);
  if (rec == nullptr) return block;

  std::lock_guard<std::mutex> lock(mem_rec_mtx);
  if (mem_rec_list == nullptr) {
    // Stopped: the block is handed out untracked.
    std::free(rec);
    return block;
  }
  rec->next = mem_rec_list->next;
  mem_rec_list->next = rec;
  ++mem_rec_cnt;
  qel_agps_debug_printf(QEL_DBG_VERBOSE, "    --> qel_agps_debug_malloc() -> mem_rec_cnt: %d",
                        mem_rec_cnt);
  return block;
}

void debug_free(void* block, const char* file, int32_t line) {
  if (block == nullptr) {
    qel_agps_debug_printf(QEL_DBG_WARNING, "    --> qel_agps_debug_free() fail: %s(%d)",
                          printable(file), line);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mem_rec_mtx);
    if (mem_rec_list != nullptr) {
      for (mem_rec* prev = mem_rec_list; prev->next != nullptr; prev = prev->next) {
        mem_rec* rec = prev->next;
        if (rec->addr != block) continue;
        prev->next = rec->next;
        std::free(rec);
        --mem_rec_cnt;
        qel_agps_debug_printf(QEL_DBG_VERBOSE, "    --> qel_agps_debug_free() -> mem_rec_cnt: %d",
                              mem_rec_cnt);
        break;
      }
    }
  }
  // A block without a record (allocated while stopped) is released all the same.
  std::free(block);
}

void mem_init() {
  {
    std::lock_guard<std::mutex> lock(mem_rec_mtx);
    // A second start keeps the running list: replacing it would lose its records and leak them.
    if (mem_rec_list == nullptr) {
      mem_rec_list = static_cast<mem_rec*>(std::calloc(1, sizeof(mem_rec)));
    }
  }
  qel_agps_debug_printf(QEL_DBG_DEBUG, "qel_agps_debug_mem_init()");
}

void mem_record_dump() {
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(mem_rec_mtx);
    qel_agps_debug_printf(QEL_DBG_DEBUG, "!!==========================");
    for (const mem_rec* rec = mem_rec_list; rec != nullptr; rec = rec->next) {
      if (rec->addr == nullptr) continue;
      // Eight digits on the 32-bit target, the whole address where pointers are wider.
      qel_agps_debug_printf(QEL_DBG_ERROR, "0x%08" PRIxPTR "\t%d\t%s(%d)\n",
                            reinterpret_cast<uintptr_t>(rec->addr), rec->size, rec->file,
                            rec->line);
      any = true;
    }
  }
  if (!any) qel_agps_debug_printf(QEL_DBG_DEBUG, "!!  NO MEMORY LEAK");
  qel_agps_debug_printf(QEL_DBG_DEBUG, "!!== mem_rec_tbl dump end ==");
}

void mem_deinit() {
  int32_t left = 0;
  {
    std::lock_guard<std::mutex> lock(mem_rec_mtx);
    mem_rec* rec = mem_rec_list;
    mem_rec_list = nullptr;
    while (rec != nullptr) {
      mem_rec* next = rec->next;
      if (rec->addr != nullptr) --mem_rec_cnt;
      std::free(rec);
      rec = next;
    }
    left = mem_rec_cnt;
  }
  if (left > 0) qel_agps_debug_printf(QEL_DBG_ERROR, "mem_rec_cnt: %d", left);
  qel_agps_debug_printf(QEL_DBG_DEBUG, "qel_agps_debug_mem_deinit()");
}

}  // namespace tessra::qel

extern "C" {

void* sys_mem_alloc(uint32_t size, const char* file, int32_t line) {
  return tessra::qel::debug_malloc(size, file, line);
}

void sys_mem_free(void* block, const char* file, int32_t line) {
  tessra::qel::debug_free(block, file, line);
}

// A zero count never touches either pointer, so null pointers are fine then.
void* sys_mem_cpy(void* destination, const void* source, uint32_t count) {
  if (count != 0) std::memcpy(destination, source, count);
  return destination;
}

void* sys_mem_set(void* destination, int32_t value, uint32_t count) {
  if (count != 0) std::memset(destination, value, count);
  return destination;
}

int32_t sys_mem_cmp(const void* a, const void* b, uint32_t count) {
  return count != 0 ? std::memcmp(a, b, count) : 0;
}

void* qel_agps_debug_malloc(uint32_t size, const char* file, int32_t line) {
  return tessra::qel::debug_malloc(size, file, line);
}

void qel_agps_debug_free(void* block, const char* file, int32_t line) {
  tessra::qel::debug_free(block, file, line);
}

void qel_agps_debug_mem_init(void) { tessra::qel::mem_init(); }

void qel_agps_debug_mem_record_dump(void) { tessra::qel::mem_record_dump(); }

void qel_agps_debug_mem_deinit(void) { tessra::qel::mem_deinit(); }

}  // extern "C"
