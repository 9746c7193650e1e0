// SPDX-License-Identifier: Apache-2.0
// TLS 1.3 against servers of other processes on loopback: `openssl s_server -tls1_3` with no,
// one and several tickets per connection and with a certificate request, `gnutls-serv` and the
// JSSE server in TLS 1.3, each through transport callbacks over a real socket, with resumption
// from the tickets the adapter's cache keeps; and the refusal of a TLS 1.3-only server by a
// context that did not ask for TLS 1.3, under every policy.
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "handles.h"
#include "ossl_ssl_internal.h"
#include "pki_material.h"
#include "process.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "shell.h"
#include "temp_dir.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

using pki::chain_password;

// Client runs connections of one TLS 1.3 context to 127.0.0.1:port, each over a new socket.
class Client {
 public:
  Client(int port, const std::string& ca_file, const char* host)
      : port_(port), host_(host), identity_("127.0.0.1:" + std::to_string(port)) {
    ctx_.reset(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
    EXPECT_NE(ctx_, nullptr);
    EXPECT_EQ(0, sec_ssl_ctx_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr));
    EXPECT_EQ(0,
              sec_ssl_ctx_set_io_funcs(ctx_.get(), SocketTransport::read, SocketTransport::write));
    EXPECT_EQ(0, sec_ssl_ctx_set_tls13(ctx_.get(), 1));
  }
  ~Client() {
    conn_.reset();
    (void)ssl_rm_session_entry(reinterpret_cast<const uint8_t*>(identity_.data()),
                               static_cast<uint32_t>(identity_.size()), ssl_global_session_db);
  }

  sec_ssl_ctx_rec* ctx() const { return ctx_.get(); }
  sec_ssl_conn_rec* conn() const { return conn_.get(); }
  const SocketTransport& transport() const { return transport_; }
  uint32_t tickets() const {
    return tessra::ssl::ticket_count(ssl_global_session_db,
                                     reinterpret_cast<const uint8_t*>(identity_.data()),
                                     static_cast<uint32_t>(identity_.size()));
  }

  // connect opens a new connection and drives its handshake; returns sec_ssl_connect's result.
  int32_t connect() {
    conn_.reset();
    if (transport_.fd >= 0) close(transport_.fd);
    transport_.fd = connect_loopback(port_);
    EXPECT_GE(transport_.fd, 0);
    EXPECT_EQ(0, sec_ssl_ctx_set_new_ssl_option(
                     ctx_.get(), 0, 0, 0, static_cast<uint32_t>(identity_.size()),
                     reinterpret_cast<const uint8_t*>(identity_.data()), &transport_, nullptr));
    conn_.reset(sec_ssl_new(ctx_.get()));
    EXPECT_NE(conn_, nullptr);
    EXPECT_EQ(0, sec_ssl_check_peer_cert_cname(conn_.get(), host_));
    return again();
  }
  int32_t again() {
    sec_ssl_conn_rec* c = conn_.get();
    return drive_socket(c, transport_, [&] { return sec_ssl_connect(c, 1); });
  }

  // echo sends a line and returns what comes back up to its newline (the tickets the server
  // sent after its handshake are read on the way).
  std::string echo(const std::string& line) { return echo_line(conn_.get(), transport_, line); }

  void shutdown() {
    sec_ssl_conn_rec* c = conn_.get();
    EXPECT_GE(drive_socket(c, transport_, [&] { return sec_ssl_shutdown(c); }), 0);
  }

 private:
  int port_;
  const char* host_;
  std::string identity_;
  Ctx ctx_;
  Conn conn_;
  SocketTransport transport_;
};

