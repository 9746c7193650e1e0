// SPDX-License-Identifier: Apache-2.0
// Message records, local parameter blocks and peer buffers on the tracked allocator.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qel_debug.h"
#include "qel_mem.h"
#include "qel_msg.h"

namespace tessra::qel {
namespace {

// Builds and releases the blocks that messages are made of: a zeroed message record that points to
// a local parameter block and a peer buffer. Each block comes from sys_mem_alloc and goes back
// through sys_mem_free, with the caller's file and line passed along to both. Parameter blocks and
// peer buffers start with a small header holding a length and a reference count that begins at 1.
// The remaining functions read or rewrite the peer buffer header in place.
static_assert(sizeof(local_para_hdr) == 4);
static_assert(offsetof(local_para_hdr, para_length) == 2);
static_assert(sizeof(peer_buff_hdr) == 8);
static_assert(offsetof(peer_buff_hdr, refs) == 2);
static_assert(offsetof(peer_buff_hdr, spare) == 3);
static_assert(offsetof(peer_buff_hdr, head_room) == 4);
static_assert(offsetof(peer_buff_hdr, tail_room) == 6);
static_assert(offsetof(ilm_rec, para) == 16);
// The two pointers sit side by side after 16 bytes of other fields, so with 4-byte pointers the
// record is 16 + 4 + 4 = 24 bytes.
static_assert(offsetof(ilm_rec, buff) == 16 + sizeof(void*));
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(ilm_rec) == 24);
#endif

// The allocation sites the construction asserts report.
constexpr const char* kAssertFile = "qel_service/src/qel_service";
// Fixed numbers rather than __LINE__, so editing this file does not change what a failed
// construction reports.
constexpr int32_t kLocalParaAssertLine = 139;
constexpr int32_t kPeerBuffAssertLine = 190;
constexpr int32_t kPeerBuffExtAssertLine = 239;

// new_peer_buff returns a block of sizeof(peer_buff_hdr) + extra bytes with its header filled,
// or nullptr (after a logged assertion) when memory is exhausted.
[[nodiscard]] peer_buff_hdr* new_peer_buff(std::size_t extra, uint16_t pdu_length,
                                           uint16_t head_room, uint16_t tail_room,
                                           int32_t assert_line, const char* file, int32_t line) {
  auto* buffer = static_cast<peer_buff_hdr*>(
      sys_mem_alloc(static_cast<uint32_t>(sizeof(peer_buff_hdr) + extra), file, line));
  sys_assert(buffer != nullptr, kAssertFile, assert_line);
  if (buffer == nullptr) return nullptr;
  buffer->pdu_length = pdu_length;
  buffer->refs = 1;
  buffer->spare = 0;
  buffer->head_room = head_room;
  buffer->tail_room = tail_room;
  return buffer;
}

[[nodiscard]] local_para_hdr* construct_local_para(uint32_t size, uint32_t flags, const char* file,
                                                   int32_t line) {
  // Never smaller than the header written below, even for sizes 1 to 3.
  const uint32_t bytes = std::max<uint32_t>(size, sizeof(local_para_hdr));
  auto* para = static_cast<local_para_hdr*>(sys_mem_alloc(bytes, file, line));
  sys_assert(para != nullptr, kAssertFile, kLocalParaAssertLine);
  if (para == nullptr) return nullptr;
  if ((flags & QEL_LOCAL_PARA_CLEAR) != 0 && size != 0) std::memset(para, 0, size);
  para->para_length = static_cast<uint16_t>(size);
  para->refs = 1;
  return para;
}

}  // namespace
}  // namespace tessra::qel

