// SPDX-License-Identifier: Apache-2.0
#include "report.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <string_view>

#include "cert_print.h"
#include "handles.h"
#include "pki.h"
#include "sec_ssl.h"
#include "tool_tables.h"
#include "tool_text.h"

namespace tessra::tools {
namespace {

// Writes the readable report of a TLS connection from a ConnectionFacts record, and words the
// result codes of the file loaders and the reasons for a refused certificate. print_connection
// sets the order of the lines and leaves the client certificate, the reply and the chain to their
// own functions, while small tables turn numeric codes into names. describe_peer_certificate is
// the one function here that writes to the facts; it has to run before the report, or the peer
// shows as having no certificate. The describe functions return text and leave printing to the
// caller.
struct Code {
  uint32_t code;
  const char* name;
};

constexpr std::array<Code, 4> kVersionCodes = {
    {{0, "not TLS 1.0"}, {1, "SSLv2"}, {2, "SSLv3"}, {3, "TLS 1.0"}}};
// The numbers have gaps (5, 6 and 16 are absent), so an entry's position is not its code and
// code_name has to search by value.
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

template <size_t N>
const char* code_name(const std::array<Code, N>& table, uint32_t code) {
  // A code without an entry, such as 1 in kMacCodes, yields "?", so the result can go straight to
  // a %s.
  for (const Code& c : table) {
    if (c.code == code) return c.name;
  }
  return "?";
}

// issuer_unknown is true when some depth failed for want of a trusted issuer.
bool issuer_unknown(const ConnectionFacts& facts) {
  constexpr std::array<int32_t, 5> kIssuerErrors = {
      X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
      X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
      X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
  };
  for (int d = 0; d < SEC_SSL_MAX_VERIFY_DEPTH; ++d) {
    // One sign at one depth is enough, either the warning bit or one of the OpenSSL errors above.
    if ((facts.warnings[d] & 0x200u) != 0) return true;
    for (int32_t e : kIssuerErrors) {
      if (facts.errors[d] == e) return true;
    }
  }
  return false;
}

}  // namespace

std::string describe_warnings(uint32_t word) { return describe_ssl_warnings(word); }

std::string describe_rejection(const ConnectionFacts& facts) {
  std::string out;
  // Every slot is scanned, not just the first facts.depths; slots with neither a warning nor an
  // error are skipped and leave no line.
  for (int d = 0; d < SEC_SSL_MAX_VERIFY_DEPTH; ++d) {
    uint32_t word = facts.warnings[d];
    int32_t error = facts.errors[d];
    if (word == 0 && error == 0) continue;
    // The longest head, with an eleven-character int, takes 42 characters and the terminator.
    char head[64];
    std::snprintf(head, sizeof head, "  depth %d: warnings 0x%08" PRIx32 " (", d, word);
    out += head + describe_warnings(word) + ")";
    if (error != 0) {
      out += ", error " + verify_error_text(error);
    }
    out += "\n";
  }
  // At most one hint follows the depth lines, and a wrong name wins over an unknown issuer. Only
  // depth 0 is tested, since that is the server's own certificate.
  if ((facts.warnings[0] & SEC_SSL_WARN_BAD_DOMAIN) != 0) {
    out += "  the certificate is not for \"" + facts.expected_name +
           "\" (give the name it carries with --name)\n";
  } else if (issuer_unknown(facts)) {
    out += "  its issuer is not among the trusted CAs (give them with --ca-file or --ca-dir)\n";
  }
  // Each piece above ends in a newline; the last is dropped so the caller can end the line itself.
  // The test is needed because pop_back on an empty string is undefined, and the string is empty
  // when no depth had a problem.
  if (!out.empty()) out.pop_back();
  return out;
}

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
    default:
      return sec_ssl_result_text(code);
  }
}

namespace {

// is_text tells whether a reply reads as text: printable ASCII or UTF-8, tabs and line ends.
bool is_text(std::string_view bytes) {
  for (unsigned char c : bytes) {
    // Bytes from 0x80 up pass without a check of their UTF-8 sequences. A single NUL or escape
    // byte makes the whole reply count as binary.
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
    if (c == 0x7F) return false;
  }
  return true;
}

}  // namespace

