// SPDX-License-Identifier: Apache-2.0
// Contexts: method handles, sides, version policies against real servers of each version, the
// setters and their traces.
#include <openssl/ssl.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "sec_ssl.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

// Checks the adapter's contexts from two directions: by reading the OpenSSL state behind ctx->ctx
// after a setter, and by running handshakes that show which versions and certificates a context
// accepts. The handshake tests keep one order: create the context, give it trust or credentials,
// attach a transport, create the connection, then drive both ends. That order matters because a
// connection takes its settings from the context when it is created. Traces are read through a
// LogCapture that has to exist before the call under test. The tables hold one scenario per row,
// and SCOPED_TRACE names the row in a failure.
TEST(ContextTest, SidesAndPeerVerificationByMethod) {
  struct Case {
    const char* name;
    const SSL_METHOD* method;
    // 1 stands for a client context and 2 for a server context, as the rows below pair them with
    // the methods.
    uint32_t side;
    int verify_mode;
  };
  const Case cases[] = {
      {"sslv23 client", sec_sslv23_client_method(), 1, SSL_VERIFY_PEER},
      {"tlsv1_sslv3 client", sec_tlsv1_sslv3_client_method(), 1, SSL_VERIFY_PEER},
      {"tlsv1 client", sec_tlsv1_client_method(), 1, SSL_VERIFY_PEER},
      {"sslv23 server", sec_sslv23_server_method(), 2, SSL_VERIFY_NONE},
      {"tlsv1_sslv3 server", sec_tlsv1_sslv3_server_method(), 2, SSL_VERIFY_NONE},
      {"tlsv1 server", sec_tlsv1_server_method(), 2, SSL_VERIFY_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx(sec_ssl_ctx_new(c.method, 2, 0));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(c.side, ctx->side);
    EXPECT_EQ(c.verify_mode, SSL_CTX_get_verify_mode(ctx->ctx));
    EXPECT_EQ(sec_ssl_log_peer_cert_warnings, SSL_CTX_get_verify_callback(ctx->ctx));
    // Compared as a whole value, so an additional cache flag would fail here, whereas the mode
    // check below tests a single bit and tolerates others.
    EXPECT_EQ(SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL,
              SSL_CTX_get_session_cache_mode(ctx->ctx));
    // Without this mode OpenSSL rejects a retried SSL_write whose buffer has moved to another
    // address, even if the bytes are the same.
    EXPECT_NE(0, SSL_CTX_get_mode(ctx->ctx) & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  // Pointer equality: the two names return one and the same handle, so nothing downstream can tell
  // which of them the caller used.
  EXPECT_EQ(sec_sslv23_client_method(), sec_tlsv1_sslv3_client_method());
  EXPECT_EQ(sec_sslv23_server_method(), sec_tlsv1_sslv3_server_method());
}

// The getters return null for these versions, and that null goes straight into context creation,
// which has to refuse it with a trace instead of using it.
TEST(ContextTest, SslV2AndV3AreNotBuiltAndAreRefused) {
  const SSL_METHOD* methods[] = {sec_sslv2_client_method(), sec_sslv3_client_method(),
                                 sec_sslv2_server_method(), sec_sslv3_server_method()};
  for (const SSL_METHOD* m : methods) {
    EXPECT_EQ(nullptr, m);
    // Created inside the loop, so the trace has to appear again for each method and an earlier one
    // cannot satisfy the check.
    LogCapture log;
    EXPECT_EQ(nullptr, sec_ssl_ctx_new(m, 2, 0));
    EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "Creating new global context with NULL method"));
  }
}

// Uses version number 7, which the policy table further down does not list, to show that creation
// still succeeds and logs the number as given.
TEST(ContextTest, CreationLogsItsArgumentsAndStoresTheStorageFlag) {
  LogCapture log;
  Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 7, 5));
  ASSERT_NE(ctx, nullptr);
  // The argument was 5 but the field holds 1: the flag is reduced to zero or one when stored,
  // while the trace still shows the raw 5.
  EXPECT_EQ(1u, ctx->sdcard_cert);
  EXPECT_TRUE(log.contains_text("AGPS_LIB_TRC", "sec_ssl_ctx_new()"));
  bool found = false;
  for (const std::string& t : log.texts("QelAgps")) {
    // rfind with position 0 matches only at the start of the text, so the trace may continue after
    // these words.
    found |= t.rfind("[agps] WARNING: tls_version=7, sdcard_cert=5", 0) == 0;
  }
  EXPECT_TRUE(found) << log.dump();
  Ctx other(sec_ssl_ctx_new(sec_sslv23_client_method(), 7, 0));
  EXPECT_EQ(0u, other->sdcard_cert);
}

