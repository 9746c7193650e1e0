/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The TLS adapter: contexts and connections on OpenSSL whose bytes travel through the client's
 * own read and write callbacks, a process-wide session cache for resumption, and the callbacks
 * that OpenSSL calls while a handshake runs.
 *
 * Handles are pointers to records that the library allocates: a connection (sec_ssl_conn_rec,
 * from sec_ssl_new) is freed with sec_ssl_free before its context (sec_ssl_ctx_rec, from
 * sec_ssl_ctx_new) is freed with sec_ssl_ctx_free. At most SEC_SSL_MAX_CONNECTIONS (5)
 * connections exist at once in the process, of all contexts together: sec_ssl_new returns NULL
 * while five are live, until one is freed. An operation on a handle traces its name and checks
 * the handle first: NULL gives SEC_ERROR_NULL_PTR, a context without its SSL_CTX
 * SEC_SSL_ERR_NO_OBJECT, a connection without its SSL object SEC_ERROR_NULL_PTR, unless its
 * comment says otherwise.
 *
 * Threads. The library locks what all threads share: the connection registry, the session cache
 * (every ssl_*_session_entry function, ssl_destroy_session_db and the connections' own use of the
 * cache) and the one-time initialisation of the first sec_ssl_ctx_new. The records are plain data
 * and are not guarded:
 * - A connection is used by one thread at a time. Different connections, of one context or of
 *   several, may be used from different threads at the same time.
 * - A context is read by its connections while they run. Set it up (transport and other
 *   callbacks, credentials, trust anchors, cipher list) before its connections are used from
 *   other threads, change none of that while they are, and free it after all of them.
 * - The peer identity, io_arg and alert_arg of a new connection pass through its context:
 *   sec_ssl_ctx_set_new_ssl_option stores them there and sec_ssl_new copies them (nothing else
 *   reads them). Two threads that make connections from one context must therefore hold a lock
 *   of their own around each pair of calls, or a connection may get the other thread's identity
 *   and io_arg. Once sec_ssl_new has returned, the connection has its own copy.
 * - ssl_get_session_entry hands out a session that the cache still owns, which another thread
 *   may remove at any moment; a cache pointer read from ssl_global_session_db is good only until
 *   some thread destroys that cache.
 * - The callbacks run on the thread of the sec_ssl_* call that drives the connection.
 *
 * The OpenSSL types appear as their structure tags (struct ssl_st is SSL, struct ssl_ctx_st is
 * SSL_CTX, and so on), so that this header needs no OpenSSL header.
 */
#ifndef SEC_SSL_H
#define SEC_SSL_H

#include <stdint.h>

#include "qel_sync.h"
#include "tessra_export.h"

TESSRA_BEGIN_DECLS

struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct ssl_session_st;
struct x509_st;
struct x509_store_ctx_st;
struct evp_pkey_st;

/* Result codes of the sec_ssl_* functions. Handshake and data operations return OpenSSL's own
 * result; sec_ssl_get_error maps a failed one to one of these. sec_ssl_result_name and
 * sec_ssl_result_text give each code's name and meaning. */
#define SEC_SSL_OK 0
#define SEC_SSL_FALSE 0 /* the answer of a yes/no query (and of sec_ssl_ctx_set_cipher_list) */
#define SEC_SSL_TRUE 1
#define SEC_SSL_ERR_NO_OBJECT 1 /* the handle's OpenSSL object is missing; also "true" */
#define SEC_SSL_ERR_INVALID_PARAM 2
#define SEC_SSL_ERR_BUFFER_TOO_SMALL 3
#define SEC_SSL_ERR_OUTPUT_TOO_SMALL 6
#define SEC_SSL_ERR_NO_MEMORY 11
#define SEC_SSL_ERR_BAD_FILE 545
#define SEC_SSL_ERR_OPENSSL 4095
#define SEC_SSL_ERR_BAD_SIDE 4098
#define SEC_SSL_ERR_BAD_KEY 4102 /* a key that cannot be decrypted, decoded or used */
#define SEC_SSL_ERR_CLOSED 4110
#define SEC_SSL_ERR_EMPTY_CA_FILE 4113
#define SEC_SSL_ERR_NO_SESSION_ENTRY 4115
#define SEC_SSL_ERR_NOT_TLSV1 4121
#define SEC_SSL_STATUS_NO_PEER_CERT 4126
#define SEC_SSL_ERR_NO_CA_NAMES 4126 /* a server context's PEM CA file gave no CA names */
#define SEC_SSL_STATUS_UNKNOWN_ISSUER 4127
#define SEC_SSL_ERR_CERT_VERIFY 4128
#define SEC_ERROR_SSL_NULL_CB 4130
#define SEC_SSL_ERR_NOT_READY 4144
#define SEC_ERROR_SSL_READ_REQUIRED 4149
#define SEC_SSL_ERR_NO_AUTH_MODES 4152
#define SEC_SSL_STATUS_CERT_WARNING 4156
#define SEC_SSL_ERR_CACHE_NO_MEMORY 61441
#define SEC_SSL_ERR_CACHE_NULL_ARG 1 /* a session-cache operation was given a NULL argument */
#define SEC_SSL_ERR_REGISTRY (-1)
#define SEC_SSL_ERR_WOULD_BLOCK (-4)
#define SEC_ERROR_NULL_PTR (-127)
#define SEC_SSL_ERR_NO_FILE (-128)
#define SEC_SSL_ERR_WANT_CLIENT_CERT (-256)
#define SEC_SSL_ERR_UNKNOWN_KIND (-4105)

/* Limits of the adapter. */
#define SEC_SSL_MAX_CONNECTIONS 5 /* live connections in the process, of all contexts */
#define SEC_SSL_PEER_ID_MAX 32
#define SEC_SSL_MAX_CERTREQ_CTYPES 7
#define SEC_SSL_MAX_AUTH_NAMES 32
#define SEC_SSL_MAX_VERIFY_DEPTH 10