void print_reply(FILE* out, std::string_view reply, size_t received) {
  constexpr size_t kTextShown = 2048;
  constexpr size_t kBinaryShown = 256;
  // With no reply bytes kept nothing is printed, not even the count of bytes not shown.
  if (reply.empty()) return;
  // The whole reply decides, not just the part shown: a control byte at offset 3000 turns the
  // output into a hex dump.
  const bool text = is_text(reply);
  const size_t shown = std::min(reply.size(), text ? kTextShown : kBinaryShown);
  if (text) {
    std::string_view rest = reply.substr(0, shown);
    const char* label = "  reply         ";
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      // Without a further newline `end` is npos, and substr then takes all that is left.
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The view is not NUL-terminated, so its length is passed as the precision.
      std::fprintf(out, "%s%.*s\n", label, static_cast<int>(line.size()), line.data());
      // The label appears on the first line only; blanks of the same width keep the later lines
      // aligned.
      label = "                ";
      // This must come before the remove_prefix: npos + 1 wraps to 0, nothing would be removed and
      // the loop would not end.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } else {
    // Sixteen bytes make a row. A reply of 20 bytes gives the rows 0000 and 0010, the second with
    // 4 bytes and 12 blank cells.
    for (size_t off = 0; off < shown; off += 16) {
      std::fprintf(out, "%s%04zx ", off == 0 ? "  reply         " : "                ", off);
      for (size_t i = off; i < off + 16; ++i) {
        if (i < shown) {
          std::fprintf(out, " %02x", static_cast<unsigned char>(reply[i]));
        } else {
          // A missing byte takes the same three columns as a printed one, which keeps the
          // character column in line.
          std::fputs("   ", out);
        }
      }
      std::fputs("  ", out);
      for (size_t i = off; i < off + 16 && i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(reply[i]);
        std::fputc(c >= 0x20 && c < 0x7F ? c : '.', out);
      }
      std::fputc('\n', out);
    }
  }
  // `received` may exceed the size of `reply`, so the difference covers both what was cut here and
  // what the caller did not keep. For 5000 bytes received and 2048 shown it is 2952.
  if (received > shown) {
    std::fprintf(out, "                (%zu more bytes not shown)\n", received - shown);
  }
}

namespace {

// What the certificate and the key loader both say about a file, by result code.
const char* describe_file_load_result(int32_t code) {
  switch (code) {
    // An empty file is part of this code here, whereas the CA loader has a code of its own for it.
    case SEC_SSL_ERR_NO_FILE:
      return "it does not exist, cannot be opened or is empty";
    case SEC_SSL_ERR_INVALID_PARAM:
      return "unknown file type";
    default:
      return sec_ssl_result_text(code);
  }
}

}  // namespace

const char* describe_cert_result(int32_t code) {
  // The loader's own meaning is tried first; other codes go to the shared wording and from there
  // to the library's text.
  switch (code) {
    case SEC_SSL_ERR_OPENSSL:
      return "OpenSSL refused it: not a certificate";
    default:
      return describe_file_load_result(code);
  }
}

const char* describe_key_result(int32_t code) {
  switch (code) {
    // The code that means an unreadable or foreign file for the CA loader concerns the key's
    // container here, so the two tables cannot be merged.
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
    // The message goes into subject because an empty subject is reported as "no certificate".
    // Issuer and validity keep the values they had.
    facts->subject = "(not decodable: PKI result " + std::to_string(r) + ")";
    return;
  }
  facts->subject = subject_dn(x509);
  facts->issuer = issuer_dn(x509);
  pki_time_rec from = {};
  pki_time_rec until = {};
  // When this fails the two dates stay untouched, and print_connection leaves out its "valid" line
  // if valid_from is empty.
  if (pki_x509_get_validity(x509, &from, &until) == PKI_SUCCESS) {
    facts->valid_from = utc_text(from);
    facts->valid_until = utc_text(until);
  }
  // The object is released by hand, so a return added between the decoding and this line has to
  // release it too.
  pki_x509_release(&x509);
}

std::string client_cert_text(const ConnectionFacts& f) {
  // This test comes first because a resumed handshake carries no certificate request, which would
  // otherwise read as a server that did not ask.
  if (f.resumed) return "not asked again (a resumed session)";
  if (!f.client_cert_requested) {
    return f.client_cert_configured ? "not requested by the server; none sent"
                                    : "not requested by the server";
  }
  // Two CA names and a certificate sent give "requested by the server (2 CA names), one sent".
  std::string text = "requested by the server (" + std::to_string(f.requested_ca_names) +
                     (f.requested_ca_names == 1 ? " CA name), " : " CA names), ");
  if (f.client_cert_sent) return text + "one sent";
  return text + (f.client_cert_configured ? "none sent" : "none sent (none configured)");
}

