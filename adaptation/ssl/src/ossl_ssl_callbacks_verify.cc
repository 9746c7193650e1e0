// SPDX-License-Identifier: Apache-2.0
// The callbacks OpenSSL calls while a handshake runs: per-certificate verification with the
// warning words and the host-name check, the chain verification that may hand the decision to
// the client, and the info callback that forwards alerts (the client-certificate request has a
// file of its own).

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "qel_internal.h"
#include "sec_ssl.h"

namespace tessra::ssl {

namespace {

static_assert(kVerifyDepths == SEC_SSL_MAX_VERIFY_DEPTH);
static_assert(kMaxCertReqTypes == SEC_SSL_MAX_CERTREQ_CTYPES);
static_assert(kMaxAuthNames == SEC_SSL_MAX_AUTH_NAMES);
static_assert(kBadDomainWarning == SEC_SSL_WARN_BAD_DOMAIN);
static_assert(kStatusNoPeerCert == SEC_SSL_STATUS_NO_PEER_CERT &&
              kStatusUnknownIssuer == SEC_SSL_STATUS_UNKNOWN_ISSUER &&
              kStatusOtherWarning == SEC_SSL_STATUS_CERT_WARNING);

// The registered connection whose SSL object runs the verification in `store`, or nullptr.
sec_ssl_conn_rec* conn_of_store(X509_STORE_CTX* store) {
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return nullptr;
  return sec_ssl_find_by_ssl(ssl);
}

// ---- Per-certificate verification ----

// Compares the expected host of `rec` with the certificate under check and sets the bad-domain
// flag on a mismatch. False when the name buffer cannot be allocated.
[[nodiscard]] bool check_peer_host(sec_ssl_conn_rec* rec, X509* cert) {
  CryptoOwned<char> name(
      static_cast<char*>(sec_ssl_malloc(static_cast<uint32_t>(kNameBufferSize))));
  if (name == nullptr) return false;
  std::memset(name.get(), 0, kNameBufferSize);
  if (match_host_with_cert(cert, rec->peer_cname, name.get())) {
    qel_agps_debug_printf(QEL_DBG_DEBUG,
                          "sec_ssl_log_peer_cert_warnings: SSL good domain name in cert: %s vs. %s",
                          rec->peer_cname, name.get());
  } else {
    qel_agps_debug_printf(QEL_DBG_DEBUG,
                          "sec_ssl_log_peer_cert_warnings: SSL bad domain name in cert: %s vs. %s",
                          rec->peer_cname, name.get()[0] != '\0' ? name.get() : "NULL");
    rec->cert_warnings[0] |= kBadDomainWarning;
  }
  return true;
}

int log_peer_cert_warnings(int preverify_ok, X509_STORE_CTX* store) {
  if (store == nullptr) return kCallbackFailed;
  dump_certificate_info(preverify_ok, store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  sec_ssl_conn_rec* rec = conn_of_store(store);
  // Without its connection nothing can be recorded or checked: refuse rather than pass.
  if (rec == nullptr) return kCallbackFailed;

  if (rec->peer_cname != nullptr && depth == 0 &&
      (rec->cert_warnings[0] & kBadDomainWarning) == 0 &&
      !check_peer_host(rec, X509_STORE_CTX_get_current_cert(store))) {
    return kCallbackFailed;
  }
  if (depth < 0 || depth >= kVerifyDepths) return kCallbackOk;

  // A certificate that passed its checks is reported with the last problem of the chain still
  // in the store; it is recorded for this depth too, so that a problem deeper in the chain shows
  // in the words of the depths below it, down to the peer's own certificate.
  const int error = X509_STORE_CTX_get_error(store);
  if (error != X509_V_OK) {
    rec->cert_errors[depth] = error;
    rec->cert_warnings[depth] |= cert_warning_bit(error);
  }
  return kCallbackOk;
}

// ---- Chain verification ----

// The DER copies of a verified chain handed to the client: an array of `count` entries closed by
// NULL. Frees whatever it holds when it goes.
class ChainCopy {
 public:
  ChainCopy() = default;
  ChainCopy(const ChainCopy&) = delete;
  ChainCopy& operator=(const ChainCopy&) = delete;
  ~ChainCopy() {
    if (entries_ == nullptr) return;
    for (std::size_t i = 0; i < count_; ++i) {
      if (entries_[i] == nullptr) continue;
      sec_ssl_mfree(entries_[i]->data);
      sec_ssl_mfree(entries_[i]);
    }
    sec_ssl_mfree(entries_);
  }

  // Copies every certificate of `chain`; false when memory runs out or one cannot be encoded.
  [[nodiscard]] bool fill(STACK_OF(X509) * chain, std::size_t count) {
    entries_ = static_cast<sec_ssl_cert**>(
        sec_ssl_malloc(static_cast<uint32_t>((count + 1) * sizeof(sec_ssl_cert*))));
    if (entries_ == nullptr) return false;
    std::fill(entries_, entries_ + count + 1, nullptr);
    count_ = count;
    for (std::size_t i = 0; i < count; ++i) {
      X509* cert = sk_X509_value(chain, static_cast<int>(i));
      const int length = i2d_X509(cert, nullptr);
      if (length <= 0) return false;
      auto* entry = static_cast<sec_ssl_cert*>(sec_ssl_malloc(sizeof(sec_ssl_cert)));
      if (entry == nullptr) return false;
      entry->len = static_cast<uint32_t>(length);
      entry->data = static_cast<uint8_t*>(sec_ssl_malloc(entry->len));
      entries_[i] = entry;
      if (entry->data == nullptr) return false;
      unsigned char* out = entry->data;
      if (i2d_X509(cert, &out) != length) return false;
    }
    return true;
  }

  sec_ssl_cert** entries() const { return entries_; }

 private:
  sec_ssl_cert** entries_ = nullptr;
  std::size_t count_ = 0;
};

// The validity, date-field and revocation errors, which the status reports as one warning.
bool is_validity_error(int error) {
  switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_CERT_REVOKED:
      return true;
    default:
      return false;
  }
}

// The summary code of the client's callback; fills `warnings` from the connection's words.
uint32_t verify_status(const sec_ssl_conn_rec* rec, X509_STORE_CTX* store, int chain_length,
                       uint32_t* warnings) {
  std::fill(warnings, warnings + kVerifyDepths, 0u);
  if (chain_length == 0) return kStatusNoPeerCert;
  const int error = X509_STORE_CTX_get_error(store);
  uint32_t status = is_validity_error(error) ? kStatusOtherWarning : static_cast<uint32_t>(error);
  const int depths = std::min(chain_length, kVerifyDepths);
  for (int depth = 0; depth < depths; ++depth) {
    warnings[depth] = rec->cert_warnings[depth];
    if (warnings[depth] == kUnknownIssuerWarning) {
      status = kStatusUnknownIssuer;
    } else if (status == 0 && warnings[depth] != 0) {
      status = kStatusOtherWarning;
    }
  }
  return status;
}

// The adapter decides alone: any problem recorded for the chain, a wrong host, or a problem
// that OpenSSL met beyond the recorded depths rejects it.
int decide_without_callback(sec_ssl_conn_rec* rec, X509_STORE_CTX* store, int ok, int depths) {
  const int error_seen = X509_STORE_CTX_get_error(store);
  bool recorded = false;
  for (int depth = 0; depth < depths; ++depth) {
    if (rec->cert_errors[depth] != 0) {
      X509_STORE_CTX_set_error(store, rec->cert_errors[depth]);
      recorded = true;
    }
  }
  if (rec->peer_cname != nullptr && (rec->cert_warnings[0] & kBadDomainWarning) != 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return kCallbackFailed;
  }
  if (recorded) return kCallbackFailed;
  // The verify callback lets every problem pass so that all are recorded; one that happened
  // deeper than the recorded depths must still fail the chain.
  if (ok > 0 && error_seen != X509_V_OK) return kCallbackFailed;
  return ok;
}

int generic_cert_verify(X509_STORE_CTX* store, void* arg) {
  if (store == nullptr) return kCallbackFailed;
  sec_ssl_conn_rec* rec = conn_of_store(store);
  if (rec == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return kCallbackFailed;
  }
  sys_assert(rec->ctx == arg, __FILE__, __LINE__);
  const sec_ssl_ctx_rec* ctx = arg != nullptr ? static_cast<const sec_ssl_ctx_rec*>(arg) : rec->ctx;
  const sec_ssl_cert_verify_func callback = ctx != nullptr ? ctx->cert_verify_cb : nullptr;

  if (sk_X509_num(X509_STORE_CTX_get0_untrusted(store)) < 1 && callback == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return kCallbackFailed;
  }

  const int ok = X509_verify_cert(store);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  const int chain_length = std::max(0, sk_X509_num(chain));
  const int depths = std::min(chain_length, kVerifyDepths);
  if (callback == nullptr) return decide_without_callback(rec, store, ok, depths);

  ChainCopy copy;
  if (!copy.fill(chain, static_cast<std::size_t>(chain_length))) return kCallbackFailed;

  sec_ssl_cert_verify_info info{};
  info.ssl = rec;
  info.chain = copy.entries();
  info.status = verify_status(rec, store, chain_length, info.warnings);
  const int verdict = callback(&info, ctx->cert_verify_arg);
  if (verdict > 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return kCallbackOk;
  }
  const int* first = std::find_if(rec->cert_errors, rec->cert_errors + depths,
                                  [](int32_t error) { return error != 0; });
  if (first != rec->cert_errors + depths) {
    X509_STORE_CTX_set_error(store, *first);
  } else if (X509_STORE_CTX_get_error(store) == X509_V_OK) {
    // A refused chain must not read as verified in the connection's verify result.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  }
  return verdict;
}

// ---- Info callback ----

void info_dispatch(const SSL* ssl, int where, int ret) {
  sec_ssl_conn_rec* rec = sec_ssl_find_by_ssl(ssl);
  dump_ssl_info(ssl, where, ret);
  if (where != SSL_CB_READ_ALERT || rec == nullptr || rec->ctx == nullptr ||
      rec->ctx->alert_func == nullptr) {
    return;
  }
  rec->ctx->alert_func(rec, (ret >> 8) & 0xFF, ret & 0xFF, rec->alert_arg);
}

}  // namespace

}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

int sec_ssl_log_peer_cert_warnings(int preverify_ok, X509_STORE_CTX* store) {
  return log_peer_cert_warnings(preverify_ok, store);
}

int sec_ssl_generic_cert_verify(X509_STORE_CTX* store, void* arg) {
  return generic_cert_verify(store, arg);
}

void sec_ssl_info_dispatch_callback(const SSL* ssl, int where, int ret) {
  info_dispatch(ssl, where, ret);
}

void dump_certificate_info(int preverify_ok, X509_STORE_CTX* store) {
  // The name is looked up for the line alone: a handshake asks at every depth.
  if (store == nullptr || !tessra::qel::debug_line_wanted(QEL_DBG_DEBUG)) return;
  char name[kNameBufferSize] = {};
  const int depth = X509_STORE_CTX_get_error_depth(store);
  const int error = X509_STORE_CTX_get_error(store);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  X509_NAME* subject = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
  if (subject != nullptr) {
    X509_NAME_get_text_by_NID(subject, NID_commonName, name, static_cast<int>(sizeof name));
  }
  qel_agps_debug_printf(QEL_DBG_DEBUG,
                        "[agps][tls]  preverify_ok=%d depth=%d peer_cn=[%s] err=%d[%s]\n",
                        preverify_ok, depth, name, error, get_x509_err_string(error));
}

const char* get_x509_err_string(int code) { return x509_error_name(code); }

void dump_ssl_info(const SSL* ssl, int where, int ret) {
  // A handshake passes here at every state it enters.
  if (ssl == nullptr || !tessra::qel::debug_line_wanted(QEL_DBG_DEBUG)) return;
  qel_agps_debug_printf(QEL_DBG_DEBUG,
                        "[agps][tls]  info_callback  where=[%s] ret=%d SSL_state=[%s]\n",
                        get_ssl_info_where_string(where), ret, SSL_state_string_long(ssl));
  if ((where & SSL_CB_ALERT) != 0) {
    qel_agps_debug_printf(QEL_DBG_DEBUG, "[agps][tls]  info_callback  Alert type=[%s] desc=[%s]\n",
                          SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
  }
  if ((where & SSL_CB_EXIT) != 0 && ret <= 0) {
    qel_agps_debug_printf(QEL_DBG_DEBUG, "[agps][tls]  info_callback  error in SSL_state=[%s]\n",
                          SSL_state_string_long(ssl));
  }
}

const char* get_ssl_info_where_string(int where) { return info_where_name(where); }

}  // extern "C"