// The versions each policy connects with, against servers of one version each.
TEST(ContextTest, VersionPolicyAgainstServersOfEachVersion) {
  constexpr int kNone = 0;
  struct Case {
    int32_t tls_version;
    int server_min, server_max;
    int negotiated;  // kNone: the handshake fails
  };
  // Policy 1 stops at TLS 1.1 and policy 2 at TLS 1.2. Policy 0 takes TLS 1.0 and 1.2 but not 1.1,
  // and the numbers 3 and -1 give the same outcomes as 0 where they are tried. The gap is strict:
  // under policy 0 a server offering TLS 1.0 to 1.1 is refused outright, with no fallback to 1.0,
  // while one offering 1.0 to 1.3 settles on 1.2.
  const Case cases[] = {
      {1, TLS1_VERSION, TLS1_VERSION, TLS1_VERSION},
      {1, TLS1_1_VERSION, TLS1_1_VERSION, TLS1_1_VERSION},
      {1, TLS1_2_VERSION, TLS1_2_VERSION, kNone},
      {1, TLS1_VERSION, TLS1_3_VERSION, TLS1_1_VERSION},
      {2, TLS1_VERSION, TLS1_VERSION, TLS1_VERSION},
      {2, TLS1_1_VERSION, TLS1_1_VERSION, TLS1_1_VERSION},
      {2, TLS1_2_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
      {2, TLS1_3_VERSION, TLS1_3_VERSION, kNone},
      {2, TLS1_VERSION, TLS1_3_VERSION, TLS1_2_VERSION},
      {0, TLS1_VERSION, TLS1_VERSION, TLS1_VERSION},
      {0, TLS1_1_VERSION, TLS1_1_VERSION, kNone},
      {0, TLS1_2_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
      {0, TLS1_VERSION, TLS1_1_VERSION, kNone},
      {0, TLS1_3_VERSION, TLS1_3_VERSION, kNone},
      {0, TLS1_VERSION, TLS1_3_VERSION, TLS1_2_VERSION},
      {3, TLS1_1_VERSION, TLS1_1_VERSION, kNone},
      {3, TLS1_2_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
      {-1, TLS1_1_VERSION, TLS1_1_VERSION, kNone},
      {-1, TLS1_VERSION, TLS1_VERSION, TLS1_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tls_version " + std::to_string(c.tls_version) + ", server " +
                 std::to_string(c.server_min) + "-" + std::to_string(c.server_max));
    // Server and context are new for each row, so no version limit or session from one row can
    // influence the next.
    InProcessServer server;
    server.set_versions(c.server_min, c.server_max);
    Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), c.tls_version, 0));
    ASSERT_NE(ctx, nullptr);
    trust_ca(ctx.get(), TestPki::get().ca_cert);
    server.attach(ctx.get(), "");
    Conn conn(sec_ssl_new(ctx.get()));
    server.begin();
    const int32_t r = drive(conn.get(), server, [&] { return sec_ssl_connect(conn.get(), 1); });
    if (c.negotiated == kNone) {
      // Only success has a fixed value, 1. The failing value is not pinned here, but it is kept
      // because sec_ssl_get_error needs it to classify the failure.
      EXPECT_NE(1, r);
      // Refusing a version is a protocol failure, not a certificate problem.
      EXPECT_EQ(SEC_SSL_ERR_OPENSSL, sec_ssl_get_error(conn.get(), r));
    } else {
      EXPECT_EQ(1, r);
      // Read from the SSL object after the handshake, so this is the version agreed with the
      // server and not the highest one offered.
      EXPECT_EQ(c.negotiated, SSL_version(conn->conn));
    }
  }
}

