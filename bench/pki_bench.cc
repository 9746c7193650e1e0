// SPDX-License-Identifier: Apache-2.0
// The PKI toolkit against raw OpenSSL 3 doing the same work on the same bytes: Debian's CA
// bundle walked by index into certificate objects against a PEM_read_bio_X509 loop, certificate
// objects made from DER against d2i_X509, and with the getters a client reads against the same
// OpenSSL accessors, and a three-certificate chain validated with the old-hash directory against
// X509_verify_cert over OpenSSL's own hashed directory, and a two-bag PKCS#12 file walked bag by
// bag against PKCS12_parse.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_material.h"
#include "harness.h"
#include "pki.h"
#include "pki_pem.h"
#include "pki_pkcs12.h"
#include "pki_pkcs8.h"
#include "pki_validate.h"
#include "rows.h"

namespace tessra::bench {
namespace {

using Der = std::vector<unsigned char>;

const std::string& bundle() {
  static const std::string* text = new std::string(read_text(kCaBundle));
  return *text;
}

// The first `count` certificates of the bundle (all of them when `count` is 0) as DER, decoded
// once by OpenSSL.
std::vector<Der> bundle_ders(std::size_t count = 0) {
  std::vector<Der> ders;
  BIO* bio = BIO_new_mem_buf(bundle().data(), static_cast<int>(bundle().size()));
  while (count == 0 || ders.size() < count) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    ders.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  // Debian's bundle holds well over a hundred certificates.
  if (count != 0 ? ders.size() != count : ders.size() < 100) std::abort();
  return ders;
}

// ---- The bundle, block by block, into certificate objects ----

struct AdapterWalk {
  const std::string& text = bundle();
  [[gnu::noinline]] bool once() {
    const auto* pem = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<uint32_t>(text.size());
    uint32_t index = 0;
    for (;; ++index) {
      char* label = nullptr;
      uint8_t* der = nullptr;
      uint32_t der_len = 0;
      const uint32_t result =
          pki_pem_decode_by_index(nullptr, pem, len, index, &label, &der, &der_len);
      if (result == PKI_ERROR_NOT_FOUND) break;
      pki_x509_rec* cert = nullptr;
      const bool ok = result == PKI_SUCCESS && pki_x509_new(nullptr, der, der_len, &cert) == 0;
      pki_x509_release(&cert);
      pki_pem_data_release(label);
      pki_pem_data_release(der);
      if (!ok) return false;
    }
    return index > 100;
  }
};

struct RawWalk {
  const std::string& text = bundle();
  [[gnu::noinline]] bool once() {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    int count = 0;
    for (X509* x; (x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) != nullptr; ++count) {
      X509_free(x);
    }
    BIO_free(bio);
    // The loop ends on the reader's "no start line".
    ERR_clear_error();
    return count > 100;
  }
};

// ---- Certificate objects from DER, every certificate of the bundle ----

struct AdapterDecode {
  std::vector<Der> ders = bundle_ders();
  [[gnu::noinline]] bool once() {
    bool ok = true;
    for (const Der& der : ders) {
      pki_x509_rec* cert = nullptr;
      ok = pki_x509_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &cert) == 0 && ok;
      pki_x509_release(&cert);
    }
    return ok;
  }
};

struct RawDecode {
  std::vector<Der> ders = bundle_ders();
  [[gnu::noinline]] bool once() {
    bool ok = true;
    for (const Der& der : ders) {
      const unsigned char* cursor = der.data();
      X509* x = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
      ok = x != nullptr && ok;
      X509_free(x);
    }
    return ok;
  }
};

// ---- Certificate objects and the getters a client reads, the bundle's first 16 ----
//
// Version, serial (a copy), validity, SHA-1 fingerprint, key type, basic constraints, extended
// key usage and signature algorithm; the raw side reads the same facts with the accessors the
// toolkit's getters use, and copies the serial as the getter does.

constexpr std::size_t kGetterCertificates = 16;

struct AdapterGetters {
  std::vector<Der> ders = bundle_ders(kGetterCertificates);
  [[gnu::noinline]] bool once() {
    bool ok = true;
    for (const Der& der : ders) {
      pki_x509_rec* cert = nullptr;
      if (pki_x509_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &cert) != 0) {
        return false;
      }
      uint32_t version = 0, key = 0, critical = 0, ca = 0, pathlen = 0, usage = 0, sig = 0;
      uint8_t* serial = nullptr;
      uint32_t serial_len = 0;
      pki_time_rec before{}, after{};
      uint8_t sha1[20];
      ok = pki_x509_get_version(cert, &version) == 0 && ok;
      ok = pki_x509_get_serial(cert, &serial, &serial_len) == 0 && ok;
      pki_x509_data_release(serial);
      ok = pki_x509_get_validity(cert, &before, &after) == 0 && ok;
      ok = pki_x509_get_fingerprint_sha1(cert, sha1) == 0 && ok;
      pki_x509_get_pubkey_type(cert, &key);
      pki_x509_get_basic_constraints(cert, &critical, &ca, &pathlen);
      pki_x509_get_ext_key_usage(cert, &critical, &usage);
      pki_x509_get_signature_algorithm(cert, &sig);
      pki_x509_release(&cert);
    }
    return ok;
  }
};

