// SPDX-License-Identifier: Apache-2.0
// PKCS#8 key objects and encrypted keys: every private-key form the toolkit takes, the exact bytes
// back, the designed encryption read by `openssl pkcs8`, and decryption of what `openssl pkcs8
// -topk8` writes under every scheme, old ones included, with wrong passwords told apart from bad
// data whatever OpenSSL's error queue held before.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "key_fixtures.h"
#include "pki.h"
#include "pki_pkcs8.h"
#include "shell.h"
#include "temp_dir.h"

namespace {

using namespace tessra::test;
using namespace tessra::test::keys;

Bytes encrypt(pki_pkcs8key_rec* key, const char* password, int32_t len) {
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  EXPECT_EQ(pki_pkcs8key_encrypt(key, password, len, &out, &out_len), PKI_SUCCESS);
  const BufferPtr owned(out);
  return out == nullptr ? Bytes{} : Bytes(out, out + out_len);
}

TEST(Pkcs8Key, EveryPrivateKeyFormGivesItsOwnBytesBack) {
  const char* const kFiles[] = {
      "rsa1024.p8.der", "rsa2048.p8.der", "rsa4096.p8.der", "rsa2048.trad.der", "dsa.p8.der",
      "dsa.trad.der",   "ec256.p8.der",   "ec256.trad.der", "ec384.p8.der",     "ed25519.p8.der",
      "ed448.p8.der",   "rsapss.p8.der",  "dh.p8.der",      "other2048.p8.der"};
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    const Bytes der = file(name);
    const Pkcs8KeyPtr key = pkcs8_key(der);
    ASSERT_TRUE(key);
    EXPECT_EQ(pki_pkcs8key_check_context(key.get()), 1u);
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(pki_pkcs8key_get_der(key.get(), &data, &len), PKI_SUCCESS);
    EXPECT_EQ(Bytes(data, data + len), der);
    EXPECT_EQ(data, key->data);  // borrowed
    // Each address alone.
    len = 0;
    EXPECT_EQ(pki_pkcs8key_get_der(key.get(), nullptr, &len), PKI_SUCCESS);
    EXPECT_EQ(len, der.size());
    EXPECT_EQ(pki_pkcs8key_get_der(key.get(), nullptr, nullptr), PKI_SUCCESS);
    // Without an output address the bytes are only tested.
    EXPECT_EQ(pki_pkcs8key_new(nullptr, der.data(), size32(der), nullptr), PKI_SUCCESS);
  }
  // The traditional form holds the same key as the PKCS#8 one.
  const Pkcs8KeyPtr traditional = pkcs8_key(file("rsa2048.trad.der"));
  ASSERT_TRUE(traditional);
  EXPECT_EQ(p8_der(traditional.get()), file("rsa2048.p8.der"));
}

TEST(Pkcs8Key, WhatIsNotAPrivateKeyIsRefused) {
  const Bytes p8 = file("rsa2048.p8.der");
  const Bytes truncated(p8.begin(), p8.begin() + static_cast<long>(p8.size() / 2));
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x07};
  struct Case {
    const char* what;
    Bytes der;
  };
  const Case kCases[] = {
      {"a certificate", file("rsa2048.crt.der")},
      {"an encrypted key", file("rsa2048.aes256.p8")},
      {"half a key", truncated},
      {"a sequence of one integer", garbage},
      {"a public key", file("dh.pub.der")},
  };
  // A caller's queued error stays where it was, and the decoder's own are dropped.
  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, 42);
  const unsigned long callers = ERR_peek_last_error();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto* sentinel = reinterpret_cast<pki_pkcs8key_rec*>(0x10);
    pki_pkcs8key_rec* out = sentinel;
    EXPECT_EQ(pki_pkcs8key_new(nullptr, c.der.data(), size32(c.der), &out), PKI_ERROR_DECODE);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(pki_pkcs8key_new(nullptr, c.der.data(), size32(c.der), nullptr), PKI_ERROR_DECODE);
    EXPECT_EQ(ERR_peek_error(), callers);
    EXPECT_EQ(ERR_peek_last_error(), callers);
  }
  ERR_clear_error();
  pki_pkcs8key_rec* out = nullptr;
  EXPECT_EQ(pki_pkcs8key_new(nullptr, nullptr, 10, &out), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pkcs8key_new(nullptr, p8.data(), 0, &out), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(out, nullptr);
}

