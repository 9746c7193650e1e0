// SPDX-License-Identifier: Apache-2.0
// The security callback of the adapter's contexts against OpenSSL's own rules of the engine it
// runs on: at every security level, a connection that has not settled on TLS 1.0 or 1.1 gets
// OpenSSL's answer to every check but the offer of a cipher suite and the versions (which the
// level-0 rules answer), a TLS 1.0 connection and the context's own checks get the level-0
// answers, and a connection keeps the level its context had when it was made.
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handles.h"
#include "sec_ssl.h"
#include "tessra_owned.h"

namespace tessra::test {
namespace {

using support::Conn;
using support::Ctx;

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

struct Op {
  int op;
  const char* name;
};

// Every check OpenSSL makes; the cipher checks get a suite as their `other`.
constexpr Op kOps[] = {
    {SSL_SECOP_CIPHER_SUPPORTED, "CIPHER_SUPPORTED"},
    {SSL_SECOP_CIPHER_SHARED, "CIPHER_SHARED"},
    {SSL_SECOP_CIPHER_CHECK, "CIPHER_CHECK"},
    {SSL_SECOP_CURVE_SUPPORTED, "CURVE_SUPPORTED"},
    {SSL_SECOP_CURVE_SHARED, "CURVE_SHARED"},
    {SSL_SECOP_CURVE_CHECK, "CURVE_CHECK"},
    {SSL_SECOP_TMP_DH, "TMP_DH"},
    {SSL_SECOP_VERSION, "VERSION"},
    {SSL_SECOP_TICKET, "TICKET"},
    {SSL_SECOP_SIGALG_SUPPORTED, "SIGALG_SUPPORTED"},
    {SSL_SECOP_SIGALG_SHARED, "SIGALG_SHARED"},
    {SSL_SECOP_SIGALG_CHECK, "SIGALG_CHECK"},
    {SSL_SECOP_SIGALG_MASK, "SIGALG_MASK"},
    {SSL_SECOP_COMPRESSION, "COMPRESSION"},
    {SSL_SECOP_EE_KEY, "EE_KEY"},
    {SSL_SECOP_CA_KEY, "CA_KEY"},
    {SSL_SECOP_CA_MD, "CA_MD"},
    {SSL_SECOP_PEER_EE_KEY, "PEER_EE_KEY"},
    {SSL_SECOP_PEER_CA_KEY, "PEER_CA_KEY"},
    {SSL_SECOP_PEER_CA_MD, "PEER_CA_MD"},
};

// Strengths on both sides of every level's minimum (80, 112, 128, 192, 256).
constexpr int kBits[] = {-1, 0, 1, 79, 80, 111, 112, 127, 128, 191, 192, 255, 256, 4096};

constexpr int kVersions[] = {SSL3_VERSION, TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION,
                             TLS1_3_VERSION};

bool cipher_check(int op) {
  return op == SSL_SECOP_CIPHER_SUPPORTED || op == SSL_SECOP_CIPHER_SHARED ||
         op == SSL_SECOP_CIPHER_CHECK;
}

int level0(int op, int bits) { return !(op == SSL_SECOP_TMP_DH && bits < 80); }

// One check as OpenSSL would ask it: the suite of a cipher check, the version of a version check.
struct Check {
  int op;
  int bits;
  int nid;
  void* other;
  std::string what;
};

class SecurityLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raw_ctx_ = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(raw_ctx_, nullptr);
    // At level 0 OpenSSL's list keeps the weak suites too.
    SSL_CTX_set_security_level(raw_ctx_, 0);
    ASSERT_EQ(1, SSL_CTX_set_cipher_list(raw_ctx_, "ALL:COMPLEMENTOFALL"));
    default_ = SSL_CTX_get_security_callback(raw_ctx_);
    ASSERT_NE(default_, nullptr);
    SSL* lister = SSL_new(raw_ctx_);
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(lister);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      suites_.push_back(sk_SSL_CIPHER_value(ciphers, i));
    }
    SSL_free(lister);
    ASSERT_FALSE(suites_.empty());
  }
  void TearDown() override { SSL_CTX_free(raw_ctx_); }

  std::vector<Check> checks() const {
    std::vector<Check> out;
    for (const Op& op : kOps) {
      if (cipher_check(op.op)) {
        for (const SSL_CIPHER* suite : suites_) {
          out.push_back({op.op, SSL_CIPHER_get_bits(suite, nullptr), 0,
                         const_cast<SSL_CIPHER*>(suite),
                         std::string(op.name) + " " + SSL_CIPHER_get_name(suite)});
        }
      } else if (op.op == SSL_SECOP_VERSION) {
        for (const int version : kVersions) {
          out.push_back(
              {op.op, 0, version, nullptr, std::string(op.name) + " " + std::to_string(version)});
        }
      } else {
        for (const int bits : kBits) {
          out.push_back(
              {op.op, bits, 0, nullptr, std::string(op.name) + " bits " + std::to_string(bits)});
        }
      }
    }
    return out;
  }

  SSL_CTX* raw_ctx_ = nullptr;
  SecurityCallback default_ = nullptr;
  std::vector<const SSL_CIPHER*> suites_;
};

