// SPDX-License-Identifier: Apache-2.0
#include "client_session.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "client_context.h"
#include "handles.h"
#include "report.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "socket_transport.h"
#include "tool_tables.h"

namespace tessra::tools {
namespace {

using CtxOwner = tessra::support::Ctx;
using ConnOwner = tessra::support::Conn;

// Alerts are appended in order of arrival, so that explain_failure can list them after a failed
// step.
int32_t record_alert(sec_ssl_conn_rec*, int level, int description, void* alert_arg) {
  auto* facts = static_cast<ConnectionFacts*>(alert_arg);
  if (facts != nullptr) facts->alerts.emplace_back(level, description);
  return 0;
}

// watch_handshake notes, from the handshake messages themselves, whether the server asked for a
// client certificate and whether the client answered with one: OpenSSL sends a configured
// certificate without asking the adapter.
void watch_handshake(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl,
                     void* arg) {
  auto* facts = static_cast<ConnectionFacts*>(arg);
  if (facts == nullptr || content_type != SSL3_RT_HANDSHAKE || len < 4) return;
  const auto* message = static_cast<const uint8_t*>(buf);
  if (write_p == 0 && message[0] == SSL3_MT_CERTIFICATE_REQUEST) {
    facts->client_cert_requested = true;
    return;
  }
  if (write_p == 0 || message[0] != SSL3_MT_CERTIFICATE) return;
  // Certificate: [TLS 1.3: a request context of one length byte] a 3-byte list length.
  size_t at = 4;
  if (SSL_version(ssl) == TLS1_3_VERSION) at += 1 + static_cast<size_t>(message[4]);
  if (at + 3 > len) return;
  facts->client_cert_answered = true;
  facts->client_cert_sent = (message[at] | message[at + 1] | message[at + 2]) != 0;
}

// peer_identity is the session-cache key of a server: the library's identity of host, port
// (checked to be 1 to 65535 by the option parser) and expected name; empty when it cannot be made.
std::string peer_identity(const ClientOptions& options, const std::string& name) {
  uint8_t identity[SEC_SSL_PEER_ID_MAX];
  const auto port = static_cast<uint16_t>(std::strtoul(options.port.c_str(), nullptr, 10));
  if (sec_ssl_make_peer_identity(options.host.c_str(), port, name.c_str(), identity) !=
      SEC_SSL_OK) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(identity), sizeof identity);
}

std::string openssl_error_text() {
  // Peeking reads the most recent error and leaves it in the queue; an empty queue gives an empty
  // string, which the caller leaves out.
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string alert_text(int level, int description) {
  // OpenSSL's alert functions take the level in the high byte and the description in the low one:
  // level 2 with description 40 becomes 512 + 40 = 552.
  int value = (level << 8) | description;
  return std::string(SSL_alert_type_string_long(value)) + " alert \"" +
         SSL_alert_desc_string_long(value) + "\" (" + std::to_string(description) + ")";
}

// explain_failure says why the handshake or the data transfer stopped, from the adapter's code,
// the alerts the server sent, the socket and OpenSSL's error queue.
std::string explain_failure(int32_t code, const ConnectionFacts& facts,
                            const SocketTransport& transport, const char* stage) {
  std::string text;
  if (code == SEC_SSL_ERR_CERT_VERIFY) {
    text = "the server's certificate was rejected (" + describe_ssl_result(code) + ")";
    std::string why = describe_rejection(facts);
    if (!why.empty()) text += ":\n" + why;
    return text;
  }
  text = std::string("the ") + stage + " failed (" + explain_ssl_result(code) + ")";
  for (const auto& [level, description] : facts.alerts) {
    text += "\n  the server sent a " + alert_text(level, description);
  }
  if (facts.client_cert_requested && !facts.client_cert_sent) {
    text +=
        "\n  the server asked for a client certificate and none was sent (give one with --cert "
        "and --key)";
  }
  if (code == SEC_SSL_ERR_CLOSED) {
    text += "\n  the server closed the TLS connection";
  } else if (transport.last_error() != 0) {
    text += std::string("\n  socket error: ") + std::strerror(transport.last_error());
  } else if (transport.peer_closed()) {
    text += "\n  the server closed the TCP connection";
  }
  std::string openssl = openssl_error_text();
  if (!openssl.empty()) text += "\n  OpenSSL: " + openssl;
  return text;
}

// Copies the per-depth verification words and sets depths to one past the deepest nonzero word,
// with a minimum of 1. If the deepest nonzero word is at depth 2, depths becomes 3; if all are
// zero, it stays 1.
void copy_words(const sec_ssl_conn_rec* conn, ConnectionFacts* facts) {
  std::copy(std::begin(conn->cert_warnings), std::end(conn->cert_warnings), facts->warnings);
  std::copy(std::begin(conn->cert_errors), std::end(conn->cert_errors), facts->errors);
  facts->depths = 1;
  for (int d = 0; d < SEC_SSL_MAX_VERIFY_DEPTH; ++d) {
    if (facts->warnings[d] != 0 || facts->errors[d] != 0) facts->depths = d + 1;
  }
}

// wait_for waits on the socket as the connection asks; false after the timeout.
bool wait_for(sec_ssl_conn_rec* conn, SocketTransport& transport, int timeout_ms) {
  bool want_read = sec_ssl_want_read(conn) == 1;
  bool want_write = sec_ssl_want_write(conn) == 1;
  return transport.wait(want_read, want_write, timeout_ms);
}

[[nodiscard]] bool handshake(sec_ssl_conn_rec* conn, SocketTransport& transport,
                             const ClientOptions& options, ConnectionFacts* facts) {
  bool declined = false;
  for (;;) {
    int32_t r = sec_ssl_connect(conn, 1);
    if (r == 1) return true;
    if (r == SEC_ERROR_SSL_NULL_CB || r == SEC_ERROR_SSL_READ_REQUIRED || r == SEC_ERROR_NULL_PTR) {
      facts->error_code = r;
      facts->failure = "the adapter refused to start the handshake (" + explain_ssl_result(r) + ")";
      return false;
    }
    int32_t code = sec_ssl_get_error(conn, r);
    if (code == SEC_SSL_ERR_WOULD_BLOCK) {
      ++facts->handshake_waits;
      if (!wait_for(conn, transport, options.timeout_ms)) {
        facts->error_code = code;
        facts->failure = "the handshake timed out after " +
                         std::to_string(options.timeout_ms / 1000) + " s without an answer";
        return false;
      }
      continue;
    }
    if (code == SEC_SSL_ERR_WANT_CLIENT_CERT && !declined) {
      // The server asks for a certificate we do not have: note what it asked for and go on
      // without one; the server decides whether that is enough.
      declined = true;
      facts->client_cert_requested = true;
      uint8_t types[8] = {};
      sec_ssl_auth_name names[SEC_SSL_MAX_AUTH_NAMES] = {};
      uint8_t count = SEC_SSL_MAX_AUTH_NAMES;
      if (sec_ssl_get_certreq_auth_names(conn, types, &count, names) == SEC_SSL_OK) {
        facts->requested_ca_names = count;
      }
      (void)sec_ssl_disable_client_auth(conn);
      continue;
    }
    facts->error_code = code;
    copy_words(conn, facts);
    facts->failure = explain_failure(code, *facts, transport, "handshake");
    return false;
  }
}

void collect_facts(sec_ssl_conn_rec* conn, const ClientOptions& options, ConnectionFacts* facts) {
  (void)sec_ssl_get_ciphersuite(conn, &facts->suite);
  (void)sec_ssl_get_curr_cipher_info(conn, &facts->codes);
  facts->version_code = sec_ssl_cipher_get_version(conn);
  // The adapter reports versions and suites as codes of the interface, which leave TLS 1.1,
  // TLS 1.2 and newer suites without a name; OpenSSL's names make the report readable.
  facts->protocol = SSL_get_version(conn->conn);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(conn->conn)) {
    facts->cipher = SSL_CIPHER_get_name(cipher);
    const char* standard = SSL_CIPHER_standard_name(cipher);
    facts->cipher_standard = standard != nullptr ? standard : "";
  }
  sec_ssl_cert cert = {};
  if (sec_ssl_get_peer_certificate(conn, &cert) == SEC_SSL_OK && cert.len > 0) {
    describe_peer_certificate(cert.data, cert.len, facts);
  }
  copy_words(conn, facts);
  // One word per certificate of the verified chain (a resumed session verifies nothing).
  if (STACK_OF(X509)* chain = SSL_get0_verified_chain(conn->conn)) {
    facts->depths = std::clamp(sk_X509_num(chain), facts->depths, SEC_SSL_MAX_VERIFY_DEPTH);
  }
  facts->name_matched =
      conn->peer_cname != nullptr && (facts->warnings[0] & SEC_SSL_WARN_BAD_DOMAIN) == 0;
  facts->resumed = sec_ssl_session_reused(conn) == 1;
  facts->resume_state = conn->resume;
  facts->tls13 = SSL_version(conn->conn) == TLS1_3_VERSION;
  facts->client_cert_configured = !options.cert_file.empty();
  if (facts->client_cert_requested && facts->requested_ca_names == 0) {
    // On a client, the CA names the server's request carried.
    const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(conn->conn);
    facts->requested_ca_names =
        names != nullptr ? static_cast<uint32_t>(sk_X509_NAME_num(names)) : 0;
  }
  if (options.show_chain) {
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(conn->conn)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        unsigned char* der = nullptr;
        const int len = i2d_X509(sk_X509_value(chain, i), &der);
        if (len <= 0) continue;
        facts->peer_chain.emplace_back(der, der + len);
        OPENSSL_free(der);
      }
    }
  }
}

