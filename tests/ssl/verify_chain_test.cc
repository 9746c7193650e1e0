// SPDX-License-Identifier: Apache-2.0
// Chain verification of real certificates through the adapter's verify callback and chain
// verification: per-depth warnings and errors, the host-name check, the client's
// certificate-verify callback and its status codes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "verify_fixtures.h"
#include "verify_support.h"

namespace {

using tessra::test::LogCapture;
using namespace tessra::test::verify;

constexpr char kHost[] = "www.example.com";
// A chain runs from the leaf at depth 0 to the root at depth 11, so it is longer than the ten
// depths (0 to 9) whose words are recorded.
constexpr int kChainLength = 12;

// The suite shares one certificate factory and three chains of stems, built once and only read by
// the tests. A test makes its own ClientVerifier, sets host and callback on it, runs verify with
// stems for the peer's certificates and the trust anchors, and then compares the result with the
// words recorded per depth, the callback's arguments or the captured log.
class VerifyChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new CertFactory("verify/chain");
    chain_ = CertFactory::chain("c", kChainLength);
    // Depth d of a chain is index (kChainLength - 1 - d): "e" expired at depths 3 and 10, "d" at
    // depth 10 only.
    deep_expired_ = CertFactory::chain("e", kChainLength);
    only_deep_expired_ = CertFactory::chain("d", kChainLength);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // The peer's part of a chain from issue_chain: all but the root.
  static std::vector<std::string> sent(const std::vector<std::string>& chain) {
    // The root is the last element, and the tests pass it as the trusted certificate instead. The
    // chain must not be empty, since end() - 1 is then undefined.
    return {chain.begin(), chain.end() - 1};
  }

  static CertFactory* certs_;
  // These vectors are ordered peer first, so the position is the depth, while the number in a stem
  // counts from the root. With twelve certificates, position 10 holds "e1" and position 3 holds
  // "e8". They are filled in SetUpTestSuite, so the case tables that use them have to be built
  // inside the test bodies.
  static std::vector<std::string> chain_;
  static std::vector<std::string> deep_expired_;
  static std::vector<std::string> only_deep_expired_;
};

CertFactory* VerifyChain::certs_ = nullptr;
std::vector<std::string> VerifyChain::chain_;
std::vector<std::string> VerifyChain::deep_expired_;
std::vector<std::string> VerifyChain::only_deep_expired_;

