// What tessra-pki prints of certificates and keys, through the PKI toolkit's public API: the
// fields of a certificate object in the toolkit's own terms, one "label  value" line each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "pki.h"

namespace tessra::tools::pki {

// describe_result names a PKI_* result code ("wrong password", ...), for messages.
const char* describe_result(uint32_t code);

// name_text renders a name as the toolkit parses it: the first value of each attribute it knows,
// in its slot order (CN, serialNumber, C, ST, L, O, OU, title, SN, GN, initials, DC,
// emailAddress), as "CN=value, O=value"; non-ASCII values as UTF-8. A name the toolkit cannot
// parse gives "(not parsed: <reason>)".
std::string name_text(pki_name_rec* name);

// subject_text is name_text of the certificate's subject.
std::string subject_text(pki_x509_rec* cert);

// print_certificate writes the fields of `cert`, each on a line of its own after `indent`:
// subject, issuer, serial, validity, SHA-1 fingerprint, key type and size, old subject hash,
// basic constraints, extended key usage and OCSP URL.
void print_certificate(std::FILE* out, pki_x509_rec* cert, const char* indent);

}  // namespace tessra::tools::pki