TEST(Pkcs8Key, InvalidObjectsAndRelease) {
  pki_pkcs8key_rec empty{};
  EXPECT_EQ(pki_pkcs8key_check_context(nullptr), 0u);
  EXPECT_EQ(pki_pkcs8key_check_context(&empty), 0u);
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(pki_pkcs8key_get_der(nullptr, &data, &len), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_pkcs8key_get_der(&empty, &data, &len), PKI_ERROR_INVALID_OBJECT);
  uint8_t* out = nullptr;
  EXPECT_EQ(pki_pkcs8key_encrypt(&empty, kPassword, kPasswordLen, &out, &len),
            PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(out, nullptr);

  // A key object with bytes but no key info is not valid either.
  const Pkcs8KeyPtr key = pkcs8_key(file("ec256.p8.der"));
  ASSERT_TRUE(key);
  pki_pkcs8key_rec partial = *key;
  partial.p8_info = nullptr;
  EXPECT_EQ(pki_pkcs8key_check_context(&partial), 0u);
  partial = *key;
  partial.len = 0;
  EXPECT_EQ(pki_pkcs8key_check_context(&partial), 0u);

  pki_pkcs8key_rec* raw = nullptr;
  pki_pkcs8key_release(&raw);
  pki_pkcs8key_release(nullptr);
  const Bytes der = file("ec256.p8.der");
  ASSERT_EQ(pki_pkcs8key_new(nullptr, der.data(), size32(der), &raw), PKI_SUCCESS);
  pki_pkcs8key_release(&raw);
  EXPECT_EQ(raw, nullptr);
}

// The parameters of an encryption by the toolkit: the designed scheme, salt and iterations.
void expect_designed_scheme(const Bytes& der) {
  const unsigned char* cursor = der.data();
  X509_SIG* sig = d2i_X509_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(cursor, der.data() + der.size());
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
  ASSERT_EQ(ptype, V_ASN1_SEQUENCE);
  PBEPARAM* param = static_cast<PBEPARAM*>(
      ASN1_item_unpack(static_cast<const ASN1_STRING*>(pval), ASN1_ITEM_rptr(PBEPARAM)));
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(ASN1_STRING_length(param->salt), 8);
  EXPECT_EQ(ASN1_INTEGER_get(param->iter), 2048);
  PBEPARAM_free(param);
  X509_SIG_free(sig);
}

TEST(Pkcs8Key, EncryptionRoundTripsWithTheDesignedScheme) {
  for (const char* kind : {"rsa2048", "ec256", "dsa", "ed25519", "rsa2048.trad"}) {
    SCOPED_TRACE(kind);
    const std::string name = std::string(kind) + (std::strchr(kind, '.') ? ".der" : ".p8.der");
    const Pkcs8KeyPtr key = pkcs8_key(file(name));
    ASSERT_TRUE(key);
    const Bytes first = encrypt(key.get(), kPassword, kPasswordLen);
    const Bytes second = encrypt(key.get(), kPassword, kPasswordLen);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);  // a fresh random salt each time
    expect_designed_scheme(first);

    uint32_t code = 99;
    const Bytes plain = decrypt(first, kPassword, kPasswordLen, &code);
    ASSERT_EQ(code, PKI_SUCCESS);
    const Pkcs8KeyPtr again = pkcs8_key(plain);
    ASSERT_TRUE(again);
    EXPECT_EQ(p8_der(again.get()), p8_der(key.get()));
    EXPECT_EQ(plain, p8_der(key.get()));
  }
}

