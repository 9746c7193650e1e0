// SPDX-License-Identifier: Apache-2.0
// The server's certificate list is the input: a well-formed ServerHello and a Certificate
// message framed around it, so that every input with a decodable certificate reaches the chain
// verification, the per-depth warning words and the host-name check.
//
// Input: byte 0 the options of tls_driver.h; byte 1 the length of the host name the client
// expects, then its bytes (length 0: "localhost"); then certificates, each a 16-bit big-endian
// length and its DER bytes. An entry is cut to the certificate OpenSSL decodes from its front,
// and entries that do not decode are left out, so the message is always well-formed.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tls_driver.h"

using namespace tessra::fuzz;

namespace {

void put24(std::string* out, std::size_t n) {
  out->push_back(static_cast<char>(n >> 16));
  out->push_back(static_cast<char>(n >> 8));
  out->push_back(static_cast<char>(n));
}

// A ServerHello that each context accepts: its version and a suite it offers, no session,
// the secure-renegotiation extension that OpenSSL 3 insists on.
std::string server_hello(uint8_t context) {
  const char version = context == 1 ? 0x01 : 0x03;
  const uint16_t suite = context == 1 ? 0xC013 : context == 3 ? 0x002F : 0xC02F;
  std::string body = {0x03, version};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<char>(0x40 + i));
  body.push_back(0);  // session id
  body.push_back(static_cast<char>(suite >> 8));
  body.push_back(static_cast<char>(suite & 0xFF));
  body.push_back(0);  // compression
  const char extensions[] = {0x00, 0x05, char(0xFF), 0x01, 0x00, 0x01, 0x00};
  body.append(extensions, sizeof extensions);
  std::string message = {0x02};
  put24(&message, body.size());
  return message + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_library();
  if (size > 128 * 1024) return 0;
  Input in(data, size);
  const Options options = Options::from(in.byte());
  std::size_t host_len = 0;
  const uint8_t* host_bytes = in.take(in.byte(), &host_len);
  std::string host(reinterpret_cast<const char*>(host_bytes), host_len);
  host = host.c_str();  // the client's name is a C string
  if (host.empty()) host = "localhost";

  STACK_OF(X509)* sent = sk_X509_new_null();
  std::string list;
  while (in.left() > 0) {
    std::size_t len = 0;
    const uint8_t* der = in.take(in.u16(), &len);
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
    if (x == nullptr) continue;
    put24(&list, static_cast<std::size_t>(p - der));
    list.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(p - der));
    sk_X509_push(sent, x);
  }
  ERR_clear_error();
  std::string certificate = {0x0B};
  put24(&certificate, list.size() + 3);
  put24(&certificate, list.size());
  const std::string handshake = server_hello(options.context) + certificate + list;

  std::string records;
  for (std::size_t at = 0; at < handshake.size(); at += 16384) {
    const std::size_t n = std::min<std::size_t>(16384, handshake.size() - at);
    records += {0x16, 0x03, 0x03, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    records.append(handshake, at, n);
  }

  {
    Driver driver(options, host.c_str());
    driver.server_bytes(reinterpret_cast<const uint8_t*>(records.data()), records.size());
    sec_ssl_conn_rec* conn = driver.connection();
    const int count = sk_X509_num(sent);
    // For chains of one to nine certificates (all within the recorded depths) the adapter accepts
    // exactly when OpenSSL's own verification does and the leaf carries the host name.
    if (count >= 1 && count <= 9 && !options.verify_callback) {
      X509* leaf = sk_X509_value(sent, 0);
      const bool accepted = SSL_get_verify_result(conn->conn) == X509_V_OK;
      const bool host_ok = matches_host(leaf, host.c_str());
      const bool bad_domain = (conn->cert_warnings[0] & SEC_SSL_WARN_BAD_DOMAIN) != 0;
      // The flag says the leaf does not carry the name (OpenSSL may stop before the leaf's
      // callback, e.g. on a key it cannot read, so a missing flag proves nothing).
      FUZZ_CHECK(!(bad_domain && host_ok));
      FUZZ_CHECK(accepted == (host_ok && openssl_accepts(conn->conn, leaf, sent)));
    }
    driver.finish();
  }
  sk_X509_pop_free(sent, X509_free);
  return 0;
}
