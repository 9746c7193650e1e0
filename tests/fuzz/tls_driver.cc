// SPDX-License-Identifier: Apache-2.0
// Suppressed: RAND_set_rand_method is the one way to swap the generator that libssl, the key
// generation of the providers and RAND_bytes all draw from.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tls_driver.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "ossl_ssl_internal.h"
#include "sec_ssl_config.h"

namespace tessra::fuzz {

// ---- Fixed randomness ----

namespace {

// One counter per stream, indexed by g_stream. Separate counters keep the number of server draws
// from shifting the bytes the client gets, which a replay without that server depends on.
uint64_t g_stream_state[2];
int g_stream = 0;

// The stored state moves by one fixed increment per call and the mixing works on a copy, so a
// value depends only on the stream's start and on how many draws came before it.
uint64_t next_random() {
  // splitmix64: a fixed, well-mixed sequence per stream.
  uint64_t z = (g_stream_state[g_stream] += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Each output byte costs one generator step and takes its top 8 bits. Two requests for 16 bytes
// therefore give the same bytes as one request for 32, and a request for 0 bytes leaves the stream
// untouched.
int fixed_bytes(unsigned char* out, int num) {
  for (int i = 0; i < num; ++i) out[i] = static_cast<unsigned char>(next_random() >> 56);
  return 1;
}
// Seeding and adding entropy report success but drop their input, since mixing it in would make
// the output differ between runs.
int fixed_seed(const void*, int) { return 1; }
int fixed_add(const void*, int, double) { return 1; }
int fixed_status() { return 1; }

// Both byte-producing slots, the strong and the pseudo-random one, share fixed_bytes, so it makes
// no difference to the stream which of them a caller uses.
RAND_METHOD g_fixed_method = {fixed_seed, fixed_bytes, nullptr,
                              fixed_add,  fixed_bytes, fixed_status};

}  // namespace

void install_fixed_random() {
  // The static initializer sets the method once per process, while the reset below runs on every
  // call, so each new Driver starts from the same stream positions.
  static const bool done = [] {
    if (RAND_set_rand_method(&g_fixed_method) != 1)
      fail("RAND_set_rand_method", __FILE__, __LINE__);
    return true;
  }();
  (void)done;
  reset_fixed_random();
}

// This also selects the client stream, so a ServerDraws alive during the call loses its effect.
void reset_fixed_random() {
  g_stream_state[0] = 0x7E55AC11E47ull;
  g_stream_state[1] = 0x5E4BE4ull;
  g_stream = 0;
}

// The destructor goes back to stream 0 instead of restoring the earlier value, so these objects
// must not be nested: the end of an inner one would put the rest of the outer scope on the client
// stream.
ServerDraws::ServerDraws() { g_stream = 1; }
ServerDraws::~ServerDraws() { g_stream = 0; }

// ---- Script chunks ----

void append_chunk(std::string* script, uint8_t tag, const std::string& bytes) {
  // The length field has 16 bits, so longer input is cut to 65535 bytes. Header and payload use
  // the same cut length, which keeps the next chunk aligned. A 300-byte chunk gets the length
  // bytes 0x01 0x2C.
  const std::size_t len = std::min<std::size_t>(bytes.size(), 0xFFFF);
  script->push_back(static_cast<char>(tag));
  script->push_back(static_cast<char>(len >> 8));
  script->push_back(static_cast<char>(len & 0xFF));
  script->append(bytes, 0, len);
}

uint8_t Options::byte() const {
  return static_cast<uint8_t>((context & 3) | (verify_callback ? 4 : 0) | (small_reads ? 8 : 0) |
                              (tls13 ? 16 : 0));
}

Options Options::from(uint8_t byte) {
  Options o;
  o.context = byte & 3;
  o.verify_callback = (byte & 4) != 0;
  o.small_reads = (byte & 8) != 0;
  o.tls13 = (byte & 16) != 0;
  return o;
}

// ---- Contexts, made once per process ----

namespace {

// The key under which sessions are cached and looked up. It stays the same whatever host a Driver
// is given, so a later connection of the same script finds the session of an earlier one. Uses
// pass sizeof minus 1, 13 bytes, to leave out the terminating zero.
constexpr char kIdentity[] = "localhost:443";

sec_ssl_ctx_rec* make_context(unsigned kind) {
  const int32_t policy[] = {2, 1, 3, 2};
  sec_ssl_ctx_rec* ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), policy[kind & 3], 0);
  FUZZ_CHECK(ctx != nullptr);
  FUZZ_CHECK(sec_ssl_ctx_load_verify_locations(ctx, fixture("root.pem").c_str(), nullptr) == 0);
  if ((kind & 3) == 3) {
    const uint32_t ids[] = {SEC_SSL_CIPHER_AES128_SHA, SEC_SSL_CIPHER_AES256_SHA};
    FUZZ_CHECK(sec_ssl_ctx_set_cipher_list(ctx, ids, 2) == 1);
  }
  if ((kind & 8) != 0) FUZZ_CHECK(sec_ssl_ctx_set_tls13(ctx, 1) == 0);
  return ctx;
}

sec_ssl_ctx_rec* context_for(Options o, sec_ssl_cert_verify_func verify) {
  static sec_ssl_ctx_rec* contexts[16] = {};
  const unsigned kind = o.context | (o.verify_callback ? 4u : 0u) | (o.tls13 ? 8u : 0u);
  if (contexts[kind] == nullptr) {
    contexts[kind] = make_context(kind);
    if (o.verify_callback) sec_ssl_ctx_set_cert_verify_callback(contexts[kind], verify, nullptr);
  }
  return contexts[kind];
}

// The closed set of error codes the adapter may report. check_failure treats a code outside it as
// a finding, so a new adapter error has to be added here as well.
bool documented_error(int32_t code) {
  switch (code) {
    case SEC_SSL_ERR_CERT_VERIFY:
    case SEC_SSL_ERR_WANT_CLIENT_CERT:
    case SEC_SSL_ERR_WOULD_BLOCK:
    case SEC_SSL_ERR_CLOSED:
    case SEC_SSL_ERR_OPENSSL:
    case SEC_SSL_ERR_UNKNOWN_KIND:
      return true;
    default:
      return false;
  }
}

}  // namespace

// OpenSSL's own verification of the peer's chain as libssl sets it up for a client (the
// connection's trust store and parameters, the server purpose), without the adapter's callbacks.
bool openssl_accepts(SSL* ssl, X509* leaf, STACK_OF(X509) * untrusted) {
  X509_STORE_CTX* store = X509_STORE_CTX_new();
  // The steps stop at the first one that fails, and a failed setup counts as a refusal. The
  // connection's own parameters are applied after the "ssl_server" defaults so that they can
  // override them.
  bool ok = store != nullptr &&
            X509_STORE_CTX_init(store, SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), leaf,
                                untrusted) == 1 &&
            X509_STORE_CTX_set_default(store, "ssl_server") == 1 &&
            X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(store), SSL_get0_param(ssl)) == 1;
  if (ok) {
    // The auth level decides which key sizes and digests are strong enough, so it has to come from
    // the connection for both verdicts to be comparable.
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(store), SSL_get_security_level(ssl));
    ok = X509_verify_cert(store) == 1;
  }
  X509_STORE_CTX_free(store);
  // A refused chain leaves entries in the thread's error queue, and a later SSL_get_error on the
  // connection could take them for its own failure.
  ERR_clear_error();
  return ok;
}

