// SPDX-License-Identifier: Apache-2.0
// The verification, client-certificate and info callbacks in real handshakes against an
// in-process OpenSSL server reached through the client's transport callbacks.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "tls_peer.h"
#include "verify_fixtures.h"
#include "verify_support.h"

namespace {

using tessra::test::drive;
using tessra::test::InProcessServer;
using tessra::test::LogCapture;
using tessra::test::trust_ca;
using namespace tessra::test::verify;

// Runs complete TLS handshakes between the adapter's client and an in-process server, then checks
// what the adapter left behind: per-depth warning and error words, verify result, error code,
// stored certificate request, alert calls and log lines. A test first gives the server its
// certificate, then builds a Client attached to it, sets the expected host name where it matters,
// calls begin on the server and drives the connect. The server is declared before the Client, so
// it is destroyed after the connection that talks to it. The certificate set is shared by the
// whole suite, while the recorded alerts are emptied before each test.
constexpr char kHost[] = "localhost";
// Must equal the number of certificates in chain12.pem. Twelve is more than the ten per-depth
// words of a connection, so depths 10 and 11 have no slot and the cases also cover a chain that
// runs past the arrays.
constexpr int kChainLength = 12;

// A client context trusting the test roots, verifying at the reference time, with one
// connection to `server`.
class Client {
 public:
  Client(InProcessServer& server, const CertFactory& certs) {
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    EXPECT_NE(ctx_, nullptr);
    trust_ca(ctx_, certs.cert_path("root"));
    trust_ca(ctx_, certs.cert_path("h0"));  // the root of the 12-certificate chain
    // SSL_new copies the context's verification parameters into the new SSL object, so the time
    // has to be set before the connection is made. Set later, it would not reach conn_, and the
    // results would follow the wall clock.
    X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(ctx_->ctx), kReferenceTime);
    server.attach(ctx_);
    conn_ = sec_ssl_new(ctx_);
    EXPECT_NE(conn_, nullptr);
  }
  // The connection goes first, while the context it was made from still exists.
  ~Client() {
    sec_ssl_free(conn_);
    sec_ssl_ctx_free(ctx_);
  }
  // The destructor frees both raw handles, so a copy would free them a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  sec_ssl_ctx_rec* ctx() const { return ctx_; }
  sec_ssl_conn_rec* conn() const { return conn_; }
  long verify_result() const { return SSL_get_verify_result(conn_->conn); }

 private:
  sec_ssl_ctx_rec* ctx_ = nullptr;
  sec_ssl_conn_rec* conn_ = nullptr;
};

// Connects without offering a cached session (every handshake verifies the server afresh).
int32_t connect(Client& client, InProcessServer& server) {
  return drive(client.conn(), server, [&] { return sec_ssl_connect(client.conn(), 0); });
}

// The server presents `chain_file` (leaf first, then its issuers) with `key`, through
// ECDSA suites only so that the EC keys of these certificates are the ones used.
void present(InProcessServer& server, const std::string& chain_file, const std::string& key) {
  // An ASSERT in a helper returns from the helper only; the calling test records the failure but
  // runs on. The certificate is loaded before the key because OpenSSL then checks that the key
  // belongs to it.
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server.ctx(), chain_file.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server.ctx(), key.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_set_cipher_list(server.ctx(), "aECDSA:@SECLEVEL=0"), 1);
  // The cipher list above governs TLS 1.2 and older only, so the version is pinned too. TLS 1.2
  // also matters to the client-certificate tests: certificate types exist only in its request, and
  // a missing client certificate is refused while the client is still in the handshake.
  server.set_versions(TLS1_2_VERSION, TLS1_2_VERSION);
}

// The defaulted comparison covers all four fields, so comparing vectors of these checks the
// connection and the user argument as well as the alert itself.
struct AlertCall {
  sec_ssl_conn_rec* conn;
  int level;
  int description;
  void* arg;
  bool operator==(const AlertCall&) const = default;
};

// The calls are kept in a global because the callback's arg is itself a value under test and
// cannot carry the recorder.
std::vector<AlertCall> g_alerts;

int32_t record_alert(sec_ssl_conn_rec* conn, int level, int description, void* arg) {
  g_alerts.push_back({conn, level, description, arg});
  return 0;
}