TEST_F(SecurityLevelTest, TlsTwelveConnectionsGetOpensslsRulesAtEveryLevel) {
  for (int level = 0; level <= 6; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
    ASSERT_NE(ctx, nullptr);
    // The connection takes its context's level when it is made.
    SSL_CTX_set_security_level(ctx->ctx, level);
    const Conn conn(sec_ssl_new(ctx.get()));
    ASSERT_NE(conn, nullptr);
    const SecurityCallback adapter = SSL_CTX_get_security_callback(ctx->ctx);
    const Owned<SSL> reference(SSL_new(raw_ctx_));
    SSL_set_security_level(reference.get(), level);
    for (const Check& c : checks()) {
      SCOPED_TRACE(c.what);
      const int expected = c.op == SSL_SECOP_CIPHER_SUPPORTED || c.op == SSL_SECOP_VERSION
                               ? 1
                               : default_(reference.get(), nullptr, c.op, c.bits, c.nid, c.other,
                                          SSL_get0_security_ex_data(reference.get()));
      EXPECT_EQ(expected, adapter(conn->conn, nullptr, c.op, c.bits, c.nid, c.other,
                                  SSL_get0_security_ex_data(conn->conn)));
    }
  }
}

TEST_F(SecurityLevelTest, TlsOneConnectionsAndContextChecksGetTheLevelZeroRules) {
  // A connection of the TLS 1.0 method is a TLS 1.0 connection from the start.
  const Ctx ctx(sec_ssl_ctx_new(sec_tlsv1_client_method(), 2, 0));
  ASSERT_NE(ctx, nullptr);
  const Conn conn(sec_ssl_new(ctx.get()));
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(TLS1_VERSION, SSL_version(conn->conn));
  ASSERT_GT(SSL_get_security_level(conn->conn), 0);
  const SecurityCallback adapter = SSL_CTX_get_security_callback(ctx->ctx);
  for (const Check& c : checks()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(level0(c.op, c.bits), adapter(conn->conn, nullptr, c.op, c.bits, c.nid, c.other,
                                            SSL_get0_security_ex_data(conn->conn)));
    EXPECT_EQ(level0(c.op, c.bits), adapter(nullptr, ctx->ctx, c.op, c.bits, c.nid, c.other,
                                            SSL_CTX_get0_security_ex_data(ctx->ctx)));
  }
}

TEST_F(SecurityLevelTest, ObjectsMadeOutsideTheAdapterAskOpensslForTheirLevel) {
  // An SSL object made straight from the context carries no level of the adapter's.
  const Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  ASSERT_NE(ctx, nullptr);
  const Owned<SSL> owned_ssl(SSL_new(ctx->ctx));
  SSL* ssl = owned_ssl.get();
  ASSERT_NE(ssl, nullptr);
  const SecurityCallback adapter = SSL_CTX_get_security_callback(ctx->ctx);
  for (const int level : {0, 2, 4}) {
    SCOPED_TRACE("level " + std::to_string(level));
    SSL_set_security_level(ssl, level);
    const Owned<SSL> reference(SSL_new(raw_ctx_));
    SSL_set_security_level(reference.get(), level);
    for (const int bits : kBits) {
      SCOPED_TRACE(bits);
      EXPECT_EQ(
          default_(reference.get(), nullptr, SSL_SECOP_PEER_EE_KEY, bits, 0, nullptr, nullptr),
          adapter(ssl, nullptr, SSL_SECOP_PEER_EE_KEY, bits, 0, nullptr,
                  SSL_get0_security_ex_data(ssl)));
    }
  }
}

}  // namespace
}  // namespace tessra::test