// s_server sends -num_tickets tickets after each full handshake (and one after a resumed one):
// with none the client never resumes, with one or more every connection after the first does,
// each from a ticket of its own.
TEST(Tls13SServer, NoneOneAndSeveralTickets) {
  const TestPki& pki = TestPki::get();
  for (const int num_tickets : {0, 1, 3}) {
    SCOPED_TRACE(num_tickets);
    SServer server({"-cert", pki.server_cert, "-key", pki.server_key, "-rev", "-tls1_3",
                    "-num_tickets", std::to_string(num_tickets)});
    ASSERT_TRUE(server.ready());
    Client client(server.port(), pki.ca_cert, "localhost");
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(1, client.connect());
      sec_ssl_conn_rec* c = client.conn();
      EXPECT_EQ(TLS1_3_VERSION, SSL_version(c->conn));
      const bool resumed = i > 0 && num_tickets > 0;
      EXPECT_EQ(resumed ? 1 : 0, sec_ssl_session_reused(c));
      const uint32_t before = client.tickets();
      EXPECT_EQ("olleh\n", client.echo("hello\n"));
      // A full handshake brings num_tickets (at most the bound), a resumed one a single one.
      const uint32_t expected = num_tickets == 0
                                    ? 0u
                                    : std::min<uint32_t>(before + (resumed ? 1u : num_tickets),
                                                         tessra::ssl::kTicketsPerPeer);
      EXPECT_EQ(expected, client.tickets());
      client.shutdown();
    }
  }
}

// A certificate request in TLS 1.3: declined once (the server asks but does not insist), then
// answered with credentials loaded while the handshake waits (the server insists).
TEST(Tls13SServer, CertificateRequest) {
  const TestPki& pki = TestPki::get();
  {
    SServer server(
        {"-cert", pki.server_cert, "-key", pki.server_key, "-rev", "-tls1_3", "-verify", "1"});
    ASSERT_TRUE(server.ready());
    Client client(server.port(), pki.ca_cert, "localhost");
    const int32_t r = client.connect();
    ASSERT_EQ(SEC_SSL_ERR_WANT_CLIENT_CERT, sec_ssl_get_error(client.conn(), r));
    ASSERT_EQ(1, sec_ssl_disable_client_auth(client.conn()));
    ASSERT_EQ(1, client.again());
    EXPECT_EQ("olleh\n", client.echo("hello\n"));
    // No request in a resumed TLS 1.3 handshake.
    ASSERT_EQ(1, client.connect());
    EXPECT_EQ(1, sec_ssl_session_reused(client.conn()));
  }
  pki::Material& m = pki::material();
  SServer server({"-cert", pki.server_cert, "-key", pki.server_key, "-rev", "-tls1_3", "-Verify",
                  "4", "-CAfile", m.root});
  ASSERT_TRUE(server.ready());
  Client client(server.port(), pki.ca_cert, "localhost");
  const int32_t r = client.connect();
  ASSERT_EQ(SEC_SSL_ERR_WANT_CLIENT_CERT, sec_ssl_get_error(client.conn(), r));
  ASSERT_EQ(0, sec_ssl_ctx_use_certificate_file(
                   client.ctx(), m.factory.file("client_chain.pem").c_str(), SEC_SSL_FILETYPE_PEM));
  sec_ssl_ctx_set_default_passwd_cb(client.ctx(), chain_password);
  ASSERT_EQ(0, sec_ssl_ctx_use_privatekey_file(
                   client.ctx(), m.factory.file("client_inter.p8").c_str(), SEC_SSL_FILETYPE_DER));
  ASSERT_EQ(1, client.again());
  // s_server refuses a client without a verified certificate: the echo shows it took it.
  EXPECT_EQ("deniahc\n", client.echo("chained\n"));
}