// With no client callback the adapter decides alone: a recorded error or a host mismatch gives 0,
// otherwise 1. A fresh verifier for each case keeps the words of one chain out of the next.
TEST_F(VerifyChain, DecisionWithoutClientCallback) {
  struct Case {
    const char* name;
    std::vector<std::string> peer;
    std::vector<std::string> trusted;
    // A null host skips expect_host, so the connection has no name to check the certificate
    // against.
    const char* host;
    int ret;
    // The final verification error, which is not always in the per-depth errors: a wrong host ends
    // with 50 and a missing certificate with 28, yet both leave the error words at zero.
    int error;
    // Expected words by depth. words() takes {depth, value} pairs and leaves the other depths
    // zero; down_from(n, value) expects the value at depth n and each depth below it, so
    // down_from(1, 20) means depths 1 and 0.
    std::vector<uint32_t> warnings;
    std::vector<int32_t> errors;
  };
  const Case kCases[] = {
      {"good", {"good"}, {"root"}, kHost, 1, 0, words<uint32_t>(), words<int32_t>()},
      {"good without a host check",
       {"good"},
       {"root"},
       nullptr,
       1,
       0,
       words<uint32_t>(),
       words<int32_t>()},
      {"expired",
       {"expired"},
       {"root"},
       kHost,
       0,
       10,
       words<uint32_t>({{0, 0x10}}),
       words<int32_t>({{0, 10}})},
      {"not yet valid",
       {"not_yet_valid"},
       {"root"},
       kHost,
       0,
       9,
       words<uint32_t>({{0, 0x10}}),
       words<int32_t>({{0, 9}})},
      {"self-signed",
       {"self_signed"},
       {"root"},
       kHost,
       0,
       18,
       words<uint32_t>({{0, 0x200}}),
       words<int32_t>({{0, 18}})},
      {"unknown issuer",
       {"foreign"},
       {"root"},
       kHost,
       0,
       21,
       words<uint32_t>(),
       words<int32_t>({{0, 21}})},
      {"unknown issuer of the intermediate",
       {"foreign_leaf", "foreign_ca"},
       {"root"},
       kHost,
       0,
       20,
       words<uint32_t>(),
       down_from<int32_t>(1, 20)},
      // Found while the chain's extensions are checked, before any certificate passed: the
      // intermediate is no CA, nor one for TLS servers (the later problem); the last one shows
      // at every depth, the root's above it included.
      {"intermediate that is no CA",
       {"not_ca_leaf", "not_ca"},
       {"root"},
       kHost,
       0,
       26,
       words<uint32_t>({{0, SEC_SSL_WARN_REJECTED},
                        {1, SEC_SSL_WARN_INVALID_CA | SEC_SSL_WARN_REJECTED},
                        {2, SEC_SSL_WARN_REJECTED}}),
       words<int32_t>({{0, 26}, {1, 26}, {2, 26}})},
      {"wrong host",
       {"good"},
       {"root"},
       "www.example.org",
       0,
       50,
       words<uint32_t>({{0, SEC_SSL_WARN_BAD_DOMAIN}}),
       words<int32_t>()},
      {"no certificate", {}, {"root"}, kHost, 0, 28, words<uint32_t>(), words<int32_t>()},
      {"12 certificates",
       sent(chain_),
       {chain_.back()},
       kHost,
       1,
       0,
       words<uint32_t>(),
       words<int32_t>()},
      {"12 certificates, expired at depths 3 and 10",
       sent(deep_expired_),
       {deep_expired_.back()},
       kHost,
       0,
       10,
       down_from<uint32_t>(9, 0x10),
       down_from<int32_t>(9, 10)},
      // Depth 10 has no words of its own, yet its problem shows in every recorded depth.
      {"12 certificates, expired at depth 10 only",
       sent(only_deep_expired_),
       {only_deep_expired_.back()},
       kHost,
       0,
       10,
       down_from<uint32_t>(9, 0x10),
       down_from<int32_t>(9, 10)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientVerifier verifier;
    if (c.host != nullptr) {
      expect_host(verifier.conn(), c.host);
    }
    const ChainResult result = verifier.verify(*certs_, c.peer, c.trusted);
    EXPECT_EQ(result.ret, c.ret);
    EXPECT_EQ(result.error, c.error);
    // Whole vectors are compared, so a stray word at a depth the case doesn't list fails as well.
    EXPECT_EQ(verifier.warnings(), c.warnings);
    EXPECT_EQ(verifier.errors(), c.errors);
  }
}

// The callback must see the same warnings, status and chain whatever it answers, so each case runs
// with an accepting, a refusing and a negative verdict.
TEST_F(VerifyChain, ClientCallbackReceivesChainWarningsAndStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> peer;
    std::vector<std::string> trusted;
    const char* host;
    std::vector<uint32_t> warnings;
    // A warning bit is translated into a status of its own, so "expired" gives 4156 and not its
    // error 10. Different problems can share a status: a wrong host is 4156 too, and only the
    // warning words tell the two apart.
    uint32_t status;
    // This can differ from what the peer sent: for "expired" the peer sends the leaf alone and the
    // trusted root is appended. Where no issuer is found, the chain ends at the last certificate
    // that was sent.
    std::vector<std::string> built;  // the chain OpenSSL built, peer first
  };
  const Case kCases[] = {
      {"good", {"good"}, {"root"}, kHost, words<uint32_t>(), 0, {"good", "root"}},
      {"expired",
       {"expired"},
       {"root"},
       kHost,
       words<uint32_t>({{0, 0x10}}),
       4156,
       {"expired", "root"}},
      {"not yet valid",
       {"not_yet_valid"},
       {"root"},
       kHost,
       words<uint32_t>({{0, 0x10}}),
       4156,
       {"not_yet_valid", "root"}},
      {"self-signed",
       {"self_signed"},
       {"root"},
       kHost,
       words<uint32_t>({{0, 0x200}}),
       4127,
       {"self_signed"}},
      // An error without a warning bit is reported as itself.
      {"unknown issuer", {"foreign"}, {"root"}, kHost, words<uint32_t>(), 21, {"foreign"}},
      {"unknown issuer of the intermediate",
       {"foreign_leaf", "foreign_ca"},
       {"root"},
       kHost,
       words<uint32_t>(),
       20,
       {"foreign_leaf", "foreign_ca"}},
      {"wrong host",
       {"good"},
       {"root"},
       "www.example.org",
       words<uint32_t>({{0, SEC_SSL_WARN_BAD_DOMAIN}}),
       4156,
       {"good", "root"}},
      {"no certificate", {}, {"root"}, kHost, words<uint32_t>(), 4126, {}},
      {"12 certificates, expired at depths 3 and 10",
       sent(deep_expired_),
       {deep_expired_.back()},
       kHost,
       down_from<uint32_t>(9, 0x10),
       4156,
       deep_expired_},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int verdict : {1, 0, -1}) {
      SCOPED_TRACE(verdict);
      // Made anew for each verdict, together with the call record, so the count of calls starts
      // from zero and no words are left from the previous verdict.
      ClientVerifier verifier;
      VerifyCall call;
      call.verdict = verdict;
      verifier.use_callback(&call);
      if (c.host != nullptr) {
        expect_host(verifier.conn(), c.host);
      }
      const ChainResult result = verifier.verify(*certs_, c.peer, c.trusted);

      // One call per verification, not one per certificate, even for a chain of twelve. The
      // assertion ends the test on failure because the fields read below mean nothing if the
      // callback did not run.
      ASSERT_EQ(call.calls, 1);
      // The callback gets the adapter's connection object, not OpenSSL's SSL, which is its conn
      // member.
      EXPECT_EQ(call.ssl, verifier.conn());
      EXPECT_EQ(call.warnings, c.warnings);
      EXPECT_EQ(call.status, c.status);
      std::vector<std::string> expected_chain;
      // The chain is handed over as encoded certificates, so the stems are turned into DER in the
      // same order before the comparison.
      for (const std::string& stem : c.built) expected_chain.push_back(certs_->der(stem));
      EXPECT_EQ(call.chain, expected_chain);

      // Accepted: verified. Refused: the callback's value, and never a verified result.
      EXPECT_EQ(result.ret, verdict > 0 ? 1 : verdict);
      // Accepting clears the error even for a bad chain: "expired" with verdict 1 ends with ret 1
      // and error 0. Refusing must leave an error even for "good", where the chain check itself
      // found none.
      if (verdict > 0) {
        EXPECT_EQ(result.error, 0);
      } else {
        EXPECT_NE(result.error, 0);
      }
    }
  }
}

