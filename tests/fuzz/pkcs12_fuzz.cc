// SPDX-License-Identifier: Apache-2.0
// PKCS#12 files. The input is the file: pki_pkcs12dec_is_passenc against OpenSSL's reading of
// the same bytes, then a walk to the end with the fixed password "fuzz" (the seeds' password) and
// one with the empty password: every bag's type and object as documented, every object released,
// a failed call storing nothing.

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "pki.h"
#include "pki_pkcs12.h"
#include "pki_pkcs8.h"

using namespace tessra::fuzz;

namespace {

constexpr char kPassword[] = "fuzz";

// Walks longer than this are cut short: a file of this size holds no more bags in practice.
constexpr int kMaxBags = 64;

bool costly(long iterations) { return iterations < 0 || iterations > kMaxIterations; }

// bags_costly is true when a shrouded key bag of `bags` derives its key with too many rounds.
bool bags_costly(const STACK_OF(PKCS12_SAFEBAG) * bags) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
    const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
    if (sig == nullptr) continue;
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig, &alg, nullptr);
    if (costly(iterations_of(alg))) return true;
  }
  return false;
}

// too_costly is true when the MAC, a safe or a shrouded key of the decoded file `p12` would be
// keyed with too many rounds, as far as the passwords the walks use open the safes.
bool too_costly(PKCS12* p12) {
  const ASN1_INTEGER* mac_iter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iter, p12);
  if (mac_iter != nullptr && costly(ASN1_INTEGER_get(mac_iter))) return true;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  bool result = false;
  for (int i = 0; safes != nullptr && i < sk_PKCS7_num(safes) && !result; ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    if (OBJ_obj2nid(safe->type) == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(safe);
      result = bags_costly(bags);
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    } else if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
      if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr) continue;
      if (costly(iterations_of(safe->d.encrypted->enc_data->algorithm))) {
        result = true;
        continue;
      }
      const LegacyProvider legacy;
      constexpr const char* kTried[] = {kPassword, "", nullptr};
      for (const char* password : kTried) {
        bags = PKCS12_unpack_p7encdata(safe, password, password == nullptr ? 0 : -1);
        result = result || bags_costly(bags);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
      }
    }
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  ERR_clear_error();
  return result;
}

bool mac_matches(PKCS12* p12, const char* password) {
  if (password[0] != '\0') return PKCS12_verify_mac(p12, password, -1) == 1;
  return PKCS12_verify_mac(p12, "", -1) == 1 || PKCS12_verify_mac(p12, nullptr, 0) == 1;
}

// check_object checks and releases what a successful pki_pkcs12dec_get_bag handed out.
void check_object(uint32_t type, void* object) {
  switch (type) {
    case PKI_PKCS12_BAG_KEY:
    case PKI_PKCS12_BAG_SHROUDED_KEY: {
      auto* key = static_cast<pki_pkcs8key_rec*>(object);
      FUZZ_CHECK(key != nullptr && pki_pkcs8key_check_context(key) == 1);
      pki_pkcs8key_release(&key);
      FUZZ_CHECK(key == nullptr);
      break;
    }
    case PKI_PKCS12_BAG_CERT: {
      auto* cert = static_cast<pki_x509_rec*>(object);
      FUZZ_CHECK(cert != nullptr && pki_x509_check_context(cert) == 1);
      const uint8_t* der = nullptr;
      uint32_t len = 0;
      FUZZ_CHECK(pki_x509_get_der(cert, &der, &len) == PKI_SUCCESS && der != nullptr && len > 0);
      const unsigned char* cursor = der;
      X509* x509 = d2i_X509(nullptr, &cursor, len);
      FUZZ_CHECK(x509 != nullptr && cursor == der + len);
      X509_free(x509);
      pki_x509_release(&cert);
      FUZZ_CHECK(cert == nullptr);
      break;
    }
    case PKI_PKCS12_BAG_CRL:
    case PKI_PKCS12_BAG_SAFE_CONTENTS:
    case PKI_PKCS12_BAG_END:
      FUZZ_CHECK(object == nullptr);
      break;
    default:
      fail("a bag type outside the documented ones", __FILE__, __LINE__);
  }
}

