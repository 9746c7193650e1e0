/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Cipher lists, trust anchors, credentials from files and certificate copies, used from C
 * through the public headers only. The files are the fixture set "tls", made once per build by
 * the openssl CLI and copied into a temporary directory that the program removes; the device
 * directories lie below it too. One line is printed per failed check and a closing count; any
 * failure makes the exit status non-zero.
 */
#define _XOPEN_SOURCE 700

#include <android/log.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_test_support.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"

#define check check_that

/* Lines of the library are not needed here; they are dropped rather than printed. */
static void drop_line(const struct __android_logger_data* data, const char* message) {
  (void)data;
  (void)message;
}

static char g_dir[64];

/* path returns g_dir/name in a static buffer of its own per slot. */
static const char* path(int slot, const char* name) {
  static char buffers[8][160];
  snprintf(buffers[slot], sizeof buffers[slot], "%s/%s", g_dir, name);
  return buffers[slot];
}

static int shell(const char* command) {
  char line[1024];
  snprintf(line, sizeof line, "cd '%s' && %s >/dev/null 2>&1", g_dir, command);
  return system(line) == 0;
}

static int right_password(char* buffer, int size, int rwflag, void* userdata) {
  const char* password = (const char*)userdata;
  int length = (int)strlen(password);
  (void)rwflag;
  if (length > size) return -1;
  memcpy(buffer, password, (size_t)length);
  return length;
}

int main(void) {
  sec_ssl_ctx_rec* client;
  sec_ssl_ctx_rec* server;
  char hashed[96];
  const uint32_t good_ids[] = {19, 18, 25};
  const uint32_t bad_ids[] = {18, 27};
  uint8_t der[] = {0x30, 0x03, 0x02, 0x01, 0x07};
  sec_ssl_cert cert;
  uint8_t out[8];
  uint32_t room;
  char password[] = "c program password";
  char wrong[] = "not the password";

  __android_log_set_logger(drop_line);
  if (make_temp_dir(g_dir, sizeof g_dir, "tessra-c-") == NULL) return 1;
  setenv("TESSRA_DEVICE_ROOT", g_dir, 1);

  /* A self-signed CA of the fixture set "tls" (made once per build), as PEM, DER, its key plain
   * and as encrypted PKCS#8 DER. */
  check(shell("for f in pem der key p8; do cp \"" TESSRA_FIXTURE_DIR
              "/tls/c_ca.$f\" ca.$f || exit 1; "
              "done") &&
            shell("mkdir -p dir system/etc/security/cacerts_supl"),
        "material copied from the fixtures");
  snprintf(hashed, sizeof hashed, "%s",
           "cp ca.pem dir/$(openssl x509 -noout -subject_hash_old -in ca.pem).0");
  check(shell(hashed), "hashed directory");

  client = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 1);
  server = sec_ssl_ctx_new(sec_sslv23_server_method(), 2, 0);
  check(client != NULL && server != NULL, "contexts");
  if (client == NULL || server == NULL) return 1;

  check(sec_ssl_ctx_set_cipher_list(client, good_ids, 3) == 1, "cipher list of AES suites");
  check(sec_ssl_ctx_set_cipher_list(client, bad_ids, 2) == 0, "cipher id 27 refused");

  check(sec_ssl_ctx_load_verify_locations(client, path(0, "ca.pem"), NULL) == 0, "PEM CA file");
  check(sec_ssl_ctx_load_verify_locations(client, path(0, "ca.der"), NULL) == 0, "DER CA file");
  check(sec_ssl_ctx_load_verify_locations(client, path(0, "ca.key"), path(1, "dir")) ==
            SEC_SSL_ERR_BAD_FILE,
        "a key file is no CA file");
  check(sec_ssl_ctx_load_verify_locations(client, NULL, path(1, "dir")) == 0, "CA directory");
  check(sec_ssl_ctx_load_verify_locations(client, NULL, NULL) == SEC_ERROR_NULL_PTR,
        "no file and no directory");
  check(sec_ssl_ctx_load_verify_locations(server, path(0, "ca.pem"), path(1, "dir")) == 0,
        "server CA names");

  check(sec_ssl_ctx_use_certificate_file(server, path(0, "ca.pem"), SEC_SSL_FILETYPE_PEM) == 0,
        "certificate file");
  check(sec_ssl_ctx_use_certificate_file(server, path(0, "missing.pem"), 0) == SEC_SSL_ERR_NO_FILE,
        "missing certificate file");
  sec_ssl_ctx_set_default_passwd_cb(server, right_password);
  sec_ssl_ctx_set_default_passwd_cb_userdata(server, wrong);
  check(sec_ssl_ctx_use_privatekey_file(server, path(0, "ca.p8"), SEC_SSL_FILETYPE_DER) ==
            SEC_SSL_ERR_BAD_KEY,
        "wrong password");
  sec_ssl_ctx_set_default_passwd_cb_userdata(server, password);
  check(sec_ssl_ctx_use_privatekey_file(server, path(0, "ca.p8"), SEC_SSL_FILETYPE_DER) == 0,
        "encrypted PKCS#8 key");
  check(sec_ssl_ctx_use_privatekey_file(server, path(0, "ca.key"), 2) == SEC_SSL_ERR_INVALID_PARAM,
        "file type 2");

  cert.len = sizeof der;
  cert.data = der;
  room = 2;
  check(sec_ssl_extract_cert(&cert, out, &room) == SEC_SSL_ERR_BUFFER_TOO_SMALL && room == 5,
        "too small a room");
  room = sizeof out;
  check(sec_ssl_extract_cert(&cert, out, &room) == 0 && room == 5 && memcmp(out, der, 5) == 0,
        "certificate copied");

  sec_ssl_ctx_free(server);
  sec_ssl_ctx_free(client);
  {
    char remove[128];
    snprintf(remove, sizeof remove, "rm -rf '%s'", g_dir);
    check(system(remove) == 0, "temporary directory removed");
  }
  return check_summary();
}
