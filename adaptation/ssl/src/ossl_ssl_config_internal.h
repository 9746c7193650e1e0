// Internal functions of the cipher conversions, connection queries, credential and trust-anchor
// loading of the TLS adapter.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel_text.h"
#include "sec_ssl_config.h"
#include "tessra_owned.h"

namespace tessra::ssl {

// ---- Cipher ids and cipher descriptions ----

// Highest valid cipher id of the interface; ids above it are refused.
inline constexpr std::uint32_t kMaxCipherId = 26;
// Most cipher ids a context's cipher list may hold.
inline constexpr int kMaxCipherIds = 31;
// Highest TLS cipher-suite number the interface reports; higher numbers are reported as 65535.
inline constexpr std::uint32_t kMaxReportedSuite = 58;
inline constexpr std::uint32_t kNoCipherSuite = 65535;

// cipher_name_by_id returns the OpenSSL cipher name of an interface cipher id, or nullptr when
// the id has no name (25, 26 and every id above 26).
const char* cipher_name_by_id(std::uint32_t id);

// cipher_str_len returns the length of the OpenSSL cipher string for `ids`, terminator included:
// the sum over the distinct named ids of the name's length plus one (0 when none has a name).
int cipher_str_len(const std::uint32_t* ids, int count);

// cvrt_cipher_sec2ossl writes the ':'-separated names of the distinct named ids, in their first
// order, into `out` (which holds cipher_str_len bytes, at least 1) and terminates it.
void cvrt_cipher_sec2ossl(const std::uint32_t* ids, int count, char* out);

// cvrt_ciphersuite_ossl2sec returns the TLS cipher-suite number that the interface reports for an
// OpenSSL cipher id (its low 16 bits), or 65535 when the interface has none for it.
std::uint32_t cvrt_ciphersuite_ossl2sec(std::uint32_t ossl_cipher_id);

// map_ssl_version returns 3 for "TLSv1", 2 for "SSLv3", 1 for "SSLv2" and 0 for anything else
// (nullptr included).
std::uint32_t map_ssl_version(const char* version);

// parse_cipher_description fills enc, kx, au and mac of `info` from one line of
// SSL_CIPHER_description ("... Kx=RSA Au=RSA Enc=AES(128) Mac=SHA1 [export]").
void parse_cipher_description(std::string_view description, sec_ssl_cipher_info* info);

// cvrt_ssl_algorithms fills enc, kx, au and mac of `info` from the description of `cipher`.
void cvrt_ssl_algorithms(const SSL_CIPHER* cipher, sec_ssl_cipher_info* info);

// ---- Files read through the file-system shim ----

// Outcome of read_whole_file.
enum class FileRead {
  kOk,          // the whole file is in the buffer
  kOpenFailed,  // FS_Open failed
  kSizeFailed,  // the size query failed
  kEmpty,       // the file has no byte (no buffer was allocated)
  kNoMemory,    // no buffer of the file's size plus one
  kReadFailed,  // FS_Read failed or delivered fewer bytes than the size
};

// read_whole_file opens `path` read-only through FS_Open, takes its size and reads it whole into
// `out`, which then holds the file's bytes and one zero byte after them (out->size() is the
// file's length plus one) and clears them when it releases them, since key files pass through
// it. An empty file gives kEmpty with a one-byte zero buffer. The file is closed again in every
// case. *detail receives the value the caller's trace shows: the handle of a failed open, the
// failed size or the count of a failed read.
[[nodiscard]] FileRead read_whole_file(const kal_wchar* path, CryptoBuffer<unsigned char>* out,
                                       std::int32_t* detail);

// narrow_name returns the 8-bit copy of a platform file name that is handed to OpenSSL (from
// sec_ssl_malloc), or an empty owner when no memory was left for it.
CryptoText narrow_name(const kal_wchar* name);

// ---- Encrypted private keys ----

// cvrt_pkcs8_privkey decrypts a DER PKCS#8 EncryptedPrivateKeyInfo with the password that the
// context's password callback supplies and writes the key's traditional DER form into `out`
// (room in *out_len). Sets *key_type to the key's OpenSSL type and *out_len to the DER length.
// Returns 0, 3 (out too small or nullptr; the needed length is in *out_len), 545 (not an
// encrypted container), 11 (no memory) or 4102 (cannot be decrypted or decoded).
std::int32_t cvrt_pkcs8_privkey(sec_ssl_ctx_rec* ctx, int* key_type, const unsigned char* der,
                                std::uint32_t der_len, unsigned char* out, std::uint32_t* out_len);

}  // namespace tessra::ssl