// TLS 1.0 and 1.1 need OpenSSL's security level 0, TLS 1.2 keeps the default level: a weak
// server key or a SHA-1 signature is accepted from a TLS 1.0 server and refused at TLS 1.2.
TEST(ContextTest, SecurityLevelFollowsTheNegotiatedVersion) {
  const TestPki& pki = TestPki::get();
  struct Case {
    const char* name;
    std::string cert;
    int server_version;
    bool connects;
    long verify_result;
  };
  // Each weakness appears with an old version, where it must pass, and with TLS 1.2, where it must
  // fail. The refused rows also fix the reason: the key size for one certificate, the digest for
  // the other.
  const Case cases[] = {
      {"1024-bit key, TLS 1.0", pki.weak_cert, TLS1_VERSION, true, X509_V_OK},
      {"1024-bit key, TLS 1.1", pki.weak_cert, TLS1_1_VERSION, true, X509_V_OK},
      {"1024-bit key, TLS 1.2", pki.weak_cert, TLS1_2_VERSION, false, X509_V_ERR_EE_KEY_TOO_SMALL},
      {"SHA-1 signature, TLS 1.0", pki.weak_sha1_cert, TLS1_VERSION, true, X509_V_OK},
      {"SHA-1 signature, TLS 1.2", pki.weak_sha1_cert, TLS1_2_VERSION, false,
       X509_V_ERR_CA_MD_TOO_WEAK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessServer server;
    // Both certificates are served with the same private key, so that key has to match the two of
    // them.
    server.use_certificate(c.cert, pki.weak_key);
    // Equal minimum and maximum pin the server to one version. The client keeps policy 2 in all
    // rows, so the negotiated version is what decides whether the weak material is accepted.
    server.set_versions(c.server_version, c.server_version);
    Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
    trust_ca(ctx.get(), pki.ca_cert);
    server.attach(ctx.get(), "");
    Conn conn(sec_ssl_new(ctx.get()));
    server.begin();
    const int32_t r = drive(conn.get(), server, [&] { return sec_ssl_connect(conn.get(), 1); });
    EXPECT_EQ(c.connects, r == 1);
    // Checked on success too: a handshake that completed in spite of a recorded verification error
    // would be caught here.
    EXPECT_EQ(c.verify_result, SSL_get_verify_result(conn->conn));
    if (!c.connects) {
      // A certificate refusal has its own error class, unlike a refused version, which the policy
      // test above expects as SEC_SSL_ERR_OPENSSL.
      EXPECT_EQ(SEC_SSL_ERR_CERT_VERIFY, sec_ssl_get_error(conn.get(), r));
    }
  }
}

// A TLS 1.1 session cached by a context that allows TLS 1.1 is not resumed by one that refuses it.
TEST(ContextTest, RefusedVersionIsNotResumedEither) {
  // One server serves both rounds, so the second client meets the same peer that issued the cached
  // session.
  InProcessServer server;
  server.set_versions(TLS1_1_VERSION, TLS1_1_VERSION);
  ssl_session_db* db = nullptr;
  // The order is essential: policy 2 allows TLS 1.1 and fills the cache, then policy 0 finds the
  // entry but must not use it.
  for (const int32_t policy : {2, 0}) {
    SCOPED_TRACE(policy);
    Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), policy, 0));
    trust_ca(ctx.get(), TestPki::get().ca_cert);
    server.attach(ctx.get(), "shared-identity");
    // The cache is a global and not part of the context, so the pointer is read again in each
    // round instead of being kept from the first.
    db = tessra::ssl::ssl_global_session_db;
    Conn conn(sec_ssl_new(ctx.get()));
    server.begin();
    const int32_t r = drive(conn.get(), server, [&] { return sec_ssl_connect(conn.get(), 1); });
    if (policy == 2) {
      // These are ASSERTs because the second round proves nothing unless the first one connected
      // and left exactly one entry.
      ASSERT_EQ(1, r);
      ASSERT_EQ(1u, db->count);
    } else {
      EXPECT_NE(1, r);
      EXPECT_EQ(0, sec_ssl_session_reused(conn.get()));
      EXPECT_EQ(SEC_SSL_RESUME_NONE, conn->resume);
      EXPECT_EQ(0u, db->count);  // the unusable entry was dropped
    }
  }
}