namespace {}  // namespace

// ---- Host names, the rule written independently ----

namespace {

// Only ASCII a to z are folded, independent of the locale. Bytes from 0x80 up must be identical.
bool fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// A letter, a digit or a hyphen: what a label of a host name is made of.
bool ldh(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A label of a name that a star may stand beside: letters, digits and hyphens, not at its ends.
bool ldh_label(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!ldh(c)) return false;
  }
  return true;
}

// A wildcard: "*." and two or more such labels. Any other pattern stands for itself.
bool wildcard(std::string_view pattern) {
  if (pattern.size() < 2 || pattern[0] != '*' || pattern[1] != '.') return false;
  std::string_view rest = pattern.substr(2);
  int labels = 0;
  for (;;) {
    const std::size_t dot = rest.find('.');
    if (!ldh_label(rest.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return labels >= 2;
}

bool pattern_matches(std::string_view host, std::string_view pattern) {
  // An empty host and one that begins with '.' name no host.
  if (host.empty() || host.front() == '.' || pattern.empty()) return false;
  if (pattern.find('\0') != std::string_view::npos) return false;
  if (wildcard(pattern)) {
    // The star stands for exactly one label of letters, digits and hyphens (or a '*').
    const std::size_t dot = host.find('.');
    if (dot == 0 || dot == std::string_view::npos) return false;
    const std::string_view label = host.substr(0, dot);
    if (label != "*" && !std::all_of(label.begin(), label.end(), ldh)) return false;
    return fold_equal(host.substr(dot + 1), pattern.substr(2));
  }
  return fold_equal(host, pattern);
}

std::string utf8_of(const ASN1_STRING* value, bool* ok) {
  unsigned char* raw = nullptr;
  const int len = value == nullptr ? -1 : ASN1_STRING_to_UTF8(&raw, value);
  *ok = len >= 0 && raw != nullptr;
  // The string is built with the explicit length so that NUL bytes survive for pattern_matches to
  // refuse. The conversion buffer belongs to this function and is released after the copy.
  std::string text = *ok ? std::string(reinterpret_cast<char*>(raw), static_cast<std::size_t>(len))
                         : std::string();
  OPENSSL_free(raw);
  return text;
}

}  // namespace

bool matches_host(X509* cert, const char* host) {
  if (cert == nullptr || host == nullptr || *host == 0) return false;
  unsigned char ip[16];
  std::size_t ip_len = 0;
  if (inet_pton(AF_INET, host, ip) == 1) {
    ip_len = 4;
  } else if (inet_pton(AF_INET6, host, ip) == 1) {
    ip_len = 16;
  }
  int found = 0;
  GENERAL_NAMES* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &found, nullptr));
  // Two subjectAltName extensions (found -2): no name of the certificate counts.
  bool has_dns = found == -2;
  bool matched = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (entry->type == GEN_DNS) {
      has_dns = true;
      bool ok = false;
      const std::string text = utf8_of(entry->d.dNSName, &ok);
      matched = ok && ip_len == 0 && pattern_matches(host, text);
    } else if (entry->type == GEN_IPADD && ip_len != 0) {
      const ASN1_OCTET_STRING* a = entry->d.iPAddress;
      matched = a != nullptr && static_cast<std::size_t>(a->length) == ip_len &&
                std::memcmp(a->data, ip, ip_len) == 0;
    }
  }
  GENERAL_NAMES_free(names);
  ERR_clear_error();
  if (matched) return true;
  if (ip_len != 0 || has_dns) return false;
  X509_NAME* subject = X509_get_subject_name(cert);
  const int cn = subject == nullptr ? -1 : X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn < 0) return false;
  bool ok = false;
  const std::string text = utf8_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn)), &ok);
  return ok && pattern_matches(host, text);
}

