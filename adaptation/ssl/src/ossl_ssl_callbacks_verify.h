// Internals of the verification, client-certificate and info callbacks of the TLS adapter.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessra::ssl {

// ---- Constant tables ----

// The bit of the per-depth warning word that OpenSSL's verification error `error` sets; 0 for
// codes without a bit (X509_V_OK and unknown codes included). Bit 0x40000000 is never returned:
// only the host-name check sets it.
uint32_t cert_warning_bit(int error);

// The name of the verification error `code` without its X509_V_ERR_ prefix: "OK" for 0,
// "UNKNOWN" for codes that have no name here. A constant string.
const char* x509_error_name(int code);

// The name of the info-callback value `where` (an exact match of the whole value), "UNKNOWN" for
// other values. A constant string.
const char* info_where_name(int where);

// The bad-domain flag of the depth-0 warning word.
inline constexpr uint32_t kBadDomainWarning = 0x40000000u;
// The warning word of a certificate whose only problem is an unknown or self-signed issuer.
inline constexpr uint32_t kUnknownIssuerWarning = 0x00000200u;

// Depths of the chain with a warning and an error word in the connection record.
inline constexpr int kVerifyDepths = 10;
// Caps of the stored certificate request.
inline constexpr std::size_t kMaxCertReqTypes = 7;
inline constexpr std::size_t kMaxAuthNames = 32;

// Summary codes handed to the client's certificate-verify callback.
inline constexpr uint32_t kStatusNoPeerCert = 4126;
inline constexpr uint32_t kStatusUnknownIssuer = 4127;
inline constexpr uint32_t kStatusOtherWarning = 4156;

// ---- Host names ----

// An IPv4 or IPv6 literal in binary form; `length` 4 or 16, 0 when the text is no such literal.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  std::size_t length = 0;
};

// parse_ip_literal returns the address that `text` spells (dotted IPv4 or IPv6 text), or one of
// length 0 when `text` is not an address literal.
IpAddress parse_ip_literal(const char* text);

// match_domain_name returns 1 when the DNS host name `host` matches the certificate name
// `pattern`, else 0. Case does not matter. A '*' is allowed only as the whole left-most label of
// the pattern, stands for exactly one host label and needs at least two labels after it; a
// pattern with a '*' anywhere else matches nothing. A host that is an address literal matches no
// pattern.
int match_domain_name(const char* host, const char* pattern);

// The size of the name buffer of the host-name check.
inline constexpr std::size_t kNameBufferSize = 256;

// match_host_with_cert compares `host` with the names of `cert` and returns true on a match: an
// address literal with the iPAddress entries of its subjectAltName only; a DNS name with its
// subjectAltName DNS entries, or with the subject's common name only when the certificate has no
// DNS entry at all. Logs every DNS entry it reads ("SubjectAltName[%d].DNS=%s"). A name with an
// embedded NUL byte matches nothing. `name` (kNameBufferSize bytes) receives the name that
// matched, or on a mismatch the subject's common name (empty when there is none).
bool match_host_with_cert(X509* cert, const char* host, char* name);

}  // namespace tessra::ssl