/* Sides of a context. */
#define SEC_SSL_SIDE_CLIENT 1u
#define SEC_SSL_SIDE_SERVER 2u

/* Values of sec_ssl_conn_rec.resume. */
#define SEC_SSL_RESUME_NONE 0u
#define SEC_SSL_RESUME_OFFERED 1u
#define SEC_SSL_RESUME_STORED 2u

/* ---- Warning bits of the per-depth warning words ----
 * sec_ssl_conn_rec.cert_warnings and sec_ssl_cert_verify_info.warnings hold one word per chain
 * depth 0 to 9 (0 = the peer's own certificate); sec_ssl_conn_rec.cert_errors holds the
 * X509_V_ERR_* code last recorded at each depth. Each problem sets the bit of its X509_V_ERR_*
 * name (in parentheses below); a problem not listed sets no bit but is recorded in cert_errors.
 * Where a problem is recorded: OpenSSL reports it at the depth of the certificate it concerns,
 * and then reports each certificate that passed its own checks with the last problem still
 * pending, which the adapter records at that certificate's depth too. So a problem that OpenSSL
 * finds while it checks signatures and dates, from the top of the chain down, shows at its own
 * depth and at every depth below it, down to 0 (an expired intermediate at depth 1 marks depths
 * 1 and 0; one at depth 10 or deeper, which has no word, marks depths 9 to 0); a problem found
 * while the chain is built or its extensions are checked (an issuer not found, a CA that may not
 * sign certificates) shows at every depth checked after it, those above it included. Bits are
 * ORed in and codes overwritten; nothing clears them, not even a second handshake of the
 * connection. A word that is exactly SEC_SSL_WARN_UNKNOWN_ISSUER makes the summary status
 * SEC_SSL_STATUS_UNKNOWN_ISSUER. These bits are the TLS adapter's own; the PKI toolkit's words
 * (PKI_VALIDATE_WARN_* in pki_validate.h) use other values. sec_ssl_warning_name names them. */
/* UNHANDLED_CRITICAL_EXTENSION */
#define SEC_SSL_WARN_CRITICAL_EXTENSION 0x00000008u
/* CERT_NOT_YET_VALID, CERT_HAS_EXPIRED, CERT_REVOKED, CRL_NOT_YET_VALID, CRL_SIGNATURE_FAILURE */
#define SEC_SSL_WARN_VALIDITY 0x00000010u
/* INVALID_CA (79 in OpenSSL 3), KEYUSAGE_NO_CERTSIGN */
#define SEC_SSL_WARN_INVALID_CA 0x00000020u
/* PATH_LENGTH_EXCEEDED */
#define SEC_SSL_WARN_PATH_LENGTH 0x00000100u
/* UNABLE_TO_GET_ISSUER_CERT, DEPTH_ZERO_SELF_SIGNED_CERT, SELF_SIGNED_CERT_IN_CHAIN */
#define SEC_SSL_WARN_UNKNOWN_ISSUER 0x00000200u
/* CERT_SIGNATURE_FAILURE */
#define SEC_SSL_WARN_SIGNATURE 0x00000400u
/* UNABLE_TO_DECRYPT_CERT_SIGNATURE, UNABLE_TO_DECRYPT_CRL_SIGNATURE,
 * UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY and OpenSSL 3's NO_ISSUER_PUBLIC_KEY (24, the code of
 * INVALID_CA before OpenSSL 3), ERROR_IN_CERT_NOT_BEFORE_FIELD, ERROR_IN_CERT_NOT_AFTER_FIELD */
#define SEC_SSL_WARN_UNREADABLE 0x00200000u
/* ERROR_IN_CRL_LAST_UPDATE_FIELD, ERROR_IN_CRL_NEXT_UPDATE_FIELD */
#define SEC_SSL_WARN_CRL_TIME_FIELD 0x00400000u
/* CRL_HAS_EXPIRED */
#define SEC_SSL_WARN_CRL_EXPIRED 0x00800000u
/* INVALID_PURPOSE, CERT_UNTRUSTED, CERT_REJECTED */
#define SEC_SSL_WARN_REJECTED 0x01000000u
/* KEYUSAGE_NO_CRL_SIGN */
#define SEC_SSL_WARN_NO_CRL_SIGN 0x02000000u
/* UNHANDLED_CRITICAL_CRL_EXTENSION */
#define SEC_SSL_WARN_CRL_CRITICAL_EXTENSION 0x04000000u
/* PROXY_PATH_LENGTH_EXCEEDED, KEYUSAGE_NO_DIGITAL_SIGNATURE, PROXY_CERTIFICATES_NOT_ALLOWED */
#define SEC_SSL_WARN_PROXY 0x08000000u
/* INVALID_EXTENSION */
#define SEC_SSL_WARN_INVALID_EXTENSION 0x10000000u
/* INVALID_POLICY_EXTENSION, NO_EXPLICIT_POLICY */
#define SEC_SSL_WARN_POLICY 0x20000000u
/* The bad-domain flag, set only in the depth-0 word, by the host-name check: the peer's
 * certificate does not carry the name given to sec_ssl_check_peer_cert_cname. */
#define SEC_SSL_WARN_BAD_DOMAIN 0x40000000u

/* One DER-encoded certificate: `len` bytes at `data`. */
typedef struct sec_ssl_cert {
  uint32_t len;
  uint8_t* data;
} sec_ssl_cert;

/* One DER-encoded distinguished name: `len` bytes at `data`. */
typedef struct sec_ssl_auth_name {
  uint16_t len;
  uint8_t* data;
} sec_ssl_auth_name;

