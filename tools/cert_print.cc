// SPDX-License-Identifier: Apache-2.0
#include "cert_print.h"

#include <openssl/buffer.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <array>
#include <cinttypes>
#include <cstdint>
#include <string>

#include "handles.h"
#include "pki.h"
#include "tool_owned.h"
#include "tool_tables.h"
#include "tool_text.h"

namespace tessra::tools {
namespace {

// Turns one certificate into labelled lines of text. print_certificate calls one helper per field,
// and each helper returns a finished string, so a getter that fails shows up as text in its own
// field and the listing goes on. The helpers read through the toolkit's pki_ getters or straight
// from OpenSSL through cert->x509, so cert must not be null. Names take two routes: dn_text prints
// the whole OpenSSL name, while slots_text has the toolkit parse its own name record and then
// walks the constant table below. Apart from that table nothing is kept between calls.
struct NameSlot {
  int slot;
  const char* label;  // OpenSSL's short name of the attribute
};

// The row order is the print order of slots_text. The array is sized by PKI_NAME_ATTR_COUNT, so
// when that count grows a row must be added here: a missing one would be zero-filled, with a null
// label that slots_text would append.
constexpr std::array<NameSlot, PKI_NAME_ATTR_COUNT> kNameSlots = {{
    {PKI_NAME_ATTR_COMMON_NAME, "CN"},
    {PKI_NAME_ATTR_SERIAL_NUMBER, "serialNumber"},
    {PKI_NAME_ATTR_COUNTRY, "C"},
    {PKI_NAME_ATTR_STATE, "ST"},
    {PKI_NAME_ATTR_LOCALITY, "L"},
    {PKI_NAME_ATTR_ORGANIZATION, "O"},
    {PKI_NAME_ATTR_ORGANIZATIONAL_UNIT, "OU"},
    {PKI_NAME_ATTR_TITLE, "title"},
    {PKI_NAME_ATTR_SURNAME, "SN"},
    {PKI_NAME_ATTR_GIVEN_NAME, "GN"},
    {PKI_NAME_ATTR_INITIALS, "initials"},
    {PKI_NAME_ATTR_DOMAIN_COMPONENT, "DC"},
    {PKI_NAME_ATTR_EMAIL, "emailAddress"},
}};

// bio_text is what was written into a memory BIO.
std::string bio_text(BIO* bio) {
  BUF_MEM* text = nullptr;
  BIO_get_mem_ptr(bio, &text);
  // The BIO's buffer has no terminating zero, so the length decides where the text ends. The
  // result is a copy and outlives the BIO.
  return text != nullptr ? std::string(text->data, text->length) : std::string();
}

// The parentheses set a failure text apart from a real value on the same line.
std::string failed(uint32_t result) { return std::string("(") + describe_pki_result(result) + ")"; }

std::string serial_text(pki_x509_rec* cert) {
  uint8_t* raw = nullptr;
  uint32_t len = 0;
  const uint32_t result = pki_x509_get_serial(cert, &raw, &len);
  if (result != PKI_SUCCESS) return failed(result);
  // The owner takes the buffer only after the call succeeded, and covers both results of the line
  // below. A serial without bytes prints as "00", not as a blank.
  const tessra::support::DataPtr serial(raw);
  return len == 0 ? "00" : hex(serial.get(), len, "");
}

std::string validity_text(pki_x509_rec* cert) {
  pki_time_rec not_before{};
  pki_time_rec not_after{};
  // One call yields both times, so a failure replaces the whole range; there is no half-filled
  // line.
  const uint32_t result = pki_x509_get_validity(cert, &not_before, &not_after);
  if (result != PKI_SUCCESS) return failed(result);
  return utc_text(not_before) + " to " + utc_text(not_after);
}

// signature_text is the outer signature algorithm by OpenSSL's name, with the toolkit's code.
std::string signature_text(pki_x509_rec* cert) {
  const X509_ALGOR* algorithm = nullptr;
  // A get0 call lends its pointers: the algorithm and its object belong to the certificate and
  // must not be freed here.
  X509_get0_signature(nullptr, &algorithm, cert->x509);
  const ASN1_OBJECT* object = nullptr;
  if (algorithm != nullptr) X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  char name[128] = "(none)";
  // With the last argument 0, OpenSSL writes the registered name, such as sha256WithRSAEncryption,
  // and falls back to the dotted number for an object it has no name for.
  if (object != nullptr) OBJ_obj2txt(name, sizeof name, object, 0);
  // Starts at 0 because the code is printed even when the getter fails; the line then ends in ",
  // other" and OpenSSL's name still tells the reader what it is.
  uint32_t code = 0;
  const uint32_t result = pki_x509_get_signature_algorithm(cert, &code);
  const bool known = result == PKI_SUCCESS;
  return std::string(name) + " (toolkit code " + std::to_string(code) + (known ? ")" : ", other)");
}

// key_text names the key type and size of the certificate's public key.
std::string key_text(pki_x509_rec* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert->x509);
  // The key is null when OpenSSL cannot decode it. The algorithm's object can still be read from
  // the undecoded key structure, so the line at least names the type.
  if (key == nullptr) {
    const ASN1_OBJECT* object = nullptr;
    if (X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert->x509)) {
      X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&object), nullptr, nullptr, nullptr, pub);
    }
    char name[128] = "(none)";
    if (object != nullptr) OBJ_obj2txt(name, sizeof name, object, 0);
    return std::string(name) + " (the key does not decode)";
  }
  const std::string bits = std::to_string(EVP_PKEY_get_bits(key)) + " bits";
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return "RSA " + bits;
    case EVP_PKEY_RSA_PSS:
      return "RSA-PSS " + bits;
    case EVP_PKEY_DSA:
      return "DSA " + bits;
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX:
      return "DH " + bits;
    case EVP_PKEY_EC: {
      char curve[80] = "";
      std::size_t len = 0;
      // A named curve gives, for example, "EC 256 bits (prime256v1)". A key with explicit
      // parameters may have no group name, and then only the size is shown.
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                         &len) == 1) {
        return "EC " + bits + " (" + curve + ")";
      }
      return "EC " + bits;
    }
    // The four types from here on have one fixed size each, so the bits are left out.
    case EVP_PKEY_ED25519:
      return "Ed25519";
    case EVP_PKEY_ED448:
      return "Ed448";
    case EVP_PKEY_X25519:
      return "X25519";
    case EVP_PKEY_X448:
      return "X448";
    default: {
      // Types without a case above are named by the key itself, and that name can be null.
      const char* name = EVP_PKEY_get0_type_name(key);
      return std::string(name != nullptr ? name : "a key type without a name") + " " + bits;
    }
  }
}

