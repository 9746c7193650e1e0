/*
 * Turns the facts gathered about a TLS connection into text for a person: result codes, warning
 * words, certificate names, the reply and a full connection report. describe_peer_certificate
 * fills the subject, issuer and validity strings of a ConnectionFacts from DER bytes, and must run
 * before print_connection if the report is to show them. print_connection then writes the facts
 * line by line and hands the reply to print_reply. describe_rejection works from the same
 * structure, reading its per-depth warnings and errors to explain a failed verification and
 * suggest an option. The functions keep no state between calls; the tables are constant.
 */
#include "report.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <string_view>

#include "pki.h"
#include "sec_ssl.h"
#include "tool_text.h"

namespace tessra::tools {
namespace {

// What each bit of a per-depth warning word stands for: the verification errors that set it.
constexpr std::array<BitName, 16> kWarningBits = {{
    {0x00000008u, "unhandled critical extension"},
    {0x00000010u, "expired, not yet valid or revoked"},
    {0x00000020u, "issuer is not a valid CA"},
    {0x00000100u, "path length exceeded"},
    {0x00000200u, "unknown or untrusted issuer, or self-signed"},
    {0x00000400u, "bad signature"},
    {0x00200000u, "undecodable signature, key or date"},
    {0x00400000u, "bad CRL date field"},
    {0x00800000u, "CRL expired"},
    {0x01000000u, "not trusted for this purpose"},
    {0x02000000u, "issuer may not sign CRLs"},
    {0x04000000u, "unhandled critical CRL extension"},
    {0x08000000u, "proxy or key usage problem"},
    {0x10000000u, "invalid extension"},
    {0x20000000u, "policy problem"},
    {SEC_SSL_WARN_BAD_DOMAIN, "host name mismatch"},
}};
static_assert(kWarningBits.size() == 16);

// One row of the tables that give names to the numeric codes in a connection's facts.
struct Code {
  uint32_t code;
  const char* name;
};

constexpr std::array<Code, 4> kVersionCodes = {
    {{0, "not TLS 1.0"}, {1, "SSLv2"}, {2, "SSLv3"}, {3, "TLS 1.0"}}};
// The numbers have gaps (5, 6 and 16 are absent), so the tables are searched by code and must not
// be indexed by it.
constexpr std::array<Code, 15> kEncCodes = {{{0, "other"},
                                             {1, "none"},
                                             {2, "DES-40"},
                                             {3, "DES-56"},
                                             {4, "3DES-168"},
                                             {7, "AES-128"},
                                             {8, "AES-192"},
                                             {9, "AES-256"},
                                             {10, "RC4-40"},
                                             {11, "RC4-56"},
                                             {12, "RC4-64"},
                                             {13, "RC4-128"},
                                             {14, "RC2-40"},
                                             {15, "RC2-56"},
                                             {17, "RC2-128"}}};
constexpr std::array<Code, 9> kKxCodes = {{{0, "other"},
                                           {1, "RSA"},
                                           {2, "RSA export"},
                                           {3, "fixed DH"},
                                           {4, "fixed DH export"},
                                           {5, "DH"},
                                           {6, "DH export"},
                                           {7, "ECDH"},
                                           {8, "ECDH export"}}};
constexpr std::array<Code, 5> kAuCodes = {
    {{0, "other"}, {1, "none"}, {2, "RSA"}, {3, "DSS"}, {4, "ECDSA"}}};
constexpr std::array<Code, 3> kMacCodes = {{{0, "other"}, {3, "MD5"}, {4, "SHA1"}}};

// A linear search over a handful of rows. The array size is deduced, so one function serves all
// five tables; an unlisted code gives "?", never null, which keeps the printf calls safe to feed.
template <size_t N>
const char* code_name(const std::array<Code, N>& table, uint32_t code) {
  for (const Code& c : table) {
    if (c.code == code) return c.name;
  }
  return "?";
}

// utf16le_to_utf8 converts the toolkit's wide attribute texts (ended by a 0x0000 unit).
std::string utf16le_to_utf8(const char* text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  // The caller gives no length, so the text has to end in a 0x0000 unit.
  for (;; p += 2) {
    uint32_t unit = p[0] | (p[1] << 8);
    if (unit == 0) break;
    uint32_t cp = unit;
    if (unit >= 0xD800 && unit < 0xDC00) {
      uint32_t low = p[2] | (p[3] << 8);
      // A high surrogate without its low half ends the conversion, and what was converted so far
      // is returned. This also covers a terminator in second place, which must not be stepped
      // over.
      if (low < 0xDC00 || low >= 0xE000) break;
      // For D801 DC37 this is 0x10000 + (1 << 10) + 0x37 = 0x10437.
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // Together with the loop's own step this moves four bytes on, past both halves.
      p += 2;
    }
    append_utf8(out, cp);
  }
  return out;
}

// The attributes in the order people read a name, most specific first.
struct Attribute {
  int slot;
  const char* label;
};
// Sized by the toolkit's attribute count, so the list must grow with it; a zero-filled entry would
// hand render_name a null label.
constexpr std::array<Attribute, PKI_NAME_ATTR_COUNT> kAttributes = {{
    {PKI_NAME_ATTR_COMMON_NAME, "CN"},
    {PKI_NAME_ATTR_GIVEN_NAME, "GN"},
    {PKI_NAME_ATTR_SURNAME, "SN"},
    {PKI_NAME_ATTR_INITIALS, "initials"},
    {PKI_NAME_ATTR_TITLE, "title"},
    {PKI_NAME_ATTR_SERIAL_NUMBER, "serialNumber"},
    {PKI_NAME_ATTR_EMAIL, "emailAddress"},
    {PKI_NAME_ATTR_ORGANIZATIONAL_UNIT, "OU"},
    {PKI_NAME_ATTR_ORGANIZATION, "O"},
    {PKI_NAME_ATTR_LOCALITY, "L"},
    {PKI_NAME_ATTR_STATE, "ST"},
    {PKI_NAME_ATTR_COUNTRY, "C"},
    {PKI_NAME_ATTR_DOMAIN_COMPONENT, "DC"},
}};

// Needs a name object that can be parsed in place; a failure comes back as readable text, so
// callers store the result without checking it.
std::string render_name(pki_name_rec* name) {
  uint32_t r = pki_name_parse(name);
  if (r != PKI_SUCCESS) return "(not readable: PKI result " + std::to_string(r) + ")";
  std::string out;
  for (const Attribute& a : kAttributes) {
    const char* value = name->attr_value[a.slot];
    // Null marks an attribute the name does not have; if all are null the result is "(empty)".
    if (value == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += a.label;
    out += '=';
    out += name->attr_wide[a.slot] != 0 ? utf16le_to_utf8(value) : std::string(value);
  }
  return out.empty() ? "(empty)" : out;
}

// issuer_unknown is true when some depth failed for want of a trusted issuer.
bool issuer_unknown(const ConnectionFacts& facts) {
  constexpr std::array<int32_t, 5> kIssuerErrors = {
      2,   // UNABLE_TO_GET_ISSUER_CERT
      18,  // DEPTH_ZERO_SELF_SIGNED_CERT
      19,  // SELF_SIGNED_CERT_IN_CHAIN
      20,  // UNABLE_TO_GET_ISSUER_CERT_LOCALLY
      21,  // UNABLE_TO_VERIFY_LEAF_SIGNATURE
  };
  // Every depth is looked at, not just those the peer's chain used, so unused entries have to be 0
  // to be passed over.
  for (int d = 0; d < SEC_SSL_MAX_VERIFY_DEPTH; ++d) {
    // The same bit as "unknown or untrusted issuer, or self-signed" in kWarningBits. Either the
    // bit or one of the listed error numbers is enough.
    if ((facts.warnings[d] & 0x200u) != 0) return true;
    for (int32_t e : kIssuerErrors) {
      if (facts.errors[d] == e) return true;
    }
  }
  return false;
}

}  // namespace

std::string describe_warnings(uint32_t word) { return describe_bits(word, kWarningBits); }

// Writes one line for each depth that has a warning or an error, then at most one hint on what to
// try.
std::string describe_rejection(const ConnectionFacts& facts) {
  std::string out;
  for (int d = 0; d < SEC_SSL_MAX_VERIFY_DEPTH; ++d) {
    uint32_t word = facts.warnings[d];
    int32_t error = facts.errors[d];
    // An entry counts as clear only if both values are 0, since either can be set without the
    // other.
    if (word == 0 && error == 0) continue;
    char head[64];
    // Only the parts of bounded width go through the buffer, at most 42 characters; the warning
    // names can be much longer and are appended as strings.
    std::snprintf(head, sizeof head, "  depth %d: warnings 0x%08" PRIx32 " (", d, word);
    out += head + describe_warnings(word) + ")";
    if (error != 0) {
      out += ", error " + std::to_string(error) + " " + get_x509_err_string(error);
    }
    out += "\n";
  }
  // The host name concerns the server's own certificate, at depth 0. A mismatch takes precedence,
  // so the issuer hint is left out even when both apply.
  if ((facts.warnings[0] & SEC_SSL_WARN_BAD_DOMAIN) != 0) {
    out += "  the certificate is not for \"" + facts.expected_name +
           "\" (give the name it carries with --name)\n";
  } else if (issuer_unknown(facts)) {
    out += "  its issuer is not among the trusted CAs (give them with --ca-file or --ca-dir)\n";
  }
  // Every piece above ends in a newline. The last one is dropped so the caller decides how to end
  // the text; with nothing to report the result is empty.
  if (!out.empty()) out.pop_back();
  return out;
}

// The texts are sentence ends meant to follow the name of the file or directory, hence "it". They
// are literals and are not to be freed.
const char* describe_ca_result(int32_t code) {
  switch (code) {
    case SEC_SSL_ERR_NO_FILE:
      return "it does not exist or cannot be opened";
    case SEC_SSL_ERR_BAD_FILE:
      return "it cannot be read or holds something other than certificates";
    case SEC_SSL_ERR_EMPTY_CA_FILE:
      return "the file is empty";
    case SEC_SSL_ERR_OPENSSL:
      return "OpenSSL refused it";
    case SEC_SSL_ERR_NO_MEMORY:
      return "out of memory";
    default:
      return "unexpected result";
  }
}

namespace {

// is_text tells whether a reply reads as text: printable ASCII or UTF-8, tabs and line ends.
bool is_text(std::string_view bytes) {
  // The loop variable is unsigned on purpose: as signed chars, bytes from 0x80 up would be
  // negative, fall below 0x20 and turn every non-ASCII reply into a hex dump.
  for (unsigned char c : bytes) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
    if (c == 0x7F) return false;
  }
  return true;
}

}  // namespace

// `received` is the total count and may exceed the size of `reply`, which can be just the part
// that was kept.
void print_reply(FILE* out, std::string_view reply, size_t received) {
  constexpr size_t kTextShown = 2048;
  constexpr size_t kBinaryShown = 256;
  if (reply.empty()) return;
  // The whole reply is tested, not just the part to be shown, so a single control byte near the
  // end switches all of it to the hex form.
  const bool text = is_text(reply);
  const size_t shown = std::min(reply.size(), text ? kTextShown : kBinaryShown);
  if (text) {
    std::string_view rest = reply.substr(0, shown);
    // The label stands on the first line only; the 16 blanks that replace it keep later lines in
    // the same column.
    const char* label = "  reply         ";
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      // Without a newline `end` is npos, and substr then takes all that is left.
      std::string_view line = rest.substr(0, end);
      // Drops the CR of a CRLF ending, which would otherwise send a terminal's cursor back to the
      // start of the line.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A string_view has no terminator, so the length is passed. It is at most 2048, so the cast
      // to int loses nothing.
      std::fprintf(out, "%s%.*s\n", label, static_cast<int>(line.size()), line.data());
      label = "                ";
      // Must come before the step below: npos + 1 wraps to 0, nothing would be removed and the
      // loop would never end.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } else {
    // Sixteen bytes to a row, each row headed by its offset in hex.
    for (size_t off = 0; off < shown; off += 16) {
      std::fprintf(out, "%s%04zx ", off == 0 ? "  reply         " : "                ", off);
      for (size_t i = off; i < off + 16; ++i) {
        // Missing bytes of the last row are filled with three blanks each, the width of " %02x",
        // so the character column stays aligned. With 20 bytes, row 0010 has 4 values and 12
        // fillers.
        if (i < shown) {
          std::fprintf(out, " %02x", static_cast<unsigned char>(reply[i]));
        } else {
          std::fputs("   ", out);
        }
      }
      std::fputs("  ", out);
      for (size_t i = off; i < off + 16 && i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(reply[i]);
        // Bytes outside printable ASCII appear as dots, so they cannot disturb the terminal.
        std::fputc(c >= 0x20 && c < 0x7F ? c : '.', out);
      }
      std::fputc('\n', out);
    }
  }
  // Counts from what was received, so it includes bytes that were cut here and bytes that never
  // reached `reply`: 3000 received and 2048 shown gives 952. The test also keeps the unsigned
  // subtraction from wrapping.
  if (received > shown) {
    std::fprintf(out, "                (%zu more bytes not shown)\n", received - shown);
  }
}

namespace {

// What the certificate and the key loader both say about a file, by result code.
const char* describe_file_load_result(int32_t code) {
  switch (code) {
    case SEC_SSL_ERR_NO_FILE:
      return "it does not exist, cannot be opened or is empty";
    case SEC_SSL_ERR_INVALID_PARAM:
      return "unknown file type";
    case SEC_SSL_ERR_NO_MEMORY:
      return "out of memory";
    default:
      return "unexpected result";
  }
}

}  // namespace

// Handles the code whose meaning is particular to certificates and leaves the others to the shared
// texts. The same OpenSSL code reads differently in describe_key_result, so it cannot move into
// the shared function.
const char* describe_cert_result(int32_t code) {
  switch (code) {
    case SEC_SSL_ERR_OPENSSL:
      return "OpenSSL refused it: not a certificate";
    default:
      return describe_file_load_result(code);
  }
}

const char* describe_key_result(int32_t code) {
  switch (code) {
    case SEC_SSL_ERR_BAD_FILE:
      return "with --pass a DER key must be an encrypted PKCS#8 container";
    case SEC_SSL_ERR_BAD_KEY:
      return "wrong password or undecodable key";
    case SEC_SSL_ERR_OPENSSL:
      return "OpenSSL refused it: a wrong password, not a key, or not the certificate's key";
    default:
      return describe_file_load_result(code);
  }
}

void describe_peer_certificate(const uint8_t* der, uint32_t len, ConnectionFacts* facts) {
  pki_x509_rec* x509 = nullptr;
  uint32_t r = pki_x509_new(nullptr, der, len, &x509);
  if (r != PKI_SUCCESS) {
    // The reason goes into the subject because print_connection takes an empty subject to mean
    // that the peer sent no certificate.
    facts->subject = "(not decodable: PKI result " + std::to_string(r) + ")";
    return;
  }
  pki_name_rec* name = nullptr;
  if (pki_x509_get_subject(x509, &name) == PKI_SUCCESS) {
    facts->subject = render_name(name);
    // Released before the same variable is reused for the issuer, or the first name would be lost.
    // The rendered text is already a separate string.
    pki_name_release(&name);
  }
  if (pki_x509_get_issuer(x509, &name) == PKI_SUCCESS) {
    facts->issuer = render_name(name);
    pki_name_release(&name);
  }
  pki_time_rec from = {};
  pki_time_rec until = {};
  // Both dates are set together or not at all, which lets print_connection test only valid_from.
  if (pki_x509_get_validity(x509, &from, &until) == PKI_SUCCESS) {
    facts->valid_from = utc_text(from);
    facts->valid_until = utc_text(until);
  }
  pki_x509_release(&x509);
}

// Cipher, certificate, session and data lines need an established connection. Warnings, alerts and
// transport counts are printed after a failed handshake too, where they help to explain it.
void print_connection(FILE* out, const ConnectionFacts& f) {
  std::fprintf(out, "connection %d to %s\n", f.index, f.address.c_str());
  if (!f.established) {
    std::fprintf(out, "  handshake     failed (result %d)\n", f.error_code);
  } else {
    std::fprintf(out, "  handshake     %s, %u would-block waits\n",
                 f.resumed ? "abbreviated" : "full", f.handshake_waits);
    // The cast matches the unsigned codes of the table; a negative version code becomes a large
    // number, is not found and prints as "?".
    std::fprintf(out, "  protocol      %s (version code %d, %s)\n", f.protocol.c_str(),
                 f.version_code, code_name(kVersionCodes, static_cast<uint32_t>(f.version_code)));
    std::fprintf(out, "  cipher        %s (%s)\n", f.cipher.c_str(), f.cipher_standard.c_str());
    // This value means that the interface has no number for the suite, so it is explained in words
    // and not printed as if it were a real one.
    if (f.suite == SEC_SSL_NO_CIPHERSUITE) {
      std::fprintf(out, "  suite number  65535 (not among the interface's numbers)\n");
    } else {
      std::fprintf(out, "  suite number  %u (0x%04X)\n", f.suite, f.suite);
    }
    std::fprintf(out, "  codes         enc %u (%s), kx %u (%s), au %u (%s), mac %u (%s)\n",
                 f.codes.enc, code_name(kEncCodes, f.codes.enc), f.codes.kx,
                 code_name(kKxCodes, f.codes.kx), f.codes.au, code_name(kAuCodes, f.codes.au),
                 f.codes.mac, code_name(kMacCodes, f.codes.mac));
    if (f.subject.empty()) {
      std::fprintf(out, "  peer          no certificate\n");
    } else {
      std::fprintf(out, "  peer          %s\n", f.subject.c_str());
      std::fprintf(out, "  issuer        %s\n", f.issuer.c_str());
      if (!f.valid_from.empty()) {
        std::fprintf(out, "  valid         %s to %s\n", f.valid_from.c_str(),
                     f.valid_until.c_str());
      }
    }
  }
  std::string words;
  // Unlike the rejection text, this lists words of 0 as well, one for each of the f.depths
  // entries, on a single line such as "depth 0: 0x00000000, depth 1: 0x00000200".
  for (int d = 0; d < f.depths; ++d) {
    char word[48];
    std::snprintf(word, sizeof word, "%sdepth %d: 0x%08" PRIx32, d == 0 ? "" : ", ", d,
                  f.warnings[d]);
    words += word;
  }
  if (!words.empty()) std::fprintf(out, "  warnings      %s\n", words.c_str());
  if (f.established) {
    // An abbreviated handshake carries no certificate to compare, so name_matched is not consulted
    // for a resumed session.
    if (f.resumed) {
      std::fprintf(out, "  host name     %s: matched when the session was made\n",
                   f.expected_name.c_str());
    } else {
      std::fprintf(out, "  host name     %s: %s\n", f.expected_name.c_str(),
                   f.name_matched ? "matched" : "NOT matched");
    }
    // Resumption is tested first, so "stored" is said only of sessions made by a full handshake.
    if (f.resumed) {
      std::fprintf(out, "  session       resumed from the library's cache\n");
    } else if (f.resume_state == SEC_SSL_RESUME_STORED) {
      std::fprintf(out, "  session       new, stored in the library's cache\n");
    } else {
      std::fprintf(out, "  session       new\n");
    }
    // A recorded request takes precedence over a configured certificate; if neither holds, no line
    // is printed.
    if (f.client_cert_requested) {
      std::fprintf(out, "  client cert   requested (%u CA names), none sent\n",
                   f.requested_ca_names);
    } else if (f.client_cert_configured) {
      std::fprintf(out, "  client cert   configured (sent if the server asked)\n");
    }
    // The reply is shown only if this side sent something, so with nothing sent both the byte
    // counts and the reply are left out.
    if (f.sent > 0) {
      std::fprintf(out, "  data          sent %zu bytes, received %zu bytes%s\n", f.sent,
                   f.received, f.reply_is_echo ? " (an exact echo)" : "");
      print_reply(out, f.reply, f.received);
    }
  }
  // In TLS, alert level 2 is fatal and 1 is a warning; any other level is printed as a warning as
  // well. The alert's description is given as its number.
  for (const auto& [level, description] : f.alerts) {
    std::fprintf(out, "  alert         %s %d received\n", level == 2 ? "fatal" : "warning",
                 description);
  }
  std::fprintf(out, "  transport     %u reads, %u writes, %u would-block answers\n", f.reads,
               f.writes, f.would_blocks);
}

}  // namespace tessra::tools
