// SPDX-License-Identifier: Apache-2.0
// The warning table of chain validation: the bit of each verification problem, keyed by the
// problem's X509_V_ERR_* name, and the bits an execution records for a problem at a depth.

#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "pki_internal.h"
#include "pki_validate.h"

namespace tessra::pki {

// ---- The warning table ----

// The entry of OpenSSL's constant X509_V_ERR_<n>: keyed by name, since OpenSSL 3 gave some of
// the errors new numbers (INVALID_CA is 79, 24 is NO_ISSUER_PUBLIC_KEY).
#define TESSRA_V_ERR(n, bit) \
  { X509_V_ERR_##n, bit }

const ValidateWarning kValidateDesignedWarnings[42] = {
    TESSRA_V_ERR(UNABLE_TO_GET_ISSUER_CERT, PKI_VALIDATE_WARN_NO_ISSUER),
    TESSRA_V_ERR(UNABLE_TO_GET_CRL, 0),
    TESSRA_V_ERR(UNABLE_TO_DECRYPT_CERT_SIGNATURE, PKI_VALIDATE_WARN_UNREADABLE),
    TESSRA_V_ERR(UNABLE_TO_DECRYPT_CRL_SIGNATURE, PKI_VALIDATE_WARN_UNREADABLE),
    TESSRA_V_ERR(UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, PKI_VALIDATE_WARN_UNREADABLE),
    TESSRA_V_ERR(CERT_SIGNATURE_FAILURE, PKI_VALIDATE_WARN_SIGNATURE),
    TESSRA_V_ERR(CRL_SIGNATURE_FAILURE, PKI_VALIDATE_WARN_CRL_SIGNATURE),
    TESSRA_V_ERR(CERT_NOT_YET_VALID, PKI_VALIDATE_WARN_VALIDITY),
    TESSRA_V_ERR(CERT_HAS_EXPIRED, PKI_VALIDATE_WARN_VALIDITY),
    TESSRA_V_ERR(CRL_NOT_YET_VALID, PKI_VALIDATE_WARN_CRL_VALIDITY),
    TESSRA_V_ERR(CRL_HAS_EXPIRED, PKI_VALIDATE_WARN_CRL_VALIDITY),
    TESSRA_V_ERR(ERROR_IN_CERT_NOT_BEFORE_FIELD, PKI_VALIDATE_WARN_UNREADABLE),
    TESSRA_V_ERR(ERROR_IN_CERT_NOT_AFTER_FIELD, PKI_VALIDATE_WARN_UNREADABLE),
    TESSRA_V_ERR(ERROR_IN_CRL_LAST_UPDATE_FIELD, PKI_VALIDATE_WARN_CRL_TIME_FIELD),
    TESSRA_V_ERR(ERROR_IN_CRL_NEXT_UPDATE_FIELD, PKI_VALIDATE_WARN_CRL_TIME_FIELD),
    TESSRA_V_ERR(OUT_OF_MEM, 0),
    TESSRA_V_ERR(DEPTH_ZERO_SELF_SIGNED_CERT, PKI_VALIDATE_WARN_SELF_SIGNED),
    TESSRA_V_ERR(SELF_SIGNED_CERT_IN_CHAIN, PKI_VALIDATE_WARN_SELF_SIGNED),
    TESSRA_V_ERR(UNABLE_TO_GET_ISSUER_CERT_LOCALLY, PKI_VALIDATE_WARN_NO_ISSUER),
    TESSRA_V_ERR(UNABLE_TO_VERIFY_LEAF_SIGNATURE, PKI_VALIDATE_WARN_NO_ISSUER),
    TESSRA_V_ERR(CERT_CHAIN_TOO_LONG, 0),
    TESSRA_V_ERR(CERT_REVOKED, PKI_VALIDATE_WARN_REVOKED),
    TESSRA_V_ERR(INVALID_CA, PKI_VALIDATE_WARN_INVALID_CA),
    TESSRA_V_ERR(PATH_LENGTH_EXCEEDED, PKI_VALIDATE_WARN_PATH_LENGTH),
    TESSRA_V_ERR(INVALID_PURPOSE, PKI_VALIDATE_WARN_REJECTED),
    TESSRA_V_ERR(CERT_UNTRUSTED, PKI_VALIDATE_WARN_REJECTED),
    TESSRA_V_ERR(CERT_REJECTED, PKI_VALIDATE_WARN_REJECTED),
    TESSRA_V_ERR(SUBJECT_ISSUER_MISMATCH, 0),
    TESSRA_V_ERR(AKID_SKID_MISMATCH, 0),
    TESSRA_V_ERR(AKID_ISSUER_SERIAL_MISMATCH, 0),
    TESSRA_V_ERR(KEYUSAGE_NO_CERTSIGN, PKI_VALIDATE_WARN_NO_CERT_SIGN),
    TESSRA_V_ERR(UNABLE_TO_GET_CRL_ISSUER, 0),
    TESSRA_V_ERR(UNHANDLED_CRITICAL_EXTENSION, PKI_VALIDATE_WARN_CRITICAL_EXTENSION),
    TESSRA_V_ERR(KEYUSAGE_NO_CRL_SIGN, PKI_VALIDATE_WARN_NO_CRL_SIGN),
    TESSRA_V_ERR(UNHANDLED_CRITICAL_CRL_EXTENSION, PKI_VALIDATE_WARN_CRL_CRITICAL_EXTENSION),
    TESSRA_V_ERR(INVALID_NON_CA, 0),
    TESSRA_V_ERR(PROXY_PATH_LENGTH_EXCEEDED, PKI_VALIDATE_WARN_PROXY),
    TESSRA_V_ERR(KEYUSAGE_NO_DIGITAL_SIGNATURE, PKI_VALIDATE_WARN_PROXY),
    TESSRA_V_ERR(PROXY_CERTIFICATES_NOT_ALLOWED, PKI_VALIDATE_WARN_PROXY),
    TESSRA_V_ERR(INVALID_EXTENSION, PKI_VALIDATE_WARN_INVALID_EXTENSION),
    TESSRA_V_ERR(INVALID_POLICY_EXTENSION, PKI_VALIDATE_WARN_POLICY),
    TESSRA_V_ERR(NO_EXPLICIT_POLICY, PKI_VALIDATE_WARN_POLICY),
};

// Errors of OpenSSL 3 that report, more finely, a problem the table above names.
const ValidateWarning kValidateRefinedWarnings[] = {
    // A key that cannot be taken from the issuer: UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY.
    TESSRA_V_ERR(NO_ISSUER_PUBLIC_KEY, PKI_VALIDATE_WARN_UNREADABLE),
    // A signature that cannot be checked, or whose algorithms disagree: the signature errors.
    TESSRA_V_ERR(UNSUPPORTED_SIGNATURE_ALGORITHM, PKI_VALIDATE_WARN_UNREADABLE),
    TESSRA_V_ERR(SIGNATURE_ALGORITHM_MISMATCH, PKI_VALIDATE_WARN_SIGNATURE),
    TESSRA_V_ERR(SIGNATURE_ALGORITHM_INCONSISTENCY, PKI_VALIDATE_WARN_SIGNATURE),
    // Key usage of a CA: KEYUSAGE_NO_CERTSIGN.
    TESSRA_V_ERR(PATHLEN_WITHOUT_KU_KEY_CERT_SIGN, PKI_VALIDATE_WARN_NO_CERT_SIGN),
    TESSRA_V_ERR(CA_CERT_MISSING_KEY_USAGE, PKI_VALIDATE_WARN_NO_CERT_SIGN),
    // Basic constraints of a CA: INVALID_CA.
    TESSRA_V_ERR(CA_BCONS_NOT_CRITICAL, PKI_VALIDATE_WARN_INVALID_CA),
    // CA extensions on a certificate that is no CA: INVALID_EXTENSION.
    TESSRA_V_ERR(PATHLEN_INVALID_FOR_NON_CA, PKI_VALIDATE_WARN_INVALID_EXTENSION),
    TESSRA_V_ERR(KU_KEY_CERT_SIGN_INVALID_FOR_NON_CA, PKI_VALIDATE_WARN_INVALID_EXTENSION),
    // Proxy certificates.
    TESSRA_V_ERR(PROXY_SUBJECT_NAME_VIOLATION, PKI_VALIDATE_WARN_PROXY),
};
const std::size_t kValidateRefinedWarningCount = std::size(kValidateRefinedWarnings);

#undef TESSRA_V_ERR

static_assert(PKI_VALIDATE_ERROR_MASK ==
              (PKI_VALIDATE_WARN_PATH_LENGTH | PKI_VALIDATE_WARN_CRITICAL_EXTENSION |
               PKI_VALIDATE_WARN_VALIDITY | PKI_VALIDATE_WARN_NO_CERT_SIGN |
               PKI_VALIDATE_WARN_SELF_SIGNED | PKI_VALIDATE_WARN_SIGNATURE |
               PKI_VALIDATE_WARN_REVOKED | PKI_VALIDATE_WARN_NO_ISSUER |
               PKI_VALIDATE_WARN_UNREADABLE | PKI_VALIDATE_WARN_INVALID_CA |
               PKI_VALIDATE_WARN_REJECTED | PKI_VALIDATE_WARN_INVALID_EXTENSION |
               PKI_VALIDATE_WARN_POLICY));
static_assert((PKI_VALIDATE_WARN_UNLISTED & PKI_VALIDATE_ERROR_MASK) != 0);

// ---- Names of the bits ----

#define TESSRA_PKI_WARN(bit) \
  BitName { bit, #bit }

// Every bit of the validation words, lowest first, named by its macro (PKI_VALIDATE_WARN_UNLISTED
// is PKI_VALIDATE_WARN_REJECTED under a second name).
constexpr BitName kWarningNames[] = {
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_PATH_LENGTH),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_CRITICAL_EXTENSION),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_VALIDITY),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_NO_CERT_SIGN),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_SELF_SIGNED),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_SIGNATURE),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_REVOKED),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_CRL_SIGNATURE),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_CRL_VALIDITY),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_NO_ISSUER),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_UNREADABLE),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_CRL_TIME_FIELD),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_INVALID_CA),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_REJECTED),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_NO_CRL_SIGN),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_CRL_CRITICAL_EXTENSION),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_PROXY),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_INVALID_EXTENSION),
    TESSRA_PKI_WARN(PKI_VALIDATE_WARN_POLICY),
};
#undef TESSRA_PKI_WARN
static_assert(std::size(kWarningNames) == 19);

