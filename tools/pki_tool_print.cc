// The fields of a certificate as tessra-pki prints them, read through the PKI toolkit's getters.
#include "pki_tool_print.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "handles.h"
#include "pki.h"
#include "pki_key.h"
#include "tool_text.h"

namespace tessra::tools::pki {
namespace {

// `slot` indexes the parallel arrays attr_value and attr_wide of a parsed name.
struct NameSlot {
  int slot;
  const char* label;  // OpenSSL's short name of the attribute
};

// The order here is the order of printing. The array is sized by the toolkit's count, so a new
// attribute there needs an entry here: a missing one would be zero-filled, and name_text would
// append its null label.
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

struct Purpose {
  uint32_t bit;
  const char* name;  // OpenSSL's short name of the key purpose
};

// Table order is print order. A purpose bit not listed here is left out of the text by
// ext_key_usage_text.
constexpr std::array<Purpose, 6> kPurposes = {{
    {PKI_EKU_SERVER_AUTH, "serverAuth"},
    {PKI_EKU_CLIENT_AUTH, "clientAuth"},
    {PKI_EKU_CODE_SIGNING, "codeSigning"},
    {PKI_EKU_EMAIL_PROTECTION, "emailProtection"},
    {PKI_EKU_TIME_STAMPING, "timeStamping"},
    {PKI_EKU_OCSP_SIGNING, "OCSPSigning"},
}};

// utf16le_to_utf8 converts units up to the 0x0000 unit; a lone surrogate becomes U+FFFD.
std::string utf16le_to_utf8(const char* text) {
  // Units are put together from single bytes, so neither the alignment of the text nor the byte
  // order of the host matters.
  const auto* units = reinterpret_cast<const uint8_t*>(text);
  std::string out;
  // No length is passed: the text must end in a 0x0000 unit, or the loop runs past it.
  for (std::size_t i = 0;; i += 2) {
    uint32_t unit = units[i] | (units[i + 1] << 8);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00) {
      // Reading one unit ahead stays inside the text, since at worst it is the terminator. That is
      // no low surrogate, so the lone half becomes U+FFFD and the next round stops.
      const uint32_t low = units[i + 2] | (units[i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        // Steps over the low half; the loop's own step then moves past the pair. The else branch
        // does not advance, so a unit that did not fit is read again on its own.
        i += 2;
      } else {
        unit = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      // A low half that gets here had no high half before it, because a proper pair is consumed
      // above.
      unit = 0xFFFD;
    }
    append_utf8(out, unit);
  }
  return out;
}

// The separator goes between bytes only: 0A FF with ":" gives "0A:FF", and no bytes give an empty
// string.
std::string hex(const uint8_t* data, std::size_t len, const char* separator) {
  std::string out;
  char byte[3];
  for (std::size_t i = 0; i < len; ++i) {
    if (i != 0) out += separator;
    std::snprintf(byte, sizeof byte, "%02X", data[i]);
    out += byte;
  }
  return out;
}

// A DER element of the key value: where its contents start and how long they are.
struct Element {
  // An offset from the start of the whole buffer, not from the enclosing element, so it can be
  // passed on as the next `pos`.
  std::size_t start = 0;
  std::size_t len = 0;
};

// der_element reads the tag `tag` at `pos` of `len` bytes at `data`; false when it is not there.
bool der_element(const uint8_t* data, std::size_t len, std::size_t pos, uint8_t tag, Element& out) {
  // Two bytes are the least an element can have, its tag and its first length byte; the bound is
  // tested before either is read.
  if (pos + 2 > len || data[pos] != tag) return false;
  std::size_t size = data[pos + 1];
  std::size_t at = pos + 2;
  // With the top bit set, the low seven bits count the length bytes that follow. 82 01 0A means
  // two of them, a size of 0x010A = 266, and contents starting four bytes after the tag.
  if (size & 0x80) {
    const std::size_t octets = size & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow. Four bytes at most keeps the
    // size within 32 bits.
    if (octets == 0 || octets > 4 || at + octets > len) return false;
    size = 0;
    for (std::size_t i = 0; i < octets; ++i) size = (size << 8) | data[at + i];
    at += octets;
  }
  // The contents must lie wholly inside the buffer. `out` is written only after this, so it is
  // unchanged on false.
  if (at + size > len) return false;
  out = {at, size};
  return true;
}

// integer_bits is the bit length of the big-endian magnitude in `len` bytes at `data`.
std::size_t integer_bits(const uint8_t* data, std::size_t len) {
  // DER puts a 00 byte before a magnitude whose top bit is set; such bytes must not count. A
  // 2048-bit modulus takes 257 bytes, of which 256 * 8 = 2048 bits remain.
  std::size_t i = 0;
  while (i < len && data[i] == 0) ++i;
  if (i == len) return 0;
  std::size_t bits = (len - i) * 8;
  // Takes off one bit for each leading zero bit of the first nonzero byte; being nonzero, that
  // byte ends the loop. For 01 00 01 the count goes from 24 down by 7 to 17.
  for (uint8_t top = data[i]; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1)) --bits;
  return bits;
}

// key_text names the certificate's key type and size from its encoded key value.
std::string key_text(pki_x509_rec* cert) {
  pki_pubkey_rec* raw = nullptr;
  const uint32_t made = pki_pubkey_new_by_x509(cert, &raw);
  if (made != PKI_SUCCESS) return std::string("(not decoded: ") + describe_result(made) + ")";
  const tessra::test::Handle<pki_pubkey_rec> key(raw);
  // Points at the key object's own bytes, so it is not freed here and is good only while `key`
  // lives.
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  uint32_t type = 0;
  std::string text;
  if (pki_pubkey_get_keytype(key.get(), &type) != PKI_SUCCESS ||
      pki_pubkey_get_keydata(key.get(), &data, &len) != PKI_SUCCESS || data == nullptr) {
    return "(no key value)";
  }
  Element element;
  switch (type) {
    case PKI_KEY_TYPE_RSA: {
      // RSAPublicKey: SEQUENCE { modulus INTEGER, publicExponent INTEGER }.
      Element sequence;
      // The inner read starts at the sequence's contents, so it finds the first member, the
      // modulus, whose bit length is the key size.
      if (der_element(data, len, 0, 0x30, sequence) &&
          der_element(data, len, sequence.start, 0x02, element)) {
        text = "RSA " + std::to_string(integer_bits(data + element.start, element.len)) + " bits";
      } else {
        text = "RSA (modulus not readable)";
      }
      break;
    }
    case PKI_KEY_TYPE_EC: {
      // The encoded point: 04 X Y, or 02/03 X; a coordinate has the field's size in bytes.
      std::size_t coordinate = 0;
      // A 65-byte value starting with 04 gives (65 - 1) / 2 = 32 bytes, so 256 bits, and so does a
      // 33-byte value starting with 02 or 03. For P-521, 133 bytes give 66, which is named 521 and
      // not 528.
      if (len > 1 && data[0] == 0x04) coordinate = (len - 1) / 2;
      if (len > 1 && (data[0] == 0x02 || data[0] == 0x03)) coordinate = len - 1;
      // P-521 is the one common curve whose size is not a whole number of bytes.
      const std::size_t bits = coordinate == 66 ? 521 : coordinate * 8;
      text = "EC " + std::to_string(bits) + " bits";
      break;
    }
    case PKI_KEY_TYPE_DSA:
    case PKI_KEY_TYPE_DH:
      // The key value is the public integer alone; the group's size is in the parameters.
      text = type == PKI_KEY_TYPE_DSA ? "DSA" : "DH";
      // The bit length is that of this one public value, so it can come out a little below the
      // group's size; the text says "public value" for that reason. If it cannot be read, the type
      // stands alone.
      if (der_element(data, len, 0, 0x02, element)) {
        text += ", public value of " +
                std::to_string(integer_bits(data + element.start, element.len)) + " bits";
      }
      break;
    default:
      text =
          "other type (such as Ed25519 or RSA-PSS), key value of " + std::to_string(len) + " bytes";
      break;
  }
  return text;
}

std::string serial_text(pki_x509_rec* cert) {
  uint8_t* raw = nullptr;
  uint32_t len = 0;
  const uint32_t result = pki_x509_get_serial(cert, &raw, &len);
  if (result != PKI_SUCCESS) return std::string("(") + describe_result(result) + ")";
  const tessra::test::DataPtr serial(raw);
  // A length of 0 is shown as "00", so the field is never blank.
  return len == 0 ? "00" : hex(serial.get(), len, "");
}

std::string validity_text(pki_x509_rec* cert) {
  pki_time_rec not_before{};
  pki_time_rec not_after{};
  const uint32_t result = pki_x509_get_validity(cert, &not_before, &not_after);
  if (result != PKI_SUCCESS) return std::string("(") + describe_result(result) + ")";
  return utc_text(not_before) + " to " + utc_text(not_after);
}

std::string fingerprint_text(pki_x509_rec* cert) {
  uint8_t digest[20];
  const uint32_t result = pki_x509_get_fingerprint_sha1(cert, digest);
  if (result != PKI_SUCCESS) return std::string("(") + describe_result(result) + ")";
  return hex(digest, sizeof digest, ":");
}

std::string subject_hash_text(pki_x509_rec* cert) {
  const uint8_t* der = nullptr;
  uint32_t len = 0;
  uint32_t hash = 0;
  uint32_t result = pki_x509_get_der(cert, &der, &len);
  // Runs only if the first call succeeded, so `result` holds the first failure of the two. The DER
  // bytes are not released here.
  if (result == PKI_SUCCESS) result = pki_x509_get_subject_hash(der, len, &hash);
  if (result != PKI_SUCCESS) return std::string("(") + describe_result(result) + ")";
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

std::string basic_constraints_text(pki_x509_rec* cert) {
  uint32_t critical = 0;
  uint32_t ca = 0;
  uint32_t pathlen = 0;
  const uint32_t result = pki_x509_get_basic_constraints(cert, &critical, &ca, &pathlen);
  // A certificate without the extension is an ordinary case and gets a plain word, not a bracketed
  // error.
  if (result == PKI_ERROR_NO_EXTENSION) return "none";
  if (result != PKI_SUCCESS) return std::string("(") + describe_result(result) + ")";
  std::string text = ca != 0 ? "CA:TRUE" : "CA:FALSE";
  if (critical != 0) text += ", critical";
  // Only the fact that the value is nonzero is printed, not the number itself.
  if (pathlen != 0) text += ", path length above 0";
  return text;
}

std::string ext_key_usage_text(pki_x509_rec* cert) {
  uint32_t critical = 0;
  uint32_t usage = 0;
  const uint32_t result = pki_x509_get_ext_key_usage(cert, &critical, &usage);
  if (result == PKI_ERROR_NO_EXTENSION) return "none";
  if (result != PKI_SUCCESS) return std::string("(") + describe_result(result) + ")";
  std::string text;
  // Several bits may be set at once: server and client together give "serverAuth, clientAuth".
  for (const Purpose& purpose : kPurposes) {
    if ((usage & purpose.bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += purpose.name;
  }
  // The extension is there but has none of the listed bits. This is settled before ", critical" is
  // added, so that the suffix always follows some text.
  if (text.empty()) text = "(none of the purposes the toolkit reports)";
  if (critical != 0) text += ", critical";
  return text;
}

std::string ocsp_text(pki_x509_rec* cert) {
  char* raw = nullptr;
  const uint32_t result = pki_x509_get_ocsp_url(cert, &raw, nullptr);
  if (result == PKI_ERROR_NO_EXTENSION) return "none";
  if (result != PKI_SUCCESS) return std::string("(") + describe_result(result) + ")";
  const tessra::test::TextPtr url(raw);
  // A successful call may leave no text; the test keeps a null pointer from reaching the
  // std::string constructor.
  return url ? url.get() : "";
}

std::string issuer_text(pki_x509_rec* cert) {
  pki_name_rec* raw = nullptr;
  const uint32_t result = pki_x509_get_issuer(cert, &raw);
  if (result != PKI_SUCCESS) return std::string("(") + describe_result(result) + ")";
  const tessra::test::NamePtr name(raw);
  return name_text(name.get());
}

}  // namespace

// Returns string literals, so the caller frees nothing and may keep the pointer. The numbers
// inside the texts are typed by hand and have to follow the constants.
const char* describe_result(uint32_t code) {
  switch (code) {
    case PKI_SUCCESS:
      return "success";
    case PKI_ERROR_FAILURE:
      return "failure (result 1)";
    case PKI_ERROR_NO_MEMORY:
      return "out of memory (result 2)";
    case PKI_ERROR_INVALID_OBJECT:
      return "invalid object (result 3)";
    case PKI_ERROR_NOT_FOUND:
      return "nothing found (result 4)";
    case PKI_ERROR_WRONG_PASSWORD:
      return "wrong password (result 5)";
    case PKI_ERROR_INVALID_ARG:
      return "invalid argument (result 8)";
    case PKI_ERROR_NO_EXTENSION:
      return "no such extension (result 9)";
    case PKI_ERROR_DECODE:
      return "cannot be decoded or is not supported (result 12)";
    case PKI_ERROR_PEM_TYPE:
      return "a PEM block of a type that is not accepted (result 13)";
    case PKI_ERROR_TOO_LARGE:
      return "larger than the 10240 bytes the toolkit accepts (result 15)";
    default:
      return "unexpected result";
  }
}

std::string name_text(pki_name_rec* name) {
  // Parsing has to come first, since the attribute arrays read below are taken from the parsed
  // name.
  const uint32_t parsed = pki_name_parse(name);
  if (parsed != PKI_SUCCESS) return std::string("(not parsed: ") + describe_result(parsed) + ")";
  std::string text;
  for (const NameSlot& slot : kNameSlots) {
    const char* value = name->attr_value[slot.slot];
    // A null value means the name lacks this attribute.
    if (value == nullptr) continue;
    if (!text.empty()) text += ", ";
    text += slot.label;
    text += '=';
    // The wide flag must be honoured: in UTF-16LE an ASCII letter is followed by a 00 byte, so
    // reading such a value as a plain C string would stop after its first letter.
    text += name->attr_wide[slot.slot] != 0 ? utf16le_to_utf8(value) : std::string(value);
  }
  return text.empty() ? "(empty)" : text;
}

// An overload of the subject_text that takes DER bytes. That one keeps the certificate's own
// attribute order, while this one follows the slot table.
std::string subject_text(pki_x509_rec* cert) {
  pki_name_rec* raw = nullptr;
  const uint32_t result = pki_x509_get_subject(cert, &raw);
  if (result != PKI_SUCCESS) return std::string("(") + describe_result(result) + ")";
  const tessra::test::NamePtr name(raw);
  return name_text(name.get());
}

void print_certificate(std::FILE* out, pki_x509_rec* cert, const char* indent) {
  struct Field {
    const char* label;
    std::string value;
  };
  // All values are worked out before the first line is printed. Each helper returns its error as
  // text, so one unreadable field does not keep the others from being shown.
  const Field fields[] = {
      {"subject", subject_text(cert)},
      {"issuer", issuer_text(cert)},
      {"serial", serial_text(cert)},
      {"valid", validity_text(cert)},
      {"sha1", fingerprint_text(cert)},
      {"key", key_text(cert)},
      {"subject hash", subject_hash_text(cert) + " (old hash)"},
      {"basic constraints", basic_constraints_text(cert)},
      {"ext key usage", ext_key_usage_text(cert)},
      {"ocsp", ocsp_text(cert)},
  };
  for (const Field& field : fields) {
    // The width of 18 holds the longest label, "basic constraints" with 17 characters, so the
    // values line up.
    std::fprintf(out, "%s%-18s %s\n", indent, field.label, field.value.c_str());
  }
}

}  // namespace tessra::tools::pki
