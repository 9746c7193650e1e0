// SPDX-License-Identifier: Apache-2.0
// Certificate objects from DER bytes: pki_x509_new and every getter and name function on the
// object, each result checked against what the toolkit documents and against OpenSSL's own
// reading of the same certificate.

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "pki.h"

using namespace tessra::fuzz;

namespace {

// Takes ownership of data: it is compared first and then released, so the caller must not use it
// afterwards. The pointer must be non-null even when want_len is 0.
void check_copy(uint32_t result, uint8_t* data, uint32_t len, const uint8_t* want,
                std::size_t want_len) {
  FUZZ_CHECK(result == PKI_SUCCESS);
  FUZZ_CHECK(len == want_len);
  FUZZ_CHECK(data != nullptr);
  // The length test comes first because an empty ASN.1 string may have a null data pointer, which
  // memcmp must not be given.
  FUZZ_CHECK(want_len == 0 || std::memcmp(data, want, want_len) == 0);
  pki_lib_data_release(data);
}

// A getter of (object, buffer, length) that copies `want`: every output combination.
template <class Getter>
void check_copy_getter(pki_x509_rec* x, Getter get, const ASN1_STRING* want) {
  // Leaving out both outputs is the one combination refused. The calls below show that the buffer
  // alone or the length alone is enough.
  FUZZ_CHECK(get(x, nullptr, nullptr) == PKI_ERROR_INVALID_ARG);
  const auto* bytes = ASN1_STRING_get0_data(want);
  const auto len = static_cast<std::size_t>(ASN1_STRING_length(want));
  uint8_t* data = nullptr;
  uint32_t got = 0;
  const uint32_t result = get(x, &data, &got);
  check_copy(result, data, got, bytes, len);
  // The preset makes the length-only call prove that it writes the length, since got still held
  // the right value from the call before.
  got = 12345;
  FUZZ_CHECK(get(x, nullptr, &got) == PKI_SUCCESS && got == len);
  data = nullptr;
  FUZZ_CHECK(get(x, &data, nullptr) == PKI_SUCCESS && data != nullptr);
  FUZZ_CHECK(len == 0 || std::memcmp(data, bytes, len) == 0);
  pki_lib_data_release(data);
}

// The time conversion as documented: sscanf of six numbers, two-digit years by RFC 5280.
uint32_t expected_time(const ASN1_TIME* t, pki_time_rec* out) {
  // On every error path *out stays as the caller set it. check_validity relies on this when it
  // compares its marker values after a failed conversion.
  if (t == nullptr || ASN1_STRING_get0_data(t) == nullptr) return PKI_ERROR_INVALID_ARG;
  const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                         static_cast<std::size_t>(ASN1_STRING_length(t)));
  int v[6] = {};
  const char* format;
  if (ASN1_STRING_type(t) == V_ASN1_UTCTIME) {
    format = "%2d%2d%2d%2d%2d%2d";
  } else if (ASN1_STRING_type(t) == V_ASN1_GENERALIZEDTIME) {
    format = "%4d%2d%2d%2d%2d%2d";
  } else {
    return PKI_ERROR_FAILURE;
  }
  // All six numbers are required, so a UTCTime without seconds fails: "2401011200Z" yields 24, 1,
  // 1, 12, 0 and then stops at the Z with 5 fields. Whatever follows the sixth number, such as a Z
  // or a zone offset, is ignored. There is no range check, so a minute of 99 passes through as 99.
  if (std::sscanf(text.c_str(), format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) < 6) {
    return PKI_ERROR_FAILURE;
  }
  // 49 becomes 2049 and 50 becomes 1950. A GeneralizedTime already carries four digits and is left
  // alone.
  if (ASN1_STRING_type(t) == V_ASN1_UTCTIME) v[0] += v[0] > 49 ? 1900 : 2000;
  *out = pki_time_rec{static_cast<uint16_t>(v[0]),
                      static_cast<uint8_t>(v[1]),
                      static_cast<uint8_t>(v[2]),
                      static_cast<uint8_t>(v[3]),
                      static_cast<uint8_t>(v[4]),
                      static_cast<uint8_t>(v[5]),
                      0};
  return PKI_SUCCESS;
}

