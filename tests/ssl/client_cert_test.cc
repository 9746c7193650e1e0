// SPDX-License-Identifier: Apache-2.0
// A server's certificate request against the in-process OpenSSL server: without credentials the
// handshake is suspended with the request stored (-256); credentials the client then loads on the
// context are handed over on the same connection, with their chain, a key from an encrypted file
// through the password callback, in the first handshake or in a renegotiation that
// sec_ssl_read runs; declining keeps its meaning; credentials that cannot be used give a code of
// their own instead of another -256. The server checks the certificate and chain it received.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handles.h"
#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "pki_material.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

using tessra::ssl::Owned;

using pki::chain_password;

// The client's credentials as files: a certificate file and a key file of a type.
struct Credentials {
  const char* what;
  std::string cert;
  std::string key;
  uint32_t key_type;
  bool password;
};

pki::Factory& files() { return pki::material().factory; }

// The certificate under the second intermediate, sent with both intermediates.
std::vector<Credentials> chained_credentials() {
  return {
      {"PEM chain, PEM key", files().file("client_chain.pem"), files().key("client_inter"),
       SEC_SSL_FILETYPE_PEM, false},
      {"PEM chain, encrypted PKCS#8 DER key", files().file("client_chain.pem"),
       files().file("client_inter.p8"), SEC_SSL_FILETYPE_DER, true},
      {"PEM chain, encrypted PEM key", files().file("client_chain.pem"),
       files().file("client_inter_enc.pem"), SEC_SSL_FILETYPE_PEM, true},
  };
}

// A server that asks for a certificate issued under the chain material's root and verifies what
// it gets against that root alone.
void ask_for_certificate(InProcessServer& server, bool require) {
  pki::Material& m = pki::material();
  Owned<X509> root(pki::load_cert(m.root));
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(server.ctx()), root.get()), 1);
  ASSERT_EQ(SSL_CTX_add_client_CA(server.ctx(), root.get()), 1);
  SSL_CTX_set_verify(server.ctx(),
                     SSL_VERIFY_PEER | (require ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
}

// The server got the chained client certificate with both intermediates and verified it.
void expect_chained_client(const InProcessServer& server) {
  X509* seen = SSL_get0_peer_certificate(server.ssl());
  ASSERT_NE(seen, nullptr);
  Owned<X509> expected(pki::load_cert(files().pem("client_inter")));
  EXPECT_EQ(X509_cmp(seen, expected.get()), 0);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(server.ssl());
  ASSERT_NE(chain, nullptr);
  // On a server the peer's chain leaves the peer's own certificate out.
  ASSERT_EQ(sk_X509_num(chain), 2);
  Owned<X509> inter2(pki::load_cert(pki::material().inter2));
  Owned<X509> inter1(pki::load_cert(pki::material().inter1));
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), inter2.get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), inter1.get()), 0);
  EXPECT_EQ(SSL_get_verify_result(server.ssl()), X509_V_OK);
}

// The stored request names the root and asks for some certificate type.
void expect_request_stored(sec_ssl_conn_rec* conn) {
  uint8_t types[8] = {};
  uint8_t count = 4;
  sec_ssl_auth_name names[4] = {};
  ASSERT_EQ(sec_ssl_get_certreq_auth_names(conn, types, &count, names), 0);
  EXPECT_GE(conn->certreq_ctype_num, 1);
  ASSERT_EQ(count, 1);
  Owned<X509> root(pki::load_cert(pki::material().root));
  const uint8_t* cursor = names[0].data;
  Owned<X509_NAME> name(d2i_X509_NAME(nullptr, &cursor, names[0].len));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(X509_NAME_cmp(name.get(), X509_get_subject_name(root.get())), 0);
}

