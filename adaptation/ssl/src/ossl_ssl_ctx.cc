// SPDX-License-Identifier: Apache-2.0
// TLS contexts: the method handles, the one-time global initialisation, context creation with
// its version policy and verification hooks, the setters, and the adapter's BIO type.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "qel_sync.h"
#include "sec_ssl.h"

namespace tessra::ssl {

namespace {

// Version policies of sec_ssl_ctx_new, by its tls_version argument.
struct VersionPolicy {
  uint64_t options;  // added to the context
  int min_version;
  int max_version;
  // A version between the enabled ones that OpenSSL would negotiate and the policy refuses
  // (0: none), without and with TLS 1.3 (sec_ssl_ctx_set_tls13).
  int refused;
  int refused_with_tls13;
  // The options that TLS 1.3 takes away: its own switch, and a version below it that would
  // otherwise cut the range off under it.
  uint64_t cleared_for_tls13;
};

// TLS 1.3 is capped off: no policy of the interface lists it, sec_ssl_ctx_set_tls13 adds it.
// Every policy enables TLS 1.0, which OpenSSL 3 negotiates only at security level 0 (see
// security_by_version). OpenSSL cannot switch off a version in the middle (SSL_OP_NO_TLSv1_1
// would switch off TLS 1.2 too), so such a version stays negotiable and a peer that picks it is
// refused during the handshake.
constexpr VersionPolicy kTls10And11{SSL_OP_NO_SSLv2 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3,
                                    TLS1_VERSION,
                                    TLS1_1_VERSION,
                                    0,
                                    TLS1_2_VERSION,
                                    SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3};
constexpr VersionPolicy kTls10To12{
    SSL_OP_NO_SSLv2 | SSL_OP_NO_TLSv1_3, TLS1_VERSION, TLS1_2_VERSION, 0, 0, SSL_OP_NO_TLSv1_3};
constexpr VersionPolicy kTls10And12{SSL_OP_NO_SSLv2 | SSL_OP_NO_TLSv1_3,
                                    TLS1_VERSION,
                                    TLS1_2_VERSION,
                                    TLS1_1_VERSION,
                                    TLS1_1_VERSION,
                                    SSL_OP_NO_TLSv1_3};

const VersionPolicy& policy_for(int32_t tls_version) {
  switch (tls_version) {
    case 1:
      return kTls10And11;
    case 2:
      return kTls10To12;
    default:
      return kTls10And12;
  }
}

// Index of the ex-data slot of an SSL_CTX that names its policy. The TLS 1.0 and 1.2 policy sets
// it when the context is made, the others when TLS 1.3 is turned on; a context without it has
// one of the policies that refuse nothing, told apart by their options.
int policy_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const VersionPolicy& context_policy(const SSL_CTX* ctx) {
  const auto* policy = static_cast<const VersionPolicy*>(SSL_CTX_get_ex_data(ctx, policy_index()));
  if (policy != nullptr) return *policy;
  return (SSL_CTX_get_options(ctx) & SSL_OP_NO_TLSv1_2) != 0 ? kTls10And11 : kTls10To12;
}

bool tls13_on(const SSL_CTX* ctx) {
  return SSL_CTX_get_max_proto_version(const_cast<SSL_CTX*>(ctx)) == TLS1_3_VERSION;
}

// The version that the context refuses although OpenSSL would negotiate it, 0 for none.
int refused_version(const SSL_CTX* ctx) {
  if (SSL_CTX_get_ex_data(ctx, policy_index()) == nullptr) return 0;
  const VersionPolicy& policy = context_policy(ctx);
  return tls13_on(ctx) ? policy.refused_with_tls13 : policy.refused;
}

// ---- Security level by negotiated version ----
//
// OpenSSL 3 negotiates TLS 1.0 and 1.1 only at security level 0, while TLS 1.2 runs at the
// compiled default level. The context keeps the default level; this callback answers with the
// level-0 rules ("everything goes", but no ephemeral DH below 80 bits of security) once a
// connection has settled on TLS 1.0 or 1.1, and with OpenSSL's own rules otherwise, so that keys,
// signatures and certificates are held to the default level under TLS 1.2. Cipher suites are
// offered before the version is known, so the offer follows the level-0 rules; the suite that
// the peers share or the server picked is checked at the negotiated version, so that a weak
// suite never runs under TLS 1.2. Checks of a context's own settings are made before any
// connection and so before any version is known; they follow the level-0 rules too: a context
// may hold a certificate that only its TLS 1.0 peers accept. Versions themselves are the
// policy's to decide (its lowest and highest): OpenSSL 3.5's rules refuse TLS 1.0 and 1.1 above
// level 0 before any version is known, which 3.0's did not.

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

// OpenSSL's own rules, taken from the first context made (every context starts with them).
std::atomic<SecurityCallback> g_default_security{nullptr};

bool legacy_version(const SSL* ssl) {
  const int version = SSL_version(ssl);
  return version == TLS1_VERSION || version == TLS1_1_VERSION;
}

// The level-0 answer.
int security_level0(int op, int bits) { return !(op == SSL_SECOP_TMP_DH && bits < 80); }

// OpenSSL calls the callback some two hundred times in every handshake, mostly for checks whose
// answer needs no look at the connection, so the callback decides in as few steps as it can:
// - the offer of a cipher suite and every version check take the level-0 answer (yes) at once;
// - the checks that only hold a strength in bits (of a group, a signature algorithm, a key or a
//   digest) to the security level's minimum are OpenSSL's default rules, made here: the minimum
//   of the connection's level, and the same answer;
// - any other check is OpenSSL's own callback's.
// A check that those rules refuse is looked at again only then: a connection that settled on
// TLS 1.0 or 1.1 takes the level-0 answer (its rules accept whatever the default rules accept).

// The minimum strength in bits of each security level, as OpenSSL's default rules have it (level
// 0 holds nothing to a minimum).
constexpr int kLevelMinimumBits[] = {INT_MIN, 80, 112, 128, 192, 256};
constexpr int kHighestLevel = static_cast<int>(std::size(kLevelMinimumBits)) - 1;

const int* level_minimum(int level) {
  return &kLevelMinimumBits[level < 0 ? 0 : level > kHighestLevel ? kHighestLevel : level];
}

// The minimum of a connection's level kept in the callback's data of each connection when it is
// made (the level it gets from its context, as OpenSSL copies it then); nullptr for an SSL
// object made elsewhere.
const int* kept_minimum(const void* ex) {
  const auto* kept = static_cast<const int*>(ex);
  const std::less<const int*> before;
  return !before(kept, std::begin(kLevelMinimumBits)) && before(kept, std::end(kLevelMinimumBits))
             ? kept
             : nullptr;
}

// The minimum of the connection's level, kept or asked of OpenSSL.
int minimum_bits(const SSL* ssl, const void* ex) {
  if (const int* kept = kept_minimum(ex); kept != nullptr) return *kept;
  return *level_minimum(SSL_get_security_level(ssl));
}

// A check that OpenSSL's rules refused: the level-0 answer for a TLS 1.0 or 1.1 connection, a
// refusal otherwise.
[[gnu::noinline, gnu::cold]] int refused_unless_legacy(const SSL* ssl, int op, int bits) {
  return legacy_version(ssl) ? security_level0(op, bits) : kCallbackFailed;
}

// The checks that only compare a strength with the level's minimum under OpenSSL's default rules:
// those of groups, signature algorithms and certificates (keys and digests, own or the peer's).
bool strength_check(int op) {
  const int kind = op & SSL_SECOP_OTHER_TYPE;
  return kind == SSL_SECOP_OTHER_SIGALG || kind == SSL_SECOP_OTHER_CURVE ||
         kind == SSL_SECOP_OTHER_CERT;
}

// Every check but the offers, the versions and the strengths that meet a kept level; out of
// line, so that those take the short way without its register saves.
[[gnu::noinline]] int security_of_check(const SSL* ssl, const SSL_CTX* ctx, int op, int bits,
                                        int nid, void* other, void* ex) {
  if (strength_check(op)) {
    if (ssl == nullptr || bits >= minimum_bits(ssl, ex)) return kCallbackOk;
    return refused_unless_legacy(ssl, op, bits);
  }
  if (ssl == nullptr) return security_level0(op, bits);
  if (op == SSL_SECOP_TMP_DH) {
    if (bits >= std::max(80, minimum_bits(ssl, ex))) return kCallbackOk;
  } else if (g_default_security.load(std::memory_order_relaxed)(ssl, ctx, op, bits, nid, other,
                                                                ex) != kCallbackFailed) {
    return kCallbackOk;
  }
  return refused_unless_legacy(ssl, op, bits);
}

int security_by_version(const SSL* ssl, const SSL_CTX* ctx, int op, int bits, int nid, void* other,
                        void* ex) {
  if (op == SSL_SECOP_CIPHER_SUPPORTED || op == SSL_SECOP_VERSION) return kCallbackOk;
  if (ssl != nullptr && strength_check(op)) {
    const int* kept = kept_minimum(ex);
    if (kept != nullptr && bits >= *kept) return kCallbackOk;
  }
  return security_of_check(ssl, ctx, op, bits, nid, other, ex);
}

// Chain verification as installed on every context: a server that picked TLS 1.1 under the
// TLS 1.0 and 1.2 policy is refused before its chain is looked at; otherwise the adapter's chain
// verification decides. The verify result stays X509_V_OK for the refusal, so that it does not
// read as a certificate problem.
int verify_chain(X509_STORE_CTX* store, void* arg) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr && !version_allowed(ssl, SSL_version(ssl))) {
    qel_agps_debug_printf(QEL_DBG_ERROR, "peer chose %s, which the version policy excludes",
                          SSL_get_version(ssl));
    return kCallbackFailed;
  }
  // OpenSSL checks the chain at the context's security level; TLS 1.0 and 1.1 run at level 0.
  if (ssl != nullptr && legacy_version(ssl)) {
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(store), 0);
  }
  return sec_ssl_generic_cert_verify(store, arg);
}