/* A peer identity: the key under which sessions are cached; `length` 0 means no caching. */
typedef struct sec_ssl_peer_id {
  uint32_t length;
  uint8_t* data;
} sec_ssl_peer_id;

/* Codes of a negotiated cipher suite. */
typedef struct sec_ssl_cipher_info {
  uint32_t version;
  uint32_t enc;
  uint32_t kx;
  uint32_t au;
  uint32_t mac;
} sec_ssl_cipher_info;

struct sec_ssl_conn_rec;

/* The client's transport functions. `flags` is always 0, `io_arg` the connection's io_arg.
 * read: fill up to `length` bytes, return the count (> 0), 0 at the end of the stream,
 * SEC_SSL_ERR_WOULD_BLOCK when nothing can be delivered now, another negative value on failure.
 * write: send up to `length` bytes, return the count taken (> 0, fewer is allowed),
 * SEC_SSL_ERR_WOULD_BLOCK when nothing can be taken now, 0 or another negative value on failure. */
typedef int32_t (*sec_ssl_read_func)(void* buffer, int32_t length, int32_t flags, void* io_arg);
typedef int32_t (*sec_ssl_write_func)(const void* buffer, int32_t length, int32_t flags,
                                      void* io_arg);

/* The client's alert function: called for each received alert with its level byte (1 warning,
 * 2 fatal), its description byte and the connection's alert argument; its result is ignored. */
typedef int32_t (*sec_ssl_alert_func)(struct sec_ssl_conn_rec* ssl, int level, int description,
                                      void* alert_arg);

struct sec_ssl_cert_verify_info;

/* The client's certificate-verify function: above 0 accepts the chain, 0 or below rejects it.
 * The info record and its chain copies live only for the duration of the call. */
typedef int (*sec_ssl_cert_verify_func)(struct sec_ssl_cert_verify_info* info, void* arg);

/* OpenSSL's password-callback form: fill `buffer` (room `size`), return the password length. */
typedef int (*sec_ssl_passwd_func)(char* buffer, int size, int rwflag, void* userdata);

/* One TLS context. */
typedef struct sec_ssl_ctx_rec {
  struct ssl_ctx_st* ctx; /* the OpenSSL SSL_CTX, owned */
  uint32_t side;          /* SEC_SSL_SIDE_CLIENT or SEC_SSL_SIDE_SERVER */
  uint16_t new_ssl_flags; /* stored by sec_ssl_ctx_set_new_ssl_option; not read */
  sec_ssl_peer_id peer;   /* identity copied into each new connection */
  uint8_t peer_buf[SEC_SSL_PEER_ID_MAX];
  sec_ssl_read_func read_callback;
  sec_ssl_write_func write_callback;
  void* io_arg;
  sec_ssl_alert_func alert_func;
  void* alert_arg;
  sec_ssl_cert_verify_func cert_verify_cb;
  void* cert_verify_arg;
  sec_ssl_passwd_func default_passwd_cb;
  void* default_passwd_cb_userdata;
  uint32_t sdcard_cert; /* 1: trust the removable-storage CA directory too */
} sec_ssl_ctx_rec;

/* One TLS connection. */
typedef struct sec_ssl_conn_rec {
  sec_ssl_ctx_rec* ctx; /* the owning context, not owned */
  struct ssl_st* conn;  /* the OpenSSL SSL object, owned (and its two BIOs) */
  sec_ssl_peer_id peer; /* copy of the context's identity */
  uint8_t peer_buf[SEC_SSL_PEER_ID_MAX];
  void* io_arg;
  sec_ssl_cert peer_cert; /* cached DER of the peer certificate, owned; len 0: not cached */
  void* alert_arg;
  uint32_t client_auth_disabled;
  uint8_t certreq_ctype_num;
  uint8_t certreq_ctypes[SEC_SSL_MAX_CERTREQ_CTYPES];
  uint8_t auth_name_num;
  sec_ssl_auth_name auth_names[SEC_SSL_MAX_AUTH_NAMES]; /* buffers owned */
  uint8_t resume;                                       /* SEC_SSL_RESUME_* */
  uint32_t last_error; /* 1 after a read or write with a null buffer */
  uint32_t cert_warnings[SEC_SSL_MAX_VERIFY_DEPTH];
  int32_t cert_errors[SEC_SSL_MAX_VERIFY_DEPTH];
  char* peer_cname; /* expected peer host name, owned; NULL: no host-name check */
} sec_ssl_conn_rec;

/* What the client's certificate-verify function receives. `chain` is every certificate of the
 * chain OpenSSL built, beyond depth 9 too; `warnings` the connection's words of depths 0 to 9 (0
 * past the chain's end). `status` sums them up: SEC_SSL_STATUS_NO_PEER_CERT when the peer sent no
 * certificate (the chain is empty); else SEC_SSL_STATUS_UNKNOWN_ISSUER when some word is exactly
 * SEC_SSL_WARN_UNKNOWN_ISSUER; else SEC_SSL_STATUS_CERT_WARNING when OpenSSL's last error is a
 * validity, date-field or revocation error or some word is not 0; else that last error (an
 * X509_V_ERR_* code without a bit, such as UNABLE_TO_GET_ISSUER_CERT_LOCALLY), 0 when OpenSSL
 * found nothing. */
typedef struct sec_ssl_cert_verify_info {
  sec_ssl_conn_rec* ssl;
  sec_ssl_cert** chain; /* peer certificate first, closed by NULL */
  uint32_t warnings[SEC_SSL_MAX_VERIFY_DEPTH];
  uint32_t status;
} sec_ssl_cert_verify_info;

/* One cached session, in a list from newest to oldest. */
typedef struct ssl_session_entry {
  uint32_t key_len;
  uint8_t* key;                   /* own copy of the key, owned */
  struct ssl_session_st* session; /* one counted reference, owned */
  uint32_t stored_at;             /* seconds since 1970 when stored */
  struct ssl_session_entry* next; /* the next older entry */
} ssl_session_entry;