// ---- The driven client ----

Driver::Driver(Options options, const char* host)
    : options_(options), host_(host), ctx_(context_for(options, verify_cb)) {
  // Comes before any connection exists, so the first ClientHello draws from the start of the
  // client stream.
  install_fixed_random();
  // Every script starts from an empty session cache.
  if (ssl_global_session_db != nullptr) ssl_destroy_session_db(&ssl_global_session_db);
  // The cache is global to the process, so without a fresh one a session from an earlier script
  // could be offered and the result would depend on the order of inputs.
  FUZZ_CHECK(ssl_create_session_db(&ssl_global_session_db) == 0);
  FUZZ_CHECK(sec_ssl_ctx_set_io_funcs(ctx_, read_cb, write_cb) == 0);
  sec_ssl_ctx_set_alert_func(ctx_, alert_cb);
  // Contexts outlive the drivers and are shared by those with equal options, so each constructor
  // passes its own `this` for the callbacks before it makes a connection.
  FUZZ_CHECK(sec_ssl_ctx_set_new_ssl_option(ctx_, 0, 0, 0, sizeof kIdentity - 1,
                                            reinterpret_cast<const uint8_t*>(kIdentity), this,
                                            this) == 0);
  // The recorded script starts with the options byte, which makes script() a complete input for
  // run_script.
  script_.push_back(static_cast<char>(options.byte()));
  open_connection();
  run();  // the client speaks first
}

Driver::~Driver() { close_connection(); }