std::string fingerprint_sha1(pki_x509_rec* cert) {
  uint8_t digest[20];
  const uint32_t result = pki_x509_get_fingerprint_sha1(cert, digest);
  if (result != PKI_SUCCESS) return failed(result);
  return hex(digest, sizeof digest, ":");
}

std::string fingerprint_sha256(pki_x509_rec* cert) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // OpenSSL hashes the certificate's whole DER encoding and reports the length, 32 for SHA-256;
  // the buffer has room for its largest digest.
  if (X509_digest(cert->x509, EVP_sha256(), digest, &len) != 1) return "(not computed)";
  return hex(digest, len, ":");
}

// hashes_text gives the old subject hash (the toolkit's, as the device directories name files)
// and the new one (OpenSSL's, as `openssl rehash` names them).
std::string hashes_text(pki_x509_rec* cert) {
  const uint8_t* der = nullptr;
  uint32_t len = 0;
  uint32_t old_hash = 0;
  uint32_t result = pki_x509_get_der(cert, &der, &len);
  // Runs only when der and len were filled in. Result then holds the first failure of the two
  // calls, so one check covers both.
  if (result == PKI_SUCCESS) result = pki_x509_get_subject_hash(der, len, &old_hash);
  if (result != PKI_SUCCESS) return failed(result);
  int ok = 0;
  // The hash function returns 0 on failure, which could also be a hash, so only ok tells them
  // apart. If it fails, the old hash is still printed alone.
  const auto new_hash = static_cast<uint32_t>(
      X509_NAME_hash_ex(X509_get_subject_name(cert->x509), nullptr, nullptr, &ok));
  char text[64];
  if (ok == 1) {
    // Eight digits with leading zeros, as in hash file names: 0x1a2b3 prints as 0001a2b3. The
    // longer form takes 30 characters, well inside the buffer.
    std::snprintf(text, sizeof text, "%08" PRIx32 " (old), %08" PRIx32 " (new)", old_hash,
                  new_hash);
  } else {
    std::snprintf(text, sizeof text, "%08" PRIx32 " (old)", old_hash);
  }
  return text;
}