// Compares whole objects byte by byte, which holds only while pki_time_rec has no padding. A field
// that brought padding in could make equal times differ.
bool same_time(const pki_time_rec& a, const pki_time_rec& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_validity(pki_x509_rec* x) {
  FUZZ_CHECK(pki_x509_get_validity(x, nullptr, nullptr) == PKI_ERROR_INVALID_ARG);
  // Both the expected and the received times start from this marker, so a conversion that fails
  // must leave its output exactly as it was.
  const pki_time_rec untouched{0xBEEF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  pki_time_rec want_before = untouched, want_after = untouched;
  const uint32_t before = expected_time(X509_get0_notBefore(x->x509), &want_before);
  const uint32_t after = expected_time(X509_get0_notAfter(x->x509), &want_after);
  pki_time_rec got_before = untouched, got_after = untouched;
  const uint32_t both = pki_x509_get_validity(x, &got_before, &got_after);
  // The first error wins, but the second time is still converted. With a bad notBefore and a good
  // notAfter the call returns the notBefore error, got_before keeps the marker and got_after is
  // filled in.
  FUZZ_CHECK(both == (before != PKI_SUCCESS ? before : after));
  FUZZ_CHECK(same_time(got_before, want_before) && same_time(got_after, want_after));
  got_after = untouched;
  FUZZ_CHECK(pki_x509_get_validity(x, nullptr, &got_after) == after);
  FUZZ_CHECK(same_time(got_after, want_after));
}

// Call this only when the extension is present: without it X509_get_extended_key_usage returns all
// bits set, and every usage below would seem granted. Usages that have no line here are dropped.
uint32_t expected_usage(X509* x) {
  const uint32_t xku = X509_get_extended_key_usage(x);
  uint32_t bits = 0;
  if (xku & XKU_SSL_SERVER) bits |= PKI_EKU_SERVER_AUTH;
  if (xku & XKU_SSL_CLIENT) bits |= PKI_EKU_CLIENT_AUTH;
  if (xku & XKU_CODE_SIGN) bits |= PKI_EKU_CODE_SIGNING;
  if (xku & XKU_SMIME) bits |= PKI_EKU_EMAIL_PROTECTION;
  if (xku & XKU_TIMESTAMP) bits |= PKI_EKU_TIME_STAMPING;
  if (xku & XKU_OCSP_SIGN) bits |= PKI_EKU_OCSP_SIGNING;
  return bits;
}

void check_extensions(pki_x509_rec* x) {
  X509* x509 = x->x509;
  FUZZ_CHECK(pki_x509_get_basic_constraints(x, nullptr, nullptr, nullptr) == PKI_ERROR_INVALID_ARG);
  // 7 is neither 0 nor 1, so each flag compared below must really have been written by the getter.
  uint32_t critical = 7, ca = 7, pathlen = 7;
  const uint32_t bc = pki_x509_get_basic_constraints(x, &critical, &ca, &pathlen);
  const int bc_index = X509_get_ext_by_NID(x509, NID_basic_constraints, -1);
  if (bc_index < 0) {
    FUZZ_CHECK(bc == PKI_ERROR_NO_EXTENSION);
  } else {
    FUZZ_CHECK(bc == PKI_SUCCESS);
    FUZZ_CHECK(critical == (X509_EXTENSION_get_critical(X509_get_ext(x509, bc_index)) ? 1u : 0u));
    FUZZ_CHECK(ca == ((X509_get_extension_flags(x509) & EXFLAG_CA) ? 1u : 0u));
    // The output is a yes or no, not the length itself. OpenSSL gives -1 when there is no path
    // length, so both an absent one and a limit of 0 give 0, while a limit of 3 gives 1.
    FUZZ_CHECK(pathlen == (X509_get_pathlen(x509) > 0 ? 1u : 0u));
  }

  FUZZ_CHECK(pki_x509_get_ext_key_usage(x, nullptr, nullptr) == PKI_ERROR_INVALID_ARG);
  uint32_t usage = 0xFFFF;
  critical = 7;
  const uint32_t eku = pki_x509_get_ext_key_usage(x, &critical, &usage);
  const int eku_index = X509_get_ext_by_NID(x509, NID_ext_key_usage, -1);
  if (eku_index < 0) {
    FUZZ_CHECK(eku == PKI_ERROR_NO_EXTENSION);
  } else {
    FUZZ_CHECK(eku == PKI_SUCCESS);
    FUZZ_CHECK(usage == expected_usage(x509));
    // usage already equals expected_usage here, so this also keeps the PKI_EKU constants of the
    // usages found off bits 4 to 6. The 0xFFFF preset has those bits set, so the getter must
    // overwrite the word and not merely add to it.
    FUZZ_CHECK((usage & 0x70u) == 0);
    FUZZ_CHECK(critical == (X509_EXTENSION_get_critical(X509_get_ext(x509, eku_index)) ? 1u : 0u));
  }

  // A non-null marker that is never dereferenced: when there is no URL the getter must replace it
  // with null and the length with 0.
  char* url = reinterpret_cast<char*>(1);
  uint32_t url_len = 77;
  const uint32_t ocsp = pki_x509_get_ocsp_url(x, &url, &url_len);
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(x509);
  const int count = urls == nullptr ? 0 : sk_OPENSSL_STRING_num(urls);
  if (count == 0) {
    FUZZ_CHECK(ocsp == PKI_ERROR_NO_EXTENSION && url == nullptr && url_len == 0);
  } else {
    // With several OCSP URLs the last one is the expected answer. The string belongs to urls, so
    // the stack may be freed only after the final use of last.
    const char* last = sk_OPENSSL_STRING_value(urls, count - 1);
    FUZZ_CHECK(ocsp == PKI_SUCCESS && url != nullptr);
    FUZZ_CHECK(std::strcmp(url, last) == 0 && url_len == std::strlen(last) + 1);
    pki_lib_data_release(url);
    FUZZ_CHECK(pki_x509_get_ocsp_url(x, nullptr, &url_len) == PKI_SUCCESS);
    FUZZ_CHECK(url_len == std::strlen(last) + 1);
  }
  X509_email_free(urls);

  uint32_t group = 99;
  // A non-zero second argument gives the flagged group whatever the certificate holds. The rules
  // below apply only when it is 0.
  FUZZ_CHECK(pki_x509_get_cert_group(x, 1, &group) == PKI_SUCCESS &&
             group == PKI_CERT_GROUP_FLAGGED);
  FUZZ_CHECK(pki_x509_get_cert_group(x, 0, nullptr) == PKI_SUCCESS);
  FUZZ_CHECK(pki_x509_get_cert_group(x, 0, &group) == PKI_SUCCESS);
  uint32_t want_group;
  // The order decides the group: self-issued wins over everything, then version 1 (stored as 0) is
  // an end entity. For later versions a missing basic constraints extension counts as a CA, just
  // as an explicit CA flag does. ca still holds its preset when the extension is missing, so
  // bc_index is tested first.
  if (X509_get_extension_flags(x509) & EXFLAG_SI) {
    want_group = PKI_CERT_GROUP_SELF_ISSUED;
  } else if (X509_get_version(x509) == 0) {
    want_group = PKI_CERT_GROUP_END_ENTITY;
  } else if (bc_index < 0 || ca == 1) {
    want_group = PKI_CERT_GROUP_CA;
  } else {
    want_group = PKI_CERT_GROUP_END_ENTITY;
  }
  FUZZ_CHECK(group == want_group);
}

bool is_ascii(const char* text) {
  for (; *text != 0; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  }
  return true;
}

// Appends the UTF-8 form of the UTF-16LE units at `wide` (up to 0x0000) to `out`; false when the
// units are not well-formed UTF-16.
bool utf16le_to_utf8(const uint8_t* wide, std::string* out) {
  // No length is passed, so the units must end with 0x0000. A high surrogate just before the
  // terminator is rejected because 0 is below 0xDC00, and nothing past the terminator is read.
  for (std::size_t i = 0;; i += 2) {
    uint32_t code = static_cast<uint32_t>(wide[i] | wide[i + 1] << 8);
    if (code == 0) return true;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      const uint32_t low = static_cast<uint32_t>(wide[i + 2] | wide[i + 3] << 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each surrogate carries ten bits above 0x10000. For D83D DE00 that is 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600. The extra step of i skips the low unit.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      // For 0xE9 the lead byte is 0xC0 | 3 = 0xC3 and the next is 0x80 | 0x29 = 0xA9. The longer
      // forms split the code into six-bit groups in the same way.
      out->push_back(static_cast<char>(0xC0 | code >> 6));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | code >> 12));
      out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | code >> 18));
      out->push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
}

