// SPDX-License-Identifier: Apache-2.0
// Certificate files, subjects and subject hashes for tessra-pki's chain subcommands, through the
// library's public API.
#include "pki_tool_chain.h"

#include <openssl/x509.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cert_print.h"
#include "handles.h"
#include "pki.h"
#include "pki_pem.h"
#include "pki_tool.h"
#include "pki_validate.h"
#include "tool_file.h"
#include "tool_text.h"

namespace tessra::tools::pki {
namespace {

using Cert = tessra::support::X509Ptr;
using Name = tessra::support::NamePtr;

// Gives null for empty input and for bytes the library refuses, so callers use it both as the test
// for a certificate and to get the parsed object, which the returned handle owns.
Cert decode(const Bytes& der) {
  pki_x509_rec* raw = nullptr;
  if (der.empty() ||
      pki_x509_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &raw) != PKI_SUCCESS) {
    return nullptr;
  }
  return Cert(raw);
}

Name subject_of(pki_x509_rec* cert) {
  pki_name_rec* raw = nullptr;
  if (pki_x509_get_subject(cert, &raw) != PKI_SUCCESS) return nullptr;
  return Name(raw);
}

}  // namespace

// The marker may stand anywhere, so text ahead of the first block does not make a PEM file count
// as DER.
bool is_pem(const Bytes& bytes) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(kBegin) != std::string_view::npos;
}

// True means `out` holds at least one certificate, which lets a caller take front() unchecked. On
// false it may still hold the certificates read before the bad block.
bool decode_certificates(const std::string& path, const Bytes& bytes, std::vector<Bytes>& out) {
  out.clear();
  if (!is_pem(bytes)) {
    if (!decode(bytes)) {
      std::fprintf(stderr, "tessra-pki: %s is neither PEM nor a DER certificate\n", path.c_str());
      return false;
    }
    out.push_back(bytes);
    return true;
  }
  // The index counts blocks of every kind, skipped ones too: in a file with a key and then a
  // certificate, a message about the certificate says block 1.
  for (uint32_t index = 0;; ++index) {
    char* label = nullptr;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    const uint32_t r = pki_pem_decode_by_index(
        nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()), index, &label, &data, &len);
    if (r == PKI_ERROR_NOT_FOUND) break;
    if (r == PKI_ERROR_PEM_TYPE) continue;  // a block the library hands out under no label
    if (r != PKI_SUCCESS) {
      std::fprintf(stderr,
                   "tessra-pki: %s: PEM block %" PRIu32 " cannot be read (result %" PRIu32 ")\n",
                   path.c_str(), index, r);
      return false;
    }
    // Both buffers get their owners before the label is tested, so the `continue` and the error
    // return below release them as well.
    const tessra::support::TextPtr owned_label(label);
    const tessra::support::DataPtr owned_data(data);
    if (!is_certificate_label(label)) continue;
    // A copy, since `owned_data` releases the buffer when this pass of the loop ends.
    Bytes der(data, data + len);
    if (!decode(der)) {
      std::fprintf(stderr, "tessra-pki: %s: PEM block %" PRIu32 " is not a certificate\n",
                   path.c_str(), index);
      return false;
    }
    out.push_back(std::move(der));
  }
  if (out.empty()) {
    std::fprintf(stderr, "tessra-pki: %s holds no certificate\n", path.c_str());
    return false;
  }
  return true;
}

int read_certificates(const std::string& path, std::vector<Bytes>& out) {
  Bytes bytes;
  if (!read_input_or_say(path, bytes)) return kExitUsage;
  return decode_certificates(input_name(path), bytes, out) ? kExitDone : kExitRefused;
}

std::string subject_text(const Bytes& der) {
  Cert cert = decode(der);
  return cert ? subject_dn(cert.get()) : "(not readable)";
}

// `hash` is meaningful only when this returns true.
bool subject_hash(const Bytes& der, bool old_hash, uint32_t& hash) {
  if (old_hash) {
    return pki_x509_get_subject_hash(der.data(), static_cast<uint32_t>(der.size()), &hash) ==
           PKI_SUCCESS;
  }
  Cert cert = decode(der);
  Name name = cert ? subject_of(cert.get()) : nullptr;
  if (!name) return false;
  int ok = 0;
  // Success is read from `ok`, because a returned 0 could be a failure or a real hash.
  const unsigned long value = X509_NAME_hash_ex(name->x509_name, nullptr, nullptr, &ok);
  hash = static_cast<uint32_t>(value);
  return ok == 1;
}

bool fingerprint(const Bytes& der, std::array<uint8_t, 20>& digest) {
  Cert cert = decode(der);
  return cert && pki_x509_get_fingerprint_sha1(cert.get(), digest.data()) == PKI_SUCCESS;
}

std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The hash is padded to eight lowercase hex digits: 0x1a2b with suffix 0 gives "00001a2b.0". The
// longest result, with a ten-digit suffix, takes 20 bytes with its terminator.
std::string hash_name(uint32_t hash, unsigned suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "%08" PRIx32 ".%u", hash, suffix);
  return name;
}

}  // namespace tessra::tools::pki
