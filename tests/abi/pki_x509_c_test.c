/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A certificate made by the openssl tool (the fixture set "pki"), read through the public PKI
 * header only: the frame, every certificate getter, the subject's slots (an ASCII and a non-ASCII
 * one), the name's DER and the old subject hash, with every object and buffer released again
 * (valgrind checks that). One line is printed per failed check and one summary line; the exit
 * status is non-zero when any check fails.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pki.h"

#include "c_test_support.h"

int main(void) {
  /* The fixture set "pki", made once per build: the certificate and its old subject hash as the
   * openssl tool prints it. */
  const char* dir = TESSRA_FIXTURE_DIR "/pki";
  char path[512];
  snprintf(path, sizeof path, "%s/c_cert.der", dir);
  size_t der_len = 0;
  uint8_t* der = read_whole_file(path, &der_len);
  check_that(der != NULL && der_len > 0, "certificate read");

  pki_context context = &context;
  pki_lib_init();
  check_that(pki_context_new(&context) == PKI_SUCCESS && context == NULL, "context");

  pki_x509_rec* cert = NULL;
  check_that(pki_x509_new(context, der, (uint32_t)der_len, &cert) == PKI_SUCCESS, "decode");
  if (cert != NULL) {
    uint32_t value = 0, critical = 0, ca = 0, pathlen = 0;
    uint8_t* data = NULL;
    uint32_t len = 0;
    check_that(pki_x509_get_version(cert, &value) == PKI_SUCCESS && value == 2, "version 3");
    check_that(pki_x509_get_serial(cert, &data, &len) == PKI_SUCCESS && len == 4 &&
                   memcmp(data, "\x0b\xad\xca\xfe", 4) == 0,
               "serial");
    pki_x509_data_release(data);
    check_that(pki_x509_get_signature(cert, &data, &len) == PKI_SUCCESS && len > 0, "signature");
    pki_lib_data_release(data);
    check_that(pki_x509_get_signature_algorithm(cert, &value) == PKI_ERROR_DECODE &&
                   value == PKI_SIG_ALG_OTHER,
               "ECDSA is outside the signature table");
    check_that(pki_x509_get_pubkey_type(cert, &value) == PKI_SUCCESS && value == PKI_KEY_TYPE_EC,
               "key type");
    check_that(pki_x509_get_basic_constraints(cert, &critical, &ca, &pathlen) == PKI_SUCCESS &&
                   critical == 1 && ca == 1 && pathlen == 1,
               "basic constraints");
    check_that(pki_x509_get_ext_key_usage(cert, &critical, &value) == PKI_SUCCESS &&
                   critical == 0 && value == (PKI_EKU_SERVER_AUTH | PKI_EKU_OCSP_SIGNING),
               "extended key usage");
    char* url = NULL;
    check_that(pki_x509_get_ocsp_url(cert, &url, &len) == PKI_SUCCESS && url != NULL &&
                   strcmp(url, "http://second.test/") == 0 && len == strlen(url) + 1,
               "last OCSP URL");
    pki_lib_data_release(url);
    check_that(pki_x509_get_cert_group(cert, 0, &value) == PKI_SUCCESS &&
                   value == PKI_CERT_GROUP_SELF_ISSUED,
               "self-issued");
    check_that(pki_x509_get_subjectuid(cert, &data, &len) == PKI_ERROR_NO_SUBJECT_UID,
               "no subject uid");
    pki_time_rec before, after;
    check_that(pki_x509_get_validity(cert, &before, &after) == PKI_SUCCESS &&
                   after.year >= before.year && before.reserved == 0,
               "validity");
    uint8_t sha1[20];
    check_that(pki_x509_get_fingerprint_sha1(cert, sha1) == PKI_SUCCESS, "fingerprint");

    pki_name_rec* subject = NULL;
    check_that(pki_x509_get_subject(cert, &subject) == PKI_SUCCESS, "subject");
    if (subject != NULL) {
      check_that(pki_name_parse(subject) == PKI_SUCCESS, "parse");
      const char* org = subject->attr_value[PKI_NAME_ATTR_ORGANIZATION];
      check_that(org != NULL && subject->attr_wide[PKI_NAME_ATTR_ORGANIZATION] == 0 &&
                     strcmp(org, "Plain Org") == 0,
                 "ASCII slot");
      const uint8_t expected[] = {'C', 0, ' ', 0, 0xe9, 0, 't', 0, 0xe9, 0, 0, 0};
      const char* cn = subject->attr_value[PKI_NAME_ATTR_COMMON_NAME];
      check_that(cn != NULL && subject->attr_wide[PKI_NAME_ATTR_COMMON_NAME] == 1 &&
                     memcmp(cn, expected, sizeof expected) == 0,
                 "UTF-16 slot");
      check_that(pki_name_get_der(subject, &data, &len) == PKI_SUCCESS && len > 0, "name DER");
      pki_lib_data_release(data);
      pki_name_release(&subject);
      check_that(subject == NULL, "name released");
    }
    pki_x509_release(&cert);
    check_that(cert == NULL, "certificate released");
  }

  uint32_t hash = 0;
  char hash_text[16] = "";
  snprintf(path, sizeof path, "%s/c_cert_hash.txt", dir);
  FILE* hash_file = fopen(path, "r");
  if (hash_file != NULL) {
    if (fgets(hash_text, sizeof hash_text, hash_file) == NULL) hash_text[0] = 0;
    fclose(hash_file);
  }
  check_that(der != NULL &&
                 pki_x509_get_subject_hash(der, (uint32_t)der_len, &hash) == PKI_SUCCESS &&
                 strtoul(hash_text, NULL, 16) == hash,
             "old subject hash");
  free(der);
  pki_context_release(context);

  return check_summary();
}