// exchange sends the payload and reads the reply until as many bytes came back, the server
// closed, or the reply timeout passed. False (with the failure noted) when the transfer broke.
[[nodiscard]] bool exchange(sec_ssl_conn_rec* conn, SocketTransport& transport,
                            const ClientOptions& options, ConnectionFacts* facts) {
  const std::string& payload = options.payload;
  size_t off = 0;
  while (off < payload.size()) {
    // A write may take part of the payload, and off then advances by that part. After a
    // would-block off is unchanged, so the retry passes the same bytes again, as OpenSSL expects
    // of a repeated write.
    int32_t r =
        sec_ssl_write(conn, payload.data() + off, static_cast<int32_t>(payload.size() - off));
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    int32_t code = sec_ssl_get_error(conn, r);
    // A wait that times out falls through and is reported as a failed write, with the would-block
    // code.
    if (code == SEC_SSL_ERR_WOULD_BLOCK && wait_for(conn, transport, options.timeout_ms)) continue;
    facts->error_code = code;
    facts->failure = explain_failure(code, *facts, transport, "write");
    return false;
  }
  facts->sent = off;
  std::string reply;
  char buffer[4096];
  // The payload's size is the target, but one read can bring up to 4096 bytes, so the reply may
  // end up longer than the payload.
  while (reply.size() < payload.size()) {
    int32_t r = sec_ssl_read(conn, buffer, sizeof buffer);
    if (r > 0) {
      reply.append(buffer, static_cast<size_t>(r));
      continue;
    }
    int32_t code = sec_ssl_get_error(conn, r);
    if (code == SEC_SSL_ERR_WOULD_BLOCK) {
      // Each wait gets the full reply timeout, so data that keeps trickling in extends the total
      // time.
      if (wait_for(conn, transport, options.reply_timeout_ms)) continue;
      break;  // no (more) reply: servers need not answer
    }
    // Once the payload is sent, a close ends the reply and is no failure, even when the TCP
    // connection drops without a TLS close.
    if (code == SEC_SSL_ERR_CLOSED || (code == SEC_SSL_ERR_OPENSSL && transport.peer_closed())) {
      break;
    }
    facts->error_code = code;
    facts->failure = explain_failure(code, *facts, transport, "read");
    return false;
  }
  facts->received = reply.size();
  // The whole reply is compared before it is shortened for keeping, so extra bytes beyond the
  // payload make this false.
  facts->reply_is_echo = reply == payload;
  facts->reply = reply.substr(0, kReplyKept);
  return true;
}

