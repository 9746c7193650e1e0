/* SPDX-License-Identifier: Apache-2.0 */
/*
 * PKCS#8 keys and public/private keys through the public headers only, on files made by the
 * openssl tool (the key fixture set): plain and encrypted PKCS#8 (PBES2 with AES-256 and an old
 * RC2-40 PBE), the toolkit's encryption read back by itself and by `openssl pkcs8`, a wrong
 * password, public keys of three types, RSA signatures from `openssl dgst` over SHA-1 and MD5
 * digests, and the pair test; every object and buffer is released again (valgrind checks that).
 * One line is printed per failed check and one summary line; the exit status is non-zero when any
 * check fails.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs8.h"

#include "c_test_support.h"

#ifndef TESSRA_FIXTURE_DIR
#error "TESSRA_FIXTURE_DIR is set by the test build"
#endif

/* Goes unquoted into the shell command that pkcs8() builds, so it must stay free of spaces and
   shell metacharacters. It must also match the password the encrypted fixtures were made with. */
static const char kPassword[] = "tessra-fixture-pass";

/* A file of the key set. */
typedef struct {
  /* Heap memory from read_whole_file, or NULL. Whoever called fixture() frees it with free(). */
  uint8_t* data;
  /* 32 bits wide because the toolkit's calls take their lengths as uint32_t. */
  uint32_t len;
} blob;

/* Reads a file from the keys directory. When the read fails the result stays {NULL, 0}, and the
   caller still gets it. */
static blob fixture(const char* name) {
  blob out = {NULL, 0};
  char path[512];
  snprintf(path, sizeof path, "%s/keys/%s", TESSRA_FIXTURE_DIR, name);
  size_t len = 0;
  out.data = read_whole_file(path, &len);
  if (out.data != NULL) out.len = (uint32_t)len;
  /* A missing file and an empty one both leave the length at 0, so this one check covers both,
     with the file's name as its label. */
  check_that(out.len > 0, name);
  return out;
}

/* Takes the key out of a certificate in two steps, DER to certificate object and certificate to
   key. The caller owns the key and ends it with pki_pubkey_release. */
static pki_pubkey_rec* public_key(const char* cert_name) {
  blob der = fixture(cert_name);
  pki_x509_rec* cert = NULL;
  pki_pubkey_rec* key = NULL;
  check_that(pki_x509_new(NULL, der.data, der.len, &cert) == PKI_SUCCESS, "certificate decodes");
  check_that(pki_pubkey_new_by_x509(cert, &key) == PKI_SUCCESS, "public key from certificate");
  /* The key outlives its certificate. */
  pki_x509_release(&cert);
  /* The DER bytes go as well, so whatever keys() does later with the key runs without its source
     data. */
  free(der.data);
  return key;
}

/* Private counterpart of public_key(): DER to PKCS#8 object to private key, with both sources gone
   before the return. The caller ends the key with pki_privkey_release. */
static pki_privkey_rec* private_key(const char* p8_name) {
  blob der = fixture(p8_name);
  pki_pkcs8key_rec* p8 = NULL;
  pki_privkey_rec* key = NULL;
  check_that(pki_pkcs8key_new(NULL, der.data, der.len, &p8) == PKI_SUCCESS, "PKCS#8 key decodes");
  check_that(pki_privkey_new_by_pkcs8key(p8, &key) == PKI_SUCCESS, "private key from PKCS#8");
  pki_pkcs8key_release(&p8);
  check_that(p8 == NULL, "PKCS#8 release clears the pointer");
  free(der.data);
  return key;
}

/* decrypts `file` with `password` and returns the result code; *out_len gets the DER length. */
static uint32_t decrypt_file(const char* name, const char* password, uint32_t* out_len) {
  blob der = fixture(name);
  pki_data_rec* enc = NULL;
  uint8_t* plain = NULL;
  uint32_t code = pki_pkcs8enckey_new(NULL, der.data, der.len, &enc);
  check_that(code == PKI_SUCCESS, "encrypted key object");
  /* From here the code is the decryption's own; the result of creating the object has already been
     checked and is overwritten. */
  code = pki_pkcs8enckey_decrypt(enc, password, (int32_t)strlen(password), &plain, out_len);
  if (plain != NULL) {
    /* Success alone does not show that the plaintext is right, so the bytes must also decode as a
       PKCS#8 key. */
    pki_pkcs8key_rec* key = NULL;
    check_that(pki_pkcs8key_new(NULL, plain, *out_len, &key) == PKI_SUCCESS,
               "decrypted key decodes");
    pki_pkcs8key_release(&key);
    /* The clear private key is wiped while the buffer is still owned, which has to happen before
       the release below. */
    memset(plain, 0, *out_len);
    pki_pkcs8key_data_release(plain);
  }
  pki_pkcs8enckey_release(&enc);
  check_that(enc == NULL, "encrypted key release clears the pointer");
  free(der.data);
  return code;
}

