/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The exported lookup functions of the verification and info callbacks, and the callbacks'
 * refusal of calls that carry no connection, driven from C through the public header. One line
 * is printed per failed check and a closing count; the exit status is non-zero when any check
 * fails.
 */
#include <android/log.h>
#include <stdio.h>
#include <string.h>

#include "c_test_support.h"
#include "sec_ssl.h"

static int g_lines;

static void count_line(const struct __android_logger_data* data, const char* message) {
  (void)data;
  (void)message;
  ++g_lines; /* the lines are not inspected: the calls must only return */
}

#define check check_that

static void check_name(const char* got, const char* want, const char* what) {
  check(got != NULL && strcmp(got, want) == 0, what);
}

int main(void) {
  __android_log_set_logger(count_line);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);

  check_name(get_x509_err_string(0), "OK", "error 0 is OK");
  check_name(get_x509_err_string(1), "UNKNOWN", "error 1 is UNKNOWN");
  check_name(get_x509_err_string(10), "CERT_HAS_EXPIRED", "error 10");
  check_name(get_x509_err_string(54), "CRL_PATH_VALIDATION_ERROR", "error 54");
  check_name(get_x509_err_string(55), "UNKNOWN", "error 55 is UNKNOWN");
  check_name(get_x509_err_string(-7), "UNKNOWN", "a negative error is UNKNOWN");

  check_name(get_ssl_info_where_string(0x4004), "READ_ALERT", "where 0x4004");
  check_name(get_ssl_info_where_string(0x1001), "CONNECT_LOOP", "where 0x1001");
  check_name(get_ssl_info_where_string(0x1003), "UNKNOWN", "where 0x1003 is UNKNOWN");

  /* Without an OpenSSL object or a connection nothing is verified, asked or forwarded. */
  check(sec_ssl_log_peer_cert_warnings(1, NULL) == 0, "verify callback without a store refuses");
  check(sec_ssl_generic_cert_verify(NULL, NULL) == 0, "chain verification without a store refuses");
  check(sec_ssl_client_cert_cb(NULL, NULL, NULL) == 0,
        "client-certificate callback without a connection sends no certificate");
  sec_ssl_info_dispatch_callback(NULL, 0x4004, 0x228);
  dump_ssl_info(NULL, 1, 1);
  dump_certificate_info(1, NULL);
  check(1, "info callback and dumps without an object return");

  return check_summary();
}
