// Host-name matching of the verification callback: a host name or address literal against the
// subjectAltName entries and the common name of a certificate.

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"

namespace tessra::ssl {

namespace {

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
  if (host == nullptr || pattern == nullptr) return kNameDiffers;
  const std::string_view h(host);
  const std::string_view p(pattern);
  if (h.empty() || p.empty() || parse_ip_literal(host).length != 0) return kNameDiffers;

  if (p.starts_with("*.")) {
    // "*.example.com": the star is the whole first label, stands for one host label, and at
    // least two labels follow it, so "*" and "*.com" match nothing.
    const std::string_view rest = p.substr(2);
    if (!has_only_full_labels(rest) || rest.find('.') == std::string_view::npos ||
        rest.find('*') != std::string_view::npos) {
      return kNameDiffers;
    }
    const std::size_t dot = h.find('.');
    if (dot == 0 || dot == std::string_view::npos) return kNameDiffers;
    return equal_ignoring_case(h.substr(dot + 1), rest) ? kNameMatches : kNameDiffers;
  }
  if (p.find('*') != std::string_view::npos) return kNameDiffers;
  return equal_ignoring_case(h, p) ? kNameMatches : kNameDiffers;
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
      if (ip.length == 0 && clean && match_domain_name(host, text.data()) == kNameMatches) {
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
  return utf8 != nullptr && clean && match_domain_name(host, text.data()) == kNameMatches;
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
