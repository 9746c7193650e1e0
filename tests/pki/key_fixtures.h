/* SPDX-License-Identifier: Apache-2.0 */
// The key fixture set (tests/fixtures/recipes/keys.sh) and owners of the key families' objects,
// for the tests of PKCS#8 keys and public/private keys.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fixture_set.h"
#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs8.h"

namespace tessra::test::keys {

using namespace fixture_set;  // Bytes, size32 and the owners

// The password of every encrypted file of the set.
inline constexpr char kPassword[] = "tessra-fixture-pass";
inline constexpr int32_t kPasswordLen = sizeof(kPassword) - 1;

// file returns the bytes of `name` in the key set; a missing file fails the test.
inline Bytes file(const std::string& name) { return fixture_set::file("keys", name); }

inline Pkcs8KeyPtr pkcs8_key(const Bytes& der) {
  pki_pkcs8key_rec* raw = nullptr;
  EXPECT_EQ(pki_pkcs8key_new(nullptr, der.data(), size32(der), &raw), PKI_SUCCESS);
  return Pkcs8KeyPtr(raw);
}

inline EncKeyPtr enc_key(const Bytes& der) {
  pki_data_rec* raw = nullptr;
  EXPECT_EQ(pki_pkcs8enckey_new(nullptr, der.data(), size32(der), &raw), PKI_SUCCESS);
  return EncKeyPtr(raw);
}

inline CertPtr cert(const Bytes& der) {
  pki_x509_rec* raw = nullptr;
  EXPECT_EQ(pki_x509_new(nullptr, der.data(), size32(der), &raw), PKI_SUCCESS);
  return CertPtr(raw);
}

// public_key makes the public key object of the certificate `cert_der`.
inline PubkeyPtr public_key(const Bytes& cert_der) {
  const CertPtr certificate = cert(cert_der);
  pki_pubkey_rec* raw = nullptr;
  if (certificate) {
    EXPECT_EQ(pki_pubkey_new_by_x509(certificate.get(), &raw), PKI_SUCCESS);
  }
  return PubkeyPtr(raw);
}

// public_key makes the public key object of the set's certificate `<kind>.crt.der`.
inline PubkeyPtr public_key(const std::string& kind) { return public_key(file(kind + ".crt.der")); }

// private_key makes the private key object of the set's `<kind>.p8.der`.
inline PrivkeyPtr private_key(const std::string& kind) {
  const Pkcs8KeyPtr p8 = pkcs8_key(file(kind + ".p8.der"));
  pki_privkey_rec* raw = nullptr;
  if (p8) {
    EXPECT_EQ(pki_privkey_new_by_pkcs8key(p8.get(), &raw), PKI_SUCCESS);
  }
  return PrivkeyPtr(raw);
}

// decrypt decrypts `der` with `password` and returns the PKCS#8 DER (empty on failure, with
// *code set to the result).
inline Bytes decrypt(const Bytes& der, const char* password, int32_t len, uint32_t* code) {
  const EncKeyPtr enc = enc_key(der);
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  *code = pki_pkcs8enckey_decrypt(enc.get(), password, len, &out, &out_len);
  const BufferPtr owned(out);
  if (*code != PKI_SUCCESS || out == nullptr) return {};
  return Bytes(out, out + out_len);
}

}  // namespace tessra::test::keys
