/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Walks every certificate of Debian's CA bundle, a PEM text this suite did not make, through the
 * public headers: each block by index with pki_pem_decode_by_index, each certificate with
 * pki_x509_new, and its getters against what the openssl tool says of the same block (split
 * from the bundle by awk, not by the library). One line is printed per failed check and one
 * summary line; the exit status is non-zero when any check fails.
 */
#define _POSIX_C_SOURCE 200809L

#include <android/log.h>
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pki.h"
#include "pki_pem.h"

#include "c_test_support.h"

/* Checks a PKI library against the openssl tool over a whole CA bundle. main() has awk split the
   bundle into numbered files and openssl describe them, then decodes the same blocks by index and
   passes each DER to check_certificate(), which reads the matching description with
   read_expected() and compares the fields. The number joins the two sides: c0007.txt describes
   block 7. The trace logger must be installed before the first decode, and its count compared
   before check_bad_inputs(), which decodes further. */
#define CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"

/* ---- recorded traces ---- */

static int g_index_traces;
static char g_last_index_trace[128];

/* Keeps a count and the latest text of the index traces and drops other log lines; that is enough
   for main() to check the number of calls and the last index. 35 is the prefix length, including
   the space after the colon. */
static void record_line(const struct __android_logger_data* data, const char* message) {
  if (data->tag == NULL || message == NULL || strcmp(data->tag, "AGPS_LIB_TRC") != 0) return;
  if (strncmp(message, "pki_pem_decode_by_index(), index : ", 35) == 0) {
    ++g_index_traces;
    snprintf(g_last_index_trace, sizeof g_last_index_trace, "%s", message);
  }
}

/* ---- what openssl says of one certificate ---- */

struct expected {
  char serial[256]; /* upper-case hex, as "serial=" prints it */
  pki_time_rec not_before;
  pki_time_rec not_after;
  uint8_t sha1[20];
  uint32_t subject_hash;
  uint32_t version; /* 1 to 3 */
  char key_algorithm[64];
  int fields; /* bit per field found */
};

/* One bit per item, so a repeated line cannot make up for a missing one. F_ALL is the sum, 1 + 2 +
   4 + 8 + 16 + 32 + 64 = 127, and has to grow with a new bit. */
enum {
  F_SERIAL = 1,
  F_NOT_BEFORE = 2,
  F_NOT_AFTER = 4,
  F_SHA1 = 8,
  F_HASH = 16,
  F_VERSION = 32,
  F_KEY = 64,
  F_ALL = 127
};

/* parse_date reads "Mon DD HH:MM:SS YYYY GMT". */
static int parse_date(const char* text, pki_time_rec* out) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[4] = {0};
  int day = 0, hour = 0, minute = 0, second = 0, year = 0;
  /* %d skips leading blanks, so a padded day as in "Jan  5 00:00:00 2030 GMT" gives 5. All six
     conversions must succeed; the zone is not looked at. */
  if (sscanf(text, "%3s %d %d:%d:%d %d", month, &day, &hour, &minute, &second, &year) != 6) {
    return 0;
  }
  for (int i = 0; i < 12; ++i) {
    if (strcmp(month, months[i]) == 0) {
      out->year = (uint16_t)year;
      out->month = (uint8_t)(i + 1);
      out->day = (uint8_t)day;
      out->hour = (uint8_t)hour;
      out->minute = (uint8_t)minute;
      out->second = (uint8_t)second;
      out->reserved = 0;
      return 1;
    }
  }
  return 0;
}

/* Each byte takes three characters, two hex digits and a colon: byte 2 of "AB:CD:EF" starts at
   offset 6. The twentieth has no colon after it, so the separator is tested for the first nineteen
   only. */
static int parse_fingerprint(const char* text, uint8_t out[20]) {
  for (int i = 0; i < 20; ++i) {
    unsigned int byte = 0;
    if (sscanf(text + 3 * i, "%2x", &byte) != 1) return 0;
    if (i < 19 && text[3 * i + 2] != ':') return 0;
    out[i] = (uint8_t)byte;
  }
  return 1;
}

/* The hash is printed without a name before it, so a line of exactly eight hex digits is taken for
   it. Indented lines of the -text part fail because a blank is no hex digit. */
static int is_hash_line(const char* line) {
  if (strlen(line) != 8) return 0;
  for (int i = 0; i < 8; ++i) {
    if (!isxdigit((unsigned char)line[i])) return 0;
  }
  return 1;
}