/* The session cache: at most 2 entries, each good for 86400 seconds. */
typedef struct ssl_session_db {
  ssl_session_entry* first;
  uint32_t count;
} ssl_session_db;

#define SSL_SESSION_DB_CAPACITY 2u
#define SSL_SESSION_LIFETIME 86400u

/* TLS 1.3 tickets kept beside the entries (see sec_ssl_ctx_set_tls13): the newest 4 of a peer,
 * for the 2 peers whose tickets came last. */
#define SEC_SSL_TICKETS_PER_PEER 4u
#define SEC_SSL_TICKET_PEERS 2u

/* ---- Frame ---- */

/* ssl_lib_init creates the adapter's mutex handle (never taken), stores and returns it. */
TESSRA_API kal_mutexid ssl_lib_init(void);

/* sec_ssl_register puts `rec` (whose conn is set) into the lowest free registry slot and returns
 * the slot, 0 to 4; -1 when all 5 are taken or `rec` is NULL. The registry does not own `rec`.
 * sec_ssl_new and sec_ssl_free register and unregister their connections themselves. */
TESSRA_API int32_t sec_ssl_register(sec_ssl_conn_rec* rec);

/* sec_ssl_unregister clears the slot holding `rec` and returns it; -1 when no slot holds it. */
TESSRA_API int32_t sec_ssl_unregister(sec_ssl_conn_rec* rec);

/* sec_ssl_find_by_ssl returns the registered connection whose conn is `ssl` (borrowed), or NULL.
 */
TESSRA_API sec_ssl_conn_rec* sec_ssl_find_by_ssl(const struct ssl_st* ssl);

/* sec_ssl_malloc returns `size` uncleared bytes from OpenSSL's allocator, or NULL; release them
 * with sec_ssl_mfree. */
TESSRA_API void* sec_ssl_malloc(uint32_t size);

/* sec_ssl_mfree releases memory of sec_ssl_malloc (NULL is ignored). */
TESSRA_API void sec_ssl_mfree(void* ptr);

/* ---- Contexts ---- */

/* Method handles. The SSLv2 and SSLv3 ones return NULL (those protocols are not built), which
 * sec_ssl_ctx_new refuses. The sec_sslv23_* methods (and their sec_tlsv1_sslv3_* names) negotiate
 * among the versions the context's policy allows; the sec_tlsv1_* methods speak TLS 1.0 alone,
 * whatever the policy. A context of sec_sslv23_client_method or sec_tlsv1_client_method is a
 * client context; any other method makes a server context. */
TESSRA_API const struct ssl_method_st* sec_sslv2_client_method(void);
TESSRA_API const struct ssl_method_st* sec_sslv3_client_method(void);
TESSRA_API const struct ssl_method_st* sec_tlsv1_client_method(void);
TESSRA_API const struct ssl_method_st* sec_sslv23_client_method(void);
TESSRA_API const struct ssl_method_st* sec_tlsv1_sslv3_client_method(void);
TESSRA_API const struct ssl_method_st* sec_sslv2_server_method(void);
TESSRA_API const struct ssl_method_st* sec_sslv3_server_method(void);
TESSRA_API const struct ssl_method_st* sec_tlsv1_server_method(void);
TESSRA_API const struct ssl_method_st* sec_sslv23_server_method(void);
TESSRA_API const struct ssl_method_st* sec_tlsv1_sslv3_server_method(void);

/* sec_ssl_ctx_new returns a new context (free it with sec_ssl_ctx_free) for `method`, or NULL
 * (a NULL method, or OpenSSL or the allocator failed). `tls_version` is the version policy, the
 * same on OpenSSL 3.0 and 3.5:
 * - 1: TLS 1.0 and 1.1;
 * - 2: TLS 1.0, 1.1 and 1.2;
 * - any other value (0 included): TLS 1.0 and 1.2. OpenSSL cannot leave out a version in the
 *   middle, so a client offers TLS 1.0 to 1.2 and refuses a server that picks TLS 1.1 (the
 *   handshake fails with SEC_SSL_ERR_OPENSSL and a verify result of X509_V_OK; a cached TLS 1.1
 *   session is dropped, not offered); a server answers a client whose highest version is
 *   TLS 1.1 with TLS 1.0.
 * TLS 1.3 is not negotiated unless sec_ssl_ctx_set_tls13 turns it on; SSLv2 and SSLv3 do not
 * exist. TLS 1.0 and 1.1 run at OpenSSL's
 * security level 0 (as OpenSSL 3 needs for them at all), TLS 1.2 at the engine's default level
 * (2 for Debian's 3.0 and for 3.5): a 1024-bit RSA key or a SHA-1 signature passes under TLS 1.0
 * and is refused under TLS 1.2. `sdcard_cert` non-zero also trusts the removable-storage CA
 * directory (sec_ssl_ctx_load_verify_locations). The first call creates the session cache and
 * initialises OpenSSL, which reads no configuration file. */
TESSRA_API sec_ssl_ctx_rec* sec_ssl_ctx_new(const struct ssl_method_st* method, int32_t tls_version,
                                            int32_t sdcard_cert);