class VerifyHandshake : public ::testing::Test {
 protected:
  // chain_ runs from "h11" down to "h0", so chain_[d] is the certificate at depth d: the expired
  // one at depth 3 is chain_[3], "h8". Both members are static and only read by the tests.
  static void SetUpTestSuite() {
    certs_ = new CertFactory("verify/handshake");
    // Depth d of the chain is index (kChainLength - 1 - d); the one at depth 3 expired.
    chain_ = CertFactory::chain("h", kChainLength);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { g_alerts.clear(); }

  void present_cert(InProcessServer& server, const std::string& stem) {
    present(server, certs_->cert_path(stem), certs_->key_path(stem));
  }
  // present_case presents certificate `stem`, or the 12-certificate chain when `stem` is empty.
  void present_case(InProcessServer& server, const std::string& stem) {
    if (stem.empty()) {
      // The key is that of "h11", the leaf, which the chain file lists first.
      present(server, certs_->path("chain12.pem"), certs_->key_path(chain_.front()));
    } else {
      present_cert(server, stem);
    }
  }

  static CertFactory* certs_;
  static std::vector<std::string> chain_;
};

CertFactory* VerifyHandshake::certs_ = nullptr;
std::vector<std::string> VerifyHandshake::chain_;

// With no client callback, a problem must end the handshake. The warning words hold the adapter's
// bits and the error words OpenSSL's codes: an expired leaf gives 0x10 and 10. A wrong host leaves
// the error words at zero, since the chain itself verifies, and shows only as a warning bit and as
// the verify result.
TEST_F(VerifyHandshake, PeerProblemsWithoutClientCallback) {
  struct Case {
    const char* name;
    std::string stem;  // empty: the 12-certificate chain
    const char* host;
    long verify_result;
    std::vector<uint32_t> warnings;
    std::vector<int32_t> errors;
  };
  // In the last row the problem at depth 3 is also recorded at depths 2, 1 and 0, so the first
  // four words are set and the other six stay zero.
  const Case kCases[] = {
      {"good", "good", kHost, X509_V_OK, words<uint32_t>(), words<int32_t>()},
      {"expired", "expired", kHost, X509_V_ERR_CERT_HAS_EXPIRED, words<uint32_t>({{0, 0x10}}),
       words<int32_t>({{0, 10}})},
      {"self-signed", "self_signed", kHost, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       words<uint32_t>({{0, 0x200}}), words<int32_t>({{0, 18}})},
      {"wrong host", "other_host", kHost, X509_V_ERR_APPLICATION_VERIFICATION,
       words<uint32_t>({{0, SEC_SSL_WARN_BAD_DOMAIN}}), words<int32_t>()},
      {"12 certificates, expired at depth 3", "", kHost, X509_V_ERR_CERT_HAS_EXPIRED,
       down_from<uint32_t>(3, 0x10), down_from<int32_t>(3, 10)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InProcessServer server;
    present_case(server, c.stem);
    Client client(server, *certs_);
    expect_host(client.conn(), c.host);
    server.begin();
    const int32_t r = connect(client, server);
    if (c.verify_result == X509_V_OK) {
      EXPECT_EQ(r, 1);
    } else {
      EXPECT_NE(r, 1);
      EXPECT_EQ(sec_ssl_get_error(client.conn(), r), SEC_SSL_ERR_CERT_VERIFY);
      // The client gives up on the server's certificate before sending its Finished message, so
      // the server cannot have completed.
      EXPECT_FALSE(server.handshake_done());
    }
    EXPECT_EQ(client.verify_result(), c.verify_result);
    // Every slot is compared, so a bit recorded at an unexpected depth fails the case too.
    EXPECT_EQ(std::vector<uint32_t>(client.conn()->cert_warnings,
                                    client.conn()->cert_warnings + SEC_SSL_MAX_VERIFY_DEPTH),
              c.warnings);
    EXPECT_EQ(std::vector<int32_t>(client.conn()->cert_errors,
                                   client.conn()->cert_errors + SEC_SSL_MAX_VERIFY_DEPTH),
              c.errors);
  }
}

// The client's callback has the last word: each case runs once accepted and once refused.
// Warnings, status and chain handed to the callback must be the same for both verdicts; only the
// outcome differs.
TEST_F(VerifyHandshake, ClientCallbackDecides) {
  struct Case {
    const char* name;
    std::string stem;
    std::vector<uint32_t> warnings;
    // A self-signed peer has its own status, while an expired certificate and a wrong host share
    // one; the warning words tell those two apart.
    uint32_t status;
    // Counts the chain as verified, root included: 2 for a leaf under the root, 1 for the
    // self-signed certificate. All 12 entries of the long chain are passed on, although the
    // warnings cover ten depths.
    std::size_t chain_length;
    // An error found by OpenSSL survives the refusal, as with the expired certificate. Where the
    // chain had none, as with "good", the refusal itself yields the application error.
    long refused_result;  // the verify result when the callback refuses
  };
  const Case kCases[] = {
      {"good", "good", words<uint32_t>(), 0, 2, X509_V_ERR_APPLICATION_VERIFICATION},
      {"expired", "expired", words<uint32_t>({{0, 0x10}}), 4156, 2, X509_V_ERR_CERT_HAS_EXPIRED},
      {"self-signed", "self_signed", words<uint32_t>({{0, 0x200}}), 4127, 1,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"wrong host", "other_host", words<uint32_t>({{0, SEC_SSL_WARN_BAD_DOMAIN}}), 4156, 2,
       X509_V_ERR_APPLICATION_VERIFICATION},
      {"12 certificates, expired at depth 3", "", down_from<uint32_t>(3, 0x10), 4156, 12,
       X509_V_ERR_CERT_HAS_EXPIRED},
  };
  for (const Case& c : kCases) {
    for (int verdict : {1, 0}) {
      SCOPED_TRACE(std::string(c.name) + (verdict > 0 ? ", accepted" : ", refused"));
      // Server and client are made anew for each verdict, so no session or recorded word carries
      // over.
      InProcessServer server;
      present_case(server, c.stem);
      Client client(server, *certs_);
      VerifyCall call;
      call.verdict = verdict;
      // Set on the context after the connection was created, so the test also relies on the
      // callback being looked up during the handshake.
      sec_ssl_ctx_set_cert_verify_callback(client.ctx(), record_verify_call, &call);
      expect_host(client.conn(), kHost);
      server.begin();
      const int32_t r = connect(client, server);

      // The callback runs once for the whole chain, not once per certificate. This is an ASSERT
      // because the fields below mean nothing without a call.
      ASSERT_EQ(call.calls, 1);
      EXPECT_EQ(call.ssl, client.conn());
      EXPECT_EQ(call.warnings, c.warnings);
      EXPECT_EQ(call.status, c.status);
      // Must stop the test on a mismatch, since chain is indexed below.
      ASSERT_EQ(call.chain.size(), c.chain_length);
      EXPECT_EQ(call.chain[0], certs_->der(c.stem.empty() ? chain_.front() : c.stem));
      if (c.stem.empty()) {
        // Compares every position, which proves the leaf-to-root order as well as the content.
        for (std::size_t i = 0; i < chain_.size(); ++i) {
          EXPECT_EQ(call.chain[i], certs_->der(chain_[i])) << i;
        }
      }
      if (verdict > 0) {
        EXPECT_EQ(r, 1);
        // Accepting clears the stored error: even the expired certificate ends with X509_V_OK.
        EXPECT_EQ(client.verify_result(), X509_V_OK);
        EXPECT_TRUE(server.handshake_done());
      } else {
        EXPECT_NE(r, 1);
        EXPECT_EQ(client.verify_result(), c.refused_result);
        EXPECT_EQ(sec_ssl_get_error(client.conn(), r), SEC_SSL_ERR_CERT_VERIFY);
      }
    }
  }
}

// The root at depth 1 is logged before the leaf at depth 0, because OpenSSL checks the chain from
// the root downwards. The host name lines follow, as the name is checked on the leaf.
TEST_F(VerifyHandshake, ExpiredPeerLogLines) {
  InProcessServer server;
  present_cert(server, "expired");
  Client client(server, *certs_);
  expect_host(client.conn(), kHost);
  server.begin();
  LogCapture log;
  EXPECT_NE(connect(client, server), 1);
  const std::vector<std::string> expected = {
      "[agps][tls]  preverify_ok=1 depth=1 peer_cn=[Handshake Root] err=0[OK]\n",
      "[agps][tls]  preverify_ok=0 depth=0 peer_cn=[localhost] err=10[CERT_HAS_EXPIRED]\n",
      "SubjectAltName[0].DNS=localhost",
      "sec_ssl_log_peer_cert_warnings: SSL good domain name in cert: localhost vs. localhost",
  };
  std::vector<std::string> seen;
  for (const std::string& text : log.texts("QelAgps")) {
    if (text.starts_with("[agps][tls]  preverify") || text.starts_with("SubjectAltName") ||
        text.starts_with("sec_ssl_log_peer_cert_warnings")) {
      seen.push_back(text);
    }
  }
  // More matching lines may follow the expected four, so only a minimum is required; it also keeps
  // begin() + 4 below within the vector.
  ASSERT_GE(seen.size(), expected.size()) << log.dump();
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), expected) << log.dump();
}