extern "C" {

local_para_hdr* _qel_construct_local_para(uint32_t size, uint32_t flags, const char* file,
                                          int32_t line) {
  return tessra::qel::construct_local_para(size, flags, file, line);
}

peer_buff_hdr* _qel_construct_peer_buff(uint16_t pdu_length, uint16_t head_room, uint16_t tail_room,
                                        uint32_t, const char* file, int32_t line) {
  // Summed as size_t, so three 16-bit sizes cannot wrap: 16 + 100 + 4 gives 120, and the block is
  // 128 bytes with its header.
  const std::size_t extra = std::size_t{pdu_length} + head_room + tail_room;
  return tessra::qel::new_peer_buff(extra, pdu_length, head_room, tail_room,
                                    tessra::qel::kPeerBuffAssertLine, file, line);
}

peer_buff_hdr* _construct_peer_buff_ext(uint32_t, uint16_t pdu_length, const char* file,
                                        int32_t line) {
  // With no extra bytes the block is the 8-byte header alone; pdu_length is merely recorded in it.
  return tessra::qel::new_peer_buff(0, pdu_length, 0, 0, tessra::qel::kPeerBuffExtAssertLine, file,
                                    line);
}

int32_t qel_hold_peer_buff(peer_buff_hdr* buffer) {
  if (buffer == nullptr) return 0;
  buffer->refs = static_cast<uint8_t>(buffer->refs + 1);
  return 1;
}

// Rewrites the header only: no data moves, the block keeps its size and refs is untouched. The
// caller must keep the three sizes within the room allocated. Going from head_room 16 to 12 makes
// qel_get_pdu_ptr return an address 4 bytes earlier.
void qel_update_peer_buff_hdr(peer_buff_hdr* buffer, uint16_t head_room, uint16_t pdu_length,
                              uint16_t tail_room) {
  if (buffer == nullptr) return;
  buffer->head_room = head_room;
  buffer->pdu_length = pdu_length;
  buffer->tail_room = tail_room;
}

void* qel_get_pdu_ptr(peer_buff_hdr* buffer, uint16_t* pdu_length) {
  if (buffer == nullptr) {
    // The length is zeroed too, so a caller that looks only at it sees an empty PDU.
    if (pdu_length != nullptr) *pdu_length = 0;
    return nullptr;
  }
  if (pdu_length != nullptr) *pdu_length = buffer->pdu_length;
  // The PDU follows the header and the head room: with head_room 16 it starts 24 bytes into the
  // block.
  return reinterpret_cast<unsigned char*>(buffer) + sizeof(peer_buff_hdr) + buffer->head_room;
}

void* _qel_get_int_ctrl_buffer(uint32_t size, const char* file, int32_t line) {
  return sys_mem_alloc(size, file, line);
}

ilm_rec* _qel_allocate_ilm(uint32_t, const char* file, int32_t line) {
  auto* message = static_cast<ilm_rec*>(sys_mem_alloc(sizeof(ilm_rec), file, line));
  // Zeroing makes para and buff null, which _qel_free_ilm relies on to skip parts that were never
  // attached.
  if (message != nullptr) std::memset(message, 0, sizeof(ilm_rec));
  return message;
}

// Releases what the message carries, not the record itself. Each pointer is nulled once freed, so
// a second call on the same record frees nothing twice.
void _qel_free_ilm(ilm_rec* message, const char* file, int32_t line) {
  if (message == nullptr) return;
  if (message->para != nullptr) {
    sys_mem_free(message->para, file, line);
    message->para = nullptr;
  }
  if (message->buff != nullptr) {
    sys_mem_free(message->buff, file, line);
    message->buff = nullptr;
  }
}

// The aliases below need this definition in the same source file and under its plain C name.
void _qel_free_peer_buff(void* block, const char* file, int32_t line) {
  sys_mem_free(block, file, line);
}

// The platform releases local parameters and control buffers with the same entry.
void _qel_free_local_para(void* block, const char* file, int32_t line)
    __attribute__((alias("_qel_free_peer_buff")));
void _qel_free_ctrl_buffer(void* block, const char* file, int32_t line)
    __attribute__((alias("_qel_free_peer_buff")));

}  // extern "C"