// The position in this table is the slot number in attr_value and attr_wide, so the order must
// match the toolkit's slots. A missing entry would still compile and be filled with 0, which is
// NID_undef.
constexpr int kSlotNids[PKI_NAME_ATTR_COUNT] = {NID_commonName,
                                                NID_serialNumber,
                                                NID_countryName,
                                                NID_stateOrProvinceName,
                                                NID_localityName,
                                                NID_organizationName,
                                                NID_organizationalUnitName,
                                                NID_title,
                                                NID_surname,
                                                NID_givenName,
                                                NID_initials,
                                                NID_domainComponent,
                                                NID_pkcs9_emailAddress};

// What pki_name_parse must give: PKI_SUCCESS with the UTF-8 text of the first entry of each
// slot's attribute, or PKI_ERROR_FAILURE when one of those values is empty or does not convert.
uint32_t expected_parse(X509_NAME* name, std::string texts[PKI_NAME_ATTR_COUNT],
                        bool present[PKI_NAME_ATTR_COUNT]) {
  // A bad value ends the loop early and leaves the later entries of present unset, so callers may
  // read present only after PKI_SUCCESS.
  for (int slot = 0; slot < PKI_NAME_ATTR_COUNT; ++slot) {
    present[slot] = false;
    const int index = X509_NAME_get_index_by_NID(name, kSlotNids[slot], -1);
    if (index < 0) continue;
    unsigned char* utf8 = nullptr;
    const int len =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    // An empty value (0) and a failed conversion (negative) both make the whole parse fail, not
    // just this slot.
    if (len <= 0) {
      OPENSSL_free(utf8);
      return PKI_ERROR_FAILURE;
    }
    // The slot's text ends at the first NUL, as the toolkit's C strings do.
    texts[slot].assign(reinterpret_cast<const char*>(utf8));
    // A value that begins with a NUL has a length above 0, so it counts as present with an empty
    // text.
    present[slot] = true;
    OPENSSL_free(utf8);
  }
  return PKI_SUCCESS;
}