void Driver::open_connection() {
  conn_ = sec_ssl_new(ctx_);
  FUZZ_CHECK(conn_ != nullptr);
  if (!host_.empty()) FUZZ_CHECK(sec_ssl_check_peer_cert_cname(conn_, host_.c_str()) == 0);
  incoming_.clear();
  incoming_head_ = 0;
  end_of_stream_ = false;
  handshake_done_ = false;
  failed_ = false;
  key_.clear();
  iv_.clear();
  sequence_ = 1;
  offered_session_ = ssl_get_session_entry(reinterpret_cast<const uint8_t*>(kIdentity),
                                           sizeof kIdentity - 1, ssl_global_session_db) != nullptr;
  // A context with TLS 1.3 offers a ticket of the cache first.
  if (options_.tls13 && ssl_global_session_db != nullptr &&
      tessra::ssl::ticket_count(ssl_global_session_db, reinterpret_cast<const uint8_t*>(kIdentity),
                                sizeof kIdentity - 1) != 0) {
    offered_session_ = true;
  }
}

void Driver::close_connection() {
  // finish() frees the connection and the destructor calls this again, so a second call must do
  // nothing.
  if (conn_ == nullptr) return;
  sec_ssl_free(conn_);
  conn_ = nullptr;
  ERR_clear_error();
}

int32_t Driver::read_cb(void* buffer, int32_t length, int32_t /*flags*/, void* arg) {
  auto* self = static_cast<Driver*>(arg);
  FUZZ_CHECK(length > 0 && buffer != nullptr);
  const std::size_t left = self->incoming_.size() - self->incoming_head_;
  // An empty buffer means "try later" until finish() sets end_of_stream_; from then on it means
  // the peer has closed.
  if (left == 0) return self->end_of_stream_ ? 0 : SEC_SSL_ERR_WOULD_BLOCK;
  std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(length));
  // With small reads, 12 waiting bytes arrive in three calls of 5, 5 and 2, which makes the client
  // resume in the middle of headers and bodies.
  if (self->options_.small_reads) n = std::min<std::size_t>(n, 5);
  std::memcpy(buffer, self->incoming_.data() + self->incoming_head_, n);
  self->incoming_head_ += n;
  return static_cast<int32_t>(n);
}

// Takes the whole buffer every time, so the client never blocks on a write and run() only has to
// wait for input.
int32_t Driver::write_cb(const void* buffer, int32_t length, int32_t /*flags*/, void* arg) {
  auto* self = static_cast<Driver*>(arg);
  FUZZ_CHECK(length > 0 && buffer != nullptr);
  self->written_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
  return length;
}

int32_t Driver::alert_cb(sec_ssl_conn_rec* ssl, int level, int description, void* arg) {
  auto* self = static_cast<Driver*>(arg);
  FUZZ_CHECK(ssl == self->conn_);
  FUZZ_CHECK(level >= 0 && level <= 255 && description >= 0 && description <= 255);
  // Level and description share one int: a fatal (2) handshake_failure (40) is stored as 2 << 8 |
  // 40 = 552.
  self->outcome_.alerts.push_back(level << 8 | description);
  return 0;
}

// The application's decision: accept exactly what has no problem. The record it gets must be
// what the verification documents.
int Driver::verify_cb(sec_ssl_cert_verify_info* info, void* /*arg*/) {
  FUZZ_CHECK(info != nullptr && info->ssl != nullptr && info->chain != nullptr);
  std::size_t n = 0;
  // The chain ends with a null pointer. Each entry must parse as one certificate and be used up
  // exactly, so trailing bytes after the DER are a finding.
  while (info->chain[n] != nullptr) {
    const sec_ssl_cert* cert = info->chain[n];
    const unsigned char* p = cert->data;
    X509* x = d2i_X509(nullptr, &p, cert->len);
    FUZZ_CHECK(x != nullptr && p == cert->data + cert->len);
    X509_free(x);
    ++n;
  }
  // The warning arrays have a fixed number of slots. For a longer chain only the first
  // SEC_SSL_MAX_VERIFY_DEPTH certificates have one, and for a shorter chain the remaining slots
  // must be zero.
  const std::size_t m = std::min<std::size_t>(n, SEC_SSL_MAX_VERIFY_DEPTH);
  bool any_warning = false, self_signed_word = false;
  for (std::size_t d = 0; d < SEC_SSL_MAX_VERIFY_DEPTH; ++d) {
    if (d >= m) FUZZ_CHECK(info->warnings[d] == 0);
    FUZZ_CHECK(info->warnings[d] == info->ssl->cert_warnings[d] || d >= m);
    any_warning = any_warning || info->warnings[d] != 0;
    // An exact comparison: a word that has further bits set does not count.
    self_signed_word = self_signed_word || info->warnings[d] == 0x200;
  }
  // These rules hold in one direction only. A status of 0 excludes warnings, for example, but a
  // non-zero status is allowed without any.
  if (n == 0) FUZZ_CHECK(info->status == SEC_SSL_STATUS_NO_PEER_CERT);
  if (self_signed_word) FUZZ_CHECK(info->status == SEC_SSL_STATUS_UNKNOWN_ISSUER);
  if (info->status == 0) FUZZ_CHECK(!any_warning);
  return info->status == 0 ? 1 : 0;
}

