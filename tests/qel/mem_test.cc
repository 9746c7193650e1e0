// SPDX-License-Identifier: Apache-2.0
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "heap_exhaustion.h"
#include "log_capture.h"
#include "platform.h"
#include "qel_debug.h"
#include "qel_internal.h"
#include "qel_mem.h"

namespace {

using tessra::qel::mem_rec;
using tessra::qel::mem_rec_cnt;
using tessra::qel::mem_rec_list;
using tessra::test::LogCapture;
using tessra::test::LogLine;

// Exercises the allocator behind sys_mem_alloc and sys_mem_free and the tracker that can run
// beside it. Between qel_agps_debug_mem_init and qel_agps_debug_mem_deinit, allocations are
// recorded in the list at mem_rec_list and counted in mem_rec_cnt, and a release drops the
// matching record. The tests read both globals directly and compare the log, above all the leak
// dump, with lines built by leak_line and dump_lines. Since the globals outlive a test, the
// fixture resets them before and after each one. The byte functions and the record layout are
// tested without the tracker.
constexpr int V = ANDROID_LOG_VERBOSE;
constexpr int D = ANDROID_LOG_DEBUG;
constexpr int W = ANDROID_LOG_WARN;
constexpr int E = ANDROID_LOG_ERROR;

std::string leak_line(const void* block, int size, const std::string& file, int line) {
  char text[512];
  std::snprintf(text, sizeof text, "0x%08" PRIxPTR "\t%d\t%s(%d)\n",
                reinterpret_cast<uintptr_t>(block), size, file.c_str(), line);
  return text;
}

// The leaks must be given in the order of the dump, newest first. They are errors between two
// debug lines, and an empty list gives the "NO MEMORY LEAK" line in their place.
std::vector<LogLine> dump_lines(const std::vector<std::string>& leaks) {
  std::vector<LogLine> lines{{D, "QelAgps", "!!=========================="}};
  for (const std::string& leak : leaks) lines.push_back({E, "QelAgps", leak});
  if (leaks.empty()) lines.push_back({D, "QelAgps", "!!  NO MEMORY LEAK"});
  lines.push_back({D, "QelAgps", "!!== mem_rec_tbl dump end =="});
  return lines;
}

// Every test starts and ends with the tracker stopped and no record counted.
class TrackedAllocator : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    // Stopping takes the dropped records off the counter, so the counter is cleared after it and
    // not before. A null list means that the tracker is not running.
    if (mem_rec_list != nullptr) qel_agps_debug_mem_deinit();
    mem_rec_cnt = 0;
  }
};

TEST_F(TrackedAllocator, DumpListsLiveBlocksNewestFirst) {
  LogCapture log;
  qel_agps_debug_mem_init();
  void* a = sys_mem_alloc(10, "a.c", 1);
  void* b = sys_mem_alloc(20, "b.c", 2);
  void* c = qel_agps_debug_malloc(30, "c.c", 3);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  // The record of b lies between the other two, so its removal must join c to a. The dump below
  // would show a broken link.
  sys_mem_free(b, "free.c", 4);
  EXPECT_EQ(mem_rec_cnt, 2);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                             {D, "QelAgps", "qel_agps_debug_mem_init()"},
                             {V, "QelAgps", "    --> qel_agps_debug_malloc() -> mem_rec_cnt: 1"},
                             {V, "QelAgps", "    --> qel_agps_debug_malloc() -> mem_rec_cnt: 2"},
                             {V, "QelAgps", "    --> qel_agps_debug_malloc() -> mem_rec_cnt: 3"},
                             {V, "QelAgps", "    --> qel_agps_debug_free() -> mem_rec_cnt: 2"}}));

  log.clear();
  qel_agps_debug_mem_record_dump();
  EXPECT_EQ(log.lines(), dump_lines({leak_line(c, 30, "c.c", 3), leak_line(a, 10, "a.c", 1)}));

  log.clear();
  // The two pairs of names are interchangeable: a came from sys_mem_alloc and c from
  // qel_agps_debug_malloc, and each is released through the other pair.
  qel_agps_debug_free(a, "f.c", 5);
  sys_mem_free(c, "f.c", 6);
  qel_agps_debug_mem_record_dump();
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{V, "QelAgps", "    --> qel_agps_debug_free() -> mem_rec_cnt: 1"},
                                  {V, "QelAgps", "    --> qel_agps_debug_free() -> mem_rec_cnt: 0"},
                                  {D, "QelAgps", "!!=========================="},
                                  {D, "QelAgps", "!!  NO MEMORY LEAK"},
                                  {D, "QelAgps", "!!== mem_rec_tbl dump end =="}}));
}