// Without sec_ssl_ctx_set_tls13 a TLS 1.3-only server is refused, under every policy, with the
// designed 4095.
TEST(Tls13SServer, RefusedWithoutTheCall) {
  const TestPki& pki = TestPki::get();
  SServer server({"-cert", pki.server_cert, "-key", pki.server_key, "-rev", "-tls1_3"});
  ASSERT_TRUE(server.ready());
  for (const int32_t policy : {0, 1, 2, 3}) {
    SCOPED_TRACE(policy);
    Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), policy, 0));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(0, sec_ssl_ctx_load_verify_locations(ctx.get(), pki.ca_cert.c_str(), nullptr));
    ASSERT_EQ(0,
              sec_ssl_ctx_set_io_funcs(ctx.get(), SocketTransport::read, SocketTransport::write));
    SocketTransport transport;
    transport.fd = connect_loopback(server.port());
    ASSERT_GE(transport.fd, 0);
    ASSERT_EQ(0,
              sec_ssl_ctx_set_new_ssl_option(ctx.get(), 0, 0, 0, 0, nullptr, &transport, nullptr));
    Conn conn(sec_ssl_new(ctx.get()));
    sec_ssl_conn_rec* c = conn.get();
    const int32_t r = drive_socket(c, transport, [&] { return sec_ssl_connect(c, 1); });
    EXPECT_NE(1, r);
    EXPECT_EQ(SEC_SSL_ERR_OPENSSL, sec_ssl_get_error(c, r));
  }
}

// GnuTLS's server in TLS 1.3 alone: a full handshake, then one resumed from its ticket.
TEST(Tls13GnuTls, FullAndResumedHandshake) {
  TempDir dir;
  pki::Material& m = pki::material();
  const int port = free_port();
  ASSERT_GT(port, 0);
  ChildProcess server({"gnutls-serv", "-p", std::to_string(port), "--echo", "--x509certfile",
                       m.server_chain, "--x509keyfile", m.server_key, "--priority",
                       "NORMAL:-VERS-ALL:+VERS-TLS1.3", "--disable-client-cert"},
                      {}, dir.file("gnutls.log"));
  ASSERT_TRUE(server.started() && wait_listening(port)) << read_file(dir.file("gnutls.log"));
  Client client(port, m.root, "supl.test.example");
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "full");
    ASSERT_EQ(1, client.connect()) << read_file(dir.file("gnutls.log"));
    EXPECT_EQ(TLS1_3_VERSION, SSL_version(client.conn()->conn));
    EXPECT_EQ(resumed ? 1 : 0, sec_ssl_session_reused(client.conn()));
    EXPECT_EQ("hello, gnutls\n", client.echo("hello, gnutls\n"));
    EXPECT_GE(client.tickets(), 1u);
    client.shutdown();
  }
}

// JSSE in TLS 1.3: a full handshake, then one resumed from its ticket; the server names the
// protocol of each connection in its log.
TEST(Tls13Java, FullAndResumedHandshake) {
  TempDir dir;
  const int port = free_port();
  ASSERT_GT(port, 0);
  ChildProcess server(
      {TESSRA_JAVA, "-cp", TESSRA_JAVA_CLASSES, "TlsEchoServer", std::to_string(port),
       fixture_path("peers/server.pem"), fixture_path("peers/server.p8.der")},
      {"TESSRA_JAVA_PROTOCOL=TLSv1.3"}, dir.file("java.log"));
  ASSERT_TRUE(server.started() && wait_listening(port)) << read_file(dir.file("java.log"));
  Client client(port, fixture_path("peers/ca.pem"), "localhost");
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "full");
    ASSERT_EQ(1, client.connect()) << read_file(dir.file("java.log"));
    EXPECT_EQ(TLS1_3_VERSION, SSL_version(client.conn()->conn));
    EXPECT_EQ(resumed ? 1 : 0, sec_ssl_session_reused(client.conn()));
    EXPECT_EQ("hello, java\n", client.echo("hello, java\n"));
    EXPECT_GE(client.tickets(), 1u);
    client.shutdown();
  }
  EXPECT_NE(read_file(dir.file("java.log")).find(" TLSv1.3 TLS_"), std::string::npos)
      << read_file(dir.file("java.log"));
}

}  // namespace
}  // namespace tessra::test