/* sec_ssl_ctx_set_tls13 with `on` non-zero lets the context negotiate TLS 1.3 on top of its
 * version policy; 0 takes it back to the policy alone. Call it after sec_ssl_ctx_new and before
 * the context makes connections. The lowest version stays the policy's, and so does every version
 * the policy refuses:
 * - 1: TLS 1.0, 1.1 and 1.3. OpenSSL cannot leave TLS 1.2 out in the middle, so a client offers
 *   TLS 1.0 to 1.3 and refuses a server that picks TLS 1.2 (SEC_SSL_ERR_OPENSSL, verify result
 *   X509_V_OK), and drops a cached TLS 1.2 session instead of offering it; a server answers a
 *   client whose highest version is TLS 1.2 with TLS 1.1;
 * - 2: TLS 1.0 to 1.3;
 * - any other value: TLS 1.0, 1.2 and 1.3, with TLS 1.1 refused as without TLS 1.3.
 * TLS 1.3 runs at the engine's default security level, with OpenSSL's default groups (3.5 offers
 * the hybrid X25519MLKEM768 first, a ClientHello of about 1.5 KiB) and TLS 1.3 suites, whatever
 * cipher list the context has (that list chooses among the TLS 1.2 and older suites only).
 *
 * Sessions of TLS 1.3 are resumed from tickets that the server sends after the handshake; they
 * reach the client during whichever call reads records next (sec_ssl_read, sec_ssl_shutdown, a
 * later handshake step), so a connection that reads nothing after its handshake stores none.
 * Each ticket is stored in the process-wide session cache under the connection's peer identity
 * (sec_ssl_ctx_set_new_ssl_option) when it arrives; the cache keeps the newest
 * SEC_SSL_TICKETS_PER_PEER tickets of a peer, for the SEC_SSL_TICKET_PEERS peers whose tickets
 * came last. sec_ssl_connect with `is_reuse` non-zero on a context with TLS 1.3 takes the newest
 * ticket of its peer out of the cache and offers it (before a TLS 1.2 entry of the same peer),
 * so that no ticket is offered twice; a ticket past the lifetime the server gave it, or stored
 * more than SSL_SESSION_LIFETIME seconds ago, is dropped instead of offered. A server that
 * refuses the ticket makes the handshake a full one, whose own tickets are stored when they
 * arrive. With `is_reuse` 0 the peer's tickets are dropped, as its TLS 1.2 entry is.
 * The tickets live beside the designed entries, not in them: the ssl_session_db record, its
 * `count` and its list hold TLS 1.2 and older sessions only, and ssl_add_session_entry and
 * ssl_get_session_entry neither see nor return tickets. ssl_rm_session_entry and
 * sec_ssl_invalidate_session_entry drop every ticket of the key together with its entry
 * (SEC_SSL_OK when either was there), ssl_destroy_session_db drops every ticket of the cache. A
 * context without TLS 1.3 neither stores nor offers tickets.
 * Returns SEC_SSL_OK; SEC_ERROR_NULL_PTR for a NULL context, SEC_SSL_ERR_NO_OBJECT for one
 * without its SSL_CTX; SEC_SSL_ERR_INVALID_PARAM (nothing changed) when `on` is non-zero on a
 * context of sec_tlsv1_client_method or sec_tlsv1_server_method, which speak TLS 1.0 alone;
 * SEC_SSL_ERR_OPENSSL when OpenSSL refuses the setting. */
TESSRA_API int32_t sec_ssl_ctx_set_tls13(sec_ssl_ctx_rec* ctx, int32_t on);

/* sec_ssl_ctx_free releases the context and its SSL_CTX; its connections must be freed first.
 * The session cache is not touched. */
TESSRA_API void sec_ssl_ctx_free(sec_ssl_ctx_rec* ctx);

/* sec_ssl_ctx_set_prng returns SEC_SSL_OK for a NULL `prng` (OpenSSL's generator is used),
 * SEC_SSL_ERR_INVALID_PARAM otherwise. */
TESSRA_API int32_t sec_ssl_ctx_set_prng(sec_ssl_ctx_rec* ctx, void* prng);

/* sec_ssl_ctx_set_default_passwd_cb and _userdata hand the password callback and its argument to
 * OpenSSL and keep a copy in the context. */
TESSRA_API void sec_ssl_ctx_set_default_passwd_cb(sec_ssl_ctx_rec* ctx, sec_ssl_passwd_func cb);
TESSRA_API void sec_ssl_ctx_set_default_passwd_cb_userdata(sec_ssl_ctx_rec* ctx, void* userdata);

/* sec_ssl_ctx_set_client_auth_modes checks the list of modes closed by 255 (client contexts 0 or
 * 2, server contexts 1 or 3) and, on a server context, asks clients for a certificate; a client
 * context is left as it is. Returns SEC_SSL_OK, SEC_SSL_ERR_INVALID_PARAM for a mode above 3,
 * SEC_SSL_ERR_BAD_SIDE for a mode of the other side, SEC_SSL_ERR_NO_AUTH_MODES for an empty list
 * (the first bad mode ends the call, nothing changed), SEC_ERROR_NULL_PTR for a NULL list. */
TESSRA_API int32_t sec_ssl_ctx_set_client_auth_modes(sec_ssl_ctx_rec* ctx, const uint32_t* modes);

/* sec_ssl_ctx_set_io_funcs stores the transport functions (NULL allowed; a connect then fails with
 * SEC_ERROR_SSL_NULL_CB) and returns SEC_SSL_OK. They are looked up at every transport call. */
TESSRA_API int32_t sec_ssl_ctx_set_io_funcs(sec_ssl_ctx_rec* ctx, sec_ssl_read_func read_callback,
                                            sec_ssl_write_func write_callback);

/* sec_ssl_ctx_set_alert_func installs the info callback and stores the client's alert function. */
TESSRA_API void sec_ssl_ctx_set_alert_func(sec_ssl_ctx_rec* ctx, sec_ssl_alert_func func);

/* sec_ssl_ctx_set_cert_verify_callback stores the client's certificate-verify function and its
 * argument (NULL: none). Without one, the adapter decides: a chain is refused when a problem was
 * recorded at any of the depths 0 to 9, when OpenSSL found one deeper, when the host name does
 * not match (verify result X509_V_ERR_APPLICATION_VERIFICATION) and when the peer sent no
 * certificate (X509_V_ERR_CERT_REJECTED). With one, the function alone decides, once per
 * handshake, the peer without a certificate included: above 0 accepts the chain whatever was
 * found, a wrong host name included (the verify result reads X509_V_OK); 0 or below refuses it
 * (the verify result is the first error recorded from depth 0 up, or
 * X509_V_ERR_APPLICATION_VERIFICATION when there is none). */