// A server context under the TLS 1.0 and 1.2 policy answers a client that goes up to TLS 1.1
// with TLS 1.0, never with 1.1.
TEST(ContextTest, ServerVersionPolicyAgainstAdapterClients) {
  struct Case {
    int32_t client_policy, server_policy;
    int negotiated;  // 0: refused
  };
  // The result is the highest version both policies allow. Client 1 with server 0 shares only TLS
  // 1.0, since 1.1 is missing on the server and 1.2 on the client. Client 2 with server 1 is
  // capped by the server at TLS 1.1.
  const Case cases[] = {
      {1, 0, TLS1_VERSION},   {2, 0, TLS1_2_VERSION}, {0, 0, TLS1_2_VERSION},
      {1, 2, TLS1_1_VERSION}, {1, 1, TLS1_1_VERSION}, {2, 1, TLS1_1_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("client " + std::to_string(c.client_policy) + ", server " +
                 std::to_string(c.server_policy));
    Ctx client(sec_ssl_ctx_new(sec_sslv23_client_method(), c.client_policy, 0));
    Ctx server(sec_ssl_ctx_new(sec_sslv23_server_method(), c.server_policy, 0));
    trust_ca(client.get(), TestPki::get().ca_cert);
    // The credentials go in before sec_ssl_new, because an SSL object takes its certificate and
    // key from the SSL_CTX when it is created.
    use_cert_and_key(server->ctx, TestPki::get().server_cert, TestPki::get().server_key);
    // Declared after the contexts and before the connections: destruction runs in reverse, so the
    // pipe outlives both connections and is gone before the contexts.
    AdapterPipe pipe;
    pipe.attach(client.get(), server.get());
    Conn cc(sec_ssl_new(client.get()));
    Conn sc(sec_ssl_new(server.get()));
    const bool ok = handshake_pair(cc.get(), sc.get());
    EXPECT_EQ(c.negotiated != 0, ok);
    if (ok) {
      EXPECT_EQ(c.negotiated, SSL_version(cc->conn));
    }
  }
}

TEST(ContextTest, ClientAuthModes) {
  struct Case {
    const char* name;
    bool server;
    // A list ends with 255, so {255} alone is the empty list.
    std::vector<uint32_t> modes;
    int32_t result;
    const char* trace;  // nullptr: none expected
  };
  // A client accepts modes 0 and 2, a server 1 and 3. A mode of the other side gives 4098, a
  // number above 3 gives 2 and an empty list 4152. One bad entry fails the call even after a good
  // one, as in {0, 3}. The trace prints the number as signed, so 0xFFFFFFF0 appears as -16.
  const Case cases[] = {
      {"client 0 2", false, {0, 2, 255}, 0, nullptr},
      {"client 1", false, {1, 255}, 4098, "Bad auth mode side: 1"},
      {"client 0 3", false, {0, 3, 255}, 4098, "Bad auth mode side: 3"},
      {"client 4", false, {4, 255}, 2, "Invalid param: sec_ssl_ctx_set_client_auth_modes(4)"},
      {"client empty", false, {255}, 4152, "No auth modes specified"},
      {"server 3", true, {3, 255}, 0, nullptr},
      {"server 1 3", true, {1, 3, 255}, 0, nullptr},
      {"server 2", true, {2, 255}, 4098, "Bad auth mode side: 2"},
      {"server 1 0", true, {1, 0, 255}, 4098, "Bad auth mode side: 0"},
      {"server huge",
       true,
       {0xFFFFFFF0u, 255},
       2,
       "Invalid param: sec_ssl_ctx_set_client_auth_modes(-16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx ctx(
        sec_ssl_ctx_new(c.server ? sec_sslv23_server_method() : sec_sslv23_client_method(), 2, 0));
    const int before = SSL_CTX_get_verify_mode(ctx->ctx);
    LogCapture log;
    EXPECT_EQ(c.result, sec_ssl_ctx_set_client_auth_modes(ctx.get(), c.modes.data()));
    if (c.trace != nullptr) {
      EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, c.trace)) << log.dump();
    }
    // Only an accepted list on a server turns on peer verification. A refused list has to leave
    // the mode as it was, and a client keeps its mode either way.
    const int expected_mode = (c.result == 0 && c.server) ? SSL_VERIFY_PEER : before;
    EXPECT_EQ(expected_mode, SSL_CTX_get_verify_mode(ctx->ctx));
    // SSL_CTX_set_verify replaces mode and callback together, so changing the mode must pass the
    // logging callback again or it would be lost.
    EXPECT_EQ(sec_ssl_log_peer_cert_warnings, SSL_CTX_get_verify_callback(ctx->ctx));
  }
}