/* read_expected parses the output of openssl x509 -serial -startdate -enddate -fingerprint
 * -subject_hash_old -text for one certificate. */
static int read_expected(const char* path, struct expected* out) {
  /* Cleared before the file is opened, so a caller that goes on after a failure compares against
     zeros and not indeterminate memory. */
  memset(out, 0, sizeof *out);
  FILE* file = fopen(path, "r");
  if (file == NULL) return 0;
  char line[4096];
  while (fgets(line, sizeof line, file) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    const char* trimmed = line;
    while (*trimmed == ' ') ++trimmed;
    if (strncmp(line, "serial=", 7) == 0) {
      /* snprintf returns the length it wanted to write, so a serial of 256 characters or more is
         cut and does not count as found. */
      if ((size_t)snprintf(out->serial, sizeof out->serial, "%s", line + 7) < sizeof out->serial) {
        out->fields |= F_SERIAL;
      }
    } else if (strncmp(line, "notBefore=", 10) == 0) {
      if (parse_date(line + 10, &out->not_before)) out->fields |= F_NOT_BEFORE;
    } else if (strncmp(line, "notAfter=", 9) == 0) {
      if (parse_date(line + 9, &out->not_after)) out->fields |= F_NOT_AFTER;
    } else if (strncmp(line, "sha1 Fingerprint=", 17) == 0 ||
               strncmp(line, "SHA1 Fingerprint=", 17) == 0) {
      if (parse_fingerprint(line + 17, out->sha1)) out->fields |= F_SHA1;
    } else if (is_hash_line(line)) {
      out->subject_hash = (uint32_t)strtoul(line, NULL, 16);
      out->fields |= F_HASH;
    } else if (!(out->fields & F_VERSION) && strncmp(trimmed, "Version: ", 9) == 0) {
      /* Only the first readable version is used, since later text of the certificate could hold
         the same words. "Version: 3 (0x2)" gives 3. */
      if (sscanf(trimmed + 9, "%u", &out->version) == 1) out->fields |= F_VERSION;
    } else if (!(out->fields & F_KEY) && strncmp(trimmed, "Public Key Algorithm: ", 22) == 0) {
      snprintf(out->key_algorithm, sizeof out->key_algorithm, "%s", trimmed + 22);
      out->fields |= F_KEY;
    }
  }
  fclose(file);
  return out->fields == F_ALL;
}

/* key_type_of maps openssl's name of a key algorithm to the toolkit's code, 0 for none. */
static uint32_t key_type_of(const char* algorithm) {
  if (strcmp(algorithm, "rsaEncryption") == 0) return PKI_KEY_TYPE_RSA;
  if (strcmp(algorithm, "dsaEncryption") == 0) return PKI_KEY_TYPE_DSA;
  if (strcmp(algorithm, "dhKeyAgreement") == 0) return PKI_KEY_TYPE_DH;
  if (strcmp(algorithm, "id-ecPublicKey") == 0) return PKI_KEY_TYPE_EC;
  return 0;
}

static int same_time(const pki_time_rec* a, const pki_time_rec* b) {
  return a->year == b->year && a->month == b->month && a->day == b->day && a->hour == b->hour &&
         a->minute == b->minute && a->second == b->second && a->reserved == b->reserved;
}

/* ---- one certificate ---- */

