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

struct EncToken {
  std::string_view token;
  std::uint32_t code;
};

// Bulk-cipher tokens after "Enc=", in the order they are tried.
constexpr std::array<EncToken, 14> kEncTokens = {{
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

std::uint32_t enc_code(std::string_view enc) {
  for (const EncToken& entry : kEncTokens) {
    if (enc.starts_with(entry.token)) return entry.code;
  }
  return 0;
}

std::uint32_t kx_code(std::string_view kx, bool is_export) {
  std::uint32_t code = 0;
  if (kx.starts_with("RSA")) {
    code = 1;
  } else if (kx.starts_with("DH")) {
    if (kx.starts_with("DH/RSA") || kx.starts_with("DH/DSS")) {
      code = 3;
    } else if (kx.starts_with("DH(512)") || kx.starts_with("DH(1024)") || kx.starts_with("DH ")) {
      code = 5;
    }
  } else if (kx.starts_with("ECDH")) {
    code = 7;
  }
  if (code != 0 && is_export) ++code;
  return code;
}

std::uint32_t au_code(std::string_view au, std::string_view kx) {
  if (au.starts_with("RSA")) return 2;
  if (au.starts_with("DSS")) return 3;
  if (au.starts_with("DH")) {
    if (kx.starts_with("RSA") || kx.starts_with("DH/RSA")) return 2;
    if (kx.starts_with("DH/DSS")) return 3;
    return 0;
  }
  if (au.starts_with("None")) return 1;
  if (au.starts_with("ECDSA")) return 4;
  return 0;
}

std::uint32_t mac_code(std::string_view mac) {
  if (mac.starts_with("MD5")) return 3;
  if (mac.starts_with("SHA1")) return 4;
  return 0;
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
  if (version == nullptr) return 0;
  if (std::strcmp(version, "TLSv1") == 0) return 3;
  if (std::strcmp(version, "SSLv3") == 0) return 2;
  if (std::strcmp(version, "SSLv2") == 0) return 1;
  return 0;
}

void parse_cipher_description(std::string_view description, sec_ssl_cipher_info* info) {
  const std::string_view kx = field_after(description, "Kx=");
  const bool is_export = description.find("export") != std::string_view::npos;
  info->enc = enc_code(field_after(description, "Enc="));
  info->kx = kx_code(kx, is_export);
  info->au = au_code(field_after(description, "Au="), kx);
  info->mac = mac_code(field_after(description, "Mac="));
}

void cvrt_ssl_algorithms(const SSL_CIPHER* cipher, sec_ssl_cipher_info* info) {
  // The description is at most 128 bytes; a buffer of our own cannot fail to be there.
  char description[128] = {};
  if (SSL_CIPHER_description(cipher, description, sizeof(description)) == nullptr) {
    info->enc = info->kx = info->au = info->mac = 0;
    return;
  }
  parse_cipher_description(description, info);
}

namespace {

// current_cipher runs the checks shared by the two negotiated-suite queries. Returns -1 when the
// caller may go on with `*cipher` set, else the result code.
std::int32_t current_cipher(sec_ssl_conn_rec* ssl, const void* out, const char* name,
                            const SSL_CIPHER** cipher) {
  std::int32_t result = 0;
  if (!check_query(ssl, out != nullptr, name, &result)) return result;
  if (std::strcmp(SSL_get_version(ssl->conn), "unknown") == 0) return 4144;
  *cipher = SSL_get_current_cipher(ssl->conn);
  if (*cipher == nullptr) {
    kal_lib_trace(TRACE_ERROR, "SSL_get_current_cipher() error");
    return 4144;
  }
  return -1;
}

}  // namespace
}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

int32_t sec_ssl_ctx_set_cipher_list(sec_ssl_ctx_rec* ctx, const uint32_t* ids, int count) {
  kal_lib_trace(TRACE_FUNC, "sec_ssl_ctx_set_cipher_list()");
  if (ctx == nullptr || ids == nullptr || count < 1) {
    kal_lib_trace(TRACE_ERROR, "NULL pointer to sec_ssl_ctx_set_cipher_list()");
    return 0;
  }
  if (ctx->ctx == nullptr) {
    kal_lib_trace(TRACE_ERROR, "NULL ctx->ctx in sec_ssl_ctx_set_cipher_list()");
    return 0;
  }
  if (count > kMaxCipherIds) {
    kal_lib_trace(TRACE_ERROR, "Too many ciphers, given %d (must be less than %d)", count,
                  kMaxCipherIds + 1);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    if (ids[i] > kMaxCipherId) {
      kal_lib_trace(TRACE_ERROR, "Invalid cipher %d in cipher list", static_cast<int>(ids[i]));
      return 0;
    }
  }
  const int length = cipher_str_len(ids, count);
  auto* text = static_cast<char*>(sec_ssl_malloc(length > 0 ? length : 1));
  if (text == nullptr) return 0;
  cvrt_cipher_sec2ossl(ids, count, text);
  const int ret = SSL_CTX_set_cipher_list(ctx->ctx, text);
  sec_ssl_mfree(text);
  qel_agps_debug_printf(QEL_DBG_DEBUG, "SSL_CTX_set_cipher_list() ret:%d", ret);
  if (ret != 1) {
    kal_lib_trace(TRACE_ERROR, "SSL_CTX_set_cipher_list() error: 0x%x", ret);
    return 0;
  }
  return 1;
}

int32_t sec_ssl_get_curr_cipher_info(sec_ssl_conn_rec* ssl, sec_ssl_cipher_info* info) {
  const SSL_CIPHER* cipher = nullptr;
  const std::int32_t checked = current_cipher(ssl, info, "sec_ssl_get_curr_cipher_info", &cipher);
  if (checked != -1) return checked;
  info->version = map_ssl_version(SSL_get_version(ssl->conn));
  cvrt_ssl_algorithms(cipher, info);
  return 0;
}

int32_t sec_ssl_get_ciphersuite(sec_ssl_conn_rec* ssl, uint32_t* suite) {
  const SSL_CIPHER* cipher = nullptr;
  const std::int32_t checked = current_cipher(ssl, suite, "sec_ssl_get_ciphersuite", &cipher);
  if (checked != -1) return checked;
  *suite = cvrt_ciphersuite_ossl2sec(SSL_CIPHER_get_id(cipher));
  return 0;
}

int32_t sec_ssl_cipher_get_version(sec_ssl_conn_rec* ssl) {
  if (!check_conn(ssl, "sec_ssl_cipher_get_version")) return 0;
  return static_cast<int32_t>(map_ssl_version(SSL_get_version(ssl->conn)));
}

}  // extern "C"