struct RawGetters {
  std::vector<Der> ders = bundle_ders(kGetterCertificates);
  [[gnu::noinline]] bool once() {
    bool ok = true;
    for (const Der& der : ders) {
      const unsigned char* cursor = der.data();
      X509* x = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
      if (x == nullptr) return false;
      volatile long version = X509_get_version(x);
      const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
      void* copy = OPENSSL_memdup(ASN1_STRING_get0_data(serial),
                                  static_cast<std::size_t>(ASN1_STRING_length(serial)));
      ok = copy != nullptr && ok;
      OPENSSL_free(copy);
      struct tm before {
      }, after{};
      ok = ASN1_TIME_to_tm(X509_get0_notBefore(x), &before) == 1 && ok;
      ok = ASN1_TIME_to_tm(X509_get0_notAfter(x), &after) == 1 && ok;
      X509_check_purpose(x, -1, 0);
      unsigned char sha1[EVP_MAX_MD_SIZE];
      unsigned int sha1_len = 0;
      ok = X509_digest(x, EVP_sha1(), sha1, &sha1_len) == 1 && ok;
      ASN1_OBJECT* algorithm = nullptr;
      X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x));
      volatile int key = EVP_PKEY_type(OBJ_obj2nid(algorithm));
      const int bc = X509_get_ext_by_NID(x, NID_basic_constraints, -1);
      if (bc >= 0) {
        volatile int facts = X509_EXTENSION_get_critical(X509_get_ext(x, bc)) +
                             static_cast<int>(X509_get_extension_flags(x) & EXFLAG_CA) +
                             static_cast<int>(X509_get_pathlen(x));
        (void)facts;
      }
      const int eku = X509_get_ext_by_NID(x, NID_ext_key_usage, -1);
      if (eku >= 0) {
        volatile int facts = X509_EXTENSION_get_critical(X509_get_ext(x, eku)) +
                             static_cast<int>(X509_get_extended_key_usage(x));
        (void)facts;
      }
      volatile int sig = X509_get_signature_nid(x);
      (void)version;
      (void)key;
      (void)sig;
      X509_free(x);
    }
    return ok;
  }
};

// ---- Chain validation: leaf, intermediate, and the root in a hashed directory ----
//
// Each iteration makes its store afresh, as a client validating one chain does: the root is read
// from the directory every time, the library's by the old subject hash, OpenSSL's by its own.

Der der_file(const char* name) {
  const std::string text = read_text(material(name));
  return Der(text.begin(), text.end());
}

struct AdapterValidate {
  Der leaf = der_file("validate_leaf.der");
  Der intermediate = der_file("int1.der");
  std::string dir = material("ca_old_hash");
  [[gnu::noinline]] bool once() {
    pki_validate_rec* validate = nullptr;
    if (pki_validate_new(nullptr, PKI_VALIDATE_MODE_VALIDATE, &validate) != PKI_SUCCESS) {
      return false;
    }
    uint32_t warnings = 0;
    uint32_t length = 0;
    const bool ok =
        pki_validate_add_cert(validate, 0, intermediate.data(),
                              static_cast<uint32_t>(intermediate.size())) == PKI_SUCCESS &&
        pki_validate_set_verify_path(validate, dir.c_str(), PKI_VALIDATE_FORMAT_PEM) ==
            PKI_SUCCESS &&
        pki_validate_execute(validate, leaf.data(), static_cast<uint32_t>(leaf.size()),
                             &warnings) == PKI_SUCCESS &&
        pki_validate_get_path_length(validate, &length) == PKI_SUCCESS && length == 3;
    pki_validate_release(&validate);
    return ok;
  }
};