// A server whose policy refuses a version in the middle answers a client whose highest version
// is that one with the version below it, the highest that both allow, rather than settle on the
// refused one (TLS 1.1 under the TLS 1.0 and 1.2 policy; TLS 1.2 under TLS 1.0 and 1.1 with TLS
// 1.3). A client that offers TLS 1.3 to a server with TLS 1.3 gets TLS 1.3.
int cap_refused_client(SSL* ssl, int* alert, void* /*arg*/) {
  const SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  const int refused = refused_version(ctx);
  if (refused == 0) return SSL_CLIENT_HELLO_SUCCESS;
  int highest = static_cast<int>(SSL_client_hello_get0_legacy_version(ssl));
  bool offers_tls13 = false;
  const unsigned char* versions = nullptr;
  size_t versions_len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &versions, &versions_len) ==
          1 &&
      versions_len >= 1 && versions[0] + 1u <= versions_len) {
    highest = 0;
    for (size_t i = 1; i + 1 < versions_len && i + 1 <= versions[0]; i += 2) {
      const int version = (versions[i] << 8) | versions[i + 1];
      if (version == TLS1_3_VERSION) offers_tls13 = true;
      if (version <= TLS1_2_VERSION && version > highest) highest = version;
    }
  }
  if (offers_tls13 && tls13_on(ctx)) return SSL_CLIENT_HELLO_SUCCESS;
  if (highest == refused && SSL_set_max_proto_version(ssl, refused - 1) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// ---- The BIO type ----

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return kCallbackOk;
}