TESSRA_API void sec_ssl_ctx_set_cert_verify_callback(sec_ssl_ctx_rec* ctx,
                                                     sec_ssl_cert_verify_func cb, void* arg);

/* sec_ssl_ctx_set_new_ssl_option sets what each later sec_ssl_new copies into its connection:
 * the peer identity, io_arg and alert_arg; `flags` is stored, `unused1` and `unused2` are not
 * read. The identity is the key of the connection's session in the cache (make one with
 * sec_ssl_make_peer_identity). `length` is stored in any case; the `length` bytes at `identity`
 * (at most SEC_SSL_PEER_ID_MAX) are copied only when both are non-zero, otherwise the bytes
 * stored before stay: length 0 means no caching for later connections, while a NULL identity
 * with a non-zero length keeps the earlier bytes under the new length. Threads that make
 * connections from one context hold a lock around this call and sec_ssl_new (see the top of
 * this header). Returns SEC_SSL_OK, or SEC_SSL_ERR_INVALID_PARAM (nothing changed) for an
 * identity longer than SEC_SSL_PEER_ID_MAX bytes. */
TESSRA_API int32_t sec_ssl_ctx_set_new_ssl_option(sec_ssl_ctx_rec* ctx, int32_t unused1,
                                                  int32_t unused2, uint16_t flags, uint32_t length,
                                                  const uint8_t* identity, void* io_arg,
                                                  void* alert_arg);

/* ---- Callback transport ---- */

/* sec_ssl_generic_read_bio_callback and _write_ call the transport function of the connection
 * registered for `ssl` and return its result; -1 when no connection or function is there. */
TESSRA_API int32_t sec_ssl_generic_read_bio_callback(struct ssl_st* ssl, void* buffer,
                                                     int32_t length);
TESSRA_API int32_t sec_ssl_generic_write_bio_callback(struct ssl_st* ssl, const void* buffer,
                                                      int32_t length);

/* ---- Connections ---- */

/* sec_ssl_new returns a new registered connection of `ctx` (free it with sec_ssl_free), or NULL
 * (also while SEC_SSL_MAX_CONNECTIONS connections exist in the process). The connection copies
 * the context's peer identity, io_arg and alert_arg as sec_ssl_ctx_set_new_ssl_option left them;
 * it reads the transport functions and the other callbacks from the context whenever it uses
 * them. */
TESSRA_API sec_ssl_conn_rec* sec_ssl_new(sec_ssl_ctx_rec* ctx);

/* sec_ssl_free releases the connection, its SSL object and every buffer it owns, and takes it out
 * of the registry. A connection whose handshake finished keeps its cached session resumable
 * even when it is freed without sec_ssl_shutdown. */
TESSRA_API void sec_ssl_free(sec_ssl_conn_rec* ssl);

/* sec_ssl_connect runs the client handshake. A connection with a peer identity looks it up in the
 * session cache on the first call of a handshake (not on the calls repeated after would-block):
 * with `is_reuse` non-zero a cached session is offered, with 0 the entry is dropped (on a context
 * with TLS 1.3, the peer's newest ticket comes first and leaves the cache, and 0 drops the
 * tickets too; a TLS 1.3 handshake stores nothing itself: its tickets come later, see
 * sec_ssl_ctx_set_tls13). A full
 * handshake stores its session under the identity, in place of an offered one that the server
 * did not take; a resumed one leaves the cache alone. Returns 1 when complete, OpenSSL's result
 * otherwise (ask sec_ssl_get_error), SEC_ERROR_NULL_PTR, SEC_ERROR_SSL_NULL_CB (no transport) or
 * SEC_ERROR_SSL_READ_REQUIRED (unread data). */
TESSRA_API int32_t sec_ssl_connect(sec_ssl_conn_rec* ssl, int32_t is_reuse);

/* sec_ssl_accept and sec_ssl_do_handshake run the server handshake / the pending handshake;
 * results as sec_ssl_connect. */
TESSRA_API int32_t sec_ssl_accept(sec_ssl_conn_rec* ssl);
TESSRA_API int32_t sec_ssl_do_handshake(sec_ssl_conn_rec* ssl);

/* sec_ssl_renegotiate marks the connection for a new handshake; returns OpenSSL's result. A TLS
 * 1.3 connection has no renegotiation: SEC_SSL_ERR_INVALID_PARAM, nothing marked, and the
 * connection goes on as it was (a KeyUpdate of the server needs no call: the next read answers
 * it). */
TESSRA_API int32_t sec_ssl_renegotiate(sec_ssl_conn_rec* ssl);

/* sec_ssl_session_reused returns SEC_SSL_TRUE when the handshake resumed a session, else
 * SEC_SSL_FALSE (SEC_ERROR_NULL_PTR for a bad handle). */
TESSRA_API int32_t sec_ssl_session_reused(sec_ssl_conn_rec* ssl);

/* sec_ssl_session_established returns SEC_SSL_TRUE when the handshake is finished, else
 * SEC_SSL_FALSE. */
TESSRA_API int32_t sec_ssl_session_established(sec_ssl_conn_rec* ssl);

/* sec_ssl_read reads up to `length` bytes into `buffer`; returns OpenSSL's result (the count, or
 * 0 / negative: ask sec_ssl_get_error); SEC_ERROR_NULL_PTR for a NULL buffer (and
 * last_error := 1). On a TLS 1.3 connection it also takes the records that carry no data: the
 * server's tickets (stored in the session cache, see sec_ssl_ctx_set_tls13) and KeyUpdates
 * (answered with the client's own when the server asks); a read that meets only those says
 * would-block. */