// extension_text is OpenSSL's own one-line text of the extension `nid`, as `openssl x509 -text`
// prints it, with " (critical)" after it; "none" when the certificate has no such extension.
std::string extension_text(pki_x509_rec* cert, int nid) {
  // The search starts before the first extension (-1) and stops at the first match, so a repeated
  // extension shows once.
  const int at = X509_get_ext_by_NID(cert->x509, nid, -1);
  if (at < 0) return "none";
  X509_EXTENSION* extension = X509_get_ext(cert->x509, at);
  Ossl<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return "(no memory)";
  // With flags 0 the call fails for an extension that OpenSSL cannot parse or has no printer for,
  // and the size of its data is shown instead.
  if (X509V3_EXT_print(bio.get(), extension, 0, 0) != 1) {
    return "(" + std::to_string(ASN1_STRING_length(X509_EXTENSION_get_data(extension))) +
           " bytes that do not decode)";
  }
  std::string text = bio_text(bio.get());
  // A few extensions print several lines; the tools show one.
  for (char& c : text) {
    // Together with the trimming below, "a\nb\n" becomes "a b". The critical mark is added after
    // that, so that it follows the text directly.
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (X509_EXTENSION_get_critical(extension) != 0) text += " (critical)";
  return text;
}

std::string ocsp_text(pki_x509_rec* cert) {
  char* raw = nullptr;
  const uint32_t result = pki_x509_get_ocsp_url(cert, &raw, nullptr);
  // A missing extension is ordinary, so it reads "none" like the other extension fields and not as
  // a failure.
  if (result == PKI_ERROR_NO_EXTENSION) return "none";
  if (result != PKI_SUCCESS) return failed(result);
  const tessra::support::TextPtr url(raw);
  // A std::string must not be built from a null pointer, so a null URL becomes empty text.
  return url ? url.get() : "";
}

std::string subject_slots(pki_x509_rec* cert) {
  pki_name_rec* raw = nullptr;
  const uint32_t result = pki_x509_get_subject(cert, &raw);
  if (result != PKI_SUCCESS) return failed(result);
  // The name record is owned here and only lent to slots_text, which parses it in place.
  const tessra::support::NamePtr name(raw);
  return slots_text(name.get());
}

}  // namespace

// The flags clear the old separator before adding the new one because separators are a number
// within the flags, not single bits: comma-plus (1) combined with comma-plus-space (2) would give
// 3, the semicolon form.
std::string dn_text(const X509_NAME* name) {
  if (name == nullptr) return "(none)";
  Ossl<BIO> bio(BIO_new(BIO_s_mem()));
  // RFC 2253's escaping and short names, but in the certificate's order, ", " between the RDNs,
  // and UTF-8 as it is.
  constexpr unsigned long kFlags =
      (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK & ~XN_FLAG_DN_REV & ~ASN1_STRFLGS_ESC_MSB) |
      XN_FLAG_SEP_CPLUS_SPC;
  // Only a negative result is an error; an empty name may write nothing and is reported as
  // "(empty)" further down.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, kFlags) < 0) return "(not readable)";
  const std::string text = bio_text(bio.get());
  return text.empty() ? "(empty)" : text;
}

std::string slots_text(pki_name_rec* name) {
  // Parsing comes first because the loop reads the attribute arrays it fills in.
  const uint32_t parsed = pki_name_parse(name);
  if (parsed != PKI_SUCCESS)
    return std::string("(not parsed: ") + describe_pki_result(parsed) + ")";
  std::string text;
  for (const NameSlot& slot : kNameSlots) {
    const char* value = name->attr_value[slot.slot];
    if (value == nullptr) continue;
    if (!text.empty()) text += ", ";
    text += slot.label;
    text += '=';
    text += name->attr_wide[slot.slot] != 0 ? utf16le_to_utf8(value) : std::string(value);
  }
  return text.empty() ? "(empty)" : text;
}

std::string subject_dn(const pki_x509_rec* cert) {
  return dn_text(X509_get_subject_name(cert->x509));
}

std::string issuer_dn(const pki_x509_rec* cert) {
  return dn_text(X509_get_issuer_name(cert->x509));
}

void print_certificate(std::FILE* out, pki_x509_rec* cert, const char* indent) {
  struct Field {
    const char* label;
    std::string value;
  };
  // All values are computed before the first line is written. A new field needs only a row here,
  // and its helper must return text for a failure too.
  const Field fields[] = {
      {"subject", subject_dn(cert)},
      {"subject slots", subject_slots(cert)},
      {"issuer", issuer_dn(cert)},
      {"serial", serial_text(cert)},
      {"valid", validity_text(cert)},
      {"signature", signature_text(cert)},
      {"key", key_text(cert)},
      {"sha1", fingerprint_sha1(cert)},
      {"sha256", fingerprint_sha256(cert)},
      {"subject hash", hashes_text(cert)},
      {"basic constraints", extension_text(cert, NID_basic_constraints)},
      {"key usage", extension_text(cert, NID_key_usage)},
      {"ext key usage", extension_text(cert, NID_ext_key_usage)},
      {"alt names", extension_text(cert, NID_subject_alt_name)},
      {"ocsp", ocsp_text(cert)},
  };
  for (const Field& field : fields) {
    // The longest label, "basic constraints", has 17 characters, so a width of 18 keeps the values
    // in one column.
    std::fprintf(out, "%s%-18s %s\n", indent, field.label, field.value.c_str());
  }
}

}  // namespace tessra::tools