struct RawValidate {
  Der leaf = der_file("validate_leaf.der");
  Der intermediate = der_file("int1.der");
  std::string dir = material("ca_new_hash");
  [[gnu::noinline]] bool once() {
    X509_STORE* store = X509_STORE_new();
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    const unsigned char* cursor = intermediate.data();
    sk_X509_push(untrusted, d2i_X509(nullptr, &cursor, static_cast<long>(intermediate.size())));
    cursor = leaf.data();
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(leaf.size()));
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    const bool ok = X509_STORE_CTX_init(ctx, store, cert, untrusted) == 1 &&
                    X509_verify_cert(ctx) == 1 && X509_STORE_CTX_get0_chain(ctx) != nullptr &&
                    sk_X509_num(X509_STORE_CTX_get0_chain(ctx)) == 3;
    X509_STORE_CTX_free(ctx);
    X509_free(cert);
    sk_X509_pop_free(untrusted, X509_free);
    X509_STORE_free(store);
    return ok;
  }
};

// ---- A PKCS#12 file of two bags: the server key and its certificate ----
//
// Both sides start from the same DER bytes and password and do the same cryptography: decode the
// file, check its MAC with the password, decrypt the encrypted safe that holds the certificate
// bag, decrypt the shrouded key bag, and make a key and a certificate of them, which are then
// freed. The adapter hands them out as a PKCS#8 key object and a certificate object (each made
// from a DER encoding of what OpenSSL decoded, as a client receives them); PKCS12_parse hands out
// an EVP_PKEY and an X509 and also checks that the certificate belongs to the key. Neither side
// verifies anything else: the MAC and the two decryptions (2048 iterations of key derivation
// each) are most of the work.

constexpr const char* kPkcs12Password = "bench";

struct AdapterPkcs12 {
  Der p12 = der_file("two_bags.p12");
  [[gnu::noinline]] bool once() {
    pki_pkcs12dec_rec* decoder = nullptr;
    if (pki_pkcs12dec_begin(nullptr, p12.data(), static_cast<uint32_t>(p12.size()), kPkcs12Password,
                            -1, &decoder) != PKI_SUCCESS) {
      return false;
    }
    bool ok = true;
    int keys = 0, certs = 0;
    for (;;) {
      uint32_t type = PKI_PKCS12_BAG_END;
      void* object = nullptr;
      if (pki_pkcs12dec_get_bag(decoder, kPkcs12Password, -1, &type, &object) != PKI_SUCCESS) {
        ok = false;
        break;
      }
      if (type == PKI_PKCS12_BAG_END) break;
      if (type == PKI_PKCS12_BAG_KEY || type == PKI_PKCS12_BAG_SHROUDED_KEY) {
        auto* key = static_cast<pki_pkcs8key_rec*>(object);
        keys += key != nullptr;
        pki_pkcs8key_release(&key);
      } else if (type == PKI_PKCS12_BAG_CERT) {
        auto* cert = static_cast<pki_x509_rec*>(object);
        certs += cert != nullptr;
        pki_x509_release(&cert);
      } else {
        ok = false;
      }
    }
    pki_pkcs12dec_release(&decoder);
    return ok && keys == 1 && certs == 1;
  }
};

struct RawPkcs12 {
  Der p12 = der_file("two_bags.p12");
  [[gnu::noinline]] bool once() {
    const unsigned char* cursor = p12.data();
    PKCS12* file = d2i_PKCS12(nullptr, &cursor, static_cast<long>(p12.size()));
    if (file == nullptr) return false;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    const bool ok = PKCS12_parse(file, kPkcs12Password, &key, &cert, &others) == 1 &&
                    key != nullptr && cert != nullptr && sk_X509_num(others) <= 0;
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(others, X509_free);
    PKCS12_free(file);
    return ok;
  }
};

const Row kRows[] = {
    {"CA bundle by index into certificates", "pem_walk", Kind::kTime, 1.10,
     [] { return paired_time<AdapterWalk, RawWalk>(1, 3.0); }, run_side<AdapterWalk, RawWalk>, 1},
    {"CA bundle's certificates, objects from DER", "x509_new", Kind::kTime, 1.01,
     [] { return paired_time<AdapterDecode, RawDecode>(2, 3.0); },
     run_side<AdapterDecode, RawDecode>, 2},
    {"certificate object and its getters", "x509_getters", Kind::kTime, 1.05,
     [] { return paired_time<AdapterGetters, RawGetters>(20, 3.0); },
     run_side<AdapterGetters, RawGetters>, 2},
    {"3-certificate chain validated, hashed directory", "validate", Kind::kTime, 1.05,
     [] { return paired_time<AdapterValidate, RawValidate>(10, 3.0); },
     run_side<AdapterValidate, RawValidate>, 10},
    {"PKCS#12 file of two bags, walked", "pkcs12", Kind::kTime, 1.05,
     [] { return paired_time<AdapterPkcs12, RawPkcs12>(2, 3.0); },
     run_side<AdapterPkcs12, RawPkcs12>, 2},
};

}  // namespace

std::span<const Row> pki_rows() { return kRows; }

}  // namespace tessra::bench