TESSRA_API int32_t sec_ssl_read(sec_ssl_conn_rec* ssl, void* buffer, int32_t length);

/* sec_ssl_write writes `length` bytes of `buffer`; results as sec_ssl_read. After a would-block
 * result, repeat the call with the same bytes (the buffer may have moved). */
TESSRA_API int32_t sec_ssl_write(sec_ssl_conn_rec* ssl, const void* buffer, int32_t length);

/* sec_ssl_want_read and sec_ssl_want_write return SEC_SSL_TRUE when OpenSSL waits to read / to
 * write, else SEC_SSL_FALSE. */
TESSRA_API int32_t sec_ssl_want_read(sec_ssl_conn_rec* ssl);
TESSRA_API int32_t sec_ssl_want_write(sec_ssl_conn_rec* ssl);

/* sec_ssl_shutdown sends close-notify; returns 1 closed both ways, 0 own close-notify sent (the
 * whole alert went to the write callback), -1 failure or would block (sec_ssl_get_error tells
 * which; call again after a would-block until 0 or 1). After the peer's close-notify the answer
 * goes from -1 to 1 once the own alert is out. */
TESSRA_API int32_t sec_ssl_shutdown(sec_ssl_conn_rec* ssl);

/* sec_ssl_get_error maps the failed result `ret` of an operation to a result code:
 * SEC_SSL_ERR_CERT_VERIFY when the peer certificate failed verification,
 * SEC_SSL_ERR_WANT_CLIENT_CERT waiting for a client certificate, SEC_SSL_ERR_BAD_KEY waiting at
 * a certificate request that the context's credentials cannot answer (a certificate without its
 * key, a key without its certificate, or a key of another certificate), SEC_SSL_ERR_WOULD_BLOCK,
 * SEC_SSL_ERR_CLOSED closed by the peer, SEC_SSL_ERR_OPENSSL failure, SEC_SSL_ERR_UNKNOWN_KIND;
 * SEC_SSL_OK for a bad handle. After SEC_SSL_ERR_WANT_CLIENT_CERT or SEC_SSL_ERR_BAD_KEY the
 * handshake (sec_ssl_connect, or sec_ssl_read in a renegotiation) waits: load a certificate and
 * its key on the context (sec_ssl_ctx_use_certificate_file, sec_ssl_ctx_use_privatekey_file) or
 * call sec_ssl_disable_client_auth, then call the same operation again. */
TESSRA_API int32_t sec_ssl_get_error(sec_ssl_conn_rec* ssl, int32_t ret);

/* sec_ssl_clear_library_error clears OpenSSL's error queue of the calling thread. */
TESSRA_API void sec_ssl_clear_library_error(void);

/* sec_ssl_log_plaintext switches the logging of application data into messages on (non-zero) or
 * off. */
TESSRA_API void sec_ssl_log_plaintext(uint32_t on);

/* sec_ssl_disable_client_auth makes the connection decline every certificate request; returns
 * SEC_SSL_TRUE, or SEC_SSL_FALSE for a bad handle. */
TESSRA_API int32_t sec_ssl_disable_client_auth(sec_ssl_conn_rec* ssl);

/* ---- Session cache ---- */

/* ssl_sess_db_last_update: exported and not used. */
TESSRA_API extern uint32_t ssl_sess_db_last_update;

/* ssl_global_session_db: the process-wide session cache, NULL until the first sec_ssl_ctx_new
 * creates it; owned by the library. A client may free it with
 * ssl_destroy_session_db(&ssl_global_session_db) (no connection may be in a handshake then); the
 * next sec_ssl_ctx_new creates a new one. */
TESSRA_API extern ssl_session_db* ssl_global_session_db;

/* ssl_create_session_db stores a new empty cache through `db` (release it with
 * ssl_destroy_session_db); returns SEC_SSL_OK, SEC_SSL_ERR_CACHE_NULL_ARG for a NULL `db`,
 * SEC_SSL_ERR_CACHE_NO_MEMORY out of memory (NULL stored). */
TESSRA_API int32_t ssl_create_session_db(ssl_session_db** db);

/* ssl_destroy_session_db frees every entry and the cache, stores NULL; returns SEC_SSL_OK, or
 * SEC_SSL_ERR_CACHE_NULL_ARG for a NULL argument or cache. */
TESSRA_API int32_t ssl_destroy_session_db(ssl_session_db** db);

/* ssl_add_session_entry stores `session` (the entry takes over the caller's reference) under a copy
 * of the key, evicting the oldest entry first when the cache is full (so that running out of
 * memory leaves the cache one entry shorter). Returns SEC_SSL_OK,
 * SEC_SSL_ERR_CACHE_NULL_ARG for a NULL argument (the reference stays the caller's),
 * SEC_SSL_ERR_CACHE_NO_MEMORY out of memory (the reference stays the caller's). */
TESSRA_API int32_t ssl_add_session_entry(const uint8_t* key, uint32_t key_len,
                                         struct ssl_session_st* session, ssl_session_db* db);

/* ssl_rm_session_entry frees the newest entry of the key; returns SEC_SSL_OK,
 * SEC_SSL_ERR_CACHE_NULL_ARG for a NULL cache or key, SEC_SSL_ERR_NO_SESSION_ENTRY when no entry
 * has the key. */
TESSRA_API int32_t ssl_rm_session_entry(const uint8_t* key, uint32_t key_len, ssl_session_db* db);

/* ssl_get_session_entry returns the session of the key (borrowed: the entry keeps it), or NULL;
 * an expired entry is removed and gives NULL. */
TESSRA_API struct ssl_session_st* ssl_get_session_entry(const uint8_t* key, uint32_t key_len,
                                                        ssl_session_db* db);

