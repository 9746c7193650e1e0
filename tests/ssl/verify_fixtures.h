/* SPDX-License-Identifier: Apache-2.0 */
// Certificate material of the verification tests: the fixture set "verify", made once per build
// with fixed validity dates; the tests verify at a fixed reference time, so nothing depends on
// the wall clock.
#pragma once

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "ossl_ssl_internal.h"

namespace tessra::test::verify {

using tessra::ssl::Owned;

// The time at which the tests verify: 2025-06-01T00:00:00Z. Ordinary certificates are valid
// from 2020 to 2040; those named expired ended in 2021, not_yet_valid starts in 2030.
inline constexpr std::time_t kReferenceTime = 1748736000;

// The P-256 keys and certificates of one set of the fixture "verify"
// (tests/fixtures/recipes/verify.sh): "verify/chain" or "verify/handshake".
class CertFactory {
 public:
  explicit CertFactory(std::string set) : set_(std::move(set)) {}

  // chain returns the stems of a chain made by the recipe's issue_chain: a root "<prefix>0", CAs
  // below it and a leaf "<prefix><count - 1>", leaf first.
  static std::vector<std::string> chain(const std::string& prefix, int count) {
    std::vector<std::string> stems;
    for (int i = count - 1; i >= 0; --i) stems.push_back(prefix + std::to_string(i));
    return stems;
  }

  // path returns the path of `name` in the set.
  std::string path(std::string_view name) const {
    return fixture_path(set_ + "/" + std::string(name));
  }
  std::string cert_path(std::string_view name) const { return path(std::string(name) + ".pem"); }
  std::string key_path(std::string_view name) const { return path(std::string(name) + ".key"); }

  // load returns the certificate `name`, owned (empty when it cannot be read).
  Owned<X509> load(std::string_view name) const {
    FILE* file = std::fopen(cert_path(name).c_str(), "r");
    if (file == nullptr) return nullptr;
    Owned<X509> cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return cert;
  }

  // load_key returns the private key `name`, owned.
  Owned<EVP_PKEY> load_key(std::string_view name) const {
    FILE* file = std::fopen(key_path(name).c_str(), "r");
    if (file == nullptr) return nullptr;
    Owned<EVP_PKEY> key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return key;
  }

  // der returns the DER encoding of the certificate `name`.
  std::string der(std::string_view name) const {
    Owned<X509> cert = load(name);
    unsigned char* out = nullptr;
    const int length = cert == nullptr ? -1 : i2d_X509(cert.get(), &out);
    if (length <= 0) return {};
    std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return bytes;
  }

 private:
  std::string set_;
};

}  // namespace tessra::test::verify
