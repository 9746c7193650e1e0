// SPDX-License-Identifier: Apache-2.0
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qel_sync.h"

namespace {

using tessra::test::LogCapture;
using tessra::test::LogLine;

// The result is 0 only for a request equal to one of the four event values, and 1 otherwise. Since
// 3 and 0xf are refused like 0 and 0x10, a caller must ask for one event per call. The warning
// prints the request in upper-case hex with at least four digits, so 3 appears as 0003 and 0xabcde
// in full as ABCDE.
TEST(EventGroups, RetrieveAcceptsOneKnownEventAtATime) {
  struct Case {
    uint32_t requested;
    uint32_t result;
    int priority;
    const char* text;
  };
  constexpr Case kCases[] = {
      {GPS_UART_OPEN_FINISH_EVENT, 0, ANDROID_LOG_DEBUG,
       "kal_retrieve_eg_events(): GPS_UART_OPEN_FINISH_EVENT"},
      {GPS_UART_READ_FINISH_EVENT, 0, ANDROID_LOG_DEBUG,
       "kal_retrieve_eg_events(): GPS_UART_READ_FINISH_EVENT"},
      {GPS_UART_WRITE_FINISH_EVENT, 0, ANDROID_LOG_DEBUG,
       "kal_retrieve_eg_events(): GPS_UART_WRITE_FINISH_EVENT"},
      {GPS_UART_CLOSE_FINISH_EVENT, 0, ANDROID_LOG_DEBUG,
       "kal_retrieve_eg_events(): GPS_UART_CLOSE_FINISH_EVENT"},
      {0, 1, ANDROID_LOG_WARN, "kal_retrieve_eg_events(): invalid requested event 0000"},
      {3, 1, ANDROID_LOG_WARN, "kal_retrieve_eg_events(): invalid requested event 0003"},
      {0xf, 1, ANDROID_LOG_WARN, "kal_retrieve_eg_events(): invalid requested event 000F"},
      {0x10, 1, ANDROID_LOG_WARN, "kal_retrieve_eg_events(): invalid requested event 0010"},
      {0xabcde, 1, ANDROID_LOG_WARN, "kal_retrieve_eg_events(): invalid requested event ABCDE"},
      {0xffffffff, 1, ANDROID_LOG_WARN,
       "kal_retrieve_eg_events(): invalid requested event FFFFFFFF"},
  };
  kal_eventgrpid group = kal_create_event_group("GPS UART");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.requested);
    // A fresh capture for each row, so that the exact comparison below sees this call's single
    // line and no earlier ones.
    LogCapture log;
    // An arbitrary preset. It must survive even a successful call, so callers can't learn from
    // this output which event was set.
    uint32_t retrieved = 0x5a5a;
    EXPECT_EQ(kal_retrieve_eg_events(group, c.requested, 0, &retrieved, 0xffffffff), c.result);
    EXPECT_EQ(retrieved, 0x5a5au) << "nothing is retrieved";
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{c.priority, "QelAgps", c.text}}));
  }
}

// The name is ignored and may be null: each creation hands out the same handle, and event groups
// likewise share one that differs from the mutex handle. Two mutexes created under different names
// are therefore not independent objects.
TEST(Mutexes, OneHandleThatNeverBlocks) {
  kal_mutexid first = kal_create_mutex("PKI LIB MUTEX");
  kal_mutexid second = kal_create_mutex(nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_NE(kal_create_event_group("a"), nullptr);
  EXPECT_EQ(kal_create_event_group("a"), kal_create_event_group(nullptr));
  EXPECT_NE(static_cast<void*>(kal_create_event_group("a")), static_cast<void*>(first));

  // Taking twice in a row on one thread would deadlock a real mutex.
  LogCapture log;
  kal_init_mutex(first);
  kal_take_mutex(first);
  kal_take_mutex(first);
  kal_give_mutex(first);
  kal_give_mutex(first);
  kal_destroy_mutex(first);
  // A null handle is accepted as quietly as a real one.
  kal_take_mutex(nullptr);
  EXPECT_EQ(kal_set_eg_events(kal_create_event_group("a"), 0xff, 1), 0u);
  // The capture began after the handles were created, so this covers the init, take, give, destroy
  // and set calls only.
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// The addresses are equal, so these are four names for one function, and giving one of them real
// behaviour means separating it from the rest first. The result is 0 whatever is passed: a plain
// int serves as the certificate and is reported as not expired, just like null.
TEST(ReturnZeroEntry, FourNamesOneEntry) {
  const void* entry = reinterpret_cast<const void*>(&kal_set_eg_events);
  EXPECT_EQ(reinterpret_cast<const void*>(&save_gps_logging_switch), entry);
  EXPECT_EQ(reinterpret_cast<const void*>(&load_gps_logging_switch), entry);
  EXPECT_EQ(reinterpret_cast<const void*>(&pki_x509_is_expired), entry);
  int certificate = 0;
  EXPECT_EQ(pki_x509_is_expired(&certificate), 0u);
  EXPECT_EQ(pki_x509_is_expired(nullptr), 0u);
  EXPECT_EQ(save_gps_logging_switch(1), 0u);
  EXPECT_EQ(load_gps_logging_switch(), 0u);
  EXPECT_EQ(kal_set_eg_events(nullptr, 0, 0), 0u);
}

// The same seed makes std::rand repeat the same sequence, so the seed can be checked through the
// first eight numbers. The generator's state is shared by the process, so nothing else may call
// std::rand or std::srand in between.
TEST(RandomSeed, SeedsTheCLibraryWithTheCurrentSecond) {
  // Retried when the second changes between the seed and the reference.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    ossl_adp_RAND_seed();
    std::vector<int> seeded;
    for (int i = 0; i < 8; ++i) seeded.push_back(std::rand());
    const std::time_t after = std::time(nullptr);
    // Equal readings before and after mean that the seeding call saw the same second. Otherwise
    // the seed could be either value, and the attempt is dropped.
    if (before != after) continue;
    std::srand(static_cast<unsigned>(before));
    std::vector<int> expected;
    for (int i = 0; i < 8; ++i) expected.push_back(std::rand());
    EXPECT_EQ(seeded, expected);
    // The next seed must give a different first number, which rules out a match that would hold
    // for any seed.
    std::srand(static_cast<unsigned>(before) + 1);
    EXPECT_NE(std::rand(), expected[0]);
    return;
  }
  FAIL() << "the clock kept changing second";
}

}  // namespace