// await_tickets reads, for a little while, what a TLS 1.3 server sends after its handshake, so
// that its tickets reach the library's cache for the next connection: until the first one is
// stored, the server closes, or the wait runs out. What else comes is dropped.
void await_tickets(sec_ssl_conn_rec* conn, SocketTransport& transport, int timeout_ms,
                   ConnectionFacts* facts) {
  char buffer[4096];
  while (conn->resume != SEC_SSL_RESUME_STORED) {
    const int32_t r = sec_ssl_read(conn, buffer, sizeof buffer);
    if (r > 0) continue;
    if (sec_ssl_get_error(conn, r) != SEC_SSL_ERR_WOULD_BLOCK) break;
    if (!wait_for(conn, transport, timeout_ms)) break;
  }
  facts->resume_state = conn->resume;
}

void close_notify(sec_ssl_conn_rec* conn, SocketTransport& transport, int timeout_ms) {
  // Our close-notify is enough: the server's answer is not awaited.
  for (int tries = 0; tries < 3; ++tries) {
    int32_t r = sec_ssl_shutdown(conn);
    if (r >= 0) return;
    if (sec_ssl_get_error(conn, r) != SEC_SSL_ERR_WOULD_BLOCK) return;
    if (!transport.wait(false, true, timeout_ms)) return;
  }
}

}  // namespace