// The request as the client reads it: the RSA and DSS signing types at their positions among the
// first seven, and the first 32 CA names, each the DER of the name the server sent.
void Driver::check_certificate_request() {
  // Slot 0 is the number of signing types and slots 1 to 7 mirror the server's list by position.
  // If the server sends 1, 64, 2, the array must read 2, 1, 0, 2, 0, 0, 0, 0.
  uint8_t types[8];
  sec_ssl_auth_name names[SEC_SSL_MAX_AUTH_NAMES];
  // Holds the capacity of names going in and the number filled in coming out.
  uint8_t count = SEC_SSL_MAX_AUTH_NAMES;
  FUZZ_CHECK(sec_ssl_get_certreq_auth_names(conn_, types, &count, names) == 0);
  const unsigned char* sent_types = nullptr;
  const std::size_t type_count = SSL_get0_certificate_types(conn_->conn, &sent_types);
  uint8_t signing = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    const uint8_t want =
        i < type_count && (sent_types[i] == 1 || sent_types[i] == 2) ? sent_types[i] : 0;
    FUZZ_CHECK(types[1 + i] == want);
    signing = static_cast<uint8_t>(signing + (want != 0 ? 1 : 0));
  }
  FUZZ_CHECK(types[0] == signing);
  const STACK_OF(X509_NAME)* cas = SSL_get_client_CA_list(conn_->conn);
  const int ca_count = cas == nullptr ? 0 : sk_X509_NAME_num(cas);
  FUZZ_CHECK(count == std::min(ca_count, SEC_SSL_MAX_AUTH_NAMES));
  for (int i = 0; i < count; ++i) {
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_X509_NAME allocates the buffer, so each pass has to free
    // its own.
    const int len = i2d_X509_NAME(sk_X509_NAME_value(cas, i), &der);
    FUZZ_CHECK(len > 0 && names[i].len == len &&
               std::memcmp(names[i].data, der, names[i].len) == 0);
    OPENSSL_free(der);
  }
}

void Driver::check_failure(int32_t result) {
  FUZZ_CHECK(result <= 0 || result == SEC_ERROR_SSL_READ_REQUIRED);
  // This positive value is a result in its own right, so no error code is looked up for it.
  if (result == SEC_ERROR_SSL_READ_REQUIRED) return;
  FUZZ_CHECK(documented_error(sec_ssl_get_error(conn_, result)));
}

void Driver::run() {
  if (conn_ == nullptr || failed_) return;
  // Declining a certificate request takes another round, and each other outcome leaves the loop.
  // The bound keeps a server that asks again and again from holding the client here.
  for (int round = 0; !handshake_done_ && round < 4; ++round) {
    const int32_t r = sec_ssl_connect(conn_, 1);
    if (r == 1) {
      on_handshake();
      break;
    }
    check_failure(r);
    const int32_t error = r == SEC_ERROR_SSL_READ_REQUIRED ? 0 : sec_ssl_get_error(conn_, r);
    if (error == SEC_SSL_ERR_WANT_CLIENT_CERT) {
      // The request is compared while the handshake is paused on it, before it is declined and the
      // next round goes on.
      check_certificate_request();
      FUZZ_CHECK(sec_ssl_disable_client_auth(conn_) == 1);
      continue;
    }
    // Would-block leaves failed_ clear, so the next chunk resumes the same handshake. After other
    // errors run() does nothing more until next_connection() opens a new connection.
    if (error != SEC_SSL_ERR_WOULD_BLOCK) {
      failed_ = true;
      if (std::getenv("TESSRA_FUZZ_DEBUG") != nullptr) {
        std::fprintf(stderr, "handshake failed: result %d, code %d, verify result %ld\n", r, error,
                     SSL_get_verify_result(conn_->conn));
        ERR_print_errors_fp(stderr);
      }
    }
    return;
  }
  if (!handshake_done_) return;
  char buffer[2048];
  // At most 64 reads of up to 2048 bytes, 131072 in all, are made per call. What remains waits for
  // the next chunk.
  for (int i = 0; i < 64; ++i) {
    const int32_t r = sec_ssl_read(conn_, buffer, sizeof buffer);
    if (r <= 0) {
      check_failure(r);
      return;
    }
    FUZZ_CHECK(r <= static_cast<int32_t>(sizeof buffer));
    outcome_.plaintext.append(buffer, static_cast<std::size_t>(r));
  }
}

