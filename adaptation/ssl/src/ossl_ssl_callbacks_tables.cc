// SPDX-License-Identifier: Apache-2.0
// Constant tables of the verification and info callbacks.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <iterator>

#include "ossl_ssl_internal.h"
#include "sec_ssl.h"

namespace tessra::ssl {

namespace {

// ---- Warning bits ----

// Warning bit per verification error 2 to 43, indexed by (error - 2). Code 24 is
// X509_V_ERR_NO_ISSUER_PUBLIC_KEY in OpenSSL 3, the condition older releases reported as
// UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, so it carries that error's bit; INVALID_CA moved to 79 and
// keeps its bit through kInvalidCaWarning.
constexpr uint32_t kWarningBits[] = {
    SEC_SSL_WARN_UNKNOWN_ISSUER,          //  2 UNABLE_TO_GET_ISSUER_CERT
    0,                                    //  3 UNABLE_TO_GET_CRL
    SEC_SSL_WARN_UNREADABLE,              //  4 UNABLE_TO_DECRYPT_CERT_SIGNATURE
    SEC_SSL_WARN_UNREADABLE,              //  5 UNABLE_TO_DECRYPT_CRL_SIGNATURE
    SEC_SSL_WARN_UNREADABLE,              //  6 UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY
    SEC_SSL_WARN_SIGNATURE,               //  7 CERT_SIGNATURE_FAILURE
    SEC_SSL_WARN_VALIDITY,                //  8 CRL_SIGNATURE_FAILURE
    SEC_SSL_WARN_VALIDITY,                //  9 CERT_NOT_YET_VALID
    SEC_SSL_WARN_VALIDITY,                // 10 CERT_HAS_EXPIRED
    SEC_SSL_WARN_VALIDITY,                // 11 CRL_NOT_YET_VALID
    SEC_SSL_WARN_CRL_EXPIRED,             // 12 CRL_HAS_EXPIRED
    SEC_SSL_WARN_UNREADABLE,              // 13 ERROR_IN_CERT_NOT_BEFORE_FIELD
    SEC_SSL_WARN_UNREADABLE,              // 14 ERROR_IN_CERT_NOT_AFTER_FIELD
    SEC_SSL_WARN_CRL_TIME_FIELD,          // 15 ERROR_IN_CRL_LAST_UPDATE_FIELD
    SEC_SSL_WARN_CRL_TIME_FIELD,          // 16 ERROR_IN_CRL_NEXT_UPDATE_FIELD
    0,                                    // 17 OUT_OF_MEM
    SEC_SSL_WARN_UNKNOWN_ISSUER,          // 18 DEPTH_ZERO_SELF_SIGNED_CERT
    SEC_SSL_WARN_UNKNOWN_ISSUER,          // 19 SELF_SIGNED_CERT_IN_CHAIN
    0,                                    // 20 UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    0,                                    // 21 UNABLE_TO_VERIFY_LEAF_SIGNATURE
    0,                                    // 22 CERT_CHAIN_TOO_LONG
    SEC_SSL_WARN_VALIDITY,                // 23 CERT_REVOKED
    SEC_SSL_WARN_UNREADABLE,              // 24 NO_ISSUER_PUBLIC_KEY
    SEC_SSL_WARN_PATH_LENGTH,             // 25 PATH_LENGTH_EXCEEDED
    SEC_SSL_WARN_REJECTED,                // 26 INVALID_PURPOSE
    SEC_SSL_WARN_REJECTED,                // 27 CERT_UNTRUSTED
    SEC_SSL_WARN_REJECTED,                // 28 CERT_REJECTED
    0,                                    // 29 SUBJECT_ISSUER_MISMATCH
    0,                                    // 30 AKID_SKID_MISMATCH
    0,                                    // 31 AKID_ISSUER_SERIAL_MISMATCH
    SEC_SSL_WARN_INVALID_CA,              // 32 KEYUSAGE_NO_CERTSIGN
    0,                                    // 33 UNABLE_TO_GET_CRL_ISSUER
    SEC_SSL_WARN_CRITICAL_EXTENSION,      // 34 UNHANDLED_CRITICAL_EXTENSION
    SEC_SSL_WARN_NO_CRL_SIGN,             // 35 KEYUSAGE_NO_CRL_SIGN
    SEC_SSL_WARN_CRL_CRITICAL_EXTENSION,  // 36 UNHANDLED_CRITICAL_CRL_EXTENSION
    0,                                    // 37 INVALID_NON_CA
    SEC_SSL_WARN_PROXY,                   // 38 PROXY_PATH_LENGTH_EXCEEDED
    SEC_SSL_WARN_PROXY,                   // 39 KEYUSAGE_NO_DIGITAL_SIGNATURE
    SEC_SSL_WARN_PROXY,                   // 40 PROXY_CERTIFICATES_NOT_ALLOWED
    SEC_SSL_WARN_INVALID_EXTENSION,       // 41 INVALID_EXTENSION
    SEC_SSL_WARN_POLICY,                  // 42 INVALID_POLICY_EXTENSION
    SEC_SSL_WARN_POLICY,                  // 43 NO_EXPLICIT_POLICY
};
// Holds the table to the codes 2 to 43, one row each. A row carries no code of its own, so its
// position alone decides which error it answers for: a row added or dropped in the middle would
// shift the bits of every later error.
static_assert(std::size(kWarningBits) == 42);
// Ties the two ends of that arithmetic to the OpenSSL headers in use: 43 - 2 = 41 is the last
// index, and 24 - 2 = 22 is the row that holds the unreadable bit. A header that numbers these
// errors differently stops the build instead of giving wrong warnings.
static_assert(X509_V_ERR_NO_EXPLICIT_POLICY == 43 && X509_V_ERR_NO_ISSUER_PUBLIC_KEY == 24);

// Kept outside the table because code 79 would need filler rows for 44 to 78. It is the same bit
// that row 32 gives for an issuer whose key usage does not allow signing certificates.
constexpr uint32_t kInvalidCaWarning = SEC_SSL_WARN_INVALID_CA;

// ---- Error names ----

struct CodeName {
  // A verification error or the `where` value of an info callback, depending on the table.
  int code;
  // A string literal made by the macro's # operator, so it lives as long as the program and
  // lookups can return it without a copy.
  const char* name;
};

// The entry of OpenSSL's constant X509_V_ERR_<n>, named without the prefix.
#define TESSRA_X509_ERR(n) \
  { X509_V_ERR_##n, #n }

// Names of the verification errors 2 to 54, in code order, then those OpenSSL 3 moved.
constexpr CodeName kErrorNames[] = {
    TESSRA_X509_ERR(UNABLE_TO_GET_ISSUER_CERT),
    TESSRA_X509_ERR(UNABLE_TO_GET_CRL),
    TESSRA_X509_ERR(UNABLE_TO_DECRYPT_CERT_SIGNATURE),
    TESSRA_X509_ERR(UNABLE_TO_DECRYPT_CRL_SIGNATURE),
    TESSRA_X509_ERR(UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY),
    TESSRA_X509_ERR(CERT_SIGNATURE_FAILURE),
    TESSRA_X509_ERR(CRL_SIGNATURE_FAILURE),
    TESSRA_X509_ERR(CERT_NOT_YET_VALID),
    TESSRA_X509_ERR(CERT_HAS_EXPIRED),
    TESSRA_X509_ERR(CRL_NOT_YET_VALID),
    TESSRA_X509_ERR(CRL_HAS_EXPIRED),
    TESSRA_X509_ERR(ERROR_IN_CERT_NOT_BEFORE_FIELD),
    TESSRA_X509_ERR(ERROR_IN_CERT_NOT_AFTER_FIELD),
    TESSRA_X509_ERR(ERROR_IN_CRL_LAST_UPDATE_FIELD),
    TESSRA_X509_ERR(ERROR_IN_CRL_NEXT_UPDATE_FIELD),
    TESSRA_X509_ERR(OUT_OF_MEM),
    TESSRA_X509_ERR(DEPTH_ZERO_SELF_SIGNED_CERT),
    TESSRA_X509_ERR(SELF_SIGNED_CERT_IN_CHAIN),
    TESSRA_X509_ERR(UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
    TESSRA_X509_ERR(UNABLE_TO_VERIFY_LEAF_SIGNATURE),
    TESSRA_X509_ERR(CERT_CHAIN_TOO_LONG),
    TESSRA_X509_ERR(CERT_REVOKED),
    TESSRA_X509_ERR(NO_ISSUER_PUBLIC_KEY),
    TESSRA_X509_ERR(PATH_LENGTH_EXCEEDED),
    TESSRA_X509_ERR(INVALID_PURPOSE),
    TESSRA_X509_ERR(CERT_UNTRUSTED),
    TESSRA_X509_ERR(CERT_REJECTED),
    TESSRA_X509_ERR(SUBJECT_ISSUER_MISMATCH),
    TESSRA_X509_ERR(AKID_SKID_MISMATCH),
    TESSRA_X509_ERR(AKID_ISSUER_SERIAL_MISMATCH),
    TESSRA_X509_ERR(KEYUSAGE_NO_CERTSIGN),
    TESSRA_X509_ERR(UNABLE_TO_GET_CRL_ISSUER),
    TESSRA_X509_ERR(UNHANDLED_CRITICAL_EXTENSION),
    TESSRA_X509_ERR(KEYUSAGE_NO_CRL_SIGN),
    TESSRA_X509_ERR(UNHANDLED_CRITICAL_CRL_EXTENSION),
    TESSRA_X509_ERR(INVALID_NON_CA),
    TESSRA_X509_ERR(PROXY_PATH_LENGTH_EXCEEDED),
    TESSRA_X509_ERR(KEYUSAGE_NO_DIGITAL_SIGNATURE),
    TESSRA_X509_ERR(PROXY_CERTIFICATES_NOT_ALLOWED),
    TESSRA_X509_ERR(INVALID_EXTENSION),
    TESSRA_X509_ERR(INVALID_POLICY_EXTENSION),
    TESSRA_X509_ERR(NO_EXPLICIT_POLICY),
    TESSRA_X509_ERR(DIFFERENT_CRL_SCOPE),
    TESSRA_X509_ERR(UNSUPPORTED_EXTENSION_FEATURE),
    TESSRA_X509_ERR(UNNESTED_RESOURCE),
    TESSRA_X509_ERR(PERMITTED_VIOLATION),
    TESSRA_X509_ERR(EXCLUDED_VIOLATION),
    TESSRA_X509_ERR(SUBTREE_MINMAX),
    TESSRA_X509_ERR(APPLICATION_VERIFICATION),
    TESSRA_X509_ERR(UNSUPPORTED_CONSTRAINT_TYPE),
    TESSRA_X509_ERR(UNSUPPORTED_CONSTRAINT_SYNTAX),
    TESSRA_X509_ERR(UNSUPPORTED_NAME_SYNTAX),
    TESSRA_X509_ERR(CRL_PATH_VALIDATION_ERROR),
    TESSRA_X509_ERR(INVALID_CA),
};
#undef TESSRA_X509_ERR
// 53 rows for the codes 2 to 54 and one for code 79.
static_assert(std::size(kErrorNames) == 54);

// Evaluated by the compiler only. Unlike the warning bits, each row here carries its code, so the
// order can be checked row by row.
constexpr bool error_names_in_code_order() {
  // Stops one short of the end, since the last row breaks the sequence and is compared separately.
  for (std::size_t i = 0; i + 1 < std::size(kErrorNames); ++i) {
    // Row 0 must be code 2 and row 22 code 24, the same offset that the warning table uses.
    if (kErrorNames[i].code != static_cast<int>(i) + 2) return false;
  }
  return kErrorNames[std::size(kErrorNames) - 1].code == 79;
}
static_assert(error_names_in_code_order(), "codes 2 to 54 in order, then INVALID_CA (79)");

// ---- Info-callback names ----

#define TESSRA_SSL_CB(n) \
  { SSL_CB_##n, #n }

// The plain event bits come first, then their combinations with the connect, accept or alert bit.
// Each combination needs a row of its own because the lookup compares whole values, not bits.
constexpr CodeName kWhereNames[] = {
    TESSRA_SSL_CB(LOOP),
    TESSRA_SSL_CB(EXIT),
    TESSRA_SSL_CB(READ),
    TESSRA_SSL_CB(WRITE),
    TESSRA_SSL_CB(HANDSHAKE_START),
    TESSRA_SSL_CB(HANDSHAKE_DONE),
    TESSRA_SSL_CB(CONNECT_LOOP),
    TESSRA_SSL_CB(CONNECT_EXIT),
    TESSRA_SSL_CB(ACCEPT_LOOP),
    TESSRA_SSL_CB(ACCEPT_EXIT),
    TESSRA_SSL_CB(ALERT),
    TESSRA_SSL_CB(READ_ALERT),
    TESSRA_SSL_CB(WRITE_ALERT),
};
#undef TESSRA_SSL_CB
static_assert(std::size(kWhereNames) == 13);
// Shows how the combined values are built: 0x1001 is the connect bit 0x1000 with the loop bit
// 0x01, and 0x4004 is the alert bit 0x4000 with the read bit 0x04. The info callback forwards an
// alert only when `where` equals that last value exactly.
static_assert(SSL_CB_CONNECT_LOOP == 0x1001 && SSL_CB_ACCEPT_EXIT == 0x2002 &&
              SSL_CB_READ_ALERT == 0x4004 && SSL_CB_WRITE_ALERT == 0x4008 &&
              SSL_CB_HANDSHAKE_DONE == 0x20);

// Linear search of the half-open range from `first` to `last`, shared by both name tables. It
// compares codes instead of indexing, so the gap between 54 and 79 needs no special case.
const char* find_name(const CodeName* first, const CodeName* last, int code) {
  for (; first != last; ++first) {
    if (first->code == code) return first->name;
  }
  // A literal rather than NULL, because the results go straight into %s of the trace lines.
  return "UNKNOWN";
}

}  // namespace

// The result is ORed into the warning word of a certificate's depth, so 0 leaves the word as it
// was. The error itself is still recorded beside it and can reject the chain without a warning
// bit.
uint32_t cert_warning_bit(int error) {
  // Must come before the table lookup: 79 - 2 = 77 lies past the last row and would give 0.
  if (error == X509_V_ERR_INVALID_CA) return kInvalidCaWarning;
  // The subtraction is unsigned so that one comparison covers both ends. Error 2 gives index 0 and
  // 43 gives 41, while 0, 1 and negative codes wrap to huge values and fail the bound like 44
  // does.
  const auto index = static_cast<unsigned>(error) - 2u;
  return index < std::size(kWarningBits) ? kWarningBits[index] : 0;
}

// Names a code for the certificate trace line. Codes without a row, such as 1 or 60, come back as
// UNKNOWN.
const char* x509_error_name(int code) {
  // Success is code 0 and has no row, so without this test a good certificate would be logged as
  // UNKNOWN.
  if (code == X509_V_OK) return "OK";
  return find_name(std::begin(kErrorNames), std::end(kErrorNames), code);
}

// Expects the unmodified `where` of the callback: 0x1001 gives CONNECT_LOOP, but a combination
// without a row, such as 0x1010, gives UNKNOWN even though each of its bits is known.
const char* info_where_name(int where) {
  return find_name(std::begin(kWhereNames), std::end(kWhereNames), where);
}

}  // namespace tessra::ssl