TEST(Pkcs8Key, EncryptionArguments) {
  const Pkcs8KeyPtr key = pkcs8_key(file("ec256.p8.der"));
  ASSERT_TRUE(key);
  uint8_t sentinel = 0;
  uint8_t* out = &sentinel;
  uint32_t len = 77;
  struct Case {
    const char* password;
    int32_t len;
  };
  const Case kRefused[] = {{nullptr, 4}, {kPassword, 0}, {"", -1}, {kPassword, -2}};
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(pki_pkcs8key_encrypt(key.get(), c.password, c.len, &out, &len),
              PKI_ERROR_INVALID_ARG);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(len, 77u);
  }
  // -1 takes the text up to its terminator: the key decrypts with the explicit length.
  uint32_t code = 99;
  decrypt(encrypt(key.get(), kPassword, -1), kPassword, kPasswordLen, &code);
  EXPECT_EQ(code, PKI_SUCCESS);
  // Without addresses the encryption runs and nothing is handed out; with a length only, the
  // length is stored.
  EXPECT_EQ(pki_pkcs8key_encrypt(key.get(), kPassword, kPasswordLen, nullptr, nullptr),
            PKI_SUCCESS);
  EXPECT_EQ(pki_pkcs8key_encrypt(key.get(), kPassword, kPasswordLen, nullptr, &len), PKI_SUCCESS);
  EXPECT_EQ(len, encrypt(key.get(), kPassword, kPasswordLen).size());
  // Password bytes are bytes: a NUL inside counts when a length says so.
  const char kWithNul[] = {'a', '\0', 'b'};
  const Bytes enc = encrypt(key.get(), kWithNul, 3);
  decrypt(enc, kWithNul, 3, &code);
  EXPECT_EQ(code, PKI_SUCCESS);
  decrypt(enc, kWithNul, 1, &code);
  EXPECT_EQ(code, PKI_ERROR_WRONG_PASSWORD);
}

TEST(Pkcs8Key, OpensslReadsWhatTheToolkitEncrypts) {
  const TempDir dir;
  for (const char* kind : {"rsa2048", "ec256", "ed25519"}) {
    SCOPED_TRACE(kind);
    const Bytes p8 = file(std::string(kind) + ".p8.der");
    const Pkcs8KeyPtr key = pkcs8_key(p8);
    ASSERT_TRUE(key);
    const Bytes enc = encrypt(key.get(), kPassword, kPasswordLen);
    const std::string in =
        dir.write(std::string(kind) + ".enc", std::string(enc.begin(), enc.end()));
    const std::string out = dir.file(std::string(kind) + ".out");
    run_ok("openssl pkcs8 -inform DER -in " + shell_quote(in) + " -passin pass:" + kPassword +
           " -outform DER -out " + shell_quote(out) + " 2>&1");
    // openssl writes the key out in its traditional form where there is one.
    const std::string plain = read_file(out);
    const Pkcs8KeyPtr back = pkcs8_key(Bytes(plain.begin(), plain.end()));
    ASSERT_TRUE(back);
    EXPECT_EQ(p8_der(back.get()), p8);
    // And openssl refuses it under another password.
    EXPECT_NE(run("openssl pkcs8 -inform DER -in " + shell_quote(in) +
                  " -passin pass:wrong -outform DER -out " + shell_quote(out) + " 2>&1")
                  .exit_code,
              0);
  }
}

// Every scheme `openssl pkcs8 -topk8` writes: PKCS#5 v2 with AES and triple DES, PKCS#12 PBEs
// with triple and double DES, and the old RC2, RC4 and single-DES ones from the legacy provider.
struct Encrypted {
  const char* file;
  const char* plain;
};
constexpr Encrypted kEncrypted[] = {
    {"rsa2048.aes256.p8", "rsa2048.p8.der"},
    {"rsa2048.aes128.p8", "rsa2048.p8.der"},
    {"rsa2048.des3.p8", "rsa2048.p8.der"},
    {"rsa2048.pbe-sha1-3des.p8", "rsa2048.p8.der"},
    {"rsa2048.pbe-sha1-2des.p8", "rsa2048.p8.der"},
    {"rsa2048.pbe-sha1-rc2-40.p8", "rsa2048.p8.der"},
    {"rsa2048.pbe-sha1-rc2-128.p8", "rsa2048.p8.der"},
    {"rsa2048.pbe-sha1-rc4-40.p8", "rsa2048.p8.der"},
    {"rsa2048.pbe-sha1-rc4-128.p8", "rsa2048.p8.der"},
    {"rsa2048.pbe-md5-des.p8", "rsa2048.p8.der"},
    {"ec256.aes256.p8", "ec256.p8.der"},
    {"ed25519.aes256.p8", "ed25519.p8.der"},
    {"dsa.pbe-sha1-3des.p8", "dsa.p8.der"},
};

TEST(Pkcs8EncKey, DecryptsEverySchemeOfOpensslPkcs8) {
  for (const Encrypted& c : kEncrypted) {
    SCOPED_TRACE(c.file);
    uint32_t code = 99;
    const Bytes plain = decrypt(file(c.file), kPassword, kPasswordLen, &code);
    EXPECT_EQ(code, PKI_SUCCESS);
    EXPECT_EQ(plain, file(c.plain));
    // The legacy provider was there for the decryption only.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
  }
  // The decryption agrees with openssl's own.
  uint32_t code = 99;
  EXPECT_EQ(decrypt(file("rsa2048.aes256.p8"), kPassword, kPasswordLen, &code),
            file("rsa2048.plain.p8"));
}