// What a finished handshake must have: a chain that OpenSSL accepts from the same anchor and a
// certificate for the host (unless the application decided), the session in the cache, and the
// versions of the context's policy.
void Driver::on_handshake() {
  handshake_done_ = true;
  ++outcome_.handshakes;
  SSL* ssl = conn_->conn;
  FUZZ_CHECK(sec_ssl_session_established(conn_) == 1);
  const int32_t reused = sec_ssl_session_reused(conn_);
  FUZZ_CHECK(reused == 0 || reused == 1);
  if (reused == 1) {
    FUZZ_CHECK(offered_session_);
    ++outcome_.resumed;
  } else {
    X509* leaf = SSL_get0_peer_certificate(ssl);
    FUZZ_CHECK(leaf != nullptr);
    if (!options_.verify_callback) {
      for (int d = 0; d < SEC_SSL_MAX_VERIFY_DEPTH; ++d) FUZZ_CHECK(conn_->cert_errors[d] == 0);
      FUZZ_CHECK((conn_->cert_warnings[0] & SEC_SSL_WARN_BAD_DOMAIN) == 0);
      FUZZ_CHECK(openssl_accepts(ssl, leaf, SSL_get_peer_cert_chain(ssl)));
      if (!host_.empty()) FUZZ_CHECK(matches_host(leaf, host_.c_str()));
    }
    sec_ssl_cert cert{};
    FUZZ_CHECK(sec_ssl_get_peer_certificate(conn_, &cert) == 0);
    unsigned char* der = nullptr;
    const int der_len = i2d_X509(leaf, &der);
    FUZZ_CHECK(der_len > 0 && cert.len == static_cast<uint32_t>(der_len) &&
               std::memcmp(cert.data, der, cert.len) == 0);
    OPENSSL_free(der);
    // A copy into a buffer one byte short is refused with the length it needs; an exact one takes
    // it.
    std::vector<uint8_t> copy(cert.len);
    uint32_t room = cert.len - 1;
    FUZZ_CHECK(sec_ssl_extract_cert(&cert, copy.data(), &room) == 3 && room == cert.len);
    FUZZ_CHECK(sec_ssl_extract_cert(&cert, copy.data(), &room) == 0 && room == cert.len);
    FUZZ_CHECK(std::memcmp(copy.data(), cert.data, cert.len) == 0);
    // A TLS 1.3 session is stored from its tickets, which come after the handshake.
    if (SSL_version(ssl) != TLS1_3_VERSION) {
      FUZZ_CHECK(ssl_get_session_entry(reinterpret_cast<const uint8_t*>(kIdentity),
                                       sizeof kIdentity - 1, ssl_global_session_db) != nullptr);
    }
  }
  const int version = SSL_version(ssl);
  FUZZ_CHECK(version <= (options_.tls13 ? TLS1_3_VERSION : TLS1_2_VERSION));
  // The policy's versions, and TLS 1.3 on top of them where the context asked for it.
  const bool tls13 = options_.tls13 && version == TLS1_3_VERSION;
  if (options_.context == 1) {
    FUZZ_CHECK(version == TLS1_VERSION || version == TLS1_1_VERSION || tls13);
  }
  if (options_.context == 2) {
    FUZZ_CHECK(version == TLS1_VERSION || version == TLS1_2_VERSION || tls13);
  }
  sec_ssl_cipher_info info{};
  FUZZ_CHECK(sec_ssl_get_curr_cipher_info(conn_, &info) == 0);
  uint8_t secret[64];
  uint16_t secret_len = 0;
  if (version == TLS1_3_VERSION) {
    // TLS 1.3 has no master secret, nor the randoms of the interface.
    FUZZ_CHECK(sec_ssl_get_master_secret(conn_, sizeof secret, secret, &secret_len) ==
               SEC_SSL_ERR_NOT_TLSV1);
    FUZZ_CHECK(secret_len == 0);
    return;
  }
  FUZZ_CHECK(sec_ssl_get_master_secret(conn_, sizeof secret, secret, &secret_len) == 0);
  FUZZ_CHECK(secret_len == 48);
  derive_keys();
}