TEST_F(TrackedAllocator, ReleasingTheSameAddressTwiceOnlyDropsItsOwnRecord) {
  // A block freed and handed out again at the same address is a new record; releasing it must
  // not remove an older record of another block.
  qel_agps_debug_mem_init();
  void* keep = sys_mem_alloc(8, "keep.c", 1);
  void* first = sys_mem_alloc(64, "first.c", 2);
  sys_mem_free(first, "x.c", 3);
  // The heap may hand out the address of the first block again, but need not. The checks hold in
  // both cases.
  void* second = sys_mem_alloc(64, "second.c", 4);
  ASSERT_EQ(mem_rec_cnt, 2);
  LogCapture log;
  qel_agps_debug_mem_record_dump();
  EXPECT_EQ(log.lines(),
            dump_lines({leak_line(second, 64, "second.c", 4), leak_line(keep, 8, "keep.c", 1)}));
  sys_mem_free(second, "x.c", 5);
  sys_mem_free(keep, "x.c", 6);
  EXPECT_EQ(mem_rec_cnt, 0);
}

TEST_F(TrackedAllocator, FileNameIsCutTo127Characters) {
  struct Case {
    const char* what;
    std::string file;  // "" with null_file: no name given
    bool null_file;
    std::string stored;
  };
  // The array in the record has 128 bytes, and the last one is kept for the terminating null.
  // Names of 128 and 200 characters are therefore both stored as 127, and a null name is stored as
  // an empty one.
  const std::vector<Case> cases = {
      {"no name", "", true, ""},
      {"short", "src/x.c", false, "src/x.c"},
      {"127", std::string(127, 'f'), false, std::string(127, 'f')},
      {"128", std::string(128, 'g'), false, std::string(127, 'g')},
      {"200", std::string(200, 'h'), false, std::string(127, 'h')},
  };
  qel_agps_debug_mem_init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* block = sys_mem_alloc(3, c.null_file ? nullptr : c.file.c_str(), 77);
    ASSERT_NE(block, nullptr);
    // mem_rec_list points to a head entry that stands for no block. The newest record is the one
    // after it.
    const mem_rec* rec = mem_rec_list->next;
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->addr, block);
    EXPECT_EQ(rec->size, 3);
    EXPECT_EQ(rec->line, 77);
    // strnlen stays inside the array even if the terminating null were missing.
    EXPECT_EQ(std::string(rec->file, strnlen(rec->file, sizeof rec->file)), c.stored);
    // The whole rest of the array must be zero, not just the byte after the name. For a name of
    // 127 characters this is the terminator alone.
    for (std::size_t i = c.stored.size(); i < sizeof rec->file; ++i) {
      ASSERT_EQ(rec->file[i], '\0') << i;
    }
    LogCapture log;
    qel_agps_debug_mem_record_dump();
    EXPECT_TRUE(log.contains("QelAgps", E, leak_line(block, 3, c.stored, 77))) << log.dump();
    // Drops the record, so the next case starts from an empty list again.
    sys_mem_free(block, "x.c", 1);
  }
}

TEST_F(TrackedAllocator, DeinitForgetsRecordsButNotTheBlocks) {
  qel_agps_debug_mem_init();
  auto* a = static_cast<char*>(sys_mem_alloc(16, "a.c", 1));
  auto* b = static_cast<char*>(sys_mem_alloc(16, "b.c", 2));
  LogCapture log;
  qel_agps_debug_mem_deinit();
  // The counter falls to 0 although no block was released, so the stop logs no line about a
  // remaining count.
  EXPECT_EQ(mem_rec_cnt, 0);
  EXPECT_EQ(mem_rec_list, nullptr);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{D, "QelAgps", "qel_agps_debug_mem_deinit()"}}));

  // The blocks are still the caller's; with the tracker stopped they are freed silently.
  std::memset(a, 1, 16);
  std::memset(b, 2, 16);
  log.clear();
  sys_mem_free(a, "a.c", 3);
  sys_mem_free(b, "b.c", 4);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(TrackedAllocator, DeinitReportsACountLeftAbove0) {
  // The counter is not reset by init, so records lost from the count show at the stop.
  qel_agps_debug_mem_init();
  // Stands for three records that the list does not have. The allocation below raises the counter
  // to 4, the stop drops that one record, and 3 is left to report.
  mem_rec_cnt = 3;
  void* block = sys_mem_alloc(4, "a.c", 1);
  LogCapture log;
  qel_agps_debug_mem_deinit();
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{E, "QelAgps", "mem_rec_cnt: 3"},
                                               {D, "QelAgps", "qel_agps_debug_mem_deinit()"}}));
  sys_mem_free(block, "a.c", 2);
}

