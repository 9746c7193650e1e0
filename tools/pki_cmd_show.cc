// SPDX-License-Identifier: Apache-2.0
// tessra-pki show FILE... [--pass-file F | --pass-env VAR]: every certificate of DER, PEM,
// PKCS#7 and PKCS#12 files as the PKI toolkit reads it; for PKCS#12 the integrity and encryption
// schemes, the bags in the order of the walk and which key pairs with which certificate.
#include <openssl/err.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cert_print.h"
#include "cli_args.h"
#include "handles.h"
#include "pki.h"
#include "pki_key.h"
#include "pki_pem.h"
#include "pki_pkcs12.h"
#include "pki_pkcs7.h"
#include "pki_pkcs8.h"
#include "pki_tool.h"
#include "pki_tool_chain.h"
#include "pki_tool_pkcs12.h"
#include "tool_file.h"
#include "tool_log.h"
#include "tool_password.h"
#include "tool_tables.h"
#include "tool_text.h"

namespace tessra::tools::pki {
namespace {

// Prints what the toolkit reads from each file named on the command line. run_show sets up the
// password and the library, then show_file finds out the format by trying one reader after another
// and passes the bytes on to the matching routine. The routines for PEM, PKCS#7 and PKCS#12 gather
// certificates as Found entries, each with its place in the file, and print_found writes them out
// after the summary. Problems go into the file's Outcome rather than ending the run, and the worst
// code of all files becomes the exit code.
constexpr char kCommand[] = "show";
constexpr char kIndent[] = "  ";

struct Options {
  Password password;
};

constexpr Option<Options> kOptions[] = {
    {.name = "--pass-file",
     .value_name = "F",
     .help = "the PKCS#12 password is the first line of F",
     .allowed = "a file whose first line is the PKCS#12 password",
     .set = set_pass_file<Options>},
    {.name = "--pass-env",
     .value_name = "VAR",
     .help = "the PKCS#12 password is the value of VAR",
     .allowed = "the name of an environment variable holding the PKCS#12 password",
     .set = set_pass_env<Options>},
};

constexpr char kAbout[] =
    "Prints every certificate of DER, PEM, PKCS#7 and PKCS#12 files (\"-\": standard input) as\n"
    "the PKI toolkit reads it: subject (every value, in the certificate's order, and the\n"
    "toolkit's slots), issuer, serial, validity, signature algorithm, key type and size, SHA-1\n"
    "and SHA-256 fingerprints, old and new subject hash, basic constraints, key usage, extended\n"
    "key usage, subject alternative names and OCSP URL. For PKCS#12 files the MAC and each\n"
    "safe's and shrouded key's scheme and iterations, the bags in walk order and which key\n"
    "pairs with which certificate. PEM blocks of other kinds are named by their label.\n";

constexpr char kNotes[] =
    "Without --pass-file or --pass-env the empty password is tried. The password is never\n"
    "printed.\n";

using CertPtr = tessra::support::X509Ptr;
using KeyPtr = tessra::support::Handle<pki_pkcs8key_rec>;
using DecoderPtr = tessra::support::Handle<pki_pkcs12dec_rec>;
using Pkcs7Ptr = tessra::support::Pkcs7DecoderPtr;

// A certificate with where it came from ("block 2", "safe 1 bag 3", ...).
struct Found {
  CertPtr cert;
  std::string origin;
};

// Results of one file, kept as the worst exit code met.
struct Outcome {
  int code = kExitDone;
  // Only raises the code, so a refusal does not hide a higher one set earlier.
  void refuse() {
    if (code < kExitRefused) code = kExitRefused;
  }
};

uint32_t size32(const std::vector<uint8_t>& bytes) { return static_cast<uint32_t>(bytes.size()); }

// counted writes "1 key", "2 keys".
std::string counted(std::size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Numbers by position from 1. show_pkcs12 relies on this when its bag list and key pairs speak of
// "certificate 2" before the details are printed.
void print_found(const std::vector<Found>& found) {
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::printf("certificate %zu (%s)\n", i + 1, found[i].origin.c_str());
    print_certificate(stdout, found[i].cert.get(), kIndent);
  }
}

void complain(const std::string& name, const std::string& text) { say(name + ": " + text); }

// ---- DER certificates and PKCS#7 ----

// add_pkcs7_certs takes the certificates of a decoded PKCS#7 message; false (with a message) when
// it has no signed data.
bool add_pkcs7_certs(const std::string& name, pki_pkcs7dec_rec* decoder, const std::string& where,
                     std::vector<Found>& found, Outcome& outcome) {
  uint32_t count = 0;
  if (pki_pkcs7dec_signed_get_cert_count(decoder, &count) != PKI_SUCCESS) {
    complain(name, where + "PKCS#7 without signed data: no certificates");
    outcome.refuse();
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    pki_x509_rec* cert = nullptr;
    const uint32_t result = pki_pkcs7dec_signed_get_cert_by_index(decoder, i, &cert);
    if (result != PKI_SUCCESS) {
      complain(name, where + "PKCS#7 certificate " + std::to_string(i + 1) + ": " +
                         describe_pki_result(result));
      outcome.refuse();
      // One unreadable certificate does not hide the rest. The origin keeps the index in the
      // message, so after a failure at 2 the third certificate prints as "certificate 2 (PKCS#7
      // certificate 3)".
      continue;
    }
    found.push_back({CertPtr(cert), where + "PKCS#7 certificate " + std::to_string(i + 1)});
  }
  return true;
}

// add_pkcs7 takes the certificates of a PKCS#7 message; false (with a message) when it is none.
bool add_pkcs7(const std::string& name, const uint8_t* der, uint32_t len, const std::string& where,
               std::vector<Found>& found, Outcome& outcome) {
  pki_pkcs7dec_rec* raw = nullptr;
  const uint32_t made = pki_pkcs7dec_new(nullptr, der, len, &raw);
  if (made != PKI_SUCCESS) {
    complain(name, where + "PKCS#7: " + describe_pki_result(made));
    outcome.refuse();
    return false;
  }
  // From here the handle owns the decoder, whichever way add_pkcs7_certs returns.
  const Pkcs7Ptr decoder(raw);
  return add_pkcs7_certs(name, decoder.get(), where, found, outcome);
}

// ---- PEM ----

// refused_label is the label of the block the PEM decoder just refused (it names it on OpenSSL's
// error queue as "name=<label>"), or empty; the queue is cleared.
std::string refused_label() {
  const char* data = nullptr;
  int flags = 0;
  std::string label;
  // Peeks at the newest entry and takes its data only when the flags mark it as text. The prefix
  // "name=" is five characters long, hence the offset below.
  if (ERR_peek_last_error_data(&data, &flags) != 0 && data != nullptr &&
      (flags & ERR_TXT_STRING) != 0 && std::strncmp(data, "name=", 5) == 0) {
    // Copied before the queue is cleared, because data points into storage that belongs to the
    // queue.
    label = data + 5;
  }
  ERR_clear_error();
  return label;
}

void show_pem(const std::string& name, const std::vector<uint8_t>& text, Outcome& outcome) {
  std::vector<Found> found;
  std::vector<std::string> notes;  // blocks that are not shown, listed after the summary
  uint32_t blocks = 0;
  // The loop has no bound of its own: it ends when the library finds no block at this index or
  // meets one that it cannot read.
  for (uint32_t index = 0;; ++index) {
    char* label = nullptr;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    // Without this, refused_label could pick up an error left by an earlier block or call.
    ERR_clear_error();
    const uint32_t result =
        pki_pem_decode_by_index(nullptr, text.data(), size32(text), index, &label, &data, &len);
    if (result == PKI_ERROR_NOT_FOUND) break;
    const std::string where = "block " + std::to_string(index + 1);
    if (result == PKI_ERROR_PEM_TYPE) {
      const std::string refused = refused_label();
      // A refused block still counts as a block, so the summary agrees with the numbering. A
      // certificate followed by one refused block gives "2 blocks, 1 certificate" and a note for
      // block 2.
      notes.push_back(where + ": " + (refused.empty() ? "a block" : refused) +
                      " (not a certificate or key the toolkit hands out)");
      ++blocks;
      continue;
    }
    if (result != PKI_SUCCESS) {
      // A block that cannot be read hides every block after it.
      complain(name, where + ": " + describe_pki_result(result));
      outcome.refuse();
      break;
    }
    ++blocks;
    // The owners release both buffers at the end of each round, including the early continue
    // below. kind is a view into label and must not outlive the round.
    const tessra::support::TextPtr label_owner(label);
    const tessra::support::DataPtr data_owner(data);
    const std::string_view kind = label;
    if (is_certificate_label(kind)) {
      pki_x509_rec* cert = nullptr;
      const uint32_t made = pki_x509_new(nullptr, data, len, &cert);
      if (made != PKI_SUCCESS) {
        complain(name, where + ": " + describe_pki_result(made));
        outcome.refuse();
        continue;
      }
      found.push_back({CertPtr(cert), where});
    } else if (kind == PKI_PEM_LABEL_PKCS7) {
      // The result can be ignored: a failure has already been printed and noted in outcome, and
      // the next blocks are still worth showing.
      add_pkcs7(name, data, len, where + ", ", found, outcome);
    } else {
      notes.push_back(where + ": " + label + " (not shown)");
    }
  }
  std::printf("%s: PEM, %s, %s\n", name.c_str(), counted(blocks, "block").c_str(),
              counted(found.size(), "certificate").c_str());
  for (const std::string& note : notes) std::printf("%s%s\n", kIndent, note.c_str());
  print_found(found);
}

// ---- PKCS#12 ----

const char* bag_name(uint32_t type) {
  switch (type) {
    case PKI_PKCS12_BAG_KEY:
      return "key bag";
    case PKI_PKCS12_BAG_SHROUDED_KEY:
      return "shrouded key bag";
    case PKI_PKCS12_BAG_CERT:
      return "certificate bag";
    case PKI_PKCS12_BAG_CRL:
      return "CRL bag (not shown)";
    case PKI_PKCS12_BAG_SAFE_CONTENTS:
      return "safe-contents bag (not walked into)";
    default:
      return "bag";
  }
}

// pairs_with tells whether the key belongs to the certificate, by the toolkit's pair test.
bool pairs_with(pki_pkcs8key_rec* key, pki_x509_rec* cert) {
  pki_privkey_rec* priv = nullptr;
  pki_pubkey_rec* pub = nullptr;
  uint8_t result = 0;
  // The conditions run in order, so the pair test sees two valid keys. If either key cannot be
  // made, result keeps its 0 and the answer is "no pair", without a message.
  if (pki_privkey_new_by_pkcs8key(key, &priv) == PKI_SUCCESS &&
      pki_pubkey_new_by_x509(cert, &pub) == PKI_SUCCESS &&
      pki_pubkey_privkey_is_pair(pub, priv, &result) != PKI_SUCCESS) {
    result = 0;
  }
  // Reached on every path, also when just one of the two keys was made.
  pki_pubkey_release(&pub);
  pki_privkey_release(&priv);
  return result == 1;
}

void show_pkcs12(const std::string& name, const std::vector<uint8_t>& der, const Password& password,
                 Outcome& outcome) {
  const char* pass = password.text().c_str();
  const auto pass_len = static_cast<int32_t>(password.text().size());
  pki_pkcs12dec_rec* raw = nullptr;
  const uint32_t begun = pki_pkcs12dec_begin(nullptr, der.data(), size32(der), pass, -1, &raw);
  if (begun != PKI_SUCCESS) {
    std::string text = "PKCS#12: " + describe_pki_result(begun);
    // The hint is for a user who gave no password, when the empty one was tried; with a password
    // given, the error text says enough.
    if (begun == PKI_ERROR_WRONG_PASSWORD && !password.given()) {
      text += "; give the password with --pass-file or --pass-env";
    }
    if (begun == PKI_ERROR_DECODE) text += " (a file without a MAC, or no safe that opens)";
    complain(name, text);
    outcome.refuse();
    return;
  }
  // Owns the decoder for the rest of the function, whose walk reads its safes, bags and indexes
  // directly.
  const DecoderPtr decoder(raw);
  std::printf("%s: PKCS#12 with password integrity (MAC)\n", name.c_str());
  std::printf("%sMAC: %s\n", kIndent, pkcs12_mac_text(der).c_str());
  const int safes = sk_PKCS7_num(decoder->authsafes);
  for (int i = 0; i < safes; ++i) {
    std::printf("%ssafe %d: %s\n", kIndent, i + 1,
                safe_text(sk_PKCS7_value(decoder->authsafes, i)).c_str());
  }
  std::vector<Found> found;
  std::vector<KeyPtr> keys;
  uint32_t bags = 0;
  // Each call either hands out a bag, says a safe is empty, or fails; a failed bag would fail
  // again, so the walk stops there. The count bounds a decoder that never ends.
  for (int step = 0; step < 10240; ++step) {
    uint32_t type = 0;
    void* object = nullptr;
    const uint32_t result = pki_pkcs12dec_get_bag(decoder.get(), pass, pass_len, &type, &object);
    const std::string safe = "safe " + std::to_string(decoder->safe_index + 1);
    // This code means an empty safe here, not a broken file, so the walk goes on to the next call
    // and the exit code stays as it is.
    if (result == PKI_ERROR_FAILURE) {
      std::printf("%s%s: no bags\n", kIndent, safe.c_str());
      continue;
    }
    if (result != PKI_SUCCESS) {
      std::printf("%s%s bag %u: %s; the walk cannot go on\n", kIndent, safe.c_str(),
                  decoder->bag_index + 1, describe_pki_result(result).c_str());
      outcome.refuse();
      break;
    }
    // The end mark arrives as a successful call with its own type, so it is tested before the bag
    // is counted.
    if (type == PKI_PKCS12_BAG_END) break;
    ++bags;
    // After a success bag_index already counts the bag just handed out, so it serves as a number
    // from 1 as it stands. The failure message above adds 1 because the failed bag has not been
    // counted.
    const std::string where = safe + " bag " + std::to_string(decoder->bag_index);
    std::printf("%s%s: %s", kIndent, where.c_str(), bag_name(type));
    if (type == PKI_PKCS12_BAG_CERT) {
      // Added to the list before printing, so found.size() is already the number under which
      // print_found shows this certificate.
      found.push_back({CertPtr(static_cast<pki_x509_rec*>(object)), where});
      std::printf(", certificate %zu (%s)\n", found.size(),
                  subject_dn(found.back().cert.get()).c_str());
    } else if (type == PKI_PKCS12_BAG_KEY || type == PKI_PKCS12_BAG_SHROUDED_KEY) {
      keys.emplace_back(static_cast<pki_pkcs8key_rec*>(object));
      std::printf(", key %zu", keys.size());
      // The bag just handed out sits at bag_index - 1. The test for 0 keeps that subtraction from
      // wrapping, as the index is unsigned.
      if (type == PKI_PKCS12_BAG_SHROUDED_KEY && decoder->bag_index > 0) {
        const PKCS12_SAFEBAG* bag =
            sk_PKCS12_SAFEBAG_value(decoder->bags, static_cast<int>(decoder->bag_index - 1));
        std::printf(", %s", shrouded_bag_text(bag).c_str());
      }
      std::printf("\n");
    } else {
      std::printf("\n");
    }
  }
  std::printf("%s%s: %s, %s\n", kIndent, counted(bags, "bag").c_str(),
              counted(found.size(), "certificate").c_str(), counted(keys.size(), "key").c_str());
  // Waits until the walk is over because a key may come before its certificate. Each key is tried
  // against each certificate, so a key that fits two prints "certificate 1, certificate 3".
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::string partners;
    for (std::size_t c = 0; c < found.size(); ++c) {
      if (!pairs_with(keys[k].get(), found[c].cert.get())) continue;
      partners += partners.empty() ? "" : ", ";
      partners += "certificate " + std::to_string(c + 1);
    }
    std::printf("%skey %zu pairs with %s\n", kIndent, k + 1,
                partners.empty() ? "no certificate of the file" : partners.c_str());
  }
  print_found(found);
}

// ---- One file ----

void show_file(const std::string& path, const Password& password, Outcome& outcome) {
  SecretBytes input;  // a PKCS#12 file holds keys
  if (!read_input_or_say(path, input.bytes())) {
    // The other formats are not tried when there are no bytes; the reason has already been printed
    // by the read.
    outcome.code = kExitUsage;
    return;
  }
  const std::vector<uint8_t>& bytes = input.bytes();
  const std::string name = input_name(path);
  // PEM is recognised by its text and is final: a PEM file with broken blocks is reported as such
  // and not tried as DER.
  if (is_pem(bytes)) {
    show_pem(name, bytes, outcome);
    return;
  }
  pki_x509_rec* cert = nullptr;
  // From here the formats are told apart by trial. A failed attempt says nothing yet, because the
  // next reader may accept the same bytes.
  if (pki_x509_new(nullptr, bytes.data(), size32(bytes), &cert) == PKI_SUCCESS) {
    std::vector<Found> found;
    found.push_back({CertPtr(cert), "DER"});
    std::printf("%s: DER certificate\n", name.c_str());
    print_found(found);
    return;
  }
  uint32_t passenc = 0;
  // Used as a probe for PKCS#12: the return code decides, and passenc itself is not looked at.
  const uint32_t pkcs12 = pki_pkcs12dec_is_passenc(nullptr, bytes.data(), size32(bytes), &passenc);
  if (pkcs12 == PKI_SUCCESS) {
    show_pkcs12(name, bytes, password, outcome);
    return;
  }
  std::vector<Found> found;
  pki_pkcs7dec_rec* probe = nullptr;
  const uint32_t pkcs7 = pki_pkcs7dec_new(nullptr, bytes.data(), size32(bytes), &probe);
  // Made before the result is tested, so the handle holds whatever the call left in probe on both
  // paths.
  const Pkcs7Ptr decoder(probe);
  if (pkcs7 == PKI_SUCCESS) {
    if (add_pkcs7_certs(name, decoder.get(), "", found, outcome)) {
      std::printf("%s: PKCS#7, %s\n", name.c_str(), counted(found.size(), "certificate").c_str());
      print_found(found);
    }
    return;
  }
  // By now no reader has accepted the file. The code kept from the PKCS#12 probe separates input
  // over the library's size limit from input of an unknown kind.
  if (pkcs12 == PKI_ERROR_TOO_LARGE) {
    complain(name, "not a certificate, and as PKCS#7 or PKCS#12: " + describe_pki_result(pkcs12));
  } else {
    complain(name, "neither PEM nor a DER certificate, PKCS#7 or PKCS#12 file");
  }
  outcome.refuse();
}

}  // namespace

int run_show(int argc, char** argv) {
  const CommandText text = command_text(kCommand, kAbout, kNotes);
  Options options;
  std::vector<std::string> files;
  if (const auto exit = parse_command_line(text, kOptions, argc, argv, options, files)) {
    return *exit;
  }
  if (files.empty()) return usage_error(kCommand, "no file given");

  // With no password option nothing is read and the empty password is used. A source that was
  // named but cannot be read ends the command before any file is opened.
  if (options.password.given() && !options.password.read()) return kExitUsage;
  // The toolkit's diagnostics are for the device's log, not for this report.
  route_library_log(false);
  pki_lib_init();
  pki_context context = nullptr;
  (void)pki_context_new(&context);

  int code = kExitDone;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i != 0) std::printf("\n");
    // A fresh outcome for each file, so a refusal in one does not affect how the next is handled.
    Outcome outcome;
    show_file(files[i], options.password, outcome);
    // Keeps the highest code: a refused first file still decides the exit code when the second one
    // is fine.
    if (outcome.code > code) code = outcome.code;
  }
  pki_context_release(context);
  return code;
}

}  // namespace tessra::tools::pki
