// SPDX-License-Identifier: Apache-2.0
// Connection and peer queries: key material, the expected host name, the peer certificate and
// the server's certificate request.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "sec_ssl_config.h"

namespace tessra::ssl {
namespace {

// Answers a C caller's questions about a TLS connection and stores the host name its peer must
// carry. The exported functions at the end check the pointers and hand over to workers that
// dereference them untested; get_random does its own check. Secrets, randoms and
// certificate-request data go straight into caller buffers. The expected name and the DER
// certificate instead live in the connection record, which owns both allocations and replaces them
// through sec_ssl_malloc and sec_ssl_mfree.
constexpr std::int32_t kMasterSecretMin = 48;
constexpr std::uint32_t kRandomSize = 32;

// Which handshake random a query copies.
enum class Random { kClient, kServer };

[[nodiscard]] std::int32_t get_random(sec_ssl_conn_rec* ssl, std::uint32_t size, uint8_t* buffer,
                                      std::uint16_t* length, Random which, const char* name) {
  // This check has to come first, since everything after it writes through buffer and length.
  if (const Stop stop = check_entry(ssl, {.name = name}, buffer != nullptr && length != nullptr)) {
    return *stop;
  }
  // Refused before *length is touched, so the caller's value survives this error; the later
  // failures leave it at 0.
  if (size < kRandomSize) return SEC_SSL_ERR_OUTPUT_TOO_SMALL;
  *length = 0;
  // The whole string is compared, so "TLSv1.1" and "TLSv1.2" are refused as well.
  if (std::strcmp(SSL_get_version(ssl->conn), "TLSv1") != 0) return SEC_SSL_ERR_NOT_TLSV1;
  if (SSL_is_init_finished(ssl->conn) != 1) return SEC_SSL_ERR_NOT_READY;
  const std::size_t copied = which == Random::kClient
                                 ? SSL_get_client_random(ssl->conn, buffer, kRandomSize)
                                 : SSL_get_server_random(ssl->conn, buffer, kRandomSize);
  // OpenSSL returns the number of bytes it copied; *length stays 0 unless the full 32 arrived.
  if (copied != kRandomSize) return SEC_SSL_ERR_NOT_READY;
  *length = static_cast<std::uint16_t>(kRandomSize);
  return SEC_SSL_OK;
}

// set_expected_host replaces the host name that the peer certificate must carry (nullptr: none)
// and sends it as SNI.
[[nodiscard]] std::int32_t set_expected_host(sec_ssl_conn_rec* ssl, const char* name) {
  if (name == nullptr) {
    if (ssl->peer_cname != nullptr) sec_ssl_mfree(ssl->peer_cname);
    ssl->peer_cname = nullptr;
    return SEC_SSL_OK;
  }
  // An empty name is not a request to clear: a name stored earlier stays in force, and only
  // nullptr removes it.
  if (*name == '\0') return SEC_SSL_OK;
  if (ssl->peer_cname != nullptr) {
    // An unchanged name keeps its copy and sends nothing new to OpenSSL. This also covers a caller
    // that passes the stored pointer itself, which would otherwise be freed before it is copied.
    if (std::strcmp(ssl->peer_cname, name) == 0) {
      qel_agps_debug_printf(QEL_DBG_DEBUG, "sec_ssl_check_peer_cert_cname!");
      return SEC_SSL_OK;
    }
    qel_agps_debug_printf(QEL_DBG_DEBUG,
                          "sec_ssl_check_peer_cert_cname: old_name(%s), new_name(%s)",
                          ssl->peer_cname, name);
    sec_ssl_mfree(ssl->peer_cname);
    // Reset before the allocation below, so that running out of memory leaves a null pointer and
    // not a freed one that the next call would release again.
    ssl->peer_cname = nullptr;
  }
  const std::size_t length = std::strlen(name);
  // One byte more for the terminator: "example.com" has 11 characters and takes 12 bytes.
  auto* copy = static_cast<char*>(sec_ssl_malloc(length + 1));
  if (copy == nullptr) return SEC_SSL_ERR_NO_MEMORY;
  std::memcpy(copy, name, length + 1);
  ssl->peer_cname = copy;
  // A connection without its OpenSSL object still keeps the name for the host-name check.
  if (ssl->conn == nullptr || SSL_set_tlsext_host_name(ssl->conn, copy) != 1) {
    // Only logged, because the name is already stored. A name above 255 bytes, which OpenSSL
    // refuses as SNI, therefore still ends in SEC_SSL_OK.
    qel_agps_debug_printf(QEL_DBG_ERROR, "Unable to set TLS servername extension");
  }
  return SEC_SSL_OK;
}

// peer_certificate hands out the DER copy of the peer certificate, made once per connection.
[[nodiscard]] std::int32_t peer_certificate(sec_ssl_conn_rec* ssl, sec_ssl_cert* cert) {
  // A nonzero length marks the copy as made. The caller receives the record's own data pointer,
  // not a second buffer, so it must not free it.
  if (ssl->peer_cert.len != 0) {
    *cert = ssl->peer_cert;
    return SEC_SSL_OK;
  }
  Owned<X509> peer(SSL_get1_peer_certificate(ssl->conn));
  // A peer without a certificate is no error here: the caller gets SEC_SSL_OK with a length of 0
  // and has to test that length.
  if (peer == nullptr) {
    *cert = ssl->peer_cert;
    return SEC_SSL_OK;
  }
  // With a null output i2d_X509 only measures the encoding.
  const int length = i2d_X509(peer.get(), nullptr);
  if (length <= 0) return SEC_SSL_ERR_OPENSSL;
  auto* data = static_cast<unsigned char*>(sec_ssl_malloc(static_cast<std::size_t>(length)));
  if (data == nullptr) {
    ssl->peer_cert.len = 0;
    return SEC_SSL_ERR_NO_MEMORY;
  }
  // i2d_X509 advances the pointer it is given past the written bytes, so it gets a copy and data
  // keeps the start of the buffer.
  unsigned char* write = data;
  if (i2d_X509(peer.get(), &write) != length) {
    // The buffer is released here so that a later call cannot lose it by allocating anew.
    sec_ssl_mfree(data);
    ssl->peer_cert.len = 0;
    return SEC_SSL_ERR_OPENSSL;
  }
  if (ssl->peer_cert.data != nullptr) sec_ssl_mfree(ssl->peer_cert.data);
  ssl->peer_cert.data = data;
  ssl->peer_cert.len = static_cast<uint32_t>(length);
  *cert = ssl->peer_cert;
  return SEC_SSL_OK;
}

// certreq_auth_names copies the offerable certificate types and the CA names of the server's
// certificate request.
[[nodiscard]] std::int32_t certreq_auth_names(const sec_ssl_conn_rec* ssl, uint8_t* cert_types,
                                              uint8_t* count, sec_ssl_auth_name* names) {
  // The count byte and one byte per stored type.
  std::memset(cert_types, 0, kMaxCertReqTypes + 1);
  // Only RSA and DSS signing certificates can be offered; each keeps its position.
  const std::size_t types = std::min<std::size_t>(ssl->certreq_ctype_num, kMaxCertReqTypes);
  // Skipped types leave a zero gap. A request of RSA, another type, DSS gives a count byte of 2,
  // then RSA, 0, DSS, so a reader must scan the slots and not stop after two.
  for (std::size_t i = 0; i < types; ++i) {
    const uint8_t type = ssl->certreq_ctypes[i];
    if (type == SSL3_CT_RSA_SIGN || type == SSL3_CT_DSS_SIGN) {
      cert_types[1 + i] = type;
      ++cert_types[0];
    }
  }
  if (*count == 0) kal_lib_trace(TRACE_WARNING, "No space for auth_name provided by app");
  if (ssl->auth_name_num == 0) kal_lib_trace(TRACE_WARNING, "No auth_name in received cert_req");
  const std::size_t stored = std::min<std::size_t>(ssl->auth_name_num, kMaxAuthNames);
  // *count is the room in names on entry and the number filled on return: room for 2 with three
  // names stored yields 2.
  const std::size_t filled = std::min<std::size_t>(*count, stored);
  for (std::size_t i = 0; i < filled; ++i) names[i] = ssl->auth_names[i];
  *count = static_cast<uint8_t>(filled);
  return SEC_SSL_OK;
}

}  // namespace

std::int32_t master_secret(sec_ssl_conn_rec* ssl, std::int32_t size, uint8_t* buffer,
                           std::uint16_t* length) {
  // The size is signed, so this also turns away negative values before the casts to size_t below.
  if (size < kMasterSecretMin) return SEC_SSL_ERR_OUTPUT_TOO_SMALL;
  *length = 0;
  // TLS 1.3 has no master secret; what OpenSSL keeps in its place is the secret of the
  // resumption tickets.
  if (SSL_version(ssl->conn) == TLS1_3_VERSION) return SEC_SSL_ERR_NOT_TLSV1;
  // The session is borrowed from the connection and must not be freed here.
  SSL_SESSION* session = SSL_get_session(ssl->conn);
  if (SSL_is_init_finished(ssl->conn) != 1 || session == nullptr) return SEC_SSL_ERR_NOT_READY;
  // A call without a buffer returns the key's length. It is needed because OpenSSL would otherwise
  // cut the key to the buffer's size without reporting it.
  const std::size_t key_length = SSL_SESSION_get_master_key(session, nullptr, 0);
  if (static_cast<std::size_t>(size) < key_length) return SEC_SSL_ERR_OUTPUT_TOO_SMALL;
  const std::size_t copied =
      SSL_SESSION_get_master_key(session, buffer, static_cast<std::size_t>(size));
  *length = static_cast<uint16_t>(copied);
  return SEC_SSL_OK;
}

std::int32_t extract_cert(const sec_ssl_cert* cert, uint8_t* buffer, std::uint32_t* length) {
  int32_t result = SEC_SSL_OK;
  // The needed length is stored before the buffer is tested. With a 900-byte certificate, *length
  // 0 and a null buffer, the caller gets SEC_ERROR_NULL_PTR and 900 in *length.
  if (cert->len > *length) {
    *length = cert->len;
    result = SEC_SSL_ERR_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return SEC_ERROR_NULL_PTR;
  qel_agps_debug_printf(QEL_DBG_DEBUG, "cert_len(%d) buflen(%d)", static_cast<int>(cert->len),
                        static_cast<int>(*length));
  if (result == SEC_SSL_OK) {
    // An empty certificate may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (cert->len != 0) std::memcpy(buffer, cert->data, cert->len);
    *length = cert->len;
  }
  qel_agps_debug_printf(QEL_DBG_DEBUG, "sec_ssl_extract_cert() ret:%d", result);
  return result;
}

}  // namespace tessra::ssl

using namespace tessra::ssl;

extern "C" {

int32_t sec_ssl_get_master_secret(sec_ssl_conn_rec* ssl, int32_t size, uint8_t* buffer,
                                  uint16_t* length) {
  if (const Stop stop = check_entry(ssl, {.name = "sec_ssl_get_master_secret"},
                                    buffer != nullptr && length != nullptr)) {
    return *stop;
  }
  return tessra::ssl::master_secret(ssl, size, buffer, length);
}

int32_t sec_ssl_get_client_random(sec_ssl_conn_rec* ssl, uint32_t size, uint8_t* buffer,
                                  uint16_t* length) {
  return get_random(ssl, size, buffer, length, Random::kClient, "sec_ssl_get_client_random");
}

int32_t sec_ssl_get_server_random(sec_ssl_conn_rec* ssl, uint32_t size, uint8_t* buffer,
                                  uint16_t* length) {
  return get_random(ssl, size, buffer, length, Random::kServer, "sec_ssl_get_server_random");
}

int32_t sec_ssl_check_peer_cert_cname(sec_ssl_conn_rec* ssl, const char* name) {
  // Only the record is tested: a null name is a valid request, and the worker handles a record
  // whose conn is null.
  if (ssl == nullptr) return SEC_ERROR_NULL_PTR;
  return tessra::ssl::set_expected_host(ssl, name);
}

int32_t sec_ssl_get_peer_certificate(sec_ssl_conn_rec* ssl, sec_ssl_cert* cert) {
  constexpr EntryCheck kCheck{.name = "sec_ssl_get_peer_certificate", .trace_entry = false};
  if (const Stop stop = check_entry(ssl, kCheck, cert != nullptr)) return *stop;
  return tessra::ssl::peer_certificate(ssl, cert);
}

// cert_types needs room for kMaxCertReqTypes + 1 bytes however few types the server sent, since
// the worker clears them all first.
int32_t sec_ssl_get_certreq_auth_names(sec_ssl_conn_rec* ssl, uint8_t* cert_types, uint8_t* count,
                                       sec_ssl_auth_name* names) {
  if (const Stop stop =
          check_entry(ssl, {.name = "sec_ssl_get_certreq_auth_names"},
                      cert_types != nullptr && count != nullptr && names != nullptr)) {
    return *stop;
  }
  return tessra::ssl::certreq_auth_names(ssl, cert_types, count, names);
}

int32_t sec_ssl_extract_cert(const sec_ssl_cert* cert, uint8_t* buffer, uint32_t* length) {
  kal_lib_trace(TRACE_FUNC, "sec_ssl_extract_cert()");
  // A null buffer is let through, so that the worker can still report the needed length.
  if (cert == nullptr || length == nullptr) {
    kal_lib_trace(TRACE_ERROR, "NULL pointer to sec_ssl_extract_cert()");
    return SEC_ERROR_NULL_PTR;
  }
  return tessra::ssl::extract_cert(cert, buffer, length);
}

}  // extern "C"