int bio_destroy(BIO* /*bio*/) { return kCallbackOk; }

long bio_ctrl(BIO* bio, int command, long /*larg*/, void* parg) {
  switch (command) {
    case BIO_C_SET_SSL:
      BIO_set_data(bio, parg);
      return kCallbackOk;
    case BIO_C_GET_SSL:
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return kCallbackOk;
    default:
      return kCallbackFailed;
  }
}

// What a handler answers OpenSSL when the client's function would block: OpenSSL takes only -1
// with a retry flag for "call again". Any other negative result, the client's -4 among them,
// reads as a failure to parts of it: its shutdown then reported its close-notify sent while the
// alert was still waiting for the transport.
constexpr int kBioRetry = -1;

int bio_read(BIO* bio, char* buffer, int length) {
  const int32_t r =
      sec_ssl_generic_read_bio_callback(static_cast<SSL*>(BIO_get_data(bio)), buffer, length);
  BIO_clear_retry_flags(bio);
  if (r != SEC_SSL_ERR_WOULD_BLOCK) return r;
  BIO_set_retry_read(bio);
  return kBioRetry;
}

int bio_write(BIO* bio, const char* buffer, int length) {
  const int32_t r =
      sec_ssl_generic_write_bio_callback(static_cast<SSL*>(BIO_get_data(bio)), buffer, length);
  BIO_clear_retry_flags(bio);
  if (r != SEC_SSL_ERR_WOULD_BLOCK) return r;
  BIO_set_retry_write(bio);
  return kBioRetry;
}

