/* SPDX-License-Identifier: Apache-2.0 */
// What tessra-pki show says of a PKCS#12 file's protection: the MAC's digest and iterations, and
// each encrypted safe's and shrouded key bag's scheme and iterations, read from the file's own
// structures (the toolkit's decoder decrypts them but does not name them).
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessra::tools::pki {

// scheme_text names a password-based encryption scheme with its parameters: "PBES2, PBKDF2,
// AES-256-CBC, 2048 iterations, PRF hmacWithSHA256", "pbeWithSHA1And40BitRC2-CBC, 2048
// iterations" (the words of `openssl pkcs12 -info`, iterations counted).
std::string scheme_text(const X509_ALGOR* algorithm);

// pkcs12_mac_text names the MAC of the DER PKCS#12 file: "sha256, 2048 iterations"; "none" for a
// file without one.
std::string pkcs12_mac_text(const std::vector<uint8_t>& der);

// safe_text says how one authenticated safe is protected: "not encrypted", "encrypted,
// <scheme>", or its content type.
std::string safe_text(const PKCS7* safe);

// shrouded_bag_text is the scheme of a PKCS#8 shrouded key bag.
std::string shrouded_bag_text(const PKCS12_SAFEBAG* bag);

}  // namespace tessra::tools::pki
