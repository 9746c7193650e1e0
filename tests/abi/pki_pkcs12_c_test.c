/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Walks PKCS#12 files that openssl, GnuTLS certtool, Java keytool and OpenSSL's PKCS#12 functions
 * wrote (the pkcs12 fixture set) through the public headers only: every certificate, whose SHA-1
 * fingerprint must be what openssl printed for the same file (the set's manifest), and every key,
 * which must pair with one of the file's certificates by the keys family's pair test. Wrong
 * passwords give PKI_ERROR_WRONG_PASSWORD. One line is printed per failed check and one summary
 * line; the exit status is non-zero when any check fails.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs12.h"
#include "pki_pkcs8.h"

#include "c_test_support.h"

#define MAX_CERTS 8
#define MAX_KEYS 4
#define MAX_STEPS 32

/* One line of the manifest: "FILE PASSWORD CERTS KEYS SHA1...", "-" for the empty password. */
struct entry {
  char file[64];
  char password[64];
  int certs;
  int keys;
  char fingerprints[MAX_CERTS][41];
};

static int parse_entry(char* line, struct entry* out) {
  memset(out, 0, sizeof *out);
  char* saveptr = NULL;
  const char* fields[4 + MAX_CERTS];
  int n = 0;
  for (char* token = strtok_r(line, " \n", &saveptr); token != NULL && n < 4 + MAX_CERTS;
       token = strtok_r(NULL, " \n", &saveptr)) {
    fields[n++] = token;
  }
  if (n < 4) return 0;
  snprintf(out->file, sizeof out->file, "%s", fields[0]);
  snprintf(out->password, sizeof out->password, "%s", strcmp(fields[1], "-") == 0 ? "" : fields[1]);
  out->certs = atoi(fields[2]);
  out->keys = atoi(fields[3]);
  if (out->certs > MAX_CERTS || out->keys > MAX_KEYS || n != 4 + out->certs) return 0;
  for (int i = 0; i < out->certs; ++i) {
    snprintf(out->fingerprints[i], sizeof out->fingerprints[i], "%s", fields[4 + i]);
  }
  return 1;
}

static void fingerprint_hex(pki_x509_rec* cert, char out[41]) {
  uint8_t digest[20];
  out[0] = '\0';
  if (pki_x509_get_fingerprint_sha1(cert, digest) != PKI_SUCCESS) return;
  for (int i = 0; i < 20; ++i) snprintf(out + 2 * i, 3, "%02X", digest[i]);
}

/* pairs is 1 when the key object belongs to the certificate. */
static int pairs(pki_pkcs8key_rec* key, pki_x509_rec* cert) {
  pki_privkey_rec* priv = NULL;
  pki_pubkey_rec* pub = NULL;
  uint8_t result = 0;
  if (pki_privkey_new_by_pkcs8key(key, &priv) == PKI_SUCCESS &&
      pki_pubkey_new_by_x509(cert, &pub) == PKI_SUCCESS &&
      pki_pubkey_privkey_is_pair(pub, priv, &result) != PKI_SUCCESS) {
    result = 0;
  }
  pki_pubkey_release(&pub);
  pki_privkey_release(&priv);
  return result == 1;
}

static void walk_file(const struct entry* entry) {
  char path[512];
  snprintf(path, sizeof path, "%s/pkcs12/%s", TESSRA_FIXTURE_DIR, entry->file);
  size_t size = 0;
  uint8_t* der = read_whole_file(path, &size);
  const uint32_t len = (uint32_t)size;
  check_at(der != NULL && len > 0, "file reads", entry->file);
  if (der == NULL) return;

  uint32_t passenc = 7;
  check_at(pki_pkcs12dec_is_passenc(NULL, der, len, &passenc) == PKI_SUCCESS && passenc == 1,
           "the file carries a MAC", entry->file);

  /* A wrong password: 5, and nothing stored. */
  pki_pkcs12dec_rec* decoder = NULL;
  const char* wrong = entry->password[0] != '\0' ? "not-the-password" : "x";
  check_at(pki_pkcs12dec_begin(NULL, der, len, wrong, -1, &decoder) == PKI_ERROR_WRONG_PASSWORD &&
               decoder == NULL,
           "a wrong password gives 5", entry->file);

  const int32_t pass_len = (int32_t)strlen(entry->password);
  const uint32_t begun = pki_pkcs12dec_begin(NULL, der, len, entry->password, pass_len, &decoder);
  check_at(begun == PKI_SUCCESS && decoder != NULL, "the password opens the file", entry->file);
  free(der);
  if (begun != PKI_SUCCESS) return;

  pki_x509_rec* certs[MAX_CERTS] = {NULL};
  pki_pkcs8key_rec* keys[MAX_KEYS] = {NULL};
  int cert_count = 0;
  int key_count = 0;
  int ended = 0;
  for (int step = 0; step < MAX_STEPS && !ended; ++step) {
    uint32_t type = 99;
    void* object = NULL;
    const uint32_t result =
        pki_pkcs12dec_get_bag(decoder, entry->password, pass_len, &type, &object);
    check_at(result == PKI_SUCCESS, "every bag is handed out", entry->file);
    if (result != PKI_SUCCESS) break;
    switch (type) {
      case PKI_PKCS12_BAG_CERT:
        if (cert_count < MAX_CERTS) {
          certs[cert_count++] = object;
        } else {
          pki_x509_release((pki_x509_rec**)&object);
          check_at(0, "no more certificates than the manifest's", entry->file);
        }
        break;
      case PKI_PKCS12_BAG_KEY:
      case PKI_PKCS12_BAG_SHROUDED_KEY:
        if (key_count < MAX_KEYS) {
          keys[key_count++] = object;
        } else {
          pki_pkcs8key_release((pki_pkcs8key_rec**)&object);
          check_at(0, "no more keys than the manifest's", entry->file);
        }
        break;
      case PKI_PKCS12_BAG_END:
        check_at(object == NULL, "the end hands out nothing", entry->file);
        ended = 1;
        break;
      default:
        check_at(0, "only certificates and keys in these files", entry->file);
        break;
    }
  }
  check_at(ended, "the walk ends", entry->file);
  uint32_t type = 99;
  void* object = &type;
  check_at(
      pki_pkcs12dec_get_bag(decoder, entry->password, pass_len, &type, &object) == PKI_SUCCESS &&
          type == PKI_PKCS12_BAG_END && object == NULL,
      "the end stays the end", entry->file);
  pki_pkcs12dec_release(&decoder);
  check_at(decoder == NULL, "release clears the pointer", entry->file);

  check_at(cert_count == entry->certs, "as many certificates as openssl found", entry->file);
  for (int i = 0; i < cert_count && i < entry->certs; ++i) {
    char hex[41];
    fingerprint_hex(certs[i], hex);
    check_at(strcmp(hex, entry->fingerprints[i]) == 0, "fingerprint agrees with openssl's",
             entry->file);
  }
  check_at(key_count == entry->keys, "as many keys as the file holds", entry->file);
  for (int k = 0; k < key_count; ++k) {
    int partners = 0;
    for (int c = 0; c < cert_count; ++c) partners += pairs(keys[k], certs[c]);
    /* Its own certificate, and no other (the files hold one certificate per key). */
    check_at(partners == 1, "the key pairs with its certificate alone", entry->file);
    pki_pkcs8key_release(&keys[k]);
  }
  for (int c = 0; c < cert_count; ++c) pki_x509_release(&certs[c]);
}

/* GnuTLS keys its files with 600000 iterations; under valgrind each of its empty-password files
 * takes a minute. The unit tests walk them in every build; here the one with a password stands
 * for the producer unless the files are named. */
static const char* const kSlowFiles[] = {"gnutls_empty.p12", "gnutls_null.p12"};

/* wanted is 1 when `file` is one of the named files, or when none were named and it is not one of
 * the slow ones. */
static int wanted(const char* file, int argc, char** argv) {
  if (argc < 2) {
    for (size_t i = 0; i < sizeof kSlowFiles / sizeof kSlowFiles[0]; ++i) {
      if (strcmp(kSlowFiles[i], file) == 0) return 0;
    }
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], file) == 0) return 1;
  }
  return 0;
}