RunResult run_client(const ClientOptions& options, FILE* out, FILE* err) {
  RunResult result;
  CtxOwner ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), options.tls_version, 0));
  if (!ctx) {
    print_error(err, options, "the adapter could not make a TLS context");
    result.exit_code = kExitTlsFailure;
    return result;
  }
  sec_ssl_ctx_set_alert_func(ctx.get(), record_alert);
  if (options.tls13 && sec_ssl_ctx_set_tls13(ctx.get(), 1) != SEC_SSL_OK) {
    print_error(err, options, "the adapter could not turn TLS 1.3 on");
    result.exit_code = kExitTlsFailure;
    return result;
  }
  PasswordSource password;
  result.exit_code = configure_context(ctx.get(), options, &password, out, err);
  if (result.exit_code != kExitOk) return result;

  const std::string name = options.name.empty() ? options.host : options.name;
  const std::string identity = peer_identity(options, name);
  const int count = options.reuse ? 2 : 1;
  result.connections.reserve(static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) {
    ConnectionFacts& facts = result.connections.emplace_back();
    facts.index = i;
    facts.expected_name = name;
    std::string error;
    auto transport =
        SocketTransport::connect(options.host, options.port, options.timeout_ms, &error);
    if (!transport) {
      facts.failure = error;
      print_error(err, options, error);
      result.exit_code = kExitUnreachable;
      return result;
    }
    facts.address = transport->address();
    (void)sec_ssl_ctx_set_io_funcs(ctx.get(), SocketTransport::read_callback,
                                   SocketTransport::write_callback);
    (void)sec_ssl_ctx_set_new_ssl_option(ctx.get(), 0, 0, 0, static_cast<uint32_t>(identity.size()),
                                         reinterpret_cast<const uint8_t*>(identity.data()),
                                         transport.get(), &facts);
    ConnOwner conn(sec_ssl_new(ctx.get()));
    if (!conn) {
      print_error(err, options, "the adapter could not make a connection");
      result.exit_code = kExitTlsFailure;
      return result;
    }
    SSL_set_msg_callback(conn->conn, watch_handshake);
    SSL_set_msg_callback_arg(conn->conn, &facts);
    if (sec_ssl_check_peer_cert_cname(conn.get(), name.c_str()) != SEC_SSL_OK) {
      print_error(err, options, "the adapter could not take the host name \"" + name + "\"");
      result.exit_code = kExitTlsFailure;
      return result;
    }
    bool ok = handshake(conn.get(), *transport, options, &facts);
    if (ok) {
      facts.established = true;
      collect_facts(conn.get(), options, &facts);
      if (!options.payload.empty()) ok = exchange(conn.get(), *transport, options, &facts);
      facts.resume_state = conn->resume;
      // Tickets for the next connection, if there is one.
      if (ok && facts.tls13 && i < count) {
        await_tickets(conn.get(), *transport, options.ticket_timeout_ms, &facts);
      }
      close_notify(conn.get(), *transport, options.timeout_ms);
    }
    facts.reads = transport->reads();
    facts.writes = transport->writes();
    facts.would_blocks = transport->would_blocks();
    print_connection(out, facts, options.show_chain);
    std::fflush(out);
    if (!ok) {
      print_error(
          err, options,
          "connection " + std::to_string(i) + " to " + facts.address + ": " + facts.failure);
      result.exit_code = kExitTlsFailure;
      return result;
    }
  }
  return result;
}

}  // namespace tessra::tools
