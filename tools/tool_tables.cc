// SPDX-License-Identifier: Apache-2.0
#include "tool_tables.h"

#include <openssl/x509_vfy.h>

#include <array>
#include <iterator>
#include <string>
#include <string_view>

#include "pki.h"
#include "pki_validate.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "tool_text.h"

namespace tessra::tools {
namespace {

// ---- OpenSSL's verification errors, by their constants ----

struct ErrorName {
  // Lookup compares this value and scans the whole table, so the entries need no numeric order.
  int code;
  const char* name;
};

// The suffix is pasted into the constant and also turned into the string, so a number and its name
// cannot drift apart: CERT_HAS_EXPIRED yields X509_V_ERR_CERT_HAS_EXPIRED and
// "X509_V_ERR_CERT_HAS_EXPIRED".
#define TESSRA_VERIFY_ERROR(n) \
  { X509_V_ERR_##n, "X509_V_ERR_" #n }

// X509_V_OK is written out because it has no ERR_ part for the macro to add. A constant that the
// OpenSSL headers lack would stop the build, which is why RPK_UNTRUSTED at the end sits behind an
// #ifdef.
constexpr ErrorName kVerifyErrors[] = {
    {X509_V_OK, "X509_V_OK"},
    TESSRA_VERIFY_ERROR(UNSPECIFIED),
    TESSRA_VERIFY_ERROR(UNABLE_TO_GET_ISSUER_CERT),
    TESSRA_VERIFY_ERROR(UNABLE_TO_GET_CRL),
    TESSRA_VERIFY_ERROR(UNABLE_TO_DECRYPT_CERT_SIGNATURE),
    TESSRA_VERIFY_ERROR(UNABLE_TO_DECRYPT_CRL_SIGNATURE),
    TESSRA_VERIFY_ERROR(UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY),
    TESSRA_VERIFY_ERROR(CERT_SIGNATURE_FAILURE),
    TESSRA_VERIFY_ERROR(CRL_SIGNATURE_FAILURE),
    TESSRA_VERIFY_ERROR(CERT_NOT_YET_VALID),
    TESSRA_VERIFY_ERROR(CERT_HAS_EXPIRED),
    TESSRA_VERIFY_ERROR(CRL_NOT_YET_VALID),
    TESSRA_VERIFY_ERROR(CRL_HAS_EXPIRED),
    TESSRA_VERIFY_ERROR(ERROR_IN_CERT_NOT_BEFORE_FIELD),
    TESSRA_VERIFY_ERROR(ERROR_IN_CERT_NOT_AFTER_FIELD),
    TESSRA_VERIFY_ERROR(ERROR_IN_CRL_LAST_UPDATE_FIELD),
    TESSRA_VERIFY_ERROR(ERROR_IN_CRL_NEXT_UPDATE_FIELD),
    TESSRA_VERIFY_ERROR(OUT_OF_MEM),
    TESSRA_VERIFY_ERROR(DEPTH_ZERO_SELF_SIGNED_CERT),
    TESSRA_VERIFY_ERROR(SELF_SIGNED_CERT_IN_CHAIN),
    TESSRA_VERIFY_ERROR(UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
    TESSRA_VERIFY_ERROR(UNABLE_TO_VERIFY_LEAF_SIGNATURE),
    TESSRA_VERIFY_ERROR(CERT_CHAIN_TOO_LONG),
    TESSRA_VERIFY_ERROR(CERT_REVOKED),
    TESSRA_VERIFY_ERROR(NO_ISSUER_PUBLIC_KEY),
    TESSRA_VERIFY_ERROR(PATH_LENGTH_EXCEEDED),
    TESSRA_VERIFY_ERROR(INVALID_PURPOSE),
    TESSRA_VERIFY_ERROR(CERT_UNTRUSTED),
    TESSRA_VERIFY_ERROR(CERT_REJECTED),
    TESSRA_VERIFY_ERROR(SUBJECT_ISSUER_MISMATCH),
    TESSRA_VERIFY_ERROR(AKID_SKID_MISMATCH),
    TESSRA_VERIFY_ERROR(AKID_ISSUER_SERIAL_MISMATCH),
    TESSRA_VERIFY_ERROR(KEYUSAGE_NO_CERTSIGN),
    TESSRA_VERIFY_ERROR(UNABLE_TO_GET_CRL_ISSUER),
    TESSRA_VERIFY_ERROR(UNHANDLED_CRITICAL_EXTENSION),
    TESSRA_VERIFY_ERROR(KEYUSAGE_NO_CRL_SIGN),
    TESSRA_VERIFY_ERROR(UNHANDLED_CRITICAL_CRL_EXTENSION),
    TESSRA_VERIFY_ERROR(INVALID_NON_CA),
    TESSRA_VERIFY_ERROR(PROXY_PATH_LENGTH_EXCEEDED),
    TESSRA_VERIFY_ERROR(KEYUSAGE_NO_DIGITAL_SIGNATURE),
    TESSRA_VERIFY_ERROR(PROXY_CERTIFICATES_NOT_ALLOWED),
    TESSRA_VERIFY_ERROR(INVALID_EXTENSION),
    TESSRA_VERIFY_ERROR(INVALID_POLICY_EXTENSION),
    TESSRA_VERIFY_ERROR(NO_EXPLICIT_POLICY),
    TESSRA_VERIFY_ERROR(DIFFERENT_CRL_SCOPE),
    TESSRA_VERIFY_ERROR(UNSUPPORTED_EXTENSION_FEATURE),
    TESSRA_VERIFY_ERROR(UNNESTED_RESOURCE),
    TESSRA_VERIFY_ERROR(PERMITTED_VIOLATION),
    TESSRA_VERIFY_ERROR(EXCLUDED_VIOLATION),
    TESSRA_VERIFY_ERROR(SUBTREE_MINMAX),
    TESSRA_VERIFY_ERROR(APPLICATION_VERIFICATION),
    TESSRA_VERIFY_ERROR(UNSUPPORTED_CONSTRAINT_TYPE),
    TESSRA_VERIFY_ERROR(UNSUPPORTED_CONSTRAINT_SYNTAX),
    TESSRA_VERIFY_ERROR(UNSUPPORTED_NAME_SYNTAX),
    TESSRA_VERIFY_ERROR(CRL_PATH_VALIDATION_ERROR),
    TESSRA_VERIFY_ERROR(PATH_LOOP),
    TESSRA_VERIFY_ERROR(SUITE_B_INVALID_VERSION),
    TESSRA_VERIFY_ERROR(SUITE_B_INVALID_ALGORITHM),
    TESSRA_VERIFY_ERROR(SUITE_B_INVALID_CURVE),
    TESSRA_VERIFY_ERROR(SUITE_B_INVALID_SIGNATURE_ALGORITHM),
    TESSRA_VERIFY_ERROR(SUITE_B_LOS_NOT_ALLOWED),
    TESSRA_VERIFY_ERROR(SUITE_B_CANNOT_SIGN_P_384_WITH_P_256),
    TESSRA_VERIFY_ERROR(HOSTNAME_MISMATCH),
    TESSRA_VERIFY_ERROR(EMAIL_MISMATCH),
    TESSRA_VERIFY_ERROR(IP_ADDRESS_MISMATCH),
    TESSRA_VERIFY_ERROR(DANE_NO_MATCH),
    TESSRA_VERIFY_ERROR(EE_KEY_TOO_SMALL),
    TESSRA_VERIFY_ERROR(CA_KEY_TOO_SMALL),
    TESSRA_VERIFY_ERROR(CA_MD_TOO_WEAK),
    TESSRA_VERIFY_ERROR(INVALID_CALL),
    TESSRA_VERIFY_ERROR(STORE_LOOKUP),
    TESSRA_VERIFY_ERROR(NO_VALID_SCTS),
    TESSRA_VERIFY_ERROR(PROXY_SUBJECT_NAME_VIOLATION),
    TESSRA_VERIFY_ERROR(OCSP_VERIFY_NEEDED),
    TESSRA_VERIFY_ERROR(OCSP_VERIFY_FAILED),
    TESSRA_VERIFY_ERROR(OCSP_CERT_UNKNOWN),
    TESSRA_VERIFY_ERROR(UNSUPPORTED_SIGNATURE_ALGORITHM),
    TESSRA_VERIFY_ERROR(SIGNATURE_ALGORITHM_MISMATCH),
    TESSRA_VERIFY_ERROR(SIGNATURE_ALGORITHM_INCONSISTENCY),
    TESSRA_VERIFY_ERROR(INVALID_CA),
    TESSRA_VERIFY_ERROR(PATHLEN_INVALID_FOR_NON_CA),
    TESSRA_VERIFY_ERROR(PATHLEN_WITHOUT_KU_KEY_CERT_SIGN),
    TESSRA_VERIFY_ERROR(KU_KEY_CERT_SIGN_INVALID_FOR_NON_CA),
    TESSRA_VERIFY_ERROR(ISSUER_NAME_EMPTY),
    TESSRA_VERIFY_ERROR(SUBJECT_NAME_EMPTY),
    TESSRA_VERIFY_ERROR(MISSING_AUTHORITY_KEY_IDENTIFIER),
    TESSRA_VERIFY_ERROR(MISSING_SUBJECT_KEY_IDENTIFIER),
    TESSRA_VERIFY_ERROR(EMPTY_SUBJECT_ALT_NAME),
    TESSRA_VERIFY_ERROR(EMPTY_SUBJECT_SAN_NOT_CRITICAL),
    TESSRA_VERIFY_ERROR(CA_BCONS_NOT_CRITICAL),
    TESSRA_VERIFY_ERROR(AUTHORITY_KEY_IDENTIFIER_CRITICAL),
    TESSRA_VERIFY_ERROR(SUBJECT_KEY_IDENTIFIER_CRITICAL),
    TESSRA_VERIFY_ERROR(CA_CERT_MISSING_KEY_USAGE),
    TESSRA_VERIFY_ERROR(EXTENSIONS_REQUIRE_VERSION_3),
    TESSRA_VERIFY_ERROR(EC_KEY_EXPLICIT_PARAMS),
#ifdef X509_V_ERR_RPK_UNTRUSTED
    TESSRA_VERIFY_ERROR(RPK_UNTRUSTED),
#endif
};
#undef TESSRA_VERIFY_ERROR

#ifdef X509_V_ERR_RPK_UNTRUSTED
// The count catches an entry dropped or added by accident. A deliberate change to the
// unconditional entries has to be made in both this number and the one in the #else branch.
static_assert(std::size(kVerifyErrors) == 96);
#else
// One less than above, as the optional RPK_UNTRUSTED entry is not compiled in.
static_assert(std::size(kVerifyErrors) == 95);
#endif

// ---- The interface's cipher ids ----

constexpr CipherId kCipherIds[] = {
    {SEC_SSL_CIPHER_NULL_MD5, "NULL-MD5"},
    {SEC_SSL_CIPHER_EXP_RC4_MD5, "EXP-RC4-MD5"},
    {SEC_SSL_CIPHER_RC4_MD5, "RC4-MD5"},
    {SEC_SSL_CIPHER_RC4_SHA, "RC4-SHA"},
    {SEC_SSL_CIPHER_EXP_DES_CBC_SHA, "EXP-DES-CBC-SHA"},
    {SEC_SSL_CIPHER_DES_CBC_SHA, "DES-CBC-SHA"},
    {SEC_SSL_CIPHER_DES_CBC3_SHA, "DES-CBC3-SHA"},
    {SEC_SSL_CIPHER_EXP_EDH_DSS_DES_CBC_SHA, "EXP-EDH-DSS-DES-CBC-SHA"},
    {SEC_SSL_CIPHER_EDH_DSS_DES_CBC_SHA, "EDH-DSS-DES-CBC-SHA"},
    {SEC_SSL_CIPHER_EDH_DSS_DES_CBC3_SHA, "EDH-DSS-DES-CBC3-SHA"},
    {SEC_SSL_CIPHER_EXP_EDH_RSA_DES_CBC_SHA, "EXP-EDH-RSA-DES-CBC-SHA"},
    {SEC_SSL_CIPHER_EDH_RSA_DES_CBC_SHA, "EDH-RSA-DES-CBC-SHA"},
    {SEC_SSL_CIPHER_EDH_RSA_DES_CBC3_SHA, "EDH-RSA-DES-CBC3-SHA"},
    {SEC_SSL_CIPHER_EXP_ADH_RC4_MD5, "EXP-ADH-RC4-MD5"},
    {SEC_SSL_CIPHER_ADH_RC4_MD5, "ADH-RC4-MD5"},
    {SEC_SSL_CIPHER_EXP_ADH_DES_CBC_SHA, "EXP-ADH-DES-CBC-SHA"},
    {SEC_SSL_CIPHER_ADH_DES_CBC_SHA, "ADH-DES-CBC-SHA"},
    {SEC_SSL_CIPHER_ADH_DES_CBC3_SHA, "ADH-DES-CBC3-SHA"},
    {SEC_SSL_CIPHER_AES128_SHA, "AES128-SHA"},
    {SEC_SSL_CIPHER_AES256_SHA, "AES256-SHA"},
    {SEC_SSL_CIPHER_EXP1024_DES_CBC_SHA, "EXP1024-DES-CBC-SHA"},
    {SEC_SSL_CIPHER_EXP1024_RC4_SHA, "EXP1024-RC4-SHA"},
    {SEC_SSL_CIPHER_DHE_DSS_RC4_SHA, "DHE-DSS-RC4-SHA"},
    {SEC_SSL_CIPHER_ECDH_ECDSA_RC4_SHA, "ECDH-ECDSA-RC4-SHA"},
    {SEC_SSL_CIPHER_ECDH_ECDSA_NULL_SHA, "ECDH-ECDSA-NULL-SHA"},
    {25, nullptr},
    {26, nullptr},
};
// Ids start at 0, so the table needs one entry more than the highest id: ids 0 to 26 make 27
// entries. Ids without a cipher name still need their entry, with a null name.
static_assert(std::size(kCipherIds) == SEC_SSL_MAX_CIPHER_ID + 1);

// Being constexpr, this runs in the static_assert below, so a misplaced entry breaks the build and
// costs nothing at run time.
constexpr bool cipher_ids_in_order() {
  for (std::size_t i = 0; i < std::size(kCipherIds); ++i) {
    // If the entries at indexes 2 and 3 were swapped, the loop would stop at i = 2, where it finds
    // id 3.
    if (kCipherIds[i].id != i) return false;
  }
  return true;
}
// Together with the size check above, this lets a user of cipher_ids() take an id in range as the
// index of its entry.
static_assert(cipher_ids_in_order(), "the ids 0 to 26, each at its own index");

// Folds only A to Z and does not consult the locale, so the result is the same whatever locale the
// process has set.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  // Unequal lengths end the comparison here, which also keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // In ASCII a capital and its small letter are 32 apart: 'A' is 65 and 'a' is 97. The sum is an
    // int, hence the cast back to char; digits, hyphens and bytes outside ASCII pass through
    // unchanged.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string describe_pki_result(uint32_t code) {
  // The library's words up to their first colon: what the result is, without the list of what
  // gives it.
  const std::string_view text = ::pki_result_text(code);
  // When the text has no colon, find gives npos and substr keeps all of it. The leading
  // std::string makes each following + a string concatenation.
  return std::string(text.substr(0, text.find(':'))) + " (" + ::pki_result_name(code) +
         ", result " + std::to_string(code) + ")";
}

// The code is signed, so a negative result is printed with its minus sign.
std::string describe_ssl_result(int32_t code) {
  return std::string(::sec_ssl_result_name(code)) + ", result " + std::to_string(code);
}

// Builds on describe_ssl_result, so the short and long forms begin with the same name and number.
std::string explain_ssl_result(int32_t code) {
  return describe_ssl_result(code) + ": " + ::sec_ssl_result_text(code);
}

// The library's naming function is passed as a callback; describe_bits calls it once for each bit
// that is set, and bits it answers with "unknown" go into the hexadecimal remainder.
std::string describe_validate_warnings(uint32_t word) {
  return describe_bits(word, ::pki_validate_warning_name);
}

// Differs from describe_validate_warnings only in the callback. The same bit may have another
// meaning in each kind of word, so a word must go to the function for its own kind.
std::string describe_ssl_warnings(uint32_t word) {
  return describe_bits(word, ::sec_ssl_warning_name);
}

// The result points to a string literal in the table, so it stays valid for the whole run and must
// not be freed. Callers have to handle null for a code that is not listed.
const char* verify_error_name(int code) {
  for (const ErrorName& e : kVerifyErrors) {
    if (e.code == code) return e.name;
  }
  return nullptr;
}

std::string verify_error_text(int code) {
  const char* name = verify_error_name(code);
  // The null check comes first because a std::string must not be built from a null pointer. An
  // unlisted code still gets its number and whatever text OpenSSL has for it.
  return std::string(name != nullptr ? name : "an error unknown to this tool") + " (" +
         std::to_string(code) + "): " + X509_verify_cert_error_string(code);
}

// The span views the static table without copying it, so it stays valid for the whole run.
std::span<const CipherId> cipher_ids() { return kCipherIds; }

// Scans in id order and returns the first match. *id is written only on success, so a caller must
// not rely on it after false.
bool cipher_id_by_name(std::string_view name, uint32_t* id) {
  for (const CipherId& c : kCipherIds) {
    // The null test must come before the comparison, which would otherwise build a string_view
    // from a null pointer. Ids 25 and 26 have no name and so can never be found here.
    if (c.name != nullptr && same_ignoring_case(name, c.name)) {
      *id = c.id;
      return true;
    }
  }
  return false;
}

}  // namespace tessra::tools