void print_chain(FILE* out, const ConnectionFacts& f) {
  if (f.peer_chain.empty()) {
    std::fprintf(out, "  chain         none sent%s\n", f.resumed ? " (a resumed session)" : "");
    return;
  }
  for (std::size_t i = 0; i < f.peer_chain.size(); ++i) {
    std::fprintf(out, "  chain %zu of %zu (as the server sent it)\n", i + 1, f.peer_chain.size());
    const std::vector<uint8_t>& der = f.peer_chain[i];
    pki_x509_rec* raw = nullptr;
    const uint32_t r = pki_x509_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &raw);
    if (r != PKI_SUCCESS) {
      std::fprintf(out, "    (not decodable: %s)\n", describe_pki_result(r).c_str());
      // One undecodable certificate does not end the list; the rest are still printed under their
      // own numbers.
      continue;
    }
    // The handle takes over the raw pointer, so the certificate is released at the end of each
    // pass.
    const tessra::support::X509Ptr cert(raw);
    print_certificate(out, cert.get(), "    ");
  }
}

void print_connection(FILE* out, const ConnectionFacts& f, bool show_chain) {
  std::fprintf(out, "connection %d to %s\n", f.index, f.address.c_str());
  // A failed handshake gets only its reason here, but the warnings, alerts and transport counts
  // further down are still printed and help to explain it.
  if (!f.established) {
    std::fprintf(out, "  handshake     failed (%s)\n", describe_ssl_result(f.error_code).c_str());
  } else {
    std::fprintf(out, "  handshake     %s, %u would-block waits\n",
                 f.resumed ? "abbreviated" : "full", f.handshake_waits);
    // The cast turns a negative version code into a large number that has no entry, so it prints
    // as "?".
    std::fprintf(out, "  protocol      %s (version code %d, %s)\n", f.protocol.c_str(),
                 f.version_code, code_name(kVersionCodes, static_cast<uint32_t>(f.version_code)));
    std::fprintf(out, "  cipher        %s (%s)\n", f.cipher.c_str(), f.cipher_standard.c_str());
    if (f.suite == SEC_SSL_NO_CIPHERSUITE) {
      std::fprintf(out, "  suite number  65535 (not among the interface's numbers)\n");
    } else {
      // The number is given in both forms: 47 prints as "47 (0x002F)".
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
  // Unlike describe_rejection this lists zero words too, for example "depth 0: 0x00000000, depth
  // 1: 0x00000200". f.depths must not exceed the size of the warnings array.
  for (int d = 0; d < f.depths; ++d) {
    char word[48];
    std::snprintf(word, sizeof word, "%sdepth %d: 0x%08" PRIx32, d == 0 ? "" : ", ", d,
                  f.warnings[d]);
    words += word;
  }
  if (!words.empty()) std::fprintf(out, "  warnings      %s\n", words.c_str());
  if (f.established) {
    if (f.resumed) {
      std::fprintf(out, "  host name     %s: matched when the session was made\n",
                   f.expected_name.c_str());
    } else {
      std::fprintf(out, "  host name     %s: %s\n", f.expected_name.c_str(),
                   f.name_matched ? "matched" : "NOT matched");
    }
    // Resumption is tested before resume_state, so a resumed session is not reported as new even
    // if its state says stored.
    if (f.resumed) {
      std::fprintf(out, "  session       resumed from the library's cache%s\n",
                   f.tls13 ? ", from a stored TLS 1.3 ticket" : "");
    } else if (f.resume_state == SEC_SSL_RESUME_STORED) {
      std::fprintf(out, "  session       new, %s in the library's cache\n",
                   f.tls13 ? "its TLS 1.3 tickets stored" : "stored");
    } else {
      std::fprintf(out, "  session       new\n");
    }
    std::fprintf(out, "  client cert   %s\n", client_cert_text(f).c_str());
    // The reply hangs on this test as well: when nothing was sent, neither the counts nor any
    // received bytes are shown.
    if (f.sent > 0) {
      std::fprintf(out, "  data          sent %zu bytes, received %zu bytes%s\n", f.sent,
                   f.received, f.reply_is_echo ? " (an exact echo)" : "");
      print_reply(out, f.reply, f.received);
    }
  }
  // Level 2 is fatal in TLS; other levels are worded as warnings. The description stays a number.
  for (const auto& [level, description] : f.alerts) {
    std::fprintf(out, "  alert         %s %d received\n", level == 2 ? "fatal" : "warning",
                 description);
  }
  std::fprintf(out, "  transport     %u reads, %u writes, %u would-block answers\n", f.reads,
               f.writes, f.would_blocks);
  // Even when asked for, the chain is left out after a failed handshake.
  if (show_chain && f.established) print_chain(out, f);
}

}  // namespace tessra::tools