// When the client refuses, an error recorded during the chain check is kept, so "expired" still
// ends with 10. Without a recorded error the result is 50, which covers both the good chain and
// the wrong host, as a host mismatch sets a warning but no error word.
TEST_F(VerifyChain, RefusedChainReportsFirstRecordedError) {
  struct Case {
    const char* name;
    std::vector<std::string> peer;
    std::vector<std::string> trusted;
    const char* host;
    int error;
  };
  const Case kCases[] = {
      {"good chain refused by the client", {"good"}, {"root"}, kHost, 50},
      {"wrong host", {"good"}, {"root"}, "www.example.org", 50},
      {"expired", {"expired"}, {"root"}, kHost, 10},
      {"unknown issuer", {"foreign"}, {"root"}, kHost, 21},
      {"unknown issuer of the intermediate", {"foreign_leaf", "foreign_ca"}, {"root"}, kHost, 20},
      {"expired at depths 3 and 10", sent(deep_expired_), {deep_expired_.back()}, kHost, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientVerifier verifier;
    VerifyCall call;
    call.verdict = 0;
    verifier.use_callback(&call);
    expect_host(verifier.conn(), c.host);
    const ChainResult result = verifier.verify(*certs_, c.peer, c.trusted);
    EXPECT_EQ(result.ret, 0);
    EXPECT_EQ(result.error, c.error);
  }
}

// The limit of ten applies to the recorded words and not to the chain passed to the callback,
// which must hold the certificates at depths 10 and 11 too.
TEST_F(VerifyChain, TwelveCertificatesAreAllHandedOverButTenDepthsRecorded) {
  ClientVerifier verifier;
  VerifyCall call;
  // The verdict is left at its default here, which accepts: the result below is 1 although two
  // certificates have expired.
  verifier.use_callback(&call);
  expect_host(verifier.conn(), kHost);
  LogCapture log;
  const ChainResult result = verifier.verify(*certs_, sent(deep_expired_), {deep_expired_.back()});
  EXPECT_EQ(result.ret, 1);
  EXPECT_EQ(result.error, 0);

  std::vector<std::string> expected_chain;
  for (const std::string& stem : deep_expired_) expected_chain.push_back(certs_->der(stem));
  // Makes sure that the chain really is longer than the ten recorded depths, without which the
  // test would prove nothing.
  ASSERT_EQ(expected_chain.size(), 12u);
  EXPECT_EQ(call.chain, expected_chain);
  // The problem of depth 10 shows in every recorded depth.
  EXPECT_EQ(call.warnings, down_from<uint32_t>(9, 0x10));
  // Accepting the chain resets the final error but not the recorded words, which still hold 10 at
  // depths 0 to 9.
  EXPECT_EQ(verifier.errors(), down_from<int32_t>(9, 10));
  // Both expired certificates were checked and logged, the one at depth 10 too.
  EXPECT_TRUE(log.contains_text(
      "QelAgps", "[agps][tls]  preverify_ok=0 depth=10 peer_cn=[e1] err=10[CERT_HAS_EXPIRED]\n"))
      << log.dump();
  // Depth 3 belongs to stem number 12 - 1 - 3 = 8, hence the common name e8.
  EXPECT_TRUE(log.contains_text(
      "QelAgps", "[agps][tls]  preverify_ok=0 depth=3 peer_cn=[e8] err=10[CERT_HAS_EXPIRED]\n"))
      << log.dump();
}

// Pins the full log, in order, for one expired leaf under a trusted root.
TEST_F(VerifyChain, ExpiredPeerLogsEveryCheck) {
  ClientVerifier verifier;
  expect_host(verifier.conn(), kHost);
  LogCapture log;
  const ChainResult result = verifier.verify(*certs_, {"expired"}, {"root"});
  EXPECT_EQ(result.ret, 0);
  // OpenSSL checks from the root down to the leaf, so depth 1 comes first. The leaf is reported
  // twice: once with preverify_ok=0 for the expiry and, as the callback lets verification go on,
  // once more with preverify_ok=1 while the error stays 10. The host check runs at depth 0 only,
  // and since it succeeds it is repeated on the second call.
  EXPECT_EQ(log.texts("QelAgps"),
            (std::vector<std::string>{
                "[agps][tls]  preverify_ok=1 depth=1 peer_cn=[Test Root] err=0[OK]\n",
                "[agps][tls]  preverify_ok=0 depth=0 peer_cn=[www.example.com] "
                "err=10[CERT_HAS_EXPIRED]\n",
                "SubjectAltName[0].DNS=www.example.com",
                "sec_ssl_log_peer_cert_warnings: SSL good domain name in cert: www.example.com vs. "
                "www.example.com",
                "[agps][tls]  preverify_ok=1 depth=0 peer_cn=[www.example.com] "
                "err=10[CERT_HAS_EXPIRED]\n",
                "SubjectAltName[0].DNS=www.example.com",
                "sec_ssl_log_peer_cert_warnings: SSL good domain name in cert: www.example.com vs. "
                "www.example.com",
            }))
      << log.dump();
}

TEST_F(VerifyChain, HostNamesFollowTheStandardRules) {
  struct Case {
    const char* cert;
    const char* host;
    bool good;
    const char* shown;  // the name the good or bad log shows
  };
  constexpr Case kCases[] = {
      {"good", "www.example.com", true, "www.example.com"},
      {"good", "MAIL.Example.Com", true, "mail.example.com"},
      {"good", "example.com", false, "www.example.com"},
      {"wildcard", "www.example.com", true, "*.example.com"},
      {"wildcard", "a.b.example.com", false, "wildcard"},
      {"wildcard", "example.com", false, "wildcard"},
      {"star", "www.example.com", false, "star"},
      {"star", "localhost", false, "star"},
      {"star_com", "example.com", false, "star com"},
      {"partial_star", "www.example.com", false, "partial"},
      // The common name counts only when there is no DNS entry at all.
      {"cn_only", "www.example.com", true, "WWW.EXAMPLE.COM"},
      {"san_other_cn_host", "www.example.com", false, "www.example.com"},
      {"ip_san_cn_host", "www.example.com", true, "www.example.com"},
      {"no_cn", "www.example.com", false, "NULL"},
      // Address literals match iPAddress entries only.
      {"addresses", "127.0.0.1", true, "127.0.0.1"},
      {"addresses", "2001:db8:0::1", true, "2001:db8::1"},
      {"addresses", "127.0.0.2", false, "127.0.0.3"},
      {"addresses", "127.0.0.3", false, "127.0.0.3"},
      {"ip_san_cn_host", "10.0.0.2", false, "www.example.com"},
      // A name with a NUL byte inside matches nothing.
      {"embedded_nul", "www.example.com", false, "embedded"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.cert) + " for " + c.host);
    ClientVerifier verifier;
    expect_host(verifier.conn(), c.host);
    LogCapture log;
    const ChainResult result = verifier.verify(*certs_, {c.cert}, {"root"});
    // The host appears as the test gave it, with its case unchanged; only the second name comes
    // from the certificate.
    const std::string verdict = std::string("sec_ssl_log_peer_cert_warnings: SSL ") +
                                (c.good ? "good" : "bad") + " domain name in cert: " + c.host +
                                " vs. " + c.shown;
    EXPECT_TRUE(log.contains_text("QelAgps", verdict)) << log.dump();
    EXPECT_EQ(result.ret, c.good ? 1 : 0);
    EXPECT_EQ(result.error, c.good ? 0 : 50);
    // The host check concerns the peer's own certificate, so its warning is at depth 0.
    EXPECT_EQ(verifier.warnings()[0], c.good ? 0u : SEC_SSL_WARN_BAD_DOMAIN);
  }
}