TEST(ContextTest, SettersStoreTheirValues) {
  Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  LogCapture log;
  // A null generator is accepted as a request for nothing special, while a real one is refused
  // with 2.
  EXPECT_EQ(0, sec_ssl_ctx_set_prng(ctx.get(), nullptr));
  int generator = 0;
  EXPECT_EQ(2, sec_ssl_ctx_set_prng(ctx.get(), &generator));

  // A lambda without captures converts to a plain function pointer. Keeping it in a variable gives
  // one address to compare with what was stored.
  const sec_ssl_passwd_func passwd = [](char*, int, int, void*) { return 0; };
  int userdata = 0;
  sec_ssl_ctx_set_default_passwd_cb(ctx.get(), passwd);
  sec_ssl_ctx_set_default_passwd_cb_userdata(ctx.get(), &userdata);
  // The callback and its user data are held twice, in the adapter's record and in the SSL_CTX, and
  // a change has to keep the two in step.
  EXPECT_EQ(passwd, ctx->default_passwd_cb);
  EXPECT_EQ(passwd, SSL_CTX_get_default_passwd_cb(ctx->ctx));
  EXPECT_EQ(&userdata, ctx->default_passwd_cb_userdata);
  EXPECT_EQ(&userdata, SSL_CTX_get_default_passwd_cb_userdata(ctx->ctx));

  EXPECT_EQ(0, sec_ssl_ctx_set_io_funcs(ctx.get(), nullptr, nullptr));
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "set IO read callback to NULL"));
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "set IO write callback to NULL"));

  sec_ssl_ctx_set_alert_func(ctx.get(), nullptr);
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "set alert callback to NULL"));
  // The dispatcher is installed even though the alert function is null, so OpenSSL never calls the
  // user's function directly.
  EXPECT_EQ(sec_ssl_info_dispatch_callback, SSL_CTX_get_info_callback(ctx->ctx));
  const sec_ssl_alert_func alert = [](sec_ssl_conn_rec*, int, int, void*) { return 0; };
  sec_ssl_ctx_set_alert_func(ctx.get(), alert);
  EXPECT_EQ(alert, ctx->alert_func);

  sec_ssl_ctx_set_cert_verify_callback(ctx.get(), nullptr, nullptr);
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "Set cert verify callback to NULL"));
  const sec_ssl_cert_verify_func verify = [](sec_ssl_cert_verify_info*, void*) { return 1; };
  sec_ssl_ctx_set_cert_verify_callback(ctx.get(), verify, &userdata);
  EXPECT_EQ(verify, ctx->cert_verify_cb);
  EXPECT_EQ(&userdata, ctx->cert_verify_arg);
}