class ClientCert : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    ASSERT_NE(ctx_, nullptr);
    trust_ca(ctx_, TestPki::get().ca_cert);
    server_.attach(ctx_, "");
  }
  void TearDown() override {
    for (sec_ssl_conn_rec* c : conns_) sec_ssl_free(c);
    sec_ssl_ctx_free(ctx_);
  }

  sec_ssl_conn_rec* open() {
    sec_ssl_conn_rec* conn = sec_ssl_new(ctx_);
    EXPECT_NE(conn, nullptr);
    conns_.push_back(conn);
    server_.begin();
    return conn;
  }

  void load(const Credentials& c) {
    if (c.password) sec_ssl_ctx_set_default_passwd_cb(ctx_, chain_password);
    ASSERT_EQ(sec_ssl_ctx_use_certificate_file(ctx_, c.cert.c_str(), SEC_SSL_FILETYPE_PEM), 0);
    ASSERT_EQ(sec_ssl_ctx_use_privatekey_file(ctx_, c.key.c_str(), c.key_type), 0);
  }

  int32_t connect(sec_ssl_conn_rec* conn) {
    return drive(conn, server_, [&] { return sec_ssl_connect(conn, 0); });
  }

  InProcessServer server_;
  sec_ssl_ctx_rec* ctx_ = nullptr;
  std::vector<sec_ssl_conn_rec*> conns_;
};

TEST_F(ClientCert, SuppliedAfterTheRequestOnTheSameConnection) {
  ask_for_certificate(server_, true);
  for (const Pace pace : {Pace::kFree, Pace::kTrickle}) {
    for (const Credentials& c : chained_credentials()) {
      SCOPED_TRACE(std::string(c.what) + (pace == Pace::kTrickle ? ", trickle" : ""));
      // Each case starts from a context without credentials.
      sec_ssl_ctx_free(ctx_);
      for (sec_ssl_conn_rec* old : conns_) sec_ssl_free(old);
      conns_.clear();
      SetUp();
      server_.pace = pace;
      sec_ssl_conn_rec* conn = open();
      int32_t r = connect(conn);
      ASSERT_EQ(r, -1);
      ASSERT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_WANT_CLIENT_CERT);
      expect_request_stored(conn);

      load(c);
      LogCapture log;
      r = connect(conn);
      ASSERT_EQ(r, 1) << log.dump();
      server_.step();
      ASSERT_TRUE(server_.handshake_done());
      expect_chained_client(server_);
      EXPECT_TRUE(log.contains("QelAgps", 3,
                               "sec_ssl_client_cert_cb(): the context's certificate supplied"));
      EXPECT_EQ(drive(conn, server_, [&] { return sec_ssl_write(conn, "certified", 9); }), 9);
      server_.step();
      EXPECT_EQ(server_.received(), "certified");
    }
  }
}

TEST_F(ClientCert, CredentialsLoadedBeforeTheFirstRequestAreHandedOverAtOnce) {
  ask_for_certificate(server_, true);
  sec_ssl_conn_rec* conn = open();  // made while the context held nothing
  load(chained_credentials()[1]);
  EXPECT_EQ(connect(conn), 1);
  server_.step();
  expect_chained_client(server_);
}

TEST_F(ClientCert, WithoutCredentialsTheSuspensionIsAsDesigned) {
  ask_for_certificate(server_, true);
  sec_ssl_conn_rec* conn = open();
  LogCapture log;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const int32_t r = connect(conn);
    ASSERT_EQ(r, -1);
    EXPECT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_WANT_CLIENT_CERT);
    expect_request_stored(conn);
  }
  EXPECT_TRUE(log.contains_text("AGPS_LIB_TRC", "SSL: sec_ssl_get_error(), return=-256"))
      << log.dump();
  for (const std::string& text : log.texts("QelAgps")) {
    EXPECT_FALSE(text.starts_with("sec_ssl_client_cert_cb")) << text;
  }
  EXPECT_EQ(SSL_get_certificate(conn->conn), nullptr);
  EXPECT_FALSE(server_.handshake_done());
}

