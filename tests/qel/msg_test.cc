// SPDX-License-Identifier: Apache-2.0
#include <android/log.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "heap_exhaustion.h"
#include "log_capture.h"
#include "qel_internal.h"
#include "qel_mem.h"
#include "qel_msg.h"

namespace {

using tessra::qel::mem_rec;
using tessra::qel::mem_rec_cnt;
using tessra::qel::mem_rec_list;
using tessra::test::LogCapture;

// record_of returns the tracker's record of `block`, or nullptr.
const mem_rec* record_of(const void* block) {
  // The walk starts after the list head, which is never compared with the block. Only addresses
  // are compared, so a pointer whose block has already been released may be passed in.
  for (const mem_rec* rec = mem_rec_list->next; rec != nullptr; rec = rec->next) {
    if (rec->addr == block) return rec;
  }
  return nullptr;
}

// The range is half open, from `from` up to but not including `to`. An empty range gives true, so
// a caller that expects false must make sure there is at least one byte to look at.
bool all_bytes(const void* block, std::size_t from, std::size_t to, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = from; i < to; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// The blocks are tracked so that their sizes and sites can be read back. Fresh heap memory is
// filled (glibc's perturbation, or AddressSanitizer's fill), so clearing shows; glibc does not
// fill the small blocks its per-thread cache hands back (at most 1032 bytes on 64-bit hosts, 516
// on the 32-bit target), and those may hold what an earlier case cleared.
class MessageBlocks : public ::testing::Test {
 protected:
  // The fill is switched on first, so blocks allocated afterwards get it. glibc fills new memory
  // with the complement of the given byte, here 0xAA, which can't be mistaken for cleared memory.
  // The count is set to zero by hand so that a block leaked by an earlier failed case isn't
  // charged to this one.
  void SetUp() override {
    mallopt(M_PERTURB, 0x55);
    mem_rec_cnt = 0;
    qel_agps_debug_mem_init();
  }
  // The count is read before the tracker is shut down, while it still describes this case's
  // blocks. Setting the perturbation back to 0 turns the fill off for tests outside this fixture.
  void TearDown() override {
    EXPECT_EQ(mem_rec_cnt, 0) << "a block was left allocated";
    qel_agps_debug_mem_deinit();
    mallopt(M_PERTURB, 0);
  }
};

// The constructor records its caller's file and line, sets refs to 1 and stores the requested
// size, cut to 16 bits, as para_length. The block itself keeps the full size: 70000 bytes are
// allocated while para_length says 70000 - 65536 = 4464. The flags 0xff and 0xf7 differ only in
// bit 0x08, and only the first clears, so the other bits have no say.
TEST_F(MessageBlocks, LocalParaSizeFlagsAndClearing) {
  struct Case {
    uint32_t size;
    uint32_t flags;
    int32_t allocated;
    uint16_t para_length;
    // Compared only when the size exceeds the 4-byte header. The rows with sizes 0 and 2 hold
    // false as a filler.
    bool cleared;
  };
  // The cases without clearing use blocks above the cache's sizes, so that they are filled.
  constexpr Case kCases[] = {
      {16, QEL_LOCAL_PARA_CLEAR, 16, 16, true},
      {2048, QEL_LOCAL_PARA_CLEAR, 2048, 2048, true},
      {2048, 0, 2048, 2048, false},
      {2048, 0xff, 2048, 2048, true},
      {2048, 0xf7, 2048, 2048, false},
      {0, QEL_LOCAL_PARA_CLEAR, 4, 0, false},
      {2, QEL_LOCAL_PARA_CLEAR, 4, 2, false},  // never smaller than its own header
      {5, QEL_LOCAL_PARA_CLEAR, 5, 5, true},
      {70000, QEL_LOCAL_PARA_CLEAR, 70000, 70000 & 0xffff, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + " flags " + std::to_string(c.flags));
    local_para_hdr* para = _qel_construct_local_para(c.size, c.flags, "para.c", 42);
    ASSERT_NE(para, nullptr);
    const mem_rec* rec = record_of(para);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->size, c.allocated);
    EXPECT_STREQ(rec->file, "para.c");
    EXPECT_EQ(rec->line, 42);
    EXPECT_EQ(para->refs, 1);
    EXPECT_EQ(para->para_length, c.para_length);
    // Up to 4 bytes there is nothing behind the header. The range would be empty, all_bytes would
    // return true, and the rows for 0 and 2 would fail against their false.
    if (c.size > sizeof(local_para_hdr)) {
      EXPECT_EQ(all_bytes(para, sizeof(local_para_hdr), c.size, 0), c.cleared);
    }
    _qel_free_local_para(para, "para.c", 43);
  }
}

// A block is an 8-byte header, then head room, payload and tail room. For {100, 4, 2} that makes
// 114 bytes, with the payload at offset 12 and the tail room at 112. No field checked here takes
// the fourth argument, 0xdead.
TEST_F(MessageBlocks, PeerBufferLayout) {
  struct Case {
    uint16_t pdu;
    uint16_t head;
    uint16_t tail;
  };
  constexpr Case kCases[] = {
      {100, 4, 2}, {0, 0, 0}, {2040, 0, 0}, {1, 3, 0}, {65535, 65535, 65535}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.pdu) + "/" + std::to_string(c.head) + "/" +
                 std::to_string(c.tail));
    peer_buff_hdr* buffer = _qel_construct_peer_buff(c.pdu, c.head, c.tail, 0xdead, "peer.c", 7);
    ASSERT_NE(buffer, nullptr);
    const mem_rec* rec = record_of(buffer);
    ASSERT_NE(rec, nullptr);
    // The 16-bit values are added as int. The last row gives 3 * 65535 + 8 = 196613, so a
    // constructor that summed in 16 bits would allocate far too little and fail here.
    EXPECT_EQ(rec->size, c.pdu + c.head + c.tail + 8);
    EXPECT_EQ(rec->line, 7);
    EXPECT_EQ(buffer->pdu_length, c.pdu);
    EXPECT_EQ(buffer->refs, 1);
    EXPECT_EQ(buffer->spare, 0);
    EXPECT_EQ(buffer->head_room, c.head);
    EXPECT_EQ(buffer->tail_room, c.tail);
    // Preset to a value that no row uses as its payload length, so a call that left it alone would
    // be noticed.
    uint16_t length = 0xbeef;
    auto* payload = static_cast<unsigned char*>(qel_get_pdu_ptr(buffer, &length));
    EXPECT_EQ(payload, reinterpret_cast<unsigned char*>(buffer) + 8 + c.head);
    EXPECT_EQ(length, c.pdu);
    // Payload and tail room lie inside the block.
    std::memset(payload, 0x11, std::size_t{c.pdu} + c.tail);
    _qel_free_peer_buff(buffer, "peer.c", 8);
  }
}