TEST_F(TrackedAllocator, BlocksFromAStoppedTrackerAreUsableAndUntracked) {
  LogCapture log;
  // Without a running tracker the call still allocates, but it neither counts nor logs.
  auto* early = static_cast<unsigned char*>(sys_mem_alloc(32, "early.c", 1));
  ASSERT_NE(early, nullptr);
  std::memset(early, 0x5a, 32);
  EXPECT_EQ(mem_rec_cnt, 0);
  EXPECT_TRUE(log.lines().empty()) << log.dump();

  qel_agps_debug_mem_init();
  void* tracked = sys_mem_alloc(8, "late.c", 2);
  log.clear();
  qel_agps_debug_mem_record_dump();
  EXPECT_EQ(log.lines(), dump_lines({leak_line(tracked, 8, "late.c", 2)}));

  // Released after the restart: no record matches, the count is untouched.
  log.clear();
  // The tracker is running again, but the list has no record for this address. The block is
  // released without a log line and the record of the other block stays.
  sys_mem_free(early, "early.c", 3);
  EXPECT_EQ(mem_rec_cnt, 1);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  sys_mem_free(tracked, "late.c", 4);
  EXPECT_EQ(mem_rec_cnt, 0);
}

TEST_F(TrackedAllocator, BlockFromBeforeARestartIsFreedWithoutARecord) {
  qel_agps_debug_mem_init();
  void* old_block = sys_mem_alloc(12, "old.c", 1);
  qel_agps_debug_mem_deinit();
  qel_agps_debug_mem_init();
  void* new_block = sys_mem_alloc(12, "new.c", 2);
  LogCapture log;
  // The stop forgot the record of this block and the second start began a new list, so the counter
  // must stay at 1 for the new block.
  sys_mem_free(old_block, "old.c", 3);
  EXPECT_EQ(mem_rec_cnt, 1);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  sys_mem_free(new_block, "new.c", 4);
  EXPECT_EQ(mem_rec_cnt, 0);
}

TEST_F(TrackedAllocator, SecondInitKeepsTheRunningList) {
  qel_agps_debug_mem_init();
  void* block = sys_mem_alloc(5, "kept.c", 9);
  // Kept to show that the second start does not replace the head. A new head would lose the record
  // of the live block.
  const mem_rec* head = mem_rec_list;
  LogCapture log;
  qel_agps_debug_mem_init();
  EXPECT_EQ(mem_rec_list, head);
  EXPECT_EQ(mem_rec_cnt, 1);
  qel_agps_debug_mem_record_dump();
  EXPECT_EQ(log.lines()[0], (LogLine{D, "QelAgps", "qel_agps_debug_mem_init()"}));
  EXPECT_TRUE(log.contains("QelAgps", E, leak_line(block, 5, "kept.c", 9))) << log.dump();
  sys_mem_free(block, "kept.c", 10);
}

TEST_F(TrackedAllocator, ReleasingNullLogsTheCallerAndNothingElse) {
  // The result must not depend on the tracker: stopped or running, a null block gives one warning
  // with the caller's file and line, and the counter stays at 0.
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    if (running) qel_agps_debug_mem_init();
    LogCapture log;
    sys_mem_free(nullptr, "caller.c", 321);
    qel_agps_debug_free(nullptr, nullptr, 5);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{
                               {W, "QelAgps", "    --> qel_agps_debug_free() fail: caller.c(321)"},
                               {W, "QelAgps", "    --> qel_agps_debug_free() fail: (null)(5)"}}));
    EXPECT_EQ(mem_rec_cnt, 0);
  }
}