TEST_F(ClientCert, DecliningKeepsItsMeaningEvenWithCredentialsLoadedAfterwards) {
  for (const bool require : {false, true}) {
    SCOPED_TRACE(require ? "the server requires one" : "the server only asks");
    sec_ssl_ctx_free(ctx_);
    for (sec_ssl_conn_rec* old : conns_) sec_ssl_free(old);
    conns_.clear();
    SetUp();
    InProcessServer server;
    ask_for_certificate(server, require);
    server.attach(ctx_, "");
    sec_ssl_conn_rec* conn = sec_ssl_new(ctx_);
    ASSERT_NE(conn, nullptr);
    conns_.push_back(conn);
    server.begin();
    int32_t r = drive(conn, server, [&] { return sec_ssl_connect(conn, 0); });
    ASSERT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_WANT_CLIENT_CERT);
    ASSERT_EQ(sec_ssl_disable_client_auth(conn), 1);
    if (!require) load(chained_credentials()[0]);
    r = drive(conn, server, [&] { return sec_ssl_connect(conn, 0); });
    if (require) {
      EXPECT_NE(r, 1);
      EXPECT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_OPENSSL);
    } else {
      EXPECT_EQ(r, 1);
      server.step();
      EXPECT_TRUE(server.handshake_done());
      EXPECT_EQ(SSL_get0_peer_certificate(server.ssl()), nullptr);
    }
    EXPECT_EQ(SSL_get_certificate(conn->conn), nullptr);
  }
}

// The server asks again in a renegotiation of its own, which the client's sec_ssl_read runs.
TEST_F(ClientCert, RequestInsideARenegotiation) {
  for (const bool supply : {true, false}) {
    for (const Pace pace : {Pace::kFree, Pace::kTrickle}) {
      SCOPED_TRACE(std::string(supply ? "supplied" : "declined") +
                   (pace == Pace::kTrickle ? ", trickle" : ""));
      sec_ssl_ctx_free(ctx_);
      for (sec_ssl_conn_rec* old : conns_) sec_ssl_free(old);
      conns_.clear();
      SetUp();
      server_.pace = pace;
      sec_ssl_conn_rec* conn = open();
      ASSERT_EQ(connect(conn), 1);  // no request in the first handshake

      InProcessServer& server = server_;
      pki::Material& m = pki::material();
      Owned<X509> root(pki::load_cert(m.root));
      ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(server.ctx()), root.get()), 1);
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(root.get())));
      SSL_set_client_CA_list(server.ssl(), names);
      SSL_set_verify(server.ssl(), SSL_VERIFY_PEER | (supply ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                     nullptr);
      // A full handshake (a resumed one has no certificate request), which OpenSSL 3 servers
      // also take only as a client's renegotiation once allowed.
      SSL_set_options(server.ssl(), SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION |
                                        SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
      ASSERT_EQ(SSL_renegotiate(server.ssl()), 1);
      SSL_do_handshake(server.ssl());  // the server's HelloRequest
      server.step();

      char buffer[64];
      int32_t r = drive(conn, server, [&] { return sec_ssl_read(conn, buffer, sizeof buffer); });
      ASSERT_EQ(r, -1);
      ASSERT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_WANT_CLIENT_CERT);
      expect_request_stored(conn);
      if (supply) {
        load(chained_credentials()[1]);
      } else {
        ASSERT_EQ(sec_ssl_disable_client_auth(conn), 1);
      }
      // The renegotiation ends inside the read, which then waits for the server's data.
      bool sent = false;
      r = drive(conn, server, [&] {
        if (!sent && SSL_is_init_finished(server.ssl()) &&
            SSL_renegotiate_pending(server.ssl()) == 0) {
          server.send("renegotiated");
          sent = true;
        }
        return sec_ssl_read(conn, buffer, sizeof buffer);
      });
      ASSERT_GT(r, 0);
      std::string got(buffer, static_cast<std::size_t>(r));
      while (got.size() < 12) {
        r = drive(conn, server, [&] { return sec_ssl_read(conn, buffer, sizeof buffer); });
        ASSERT_GT(r, 0);
        got.append(buffer, static_cast<std::size_t>(r));
      }
      EXPECT_EQ(got, "renegotiated");
      EXPECT_EQ(SSL_num_renegotiations(server.ssl()), 1);
      if (supply) {
        expect_chained_client(server);
      } else {
        EXPECT_EQ(SSL_get0_peer_certificate(server.ssl()), nullptr);
      }
    }
  }
}