// This constructor allocates the header alone and still records a payload length of 500. The
// payload pointer is therefore the address just past the 8-byte block: it may be compared, as
// here, but not read or written through.
TEST_F(MessageBlocks, HeaderOnlyPeerBuffer) {
  peer_buff_hdr* buffer = _construct_peer_buff_ext(99, 500, "ext.c", 3);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(record_of(buffer)->size, 8);
  EXPECT_EQ(buffer->pdu_length, 500);
  EXPECT_EQ(buffer->refs, 1);
  EXPECT_EQ(buffer->spare, 0);
  EXPECT_EQ(buffer->head_room, 0);
  EXPECT_EQ(buffer->tail_room, 0);
  uint16_t length = 0;
  EXPECT_EQ(qel_get_pdu_ptr(buffer, &length), buffer + 1);
  EXPECT_EQ(length, 500);
  _qel_free_peer_buff(buffer, "ext.c", 4);
}

// The update rewrites the three lengths in place and leaves refs alone. The new split 4 + 30 + 6
// adds up to the same 40 bytes as the old 10 + 20 + 10, so it still fits the allocation. The
// payload pointer is worked out from head_room, so it moves from offset 18 to offset 12.
TEST_F(MessageBlocks, UpdatedHeaderMovesThePayload) {
  peer_buff_hdr* buffer = _qel_construct_peer_buff(20, 10, 10, 0, "upd.c", 1);
  ASSERT_NE(buffer, nullptr);
  qel_update_peer_buff_hdr(buffer, 4, 30, 6);
  EXPECT_EQ(buffer->head_room, 4);
  EXPECT_EQ(buffer->pdu_length, 30);
  EXPECT_EQ(buffer->tail_room, 6);
  EXPECT_EQ(buffer->refs, 1);
  uint16_t length = 0;
  EXPECT_EQ(qel_get_pdu_ptr(buffer, &length), reinterpret_cast<unsigned char*>(buffer) + 12);
  EXPECT_EQ(length, 30);
  // The length output is optional; the pointer comes back without it.
  EXPECT_NE(qel_get_pdu_ptr(buffer, nullptr), nullptr);
  _qel_free_peer_buff(buffer, "upd.c", 2);
}