TEST_F(TrackedAllocator, ExhaustedHeapGivesNullAndAnErrorLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on a 3.75 GiB request, and an address-space limit "
                  "breaks its shadow memory";
#else
  // A 3.75 GiB request that cannot be met: a null block, the error line, no record.
  const auto exhausted = [] {
    LogCapture log;
    qel_agps_debug_mem_init();
    // 0xF0000000 is 4026531840 bytes. The error line prints the size as a signed 32-bit number,
    // 4026531840 - 4294967296 = -268435456.
    void* block = sys_mem_alloc(0xF0000000u, "big.c", 12);
    const bool logged = log.contains(
        "QelAgps", E, "    --> qel_agps_debug_malloc() fail: malloc(-268435456) big.c(12)");
    const bool refused = block == nullptr && logged && mem_rec_cnt == 0;
    // If the heap could meet the request after all, the block is given back before the result is
    // returned.
    if (block != nullptr) sys_mem_free(block, "big.c", 13);
    return refused;
  };
  tessra::test::expect_refused_when_heap_exhausted(exhausted);
#endif
}

#if !defined(__SANITIZE_ADDRESS__)
// The process's address-space size in bytes, 0 when it cannot be read.
std::size_t address_space_size() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  const bool read = std::fscanf(statm, "%lu", &pages) == 1;
  std::fclose(statm);
  return read ? pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Exit codes of the child below.
enum RecordlessOutcome {
  kHandedOutUntracked = 0,
  kNoLimit = 2,
  kRecordStillFits = 3,
  kNoBlock = 4,
  kTracked = 5,
};

// Runs in a child. Caps the address space a little above what is in use, fills the heap until not
// even a pointer-sized block is left, gives one small block back and asks the tracker for a block
// of that size: malloc finds the freed block, but the record that would track it does not fit.
RecordlessOutcome block_whose_record_does_not_fit() {
  // Must come before the heap is filled, because the tracker needs memory for the head of its
  // list.
  qel_agps_debug_mem_init();
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  // 32 MiB above the present size, so that the heap fills quickly. Only the soft limit is lowered.
  limit.rlim_cur = address_space_size() + (std::size_t{32} << 20);
  if (address_space_size() == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return kNoLimit;
  // The blocks are chained through their first bytes, so keeping them needs no memory.
  void* chain = nullptr;
  // Starts with blocks of 1 MiB and halves the size after each failure, down to the size of a
  // pointer. The large blocks use up the space fast and the small ones then fill the gaps.
  for (std::size_t size = std::size_t{1} << 20; size >= sizeof(void*);) {
    void* block = std::malloc(size);
    if (block == nullptr) {
      size /= 2;
      continue;
    }
    // Stores the address of the previous block in the new one, which then becomes the start of the
    // chain.
    std::memcpy(block, &chain, sizeof chain);
    chain = block;
  }
  void* last = chain;  // the newest, pointer-sized block
  // Takes the newest block out of the chain before it is freed, since its first bytes hold the
  // link to the others.
  std::memcpy(&chain, last, sizeof chain);
  std::free(last);
  // If a record can still be allocated, the state this test needs was not reached. A code of its
  // own reports that, apart from a fault of the tracker.
  if (void* probe = std::calloc(1, sizeof(mem_rec)); probe != nullptr) {
    std::free(probe);
    return kRecordStillFits;
  }

  auto* block = static_cast<unsigned char*>(sys_mem_alloc(sizeof(void*), "full.c", 7));
  if (block == nullptr) return kNoBlock;
  std::memset(block, 0x5a, sizeof(void*));  // usable
  if (mem_rec_cnt != 0 || mem_rec_list->next != nullptr) return kTracked;
  sys_mem_free(block, "full.c", 8);  // no record to drop, released all the same
  // A release without a record must not take the counter below 0.
  return mem_rec_cnt == 0 ? kHandedOutUntracked : kTracked;
}
#endif

TEST_F(TrackedAllocator, BlockWhoseRecordDoesNotFitIsHandedOutUntracked) {
  SKIP_UNDER_EMULATION();  // forks a child, which user-mode emulation cannot run
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit breaks AddressSanitizer's shadow memory";
#else
  // EXPECT_EXIT runs the statement in a child process, so the lowered limit and the full heap do
  // not reach the other tests. _Exit ends the child at once, without exit handlers or static
  // destructors that might need memory.
  EXPECT_EXIT(std::_Exit(block_whose_record_does_not_fit()),
              ::testing::ExitedWithCode(kHandedOutUntracked), "");
#endif
}

TEST_F(TrackedAllocator, ConcurrentCallersKeepTheListConsistent) {
  SKIP_UNDER_EMULATION();  // starts threads, which user-mode emulation cannot run
  qel_agps_debug_mem_init();
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::vector<void*> held;
      for (int i = 0; i < kRounds; ++i) {
        // The sizes run from 8 to 21 bytes: 8 plus a thread number up to 7 plus a remainder up to
        // 6.
        held.push_back(sys_mem_alloc(static_cast<uint32_t>(8 + t + i % 7), "thread.c", t));
        // Every third round releases the oldest block the thread holds, so records are removed
        // from deep in the list while other threads add theirs. Of its 300 blocks a thread
        // releases 100 here and the other 200 after the loop.
        if (i % 3 == 2) {
          sys_mem_free(held.front(), "thread.c", t);
          held.erase(held.begin());
        }
      }
      for (void* block : held) sys_mem_free(block, "thread.c", t);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mem_rec_cnt, 0);
  // Only the head may remain. A counter of 0 alone would not show a record left in the list.
  EXPECT_EQ(mem_rec_list->next, nullptr);
}

