/* SPDX-License-Identifier: Apache-2.0 */
// What the tools print for the library's codes and bits, in tool_tables.cc: results and warning
// bits by the library's own names and words (pki_result_name, sec_ssl_warning_name, ...), and the
// tables the library has no function for: OpenSSL's verification errors and the interface's
// cipher ids.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessra::tools {

// describe_pki_result names a PKI_* result code by the library's words for it (up to their
// first colon), its name and number: "wrong password (PKI_ERROR_WRONG_PASSWORD, result 5)".
std::string describe_pki_result(uint32_t code);

// describe_ssl_result names a result code of the TLS adapter and gives its number:
// "SEC_SSL_ERR_CERT_VERIFY, result 4128"; explain_ssl_result adds what it means, in the library's
// words.
std::string describe_ssl_result(int32_t code);
std::string explain_ssl_result(int32_t code);

// describe_validate_warnings names the PKI_VALIDATE_WARN_* bits of a word, lowest first, ", "
// between them, other bits in hexadecimal; "none" for 0. describe_ssl_warnings does so for one of
// the TLS adapter's per-depth warning words (SEC_SSL_WARN_*).
std::string describe_validate_warnings(uint32_t word);
std::string describe_ssl_warnings(uint32_t word);

// verify_error_name is the name of OpenSSL's verification error `code` ("X509_V_ERR_CERT_HAS_
// EXPIRED"; "X509_V_OK" for 0), or null for a code this OpenSSL does not define.
const char* verify_error_name(int code);

// verify_error_text is "X509_V_ERR_CERT_HAS_EXPIRED (10): certificate has expired", OpenSSL's
// own name, number and text of the error.
std::string verify_error_text(int code);

// One of the interface's cipher ids and the OpenSSL cipher it stands for (null: an id without a
// name).
struct CipherId {
  uint32_t id;
  const char* name;
};

// cipher_ids is the interface's table, ids 0 to SEC_SSL_MAX_CIPHER_ID in order.
std::span<const CipherId> cipher_ids();

// cipher_id_by_name finds the id of an OpenSSL cipher name of the table (ASCII case ignored);
// false when no id has that name.
[[nodiscard]] bool cipher_id_by_name(std::string_view name, uint32_t* id);

}  // namespace tessra::tools