// The server's write key and salt of a TLS 1.2 AES-GCM session (RFC 5246 6.3, RFC 5288).
void Driver::derive_keys() {
  SSL* ssl = conn_->conn;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr || SSL_version(ssl) != TLS1_2_VERSION) return;
  std::size_t key_len = 0;
  switch (SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_gcm:
      key_len = 16;
      break;
    case NID_aes_256_gcm:
      key_len = 32;
      break;
    default:
      return;
  }
  // The key expansion must use the suite's own hash, which is SHA-384 rather than SHA-256 for some
  // of them.
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
  unsigned char master[48];
  if (md == nullptr ||
      SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master) != sizeof master) {
    return;
  }
  // The order is label, server random, client random. The two randoms stand the other way round
  // when the master secret is made, and swapping them here would give keys the client does not
  // share.
  std::string seed = "key expansion";
  unsigned char random[32];
  SSL_get_server_random(ssl, random, sizeof random);
  seed.append(reinterpret_cast<char*>(random), sizeof random);
  SSL_get_client_random(ssl, random, sizeof random);
  seed.append(reinterpret_cast<char*>(random), sizeof random);

  unsigned char block[2 * 32 + 2 * 4];
  // GCM suites have no MAC keys, so the block is two keys and two 4-byte salts. AES-128 needs 40
  // bytes, with the server key at 16 to 31 and the server salt at 36 to 39; AES-256 needs 72,
  // which fills the buffer.
  const std::size_t block_len = 2 * key_len + 8;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* kctx = kdf == nullptr ? nullptr : EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, sizeof master),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = kctx != nullptr && EVP_KDF_derive(kctx, block, block_len, params) == 1;
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  if (!ok) return;
  // client key, server key, client salt, server salt
  key_.assign(reinterpret_cast<char*>(block) + key_len, key_len);
  iv_.assign(reinterpret_cast<char*>(block) + 2 * key_len + 4, 4);
  // Number 0 was used up by the server's Finished, the first record under these keys.
  sequence_ = 1;
}

void Driver::server_bytes(const uint8_t* data, std::size_t len) {
  append_chunk(&script_, kServerBytes, std::string(reinterpret_cast<const char*>(data), len));
  incoming_.append(reinterpret_cast<const char*>(data), len);
  run();
}

void Driver::sealed_record(const uint8_t* data, std::size_t len) {
  append_chunk(&script_, kSealedRecord, std::string(reinterpret_cast<const char*>(data), len));
  // Without a first byte there is no content type, so the chunk is recorded but nothing is sent
  // and the client does not run.
  if (len == 0) return;
  const uint8_t type = data[0];
  const std::string plain(reinterpret_cast<const char*>(data) + 1, len - 1);
  std::string record;
  record.push_back(static_cast<char>(type));
  record.push_back(3);
  record.push_back(3);
  if (key_.empty() || !handshake_done_) {
    record.push_back(static_cast<char>(plain.size() >> 8));
    record.push_back(static_cast<char>(plain.size() & 0xFF));
    record += plain;
  } else {
    // The nonce is the 4-byte salt from the key block followed by 8 bytes sent in the record. The
    // sequence number serves as those 8 bytes and also opens the authenticated data.
    unsigned char nonce[12], aad[13];
    std::memcpy(nonce, iv_.data(), 4);
    for (int i = 0; i < 8; ++i)
      nonce[4 + i] = aad[i] = static_cast<unsigned char>(sequence_ >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    // The authenticated length is that of the plaintext, while the record header further down
    // carries the longer encrypted length.
    aad[11] = static_cast<unsigned char>(plain.size() >> 8);
    aad[12] = static_cast<unsigned char>(plain.size() & 0xFF);
    std::string sealed(plain.size() + 16, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    const EVP_CIPHER* aes = key_.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    // The cipher is chosen before key and nonce are set, the authenticated data goes in before the
    // plaintext, and the tag can be fetched only after the final call.
    bool ok =
        c != nullptr && EVP_EncryptInit_ex(c, aes, nullptr, nullptr, nullptr) == 1 &&
        EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                           nonce) == 1 &&
        EVP_EncryptUpdate(c, nullptr, &n, aad, sizeof aad) == 1 &&
        EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(sealed.data()) + n, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16,
                            reinterpret_cast<unsigned char*>(sealed.data()) + plain.size()) == 1;
    EVP_CIPHER_CTX_free(c);
    FUZZ_CHECK(ok);
    // 8 nonce bytes, the ciphertext and the 16-byte tag: a 2-byte alert gives 8 + 2 + 16 = 26, so
    // the header's length is 0x00 0x1A.
    const std::size_t body = 8 + sealed.size();
    record.push_back(static_cast<char>(body >> 8));
    record.push_back(static_cast<char>(body & 0xFF));
    record.append(reinterpret_cast<char*>(nonce) + 4, 8);
    record += sealed;
    // The receiver keeps its own count of records and feeds it into the authentication, so reusing
    // a number would make the next record fail.
    ++sequence_;
    ++outcome_.sealed_records;
  }
  incoming_ += record;
  run();
}

