// SPDX-License-Identifier: Apache-2.0
// Cipher suites: the interface's cipher ids, OpenSSL cipher strings, cipher-suite numbers and the
// algorithm codes of a negotiated suite.
#include <openssl/ssl.h>

#include <array>
#include <cstring>
#include <string_view>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "sec_ssl_config.h"

namespace tessra::ssl {
namespace {

// OpenSSL names of the interface's cipher ids 0 to 26; 25 and 26 are valid ids without a name.
constexpr std::array<const char*, kMaxCipherId + 1> kCipherNames = {
    "NULL-MD5",                 // 0
    "EXP-RC4-MD5",              // 1
    "RC4-MD5",                  // 2
    "RC4-SHA",                  // 3
    "EXP-DES-CBC-SHA",          // 4
    "DES-CBC-SHA",              // 5
    "DES-CBC3-SHA",             // 6
    "EXP-EDH-DSS-DES-CBC-SHA",  // 7
    "EDH-DSS-DES-CBC-SHA",      // 8
    "EDH-DSS-DES-CBC3-SHA",     // 9
    "EXP-EDH-RSA-DES-CBC-SHA",  // 10
    "EDH-RSA-DES-CBC-SHA",      // 11
    "EDH-RSA-DES-CBC3-SHA",     // 12
    "EXP-ADH-RC4-MD5",          // 13
    "ADH-RC4-MD5",              // 14
    "EXP-ADH-DES-CBC-SHA",      // 15
    "ADH-DES-CBC-SHA",          // 16
    "ADH-DES-CBC3-SHA",         // 17
    "AES128-SHA",               // 18
    "AES256-SHA",               // 19
    "EXP1024-DES-CBC-SHA",      // 20
    "EXP1024-RC4-SHA",          // 21
    "DHE-DSS-RC4-SHA",          // 22
    "ECDH-ECDSA-RC4-SHA",       // 23
    "ECDH-ECDSA-NULL-SHA",      // 24
    nullptr,                    // 25
    nullptr,                    // 26
};
static_assert(kCipherNames.size() == 27);

// TLS cipher-suite numbers 0 to 58 as reported: the number itself, or 65535 for the numbers the
// interface does not report.
constexpr std::array<std::uint16_t, kMaxReportedSuite + 1> kSuiteNumbers = [] {
  std::array<std::uint16_t, kMaxReportedSuite + 1> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const bool unreported = i == 28 || i == 29 || i == 44 || i == 45 || i == 46;
    table[i] =
        unreported ? static_cast<std::uint16_t>(kNoCipherSuite) : static_cast<std::uint16_t>(i);
  }
  return table;
}();
static_assert(kSuiteNumbers.size() == 59);

// A prefix of a description field and the code it gives.
struct PrefixCode {
  std::string_view prefix;
  std::uint32_t code;
};

// Bulk-cipher tokens after "Enc=", in the order they are tried.
constexpr std::array<PrefixCode, 14> kEncTokens = {{
    {"DES(40)", 2},
    {"DES(56)", 3},
    {"3DES(168)", 4},
    {"RC4(40)", 10},
    {"RC4(56)", 11},
    {"RC4(64)", 12},
    {"RC4(128)", 13},
    {"RC2(40)", 14},
    {"RC2(56)", 15},
    {"RC2(128)", 17},
    {"None", 1},
    {"AES(128)", 7},
    {"AES(192)", 8},
    {"AES(256)", 9},
}};
static_assert(kEncTokens.size() == 14);

// field_after returns the text that follows `key` in the description, empty when it is absent.
std::string_view field_after(std::string_view description, std::string_view key) {
  const std::size_t at = description.find(key);
  if (at == std::string_view::npos) return {};
  return description.substr(at + key.size());
}

// Key-exchange prefixes after "Kx=", in the order they are tried: the code without the export
// mark (one more with it). Other texts that begin with "DH" give 0.
constexpr std::array<PrefixCode, 7> kKxPrefixes = {{
    {"RSA", 1},
    {"DH/RSA", 3},
    {"DH/DSS", 3},
    {"DH(512)", 5},
    {"DH(1024)", 5},
    {"DH ", 5},
    {"ECDH", 7},
}};
static_assert(kKxPrefixes.size() == 7);

// Authentication prefixes after "Au=", "DH" aside: its code follows the key exchange.
constexpr std::array<PrefixCode, 4> kAuPrefixes = {{
    {"RSA", 2},
    {"DSS", 3},
    {"None", 1},
    {"ECDSA", 4},
}};
static_assert(kAuPrefixes.size() == 4);

// Authentication "DH": the code by the key-exchange prefix.
constexpr std::array<PrefixCode, 3> kDhAuByKx = {{
    {"RSA", 2},
    {"DH/RSA", 2},
    {"DH/DSS", 3},
}};
static_assert(kDhAuByKx.size() == 3);

constexpr std::array<PrefixCode, 2> kMacPrefixes = {{
    {"MD5", 3},
    {"SHA1", 4},
}};
static_assert(kMacPrefixes.size() == 2);

// Protocol version names, compared whole, and their codes; any other name gives 0.
constexpr std::array<PrefixCode, 3> kVersionNames = {{
    {"TLSv1", 3},
    {"SSLv3", 2},
    {"SSLv2", 1},
}};
static_assert(kVersionNames.size() == 3);

// The code of the first entry whose prefix `text` begins with, or 0.
template <std::size_t N>
constexpr std::uint32_t code_by_prefix(const std::array<PrefixCode, N>& table,
                                       std::string_view text) {
  for (const PrefixCode& entry : table) {
    if (text.starts_with(entry.prefix)) return entry.code;
  }
  return kOtherCode;
}

std::uint32_t kx_code(std::string_view kx, bool is_export) {
  const std::uint32_t code = code_by_prefix(kKxPrefixes, kx);
  return code != 0 && is_export ? code + 1 : code;
}

std::uint32_t au_code(std::string_view au, std::string_view kx) {
  if (au.starts_with("DH")) return code_by_prefix(kDhAuByKx, kx);
  return code_by_prefix(kAuPrefixes, au);
}

// seen_before is true when ids[i] already occurs in ids[0..i).
bool seen_before(const std::uint32_t* ids, int i) {
  for (int j = 0; j < i; ++j) {
    if (ids[j] == ids[i]) return true;
  }
  return false;
}

}  // namespace

