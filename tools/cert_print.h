/* SPDX-License-Identifier: Apache-2.0 */
// A certificate as the tools print it, for tessra-pki show and tessra-connect --show-chain alike:
// the fields a person checks first, one "label  value" line each, read through the PKI toolkit's
// getters where it has one and from the certificate itself (OpenSSL's own texts) where it has
// none.
#pragma once

#include <openssl/x509.h>

#include <cstdio>
#include <string>

#include "pki.h"

namespace tessra::tools {

// dn_text renders a distinguished name in the certificate's order, every value of every
// attribute ("C=DE, O=Tessra, OU=Unit A, OU=Unit B, CN=x"): RFC 4514 escaping as OpenSSL's
// RFC2253 form gives it, ", " between RDNs and " + " inside a multi-valued one, short attribute
// names, values in UTF-8 as they stand (not hex-escaped). "(empty)" for an empty name.
std::string dn_text(const X509_NAME* name);

// slots_text renders a name as pki_name_parse hands it to a client: the first value of each of
// the toolkit's 13 slots, in slot order (CN, serialNumber, C, ST, L, O, OU, title, SN, GN,
// initials, DC, emailAddress), "CN=value, O=value", wide values as UTF-8; "(not parsed: <reason>)"
// when the toolkit cannot parse it.
std::string slots_text(pki_name_rec* name);

// subject_dn and issuer_dn are dn_text of the certificate's names.
std::string subject_dn(const pki_x509_rec* cert);
std::string issuer_dn(const pki_x509_rec* cert);

// print_certificate writes the fields of `cert`, each on a line of its own after `indent`:
// subject (and the toolkit's slots of it), issuer, serial, validity, signature algorithm, key
// type and size, SHA-1 and SHA-256 fingerprints, old and new subject hash, basic constraints,
// key usage, extended key usage, subject alternative names and OCSP URL.
void print_certificate(std::FILE* out, pki_x509_rec* cert, const char* indent);

}  // namespace tessra::tools
