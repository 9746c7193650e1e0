// The tools' own names for the library's codes and bits, one table each, in tool_tables.cc:
// PKI result codes, the PKI toolkit's validation warning bits, the TLS adapter's per-depth
// warning bits, OpenSSL's verification errors and the interface's cipher ids. Where the library
// comes to name a code itself, its function takes the table's place here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessra::tools {

// pki_result_text names a PKI_* result code with its number: "wrong password (result 5)".
const char* pki_result_text(uint32_t code);

// describe_validate_warnings names the PKI_VALIDATE_WARN_* bits of a word, ", " between them,
// unknown bits in hexadecimal; "none" for 0.
std::string describe_validate_warnings(uint32_t word);

// describe_ssl_warnings names the bits of one of the TLS adapter's per-depth warning words.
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
