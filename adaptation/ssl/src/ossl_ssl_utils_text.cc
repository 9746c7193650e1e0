// SPDX-License-Identifier: Apache-2.0
// The adapter's result codes and warning bits as text, and the peer identity made from a host,
// a port and a server name. The two tables below are the one source of the names and meanings:
// sec_ssl_result_name, sec_ssl_result_text and sec_ssl_warning_name read them.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "sec_ssl.h"

namespace tessra::ssl {

namespace {

// One row per code the interface returns: its macro (spelled by the macro itself, so that the
// name cannot drift from the header) and what it means. A value with several macros carries the
// one sec_ssl_result_name's comment in sec_ssl.h gives.
#define TESSRA_RESULT(code, text) \
  ResultText { code, #code, text }

// The # operator takes the macro argument unexpanded, so a row's name is the macro's spelling
// while its code is the macro's value. Rows may stand in any order, because find_result compares
// codes and does not index by them.
constexpr ResultText kResults[] = {
    TESSRA_RESULT(SEC_SSL_OK, "success; false"),
    TESSRA_RESULT(SEC_SSL_ERR_NO_OBJECT,
                  "the handle's OpenSSL object is missing; true for queries; a null argument to a "
                  "session-cache operation"),
    TESSRA_RESULT(SEC_SSL_ERR_INVALID_PARAM,
                  "invalid parameter, or an option that is not supported (a caller-supplied "
                  "random generator)"),
    TESSRA_RESULT(SEC_SSL_ERR_BUFFER_TOO_SMALL,
                  "the caller's buffer is too small; the needed length is written back"),
    TESSRA_RESULT(SEC_SSL_ERR_OUTPUT_TOO_SMALL, "the caller's output buffer is too small"),
    TESSRA_RESULT(SEC_SSL_ERR_NO_MEMORY, "out of memory"),
    TESSRA_RESULT(SEC_SSL_ERR_BAD_FILE,
                  "a file cannot be used: a CA file that cannot be opened or read or holds "
                  "something other than certificates, or a key container that cannot be decoded"),
    TESSRA_RESULT(SEC_SSL_ERR_OPENSSL,
                  "an OpenSSL operation failed (protocol or transport error, or a library call "
                  "that reported failure)"),
    TESSRA_RESULT(SEC_SSL_ERR_BAD_SIDE, "the operation does not fit the context's side"),
    TESSRA_RESULT(SEC_SSL_ERR_BAD_KEY, "a private-key container could not be decrypted or decoded"),
    TESSRA_RESULT(SEC_SSL_ERR_CLOSED, "the peer closed the TLS connection (close-notify received)"),
    TESSRA_RESULT(SEC_SSL_ERR_EMPTY_CA_FILE, "an empty CA file"),
    TESSRA_RESULT(SEC_SSL_ERR_NO_SESSION_ENTRY, "no session-cache entry has the given key"),
    TESSRA_RESULT(SEC_SSL_ERR_NOT_TLSV1, "the connection's protocol version is not TLSv1"),
    TESSRA_RESULT(SEC_SSL_STATUS_NO_PEER_CERT,
                  "verification summary: the peer sent no certificate; also a PEM CA file that "
                  "OpenSSL cannot read on a server context"),
    TESSRA_RESULT(SEC_SSL_STATUS_UNKNOWN_ISSUER,
                  "verification summary: a certificate whose warning word is exactly the "
                  "unknown-issuer warning"),
    TESSRA_RESULT(SEC_SSL_ERR_CERT_VERIFY, "the peer's certificate failed verification"),
    TESSRA_RESULT(SEC_ERROR_SSL_NULL_CB,
                  "read_callback or write_callback of the context is not set"),
    TESSRA_RESULT(SEC_SSL_ERR_NOT_READY,
                  "no finished handshake, no session or no current cipher yet"),
    TESSRA_RESULT(SEC_ERROR_SSL_READ_REQUIRED,
                  "OpenSSL holds decrypted application data that the client has not read yet; "
                  "read it first"),
    TESSRA_RESULT(SEC_SSL_ERR_NO_AUTH_MODES, "an empty list of client-authentication modes"),
    TESSRA_RESULT(SEC_SSL_STATUS_CERT_WARNING,
                  "verification summary: a validity, date-field or revocation error, or another "
                  "warning"),
    TESSRA_RESULT(SEC_SSL_ERR_CACHE_NO_MEMORY, "the session cache ran out of memory"),
    TESSRA_RESULT(SEC_SSL_ERR_REGISTRY,
                  "registry full, or record not registered (internal to the frame)"),
    TESSRA_RESULT(SEC_SSL_ERR_WOULD_BLOCK,
                  "the operation would block: the transport had no data or no room; call again "
                  "when it is ready. Transport callbacks return the same value when they would "
                  "block"),
    TESSRA_RESULT(SEC_ERROR_NULL_PTR,
                  "a null handle or argument, or (connections) a missing OpenSSL object"),
    TESSRA_RESULT(SEC_SSL_ERR_NO_FILE, "a file does not exist or cannot be opened"),
    TESSRA_RESULT(SEC_SSL_ERR_WANT_CLIENT_CERT,
                  "OpenSSL waits for a client certificate to be chosen (the handshake is "
                  "suspended in the client-certificate callback)"),
    TESSRA_RESULT(SEC_SSL_ERR_UNKNOWN_KIND,
                  "OpenSSL reported an error kind that the adapter does not know, for a negative "
                  "operation result"),
};
#undef TESSRA_RESULT
// A new or removed row needs this count changed with it, or the build stops here.
static_assert(std::size(kResults) == 29);

// One row per bit of the per-depth warning words, lowest bit first.
#define TESSRA_WARN(bit) \
  BitName { bit, #bit }

// Row order matters here, unlike in kResults: each bit must be greater than the one before, which
// single_bits_rising checks at compile time.
constexpr BitName kWarnings[] = {
    TESSRA_WARN(SEC_SSL_WARN_CRITICAL_EXTENSION),
    TESSRA_WARN(SEC_SSL_WARN_VALIDITY),
    TESSRA_WARN(SEC_SSL_WARN_INVALID_CA),
    TESSRA_WARN(SEC_SSL_WARN_PATH_LENGTH),
    TESSRA_WARN(SEC_SSL_WARN_UNKNOWN_ISSUER),
    TESSRA_WARN(SEC_SSL_WARN_SIGNATURE),
    TESSRA_WARN(SEC_SSL_WARN_UNREADABLE),
    TESSRA_WARN(SEC_SSL_WARN_CRL_TIME_FIELD),
    TESSRA_WARN(SEC_SSL_WARN_CRL_EXPIRED),
    TESSRA_WARN(SEC_SSL_WARN_REJECTED),
    TESSRA_WARN(SEC_SSL_WARN_NO_CRL_SIGN),
    TESSRA_WARN(SEC_SSL_WARN_CRL_CRITICAL_EXTENSION),
    TESSRA_WARN(SEC_SSL_WARN_PROXY),
    TESSRA_WARN(SEC_SSL_WARN_INVALID_EXTENSION),
    TESSRA_WARN(SEC_SSL_WARN_POLICY),
    TESSRA_WARN(SEC_SSL_WARN_BAD_DOMAIN),
};
#undef TESSRA_WARN
static_assert(std::size(kWarnings) == 16);

// Compares each row with the rows after it, 406 pairs for 29 rows, during compilation only. Two
// macros with the same value would otherwise compile quietly, and find_result would never reach
// the second row.
constexpr bool codes_distinct() {
  for (std::size_t i = 0; i < std::size(kResults); ++i) {
    for (std::size_t j = i + 1; j < std::size(kResults); ++j) {
      if (kResults[i].code == kResults[j].code) return false;
    }
  }
  return true;
}
static_assert(codes_distinct(), "one row per code");

// Clearing the lowest set bit with bit & (bit - 1) leaves 0 only for a single bit: 4 & 3 is 0,
// while 6 & 5 is 4 and fails. Zero would pass that test, so it is refused separately. The strict
// comparison with the previous row also rules out duplicates.
constexpr bool single_bits_rising() {
  uint32_t previous = 0;
  for (const BitName& row : kWarnings) {
    if (row.bit == 0 || (row.bit & (row.bit - 1)) != 0 || row.bit <= previous) return false;
    previous = row.bit;
  }
  return true;
}
static_assert(single_bits_rising(), "one bit per row, lowest first");

// The shared answer of the three lookup functions below for a value without a row, so their
// callers get a printable string and never a null pointer.
constexpr char kUnknown[] = "unknown";

// Returns a pointer into the static table, or nullptr when no row has the code; the callers turn
// that into kUnknown.
const ResultText* find_result(int32_t code) {
  for (const ResultText& row : kResults) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The identity's input: each value as a 4-byte big-endian length and its bytes.
constexpr uint32_t kNoServerName = 0xFFFFFFFFu;

// The length prefix keeps neighbouring fields apart: without it, "ab" then "c" and "a" then "bc"
// would feed the same bytes to the digest. The text "ab" goes in as 00 00 00 02 61 62. False means
// that a digest update failed.
[[nodiscard]] bool digest_field(EVP_MD_CTX* md, uint32_t length, const void* bytes) {
  const unsigned char prefix[4] = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  if (EVP_DigestUpdate(md, prefix, sizeof prefix) != 1) return false;
  // For a missing name only the prefix FF FF FF FF is hashed and bytes, which is null then, is not
  // touched. An empty name gives 00 00 00 00 instead, so the two cases yield different input.
  return length == kNoServerName || length == 0 || EVP_DigestUpdate(md, bytes, length) == 1;
}

// The length of a text value; false when it does not fit the 32-bit field (or would read as the
// mark of a missing server name).
[[nodiscard]] bool text_length(const char* text, uint32_t* length) {
  // The text must be non-null and zero-terminated; callers check for null first.
  const std::size_t n = std::strlen(text);
  // The comparison includes equality because a length of 0xFFFFFFFF would be taken for the mark.
  // On failure *length keeps its old value.
  if (n >= kNoServerName) return false;
  *length = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

// The view refers to a static table, so it stays valid for the whole run and the caller frees
// nothing.
std::span<const ResultText> result_texts() { return kResults; }

std::span<const BitName> warning_names() { return kWarnings; }

// Hashes host, port and server name, in that order, with SHA-256. The bytes are taken as given,
// without case folding, so "Host" and "host" make different identities. Changing the order or the
// encoding changes every identity, and values computed earlier would no longer match. host and
// identity must not be null; server_name may be. identity is written only on success.
std::int32_t make_peer_identity(const char* host, std::uint16_t port, const char* server_name,
                                uint8_t* identity) {
  uint32_t host_length = 0;
  // Stays at the mark when server_name is null, since the length call below is then skipped.
  uint32_t name_length = kNoServerName;
  if (!text_length(host, &host_length) ||
      (server_name != nullptr && !text_length(server_name, &name_length))) {
    return SEC_SSL_ERR_INVALID_PARAM;
  }
  // Shifts fix the byte order whatever the machine's own: port 443, 0x01BB, becomes 01 BB.
  const unsigned char port_bytes[2] = {static_cast<unsigned char>(port >> 8),
                                       static_cast<unsigned char>(port)};
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  // The digest is finished here and not in the caller's buffer, which stays untouched if a step
  // fails.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // The || chain stops at the first failure, so the context is tested before use and no update
  // runs without a successful init. The final length test ensures that the copy below reads only
  // bytes the digest wrote.
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      !digest_field(md.get(), host_length, host) ||
      !digest_field(md.get(), sizeof port_bytes, port_bytes) ||
      !digest_field(md.get(), name_length, server_name) ||
      EVP_DigestFinal_ex(md.get(), digest, &digest_length) != 1 ||
      digest_length != SEC_SSL_PEER_ID_MAX) {
    kal_lib_trace(TRACE_ERROR, "EVP_Digest() error");
    return SEC_SSL_ERR_OPENSSL;
  }
  std::memcpy(identity, digest, SEC_SSL_PEER_ID_MAX);
  return SEC_SSL_OK;
}

}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

// For a value shared by several macros this gives the one name its row carries. The string is
// static and must not be freed.
const char* sec_ssl_result_name(int32_t code) {
  const ResultText* row = find_result(code);
  return row != nullptr ? row->name : kUnknown;
}

const char* sec_ssl_result_text(int32_t code) {
  const ResultText* row = find_result(code);
  return row != nullptr ? row->text : kUnknown;
}

// Takes one bit, not a whole warning word: 0 or a combination of bits equals no row and gives
// "unknown". A caller splits the word and asks for each bit in turn.
const char* sec_ssl_warning_name(uint32_t bit) {
  for (const BitName& row : kWarnings) {
    if (row.bit == bit) return row.name;
  }
  return kUnknown;
}

// The array bound in the parameter is not enforced by the language, so the caller must provide all
// 32 bytes. A null server_name is accepted and means that there is none.
int32_t sec_ssl_make_peer_identity(const char* host, uint16_t port, const char* server_name,
                                   uint8_t identity[32]) {
  kal_lib_trace(TRACE_FUNC, "sec_ssl_make_peer_identity()");
  // Has to come before the call below, which runs strlen on host and copies into identity without
  // checking either.
  if (host == nullptr || identity == nullptr) {
    kal_lib_trace(TRACE_ERROR, "NULL pointer to sec_ssl_make_peer_identity()");
    return SEC_ERROR_NULL_PTR;
  }
  return tessra::ssl::make_peer_identity(host, port, server_name, identity);
}

}  // extern "C"
