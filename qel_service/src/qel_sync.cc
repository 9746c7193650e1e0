// SPDX-License-Identifier: Apache-2.0
// Mutexes and event groups that synchronise nothing, and the C library's random seed.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "qel_debug.h"
#include "qel_sync.h"

namespace tessra::qel {
namespace {

// Two distinct addresses serve as the handles; nobody reads or writes them.
unsigned char g_mutex_byte;
unsigned char g_event_group_byte;

struct EventName {
  uint32_t event;
  const char* text;
};

constexpr EventName kEventNames[] = {
    {GPS_UART_OPEN_FINISH_EVENT, "kal_retrieve_eg_events(): GPS_UART_OPEN_FINISH_EVENT"},
    {GPS_UART_READ_FINISH_EVENT, "kal_retrieve_eg_events(): GPS_UART_READ_FINISH_EVENT"},
    {GPS_UART_WRITE_FINISH_EVENT, "kal_retrieve_eg_events(): GPS_UART_WRITE_FINISH_EVENT"},
    {GPS_UART_CLOSE_FINISH_EVENT, "kal_retrieve_eg_events(): GPS_UART_CLOSE_FINISH_EVENT"},
};
static_assert(std::size(kEventNames) == 4);

}  // namespace
}  // namespace tessra::qel

extern "C" {

kal_mutexid kal_create_mutex(const char*) { return &tessra::qel::g_mutex_byte; }

void kal_init_mutex(kal_mutexid) {}

void kal_take_mutex(kal_mutexid) {}

void kal_give_mutex(kal_mutexid) {}

void kal_destroy_mutex(kal_mutexid) {}

kal_eventgrpid kal_create_event_group(const char*) { return &tessra::qel::g_event_group_byte; }

uint32_t kal_set_eg_events(kal_eventgrpid, uint32_t, uint8_t) { return 0; }

// One entry under four names. It reads no argument, so the parameter lists of the other names
// need not match its own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"
#endif
uint32_t save_gps_logging_switch(uint32_t) __attribute__((alias("kal_set_eg_events")));
uint32_t load_gps_logging_switch(void) __attribute__((alias("kal_set_eg_events")));
uint32_t pki_x509_is_expired(const void*) __attribute__((alias("kal_set_eg_events")));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

uint32_t kal_retrieve_eg_events(kal_eventgrpid, uint32_t requested_events, uint8_t, uint32_t*,
                                uint32_t) {
  for (const tessra::qel::EventName& entry : tessra::qel::kEventNames) {
    if (entry.event == requested_events) {
      qel_agps_debug_printf(QEL_DBG_DEBUG, "%s", entry.text);
      return 0;
    }
  }
  qel_agps_debug_printf(QEL_DBG_WARNING, "kal_retrieve_eg_events(): invalid requested event %04X",
                        requested_events);
  return 1;
}

void ossl_adp_RAND_seed(void) { std::srand(static_cast<unsigned>(std::time(nullptr))); }

}  // extern "C"