// A server that asks for a client certificate with `types` and `names` CA names.
void request_client_cert(InProcessServer& server, const std::vector<unsigned char>& types,
                         int names, int verify_mode = SSL_VERIFY_PEER) {
  // The callback accepts whatever certificate the client sends. Whether sending none is fatal
  // depends on verify_mode alone.
  SSL_CTX_set_verify(server.ctx(), verify_mode, [](int, X509_STORE_CTX*) { return 1; });
  ASSERT_EQ(SSL_CTX_set1_client_certificate_types(server.ctx(), types.data(), types.size()), 1);
  STACK_OF(X509_NAME)* list = sk_X509_NAME_new_null();
  for (int i = 0; i < names; ++i) {
    X509_NAME* name = X509_NAME_new();
    const std::string cn = "Requested CA " + std::to_string(i);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    sk_X509_NAME_push(list, name);
  }
  // The context takes over the list, and the list already owns the names pushed into it, so
  // nothing is freed here.
  SSL_CTX_set_client_CA_list(server.ctx(), list);
}

// Rebuilds the name that request_client_cert sends for this index. The "Requested CA " text must
// stay the same in both, or the comparisons fail.
std::string name_der(int index) {
  Owned<X509_NAME> name(X509_NAME_new());
  const std::string cn = "Requested CA " + std::to_string(index);
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  unsigned char* out = nullptr;
  // With a null out pointer, i2d allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  const int length = i2d_X509_NAME(name.get(), &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

// The server asks with nine types and 40 names; the connection keeps the first 7 and the first 32,
// in the order sent. The request stays pending until the client decides.
TEST_F(VerifyHandshake, CertificateRequestIsStoredCappedAndDeclined) {
  InProcessServer server;
  present_cert(server, "good");
  request_client_cert(server, {1, 2, 3, 4, 5, 6, 64, 65, 66}, 40);
  Client client(server, *certs_);
  server.begin();
  sec_ssl_conn_rec* conn = client.conn();

  // Asked twice while the client has not decided: the request is stored afresh each time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // The handshake is suspended, not failed: calling connect again resumes it and asks the client
    // once more.
    const int32_t r = connect(client, server);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_WANT_CLIENT_CERT);
    EXPECT_EQ(conn->certreq_ctype_num, 7);
    EXPECT_EQ(std::vector<uint8_t>(conn->certreq_ctypes, conn->certreq_ctypes + 7),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 64}));
    ASSERT_EQ(conn->auth_name_num, 32);
    for (int i = 0; i < 32; ++i) {
      const std::string der(reinterpret_cast<const char*>(conn->auth_names[i].data),
                            conn->auth_names[i].len);
      EXPECT_EQ(der, name_der(i)) << i;
    }
    EXPECT_EQ(conn->auth_names[32 - 1].data != nullptr, true);
  }

  // The client reads the request, then declines.
  uint8_t types[8];
  // Goes in as 40, the size of names, and comes back as 32, the number stored.
  uint8_t count = 40;
  sec_ssl_auth_name names[40] = {};
  ASSERT_EQ(sec_ssl_get_certreq_auth_names(conn, types, &count, names), 0);
  EXPECT_EQ(count, 32);
  // The entries point into the connection's own buffers and are not copies, so the caller must not
  // free them.
  EXPECT_EQ(names[0].data, conn->auth_names[0].data);
  ASSERT_EQ(sec_ssl_disable_client_auth(conn), 1);
  // Continues the same handshake. It can finish without a client certificate because this server
  // does not use SSL_VERIFY_FAIL_IF_NO_PEER_CERT.
  EXPECT_EQ(connect(client, server), 1);
  EXPECT_TRUE(server.handshake_done());
  EXPECT_EQ(SSL_get0_peer_certificate(server.ssl()), nullptr);
  // Declining left the stored request as it was.
  EXPECT_EQ(conn->auth_name_num, 32);
  EXPECT_EQ(conn->certreq_ctype_num, 7);
}