// Credentials that cannot be used answer the request with SEC_SSL_ERR_BAD_KEY, every time it is
// driven, instead of asking the client again for what it gave; declining or loading the right
// key then lets the handshake go on.
TEST_F(ClientCert, UnusableCredentialsGiveAClearCodeNotALoop) {
  pki::Material& m = pki::material();
  const std::string cert = files().file("client_chain.pem");  // the server trusts the root only
  const std::string key = files().key("client_inter");
  const std::string other_key = m.server_key;
  struct Case {
    const char* what;
    std::vector<std::pair<bool, std::string>> loads;  // certificate (true) or key, in order
    int32_t last_load;                                // what the last loader returns
    bool before_connection;                           // loaded before the connection was made
    bool fix_with_key;                                // then the right key, else declined
  };
  const Case kCases[] = {
      {"certificate, then another certificate's key",
       {{true, cert}, {false, other_key}},
       4095,
       false,
       true},
      {"another certificate's key, then the certificate",
       {{false, other_key}, {true, cert}},
       0,
       false,
       true},
      {"a key alone", {{false, key}}, 0, false, false},
      {"a certificate alone", {{true, cert}}, 0, false, true},
      {"mismatched before the connection", {{false, other_key}, {true, cert}}, 0, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    sec_ssl_ctx_free(ctx_);
    for (sec_ssl_conn_rec* old : conns_) sec_ssl_free(old);
    conns_.clear();
    SetUp();
    InProcessServer server;
    ask_for_certificate(server, false);
    server.attach(ctx_, "");
    auto load_all = [&] {
      for (std::size_t i = 0; i < c.loads.size(); ++i) {
        const auto& [is_cert, path] = c.loads[i];
        const int32_t got = is_cert ? sec_ssl_ctx_use_certificate_file(ctx_, path.c_str(), 0)
                                    : sec_ssl_ctx_use_privatekey_file(ctx_, path.c_str(), 0);
        EXPECT_EQ(got, i + 1 == c.loads.size() ? c.last_load : 0) << path;
      }
    };
    if (c.before_connection) load_all();
    sec_ssl_conn_rec* conn = sec_ssl_new(ctx_);
    ASSERT_NE(conn, nullptr);
    conns_.push_back(conn);
    server.begin();
    auto connect_here = [&] {
      return drive(conn, server, [&] { return sec_ssl_connect(conn, 0); });
    };
    int32_t r = 0;
    if (!c.before_connection) {
      r = connect_here();
      ASSERT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_WANT_CLIENT_CERT);
      load_all();
    }
    LogCapture log;
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(attempt);
      r = connect_here();
      ASSERT_EQ(r, -1);
      EXPECT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_BAD_KEY);
    }
    EXPECT_EQ(log.count("QelAgps", 6,
                        "sec_ssl_client_cert_cb(): the context's certificate and private key "
                        "cannot be used"),
              3u)
        << log.dump();
    EXPECT_TRUE(log.contains_text("AGPS_LIB_TRC", "SSL: sec_ssl_get_error(), return=4102"));
    expect_request_stored(conn);
    // Nothing was handed over (a connection made while its context held the certificate alone
    // took that copy when it was made).
    EXPECT_EQ(SSL_get_privatekey(conn->conn), nullptr);
    if (!c.before_connection) {
      EXPECT_EQ(SSL_get_certificate(conn->conn), nullptr);
    }

    if (c.fix_with_key) {
      ASSERT_EQ(sec_ssl_ctx_use_certificate_file(ctx_, cert.c_str(), 0), 0);
      ASSERT_EQ(sec_ssl_ctx_use_privatekey_file(ctx_, key.c_str(), 0), 0);
    } else {
      ASSERT_EQ(sec_ssl_disable_client_auth(conn), 1);
    }
    r = connect_here();
    ASSERT_EQ(r, 1);
    server.step();
    ASSERT_TRUE(server.handshake_done());
    X509* seen = SSL_get0_peer_certificate(server.ssl());
    if (c.fix_with_key) {
      ASSERT_NE(seen, nullptr);
      expect_chained_client(server);
    } else {
      EXPECT_EQ(seen, nullptr);
    }
  }
}

}  // namespace
}  // namespace tessra::test
