// SPDX-License-Identifier: Apache-2.0
// Server chains of every length the adapter records per depth (1 to 9 certificates below the
// root, so the root sits at the last recorded depth), over the in-memory link the benchmark uses.
// A chain missing one intermediate is refused, the failure recorded where the chain breaks off.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "handles.h"
#include "memory_link.h"
#include "sec_ssl.h"
#include "sec_ssl_config.h"
#include "tessra_owned.h"

namespace {

using tessra::Owned;
using tessra::support::Conn;
using tessra::support::Ctx;
using tessra::support::MemoryLink;
using tessra::test::fixture_path;

std::vector<Owned<X509>> read_certs(const std::string& path) {
  std::vector<Owned<X509>> certs;
  const Owned<BIO> bio(BIO_new_file(path.c_str(), "r"));
  for (X509* x; bio != nullptr && (x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));) {
    certs.emplace_back(x);
  }
  ERR_clear_error();
  return certs;
}

// A TLS 1.2 server sending the leaf of `chain` and, of the intermediates after it, all but the
// one at `skip` (0: none skipped; 1 is the leaf's issuer).
Owned<SSL_CTX> server_ctx(const std::string& chain, int skip) {
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  std::vector<Owned<X509>> certs = read_certs(chain);
  EXPECT_FALSE(certs.empty());
  if (certs.empty()) return ctx;
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), certs[0].get()), 1);
  for (std::size_t i = 1; i < certs.size(); ++i) {
    // The context takes the certificates it adds.
    if (static_cast<int>(i) != skip &&
        SSL_CTX_add_extra_chain_cert(ctx.get(), certs[i].get()) == 1) {
      static_cast<void>(certs[i].release());
    }
  }
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), fixture_path("bench/server.key").c_str(),
                                        SSL_FILETYPE_PEM),
            1);
  return ctx;
}

struct Result {
  int32_t connect = 0;
  std::vector<uint32_t> warnings;
  std::vector<int32_t> errors;
};

Result handshake(const Owned<SSL_CTX>& server) {
  Result result;
  MemoryLink link(server.get());
  link.begin();
  const Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  EXPECT_NE(ctx, nullptr);
  if (ctx == nullptr) return result;
  const std::vector<Owned<X509>> ca = read_certs(fixture_path("bench/ca.pem"));
  EXPECT_EQ(ca.size(), 1u);
  if (!ca.empty()) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->ctx), ca[0].get());
  EXPECT_EQ(
      sec_ssl_ctx_set_io_funcs(ctx.get(), MemoryLink::transport_read, MemoryLink::transport_write),
      0);
  static const char kIdentity[] = "localhost:7275";
  EXPECT_EQ(
      sec_ssl_ctx_set_new_ssl_option(ctx.get(), 0, 0, 0, sizeof kIdentity - 1,
                                     reinterpret_cast<const uint8_t*>(kIdentity), &link, nullptr),
      0);
  const Conn owned_conn(sec_ssl_new(ctx.get()));
  sec_ssl_conn_rec* conn = owned_conn.get();
  EXPECT_NE(conn, nullptr);
  if (conn == nullptr) return result;
  for (int rounds = 0; rounds < 100; ++rounds) {
    result.connect = sec_ssl_connect(conn, 0);
    if (result.connect == 1 || sec_ssl_get_error(conn, result.connect) != SEC_SSL_ERR_WOULD_BLOCK) {
      break;
    }
    link.step();
  }
  result.warnings.assign(conn->cert_warnings, conn->cert_warnings + SEC_SSL_MAX_VERIFY_DEPTH);
  result.errors.assign(conn->cert_errors, conn->cert_errors + SEC_SSL_MAX_VERIFY_DEPTH);
  return result;
}

TEST(ChainLength, EveryRecordedDepthVerifies) {
  for (int length : {1, 3, 6, 9}) {
    SCOPED_TRACE(length);
    const Owned<SSL_CTX> server =
        server_ctx(fixture_path("bench/chain" + std::to_string(length) + ".pem"), 0);
    const Result result = handshake(server);
    EXPECT_EQ(result.connect, 1);
    EXPECT_EQ(result.warnings, std::vector<uint32_t>(SEC_SSL_MAX_VERIFY_DEPTH, 0));
    EXPECT_EQ(result.errors, std::vector<int32_t>(SEC_SSL_MAX_VERIFY_DEPTH, 0));
  }
}

TEST(ChainLength, MissingIntermediateIsRefusedWhereTheChainBreaks) {
  // chain9 without its fourth intermediate: the third one's issuer cannot be found.
  const Owned<SSL_CTX> server = server_ctx(fixture_path("bench/chain9.pem"), 4);
  const Result result = handshake(server);
  EXPECT_NE(result.connect, 1);
  EXPECT_EQ(result.errors[3], X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  for (int depth = 4; depth < SEC_SSL_MAX_VERIFY_DEPTH; ++depth) {
    EXPECT_EQ(result.errors[depth], 0) << depth;
  }
}

}  // namespace
