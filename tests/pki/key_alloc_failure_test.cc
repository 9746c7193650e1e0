// SPDX-License-Identifier: Apache-2.0
// Out of memory in the key families: the toolkit's own allocations fail through OpenSSL's
// allocator hooks, installed before OpenSSL allocates anything in this program. Each failure gives
// PKI_ERROR_NO_MEMORY, writes no output and leaks nothing (the sanitizer build checks the last
// part); the same call succeeds once memory is back.

#include <gtest/gtest.h>

#include "failing_allocations.h"
#include "key_fixtures.h"
#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs8.h"

namespace {

using namespace tessra::test::keys;
using namespace tessra::test::oom;

// Makes a chosen toolkit allocation return null during one call, then checks the error code and
// that the outputs still hold the values set before it. Input objects are built before the
// FailingAllocations guard, and retries run after its scope ends, since their own allocations
// would fail while it lives. The other tests mean nothing without the hooks, so their installation
// is checked by itself.
TEST(KeysOutOfMemory, HooksAreInstalled) { ASSERT_TRUE(kHooksInstalled); }

TEST(KeysOutOfMemory, Pkcs8KeyObjects) {
  const Bytes der = file("rsa2048.p8.der");
  // With 0 the first allocation fails; with 1 that one succeeds and the second fails, which leaves
  // a half-built object for the call to clean up.
  for (int skip : {0, 1}) {  // the record, then the copy of the bytes
    SCOPED_TRACE(skip);
    // An address that is only compared, never followed. Unlike null, it shows a call that clears
    // its output on failure.
    auto* sentinel = reinterpret_cast<pki_pkcs8key_rec*>(0x10);
    pki_pkcs8key_rec* out = sentinel;
    FailingAllocations oom(skip);
    EXPECT_EQ(pki_pkcs8key_new(nullptr, der.data(), size32(der), &out), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(out, sentinel);
    // Exactly one failure means that the call gave up at once, and for skip 1 that it did reach a
    // second allocation.
    EXPECT_EQ(oom.failed(), 1);
  }
  for (int skip : {0, 1}) {  // the encrypted key's record, then its bytes
    SCOPED_TRACE(skip);
    pki_data_rec* out = nullptr;
    FailingAllocations oom(skip);
    EXPECT_EQ(pki_pkcs8enckey_new(nullptr, der.data(), size32(der), &out), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(oom.failed(), 1);
  }
}

TEST(KeysOutOfMemory, EncryptAndDecrypt) {
  // Made before any guard is alive, as this needs toolkit memory too.
  const Pkcs8KeyPtr key = pkcs8_key(file("ec256.p8.der"));
  ASSERT_TRUE(key);
  uint8_t sentinel = 0;
  uint8_t* out = &sentinel;
  uint32_t len = 77;
  {
    FailingAllocations oom;
    EXPECT_EQ(pki_pkcs8key_encrypt(key.get(), kPassword, kPasswordLen, &out, &len),
              PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(oom.failed(), 1);
  }
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(len, 77u);

  // Two encryption schemes, so that running out of memory is checked for each.
  for (const char* name : {"rsa2048.aes256.p8", "rsa2048.pbe-sha1-rc2-40.p8"}) {
    SCOPED_TRACE(name);
    const EncKeyPtr enc = enc_key(file(name));
    ASSERT_TRUE(enc);
    len = 77;
    {
      FailingAllocations oom;
      EXPECT_EQ(pki_pkcs8enckey_decrypt(enc.get(), kPassword, kPasswordLen, &out, &len),
                PKI_ERROR_NO_MEMORY);
      EXPECT_EQ(oom.failed(), 1);
    }
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(len, 77u);
    // The same enc object is used again, so the failed attempt must have left it intact.
    uint8_t* plain = nullptr;
    uint32_t plain_len = 0;
    EXPECT_EQ(pki_pkcs8enckey_decrypt(enc.get(), kPassword, kPasswordLen, &plain, &plain_len),
              PKI_SUCCESS);
    pki_pkcs8key_data_release(plain);
  }
}

TEST(KeysOutOfMemory, PublicKeys) {
  const CertPtr certificate = cert(file("rsa2048.crt.der"));
  ASSERT_TRUE(certificate);
  auto* sentinel = reinterpret_cast<pki_pubkey_rec*>(0x10);
  pki_pubkey_rec* out = sentinel;
  {
    FailingAllocations oom;
    EXPECT_EQ(pki_pubkey_new_by_x509(certificate.get(), &out), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(oom.failed(), 1);
  }
  EXPECT_EQ(out, sentinel);

  const PubkeyPtr key = public_key("rsa2048");
  ASSERT_TRUE(key);
  const uint8_t marker = 0;
  const uint8_t* data = &marker;
  uint32_t len = 77;
  {
    FailingAllocations oom;
    EXPECT_EQ(pki_pubkey_get_keydata(key.get(), &data, &len), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(oom.failed(), 1);
  }
  EXPECT_EQ(data, &marker);
  EXPECT_EQ(len, 77u);
  // A failed build must leave the cache empty, or the next call would hand out an unfinished
  // buffer.
  EXPECT_EQ(key->key_data, nullptr);  // nothing cached
  EXPECT_EQ(pki_pubkey_get_keydata(key.get(), &data, &len), PKI_SUCCESS);
  // The caller gets the cache itself and not a copy, so the bytes belong to the key and must not
  // be released separately.
  EXPECT_EQ(data, key->key_data);
}

TEST(KeysOutOfMemory, PrivateKeysAndThePairTest) {
  const Pkcs8KeyPtr p8 = pkcs8_key(file("rsa2048.p8.der"));
  ASSERT_TRUE(p8);
  auto* sentinel = reinterpret_cast<pki_privkey_rec*>(0x10);
  pki_privkey_rec* out = sentinel;
  {
    FailingAllocations oom;
    EXPECT_EQ(pki_privkey_new_by_pkcs8key(p8.get(), &out), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(oom.failed(), 1);
  }
  EXPECT_EQ(out, sentinel);

  // One RSA key and one Ed25519 key, since the two sign in different ways.
  for (const char* kind : {"rsa2048", "ed25519"}) {
    SCOPED_TRACE(kind);
    const PubkeyPtr pub = public_key(kind);
    const PrivkeyPtr priv = private_key(kind);
    ASSERT_TRUE(pub && priv);
    // 7 is neither of the two answers, 0 and 1, so a write on the failure path would show.
    uint8_t result = 7;
    {
      FailingAllocations oom;  // the signature buffer
      EXPECT_EQ(pki_pubkey_privkey_is_pair(pub.get(), priv.get(), &result), PKI_ERROR_NO_MEMORY);
      EXPECT_EQ(oom.failed(), 1);
    }
    EXPECT_EQ(result, 7);
    EXPECT_EQ(pki_pubkey_privkey_is_pair(pub.get(), priv.get(), &result), PKI_SUCCESS);
    EXPECT_EQ(result, 1);
  }
}

}  // namespace