const char* cipher_name_by_id(std::uint32_t id) {
  return id < kCipherNames.size() ? kCipherNames[id] : nullptr;
}

int cipher_str_len(const std::uint32_t* ids, int count) {
  int length = 0;
  for (int i = 0; i < count; ++i) {
    const char* name = cipher_name_by_id(ids[i]);
    if (name == nullptr || seen_before(ids, i)) continue;
    length += static_cast<int>(std::strlen(name)) + 1;
  }
  return length;
}

void cvrt_cipher_sec2ossl(const std::uint32_t* ids, int count, char* out) {
  char* end = out;
  for (int i = 0; i < count; ++i) {
    const char* name = cipher_name_by_id(ids[i]);
    if (name == nullptr || seen_before(ids, i)) continue;
    const std::size_t length = std::strlen(name);
    std::memcpy(end, name, length);
    end += length;
    *end++ = ':';
  }
  // The last separator becomes the terminator; with no name at all the string is empty.
  if (end != out) --end;
  *end = '\0';
}

std::uint32_t cvrt_ciphersuite_ossl2sec(std::uint32_t ossl_cipher_id) {
  const std::uint32_t number = ossl_cipher_id & 0xFFFFu;
  if (number > kMaxReportedSuite) return kNoCipherSuite;
  return kSuiteNumbers[number];
}

std::uint32_t map_ssl_version(const char* version) {
  if (version == nullptr) return kOtherCode;
  for (const PrefixCode& entry : kVersionNames) {
    if (entry.prefix == version) return entry.code;
  }
  return kOtherCode;
}

void parse_cipher_description(std::string_view description, sec_ssl_cipher_info* info) {
  const std::string_view kx = field_after(description, "Kx=");
  const bool is_export = description.find("export") != std::string_view::npos;
  info->enc = code_by_prefix(kEncTokens, field_after(description, "Enc="));
  info->kx = kx_code(kx, is_export);
  info->au = au_code(field_after(description, "Au="), kx);
  info->mac = code_by_prefix(kMacPrefixes, field_after(description, "Mac="));
}

void cvrt_ssl_algorithms(const SSL_CIPHER* cipher, sec_ssl_cipher_info* info) {
  // The description is at most 128 bytes; a buffer of our own cannot fail to be there.
  char description[128] = {};
  if (SSL_CIPHER_description(cipher, description, sizeof(description)) == nullptr) {
    info->enc = info->kx = info->au = info->mac = kOtherCode;
    return;
  }
  parse_cipher_description(description, info);
}