constexpr bool single_bits_rising() {
  uint32_t previous = 0;
  uint32_t all = 0;
  for (const BitName& row : kWarningNames) {
    if (row.bit == 0 || (row.bit & (row.bit - 1)) != 0 || row.bit <= previous) return false;
    previous = row.bit;
    all |= row.bit;
  }
  // Every bit of the error mask and every warning-only bit has its name.
  return (PKI_VALIDATE_FAIL_MASK & ~all) == 0;
}
static_assert(single_bits_rising(), "one bit per row, lowest first, the whole mask named");

std::span<const BitName> validate_warning_names() { return kWarningNames; }

namespace {

uint32_t own_bit(int error) {
  for (const ValidateWarning& row : kValidateDesignedWarnings) {
    if (row.error == error) return row.bit;
  }
  for (const ValidateWarning& row : kValidateRefinedWarnings) {
    if (row.error == error) return row.bit;
  }
  return 0;
}

}  // namespace

uint32_t validate_warning_bits(int error, int depth) {
  uint32_t bits = own_bit(error);
  // Anything OpenSSL finds wrong that the table does not name fails the chain, under a bit of
  // the error mask; so does anything deeper than the words reach, since no caller can see it.
  if (bits == 0) bits = PKI_VALIDATE_WARN_UNLISTED;
  if ((depth < 0 || depth >= static_cast<int>(PKI_VALIDATE_MAX_DEPTH)) &&
      (bits & PKI_VALIDATE_FAIL_MASK) == 0) {
    bits |= PKI_VALIDATE_WARN_UNLISTED;
  }
  return bits;
}

}  // namespace tessra::pki

extern "C" {

const char* pki_validate_warning_name(uint32_t bit) {
  for (const tessra::pki::BitName& row : tessra::pki::kWarningNames) {
    if (row.bit == bit) return row.name;
  }
  return "unknown";
}

}  // extern "C"