void check_parsed(pki_name_rec* name, uint32_t result, uint32_t want,
                  const std::string texts[PKI_NAME_ATTR_COUNT],
                  const bool present[PKI_NAME_ATTR_COUNT]) {
  // Running out of memory can happen on any input and says nothing about the name, so the slots
  // are not examined.
  if (result == PKI_ERROR_NO_MEMORY) return;
  FUZZ_CHECK(result == want);
  for (int slot = 0; slot < PKI_NAME_ATTR_COUNT; ++slot) {
    const char* value = name->attr_value[slot];
    // Parsing is all or nothing: after a failure even the slots before the bad one must be null.
    // Testing result first also avoids reading entries of present that expected_parse did not set.
    if (result != PKI_SUCCESS || !present[slot]) {
      FUZZ_CHECK(value == nullptr);
      continue;
    }
    FUZZ_CHECK(value != nullptr);
    if (name->attr_wide[slot] == 0) {
      FUZZ_CHECK(is_ascii(value) && texts[slot] == value);
    } else {
      FUZZ_CHECK(name->attr_wide[slot] == 1);
      // The wide form is allowed only for text that needs it. Plain ASCII stored as UTF-16 would
      // fail here even though it converts back correctly.
      FUZZ_CHECK(!is_ascii(texts[slot].c_str()));
      std::string back;
      FUZZ_CHECK(utf16le_to_utf8(reinterpret_cast<const uint8_t*>(value), &back));
      FUZZ_CHECK(back == texts[slot]);
    }
  }
}

