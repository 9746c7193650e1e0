/* SPDX-License-Identifier: Apache-2.0 */
// What the chain subcommands of tessra-pki (verify, rehash, link) share: certificate files read
// as DER, subjects and subject hashes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tessra::tools::pki {

using Bytes = std::vector<uint8_t>;

// decode_certificates stores the certificates of `bytes`, the contents of the file `path`: every
// certificate block of a PEM text, in order (blocks of other labels are passed over), or the
// whole of it as one DER certificate. Returns false, with a message on stderr naming the file,
// when a PEM block is damaged or the file holds no certificate the library decodes.
[[nodiscard]] bool decode_certificates(const std::string& path, const Bytes& bytes,
                                       std::vector<Bytes>& out);

// read_certificates reads the file `path` ("-": standard input) and decodes its certificates as
// decode_certificates does. Returns kExitDone, kExitUsage when the file cannot be read, or
// kExitRefused when it holds no certificate the library decodes (a message said which).
[[nodiscard]] int read_certificates(const std::string& path, std::vector<Bytes>& out);

// is_pem tells a PEM text (a "-----BEGIN " line somewhere) from DER bytes.
bool is_pem(const Bytes& bytes);

// subject_text renders the subject of a DER certificate as dn_text does (cert_print.h);
// "(not readable)" when the library cannot decode it.
std::string subject_text(const Bytes& der);

// subject_hash stores the subject-name hash of a DER certificate under which hashed directories
// name it: the old (MD5-based) hash of the device directories, or OpenSSL's newer (SHA-1-based)
// one. False when the certificate cannot be decoded.
[[nodiscard]] bool subject_hash(const Bytes& der, bool old_hash, uint32_t& hash);

// fingerprint stores the SHA-1 digest of a DER certificate; false when it cannot be decoded.
[[nodiscard]] bool fingerprint(const Bytes& der, std::array<uint8_t, 20>& digest);

// join returns the path of `name` in the directory `dir`.
std::string join(const std::string& dir, const std::string& name);

// hash_name returns "<hash as eight lower-case hex digits>.<suffix>".
std::string hash_name(uint32_t hash, unsigned suffix);

}  // namespace tessra::tools::pki