TEST(ByteFunctions, BehaveAsTheCLibrary) {
  unsigned char buffer[8] = {};
  const unsigned char source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(sys_mem_cpy(buffer, source, 5), buffer);
  EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 8),
            (std::vector<unsigned char>{1, 2, 3, 4, 5, 0, 0, 0}));
  // The value is cut to one byte, so 0x1ff writes 0xff, here to the bytes 2 to 4.
  EXPECT_EQ(sys_mem_set(buffer + 2, 0x1ff, 3), buffer + 2);
  EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 8),
            (std::vector<unsigned char>{1, 2, 0xff, 0xff, 0xff, 0, 0, 0}));

  struct Case {
    const char* a;
    const char* b;
    uint32_t count;
    int sign;
  };
  // Bytes are compared as unsigned: 0x80 is 128 and greater than 1, while as a signed char it
  // would be -128 and smaller. With a count of 2 the differing third letters are not reached.
  constexpr Case kCases[] = {{"abc", "abc", 3, 0}, {"abc", "abd", 3, -1},  {"abd", "abc", 3, 1},
                             {"abc", "abd", 2, 0}, {"\x80", "\x01", 1, 1}, {"", "", 0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int32_t result = sys_mem_cmp(c.a, c.b, c.count);
    // Reduces the result to -1, 0 or 1, since only its sign is defined and not its size.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
  // A zero count reads and writes nothing, not even through null pointers.
  EXPECT_EQ(sys_mem_cmp(nullptr, nullptr, 0), 0);
  EXPECT_EQ(sys_mem_cpy(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(sys_mem_set(nullptr, 0, 0), nullptr);
}

// The fields follow each other without gaps. With 32-bit pointers the file name starts at 4 + 4 +
// 4 = 12 and its 128 bytes put the line at 140, for 144 bytes in all. With 64-bit pointers the
// name starts at 8 + 8 + 4 = 20, the line is at 148 and the total is 152. Changing a field or its
// order breaks these numbers.
TEST(TrackedRecord, LayoutOfThisPointerWidth) {
  static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
  constexpr bool k32 = sizeof(void*) == 4;  // the target; otherwise a 64-bit host
  EXPECT_EQ(offsetof(mem_rec, next), 0u);
  EXPECT_EQ(offsetof(mem_rec, addr), k32 ? 4u : 8u);
  EXPECT_EQ(offsetof(mem_rec, size), k32 ? 8u : 16u);
  EXPECT_EQ(offsetof(mem_rec, file), k32 ? 12u : 20u);
  EXPECT_EQ(offsetof(mem_rec, line), k32 ? 140u : 148u);
  EXPECT_EQ(sizeof(mem_rec), k32 ? 144u : 152u);
}

}  // namespace