// walk opens the file with `password` and walks its bags to the end.
void walk(const uint8_t* der, uint32_t len, const char* password, bool decodes, bool has_mac,
          bool mac_ok) {
  FUZZ_CHECK(pki_pkcs12dec_begin(nullptr, der, len, password, -1, nullptr) == PKI_SUCCESS);
  FUZZ_CHECK(pki_pkcs12dec_begin(nullptr, der, len, password, -2, nullptr) ==
             PKI_ERROR_INVALID_ARG);
  auto* const untouched = reinterpret_cast<pki_pkcs12dec_rec*>(&len);
  pki_pkcs12dec_rec* decoder = untouched;
  const uint32_t began = pki_pkcs12dec_begin(nullptr, der, len, password, -1, &decoder);
  if (began != PKI_SUCCESS) {
    FUZZ_CHECK(decoder == untouched);
    if (!decodes) {
      FUZZ_CHECK(began == PKI_ERROR_FAILURE || began == PKI_ERROR_NO_MEMORY);
    } else if (!has_mac) {
      FUZZ_CHECK(began == PKI_ERROR_DECODE || began == PKI_ERROR_NO_MEMORY);
    } else if (!mac_ok) {
      FUZZ_CHECK(began == PKI_ERROR_WRONG_PASSWORD || began == PKI_ERROR_NO_MEMORY);
    } else {
      FUZZ_CHECK(began == PKI_ERROR_DECODE || began == PKI_ERROR_NO_MEMORY);
    }
    ERR_clear_error();
    return;
  }
  FUZZ_CHECK(decodes && has_mac && mac_ok);
  FUZZ_CHECK(decoder != nullptr && decoder != untouched && decoder->authsafes != nullptr &&
             decoder->bags != nullptr);

  uint32_t type = 0xffff;
  void* object = &type;
  FUZZ_CHECK(pki_pkcs12dec_get_bag(decoder, password, -1, nullptr, &object) ==
             PKI_ERROR_INVALID_ARG);
  FUZZ_CHECK(pki_pkcs12dec_get_bag(decoder, password, -2, &type, &object) == PKI_ERROR_INVALID_ARG);
  FUZZ_CHECK(type == 0xffff && object == &type);
  for (int i = 0; i < kMaxBags; ++i) {
    type = 0xffff;
    object = &type;
    const uint32_t r = pki_pkcs12dec_get_bag(decoder, password, -1, &type, &object);
    if (r != PKI_SUCCESS) {
      FUZZ_CHECK(type == 0xffff && object == &type);
      // A safe without bags is reported once; the next call moves on.
      if (r == PKI_ERROR_FAILURE) continue;
      FUZZ_CHECK(r == PKI_ERROR_DECODE || r == PKI_ERROR_NO_MEMORY);
      if (r == PKI_ERROR_DECODE) {
        // The same bag again, or a decoder left invalid by a safe that could not be opened.
        const uint32_t again = pki_pkcs12dec_get_bag(decoder, password, -1, &type, &object);
        FUZZ_CHECK(again == PKI_ERROR_DECODE || again == PKI_ERROR_INVALID_OBJECT);
        FUZZ_CHECK(type == 0xffff && object == &type);
      }
      break;
    }
    check_object(type, object);
    if (type == PKI_PKCS12_BAG_END) {
      // The end stays the end.
      type = 0xffff;
      object = &type;
      FUZZ_CHECK(pki_pkcs12dec_get_bag(decoder, password, -1, &type, &object) == PKI_SUCCESS);
      FUZZ_CHECK(type == PKI_PKCS12_BAG_END && object == nullptr);
      break;
    }
  }
  pki_pkcs12dec_release(&decoder);
  FUZZ_CHECK(decoder == nullptr);
  pki_pkcs12dec_release(&decoder);
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_library();
  if (size == 0 || size > 64 * 1024) return 0;
  const auto len = static_cast<uint32_t>(size);
  uint32_t passenc = 7;
  const uint32_t found = pki_pkcs12dec_is_passenc(nullptr, data, len, &passenc);
  if (size > PKI_MAX_CONTAINER_LEN) {
    FUZZ_CHECK(found == PKI_ERROR_TOO_LARGE && passenc == 7);
    pki_pkcs12dec_rec* decoder = nullptr;
    FUZZ_CHECK(pki_pkcs12dec_begin(nullptr, data, len, kPassword, -1, &decoder) ==
                   PKI_ERROR_TOO_LARGE &&
               decoder == nullptr);
    return 0;
  }
  FUZZ_CHECK(pki_pkcs12dec_is_passenc(nullptr, data, len, nullptr) == PKI_SUCCESS);

  const unsigned char* cursor = data;
  PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(size));
  const bool decodes = p12 != nullptr;
  if (decodes) {
    FUZZ_CHECK(found == PKI_SUCCESS && passenc == static_cast<uint32_t>(PKCS12_mac_present(p12)));
  } else {
    FUZZ_CHECK(found == PKI_ERROR_DECODE && passenc == 7);
  }
  const bool skip = decodes && too_costly(p12);
  const bool has_mac = decodes && PKCS12_mac_present(p12) == 1;
  const bool mac_fuzz = has_mac && !skip && mac_matches(p12, kPassword);
  const bool mac_empty = has_mac && !skip && mac_matches(p12, "");
  PKCS12_free(p12);
  ERR_clear_error();
  if (skip) return 0;

  walk(data, len, kPassword, decodes, has_mac, mac_fuzz);
  walk(data, len, "", decodes, has_mac, mac_empty);
  return 0;
}
