/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Runs an independent suite of certificate paths through pki_validate_execute, written against
 * the public headers. The suite (fixture set "pathsuite") was made by GnuTLS certtool, and its
 * index gives for each case the verdict the suite expects and the verdict of `openssl verify` on
 * the same files. A case both reject must be rejected, with a failing bit in the warnings; a case
 * both accept must be accepted with no warning and a path that ends in a self-signed anchor. Each
 * case runs twice: with the trusted certificates added to the object, and with them read from an
 * old-hash directory in DER. One line is printed per failed check and one summary line.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pki.h"
#include "pki_validate.h"

#include "c_test_support.h"

#define SUITE TESSRA_FIXTURE_DIR "/pathsuite/"
#define MAX_FILES 8
#define MAX_NAME 64

struct bytes {
  uint8_t* data;
  uint32_t len;
};

static struct bytes read_suite_file(const char* name) {
  struct bytes out = {NULL, 0};
  char path[512];
  snprintf(path, sizeof path, "%s%s", SUITE, name);
  size_t len = 0;
  out.data = read_whole_file(path, &len);
  if (out.data != NULL && len == 0) { /* an empty file reads as none */
    free(out.data);
    out.data = NULL;
  }
  if (out.data != NULL) out.len = (uint32_t)len;
  return out;
}

struct list {
  char names[MAX_FILES][MAX_NAME];
  int count;
};

/* split reads a comma-separated list of files ("-" for none). */
static void split(const char* text, struct list* out) {
  out->count = 0;
  if (strcmp(text, "-") == 0) return;
  while (*text != '\0' && out->count < MAX_FILES) {
    size_t n = strcspn(text, ",");
    if (n >= MAX_NAME) n = MAX_NAME - 1;
    memcpy(out->names[out->count], text, n);
    out->names[out->count][n] = '\0';
    ++out->count;
    text += strcspn(text, ",");
    if (*text == ',') ++text;
  }
}

struct suite_case {
  char name[MAX_NAME];
  int expected_valid;
  int openssl_valid;
  char target[MAX_NAME];
  struct list trusted;
  struct list untrusted;
};

/* add_files adds the certificates of `files` to the object; returns 0 when one cannot be read. */
static int add_files(pki_validate_rec* v, const struct list* files, uint32_t trusted,
                     const char* name) {
  for (int i = 0; i < files->count; ++i) {
    struct bytes der = read_suite_file(files->names[i]);
    uint32_t r = der.data != NULL ? pki_validate_add_cert(v, trusted, der.data, der.len) : 99;
    free(der.data);
    check_at(r == PKI_SUCCESS, "suite certificate added", name);
    if (r != PKI_SUCCESS) return 0;
  }
  return 1;
}

/* make_dir writes the trusted certificates into a new directory named by their old subject
 * hashes (DER files). Returns 0 when that fails. */
static int make_dir(const struct list* files, char* dir, size_t dir_size, char written[][600],
                    int* count) {
  if (make_temp_dir(dir, dir_size, "tessra-pathsuite-") == NULL) return 0;
  *count = 0;
  for (int i = 0; i < files->count; ++i) {
    struct bytes der = read_suite_file(files->names[i]);
    uint32_t hash = 0;
    int ok = der.data != NULL && pki_x509_get_subject_hash(der.data, der.len, &hash) == 0;
    for (int suffix = 0; ok; ++suffix) {
      snprintf(written[*count], 600, "%s/%08x.%d", dir, (unsigned)hash, suffix);
      if (access(written[*count], F_OK) != 0) break;
    }
    if (ok) {
      FILE* out = fopen(written[*count], "wb");
      ok = out != NULL && fwrite(der.data, 1, der.len, out) == der.len;
      if (out != NULL) fclose(out);
      if (ok) ++*count;
    }
    free(der.data);
    if (!ok) return 0;
  }
  return 1;
}

static void remove_dir(const char* dir, char written[][600], int count) {
  for (int i = 0; i < count; ++i) unlink(written[i]);
  rmdir(dir);
}

/* self_signed tells whether the DER certificate's subject and issuer are one name, through the
 * toolkit's name objects. */
static int self_signed(const uint8_t* der, uint32_t len) {
  pki_x509_rec* cert = NULL;
  pki_name_rec* subject = NULL;
  pki_name_rec* issuer = NULL;
  uint8_t* subject_der = NULL;
  uint8_t* issuer_der = NULL;
  uint32_t subject_len = 0;
  uint32_t issuer_len = 0;
  int same = 0;
  if (pki_x509_new(NULL, der, len, &cert) == 0 && pki_x509_get_subject(cert, &subject) == 0 &&
      pki_x509_get_issuer(cert, &issuer) == 0 &&
      pki_name_get_der(subject, &subject_der, &subject_len) == 0 &&
      pki_name_get_der(issuer, &issuer_der, &issuer_len) == 0) {
    same = subject_len == issuer_len && memcmp(subject_der, issuer_der, subject_len) == 0;
  }
  pki_lib_data_release(subject_der);
  pki_lib_data_release(issuer_der);
  pki_name_release(&subject);
  pki_name_release(&issuer);
  pki_x509_release(&cert);
  return same;
}