static void check_certificate(long index, const uint8_t* der, uint32_t len, const char* dir) {
  char path[512];
  snprintf(path, sizeof path, "%s/c%04ld.txt", dir, index);
  struct expected want;
  check_block(read_expected(path, &want), "openssl describes the certificate", index);

  pki_x509_rec* cert = NULL;
  check_block(pki_x509_new(NULL, der, len, &cert) == PKI_SUCCESS, "pki_x509_new", index);
  if (cert == NULL) return;

  uint8_t* serial = NULL;
  uint32_t serial_len = 0;
  check_block(pki_x509_get_serial(cert, &serial, &serial_len) == PKI_SUCCESS, "serial", index);
  char hex[256] = "00"; /* openssl prints a zero-length integer as 00 */
  /* Two digits per byte: 0A 1B becomes "0A1B". The bound keeps room for the terminating NUL, so at
     most 127 bytes become 254 digits. */
  for (uint32_t i = 0; i < serial_len && 2 * i + 2 < sizeof hex; ++i) {
    snprintf(hex + 2 * i, 3, "%02X", serial[i]);
  }
  check_block(strcmp(hex, want.serial) == 0, "serial agrees", index);
  pki_lib_data_release(serial);

  pki_time_rec not_before, not_after;
  /* The 0xEE fill makes a field that the getter leaves unset show up as a mismatch, including
     reserved, which parse_date() sets to 0. */
  memset(&not_before, 0xEE, sizeof not_before);
  memset(&not_after, 0xEE, sizeof not_after);
  check_block(pki_x509_get_validity(cert, &not_before, &not_after) == PKI_SUCCESS, "validity",
              index);
  check_block(same_time(&not_before, &want.not_before), "notBefore agrees", index);
  check_block(same_time(&not_after, &want.not_after), "notAfter agrees", index);

  uint8_t sha1[20] = {0};
  check_block(pki_x509_get_fingerprint_sha1(cert, sha1) == PKI_SUCCESS, "fingerprint", index);
  check_block(memcmp(sha1, want.sha1, sizeof sha1) == 0, "SHA-1 fingerprint agrees", index);

  /* 99 matches no real version, so an unset value fails the comparison. The getter counts from
     zero and openssl from one: 2 here agrees with 3 there. */
  uint32_t version = 99;
  check_block(pki_x509_get_version(cert, &version) == PKI_SUCCESS, "version", index);
  check_block(version + 1 == want.version, "version agrees", index);

  uint32_t key_type = 0;
  const uint32_t want_type = key_type_of(want.key_algorithm);
  const uint32_t key_result = pki_x509_get_pubkey_type(cert, &key_type);
  if (want_type != 0) {
    check_block(key_result == PKI_SUCCESS && key_type == want_type, "key type agrees", index);
  } else {
    check_block(key_result == PKI_ERROR_FAILURE, "key type outside the table", index);
  }

  uint32_t hash = 0;
  check_block(pki_x509_get_subject_hash(der, len, &hash) == PKI_SUCCESS, "subject hash", index);
  check_block(hash == want.subject_hash, "old subject hash agrees", index);

  const uint8_t* own = NULL;
  uint32_t own_len = 0;
  check_block(pki_x509_get_der(cert, &own, &own_len) == PKI_SUCCESS && own_len == len &&
                  memcmp(own, der, len) == 0,
              "object keeps the decoded bytes", index);

  pki_x509_release(&cert);
  check_block(cert == NULL, "release clears the pointer", index);
}

/* ---- bad inputs ---- */

static void check_bad_inputs(const uint8_t* bundle, size_t bundle_len, long blocks) {
  /* The failing decode calls share these three outputs without a reset, so one check after them
     covers them together. The decode that should succeed passes NULL for its outputs to leave
     these untouched. */
  char* label = NULL;
  uint8_t* data = NULL;
  uint32_t len = 0;
  check_block(
      pki_pem_decode_by_index(NULL, NULL, 10, 0, &label, &data, &len) == PKI_ERROR_INVALID_ARG,
      "no text", -1);
  check_block(
      pki_pem_decode_by_index(NULL, bundle, 0, 0, &label, &data, &len) == PKI_ERROR_INVALID_ARG,
      "zero length", -1);
  check_block(pki_pem_decode_by_index(NULL, bundle, (uint32_t)bundle_len, (uint32_t)blocks, &label,
                                      &data, &len) == PKI_ERROR_NOT_FOUND,
              "index past the last block", blocks);

  /* The bundle cut in the middle of its last block: that block cannot be read. */
  const char* last_end = NULL;
  for (const char* p = (const char*)bundle; (p = strstr(p, "-----END CERTIFICATE-----")) != NULL;
       ++p) {
    last_end = p;
  }
  if (last_end != NULL) {
    /* Ten bytes before the END line the text stops inside the last block, so index blocks - 1 has
       a BEGIN line but no END line. The block before it is whole and must still decode, which
       takes a bundle of at least two blocks. */
    const uint32_t cut = (uint32_t)(last_end - (const char*)bundle) - 10;
    check_block(pki_pem_decode_by_index(NULL, bundle, cut, (uint32_t)(blocks - 1), &label, &data,
                                        &len) == PKI_ERROR_DECODE,
                "truncated last block", blocks - 1);
    check_block(pki_pem_decode_by_index(NULL, bundle, cut, (uint32_t)(blocks - 2), NULL, NULL,
                                        NULL) == PKI_SUCCESS,
                "blocks before the cut", blocks - 2);
  }
  check_block(label == NULL && data == NULL && len == 0, "failures store nothing", -1);

  pki_x509_rec* cert = NULL;
  check_block(pki_x509_new(NULL, bundle, 64, &cert) == PKI_ERROR_DECODE && cert == NULL,
              "PEM text is no DER certificate", -1);
  check_block(pki_x509_new(NULL, NULL, 64, &cert) == PKI_ERROR_INVALID_ARG, "no DER", -1);
  uint32_t version = 0;
  check_block(pki_x509_get_version(NULL, &version) == PKI_ERROR_INVALID_OBJECT, "no object", -1);
  uint32_t hash = 0;
  check_block(pki_x509_get_subject_hash(bundle, 64, &hash) == PKI_ERROR_DECODE, "hash of no DER",
              -1);
}