void Driver::client_step(uint8_t step) {
  append_chunk(&script_, kClientStep, std::string(1, static_cast<char>(step)));
  // The step is already recorded at this point, so a replay sees the same chunk and ignores it in
  // the same state.
  if (conn_ == nullptr || failed_ || !handshake_done_) return;
  switch (step % 4) {
    case kWrite: {
      static const char kLine[] = "GET / HTTP/1.0\r\n\r\n";
      const int32_t r = sec_ssl_write(conn_, kLine, sizeof kLine - 1);
      if (r > 0) {
        // write_cb never takes less than it is offered, so a successful write must cover all 18
        // bytes of the request.
        FUZZ_CHECK(r == static_cast<int32_t>(sizeof kLine - 1));
      } else {
        check_failure(r);
      }
      break;
    }
    case kRead:
      run();
      break;
    case kShutdown: {
      const int32_t r = sec_ssl_shutdown(conn_);
      FUZZ_CHECK(r == 1 || r == 0 || r == -1);
      break;
    }
    case kRenegotiate:
      (void)sec_ssl_renegotiate(conn_);
      // The state is read back from libssl: if a new handshake has begun, run() goes through
      // sec_ssl_connect again; otherwise it goes straight to reading.
      handshake_done_ = SSL_is_init_finished(conn_->conn) == 1;
      run();
      break;
  }
  ERR_clear_error();
}

void Driver::next_connection() {
  append_chunk(&script_, kNextConnection, std::string());
  // The old connection is freed before the new one is made, so a Driver never holds two at once.
  close_connection();
  open_connection();
  run();  // the new ClientHello
}

void Driver::finish() {
  // Has to be set before the last run, so that read_cb reports the end once the waiting bytes are
  // used up. No chunk is recorded, since run_script calls finish() by itself.
  end_of_stream_ = true;
  run();
  close_connection();
}

std::string Driver::take_written() {
  std::string out;
  out.swap(written_);
  return out;
}

Outcome run_script(const uint8_t* data, std::size_t size, const char* host) {
  Input in(data, size);
  Driver driver(Options::from(in.byte()), host);
  int connections = 1;
  while (in.left() > 0) {
    const uint8_t tag = in.byte();
    std::size_t len = 0;
    // len is the number of bytes really available and can be less than the length field asks for,
    // so the cases below use len.
    const uint8_t* bytes = in.take(in.u16(), &len);
    switch (tag % 4) {
      case kServerBytes:
        driver.server_bytes(bytes, len);
        break;
      case kSealedRecord:
        driver.sealed_record(bytes, len);
        break;
      case kClientStep:
        // A client step without a payload counts as step 0, a write.
        driver.client_step(len == 0 ? 0 : bytes[0]);
        break;
      case kNextConnection:
        // The registry holds 5 connections; one at a time is used here, a few in a row suffice.
        if (++connections <= 4) driver.next_connection();
        break;
    }
  }
  // Comes before the outcome is taken, so that plaintext and alerts of the last run are part of
  // it.
  driver.finish();
  return driver.outcome();
}

}  // namespace tessra::fuzz
