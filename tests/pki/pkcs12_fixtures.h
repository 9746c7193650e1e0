/* SPDX-License-Identifier: Apache-2.0 */
// The PKCS#12 fixture set (tests/fixtures/recipes/pkcs12.sh): files, their manifest, and a walk of
// a whole file through the decoder that records every bag, for the PKCS#12 tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_set.h"
#include "fixtures.h"
#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs12.h"
#include "pki_pkcs8.h"

namespace tessra::test::pkcs12 {

using namespace fixture_set;  // Bytes, size32 and the owners

// The password of every file of the set that has one (but the UTF-8 one).
inline constexpr char kPassword[] = "Tessra-p12-pass";
inline constexpr int32_t kPasswordLen = sizeof(kPassword) - 1;

// file returns the bytes of `name` in the set; a missing file fails the test.
inline Bytes file(const std::string& name) { return fixture_set::file("pkcs12", name); }

using DecoderPtr = support::Pkcs12DecoderPtr;

// begin opens `der` with the password, or fails the test and returns null.
inline DecoderPtr begin(const Bytes& der, const char* password, int32_t password_len = -1) {
  pki_pkcs12dec_rec* raw = nullptr;
  EXPECT_EQ(pki_pkcs12dec_begin(nullptr, der.data(), size32(der), password, password_len, &raw),
            PKI_SUCCESS);
  return DecoderPtr(raw);
}

// One answer of pki_pkcs12dec_get_bag: its result, and for a success the bag type and the
// object (a certificate or a key; both null for the other types).
struct Step {
  uint32_t code = 0;
  uint32_t type = 99;
  CertPtr cert;
  Pkcs8KeyPtr key;
  bool null_object = false;
};

// next asks the decoder for one bag.
inline Step next(pki_pkcs12dec_rec* decoder, const char* password, int32_t password_len = -1) {
  Step step;
  void* object = reinterpret_cast<void*>(0x10);
  step.code = pki_pkcs12dec_get_bag(decoder, password, password_len, &step.type, &object);
  if (step.code != PKI_SUCCESS) {
    EXPECT_EQ(object, reinterpret_cast<void*>(0x10)) << "a failed call stores nothing";
    return step;
  }
  step.null_object = object == nullptr;
  if (step.type == PKI_PKCS12_BAG_CERT) {
    step.cert.reset(static_cast<pki_x509_rec*>(object));
  } else if (step.type == PKI_PKCS12_BAG_KEY || step.type == PKI_PKCS12_BAG_SHROUDED_KEY) {
    step.key.reset(static_cast<pki_pkcs8key_rec*>(object));
  } else {
    EXPECT_EQ(object, nullptr) << "type " << step.type;
  }
  return step;
}

// sha1_hex is the certificate's SHA-1 fingerprint in upper-case hexadecimal, as openssl prints it
// without colons.
inline std::string sha1_hex(pki_x509_rec* cert) {
  uint8_t digest[20] = {};
  EXPECT_EQ(pki_x509_get_fingerprint_sha1(cert, digest), PKI_SUCCESS);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

// key_der is the bytes a key object was made from.
inline Bytes key_der(pki_pkcs8key_rec* key) {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(pki_pkcs8key_get_der(key, &data, &len), PKI_SUCCESS);
  return data != nullptr ? Bytes(data, data + len) : Bytes();
}

// A whole walk: the result code of every call up to the end (or to the first failure that
// repeats), the types of the successful ones, and what they handed out.
struct Walk {
  std::vector<uint32_t> codes;  // result of each call; PKI_SUCCESS entries carry a type
  std::vector<uint32_t> types;  // the type of each successful call, PKI_PKCS12_BAG_END included
  std::vector<CertPtr> certs;
  std::vector<Pkcs8KeyPtr> keys;
};

// walk calls pki_pkcs12dec_get_bag until it reports the end, the same failure twice in a row, or
// 40 calls, and then once more to see that the end stays the end.
inline Walk walk(pki_pkcs12dec_rec* decoder, const char* password, int32_t password_len = -1) {
  Walk result;
  for (int i = 0; i < 40; ++i) {
    Step step = next(decoder, password, password_len);
    result.codes.push_back(step.code);
    if (step.code != PKI_SUCCESS) {
      const std::size_t n = result.codes.size();
      if (n >= 2 && result.codes[n - 2] == step.code) break;
      continue;
    }
    result.types.push_back(step.type);
    if (step.cert) result.certs.push_back(std::move(step.cert));
    if (step.key) result.keys.push_back(std::move(step.key));
    if (step.type == PKI_PKCS12_BAG_END) {
      Step again = next(decoder, password, password_len);
      EXPECT_EQ(again.code, PKI_SUCCESS);
      EXPECT_EQ(again.type, PKI_PKCS12_BAG_END);
      EXPECT_TRUE(again.null_object);
      break;
    }
  }
  return result;
}

// A line of the set's manifest: a file, its password, and what openssl found in it.
struct ManifestEntry {
  std::string file;
  std::string password;  // "" for the empty password
  std::size_t certs = 0;
  std::size_t keys = 0;
  std::vector<std::string> fingerprints;  // SHA-1, upper-case hex, in the file's order
};

inline std::vector<ManifestEntry> manifest() {
  std::ifstream in(fixture_path("pkcs12/manifest.txt"));
  std::vector<ManifestEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ManifestEntry entry;
    fields >> entry.file >> entry.password >> entry.certs >> entry.keys;
    if (entry.password == "-") entry.password.clear();
    for (std::string fpr; fields >> fpr;) entry.fingerprints.push_back(fpr);
    entries.push_back(std::move(entry));
  }
  EXPECT_FALSE(entries.empty());
  return entries;
}

// pairs tells whether the key object belongs to the certificate, by the keys family's pair test.
inline bool pairs(pki_pkcs8key_rec* key, pki_x509_rec* cert) {
  pki_privkey_rec* priv_raw = nullptr;
  pki_pubkey_rec* pub_raw = nullptr;
  EXPECT_EQ(pki_privkey_new_by_pkcs8key(key, &priv_raw), PKI_SUCCESS);
  EXPECT_EQ(pki_pubkey_new_by_x509(cert, &pub_raw), PKI_SUCCESS);
  const PrivkeyPtr priv(priv_raw);
  const PubkeyPtr pub(pub_raw);
  uint8_t result = 7;
  EXPECT_EQ(pki_pubkey_privkey_is_pair(pub.get(), priv.get(), &result), PKI_SUCCESS);
  return result == 1;
}

}  // namespace tessra::test::pkcs12
