/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Mutexes and event groups of the platform service layer, and the random seed.
 *
 * The library runs on its caller's threads and synchronises nothing through these services:
 * the handles are fixed addresses that are never dereferenced, taking a mutex never blocks and
 * retrieving events never waits. They exist so that code written against them links and runs.
 */
#ifndef QEL_SYNC_H
#define QEL_SYNC_H

#include <stdint.h>

#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* Handles of kal_create_mutex and kal_create_event_group; never dereferenced. */
typedef void* kal_mutexid;
typedef void* kal_eventgrpid;

/* Events that kal_retrieve_eg_events accepts, one at a time. */
#define GPS_UART_OPEN_FINISH_EVENT 0x1u
#define GPS_UART_READ_FINISH_EVENT 0x2u
#define GPS_UART_WRITE_FINISH_EVENT 0x4u
#define GPS_UART_CLOSE_FINISH_EVENT 0x8u

/* kal_create_mutex returns the library's one mutex handle; `name` is not read. */
TESSRA_API kal_mutexid kal_create_mutex(const char* name);

/* kal_init_mutex, kal_take_mutex, kal_give_mutex and kal_destroy_mutex return at once: taking
 * never blocks and giving wakes nobody. */
TESSRA_API void kal_init_mutex(kal_mutexid mutex);
TESSRA_API void kal_take_mutex(kal_mutexid mutex);
TESSRA_API void kal_give_mutex(kal_mutexid mutex);
TESSRA_API void kal_destroy_mutex(kal_mutexid mutex);

/* kal_create_event_group returns the library's one event-group handle (not the mutex handle);
 * `name` is not read. */
TESSRA_API kal_eventgrpid kal_create_event_group(const char* name);

/* kal_set_eg_events signals nothing and returns 0. */
TESSRA_API uint32_t kal_set_eg_events(kal_eventgrpid group, uint32_t events, uint8_t operation);

/* kal_retrieve_eg_events does not wait and retrieves nothing (`retrieved_events` is not written).
 * It logs which event was asked for and returns 0 for one of the GPS_UART_*_EVENT values; any
 * other request (0, a combination, an unknown bit) is logged as invalid and returns 1. */
TESSRA_API uint32_t kal_retrieve_eg_events(kal_eventgrpid group, uint32_t requested_events,
                                           uint8_t operation, uint32_t* retrieved_events,
                                           uint32_t suspend);

/* save_gps_logging_switch, load_gps_logging_switch and pki_x509_is_expired are the entry of
 * kal_set_eg_events under other names: they read no argument and return 0 (so no certificate
 * is ever reported expired). */
TESSRA_API uint32_t save_gps_logging_switch(uint32_t logging_switch);
TESSRA_API uint32_t load_gps_logging_switch(void);
TESSRA_API uint32_t pki_x509_is_expired(const void* x509);

/* ossl_adp_RAND_seed seeds the C library's generator (srand) with the current second; OpenSSL's
 * generator is not touched. */
TESSRA_API void ossl_adp_RAND_seed(void);

TESSRA_END_DECLS

#endif /* QEL_SYNC_H */
