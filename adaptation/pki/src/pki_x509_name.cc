// SPDX-License-Identifier: Apache-2.0
// Distinguished names: name objects, the attribute slots, DER of a name, the old subject hash.

#include <openssl/asn1.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <iterator>

#include "pki.h"
#include "pki_internal.h"

namespace tessra::pki {

// Wraps an OpenSSL distinguished name in an object that hands out its attributes as text, its DER
// encoding, or, from a whole certificate, the old-style hash of its subject. A name object borrows
// the X509_NAME from its certificate and owns only itself and its parsed texts, so it must not be
// used after the certificate is released. Parsing is a separate step: it walks this table and
// stores the attribute at index n in slot n, as UTF-8 when it is pure ASCII and as UTF-16LE
// otherwise, with attr_wide telling which.
const int kNameSlotNids[PKI_NAME_ATTR_COUNT] = {
    NID_commonName,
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
    NID_pkcs9_emailAddress,
};
// The array takes its size from PKI_NAME_ATTR_COUNT, so this pins that constant; the order of the
// rows is the slot numbering callers see.
static_assert(std::size(kNameSlotNids) == 13);

namespace {

// Low byte first whatever the host's byte order: 0x20AC is written as AC 20.
void put_unit(uint8_t*& out, uint32_t unit) {
  *out++ = static_cast<uint8_t>(unit & 0xFF);
  *out++ = static_cast<uint8_t>(unit >> 8);
}

// decode_utf8 reads one code point at text[*i] (advancing *i), or returns U+FFFD for a byte that
// does not start a well-formed, shortest-form sequence (advancing by that one byte).
[[nodiscard]] uint32_t decode_utf8(const uint8_t* text, std::size_t len, std::size_t* i) {
  const uint8_t lead = text[*i];
  std::size_t extra = 0;
  uint32_t code = 0;
  // The smallest code point that needs this many bytes; a smaller result is an overlong form, such
  // as C0 80 for 0.
  uint32_t minimum = 0;
  if (lead < 0x80) {
    ++*i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, code = lead & 0x07, minimum = 0x10000;
  } else {
    ++*i;
    return 0xFFFD;
  }
  // The sequence needs extra + 1 bytes from *i on. E2 82 at the end of the text has 2 left and
  // needs 3, so each of the two bytes becomes its own U+FFFD.
  if (len - *i <= extra) {
    ++*i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const uint8_t next = text[*i + k];
    if ((next & 0xC0) != 0x80) {
      ++*i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (next & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++*i;
    return 0xFFFD;
  }
  *i += extra + 1;
  return code;
}

bool valid(const pki_name_rec* name) { return pki_name_check_context(name) == 1; }

// parse_slots fills the slots of `name`; on failure the caller clears them.
[[nodiscard]] uint32_t parse_slots(pki_name_rec* name) {
  for (std::size_t slot = 0; slot < PKI_NAME_ATTR_COUNT; ++slot) {
    if (!assert_that(valid(name), kSrcX509)) return PKI_ERROR_INVALID_OBJECT;
    // Searching from -1 finds the first entry of this type, so further entries of it, such as a
    // second organizational unit, are not stored.
    const int index = X509_NAME_get_index_by_NID(name->x509_name, kNameSlotNids[slot], -1);
    if (index < 0) continue;
    const ASN1_STRING* value =
        X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name->x509_name, index));
    unsigned char* raw = nullptr;
    const int length = ASN1_STRING_to_UTF8(&raw, value);
    CryptoBytes utf8(raw);  // allocated even for an empty value
    // Zero is refused as well as a negative error, so one empty attribute fails the parse of the
    // whole name.
    if (length <= 0) return PKI_ERROR_FAILURE;
    if (pki_util_utf8_is_ascii_string(reinterpret_cast<const char*>(utf8.get())) == 1) {
      name->attr_value[slot] = reinterpret_cast<char*>(utf8.release());
      name->attr_wide[slot] = 0;
      continue;
    }
    const auto bytes = static_cast<std::size_t>(length);
    // Two bytes for each UTF-8 byte plus the zero unit is an upper bound: C3 A9 gets 6 bytes and
    // uses 4.
    auto* wide = static_cast<uint8_t*>(alloc(2 * (bytes + 1), kSrcX509));
    if (wide == nullptr) return PKI_ERROR_NO_MEMORY;
    utf8_to_utf16le(utf8.get(), bytes, wide);
    name->attr_value[slot] = reinterpret_cast<char*>(wide);
    name->attr_wide[slot] = 1;
  }
  return PKI_SUCCESS;
}

}  // namespace

// Writes the closing zero unit as well but does not count it in the result.
std::size_t utf8_to_utf16le(const uint8_t* utf8, std::size_t len, uint8_t* out) {
  // Each unit comes from at least one byte (a surrogate pair from four), so len + 1 units fit.
  std::size_t units = 0;
  for (std::size_t i = 0; i < len;) {
    const uint32_t code = decode_utf8(utf8, len, &i);
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction: the top ten bits give 0xD83D, the low ten
      // 0xDE00.
      put_unit(out, 0xD800 | ((code - 0x10000) >> 10));
      put_unit(out, 0xDC00 | ((code - 0x10000) & 0x3FF));
      units += 2;
    } else {
      put_unit(out, code);
      ++units;
    }
  }
  put_unit(out, 0);
  return units;
}

}  // namespace tessra::pki