TEST(Pkcs8EncKey, WrongPasswordsOfEverySchemeGiveFiveAndNothing) {
  for (const Encrypted& c : kEncrypted) {
    SCOPED_TRACE(c.file);
    for (const char* wrong : {"tessra-fixture-pasS", "x", "tessra-fixture-pass "}) {
      SCOPED_TRACE(wrong);
      const EncKeyPtr enc = enc_key(file(c.file));
      uint8_t sentinel = 0;
      uint8_t* out = &sentinel;
      uint32_t len = 77;
      EXPECT_EQ(pki_pkcs8enckey_decrypt(enc.get(), wrong, static_cast<int32_t>(std::strlen(wrong)),
                                        &out, &len),
                PKI_ERROR_WRONG_PASSWORD);
      EXPECT_EQ(out, &sentinel);
      EXPECT_EQ(len, 77u);
    }
  }
}

// A right password stays right when the plaintext carries bytes after the key. The recipe made
// the file's last block again, after the encryption, so that it decrypts to the Ed25519 key
// (PBES2, PBKDF2-HMAC-SHA256, DES-EDE3-CBC), seven more bytes and valid padding, and checked that
// `openssl pkcs8` takes the key from it. The key comes back as OpenSSL reads it, without them.
TEST(Pkcs8EncKey, BytesAfterTheKeyAreIgnoredAsOpensslIgnoresThem) {
  const Bytes der = file("ed25519.des3.trailing.p8");
  uint32_t code = 99;
  const Bytes plain = decrypt(der, kPassword, kPasswordLen, &code);
  EXPECT_EQ(code, PKI_SUCCESS);
  EXPECT_EQ(plain, file("ed25519.trailing.decrypted.der"));  // what openssl pkcs8 gave
  EXPECT_EQ(plain, file("ed25519.p8.der"));
  const Pkcs8KeyPtr key = pkcs8_key(plain);
  ASSERT_TRUE(key);
  EXPECT_EQ(p8_der(key.get()), file("ed25519.p8.der"));
  // The file before its last block was made again decrypts to the same key.
  EXPECT_EQ(decrypt(file("ed25519.des3.p8"), kPassword, kPasswordLen, &code), plain);
  // A wrong password is still one: its plaintext is no key (or does not even unpad).
  for (const char* wrong : {"tessra-fixture-pasS", "x"}) {
    SCOPED_TRACE(wrong);
    EXPECT_TRUE(decrypt(der, wrong, static_cast<int32_t>(std::strlen(wrong)), &code).empty());
    EXPECT_EQ(code, PKI_ERROR_WRONG_PASSWORD);
  }
}