/* ---- main ---- */

int main(void) {
  /* Installed before any decode so that the walk's index traces are all counted, with verbose
     priority let through so that none is filtered out. */
  __android_log_set_logger(record_line);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);

  size_t bundle_len = 0;
  uint8_t* bundle = read_whole_file(CA_BUNDLE, &bundle_len);
  if (bundle == NULL || bundle_len == 0) {
    printf("FAIL - cannot read %s\n", CA_BUNDLE);
    free(bundle);
    return 1;
  }

  char dir[256];
  if (make_temp_dir(dir, sizeof dir, "pki_bundle_") == NULL) {
    printf("FAIL - no temporary directory\n");
    free(bundle);
    return 1;
  }
  /* openssl describes each certificate block, which awk cuts out of the bundle. */
  char command[1024];
  /* Doubled percent signs reach the shell as single ones, and CA_BUNDLE is part of the format
     string, so its path must hold none. awk numbers from 0, as the library's index does, and
     closes each file at its END line to keep few open. The exit 1 carries an openssl failure out
     to system(). */
  snprintf(command, sizeof command,
           "cd '%s' && awk '/-----BEGIN CERTIFICATE-----/ { f = sprintf(\"c%%04d.pem\", n++) } "
           "f { print > f } /-----END CERTIFICATE-----/ { close(f); f = \"\" }' " CA_BUNDLE
           " && for f in c*.pem; do openssl x509 -in \"$f\" -noout -serial -startdate -enddate "
           "-fingerprint -sha1 -subject_hash_old -text > \"${f%%.pem}.txt\" || exit 1; done",
           dir);
  check_block(system(command) == 0, "openssl describes the bundle", -1);

  long blocks = 0;
  for (;;) {
    char* label = NULL;
    uint8_t* der = NULL;
    uint32_t der_len = 0;
    const uint32_t result = pki_pem_decode_by_index(NULL, bundle, (uint32_t)bundle_len,
                                                    (uint32_t)blocks, &label, &der, &der_len);
    /* Running past the last block is the normal way out; any other failure is counted and ends the
       walk early, before label and der are used. */
    if (result == PKI_ERROR_NOT_FOUND) break;
    check_block(result == PKI_SUCCESS, "block decodes", blocks);
    if (result != PKI_SUCCESS) break;
    check_block(strcmp(label, "CERTIFICATE") == 0, "label", blocks);
    check_certificate(blocks, der, der_len, dir);
    pki_pem_data_release(label);
    pki_pem_data_release(der);
    ++blocks;
  }
  char path[512];
  snprintf(path, sizeof path, "%s/c%04ld.pem", dir, blocks);
  /* The file numbered blocks must be missing and the one before it present, so both sides found
     the same number: with 140 blocks, c0140.pem must not exist and c0139.pem must. The floor of
     100 keeps a nearly empty bundle from passing. */
  check_block(blocks > 100 && access(path, F_OK) != 0, "every block of the bundle was walked",
              blocks);
  snprintf(path, sizeof path, "%s/c%04ld.pem", dir, blocks - 1);
  check_block(access(path, F_OK) == 0, "no block more than openssl's", blocks);
  char want_trace[128];
  snprintf(want_trace, sizeof want_trace, "pki_pem_decode_by_index(), index : %ld", blocks);
  /* The call that ended the walk was traced as well: 140 blocks take 141 calls, the last with
     index 140. */
  check_block(g_index_traces == blocks + 1 && strcmp(g_last_index_trace, want_trace) == 0,
              "each call traced its index", blocks);

  check_bad_inputs(bundle, bundle_len, blocks);
  free(bundle);

  snprintf(command, sizeof command, "rm -rf '%s'", dir);
  /* A directory left behind is only reported and does not change the exit status. */
  if (system(command) != 0) printf("note - %s not removed\n", dir);

  return check_summary();
}