// An expired leaf brings two callbacks at depth 0, and the wrong host makes the first check fail.
// The mismatch must be remembered, or the second callback would log it again.
TEST_F(VerifyChain, AfterAFailedHostCheckItIsNotRepeated) {
  ClientVerifier verifier;
  expect_host(verifier.conn(), "www.example.org");
  LogCapture log;
  verifier.verify(*certs_, {"expired"}, {"root"});
  std::size_t checks = 0;
  for (const std::string& text : log.texts("QelAgps")) {
    // Good and bad verdicts both contain this phrase, so the count covers each check whatever its
    // outcome.
    if (text.find("domain name in cert") != std::string::npos) ++checks;
  }
  // Two callbacks at depth 0 (the problem and the pass), one check.
  EXPECT_EQ(checks, 1u) << log.dump();
}

// The adapter has to find its own connection from the SSL in the store context. If it can't, it
// must refuse even a good chain, and without asking the client.
TEST_F(VerifyChain, SslWithoutRegisteredConnectionIsRefused) {
  ClientVerifier verifier;
  VerifyCall call;
  verifier.use_callback(&call);
  // Made straight from the verifier's SSL_CTX, so it has the same settings but no adapter
  // connection belongs to it.
  Owned<SSL> stray(SSL_new(verifier.ctx()->ctx));
  ASSERT_NE(stray, nullptr);
  LogCapture log;
  const ChainResult result = verifier.verify(*certs_, {"good"}, {"root"}, stray.get());
  EXPECT_EQ(result.ret, 0);
  EXPECT_EQ(result.error, 50);
  EXPECT_EQ(call.calls, 0);
  // The verifier's own connection must stay untouched by a verification that ran for another SSL.
  EXPECT_EQ(verifier.warnings(), words<uint32_t>());

  // The verify callback alone refuses too.
  Owned<X509_STORE_CTX> store(X509_STORE_CTX_new());
  Owned<X509> cert = certs_->load("good");
  // No trust store is needed, since the callback is called directly and no chain is built.
  ASSERT_EQ(X509_STORE_CTX_init(store.get(), nullptr, cert.get(), nullptr), 1);
  // This is the index under which OpenSSL itself stores the SSL during a handshake, and where the
  // callback looks for it.
  X509_STORE_CTX_set_ex_data(store.get(), SSL_get_ex_data_X509_STORE_CTX_idx(), stray.get());
  // The first argument says that OpenSSL's check passed, so the 0 can only come from the failed
  // lookup. The calls below cover a null store context for both entry points.
  EXPECT_EQ(sec_ssl_log_peer_cert_warnings(1, store.get()), 0);
  EXPECT_EQ(sec_ssl_log_peer_cert_warnings(1, nullptr), 0);
  EXPECT_EQ(sec_ssl_generic_cert_verify(nullptr, verifier.ctx()), 0);
}

