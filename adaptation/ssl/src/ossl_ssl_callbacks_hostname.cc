// SPDX-License-Identifier: Apache-2.0
// Host-name matching of the verification callback: a host name or address literal against the
// subjectAltName entries and the common name of a certificate. OpenSSL's X509_check_host decides
// whether a host name matches (RFC 6125, a '*' only as a whole left-most label); the entries are
// read here as well, for their trace lines and for the name the verdict names.

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"

namespace tessra::ssl {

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

namespace {

using Utf8Text = CryptoOwned<unsigned char>;

// Copies at most kNameBufferSize - 1 bytes of `text` into `name` and ends it.
void copy_name(char* name, std::string_view text) {
  const std::size_t n = std::min(text.size(), kNameBufferSize - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
}

// The text of `value` converted to UTF-8 (owned by the result; NULL when it cannot be converted),
// its bytes in *text.
[[nodiscard]] Utf8Text to_utf8(const ASN1_STRING* value, std::string_view* text) {
  unsigned char* raw = nullptr;
  const int length = value == nullptr ? -1 : ASN1_STRING_to_UTF8(&raw, value);
  Utf8Text owned(raw);
  *text = {};
  if (length < 0 || raw == nullptr) return Utf8Text();
  *text = std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
  return owned;
}

// matched_dns_name returns the name of `cert` that the DNS host name `host` matches as OpenSSL
// matches them: its subjectAltName DNS entries, or its common names when it has no DNS entry; a
// '*' only as the whole left-most label, for one label of letters, digits and hyphens, with two
// labels or more after it; case aside; a name with a NUL byte never. Empty when none matches.
[[nodiscard]] CryptoText matched_dns_name(X509* cert, const char* host) {
  // X509_check_host gives two kinds of host a meaning of their own that the expected host name
  // of a connection does not have: an empty one, which matches an empty entry, and one that
  // begins with '.', which stands for a parent domain that every name below it matches. Neither
  // is one host, so neither matches anything.
  if (host[0] == '\0' || host[0] == '.') return nullptr;
  char* peer = nullptr;
  if (X509_check_host(cert, host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, &peer) != 1) {
    OPENSSL_free(peer);
    return nullptr;
  }
  return CryptoText(peer);
}

// Goes through the subjectAltName entries of `cert` from the first and logs each DNS entry
// ("SubjectAltName[%d].DNS=%s") until one matches: for a DNS host the entry whose name is
// `matched` (X509_check_host matches the entries in their order, so the first such is the one),
// for an address literal an iPAddress entry of the same address. Sets `has_dns` when the
// extension holds a DNS entry; on a match copies the matching name into `name`.
bool match_subject_alt_names(X509* cert, const IpAddress& ip, const char* matched, char* name,
                             bool* has_dns) {
  *has_dns = false;
  int found = 0;
  const Owned<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &found, nullptr)));
  if (names == nullptr) {
    // An extension occurs once in a certificate: of one with two subjectAltName extensions
    // (found -2) no entry is trusted, as X509_check_host and X509_check_ip trust none, and its
    // common name does not stand in for them.
    *has_dns = found == -2;
    return false;
  }

  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
    if (entry->type == GEN_DNS) {
      *has_dns = true;
      std::string_view text;
      const Utf8Text utf8 = to_utf8(entry->d.dNSName, &text);
      if (utf8 == nullptr) continue;
      qel_agps_debug_printf(QEL_DBG_DEBUG, "SubjectAltName[%d].DNS=%s", i,
                            reinterpret_cast<const char*>(utf8.get()));
      if (matched != nullptr && text == matched) {
        copy_name(name, text);
        return true;
      }
    } else if (entry->type == GEN_IPADD && ip.length != 0) {
      // An address matches an entry of the same bytes, as X509_check_ip compares them.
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

// True when the first common name of `subject` is `matched`: X509_check_host tries every common
// name, but a certificate's name is its first one, the one the verdict shows.
bool first_common_name_is(X509_NAME* subject, std::string_view matched) {
  const int position = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (position < 0) return false;
  std::string_view text;
  const Utf8Text utf8 =
      to_utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, position)), &text);
  return utf8 != nullptr && text == matched;
}

}  // namespace

bool match_host_with_cert(X509* cert, const char* host, char* name) {
  name[0] = '\0';
  if (cert == nullptr || host == nullptr) return false;
  const IpAddress ip = parse_ip_literal(host);
  // An address literal matches iPAddress entries only, never a name that spells it.
  const CryptoText matched = ip.length == 0 ? matched_dns_name(cert, host) : nullptr;
  bool has_dns = false;
  if (match_subject_alt_names(cert, ip, matched.get(), name, &has_dns)) return true;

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
  return matched != nullptr && !has_dns && first_common_name_is(subject, matched.get());
}

}  // namespace tessra::ssl