void check_name(pki_x509_rec* x, bool subject) {
  pki_name_rec* name = nullptr;
  const uint32_t made = subject ? pki_x509_get_subject(x, &name) : pki_x509_get_issuer(x, &name);
  FUZZ_CHECK(made == PKI_SUCCESS);
  FUZZ_CHECK(pki_name_check_context(name) == 1);
  X509_NAME* want = subject ? X509_get_subject_name(x->x509) : X509_get_issuer_name(x->x509);
  // The pointers must be equal, so the name object refers to the certificate's own name rather
  // than a copy. The certificate therefore has to outlive it.
  FUZZ_CHECK(name->x509_name == want && name->len == 0);

  std::string texts[PKI_NAME_ATTR_COUNT];
  bool present[PKI_NAME_ATTR_COUNT];
  const uint32_t expected = expected_parse(want, texts, present);
  check_parsed(name, pki_name_parse(name), expected, texts, present);
  // A second parse frees the first texts and gives the same.
  check_parsed(name, pki_name_parse(name), expected, texts, present);
  pki_name_clear_parsed_names(name);
  for (const char* value : name->attr_value) FUZZ_CHECK(value == nullptr);

  FUZZ_CHECK(pki_name_get_der(name, nullptr, nullptr) == PKI_ERROR_INVALID_ARG);
  // With a null output i2d only measures, which gives the length to expect from the toolkit's own
  // length-only call.
  const int der_len = i2d_X509_NAME(want, nullptr);
  uint32_t len = 0;
  FUZZ_CHECK(pki_name_get_der(name, nullptr, &len) == PKI_SUCCESS);
  FUZZ_CHECK(static_cast<int>(len) == der_len);
  uint8_t* der = nullptr;
  FUZZ_CHECK(pki_name_get_der(name, &der, &len) == PKI_SUCCESS && der != nullptr);
  // Starting from null makes i2d allocate the buffer and leave mine at its beginning. It is freed
  // with OPENSSL_free, while the toolkit's copy goes through pki_lib_data_release.
  unsigned char* mine = nullptr;
  FUZZ_CHECK(i2d_X509_NAME(want, &mine) == der_len);
  FUZZ_CHECK(std::memcmp(der, mine, static_cast<std::size_t>(der_len)) == 0);
  OPENSSL_free(mine);
  pki_lib_data_release(der);
  pki_name_release(&name);
  FUZZ_CHECK(name == nullptr);
}

// Looks only at the algorithm identifier and never decodes the key, so an EC certificate with a
// malformed point still counts as EC. When it returns 0, *code is untouched.
int expected_key_type(X509* x, uint32_t* code) {
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(x);
  ASN1_OBJECT* alg = nullptr;
  if (key == nullptr || X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, key) != 1) {
    return 0;
  }
  // EVP_PKEY_type folds alternative identifiers of one algorithm into its base type, and an
  // unknown one falls to the default.
  switch (EVP_PKEY_type(OBJ_obj2nid(alg))) {
    case EVP_PKEY_RSA:
      *code = PKI_KEY_TYPE_RSA;
      return 1;
    case EVP_PKEY_DSA:
      *code = PKI_KEY_TYPE_DSA;
      return 1;
    case EVP_PKEY_DH:
      *code = PKI_KEY_TYPE_DH;
      return 1;
    case EVP_PKEY_EC:
      *code = PKI_KEY_TYPE_EC;
      return 1;
    default:
      return 0;
  }
}