// With a null buffer, hold returns 0 and the payload lookup returns null. The lookup also writes 0
// over the preset 77, so a caller that looks only at the length sees an empty payload. The update
// and _qel_free_ilm have no result to check and must simply return.
TEST_F(MessageBlocks, NullBuffersAreRefused) {
  EXPECT_EQ(qel_hold_peer_buff(nullptr), 0);
  qel_update_peer_buff_hdr(nullptr, 1, 2, 3);
  uint16_t length = 77;
  EXPECT_EQ(qel_get_pdu_ptr(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0);
  _qel_free_ilm(nullptr, "null.c", 1);
}

TEST_F(MessageBlocks, HoldCountsInEightBitsAndReleaseIgnoresIt) {
  peer_buff_hdr* buffer = _qel_construct_peer_buff(4, 0, 0, 0, "hold.c", 1);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(qel_hold_peer_buff(buffer), 1);
  EXPECT_EQ(buffer->refs, 2);
  // Set by hand to the largest 8-bit value, so that the next hold wraps refs to 0. Hold still
  // returns 1 then, so its result says nothing about a wrapped count.
  buffer->refs = 255;
  EXPECT_EQ(qel_hold_peer_buff(buffer), 1);
  EXPECT_EQ(buffer->refs, 0);
  EXPECT_EQ(qel_hold_peer_buff(buffer), 1);
  EXPECT_EQ(buffer->refs, 1);
  // Raises the count to 2, so the single release below runs with a hold outstanding. A holder
  // can't rely on its hold to keep the block alive.
  EXPECT_EQ(qel_hold_peer_buff(buffer), 1);
  // One release frees the block whatever the count says.
  _qel_free_peer_buff(buffer, "hold.c", 2);
  // Only the pointer's value is used here; the released block isn't read.
  EXPECT_EQ(record_of(buffer), nullptr);
}

TEST_F(MessageBlocks, EveryReleaseNameFreesAnyBlock) {
  using Release = void (*)(void*, const char*, int32_t);
  const Release kReleases[] = {_qel_free_peer_buff, _qel_free_local_para, _qel_free_ctrl_buffer};
  for (Release release : kReleases) {
    SCOPED_TRACE(reinterpret_cast<void*>(release));
    // The three names share one address, so a change to one release function changes them all, and
    // a block may be released under a name that doesn't match its constructor.
    EXPECT_EQ(reinterpret_cast<void*>(release), reinterpret_cast<void*>(_qel_free_peer_buff));
    void* blocks[] = {_qel_construct_local_para(8, 0, "r.c", 1),
                      _qel_construct_peer_buff(8, 0, 0, 0, "r.c", 2),
                      _qel_get_int_ctrl_buffer(8, "r.c", 3)};
    for (void* block : blocks) {
      ASSERT_NE(block, nullptr);
      release(block, "r.c", 4);
      EXPECT_EQ(record_of(block), nullptr);
    }
    LogCapture log;
    // A null release goes through to the tracker's free, which logs a warning with the caller's
    // file and line instead of crashing.
    release(nullptr, "r.c", 5);
    EXPECT_TRUE(
        log.contains("QelAgps", ANDROID_LOG_WARN, "    --> qel_agps_debug_free() fail: r.c(5)"))
        << log.dump();
  }
}

// The control buffer has no header of its own: 40 bytes asked for are 40 bytes recorded, and the
// returned pointer is the start of the block.
TEST_F(MessageBlocks, ControlBufferIsAPlainUnclearedBlock) {
  void* block = _qel_get_int_ctrl_buffer(40, "ctrl.c", 11);
  ASSERT_NE(block, nullptr);
  const mem_rec* rec = record_of(block);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->size, 40);
  EXPECT_STREQ(rec->file, "ctrl.c");
  EXPECT_EQ(rec->line, 11);
  EXPECT_FALSE(all_bytes(block, 0, 40, 0));
  _qel_free_ctrl_buffer(block, "ctrl.c", 12);
}