TEST(Pkcs8EncKey, TheErrorQueueNeitherDecidesNorLosesTheCallersErrors) {
  const Bytes enc = file("rsa2048.aes256.p8");
  ERR_clear_error();
  // A stale "final block" error before a right password: success, and the error stays queued.
  ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PKCS12_CIPHERFINAL_ERROR);
  const unsigned long stale = ERR_peek_last_error();
  uint32_t code = 99;
  decrypt(enc, kPassword, kPasswordLen, &code);
  EXPECT_EQ(code, PKI_SUCCESS);
  EXPECT_EQ(ERR_peek_error(), stale);
  EXPECT_EQ(ERR_peek_last_error(), stale);
  // A wrong password behind an unrelated error: five, and only the caller's error is left.
  decrypt(enc, "wrong", 5, &code);
  EXPECT_EQ(code, PKI_ERROR_WRONG_PASSWORD);
  EXPECT_EQ(ERR_get_error(), stale);
  EXPECT_EQ(ERR_get_error(), 0u);
  // On an empty queue: five, and the queue stays empty.
  decrypt(enc, "wrong", 5, &code);
  EXPECT_EQ(code, PKI_ERROR_WRONG_PASSWORD);
  EXPECT_EQ(ERR_peek_error(), 0u);
  decrypt(file("rsa2048.pbe-sha1-rc2-40.p8"), "wrong", 5, &code);
  EXPECT_EQ(code, PKI_ERROR_WRONG_PASSWORD);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Pkcs8EncKey, BrokenContainers) {
  const Bytes good = file("rsa2048.aes256.p8");
  // The last ciphertext byte: the padding no longer decrypts under the right password.
  ASSERT_GT(good.size(), 16u);
  Bytes last = good;
  last[good.size() - 1] ^= 0x01;
  // The encryption scheme's object identifier (PBES2, 1.2.840.113549.1.5.13) made unknown.
  Bytes scheme = good;
  const uint8_t kPbes2[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0d};
  auto at = std::search(scheme.begin(), scheme.end(), std::begin(kPbes2), std::end(kPbes2));
  ASSERT_NE(at, scheme.end());
  at[8] = 0x7f;
  const Bytes truncated(good.begin(), good.end() - 9);
  struct Case {
    const char* what;
    Bytes der;
    uint32_t code;
  };
  const Case kCases[] = {
      {"a flipped last byte", last, PKI_ERROR_WRONG_PASSWORD},
      {"an unknown scheme", scheme, PKI_ERROR_DECODE},
      {"a truncated container", truncated, PKI_ERROR_DECODE},
      {"a plain key", file("rsa2048.p8.der"), PKI_ERROR_DECODE},
      {"a certificate", file("rsa2048.crt.der"), PKI_ERROR_DECODE},
      {"one byte", Bytes{0x30}, PKI_ERROR_DECODE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    uint32_t code = 99;
    EXPECT_EQ(decrypt(c.der, kPassword, kPasswordLen, &code), Bytes{});
    EXPECT_EQ(code, c.code);
  }
}

TEST(Pkcs8EncKey, ObjectsAndArguments) {
  const Bytes der = file("rsa2048.des3.p8");
  pki_data_rec* raw = nullptr;
  EXPECT_EQ(pki_pkcs8enckey_new(nullptr, nullptr, 4, &raw), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pkcs8enckey_new(nullptr, der.data(), 0, &raw), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pkcs8enckey_new(nullptr, der.data(), size32(der), nullptr), PKI_SUCCESS);
  EXPECT_EQ(raw, nullptr);
  // Any bytes make an object; they are examined only by a decryption.
  const uint8_t kAny[] = {1, 2, 3};
  ASSERT_EQ(pki_pkcs8enckey_new(nullptr, kAny, sizeof kAny, &raw), PKI_SUCCESS);
  pki_pkcs8enckey_release(&raw);
  EXPECT_EQ(raw, nullptr);
  pki_pkcs8enckey_release(&raw);
  pki_pkcs8enckey_release(nullptr);

  const EncKeyPtr enc = enc_key(der);
  ASSERT_TRUE(enc);
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(pki_pkcs8enckey_get_der(enc.get(), &data, &len), PKI_SUCCESS);
  EXPECT_EQ(Bytes(data, data + len), der);
  EXPECT_NE(data, der.data());  // the object's own copy

  // Only a length: stored, no buffer.
  len = 0;
  EXPECT_EQ(pki_pkcs8enckey_decrypt(enc.get(), kPassword, kPasswordLen, nullptr, &len),
            PKI_SUCCESS);
  EXPECT_EQ(len, file("rsa2048.p8.der").size());
  // Neither: nothing is decrypted, so even a wrong password passes.
  EXPECT_EQ(pki_pkcs8enckey_decrypt(enc.get(), "wrong", 5, nullptr, nullptr), PKI_SUCCESS);
  uint8_t* out = nullptr;
  EXPECT_EQ(pki_pkcs8enckey_decrypt(enc.get(), nullptr, 3, &out, &len), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pkcs8enckey_decrypt(enc.get(), kPassword, 0, &out, &len), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pkcs8enckey_decrypt(enc.get(), kPassword, -3, &out, &len), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(out, nullptr);
  uint32_t code = 99;
  EXPECT_EQ(decrypt(der, kPassword, -1, &code), file("rsa2048.p8.der"));

  pki_data_rec empty{};
  EXPECT_EQ(pki_pkcs8enckey_get_der(&empty, &data, &len), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_pkcs8enckey_get_der(nullptr, &data, &len), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_pkcs8enckey_decrypt(&empty, kPassword, kPasswordLen, &out, &len),
            PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_pkcs8enckey_decrypt(nullptr, kPassword, kPasswordLen, &out, &len),
            PKI_ERROR_INVALID_OBJECT);
}

}  // namespace