[[nodiscard]] BIO_METHOD* make_bio_method() {
  BIO_METHOD* method = BIO_meth_new(BIO_TYPE_MEM, "custom memory buffer");
  if (method == nullptr) return nullptr;
  if (BIO_meth_set_write(method, bio_write) != 1 || BIO_meth_set_read(method, bio_read) != 1 ||
      BIO_meth_set_ctrl(method, bio_ctrl) != 1 || BIO_meth_set_create(method, bio_create) != 1 ||
      BIO_meth_set_destroy(method, bio_destroy) != 1) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

}  // namespace

const BIO_METHOD* BIO_s_custom_mem() {
  // Made once and kept for the life of the process, as a constant method record would be.
  static BIO_METHOD* const method = make_bio_method();
  return method;
}

void keep_security_level(SSL* ssl) {
  SSL_set0_security_ex_data(ssl, const_cast<int*>(level_minimum(SSL_get_security_level(ssl))));
}

bool ensure_global_init() {
  // Under the cache's lock: threads that make their first contexts at the same moment make one
  // cache between them (the race lost the others' caches and their sessions).
  const CacheLock lock(session_cache_mutex());
  if (ssl_global_session_db != nullptr) return true;
  // Even when the cache cannot be made now, OpenSSL is set up before the context that follows:
  // left to initialise itself there, it would read its configuration file.
  static std::once_flag openssl_once;
  std::call_once(openssl_once, [] { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
  ossl_adp_RAND_seed();
  return ssl_create_session_db(&ssl_global_session_db) == SEC_SSL_OK;
}

bool version_allowed(const SSL* ssl, int version) {
  const int refused = refused_version(SSL_get_SSL_CTX(ssl));
  return refused == 0 || version != refused;
}

bool tls13_enabled(const SSL_CTX* ctx) { return tls13_on(ctx); }

bool is_client_method(const SSL_METHOD* method) {
  return method == TLS_client_method() || method == sec_tlsv1_client_method();
}

sec_ssl_ctx_rec* new_context(const SSL_METHOD* method, std::int32_t tls_version,
                             std::int32_t sdcard_cert) {
  // A cache that could not be made is tried again by the next call.
  (void)ensure_global_init();

  Owned<SSL_CTX> ssl_ctx(SSL_CTX_new(method));
  if (!ssl_ctx) {
    kal_lib_trace(TRACE_ERROR, "SSL_CTX_new() error");
    return nullptr;
  }
  auto rec = sec_alloc<sec_ssl_ctx_rec>();
  if (!rec) return nullptr;
  std::memset(rec.get(), 0, sizeof(sec_ssl_ctx_rec));

  const VersionPolicy& policy = policy_for(tls_version);
  if (policy_index() < 0 ||
      (policy.refused != 0 && SSL_CTX_set_ex_data(ssl_ctx.get(), policy_index(),
                                                  const_cast<VersionPolicy*>(&policy)) != 1)) {
    kal_lib_trace(TRACE_ERROR, "SSL_CTX_set_ex_data() error");
    return nullptr;
  }

  if (is_client_method(method)) {
    rec->side = SEC_SSL_SIDE_CLIENT;
    SSL_CTX_set_verify(ssl_ctx.get(), SSL_VERIFY_PEER, sec_ssl_log_peer_cert_warnings);
  } else {
    rec->side = SEC_SSL_SIDE_SERVER;
    SSL_CTX_set_verify(ssl_ctx.get(), SSL_VERIFY_NONE, sec_ssl_log_peer_cert_warnings);
    SSL_CTX_set_client_hello_cb(ssl_ctx.get(), cap_refused_client, nullptr);
  }
  qel_agps_debug_printf(QEL_DBG_DEBUG, "[agps] WARNING: tls_version=%d, sdcard_cert=%d\n",
                        tls_version, sdcard_cert);

  SSL_CTX_set_options(ssl_ctx.get(), policy.options);
  if (SSL_CTX_set_min_proto_version(ssl_ctx.get(), policy.min_version) != 1) {
    kal_lib_trace(TRACE_ERROR, "SSL_CTX_set_min_proto_version() error");
    return nullptr;
  }
  if (SSL_CTX_set_max_proto_version(ssl_ctx.get(), policy.max_version) != 1) {
    kal_lib_trace(TRACE_ERROR, "SSL_CTX_set_max_proto_version() error");
    return nullptr;
  }
  SecurityCallback none = nullptr;
  (void)g_default_security.compare_exchange_strong(none,
                                                   SSL_CTX_get_security_callback(ssl_ctx.get()));
  SSL_CTX_set_security_callback(ssl_ctx.get(), security_by_version);
  // A write repeated after would-block may come from a buffer that moved, with the same bytes.
  SSL_CTX_set_mode(ssl_ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  SSL_CTX_set_cert_verify_callback(ssl_ctx.get(), verify_chain, rec.get());
  SSL_CTX_set_session_cache_mode(ssl_ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  rec->sdcard_cert = sdcard_cert != 0 ? 1 : 0;
  rec->ctx = ssl_ctx.release();
  return rec.release();
}

namespace {

// set_client_auth_modes checks the modes list (ended by 255) against the context's side; a
// server context then asks for the peer's certificate.
[[nodiscard]] std::int32_t set_client_auth_modes(sec_ssl_ctx_rec* ctx, const uint32_t* modes) {
  constexpr uint32_t kEnd = 255;
  if (modes[0] == kEnd) {
    kal_lib_trace(TRACE_ERROR, "No auth modes specified");
    return SEC_SSL_ERR_NO_AUTH_MODES;
  }
  for (const uint32_t* m = modes; *m != kEnd; ++m) {
    if (*m > 3) {
      kal_lib_trace(TRACE_ERROR, "Invalid param: sec_ssl_ctx_set_client_auth_modes(%d)",
                    static_cast<int>(*m));
      return SEC_SSL_ERR_INVALID_PARAM;
    }
    const bool client_mode = *m == 0 || *m == 2;
    if ((ctx->side == SEC_SSL_SIDE_CLIENT && !client_mode) ||
        (ctx->side == SEC_SSL_SIDE_SERVER && client_mode)) {
      kal_lib_trace(TRACE_ERROR, "Bad auth mode side: %d", static_cast<int>(*m));
      return SEC_SSL_ERR_BAD_SIDE;
    }
  }
  if (ctx->side == SEC_SSL_SIDE_SERVER) {
    SSL_CTX_set_verify(ctx->ctx, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(ctx->ctx));
  }
  return SEC_SSL_OK;
}

// set_tls13 lets the context negotiate TLS 1.3 on top of its policy (`on`), or takes it back to
// the policy alone. The policy is recorded first, so that the refusal of a version in the middle
// follows the range in force.
[[nodiscard]] std::int32_t set_tls13(sec_ssl_ctx_rec* ctx, std::int32_t value) {
  const bool on = value != 0;
  SSL_CTX* ssl_ctx = ctx->ctx;
  const SSL_METHOD* method = SSL_CTX_get_ssl_method(ssl_ctx);
  const bool tls10_only =
      method == sec_tlsv1_client_method() || method == sec_tlsv1_server_method();
  if (tls10_only) {
    if (!on) return SEC_SSL_OK;
    kal_lib_trace(TRACE_ERROR, "Invalid param: sec_ssl_ctx_set_tls13(%d)", static_cast<int>(value));
    return SEC_SSL_ERR_INVALID_PARAM;
  }
  const VersionPolicy& policy = context_policy(ssl_ctx);
  if (policy_index() < 0 ||
      SSL_CTX_set_ex_data(ssl_ctx, policy_index(), const_cast<VersionPolicy*>(&policy)) != 1) {
    kal_lib_trace(TRACE_ERROR, "SSL_CTX_set_ex_data() error");
    return SEC_SSL_ERR_OPENSSL;
  }
  if (on) {
    SSL_CTX_clear_options(ssl_ctx, policy.cleared_for_tls13);
  } else {
    SSL_CTX_set_options(ssl_ctx, policy.options);
  }
  if (SSL_CTX_set_max_proto_version(ssl_ctx, on ? TLS1_3_VERSION : policy.max_version) != 1) {
    kal_lib_trace(TRACE_ERROR, "SSL_CTX_set_max_proto_version() error");
    return SEC_SSL_ERR_OPENSSL;
  }
  // TLS 1.3 tickets reach the cache when they arrive, after the handshake.
  SSL_CTX_sess_set_new_cb(ssl_ctx, on ? store_ticket : nullptr);
  return SEC_SSL_OK;
}

// set_new_ssl_option stores the defaults of new connections: peer identity, flags and callback
// arguments.
[[nodiscard]] std::int32_t set_new_ssl_option(sec_ssl_ctx_rec* ctx, uint16_t flags, uint32_t length,
                                              const uint8_t* identity, void* io_arg,
                                              void* alert_arg) {
  if (length > SEC_SSL_PEER_ID_MAX) {
    kal_lib_trace(TRACE_ERROR, "Invalid param: sec_ssl_ctx_set_new_ssl_option(%u)",
                  static_cast<unsigned>(length));
    return SEC_SSL_ERR_INVALID_PARAM;
  }
  ctx->peer.length = length;
  if (length != 0 && identity != nullptr) {
    std::memset(ctx->peer_buf, 0, sizeof ctx->peer_buf);
    std::memcpy(ctx->peer_buf, identity, length);
    ctx->peer.data = ctx->peer_buf;
  }
  ctx->io_arg = io_arg;
  ctx->new_ssl_flags = flags;
  ctx->alert_arg = alert_arg;
  return SEC_SSL_OK;
}

}  // namespace
}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

// SSLv2 and SSLv3 are not built into OpenSSL 3: their handles are NULL, which sec_ssl_ctx_new
// refuses.
const SSL_METHOD* sec_sslv2_client_method(void) { return nullptr; }
const SSL_METHOD* sec_sslv3_client_method(void) { return nullptr; }
const SSL_METHOD* sec_sslv2_server_method(void) { return nullptr; }
const SSL_METHOD* sec_sslv3_server_method(void) { return nullptr; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The TLS 1.0-only methods are deprecated in OpenSSL 3 but still built; the interface offers
// them.
const SSL_METHOD* sec_tlsv1_client_method(void) { return TLSv1_client_method(); }
const SSL_METHOD* sec_tlsv1_server_method(void) { return TLSv1_server_method(); }
#pragma GCC diagnostic pop

const SSL_METHOD* sec_sslv23_client_method(void) { return TLS_client_method(); }
const SSL_METHOD* sec_tlsv1_sslv3_client_method(void) { return sec_sslv23_client_method(); }
const SSL_METHOD* sec_sslv23_server_method(void) { return TLS_server_method(); }
const SSL_METHOD* sec_tlsv1_sslv3_server_method(void) { return sec_sslv23_server_method(); }

sec_ssl_ctx_rec* sec_ssl_ctx_new(const SSL_METHOD* method, int32_t tls_version,
                                 int32_t sdcard_cert) {
  kal_lib_trace(TRACE_FUNC, "sec_ssl_ctx_new()");
  if (method == nullptr) {
    kal_lib_trace(TRACE_ERROR, "Creating new global context with NULL method");
    return nullptr;
  }
  return tessra::ssl::new_context(method, tls_version, sdcard_cert);
}

int32_t sec_ssl_ctx_set_tls13(sec_ssl_ctx_rec* ctx, int32_t on) {
  if (const Stop stop = check_entry(ctx, {.name = "sec_ssl_ctx_set_tls13"})) return *stop;
  return tessra::ssl::set_tls13(ctx, on);
}

void sec_ssl_ctx_free(sec_ssl_ctx_rec* ctx) {
  kal_lib_trace(TRACE_FUNC, "sec_ssl_ctx_free()");
  if (ctx == nullptr) {
    kal_lib_trace(TRACE_ERROR, "Freeing NULL global context");
    return;
  }
  if (ctx->ctx == nullptr) {
    kal_lib_trace(TRACE_ERROR, "Freeing NULL ctx->ctx to global context");
    return;
  }
  SSL_CTX_free(ctx->ctx);
  sec_ssl_mfree(ctx);
}

int32_t sec_ssl_ctx_set_prng(sec_ssl_ctx_rec* ctx, void* prng) {
  if (const Stop stop = check_entry(ctx, {.name = "sec_ssl_ctx_set_prng"})) return *stop;
  return prng != nullptr ? SEC_SSL_ERR_INVALID_PARAM : SEC_SSL_OK;
}

void sec_ssl_ctx_set_default_passwd_cb(sec_ssl_ctx_rec* ctx, sec_ssl_passwd_func cb) {
  if (check_entry(ctx, {.name = "sec_ssl_ctx_set_default_passwd_cb"})) return;
  SSL_CTX_set_default_passwd_cb(ctx->ctx, cb);
  ctx->default_passwd_cb = cb;
}

void sec_ssl_ctx_set_default_passwd_cb_userdata(sec_ssl_ctx_rec* ctx, void* userdata) {
  if (check_entry(ctx, {.name = "sec_ssl_ctx_set_default_passwd_cb_userdata"})) return;
  SSL_CTX_set_default_passwd_cb_userdata(ctx->ctx, userdata);
  ctx->default_passwd_cb_userdata = userdata;
}

int32_t sec_ssl_ctx_set_client_auth_modes(sec_ssl_ctx_rec* ctx, const uint32_t* modes) {
  if (const Stop stop =
          check_entry(ctx, {.name = "sec_ssl_ctx_set_client_auth_modes"}, modes != nullptr)) {
    return *stop;
  }
  return tessra::ssl::set_client_auth_modes(ctx, modes);
}

int32_t sec_ssl_ctx_set_io_funcs(sec_ssl_ctx_rec* ctx, sec_ssl_read_func read_callback,
                                 sec_ssl_write_func write_callback) {
  if (const Stop stop = check_entry(ctx, {.name = "sec_ssl_ctx_set_io_funcs"})) return *stop;
  ctx->read_callback = read_callback;
  ctx->write_callback = write_callback;
  if (read_callback == nullptr) kal_lib_trace(TRACE_WARNING, "set IO read callback to NULL");
  if (write_callback == nullptr) kal_lib_trace(TRACE_WARNING, "set IO write callback to NULL");
  return SEC_SSL_OK;
}

void sec_ssl_ctx_set_alert_func(sec_ssl_ctx_rec* ctx, sec_ssl_alert_func func) {
  if (check_entry(ctx, {.name = "sec_ssl_ctx_set_alert_func"})) return;
  SSL_CTX_set_info_callback(ctx->ctx, sec_ssl_info_dispatch_callback);
  ctx->alert_func = func;
  if (func == nullptr) kal_lib_trace(TRACE_WARNING, "set alert callback to NULL");
}

void sec_ssl_ctx_set_cert_verify_callback(sec_ssl_ctx_rec* ctx, sec_ssl_cert_verify_func cb,
                                          void* arg) {
  if (check_entry(ctx, {.name = "sec_ssl_ctx_set_cert_verify_callback"})) return;
  ctx->cert_verify_cb = cb;
  ctx->cert_verify_arg = arg;
  if (cb == nullptr) kal_lib_trace(TRACE_WARNING, "Set cert verify callback to NULL");
}

int32_t sec_ssl_ctx_set_new_ssl_option(sec_ssl_ctx_rec* ctx, int32_t /*unused1*/,
                                       int32_t /*unused2*/, uint16_t flags, uint32_t length,
                                       const uint8_t* identity, void* io_arg, void* alert_arg) {
  if (const Stop stop = check_entry(ctx, {.name = "sec_ssl_ctx_set_new_ssl_option"})) return *stop;
  return tessra::ssl::set_new_ssl_option(ctx, flags, length, identity, io_arg, alert_arg);
}

}  // extern "C"
