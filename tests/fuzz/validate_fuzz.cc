// SPDX-License-Identifier: Apache-2.0
// The validation object: certificates added as trusted or untrusted, the fixture set's hashed
// directory, an execution on the certificate to check, and every getter of the path. Validation
// must agree with OpenSSL's own verification of the same certificates; path building must follow
// issuer names.
//
// Input: byte 0 bit 0 the mode (1 path building only, 0 validation), bit 1 the directory's files
// are PEM (else DER, which holds nothing there); then entries, each a kind byte (bit 0 trusted,
// bit 1 the certificate to check), a 16-bit big-endian length and DER bytes. The last entry
// marked to check is executed (the last entry when none is marked).

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pki.h"
#include "pki_validate.h"

using namespace tessra::fuzz;

namespace {

struct Entry {
  bool trusted;
  std::string der;
};

// OpenSSL's verification of `leaf` over the same certificates and directory, as documented:
// the default parameters, trust in self-signed anchors.
bool reference_accepts(const std::vector<Entry>& added, X509* leaf, bool pem_dir) {
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const Entry& e : added) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(e.der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
    if (x == nullptr) continue;
    if (e.trusted) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    } else {
      sk_X509_push(untrusted, x);
    }
  }
  if (pem_dir) {
    X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    X509_LOOKUP_add_dir(dir, fixture("hashed").c_str(), X509_FILETYPE_PEM);
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  const bool ok =
      X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

void check_path(pki_validate_rec* v, bool path_only, const std::string& leaf_der) {
  uint32_t count = 99;
  FUZZ_CHECK(pki_validate_get_path_length(v, &count) == PKI_SUCCESS);
  FUZZ_CHECK(count >= 1);
  if (path_only) FUZZ_CHECK(count <= PKI_VALIDATE_PATH_ONLY_MAX_LEN);
  std::vector<uint32_t> words(count + 2, 0xEEEEEEEEu);
  uint32_t room = count + 2;
  const uint32_t listed = pki_validate_get_path_warnings(v, words.data(), &room);
  if (path_only) {
    FUZZ_CHECK(listed == PKI_ERROR_INVALID_ARG);
  } else {
    FUZZ_CHECK(listed == PKI_SUCCESS && room == count);
    uint32_t all = 0;
    for (uint32_t d = 0; d < count; ++d) {
      if (d >= PKI_VALIDATE_MAX_DEPTH) FUZZ_CHECK(words[d] == 0);
      all |= words[d];
    }
    FUZZ_CHECK((all & ~v->all_warnings) == 0);
  }
  X509* previous = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* der = nullptr;
    uint32_t len = 0;
    uint32_t word = 0xEEEEEEEEu;
    FUZZ_CHECK(pki_validate_get_cert_in_path(v, i, &der, &len, &word) == PKI_SUCCESS);
    FUZZ_CHECK(der != nullptr && len > 0);
    if (!path_only) FUZZ_CHECK(word == words[i]);
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, len);
    FUZZ_CHECK(x != nullptr && p == der + len);
    if (i == 0) {
      // Index 0 is the certificate checked.
      const unsigned char* q = reinterpret_cast<const unsigned char*>(leaf_der.data());
      X509* leaf = d2i_X509(nullptr, &q, static_cast<long>(leaf_der.size()));
      FUZZ_CHECK(leaf != nullptr && X509_cmp(leaf, x) == 0);
      X509_free(leaf);
    }
    if (path_only && previous != nullptr) {
      // Each certificate is the issuer, by name, of the one before it.
      FUZZ_CHECK(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(previous)) == 0);
    }
    X509_free(previous);
    previous = x;
    pki_validate_data_release(der);
  }
  X509_free(previous);
  FUZZ_CHECK(pki_validate_get_cert_in_path(v, count, nullptr, nullptr, nullptr) ==
             PKI_ERROR_INVALID_ARG);
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_library();
  if (size > 64 * 1024) return 0;
  Input in(data, size);
  const uint8_t options = in.byte();
  const bool path_only = (options & 1) != 0;
  const bool pem_dir = (options & 2) != 0;
  std::vector<Entry> added;
  std::string leaf;
  bool marked = false;
  while (in.left() > 0 && added.size() < 16) {
    const uint8_t kind = in.byte();
    std::size_t len = 0;
    const uint8_t* der = in.take(in.u16(), &len);
    std::string bytes(reinterpret_cast<const char*>(der), len);
    if (kind & 2) {
      leaf = bytes;
      marked = true;
    } else {
      if (!marked) leaf = bytes;
      added.push_back(Entry{(kind & 1) != 0, bytes});
    }
  }
  if (!marked && !added.empty()) added.pop_back();  // the last entry is the one checked
  if (leaf.empty()) return 0;

  pki_validate_rec* v = nullptr;
  if (pki_validate_new(nullptr, path_only ? PKI_VALIDATE_MODE_PATH_ONLY : 0, &v) != PKI_SUCCESS) {
    return 0;
  }
  std::vector<Entry> taken;
  for (const Entry& e : added) {
    const uint32_t r =
        pki_validate_add_cert(v, e.trusted ? 1 : 0, reinterpret_cast<const uint8_t*>(e.der.data()),
                              static_cast<uint32_t>(e.der.size()));
    FUZZ_CHECK(r == PKI_SUCCESS || r == PKI_ERROR_FAILURE || r == PKI_ERROR_NO_MEMORY ||
               (r == PKI_ERROR_INVALID_ARG && e.der.empty()));
    // Path building trusts every certificate it is given.
    if (r == PKI_SUCCESS) taken.push_back(Entry{e.trusted || path_only, e.der});
  }
  const std::string dir = fixture("hashed");
  FUZZ_CHECK(pki_validate_set_verify_path(
                 v, dir.c_str(), pem_dir ? PKI_VALIDATE_FORMAT_PEM : PKI_VALIDATE_FORMAT_DER) ==
             PKI_SUCCESS);

  uint32_t warnings = 0xEEEEEEEEu;
  const uint32_t r = pki_validate_execute(v, reinterpret_cast<const uint8_t*>(leaf.data()),
                                          static_cast<uint32_t>(leaf.size()), &warnings);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(leaf.data());
  X509* reference = d2i_X509(nullptr, &p, static_cast<long>(leaf.size()));
  ERR_clear_error();
  if (r != PKI_ERROR_NO_MEMORY) {
    if (reference == nullptr) {
      FUZZ_CHECK(r == PKI_ERROR_FAILURE);
    } else if (path_only) {
      FUZZ_CHECK(r == PKI_SUCCESS && warnings == 0xEEEEEEEEu);
      check_path(v, true, leaf);
    } else {
      FUZZ_CHECK(warnings == v->all_warnings);
      FUZZ_CHECK((r == PKI_SUCCESS) == ((warnings & PKI_VALIDATE_FAIL_MASK) == 0));
      FUZZ_CHECK((r == PKI_SUCCESS) == reference_accepts(taken, reference, pem_dir));
      check_path(v, false, leaf);
    }
  }
  X509_free(reference);
  pki_validate_release(&v);
  FUZZ_CHECK(v == nullptr);
  ERR_clear_error();
  return 0;
}