static void pkcs8(void) {
  blob der = fixture("rsa2048.p8.der");
  pki_pkcs8key_rec* key = NULL;
  check_that(pki_pkcs8key_new(NULL, der.data, der.len, &key) == PKI_SUCCESS, "PKCS#8 key");
  check_that(pki_pkcs8key_check_context(key) == 1, "PKCS#8 key is valid");
  /* Read through a const pointer and not released here, unlike the enc and plain buffers further
     down. */
  const uint8_t* back = NULL;
  uint32_t back_len = 0;
  check_that(pki_pkcs8key_get_der(key, &back, &back_len) == PKI_SUCCESS && back_len == der.len &&
                 memcmp(back, der.data, der.len) == 0,
             "the same bytes back");

  uint8_t* enc = NULL;
  uint32_t enc_len = 0;
  check_that(pki_pkcs8key_encrypt(key, kPassword, (int32_t)strlen(kPassword), &enc, &enc_len) ==
                 PKI_SUCCESS,
             "encrypted");
  /* Reuses enc and enc_len from the successful call. The steps below still need that first result,
     so the refused call must leave both as they were. */
  check_that(pki_pkcs8key_encrypt(key, kPassword, 0, &enc, &enc_len) == PKI_ERROR_INVALID_ARG,
             "an empty password length is refused");

  /* openssl reads the toolkit's encryption. */
  char dir[256];
  check_that(make_temp_dir(dir, sizeof dir, "pki_keys_c_") != NULL, "temporary directory");
  char path[512];
  snprintf(path, sizeof path, "%s/enc.der", dir);
  FILE* file = fopen(path, "wb");
  check_that(file != NULL && enc != NULL && fwrite(enc, 1, enc_len, file) == enc_len, "written");
  /* Closing flushes the buffered bytes; openssl could otherwise read a short file. */
  if (file != NULL) fclose(file);
  char command[1024];
  snprintf(command, sizeof command,
           "openssl pkcs8 -inform DER -in %s -passin pass:%s -out /dev/null 2>/dev/null", path,
           kPassword);
  /* Output and messages are discarded, so the exit status is the whole verdict: 0 means openssl
     could decrypt and parse the key. */
  check_that(system(command) == 0, "openssl pkcs8 decrypts the toolkit's encryption");
  snprintf(command, sizeof command, "rm -rf %s", dir);
  check_that(system(command) == 0, "temporary directory removed");

  /* And the toolkit reads it back. */
  pki_data_rec* enckey = NULL;
  uint8_t* plain = NULL;
  uint32_t plain_len = 0;
  check_that(pki_pkcs8enckey_new(NULL, enc, enc_len, &enckey) == PKI_SUCCESS,
             "encrypted key object");
  check_that(pki_pkcs8enckey_decrypt(enckey, kPassword, (int32_t)strlen(kPassword), &plain,
                                     &plain_len) == PKI_SUCCESS &&
                 plain_len == der.len && memcmp(plain, der.data, der.len) == 0,
             "decrypted to the same PKCS#8 key");
  if (plain != NULL) memset(plain, 0, plain_len);
  pki_pkcs8key_data_release(plain);
  /* Cleared so that the NULL test after the wrong password speaks about that call and not about
     the pointer just released. */
  plain = NULL;
  /* The argument 5 is the length of "wrong"; the 5 in the label is the result code. */
  check_that(
      pki_pkcs8enckey_decrypt(enckey, "wrong", 5, &plain, &plain_len) == PKI_ERROR_WRONG_PASSWORD &&
          plain == NULL,
      "a wrong password gives 5");
  pki_pkcs8enckey_release(&enckey);
  pki_lib_data_release(enc);
  pki_pkcs8key_release(&key);
  check_that(key == NULL, "released");
  free(der.data);

  uint32_t len = 0;
  check_that(decrypt_file("rsa2048.aes256.p8", kPassword, &len) == PKI_SUCCESS, "AES-256 PBES2");
  check_that(decrypt_file("rsa2048.pbe-sha1-rc2-40.p8", kPassword, &len) == PKI_SUCCESS,
             "RC2-40 PBE");
  /* RC4 is a stream cipher without padding, so a wrong key cannot show up as a padding error. The
     mistake has to be noticed from the decrypted bytes. */
  check_that(decrypt_file("rsa2048.pbe-sha1-rc4-128.p8", "wrong", &len) == PKI_ERROR_WRONG_PASSWORD,
             "RC4 under a wrong password gives 5");
}