// The store context leads to the connection of one verifier while the context argument comes from
// the other. This is reported as an assertion in the log, but the good chain still verifies.
TEST_F(VerifyChain, ContextMismatchIsLoggedAndVerificationGoesOn) {
  ClientVerifier verifier;
  ClientVerifier other;
  Owned<X509_STORE> trust(X509_STORE_new());
  Owned<X509> root = certs_->load("root");
  // The store takes its own reference, so root remains owned here.
  X509_STORE_add_cert(trust.get(), root.get());
  Owned<STACK_OF(X509)> peer(sk_X509_new_null());
  // The stack keeps the bare pointer without adding a reference, so ownership has to be released
  // to it; otherwise the certificate would be freed while the stack still points to it.
  sk_X509_push(peer.get(), certs_->load("good").release());
  Owned<X509_STORE_CTX> store(X509_STORE_CTX_new());
  // The leaf is borrowed from the same stack that is passed as the untrusted certificates, so the
  // stack must outlive the verification.
  ASSERT_EQ(X509_STORE_CTX_init(store.get(), trust.get(), sk_X509_value(peer.get(), 0), peer.get()),
            1);
  X509_STORE_CTX_set_ex_data(store.get(), SSL_get_ex_data_X509_STORE_CTX_idx(),
                             verifier.conn()->conn);
  // A fixed time keeps the validity check independent of the clock of the machine running the
  // test.
  X509_STORE_CTX_set_time(store.get(), 0, kReferenceTime);
  LogCapture log;
  EXPECT_EQ(sec_ssl_generic_cert_verify(store.get(), other.ctx()), 1)
      << X509_STORE_CTX_get_error(store.get()) << log.dump();
  bool asserted = false;
  for (const std::string& text : log.texts("QelAgps")) {
    // Only the prefix is compared, and one matching message anywhere in the log is enough.
    asserted = asserted || text.starts_with("sys assert!!!! ");
  }
  EXPECT_TRUE(asserted) << log.dump();
}

}  // namespace