/* sec_ssl_invalidate_session_entry removes the cache entry of the connection's peer identity:
 * SEC_SSL_OK removed, SEC_SSL_ERR_CACHE_NULL_ARG no identity or no cache,
 * SEC_SSL_ERR_NO_SESSION_ENTRY no entry, SEC_ERROR_NULL_PTR a NULL handle. */
TESSRA_API int32_t sec_ssl_invalidate_session_entry(sec_ssl_conn_rec* ssl);

/* ---- Results and warning bits as text; peer identities ---- */

/* sec_ssl_result_name returns the macro name of a result code of this header ("SEC_SSL_OK",
 * "SEC_ERROR_NULL_PTR", ...), and "unknown" for any other value. A value with several names gives
 * one of them: 0 "SEC_SSL_OK" (also SEC_SSL_FALSE), 1 "SEC_SSL_ERR_NO_OBJECT" (also SEC_SSL_TRUE
 * and SEC_SSL_ERR_CACHE_NULL_ARG), 4126 "SEC_SSL_STATUS_NO_PEER_CERT" (also
 * SEC_SSL_ERR_NO_CA_NAMES). A static string, never NULL; nothing is traced. */
TESSRA_API const char* sec_ssl_result_name(int32_t code);

/* sec_ssl_result_text returns what a result code means, in a few words ("an empty CA file",
 * ...), and "unknown" for a value that is no result code. A static string, never NULL. */
TESSRA_API const char* sec_ssl_result_text(int32_t code);

/* sec_ssl_warning_name returns the macro name of one warning bit ("SEC_SSL_WARN_VALIDITY", ...),
 * and "unknown" for any other value: 0, a word of several bits, a bit without a name. A static
 * string, never NULL. */
TESSRA_API const char* sec_ssl_warning_name(uint32_t bit);

/* sec_ssl_make_peer_identity writes a peer identity for sec_ssl_ctx_set_new_ssl_option into the
 * caller's `identity` (SEC_SSL_PEER_ID_MAX bytes): the SHA-256 digest of the host, the port and
 * the server name, each taken with its length (a 4-byte big-endian length and the bytes; the port
 * as its two big-endian bytes; a NULL server name as the length 0xFFFFFFFF alone), so that no two
 * different triples give the same identity by running into each other ("ab", "c" and "a", "bc"
 * differ). `host` is what the
 * transport connects to (a name or an address literal, compared byte for byte: "127.0.0.1" and
 * "localhost" give different identities); `server_name` is the name that the certificate must
 * carry (sec_ssl_check_peer_cert_cname). A NULL `server_name` stands for a connection without a
 * host-name check and gives an identity of its own, different from that of every name, "" and
 * `host` included. The identity depends on these three values alone: a client whose trust anchors
 * or client certificate change must make its sessions unreachable (another identity, or
 * sec_ssl_invalidate_session_entry), or a new connection may resume a session verified under the
 * old ones. Nothing is looked up. Returns SEC_SSL_OK; SEC_ERROR_NULL_PTR for a NULL `host` or
 * `identity`; SEC_SSL_ERR_INVALID_PARAM for a text of 2^32 - 1 bytes or more; SEC_SSL_ERR_OPENSSL
 * when OpenSSL cannot compute the digest. Nothing is written on failure. */
TESSRA_API int32_t sec_ssl_make_peer_identity(const char* host, uint16_t port,
                                              const char* server_name,
                                              uint8_t identity[SEC_SSL_PEER_ID_MAX]);

/* ---- OpenSSL callbacks: verification, client certificate, info ---- */

/* sec_ssl_log_peer_cert_warnings is the verify callback: logs the certificate, checks the host
 * name at depth 0, records the problem per depth (see the warning bits above); returns 1, or 0
 * when out of memory or when `store` belongs to no registered connection. */
TESSRA_API int sec_ssl_log_peer_cert_warnings(int preverify_ok, struct x509_store_ctx_st* store);

/* sec_ssl_generic_cert_verify is the chain verification; `arg` is the sec_ssl_ctx_rec. Above 0
 * accepts the chain. */
TESSRA_API int sec_ssl_generic_cert_verify(struct x509_store_ctx_st* store, void* arg);

/* sec_ssl_client_cert_cb stores the server's certificate request and answers OpenSSL from the
 * credentials the connection's context holds at that moment: 1 with references of its
 * certificate and key in *x509 and *pkey (the certificate's chain certificates go to the
 * connection too), -1 (suspend: SEC_SSL_ERR_WANT_CLIENT_CERT) when the context holds neither, -1
 * with SEC_SSL_ERR_BAD_KEY from sec_ssl_get_error when what it holds cannot be used, and 0 once
 * client authentication is disabled or for an SSL of no connection. Called without x509 or pkey
 * it only stores the request and returns -1. */
TESSRA_API int sec_ssl_client_cert_cb(struct ssl_st* ssl, struct x509_st** x509,
                                      struct evp_pkey_st** pkey);

/* sec_ssl_info_dispatch_callback logs a state change and forwards received alerts. */
TESSRA_API void sec_ssl_info_dispatch_callback(const struct ssl_st* ssl, int where, int ret);

/* dump_certificate_info logs the certificate under check. */
TESSRA_API void dump_certificate_info(int preverify_ok, struct x509_store_ctx_st* store);

/* get_x509_err_string returns the constant name of a verification error ("OK", "UNKNOWN", ...). */
TESSRA_API const char* get_x509_err_string(int code);

/* dump_ssl_info logs one info-callback event. */
TESSRA_API void dump_ssl_info(const struct ssl_st* ssl, int where, int ret);

/* get_ssl_info_where_string returns the constant name of an info-callback `where` value. */
TESSRA_API const char* get_ssl_info_where_string(int where);

TESSRA_END_DECLS

#endif /* SEC_SSL_H */