namespace {

// current_cipher runs the checks shared by the two negotiated-suite queries: nothing when the
// caller may go on with `*cipher` set, else the result code.
[[nodiscard]] Stop current_cipher(sec_ssl_conn_rec* ssl, const void* out, const char* name,
                                  const SSL_CIPHER** cipher) {
  if (Stop stop = check_entry(ssl, {.name = name}, out != nullptr)) return stop;
  if (std::strcmp(SSL_get_version(ssl->conn), "unknown") == 0) return SEC_SSL_ERR_NOT_READY;
  *cipher = SSL_get_current_cipher(ssl->conn);
  if (*cipher == nullptr) {
    kal_lib_trace(TRACE_ERROR, "SSL_get_current_cipher() error");
    return SEC_SSL_ERR_NOT_READY;
  }
  return std::nullopt;
}

// set_cipher_list gives the context the OpenSSL cipher string of `count` interface ids:
// SEC_SSL_TRUE when OpenSSL took it.
[[nodiscard]] std::int32_t set_cipher_list(sec_ssl_ctx_rec* ctx, const uint32_t* ids, int count) {
  if (count > kMaxCipherIds) {
    kal_lib_trace(TRACE_ERROR, "Too many ciphers, given %d (must be less than %d)", count,
                  kMaxCipherIds + 1);
    return SEC_SSL_FALSE;
  }
  for (int i = 0; i < count; ++i) {
    if (ids[i] > kMaxCipherId) {
      kal_lib_trace(TRACE_ERROR, "Invalid cipher %d in cipher list", static_cast<int>(ids[i]));
      return SEC_SSL_FALSE;
    }
  }
  const int length = cipher_str_len(ids, count);
  auto* text = static_cast<char*>(sec_ssl_malloc(length > 0 ? length : 1));
  if (text == nullptr) return SEC_SSL_FALSE;
  cvrt_cipher_sec2ossl(ids, count, text);
  const int ret = SSL_CTX_set_cipher_list(ctx->ctx, text);
  sec_ssl_mfree(text);
  qel_agps_debug_printf(QEL_DBG_DEBUG, "SSL_CTX_set_cipher_list() ret:%d", ret);
  return openssl_result(ret, "SSL_CTX_set_cipher_list", SEC_SSL_TRUE, SEC_SSL_FALSE);
}

}  // namespace
}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

int32_t sec_ssl_ctx_set_cipher_list(sec_ssl_ctx_rec* ctx, const uint32_t* ids, int count) {
  // This operation answers with a truth value, not with a result code.
  constexpr EntryCheck kCheck{.name = "sec_ssl_ctx_set_cipher_list",
                              .null_code = SEC_SSL_FALSE,
                              .no_object_code = SEC_SSL_FALSE};
  if (const Stop stop = check_entry(ctx, kCheck, ids != nullptr && count >= 1)) return *stop;
  return tessra::ssl::set_cipher_list(ctx, ids, count);
}

int32_t sec_ssl_get_curr_cipher_info(sec_ssl_conn_rec* ssl, sec_ssl_cipher_info* info) {
  const SSL_CIPHER* cipher = nullptr;
  if (const Stop stop = current_cipher(ssl, info, "sec_ssl_get_curr_cipher_info", &cipher)) {
    return *stop;
  }
  info->version = map_ssl_version(SSL_get_version(ssl->conn));
  cvrt_ssl_algorithms(cipher, info);
  return SEC_SSL_OK;
}

int32_t sec_ssl_get_ciphersuite(sec_ssl_conn_rec* ssl, uint32_t* suite) {
  const SSL_CIPHER* cipher = nullptr;
  if (const Stop stop = current_cipher(ssl, suite, "sec_ssl_get_ciphersuite", &cipher)) {
    return *stop;
  }
  *suite = cvrt_ciphersuite_ossl2sec(SSL_CIPHER_get_id(cipher));
  return SEC_SSL_OK;
}

int32_t sec_ssl_cipher_get_version(sec_ssl_conn_rec* ssl) {
  constexpr EntryCheck kCheck{
      .name = "sec_ssl_cipher_get_version", .null_code = 0, .no_object_code = 0};
  if (const Stop stop = check_entry(ssl, kCheck)) return *stop;
  return static_cast<int32_t>(map_ssl_version(SSL_get_version(ssl->conn)));
}

}  // extern "C"