static void keys(void) {
  pki_pubkey_rec* rsa = public_key("rsa2048.crt.der");
  pki_pubkey_rec* ec = public_key("ec256.crt.der");
  pki_pubkey_rec* ed = public_key("ed25519.crt.der");
  uint32_t type = 0;
  check_that(pki_pubkey_get_keytype(rsa, &type) == PKI_SUCCESS && type == PKI_KEY_TYPE_RSA, "RSA");
  check_that(pki_pubkey_get_keytype(ec, &type) == PKI_SUCCESS && type == PKI_KEY_TYPE_EC, "EC");
  check_that(pki_pubkey_get_keytype(ed, &type) == PKI_SUCCESS && type == PKI_KEY_TYPE_OTHER,
             "Ed25519 is another type");
  const uint8_t* value = NULL;
  uint32_t value_len = 0;
  /* 270 is the DER size for a 2048-bit modulus and exponent 65537: 4 bytes of SEQUENCE header, 4 +
     257 for the modulus with its leading zero byte, and 2 + 3 for the exponent. 0x30 is the
     SEQUENCE tag. */
  check_that(pki_pubkey_get_keydata(rsa, &value, &value_len) == PKI_SUCCESS && value_len == 270 &&
                 value[0] == 0x30,
             "RSAPublicKey value");

  blob sha1 = fixture("msg.sha1");
  blob md5 = fixture("msg.md5");
  blob sig1 = fixture("msg.rsa2048.sha1.sig");
  blob sig5 = fixture("msg.rsa2048.md5.sig");
  /* Neither 0 nor 1, so the first check cannot pass unless the call stores a verdict. */
  uint8_t ok = 7;
  check_that(pki_pubkey_signature_verify(rsa, sha1.data, sha1.len, PKI_DIGEST_SHA1, sig1.data,
                                         sig1.len, &ok) == PKI_SUCCESS &&
                 ok == 1,
             "SHA-1 signature verifies");
  check_that(pki_pubkey_signature_verify(rsa, md5.data, md5.len, PKI_DIGEST_MD5, sig5.data,
                                         sig5.len, &ok) == PKI_SUCCESS &&
                 ok == 1,
             "MD5 signature verifies");
  /* Changes the signature in place, so the check of the intact one has to come earlier. ok still
     holds 1 here, and the 0 expected next must therefore be written by the call. */
  sig1.data[10] ^= 1;
  check_that(pki_pubkey_signature_verify(rsa, sha1.data, sha1.len, PKI_DIGEST_SHA1, sig1.data,
                                         sig1.len, &ok) == PKI_ERROR_FAILURE &&
                 ok == 0,
             "a flipped bit does not");
  /* The key type is refused with a code of its own, different from the PKI_ERROR_FAILURE of a
     signature that does not match. The altered signature therefore does not matter here. */
  check_that(pki_pubkey_signature_verify(ec, sha1.data, sha1.len, PKI_DIGEST_SHA1, sig1.data,
                                         sig1.len, &ok) == PKI_ERROR_DECODE,
             "EC keys check no RSA signatures");

  pki_privkey_rec* rsa_priv = private_key("rsa2048.p8.der");
  pki_privkey_rec* ed_priv = private_key("ed25519.p8.der");
  /* The expected values run 1, 0, 1, 0 after this 7, so a value left over from the previous call
     never satisfies the next check. */
  uint8_t pair = 7;
  check_that(pki_pubkey_privkey_is_pair(rsa, rsa_priv, &pair) == PKI_SUCCESS && pair == 1,
             "RSA pair");
  /* A mismatch is an answer and not an error: the call succeeds and stores 0, whereas a failed
     signature check returns PKI_ERROR_FAILURE. */
  check_that(pki_pubkey_privkey_is_pair(ec, rsa_priv, &pair) == PKI_SUCCESS && pair == 0,
             "RSA key against an EC certificate");
  check_that(pki_pubkey_privkey_is_pair(ed, ed_priv, &pair) == PKI_SUCCESS && pair == 1,
             "Ed25519 pair");
  check_that(pki_pubkey_privkey_is_pair(rsa, ed_priv, &pair) == PKI_SUCCESS && pair == 0,
             "Ed25519 key against an RSA certificate");

  blob der = fixture("rsa2048.crt.der");
  pki_x509_rec* cert = NULL;
  check_that(pki_x509_new(NULL, der.data, der.len, &cert) == PKI_SUCCESS, "certificate");
  /* The key comes from this very certificate file, and the expected result is still
     PKI_ERROR_FAILURE. A missing key object has a separate code, checked next. */
  check_that(pki_x509_verify_by_pubkey(cert, rsa) == PKI_ERROR_FAILURE,
             "verify by key: unsupported");
  check_that(pki_x509_verify_by_pubkey(cert, NULL) == PKI_ERROR_INVALID_OBJECT, "no key object");
  pki_x509_release(&cert);

  free(der.data);
  free(sha1.data);
  free(md5.data);
  free(sig1.data);
  free(sig5.data);
  pki_privkey_release(&rsa_priv);
  pki_privkey_release(&ed_priv);
  check_that(rsa_priv == NULL && ed_priv == NULL, "private keys released");
  pki_pubkey_release(&rsa);
  pki_pubkey_release(&ec);
  pki_pubkey_release(&ed);
  check_that(rsa == NULL && ec == NULL && ed == NULL, "public keys released");
}

int main(void) {
  /* Starts as its own address, a non-NULL value, so the check below proves that pki_context_new
     itself stored NULL. */
  pki_context context = &context;
  pki_lib_init();
  check_that(pki_context_new(&context) == PKI_SUCCESS && context == NULL, "context");
  pkcs8();
  keys();
  pki_context_release(context);
  printf("%d checks, %d failed\n", g_checks, g_failures);
  /* Returns 1 and not the count, since an exit status keeps only 8 bits and 256 failures would
     read as 0. */
  return g_failures == 0 ? 0 : 1;
}