// Fills the connection by hand with a full earlier request, then lets a request of one type and
// three names arrive. Slots 3 to 31 must end up empty, not merely lie beyond the new count.
TEST_F(VerifyHandshake, SmallerRequestReplacesAnEarlierOneCompletely) {
  InProcessServer server;
  present_cert(server, "good");
  request_client_cert(server, {64}, 3);
  Client client(server, *certs_);
  sec_ssl_conn_rec* conn = client.conn();
  // What an earlier request of 32 names and 7 types left behind.
  for (int i = 0; i < 32; ++i) {
    conn->auth_names[i].len = 4;
    // Comes from the adapter's allocator because the adapter is the one to release it.
    conn->auth_names[i].data = static_cast<uint8_t*>(sec_ssl_malloc(4));
  }
  conn->auth_name_num = 32;
  conn->certreq_ctype_num = 7;
  // Nonzero filler: any type byte left from the earlier request would show as 1 where 0 is
  // expected.
  std::fill(conn->certreq_ctypes, conn->certreq_ctypes + 7, 1);
  server.begin();
  EXPECT_EQ(sec_ssl_get_error(conn, connect(client, server)), SEC_SSL_ERR_WANT_CLIENT_CERT);
  EXPECT_EQ(conn->certreq_ctype_num, 1);
  EXPECT_EQ(std::vector<uint8_t>(conn->certreq_ctypes, conn->certreq_ctypes + 7),
            (std::vector<uint8_t>{64, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(conn->auth_name_num, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn->auth_names[i].len, name_der(i).size()) << i;
  // No stale buffer stays behind for sec_ssl_free to release again.
  for (int i = 3; i < 32; ++i) {
    EXPECT_EQ(conn->auth_names[i].data, nullptr) << i;
    EXPECT_EQ(conn->auth_names[i].len, 0) << i;
  }
}

// Covers a fatal alert that breaks the handshake and a warning that arrives after it. Each must
// reach the registered function exactly once, with its level, description and user argument.
TEST_F(VerifyHandshake, ReceivedAlertsReachTheAlertFunction) {
  int alert_arg = 0;
  {
    SCOPED_TRACE("fatal alert during the handshake");
    InProcessServer server;
    present_cert(server, "good");
    // Makes a declined request fatal: the server answers the missing certificate with a
    // handshake_failure alert.
    request_client_cert(server, {64}, 1, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    Client client(server, *certs_);
    sec_ssl_ctx_set_alert_func(client.ctx(), record_alert);
    ASSERT_EQ(
        sec_ssl_ctx_set_new_ssl_option(client.ctx(), 0, 0, 0, 0, nullptr, &server, &alert_arg), 0);
    // A second connection, made after the alert argument was set on the context; client.conn() was
    // created before that.
    sec_ssl_conn_rec* conn = sec_ssl_new(client.ctx());
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(sec_ssl_disable_client_auth(conn), 1);
    server.begin();
    LogCapture log;
    const int32_t r = drive(conn, server, [&] { return sec_ssl_connect(conn, 0); });
    EXPECT_NE(r, 1);
    // The failure came from the peer's alert, so it is reported as an OpenSSL error and not as a
    // certificate problem.
    EXPECT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_OPENSSL);
    EXPECT_EQ(g_alerts, (std::vector<AlertCall>{{conn, 2, SSL_AD_HANDSHAKE_FAILURE, &alert_arg}}));
    EXPECT_TRUE(log.contains_text("QelAgps",
                                  "[agps][tls]  info_callback  Alert type=[fatal] "
                                  "desc=[handshake failure]\n"))
        << log.dump();
    // Released by hand before the block ends, because the Client's destructor then frees the
    // context.
    sec_ssl_free(conn);
  }
  // SetUp runs once per test, not per block, so the first alert would otherwise still be here.
  g_alerts.clear();
  {
    SCOPED_TRACE("close-notify, a warning, after the handshake");
    InProcessServer server;
    present_cert(server, "good");
    Client client(server, *certs_);
    sec_ssl_ctx_set_alert_func(client.ctx(), record_alert);
    ASSERT_EQ(
        sec_ssl_ctx_set_new_ssl_option(client.ctx(), 0, 0, 0, 0, nullptr, &server, &alert_arg), 0);
    sec_ssl_conn_rec* conn = sec_ssl_new(client.ctx());
    ASSERT_NE(conn, nullptr);
    expect_host(conn, kHost);
    server.begin();
    ASSERT_EQ(drive(conn, server, [&] { return sec_ssl_connect(conn, 0); }), 1);
    EXPECT_TRUE(g_alerts.empty());
    server.close();
    // Started after the handshake, so the lines checked below come from the read alone.
    LogCapture log;
    char buffer[16];
    // The read is what processes the close-notify. It returns 0, and the error code tells an
    // orderly close from a failure.
    const int32_t r = sec_ssl_read(conn, buffer, sizeof buffer);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_CLOSED);
    EXPECT_EQ(g_alerts, (std::vector<AlertCall>{{conn, 1, SSL_AD_CLOSE_NOTIFY, &alert_arg}}));
    // 256 is level 1, warning, in the high byte (1 << 8) with description 0, close notify, in the
    // low byte.
    EXPECT_TRUE(log.contains_text("QelAgps",
                                  "[agps][tls]  info_callback  where=[READ_ALERT] ret=256 "
                                  "SSL_state=[SSL negotiation finished successfully]\n"))
        << log.dump();
    EXPECT_TRUE(log.contains_text(
        "QelAgps", "[agps][tls]  info_callback  Alert type=[warning] desc=[close notify]\n"))
        << log.dump();
    sec_ssl_free(conn);
  }
}

// The client rejects the expired certificate and sends the alert itself. The registered function
// hears only of received alerts, so g_alerts stays empty and the log is the sole trace.
TEST_F(VerifyHandshake, SentAlertsAreOnlyLogged) {
  InProcessServer server;
  present_cert(server, "expired");
  Client client(server, *certs_);
  sec_ssl_ctx_set_alert_func(client.ctx(), record_alert);
  expect_host(client.conn(), kHost);
  server.begin();
  LogCapture log;
  EXPECT_NE(connect(client, server), 1);
  EXPECT_TRUE(g_alerts.empty());
  bool sent = false;
  for (const std::string& text : log.texts("QelAgps")) {
    // Matches a prefix only, leaving the state text after the code unchecked.
    sent = sent || text.starts_with("[agps][tls]  info_callback  where=[WRITE_ALERT] ret=557 ");
  }
  EXPECT_TRUE(sent) << log.dump();  // 557: fatal (2 << 8) certificate expired (45)
  EXPECT_TRUE(log.contains_text(
      "QelAgps", "[agps][tls]  info_callback  Alert type=[fatal] desc=[certificate expired]\n"))
      << log.dump();
}

TEST_F(VerifyHandshake, CallbacksWithoutRegisteredConnectionAreSafe) {
  InProcessServer server;
  Client client(server, *certs_);
  sec_ssl_ctx_set_alert_func(client.ctx(), record_alert);
  // Made directly from the OpenSSL context, so the adapter has no connection record for this
  // object.
  Owned<SSL> stray(SSL_new(client.ctx()->ctx));
  ASSERT_NE(stray, nullptr);
  LogCapture log;
  // Zero tells OpenSSL that there is no client certificate, so the null output pointers need not
  // be filled.
  EXPECT_EQ(sec_ssl_client_cert_cb(stray.get(), nullptr, nullptr), 0);
  // A received fatal alert (level 2, description 40). With no connection to report it for, the
  // alert function is not called, but the alert is still logged.
  sec_ssl_info_dispatch_callback(stray.get(), SSL_CB_READ_ALERT, (2 << 8) | 40);
  EXPECT_TRUE(g_alerts.empty());
  EXPECT_TRUE(log.contains_text(
      "QelAgps", "[agps][tls]  info_callback  Alert type=[fatal] desc=[handshake failure]\n"))
      << log.dump();
  // Logging functions take no null object.
  dump_ssl_info(nullptr, SSL_CB_LOOP, 1);
  // Neither this call nor the one before has an expectation: the test passes when both return.
  dump_certificate_info(1, nullptr);
}

}  // namespace