TEST_F(MessageBlocks, MessageRecordIsZeroedAndFreeIlmReleasesWhatItCarries) {
  ilm_rec* message = _qel_allocate_ilm(17, "ilm.c", 289);
  ASSERT_NE(message, nullptr);
  const mem_rec* rec = record_of(message);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->size, static_cast<int32_t>(sizeof(ilm_rec)));
  EXPECT_EQ(rec->line, 289);
  EXPECT_TRUE(all_bytes(message, 0, sizeof(ilm_rec), 0));

  // Only a local parameter: only it is released, the record stays.
  message->para = _qel_construct_local_para(16, QEL_LOCAL_PARA_CLEAR, "ilm.c", 292);
  // Kept in a local because _qel_free_ilm sets the field to null, and the address is needed
  // afterwards to look the block up.
  local_para_hdr* para = message->para;
  EXPECT_EQ(mem_rec_cnt, 2);
  _qel_free_ilm(message, "ilm.c", 400);
  EXPECT_EQ(message->para, nullptr);
  EXPECT_EQ(message->buff, nullptr);
  EXPECT_EQ(record_of(para), nullptr);
  EXPECT_EQ(mem_rec_cnt, 1);
  EXPECT_NE(record_of(message), nullptr);

  // Both blocks, then a second call that finds nothing to release.
  message->para = _qel_construct_local_para(4, 0, "ilm.c", 292);
  message->buff = _qel_construct_peer_buff(10, 0, 0, 0, "ilm.c", 300);
  EXPECT_EQ(mem_rec_cnt, 3);
  LogCapture log;
  _qel_free_ilm(message, "ilm.c", 401);
  _qel_free_ilm(message, "ilm.c", 402);
  EXPECT_EQ(message->para, nullptr);
  EXPECT_EQ(message->buff, nullptr);
  EXPECT_EQ(mem_rec_cnt, 1);
  EXPECT_EQ(
      log.count("QelAgps", ANDROID_LOG_WARN, "    --> qel_agps_debug_free() fail: ilm.c(402)"), 0u);
  // _qel_free_ilm leaves the record itself allocated, so it is freed separately. Without this,
  // TearDown would count one block.
  sys_mem_free(message, "ilm.c", 403);
}

TEST_F(MessageBlocks, ExhaustedHeapIsAssertedAndGivesNull) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on a 3.75 GiB request, and an address-space limit "
                  "breaks its shadow memory";
#else
  // A 3.75 GiB block that cannot be had: null, after the construction's assertion.
  const auto exhausted = [] {
    // True only if the result is null and the assertion was logged, so a silent null counts as a
    // failure too.
    LogCapture log;
    local_para_hdr* para = _qel_construct_local_para(0xF0000000u, 0, "oom.c", 1);
    const bool asserted = log.contains("QelAgps", ANDROID_LOG_ERROR,
                                       "sys assert!!!! qel_service/src/qel_service (139)");
    const bool refused = para == nullptr && asserted;
    // Where the request is met after all, the block is given back so that TearDown still finds a
    // count of zero.
    if (para != nullptr) _qel_free_local_para(para, "oom.c", 2);
    return refused;
  };
  tessra::test::expect_refused_when_heap_exhausted(exhausted);
#endif
}

TEST(MessageRecords, LayoutOfThisPointerWidth) {
  static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
  constexpr bool k32 = sizeof(void*) == 4;  // the target; otherwise a 64-bit host
  EXPECT_EQ(sizeof(local_para_hdr), 4u);
  EXPECT_EQ(offsetof(local_para_hdr, refs), 0u);
  EXPECT_EQ(offsetof(local_para_hdr, spare), 1u);
  EXPECT_EQ(offsetof(local_para_hdr, para_length), 2u);
  EXPECT_EQ(sizeof(peer_buff_hdr), 8u);
  EXPECT_EQ(offsetof(peer_buff_hdr, pdu_length), 0u);
  EXPECT_EQ(offsetof(peer_buff_hdr, refs), 2u);
  EXPECT_EQ(offsetof(peer_buff_hdr, spare), 3u);
  EXPECT_EQ(offsetof(peer_buff_hdr, head_room), 4u);
  EXPECT_EQ(offsetof(peer_buff_hdr, tail_room), 6u);
  // Everything before the first pointer has the same offset at both widths. From there the pointer
  // size decides: buff follows para at 16 + 4 = 20 or 16 + 8 = 24, and the record ends at 24 or
  // 32.
  EXPECT_EQ(offsetof(ilm_rec, msg_id), 12u);
  EXPECT_EQ(offsetof(ilm_rec, para), 16u);
  EXPECT_EQ(offsetof(ilm_rec, buff), k32 ? 20u : 24u);
  EXPECT_EQ(sizeof(ilm_rec), k32 ? 24u : 32u);
}

}  // namespace
