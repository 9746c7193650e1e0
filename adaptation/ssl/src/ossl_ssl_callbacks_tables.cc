// Constant tables of the verification and info callbacks, and the host-name comparison.

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "ossl_ssl_callbacks_verify.h"
#include "ossl_ssl_internal.h"
#include "qel_debug.h"

namespace tessra::ssl {

namespace {

// ---- Warning bits ----

// Warning bit per verification error 2 to 43, indexed by (error - 2). Code 24 is
// X509_V_ERR_NO_ISSUER_PUBLIC_KEY in OpenSSL 3, the condition older releases reported as
// UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, so it carries that error's bit; INVALID_CA moved to 79 and
// keeps its bit through kInvalidCaWarning.
constexpr uint32_t kWarningBits[] = {
    0x00000200,  //  2 UNABLE_TO_GET_ISSUER_CERT
    0x00000000,  //  3 UNABLE_TO_GET_CRL
    0x00200000,  //  4 UNABLE_TO_DECRYPT_CERT_SIGNATURE
    0x00200000,  //  5 UNABLE_TO_DECRYPT_CRL_SIGNATURE
    0x00200000,  //  6 UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY
    0x00000400,  //  7 CERT_SIGNATURE_FAILURE
    0x00000010,  //  8 CRL_SIGNATURE_FAILURE
    0x00000010,  //  9 CERT_NOT_YET_VALID
    0x00000010,  // 10 CERT_HAS_EXPIRED
    0x00000010,  // 11 CRL_NOT_YET_VALID
    0x00800000,  // 12 CRL_HAS_EXPIRED
    0x00200000,  // 13 ERROR_IN_CERT_NOT_BEFORE_FIELD
    0x00200000,  // 14 ERROR_IN_CERT_NOT_AFTER_FIELD
    0x00400000,  // 15 ERROR_IN_CRL_LAST_UPDATE_FIELD
    0x00400000,  // 16 ERROR_IN_CRL_NEXT_UPDATE_FIELD
    0x00000000,  // 17 OUT_OF_MEM
    0x00000200,  // 18 DEPTH_ZERO_SELF_SIGNED_CERT
    0x00000200,  // 19 SELF_SIGNED_CERT_IN_CHAIN
    0x00000000,  // 20 UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    0x00000000,  // 21 UNABLE_TO_VERIFY_LEAF_SIGNATURE
    0x00000000,  // 22 CERT_CHAIN_TOO_LONG
    0x00000010,  // 23 CERT_REVOKED
    0x00200000,  // 24 NO_ISSUER_PUBLIC_KEY
    0x00000100,  // 25 PATH_LENGTH_EXCEEDED
    0x01000000,  // 26 INVALID_PURPOSE
    0x01000000,  // 27 CERT_UNTRUSTED
    0x01000000,  // 28 CERT_REJECTED
    0x00000000,  // 29 SUBJECT_ISSUER_MISMATCH
    0x00000000,  // 30 AKID_SKID_MISMATCH
    0x00000000,  // 31 AKID_ISSUER_SERIAL_MISMATCH
    0x00000020,  // 32 KEYUSAGE_NO_CERTSIGN
    0x00000000,  // 33 UNABLE_TO_GET_CRL_ISSUER
    0x00000008,  // 34 UNHANDLED_CRITICAL_EXTENSION
    0x02000000,  // 35 KEYUSAGE_NO_CRL_SIGN
    0x04000000,  // 36 UNHANDLED_CRITICAL_CRL_EXTENSION
    0x00000000,  // 37 INVALID_NON_CA
    0x08000000,  // 38 PROXY_PATH_LENGTH_EXCEEDED
    0x08000000,  // 39 KEYUSAGE_NO_DIGITAL_SIGNATURE
    0x08000000,  // 40 PROXY_CERTIFICATES_NOT_ALLOWED
    0x10000000,  // 41 INVALID_EXTENSION
    0x20000000,  // 42 INVALID_POLICY_EXTENSION
    0x20000000,  // 43 NO_EXPLICIT_POLICY
};
static_assert(std::size(kWarningBits) == 42);
static_assert(X509_V_ERR_NO_EXPLICIT_POLICY == 43 && X509_V_ERR_NO_ISSUER_PUBLIC_KEY == 24);

constexpr uint32_t kInvalidCaWarning = 0x00000020;

// ---- Error names ----

struct CodeName {
  int code;
  const char* name;
};

// The entry of OpenSSL's constant X509_V_ERR_<n>, named without the prefix.
#define TESSRA_X509_ERR(n) \
  { X509_V_ERR_##n, #n }

// Names of the verification errors 2 to 54, in code order, then those OpenSSL 3 moved.
constexpr CodeName kErrorNames[] = {
    TESSRA_X509_ERR(UNABLE_TO_GET_ISSUER_CERT),
    TESSRA_X509_ERR(UNABLE_TO_GET_CRL),
    TESSRA_X509_ERR(UNABLE_TO_DECRYPT_CERT_SIGNATURE),
    TESSRA_X509_ERR(UNABLE_TO_DECRYPT_CRL_SIGNATURE),
    TESSRA_X509_ERR(UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY),
    TESSRA_X509_ERR(CERT_SIGNATURE_FAILURE),
    TESSRA_X509_ERR(CRL_SIGNATURE_FAILURE),
    TESSRA_X509_ERR(CERT_NOT_YET_VALID),
    TESSRA_X509_ERR(CERT_HAS_EXPIRED),
    TESSRA_X509_ERR(CRL_NOT_YET_VALID),
    TESSRA_X509_ERR(CRL_HAS_EXPIRED),
    TESSRA_X509_ERR(ERROR_IN_CERT_NOT_BEFORE_FIELD),
    TESSRA_X509_ERR(ERROR_IN_CERT_NOT_AFTER_FIELD),
    TESSRA_X509_ERR(ERROR_IN_CRL_LAST_UPDATE_FIELD),
    TESSRA_X509_ERR(ERROR_IN_CRL_NEXT_UPDATE_FIELD),
    TESSRA_X509_ERR(OUT_OF_MEM),
    TESSRA_X509_ERR(DEPTH_ZERO_SELF_SIGNED_CERT),
    TESSRA_X509_ERR(SELF_SIGNED_CERT_IN_CHAIN),
    TESSRA_X509_ERR(UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
    TESSRA_X509_ERR(UNABLE_TO_VERIFY_LEAF_SIGNATURE),
    TESSRA_X509_ERR(CERT_CHAIN_TOO_LONG),
    TESSRA_X509_ERR(CERT_REVOKED),
    TESSRA_X509_ERR(NO_ISSUER_PUBLIC_KEY),
    TESSRA_X509_ERR(PATH_LENGTH_EXCEEDED),
    TESSRA_X509_ERR(INVALID_PURPOSE),
    TESSRA_X509_ERR(CERT_UNTRUSTED),
    TESSRA_X509_ERR(CERT_REJECTED),
    TESSRA_X509_ERR(SUBJECT_ISSUER_MISMATCH),
    TESSRA_X509_ERR(AKID_SKID_MISMATCH),
    TESSRA_X509_ERR(AKID_ISSUER_SERIAL_MISMATCH),
    TESSRA_X509_ERR(KEYUSAGE_NO_CERTSIGN),
    TESSRA_X509_ERR(UNABLE_TO_GET_CRL_ISSUER),
    TESSRA_X509_ERR(UNHANDLED_CRITICAL_EXTENSION),
    TESSRA_X509_ERR(KEYUSAGE_NO_CRL_SIGN),
    TESSRA_X509_ERR(UNHANDLED_CRITICAL_CRL_EXTENSION),
    TESSRA_X509_ERR(INVALID_NON_CA),
    TESSRA_X509_ERR(PROXY_PATH_LENGTH_EXCEEDED),
    TESSRA_X509_ERR(KEYUSAGE_NO_DIGITAL_SIGNATURE),
    TESSRA_X509_ERR(PROXY_CERTIFICATES_NOT_ALLOWED),
    TESSRA_X509_ERR(INVALID_EXTENSION),
    TESSRA_X509_ERR(INVALID_POLICY_EXTENSION),
    TESSRA_X509_ERR(NO_EXPLICIT_POLICY),
    TESSRA_X509_ERR(DIFFERENT_CRL_SCOPE),
    TESSRA_X509_ERR(UNSUPPORTED_EXTENSION_FEATURE),
    TESSRA_X509_ERR(UNNESTED_RESOURCE),
    TESSRA_X509_ERR(PERMITTED_VIOLATION),
    TESSRA_X509_ERR(EXCLUDED_VIOLATION),
    TESSRA_X509_ERR(SUBTREE_MINMAX),
    TESSRA_X509_ERR(APPLICATION_VERIFICATION),
    TESSRA_X509_ERR(UNSUPPORTED_CONSTRAINT_TYPE),
    TESSRA_X509_ERR(UNSUPPORTED_CONSTRAINT_SYNTAX),
    TESSRA_X509_ERR(UNSUPPORTED_NAME_SYNTAX),
    TESSRA_X509_ERR(CRL_PATH_VALIDATION_ERROR),
    TESSRA_X509_ERR(INVALID_CA),
};
#undef TESSRA_X509_ERR
static_assert(std::size(kErrorNames) == 54);

constexpr bool error_names_in_code_order() {
  for (std::size_t i = 0; i + 1 < std::size(kErrorNames); ++i) {
    if (kErrorNames[i].code != static_cast<int>(i) + 2) return false;
  }
  return kErrorNames[std::size(kErrorNames) - 1].code == 79;
}
static_assert(error_names_in_code_order(), "codes 2 to 54 in order, then INVALID_CA (79)");

// ---- Info-callback names ----

#define TESSRA_SSL_CB(n) \
  { SSL_CB_##n, #n }

constexpr CodeName kWhereNames[] = {
    TESSRA_SSL_CB(LOOP),
    TESSRA_SSL_CB(EXIT),
    TESSRA_SSL_CB(READ),
    TESSRA_SSL_CB(WRITE),
    TESSRA_SSL_CB(HANDSHAKE_START),
    TESSRA_SSL_CB(HANDSHAKE_DONE),
    TESSRA_SSL_CB(CONNECT_LOOP),
    TESSRA_SSL_CB(CONNECT_EXIT),
    TESSRA_SSL_CB(ACCEPT_LOOP),
    TESSRA_SSL_CB(ACCEPT_EXIT),
    TESSRA_SSL_CB(ALERT),
    TESSRA_SSL_CB(READ_ALERT),
    TESSRA_SSL_CB(WRITE_ALERT),
};
#undef TESSRA_SSL_CB
static_assert(std::size(kWhereNames) == 13);
static_assert(SSL_CB_CONNECT_LOOP == 0x1001 && SSL_CB_ACCEPT_EXIT == 0x2002 &&
              SSL_CB_READ_ALERT == 0x4004 && SSL_CB_WRITE_ALERT == 0x4008 &&
              SSL_CB_HANDSHAKE_DONE == 0x20);

const char* find_name(const CodeName* first, const CodeName* last, int code) {
  for (; first != last; ++first) {
    if (first->code == code) return first->name;
  }
  return "UNKNOWN";
}

// ---- Host names ----

// ASCII case folding on bytes: host names are compared byte for byte, free of the locale.
constexpr unsigned char fold(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - 'a' + 'A') : b;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// True when `name` is one or more non-empty labels separated by single dots.
bool has_only_full_labels(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  return name.find("..") == std::string_view::npos;
}

}  // namespace

uint32_t cert_warning_bit(int error) {
  if (error == X509_V_ERR_INVALID_CA) return kInvalidCaWarning;
  const auto index = static_cast<unsigned>(error) - 2u;
  return index < std::size(kWarningBits) ? kWarningBits[index] : 0;
}

const char* x509_error_name(int code) {
  if (code == X509_V_OK) return "OK";
  return find_name(std::begin(kErrorNames), std::end(kErrorNames), code);
}

const char* info_where_name(int where) {
  return find_name(std::begin(kWhereNames), std::end(kWhereNames), where);
}

IpAddress parse_ip_literal(const char* text) {
  IpAddress address;
  if (text == nullptr) return address;
  if (inet_pton(AF_INET, text, address.bytes.data()) == 1) {
    address.length = 4;
  } else if (inet_pton(AF_INET6, text, address.bytes.data()) == 1) {
    address.length = 16;
  }
  return address;
}

int match_domain_name(const char* host, const char* pattern) {
  if (host == nullptr || pattern == nullptr) return 0;
  const std::string_view h(host);
  const std::string_view p(pattern);
  if (h.empty() || p.empty() || parse_ip_literal(host).length != 0) return 0;

  if (p.starts_with("*.")) {
    // "*.example.com": the star is the whole first label, stands for one host label, and at
    // least two labels follow it, so "*" and "*.com" match nothing.
    const std::string_view rest = p.substr(2);
    if (!has_only_full_labels(rest) || rest.find('.') == std::string_view::npos ||
        rest.find('*') != std::string_view::npos) {
      return 0;
    }
    const std::size_t dot = h.find('.');
    if (dot == 0 || dot == std::string_view::npos) return 0;
    return equal_ignoring_case(h.substr(dot + 1), rest) ? 1 : 0;
  }
  if (p.find('*') != std::string_view::npos) return 0;
  return equal_ignoring_case(h, p) ? 1 : 0;
}

namespace {

using Utf8Text = CryptoOwned<unsigned char>;

// Copies at most kNameBufferSize - 1 bytes of `text` into `name` and ends it.
void copy_name(char* name, std::string_view text) {
  const std::size_t n = std::min(text.size(), kNameBufferSize - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
}

// The text of `value` converted to UTF-8 (owned by the result; NULL when it cannot be
// converted). `clean` is true when the text holds no NUL byte, so that a name such as
// "good.example\0.evil.example" cannot pass as its first part.
Utf8Text to_utf8(const ASN1_STRING* value, std::string_view* text, bool* clean) {
  unsigned char* raw = nullptr;
  const int length = value == nullptr ? -1 : ASN1_STRING_to_UTF8(&raw, value);
  Utf8Text owned(raw);
  *text = {};
  *clean = false;
  if (length < 0 || raw == nullptr) return Utf8Text();
  *text = std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
  *clean = text->find('\0') == std::string_view::npos;
  return owned;
}

// Compares `host` with the subjectAltName entries of `cert`. Sets `has_dns` when the extension
// holds a DNS entry; on a match copies the matching name into `name`.
bool match_subject_alt_names(X509* cert, const char* host, const IpAddress& ip, char* name,
                             bool* has_dns) {
  *has_dns = false;
  const int position = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
  if (position < 0) return false;
  X509_EXTENSION* extension = X509_get_ext(cert, position);
  if (extension == nullptr) return false;
  Owned<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)));
  if (names == nullptr) return false;

  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
    if (entry->type == GEN_DNS) {
      *has_dns = true;
      std::string_view text;
      bool clean = false;
      const Utf8Text utf8 = to_utf8(entry->d.dNSName, &text, &clean);
      if (utf8 == nullptr) continue;
      qel_agps_debug_printf(QEL_DBG_DEBUG, "SubjectAltName[%d].DNS=%s", i,
                            reinterpret_cast<const char*>(utf8.get()));
      if (ip.length == 0 && clean && match_domain_name(host, text.data()) == 1) {
        copy_name(name, text);
        return true;
      }
    } else if (entry->type == GEN_IPADD && ip.length != 0) {
      const ASN1_OCTET_STRING* address = entry->d.iPAddress;
      if (address == nullptr || static_cast<std::size_t>(address->length) != ip.length ||
          std::memcmp(address->data, ip.bytes.data(), ip.length) != 0) {
        continue;
      }
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(ip.length == 4 ? AF_INET : AF_INET6, address->data, text, sizeof text);
      copy_name(name, text);
      return true;
    }
  }
  return false;
}

// True when the first common name of `subject` matches `host`. The whole value is compared,
// not the part that fits the name buffer.
bool match_common_name(X509_NAME* subject, const char* host) {
  const int position = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (position < 0) return false;
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, position);
  std::string_view text;
  bool clean = false;
  const Utf8Text utf8 = to_utf8(X509_NAME_ENTRY_get_data(entry), &text, &clean);
  return utf8 != nullptr && clean && match_domain_name(host, text.data()) == 1;
}

}  // namespace

bool match_host_with_cert(X509* cert, const char* host, char* name) {
  name[0] = '\0';
  if (cert == nullptr || host == nullptr) return false;
  const IpAddress ip = parse_ip_literal(host);
  bool has_dns = false;
  if (match_subject_alt_names(cert, host, ip, name, &has_dns)) return true;

  // The common name is read for the log in any case; it decides only for a DNS host and a
  // certificate without DNS entries.
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return false;
  const int length =
      X509_NAME_get_text_by_NID(subject, NID_commonName, name, static_cast<int>(kNameBufferSize));
  if (length < 1) {
    name[0] = '\0';
    return false;
  }
  return ip.length == 0 && !has_dns && match_common_name(subject, host);
}

}  // namespace tessra::ssl