TEST(ContextTest, NewSslOptionCopiesTheIdentityOnlyWhenBothAreGiven) {
  Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  // The two integers serve only as distinct addresses for the I/O and alert arguments; their
  // values do not matter.
  int io = 0, alert = 0;
  const uint8_t id[32] = {'s', 'l', 'p'};
  EXPECT_EQ(0, sec_ssl_ctx_set_new_ssl_option(ctx.get(), 1, 2, 0x55, 3, id, &io, &alert));
  EXPECT_EQ(3u, ctx->peer.length);
  // The view points into the context's own buffer and not at the caller's array, so the caller may
  // drop the array after the call.
  EXPECT_EQ(ctx->peer_buf, ctx->peer.data);
  // Five bytes are compared although the length is 3, so the two bytes after the identity have to
  // be zero as well.
  EXPECT_EQ(0, std::memcmp(ctx->peer_buf, "slp\0\0", 5));
  EXPECT_EQ(&io, ctx->io_arg);
  EXPECT_EQ(&alert, ctx->alert_arg);
  EXPECT_EQ(0x55, ctx->new_ssl_flags);

  Conn c(sec_ssl_new(ctx.get()));
  EXPECT_EQ(3u, c->peer.length);
  // The connection points at its own copy, which keeps it independent of a later identity set on
  // the context.
  EXPECT_EQ(c->peer_buf, c->peer.data);
  EXPECT_EQ(0, std::memcmp(c->peer_buf, "slp", 3));
  EXPECT_EQ(&io, c->io_arg);
  EXPECT_EQ(&alert, c->alert_arg);

  // A full 32-byte identity fits; a longer one is refused and nothing changes.
  uint8_t long_id[33];
  std::memset(long_id, 'z', sizeof long_id);
  EXPECT_EQ(0, sec_ssl_ctx_set_new_ssl_option(ctx.get(), 0, 0, 0, 32, long_id, &io, &alert));
  EXPECT_EQ(32u, ctx->peer.length);
  // The refused call passes null arguments and a flag of 1 on purpose: had any of them been stored
  // before the length check, the comparisons below would see it.
  EXPECT_EQ(2, sec_ssl_ctx_set_new_ssl_option(ctx.get(), 0, 0, 1, 33, long_id, nullptr, nullptr));
  EXPECT_EQ(32u, ctx->peer.length);
  EXPECT_EQ(&io, ctx->io_arg);
  EXPECT_EQ(0, ctx->new_ssl_flags);

  // A length without an identity is stored, but connections copy no identity then.
  Ctx fresh(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  EXPECT_EQ(0, sec_ssl_ctx_set_new_ssl_option(fresh.get(), 0, 0, 0, 5, nullptr, nullptr, nullptr));
  EXPECT_EQ(5u, fresh->peer.length);
  EXPECT_EQ(nullptr, fresh->peer.data);
  Conn anonymous(sec_ssl_new(fresh.get()));
  EXPECT_EQ(0u, anonymous->peer.length);
}

TEST(ContextTest, SettersRefuseNullHandlesAndMissingObjects) {
  struct Case {
    const char* name;
    // Wraps setters with different parameters in one signature. Those returning void are given a
    // dummy 0, and has_result keeps that 0 from being checked.
    std::function<int32_t(sec_ssl_ctx_rec*)> call;
    bool has_result;
  };
  // A valid list, so that a refusal can only come from the handle.
  const uint32_t modes[] = {0, 255};
  const Case cases[] = {
      {"sec_ssl_ctx_set_prng", [](sec_ssl_ctx_rec* c) { return sec_ssl_ctx_set_prng(c, nullptr); },
       true},
      {"sec_ssl_ctx_set_io_funcs",
       [](sec_ssl_ctx_rec* c) { return sec_ssl_ctx_set_io_funcs(c, nullptr, nullptr); }, true},
      {"sec_ssl_ctx_set_new_ssl_option",
       [](sec_ssl_ctx_rec* c) {
         return sec_ssl_ctx_set_new_ssl_option(c, 0, 0, 0, 0, nullptr, nullptr, nullptr);
       },
       true},
      {"sec_ssl_ctx_set_client_auth_modes",
       [&](sec_ssl_ctx_rec* c) { return sec_ssl_ctx_set_client_auth_modes(c, modes); }, true},
      {"sec_ssl_ctx_set_default_passwd_cb",
       [](sec_ssl_ctx_rec* c) {
         sec_ssl_ctx_set_default_passwd_cb(c, nullptr);
         return 0;
       },
       false},
      {"sec_ssl_ctx_set_default_passwd_cb_userdata",
       [](sec_ssl_ctx_rec* c) {
         sec_ssl_ctx_set_default_passwd_cb_userdata(c, nullptr);
         return 0;
       },
       false},
      {"sec_ssl_ctx_set_alert_func",
       [](sec_ssl_ctx_rec* c) {
         sec_ssl_ctx_set_alert_func(c, nullptr);
         return 0;
       },
       false},
      {"sec_ssl_ctx_set_cert_verify_callback",
       [](sec_ssl_ctx_rec* c) {
         sec_ssl_ctx_set_cert_verify_callback(c, nullptr, nullptr);
         return 0;
       },
       false},
  };
  // A record that exists but whose inner ctx is null, the second kind of bad handle after a null
  // pointer.
  sec_ssl_ctx_rec hollow{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const int32_t on_null = c.call(nullptr);
    const int32_t on_hollow = c.call(&hollow);
    if (c.has_result) {
      EXPECT_EQ(-127, on_null);
      EXPECT_EQ(1, on_hollow);
    }
    EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, std::string(c.name) + "()"));
    // The expected trace is built from the row's name, which therefore has to be the exact
    // function name.
    EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, std::string("NULL pointer to ") + c.name + "()"))
        << log.dump();
    EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, std::string("NULL ctx->ctx in ") + c.name + "()"))
        << log.dump();
  }
  const sec_ssl_ctx_rec blank{};
  // A byte comparison of the whole record shows that no setter wrote a field before noticing the
  // missing inner context.
  EXPECT_EQ(0, std::memcmp(&hollow, &blank, sizeof hollow));

  LogCapture log;
  sec_ssl_ctx_free(nullptr);
  // The record lives on the stack, so the free function must return on a null inner context
  // without releasing the record itself.
  sec_ssl_ctx_free(&hollow);
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "Freeing NULL global context"));
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "Freeing NULL ctx->ctx to global context"));
  EXPECT_EQ(-127, sec_ssl_ctx_set_client_auth_modes(nullptr, nullptr));
  Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  // The handle is good here, which shows that a null list alone leads to the same -127.
  EXPECT_EQ(-127, sec_ssl_ctx_set_client_auth_modes(ctx.get(), nullptr));
}

}  // namespace
}  // namespace tessra::test