// Maps the algorithm named beside the signature. One outside the list, such as SHA-256 with RSA,
// gives PKI_SIG_ALG_OTHER.
uint32_t expected_signature_code(X509* x) {
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, x);
  const ASN1_OBJECT* obj = nullptr;
  if (alg != nullptr) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  switch (obj == nullptr ? NID_undef : OBJ_obj2nid(obj)) {
    case NID_dsaWithSHA1:
      return PKI_SIG_ALG_DSA_SHA1;
    case NID_sha1WithRSAEncryption:
      return PKI_SIG_ALG_RSA_SHA1;
    case NID_md4WithRSAEncryption:
      return PKI_SIG_ALG_RSA_MD4;
    case NID_md5WithRSAEncryption:
      return PKI_SIG_ALG_RSA_MD5;
    case NID_md2WithRSAEncryption:
      return PKI_SIG_ALG_RSA_MD2;
    default:
      return PKI_SIG_ALG_OTHER;
  }
}

void check_getters(pki_x509_rec* x, const uint8_t* data, uint32_t size) {
  X509* x509 = x->x509;
  FUZZ_CHECK(pki_x509_check_context(x) == 1);
  FUZZ_CHECK(pki_x509_is_expired(x) == 0);

  const uint8_t* der = nullptr;
  uint32_t der_len = 0;
  FUZZ_CHECK(pki_x509_get_der(x, &der, &der_len) == PKI_SUCCESS);
  // The object must hold its own copy of the entire input, including bytes that follow the
  // certificate. This pointer is not released here, unlike the buffers from the copying getters.
  FUZZ_CHECK(der_len == size && der != data && std::memcmp(der, data, size) == 0);
  FUZZ_CHECK(pki_x509_get_der(x, nullptr, nullptr) == PKI_SUCCESS);

  uint32_t code = 0;
  const uint32_t want_code = expected_signature_code(x509);
  const uint32_t sig_alg = pki_x509_get_signature_algorithm(x, &code);
  FUZZ_CHECK(code == want_code);
  // An unlisted algorithm reports PKI_ERROR_DECODE, yet the code is still written, which is why it
  // is compared before the result.
  FUZZ_CHECK(sig_alg == (want_code == PKI_SIG_ALG_OTHER ? PKI_ERROR_DECODE : PKI_SUCCESS));

  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, x509);
  check_copy_getter(x, pki_x509_get_signature, signature);
  check_copy_getter(x, pki_x509_get_serial, X509_get0_serialNumber(x509));

  uint32_t version = 99;
  FUZZ_CHECK(pki_x509_get_version(x, &version) == PKI_SUCCESS);
  // Versions count from 0, so 2 means version 3. The upper bound holds because pki_x509_new
  // accepted the certificate.
  FUZZ_CHECK(version <= 2 && static_cast<long>(version) == X509_get_version(x509));
  FUZZ_CHECK(pki_x509_get_version(x, nullptr) == PKI_SUCCESS);

  check_validity(x);

  uint8_t sha1[20], want_sha1[20];
  unsigned int sha1_len = 0;
  FUZZ_CHECK(pki_x509_get_fingerprint_sha1(x, nullptr) == PKI_ERROR_INVALID_ARG);
  FUZZ_CHECK(pki_x509_get_fingerprint_sha1(x, sha1) == PKI_SUCCESS);
  FUZZ_CHECK(X509_digest(x509, EVP_sha1(), want_sha1, &sha1_len) == 1 && sha1_len == 20);
  FUZZ_CHECK(std::memcmp(sha1, want_sha1, 20) == 0);

  uint32_t type = 0xAAAA, want_type = 0;
  FUZZ_CHECK(pki_x509_get_pubkey_type(x, nullptr) == PKI_ERROR_INVALID_ARG);
  const uint32_t key = pki_x509_get_pubkey_type(x, &type);
  if (expected_key_type(x509, &want_type) == 1) {
    FUZZ_CHECK(key == PKI_SUCCESS && type == want_type);
  } else {
    // On failure the preset must survive, so the getter may not write a type that it could not
    // determine.
    FUZZ_CHECK(key == PKI_ERROR_FAILURE && type == 0xAAAA);
  }

  const ASN1_BIT_STRING* issuer_uid = nullptr;
  const ASN1_BIT_STRING* subject_uid = nullptr;
  X509_get0_uids(x509, &issuer_uid, &subject_uid);
  // An identifier that is present but has no bytes is treated as absent. The subject's identifier
  // follows the same rule.
  if (issuer_uid == nullptr || ASN1_STRING_length(issuer_uid) < 1) {
    uint32_t len = 0;
    FUZZ_CHECK(pki_x509_get_issueruid(x, nullptr, &len) == PKI_ERROR_NO_ISSUER_UID);
  } else {
    check_copy_getter(x, pki_x509_get_issueruid, issuer_uid);
  }
  if (subject_uid == nullptr || ASN1_STRING_length(subject_uid) < 1) {
    uint32_t len = 0;
    FUZZ_CHECK(pki_x509_get_subjectuid(x, nullptr, &len) == PKI_ERROR_NO_SUBJECT_UID);
  } else {
    check_copy_getter(x, pki_x509_get_subjectuid, subject_uid);
  }

  check_extensions(x);
  check_name(x, false);
  check_name(x, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_library();
  // The limit of 1 MiB keeps runs short and lets size convert to 32 bits without loss.
  if (size > 1u << 20) return 0;
  const auto len = static_cast<uint32_t>(size);
  pki_x509_rec* x = nullptr;
  const uint32_t made = pki_x509_new(nullptr, data, len, &x);
  // Empty input is a bad argument, not a decoding error, so it is settled before the comparison
  // with OpenSSL.
  if (size == 0) {
    FUZZ_CHECK(made == PKI_ERROR_INVALID_ARG && x == nullptr);
    return 0;
  }
  const unsigned char* p = data;
  // Decodes exactly when OpenSSL reads a certificate of version 1 to 3 from the front.
  X509* reference = d2i_X509(nullptr, &p, static_cast<long>(size));
  // d2i_X509 may accept a version number outside 0 to 2, so the range is tested separately. How
  // far p moved is not checked, because trailing bytes are allowed.
  const bool decodes =
      reference != nullptr && X509_get_version(reference) >= 0 && X509_get_version(reference) <= 2;
  FUZZ_CHECK((made == PKI_SUCCESS) == decodes);
  X509_free(reference);
  // Without an output pointer the call still has to decode and give the same result. The subject
  // hash below must agree with it too.
  FUZZ_CHECK(pki_x509_new(nullptr, data, len, nullptr) == made);
  uint32_t hash = 0;
  FUZZ_CHECK(pki_x509_get_subject_hash(data, len, &hash) == made);
  if (made != PKI_SUCCESS) {
    FUZZ_CHECK(made == PKI_ERROR_DECODE && x == nullptr);
    return 0;
  }
  // The expected hash is OpenSSL's older, MD5-based name hash. X509_NAME_hash would give a
  // different number.
  FUZZ_CHECK(hash == static_cast<uint32_t>(X509_NAME_hash_old(X509_get_subject_name(x->x509))));
  // A missing output is reported as PKI_ERROR_INVALID_OBJECT here, not the PKI_ERROR_INVALID_ARG
  // that the certificate getters use. It is tried only on input known to decode.
  FUZZ_CHECK(pki_x509_get_subject_hash(data, len, nullptr) == PKI_ERROR_INVALID_OBJECT);
  check_getters(x, data, len);
  pki_x509_release(&x);
  FUZZ_CHECK(x == nullptr);
  return 0;
}
