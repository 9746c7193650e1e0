/* SPDX-License-Identifier: Apache-2.0 */
// What the tests of the key and PKCS#12 fixture sets share: the files of a set made by its
// recipe (tests/fixtures/recipes/<set>.sh) and the owners of the key families' objects (the
// shared ones of support/handles.h).
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "handles.h"
#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs8.h"
#include "temp_dir.h"

namespace tessra::test::fixture_set {

using Bytes = std::vector<uint8_t>;

// file returns the bytes of `name` in the fixture set `set`; a missing file fails the test.
inline Bytes file(const std::string& set, const std::string& name) {
  const std::string text = read_file(fixture_path(set + "/" + name));
  EXPECT_FALSE(text.empty()) << name;
  return Bytes(text.begin(), text.end());
}

inline uint32_t size32(const Bytes& bytes) { return static_cast<uint32_t>(bytes.size()); }

// p8_der is the DER of a key object's PKCS#8 form, as the toolkit holds it.
inline Bytes p8_der(const pki_pkcs8key_rec* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(key->p8_info, &der);
  Bytes out = len > 0 ? Bytes(der, der + len) : Bytes();
  OPENSSL_clear_free(der, len > 0 ? static_cast<std::size_t>(len) : 0);
  return out;
}

using CertPtr = support::X509Ptr;
using support::EncKeyPtr;
using support::Pkcs8KeyPtr;
using support::PrivkeyPtr;
using support::PubkeyPtr;
// A buffer that one of the key families handed out.
using BufferPtr = support::DataPtr;

}  // namespace tessra::test::fixture_set