/* pki_pkcs12_c_test [FILE...]: every file of the manifest, or only those named. */
int main(int argc, char** argv) {
  char path[512];
  snprintf(path, sizeof path, "%s/pkcs12/manifest.txt", TESSRA_FIXTURE_DIR);
  FILE* manifest = fopen(path, "r");
  check_at(manifest != NULL, "the manifest reads", path);
  if (manifest == NULL) return 1;
  char line[1024];
  int files = 0;
  int producers[4] = {0}; /* openssl, gnutls, keytool, made */
  while (fgets(line, sizeof line, manifest) != NULL) {
    struct entry entry;
    check_at(parse_entry(line, &entry), "manifest line parses", line);
    if (entry.file[0] == '\0' || !wanted(entry.file, argc, argv)) continue;
    walk_file(&entry);
    ++files;
    if (strncmp(entry.file, "openssl_", 8) == 0) producers[0] = 1;
    if (strncmp(entry.file, "gnutls_", 7) == 0) producers[1] = 1;
    if (strncmp(entry.file, "keytool_", 8) == 0) producers[2] = 1;
    if (strncmp(entry.file, "made_", 5) == 0) producers[3] = 1;
  }
  fclose(manifest);
  check_at(
      argc > 1 || (files >= 10 && producers[0] && producers[1] && producers[2] && producers[3]),
      "files of every producer were walked", "manifest");
  return check_summary();
}