using namespace tessra::pki;

extern "C" {

// The name is stored, not copied, and pki_name_release does not free it. On failed allocation *out
// is set to null.
uint32_t pki_name_new_by_der(struct X509_name_st* name, uint32_t len, pki_name_rec** out) {
  if (!assert_that(name != nullptr && out != nullptr, kSrcX509)) return PKI_ERROR_INVALID_ARG;
  auto* object = static_cast<pki_name_rec*>(zalloc(sizeof(pki_name_rec), kSrcX509));
  *out = object;
  if (object == nullptr) return PKI_ERROR_NO_MEMORY;
  object->x509_name = name;
  object->len = len;
  return PKI_SUCCESS;
}

uint32_t pki_x509_get_issuer(pki_x509_rec* x509, pki_name_rec** out) {
  if (pki_x509_check_context(x509) != 1) return PKI_ERROR_INVALID_OBJECT;
  if (out == nullptr) return PKI_ERROR_INVALID_ARG;
  return pki_name_new_by_der(X509_get_issuer_name(x509->x509), 0, out);
}

uint32_t pki_x509_get_subject(pki_x509_rec* x509, pki_name_rec** out) {
  if (pki_x509_check_context(x509) != 1) return PKI_ERROR_INVALID_OBJECT;
  if (out == nullptr) return PKI_ERROR_INVALID_ARG;
  return pki_name_new_by_der(X509_get_subject_name(x509->x509), 0, out);
}

uint32_t pki_name_parse(pki_name_rec* name) {
  const KeepCallerErrors errors;
  if (!valid(name)) return PKI_ERROR_INVALID_OBJECT;
  // Frees the texts of an earlier parse, which parse_slots would otherwise overwrite and leak.
  pki_name_clear_parsed_names(name);
  const uint32_t result = parse_slots(name);
  // A failure may come after some slots were filled; dropping them leaves either a complete parse
  // or no texts.
  if (result != PKI_SUCCESS) pki_name_clear_parsed_names(name);
  return result;
}

void pki_name_clear_parsed_names(pki_name_rec* name) {
  if (name == nullptr) return;
  for (char*& text : name->attr_value) {
    OPENSSL_free(text);
    // A null slot makes a second clear, or a release after a clear, harmless, since OPENSSL_free
    // ignores null.
    text = nullptr;
  }
}

uint32_t pki_name_check_context(const pki_name_rec* name) {
  return name != nullptr && name->x509_name != nullptr ? 1 : 0;
}

void pki_name_release(pki_name_rec** name) {
  if (name == nullptr || *name == nullptr) return;
  pki_name_clear_parsed_names(*name);
  OPENSSL_free(*name);
  *name = nullptr;
}

uint32_t pki_name_get_der(pki_name_rec* name, uint8_t** data, uint32_t* len) {
  const KeepCallerErrors errors;
  if (!valid(name)) return PKI_ERROR_INVALID_OBJECT;
  if (data == nullptr && len == nullptr) return PKI_ERROR_INVALID_ARG;
  // With no output buffer i2d only reports the length, so a caller that asks for len alone causes
  // no allocation here.
  const int length = i2d_X509_NAME(name->x509_name, nullptr);
  if (length <= 0) return PKI_ERROR_FAILURE;
  if (len != nullptr) *len = static_cast<uint32_t>(length);
  if (data == nullptr) return PKI_SUCCESS;
  CryptoBytes buffer(static_cast<uint8_t*>(alloc(static_cast<std::size_t>(length), kSrcX509)));
  if (!buffer) return PKI_ERROR_NO_MEMORY;
  // i2d moves the pointer it is given past the bytes written, so it gets a copy and the buffer
  // keeps its start.
  unsigned char* cursor = buffer.get();
  if (i2d_X509_NAME(name->x509_name, &cursor) != length) return PKI_ERROR_FAILURE;
  *data = buffer.release();
  return PKI_SUCCESS;
}

uint32_t pki_x509_get_subject_hash(const uint8_t* der, uint32_t len, uint32_t* hash) {
  const KeepCallerErrors errors;
  const MadeRecord<pki_x509_rec> certificate = make_x509(der, len);
  if (!certificate) return certificate.code;
  pki_name_rec* raw = nullptr;
  const uint32_t code = pki_x509_get_subject(certificate.object.get(), &raw);
  // The name borrows from the certificate: declared after it, it is released first.
  Owned<pki_name_rec> subject(raw);
  if (code != PKI_SUCCESS) return code;
  if (hash == nullptr) return PKI_ERROR_INVALID_OBJECT;
  *hash = static_cast<uint32_t>(X509_NAME_hash_old(subject->x509_name));
  return PKI_SUCCESS;
}

}  // extern "C"
