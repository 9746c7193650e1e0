/* SPDX-License-Identifier: Apache-2.0 */
// Internal declarations of the TLS adapter shared between its files (and by its tests).
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "qel_msg.h"
#include "qel_text.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "tessra_owned.h"

namespace tessra::ssl {

// The shared owners, also for files that reach the adapter by `using namespace tessra::ssl`.
using ::tessra::CryptoBuffer;
using ::tessra::CryptoOwned;
using ::tessra::CryptoText;
using ::tessra::Owned;
using ::tessra::Wipe;

// ---- Memory of the adapter (sec_ssl_malloc / sec_ssl_mfree) ----
//
// Objects are owned by Owned<T>, memory from sec_ssl_malloc by CryptoOwned<T> (tessra_owned.h).

// sec_alloc returns sizeof(T) uncleared bytes from sec_ssl_malloc, owned, or an empty owner.
template <class T>
[[nodiscard]] CryptoOwned<T> sec_alloc() {
  return CryptoOwned<T>(static_cast<T*>(sec_ssl_malloc(static_cast<uint32_t>(sizeof(T)))));
}

// ---- Connection registry ----

inline constexpr int kMaxConnections = SEC_SSL_MAX_CONNECTIONS;

// The registry: each slot is NULL or a live connection. sec_ssl_register and sec_ssl_unregister
// take the registry's lock; find_conn reads without it (the slots' keys are atomic), so that
// connections of several threads come and go while OpenSSL callbacks of others look theirs up.
extern sec_ssl_conn_rec* g_sec_ssl_conn[kMaxConnections];

// find_conn returns the registered connection of `ssl` without logging, or nullptr. For callers
// that probe; OpenSSL callbacks use sec_ssl_find_by_ssl, which logs a miss.
sec_ssl_conn_rec* find_conn(const SSL* ssl);

// ---- Session cache ----

// The process-wide cache, NULL until the first sec_ssl_ctx_new creates it (exported, sec_ssl.h).
using ::ssl_global_session_db;

// session_cache_mutex guards the cache and ssl_global_session_db: the ssl_*_session_entry
// functions, ssl_destroy_session_db and the first-context initialisation take it. It is
// recursive so that a caller that needs one state across several of them (a lookup and then the
// offer or removal of its session) holds it around them.
std::recursive_mutex& session_cache_mutex();
using CacheLock = std::lock_guard<std::recursive_mutex>;

// The clock of the session cache: seconds since 1970. app_getcurrtime unless a test set another.
using SessionClock = int32_t (*)();
SessionClock session_clock();
// set_session_clock installs `clock` (nullptr restores app_getcurrtime) and returns the previous
// one.
SessionClock set_session_clock(SessionClock clock);

// The bodies of the cache's entry points, for arguments those have checked (no NULL handle or
// key, no NULL session); each takes session_cache_mutex().
// create_session_db stores a new empty cache in *db (NULL when no memory was left) and returns
// SEC_SSL_OK or SEC_SSL_ERR_CACHE_NO_MEMORY.
[[nodiscard]] std::int32_t create_session_db(ssl_session_db** db);
// destroy_session_db releases the cache *db with its entries and clears *db: SEC_SSL_OK, or
// SEC_SSL_ERR_CACHE_NULL_ARG when *db is NULL.
[[nodiscard]] std::int32_t destroy_session_db(ssl_session_db** db);
// add_session_entry stores `session` (the cache takes the reference) under a copy of the key,
// first evicting the oldest entry of a full cache: SEC_SSL_OK or SEC_SSL_ERR_CACHE_NO_MEMORY.
[[nodiscard]] std::int32_t add_session_entry(const uint8_t* key, std::uint32_t key_len,
                                             SSL_SESSION* session, ssl_session_db* db);
// rm_session_entry removes and releases the entry of the key and every TLS 1.3 ticket of the
// key: SEC_SSL_OK, or SEC_SSL_ERR_NO_SESSION_ENTRY when there was neither.
[[nodiscard]] std::int32_t rm_session_entry(const uint8_t* key, std::uint32_t key_len,
                                            ssl_session_db* db);
// rm_listed_session_entry removes the newest listed (TLS 1.2 or older) entry of the key and
// leaves its TLS 1.3 tickets: SEC_SSL_OK, SEC_SSL_ERR_NO_SESSION_ENTRY, or
// SEC_SSL_ERR_CACHE_NULL_ARG for a NULL cache or key.
[[nodiscard]] std::int32_t rm_listed_session_entry(const uint8_t* key, std::uint32_t key_len,
                                                   ssl_session_db* db);
// get_session_entry returns the session of the key, borrowed from the cache, or nullptr when
// there is none or it has outlived its lifetime (the expired entry is removed).
SSL_SESSION* get_session_entry(const uint8_t* key, std::uint32_t key_len, ssl_session_db* db);
// invalidate_session_entry removes the entry of the peer of `ssl` (not NULL) from the
// process-wide cache and returns what ssl_rm_session_entry returns.
[[nodiscard]] std::int32_t invalidate_session_entry(const sec_ssl_conn_rec* ssl);

// ---- TLS 1.3 tickets of the session cache ----
//
// Beside the designed entries of a cache, and under the same lock, the cache keeps TLS 1.3
// tickets: per peer identity the newest kTicketsPerPeer, for the kTicketPeers peers whose
// tickets came last. Each ticket is a session of its own (a copy of what the connection holds),
// given out once.

inline constexpr std::uint32_t kTicketsPerPeer = SEC_SSL_TICKETS_PER_PEER;
inline constexpr std::uint32_t kTicketPeers = SEC_SSL_TICKET_PEERS;

// add_ticket stores a copy of the TLS 1.3 session `session` (borrowed) under the key in `db`,
// dropping the peer's oldest ticket beyond kTicketsPerPeer and the tickets of the peer whose
// tickets came longest ago beyond kTicketPeers. A ticket whose lifetime is 0 or that cannot be
// resumed is not stored. Returns SEC_SSL_OK (stored), SEC_SSL_ERR_INVALID_PARAM (not a ticket to
// keep) or SEC_SSL_ERR_CACHE_NO_MEMORY. Takes session_cache_mutex().
[[nodiscard]] std::int32_t add_ticket(ssl_session_db* db, const uint8_t* key, std::uint32_t key_len,
                                      const SSL_SESSION* session);
// take_ticket removes the newest ticket of the key that is still within its lifetime and within
// the cache's own day, and returns it (the caller owns it); the peer's tickets past either go.
// Empty when there is none. Takes session_cache_mutex().
[[nodiscard]] Owned<SSL_SESSION> take_ticket(ssl_session_db* db, const uint8_t* key,
                                             std::uint32_t key_len);
// drop_tickets releases every ticket of the key in `db` and returns how many there were
// (drop_all_tickets: of every key). Take session_cache_mutex().
std::uint32_t drop_tickets(const ssl_session_db* db, const uint8_t* key, std::uint32_t key_len);
std::uint32_t drop_all_tickets(const ssl_session_db* db);
// ticket_count returns how many tickets of the key `db` holds (expired ones included).
[[nodiscard]] std::uint32_t ticket_count(const ssl_session_db* db, const uint8_t* key,
                                         std::uint32_t key_len);

// store_ticket is the new-session callback of a context with TLS 1.3: a ticket that a TLS 1.3
// server sent a client connection with a peer identity goes into the process-wide cache. Always
// 0: the cache keeps a copy, OpenSSL keeps its reference.
int store_ticket(SSL* ssl, SSL_SESSION* session);

// tls13_enabled is true for a context that sec_ssl_ctx_set_tls13 turned TLS 1.3 on for.
[[nodiscard]] bool tls13_enabled(const SSL_CTX* ctx);

// ---- Answers to OpenSSL ----

// What the adapter's OpenSSL callbacks answer: accepted or done, refused or failed.
inline constexpr int kCallbackOk = 1;
inline constexpr int kCallbackFailed = 0;
// The client-certificate callback's answers: go on without a certificate, suspend the handshake
// until the client has chosen one, or send the certificate handed back.
inline constexpr int kClientCertNone = 0;
inline constexpr int kClientCertSuspend = -1;
inline constexpr int kClientCertSupplied = 1;

// openssl_result gives `ok` when an OpenSSL call returned 1 (`ret`); any other value is traced
// as "<call>() error: 0x%x" (class 4) with `ret` and gives `failed`.
[[nodiscard]] std::int32_t openssl_result(int ret, const char* call, std::int32_t ok = SEC_SSL_OK,
                                          std::int32_t failed = SEC_SSL_ERR_OPENSSL);

// ---- Entry checks ----

// Stop is what an entry check answers: empty when the operation may go on, else the code that
// the operation returns.
using Stop = std::optional<std::int32_t>;

// The entry check of one operation of a family (connections or contexts), as data. The texts are
// made from `name`: the class-0 trace "<name>()" on entry (unless `trace_entry` is false), then
// "NULL pointer to <name>()" for a NULL handle or argument, or "NULL <missing> in <name>()" for
// a handle without its OpenSSL object (both class 4).
struct EntryCheck {
  const char* name;
  std::int32_t null_code = SEC_ERROR_NULL_PTR;          // a NULL handle or argument
  std::int32_t no_object_code = SEC_SSL_ERR_NO_OBJECT;  // a handle without its OpenSSL object
  bool trace_entry = true;
  // The missing object as the trace names it; nullptr: the family's ("ssl->conn", "ctx->ctx").
  const char* missing = nullptr;
  // Lines that also go to the debug log, before the trace (nullptr: none).
  const char* debug_null = nullptr;
  const char* debug_no_object = nullptr;
};

// check_entry runs `check` on a connection: `arguments` false (a required argument is NULL)
// counts as a NULL handle.
[[nodiscard]] Stop check_entry(const sec_ssl_conn_rec* ssl, const EntryCheck& check,
                               bool arguments = true);

// check_entry runs `check` on a context.
[[nodiscard]] Stop check_entry(const sec_ssl_ctx_rec* ctx, const EntryCheck& check,
                               bool arguments = true);

// The operations of connections, whose codes for both failed checks are SEC_ERROR_NULL_PTR.
constexpr EntryCheck conn_operation(const char* name) {
  return EntryCheck{.name = name, .no_object_code = SEC_ERROR_NULL_PTR};
}

// ---- Client certificates ----

// What the context holds when the server of one of its connections asks for a certificate.
enum class ClientCredentials {
  kNone,      // neither a certificate nor a private key: the request goes to the client (-256)
  kSupplied,  // a certificate and its key, now the connection's, with the context's chain
  kUnusable,  // a certificate without its key, a key without its certificate, a key that does
              // not match the certificate, or a pair OpenSSL refuses for the connection
};

// supply_client_credentials is the one hand-over of a client's own credentials to a certificate
// request, whichever handshake asked (the first one, a renegotiation, a later protocol version's
// request): it looks at what `ctx` holds now (its current certificate, that certificate's key
// and chain certificates). For a usable pair it makes certificate, key and chain the credentials
// of the connection `ssl`, stores a counted reference of the certificate in *cert and of the key
// in *key (OpenSSL's client-certificate callback hands them back; OpenSSL releases them) and
// gives kSupplied. Otherwise it changes nothing. It leaves no error on OpenSSL's queue.
[[nodiscard]] ClientCredentials supply_client_credentials(SSL* ssl, SSL_CTX* ctx, X509** cert,
                                                          EVP_PKEY** key);

// client_credentials_unusable is true while the handshake of `ssl` is suspended at a certificate
// request that its context's credentials could not answer (kUnusable); sec_ssl_get_error then
// gives SEC_SSL_ERR_BAD_KEY instead of SEC_SSL_ERR_WANT_CLIENT_CERT.
bool client_credentials_unusable(const SSL* ssl);

// ---- Connections ----

// new_connection makes a connection of `ctx` and registers it (sec_ssl_new): nullptr, traced,
// when `ctx` cannot make one or the registry is full.
[[nodiscard]] sec_ssl_conn_rec* new_connection(sec_ssl_ctx_rec* ctx);

// release_buffers frees what the record owns besides its OpenSSL object: the expected host name,
// the peer certificate's DER copy and the stored CA names of a certificate request.
void release_buffers(sec_ssl_conn_rec* ssl);

// client_handshake runs the client handshake (sec_ssl_connect) on a checked connection with its
// transport: the session offered from the cache, SSL_connect's result, a new session stored.
[[nodiscard]] std::int32_t client_handshake(sec_ssl_conn_rec* ssl, std::int32_t is_reuse);

// ---- Connection queries ----

// master_secret copies the master secret of the finished handshake of a checked connection into
// `buffer` (room for `size` bytes) and its length into *length: SEC_SSL_OK, or
// SEC_SSL_ERR_OUTPUT_TOO_SMALL for a size below 48 or below the secret, or SEC_SSL_ERR_NOT_READY
// before the handshake has finished.
[[nodiscard]] std::int32_t master_secret(sec_ssl_conn_rec* ssl, std::int32_t size, uint8_t* buffer,
                                         std::uint16_t* length);

// extract_cert copies the DER bytes of `cert` into `buffer`, which has room for *length bytes
// (`cert` and `length` are checked, `buffer` is not), and sets *length to their count:
// SEC_SSL_OK, or SEC_SSL_ERR_BUFFER_TOO_SMALL with the needed length in *length, or
// SEC_ERROR_NULL_PTR for a NULL `buffer` (*length already set when it was too small).
[[nodiscard]] std::int32_t extract_cert(const sec_ssl_cert* cert, uint8_t* buffer,
                                        std::uint32_t* length);

// ---- Contexts ----

// new_context makes a context of `method` under the version policy `tls_version`
// (sec_ssl_ctx_new): nullptr, traced, when OpenSSL or the allocator fails.
[[nodiscard]] sec_ssl_ctx_rec* new_context(const SSL_METHOD* method, std::int32_t tls_version,
                                           std::int32_t sdcard_cert);

// ensure_global_init creates the session cache and initialises OpenSSL once; true when the cache
// exists afterwards.
[[nodiscard]] bool ensure_global_init();

// version_allowed is false for a protocol version that the version policy of the context of
// `ssl` refuses although OpenSSL would negotiate it (TLS 1.1 under the TLS 1.0 and 1.2 policy).
bool version_allowed(const SSL* ssl, int version);

// keep_security_level keeps the security level of a new connection (its context's) where the
// context's security callback reads it, so that the callback asks OpenSSL for it no more.
void keep_security_level(SSL* ssl);

// is_client_method is true for the client methods the adapter hands out.
bool is_client_method(const SSL_METHOD* method);

// ---- Callback transport ----

// BIO_s_custom_mem returns the adapter's BIO type, made once (thread-safely); NULL only when
// OpenSSL cannot make it.
const BIO_METHOD* BIO_s_custom_mem();

// ---- Plaintext logging ----

// The plaintext logging switch, 0 (off) at load.
extern std::atomic<uint32_t> g_log_plaintext;

// log_plaintext packages the `count` transferred bytes of `buffer` into messages of at most 2040
// bytes each and releases them; does nothing while the switch is off.
void log_plaintext(const void* buffer, int32_t length, int32_t count);

inline constexpr uint32_t kPlaintextChunk = 2040;

// A consumer of the plaintext messages: it sees each message (borrowed) before it is released.
// None by default.
using PlaintextSink = void (*)(const ilm_rec* message);
// set_plaintext_sink installs `sink` (nullptr: none) and returns the previous one.
PlaintextSink set_plaintext_sink(PlaintextSink sink);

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

// The code of a version, bulk cipher, key exchange, authentication or MAC that the interface has
// no code of its own for.
inline constexpr std::uint32_t kOtherCode = 0;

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
[[nodiscard]] CryptoText narrow_name(const kal_wchar* name);

// ---- Encrypted private keys ----

// cvrt_pkcs8_privkey decrypts a DER PKCS#8 EncryptedPrivateKeyInfo with the password that the
// context's password callback supplies and writes the key's traditional DER form into `out`
// (room in *out_len). Sets *key_type to the key's OpenSSL type and *out_len to the DER length.
// Returns 0, 3 (out too small or nullptr; the needed length is in *out_len), 545 (not an
// encrypted container), 11 (no memory) or 4102 (cannot be decrypted or decoded).
[[nodiscard]] std::int32_t cvrt_pkcs8_privkey(sec_ssl_ctx_rec* ctx, int* key_type,
                                              const unsigned char* der, std::uint32_t der_len,
                                              unsigned char* out, std::uint32_t* out_len);

// ---- Constant tables ----

// The bit of the per-depth warning word that OpenSSL's verification error `error` sets; 0 for
// codes without a bit (X509_V_OK and unknown codes included). Bit 0x40000000 is never returned:
// only the host-name check sets it.
uint32_t cert_warning_bit(int error);

// The name of the verification error `code` without its X509_V_ERR_ prefix: "OK" for 0,
// "UNKNOWN" for codes that have no name here. A constant string.
const char* x509_error_name(int code);

// The name of the info-callback value `where` (an exact match of the whole value), "UNKNOWN" for
// other values. A constant string.
const char* info_where_name(int where);

// The bad-domain flag of the depth-0 warning word.
inline constexpr uint32_t kBadDomainWarning = SEC_SSL_WARN_BAD_DOMAIN;
// The warning word of a certificate whose only problem is an unknown or self-signed issuer.
inline constexpr uint32_t kUnknownIssuerWarning = SEC_SSL_WARN_UNKNOWN_ISSUER;

// Depths of the chain with a warning and an error word in the connection record.
inline constexpr int kVerifyDepths = 10;
// Caps of the stored certificate request.
inline constexpr std::size_t kMaxCertReqTypes = 7;
inline constexpr std::size_t kMaxAuthNames = 32;

// Summary codes handed to the client's certificate-verify callback.
inline constexpr uint32_t kStatusNoPeerCert = 4126;
inline constexpr uint32_t kStatusUnknownIssuer = 4127;
inline constexpr uint32_t kStatusOtherWarning = 4156;

// ---- Result codes, warning bits and peer identities (ossl_ssl_utils_text.cc) ----

// A result code of the interface with its macro name and its meaning.
struct ResultText {
  std::int32_t code;
  const char* name;
  const char* text;
};

// A bit of the per-depth warning words with its macro name.
struct BitName {
  std::uint32_t bit;
  const char* name;
};

// result_texts gives every result code of the interface, once each; warning_names every warning
// bit, lowest first. The tables behind sec_ssl_result_name, sec_ssl_result_text and
// sec_ssl_warning_name.
std::span<const ResultText> result_texts();
std::span<const BitName> warning_names();

// make_peer_identity writes the 32-byte SHA-256 digest of host, port and server name (each as a
// 4-byte big-endian length and its bytes; a NULL server name as the length 0xFFFFFFFF alone)
// into `identity` (`host` and `identity` are checked): SEC_SSL_OK, SEC_SSL_ERR_INVALID_PARAM for
// a text of 2^32 - 1 bytes or more, SEC_SSL_ERR_OPENSSL when OpenSSL cannot compute the digest
// (nothing written then).
[[nodiscard]] std::int32_t make_peer_identity(const char* host, std::uint16_t port,
                                              const char* server_name, uint8_t* identity);

// ---- Host names ----

// An IPv4 or IPv6 literal in binary form; `length` 4 or 16, 0 when the text is no such literal.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  std::size_t length = 0;
};

// parse_ip_literal returns the address that `text` spells (dotted IPv4 or IPv6 text), or one of
// length 0 when `text` is not an address literal.
IpAddress parse_ip_literal(const char* text);

// The size of the name buffer of the host-name check.
inline constexpr std::size_t kNameBufferSize = 256;

// match_host_with_cert compares `host` with the names of `cert` and returns true on a match: an
// address literal with the iPAddress entries of its subjectAltName only; a DNS name, case aside,
// with its subjectAltName DNS entries, or with the subject's (first) common name only when the
// certificate has no DNS entry at all; a '*' matches only as the whole left-most label, for one
// label, with at least two labels after it (RFC 6125, OpenSSL's X509_check_host without partial
// wildcards). An empty host, one that begins with '.' and a name with an embedded NUL byte match
// nothing. Logs every DNS entry it reads ("SubjectAltName[%d].DNS=%s"). `name`
// (kNameBufferSize bytes) receives the name that matched, or on a mismatch the subject's common
// name (empty when there is none).
bool match_host_with_cert(X509* cert, const char* host, char* name);

}  // namespace tessra::ssl