/* run_case executes one case, the trusted certificates in the object or in a directory. */
static void run_case(const struct suite_case* c, int from_dir, const struct bytes* target,
                     int valid) {
  char label[160];
  snprintf(label, sizeof label, "%s, trusted %s", c->name, from_dir ? "in a directory" : "added");
  pki_validate_rec* v = NULL;
  check_at(pki_validate_new(NULL, PKI_VALIDATE_MODE_VALIDATE, &v) == PKI_SUCCESS, "new", label);
  if (v == NULL) return;
  char dir[512] = "";
  char written[MAX_FILES][600];
  int count = 0;
  int ready = add_files(v, &c->untrusted, 0, label);
  if (ready && from_dir) {
    ready = make_dir(&c->trusted, dir, sizeof dir, written, &count);
    check_at(ready, "directory of trusted certificates made", label);
    if (ready) ready = pki_validate_set_verify_path(v, dir, PKI_VALIDATE_FORMAT_DER) == 0;
  } else if (ready) {
    ready = add_files(v, &c->trusted, 1, label) &&
            pki_validate_set_verify_path(v, "", PKI_VALIDATE_FORMAT_DER) == 0;
  }
  if (ready) {
    uint32_t warnings = 0xDEADBEEF;
    uint32_t result = pki_validate_execute(v, target->data, target->len, &warnings);
    uint32_t length = 0;
    pki_validate_get_path_length(v, &length);
    if (valid) {
      check_at(result == PKI_SUCCESS, "valid path accepted", label);
      check_at(warnings == 0, "valid path without warnings", label);
      uint8_t* last = NULL;
      uint32_t last_len = 0;
      int anchored = length >= 1 &&
                     pki_validate_get_cert_in_path(v, length - 1, &last, &last_len, NULL) == 0 &&
                     self_signed(last, last_len);
      pki_validate_data_release(last);
      check_at(anchored, "valid path ends in a self-signed anchor", label);
    } else {
      check_at(result != PKI_SUCCESS, "invalid path rejected", label);
      /* A path of certificates that decoded says why in its warnings. */
      if (length > 0) {
        check_at((warnings & PKI_VALIDATE_FAIL_MASK) != 0, "rejection shows in the warnings",
                 label);
      }
    }
  }
  if (from_dir && dir[0] != '\0') remove_dir(dir, written, count);
  pki_validate_release(&v);
  check_at(v == NULL, "release clears the pointer", label);
}

int main(void) {
  FILE* index = fopen(SUITE "index.txt", "r");
  if (index == NULL) {
    printf("FAIL - the suite's index cannot be read\n");
    return 1;
  }
  pki_context context = NULL;
  pki_context_new(&context);
  char line[1024];
  int cases = 0;
  while (fgets(line, sizeof line, index) != NULL) {
    struct suite_case c;
    char expected[16];
    char openssl[16];
    char trusted[512];
    char untrusted[512];
    if (sscanf(line, "%63s %15s %15s %63s %511s %511s", c.name, expected, openssl, c.target,
               trusted, untrusted) != 6) {
      continue;
    }
    ++cases;
    c.expected_valid = strcmp(expected, "valid") == 0;
    c.openssl_valid = strcmp(openssl, "valid") == 0;
    split(trusted, &c.trusted);
    split(untrusted, &c.untrusted);
    /* The suite means something only where openssl verify agrees with it. */
    check_at(c.expected_valid == c.openssl_valid, "suite and openssl verify agree", c.name);
    if (c.expected_valid != c.openssl_valid) continue;
    struct bytes target = read_suite_file(c.target);
    check_at(target.data != NULL, "target read", c.name);
    if (target.data == NULL) continue;
    run_case(&c, 0, &target, c.expected_valid);
    run_case(&c, 1, &target, c.expected_valid);
    /* The same target with one bit of its signature flipped is never accepted. */
    if (c.expected_valid && target.len > 8) {
      target.data[target.len - 3] ^= 0x04;
      struct suite_case bad = c;
      snprintf(bad.name, sizeof bad.name, "flipped %.48s", c.name);
      run_case(&bad, 0, &target, 0);
    }
    free(target.data);
  }
  fclose(index);
  check_at(cases >= 20, "the suite has its cases", "index.txt");
  printf("%d cases, %d checks, %d failed\n", cases, g_checks, g_failures);
  return g_failures == 0 ? 0 : 1;
}
