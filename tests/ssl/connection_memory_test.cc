// SPDX-License-Identifier: Apache-2.0
// What a client connection holds: once its handshake is done, and whenever it waits for its
// server, it keeps neither of OpenSSL's record buffers (about 17 KB each), unless a record has
// arrived in part; its handshake peaks below a plain OpenSSL client's, and application data still
// goes in records of OpenSSL's full size.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sec_ssl.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

// ---- Bytes held through OpenSSL's allocator, counted while a test asks for it ----

struct alignas(16) Header {
  std::size_t size;
  bool counted;
};

bool g_counting = false;
long g_live = 0, g_peak = 0;

void* counted_malloc(std::size_t size, const char*, int) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  h->counted = g_counting;
  if (h->counted) {
    g_live += static_cast<long>(size);
    g_peak = std::max(g_peak, g_live);
  }
  return h + 1;
}

void counted_free(void* p, const char*, int) {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (h->counted) g_live -= static_cast<long>(h->size);
  std::free(h);
}

void* counted_realloc(void* p, std::size_t size, const char* file, int line) {
  if (p == nullptr) return counted_malloc(size, file, line);
  void* fresh = counted_malloc(size, file, line);
  if (fresh == nullptr) return nullptr;
  const Header* old = static_cast<Header*>(p) - 1;
  std::memcpy(fresh, p, std::min(old->size, size));
  counted_free(p, file, line);
  return fresh;
}

// OpenSSL takes the functions only before its first allocation: at load, before main.
const bool g_installed =
    CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;

// While a Count lives, what the test thread allocates is counted, except during the server's
// steps (pause()).
class Count {
 public:
  Count() {
    g_live = g_peak = 0;
    g_counting = true;
  }
  ~Count() { g_counting = false; }
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;
  long live() const { return g_live; }
  long peak() const { return g_peak; }
  template <class Op>
  static void pause(Op op) {
    const bool was = g_counting;
    g_counting = false;
    op();
    g_counting = was;
  }
};

// The size of one of OpenSSL's record buffers is at least a record's plaintext.
constexpr long kRecordBuffer = SSL3_RT_MAX_PLAIN_LENGTH;

// ---- The clients ----

class ConnectionMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_installed);
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    ASSERT_NE(ctx_, nullptr);
    trust_ca(ctx_, TestPki::get().ca_cert);
    // No identity: no session goes to the cache, so nothing outlives a connection.
    server_.attach(ctx_, "");
  }
  void TearDown() override { sec_ssl_ctx_free(ctx_); }

  // Repeats `op` until it finishes, the server stepping (uncounted) after each would-block.
  template <class Op>
  int32_t drive(sec_ssl_conn_rec* conn, Op op) {
    for (int round = 0; round < 1000; ++round) {
      const int32_t r = op();
      if (r > 0) return r;
      if (sec_ssl_get_error(conn, r) != SEC_SSL_ERR_WOULD_BLOCK) return r;
      Count::pause([&] { server_.step(); });
    }
    return 0;
  }
  sec_ssl_conn_rec* connected() {
    Count::pause([&] { server_.begin(); });
    sec_ssl_conn_rec* conn = sec_ssl_new(ctx_);
    EXPECT_NE(conn, nullptr);
    if (conn != nullptr) {
      EXPECT_EQ(1, drive(conn, [&] { return sec_ssl_connect(conn, 1); }));
    }
    return conn;
  }

  // The bytes that OpenSSL's two record buffers would add to `conn` now: about two buffers when
  // it holds neither.
  static long missing_buffers(sec_ssl_conn_rec* conn, const Count& count) {
    const long before = count.live();
    EXPECT_EQ(1, SSL_alloc_buffers(conn->conn));
    const long added = count.live() - before;
    EXPECT_EQ(1, SSL_free_buffers(conn->conn));
    return added;
  }

  // The peak of a plain OpenSSL client's full handshake with the same server.
  long raw_handshake_peak() {
    // It verifies the server's chain as the adapter does.
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    X509* ca = load_cert(TestPki::get().ca_cert);
    EXPECT_EQ(1, X509_STORE_add_cert(SSL_CTX_get_cert_store(raw), ca));
    X509_free(ca);
    server_.begin();
    long peak = 0;
    {
      const Count count;
      SSL* ssl = SSL_new(raw);
      raw_bio_.attach(ssl, server_);
      int r = 0;
      for (int round = 0; round < 1000 && (r = SSL_connect(ssl)) != 1; ++round) {
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        Count::pause([&] { server_.step(); });
      }
      EXPECT_EQ(1, r);
      peak = count.peak();
      SSL_free(ssl);
    }
    SSL_CTX_free(raw);
    ERR_clear_error();
    return peak;
  }

  InProcessServer server_;
  sec_ssl_ctx_rec* ctx_ = nullptr;
  const RawClientBio raw_bio_;
};

TEST_F(ConnectionMemoryTest, WaitingConnectionHoldsNoRecordBuffer) {
  // A connection made before the count settles what is made once per context.
  sec_ssl_free(connected());
  const Count count;
  sec_ssl_conn_rec* conn = connected();
  ASSERT_NE(conn, nullptr);
  // A read that finds nothing: the connection waits for its server.
  auto wait_for_data = [&] {
    char byte = 0;
    const int32_t r = sec_ssl_read(conn, &byte, 1);
    EXPECT_LT(r, 0);
    EXPECT_EQ(SEC_SSL_ERR_WOULD_BLOCK, sec_ssl_get_error(conn, r));
  };
  {
    SCOPED_TRACE("after the handshake");
    EXPECT_GE(missing_buffers(conn, count), 2 * kRecordBuffer);
  }
  {
    SCOPED_TRACE("waiting for the answer to a write");
    const std::string data(kRecordBuffer, 'w');
    EXPECT_EQ(kRecordBuffer, sec_ssl_write(conn, data.data(), kRecordBuffer));
    wait_for_data();
    EXPECT_GE(missing_buffers(conn, count), 2 * kRecordBuffer);
  }
  {
    SCOPED_TRACE("waiting for more after reading everything that came");
    Count::pause([&] {
      server_.step();
      server_.send(std::string(kRecordBuffer, 'r'));
    });
    std::string in(kRecordBuffer, '\0');
    EXPECT_EQ(kRecordBuffer,
              drive(conn, [&] { return sec_ssl_read(conn, in.data(), kRecordBuffer); }));
    wait_for_data();
    EXPECT_GE(missing_buffers(conn, count), 2 * kRecordBuffer);
  }
  {
    SCOPED_TRACE("a record that has arrived in part stays");
    Count::pause([&] { server_.send(std::string(100, 'p')); });
    // One byte of the record reaches the client; the rest is still on its way.
    server_.pace = Pace::kTrickle;
    wait_for_data();  // the trickle's first answer: would-block
    wait_for_data();  // a byte, then would-block
    const long before = count.live();
    EXPECT_EQ(1, SSL_alloc_buffers(conn->conn));
    EXPECT_LT(count.live() - before, 2 * kRecordBuffer) << "the read buffer went with the byte";
    server_.pace = Pace::kFree;
    std::string in(100, '\0');
    EXPECT_EQ(100, drive(conn, [&] { return sec_ssl_read(conn, in.data(), 100); }));
    EXPECT_EQ(std::string(100, 'p'), in);
  }
  sec_ssl_free(conn);
  EXPECT_EQ(0, count.live()) << "the connection left blocks behind";
}

TEST_F(ConnectionMemoryTest, HandshakePeaksBelowAPlainOpensslClient) {
  sec_ssl_free(connected());
  long peak = 0;
  {
    const Count count;
    sec_ssl_conn_rec* conn = connected();
    peak = count.peak();
    sec_ssl_free(conn);
  }
  const long raw = raw_handshake_peak();
  EXPECT_LE(peak, raw) << "a plain OpenSSL client peaks at " << raw << " bytes";
}

TEST_F(ConnectionMemoryTest, ApplicationDataGoesInRecordsOfTheFullSize) {
  // The server counts the application-data records that reach it (set on its context, so that
  // every record layer of its connections has it).
  static int records = 0;
  SSL_CTX_set_msg_callback(
      server_.ctx(), [](int write, int, int type, const void* buf, size_t len, SSL*, void*) {
        if (write == 0 && type == SSL3_RT_HEADER && len >= 1 &&
            static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA) {
          ++records;
        }
      });
  sec_ssl_conn_rec* conn = connected();
  ASSERT_NE(conn, nullptr);
  records = 0;
  const std::string data(kRecordBuffer, 'd');
  EXPECT_EQ(kRecordBuffer, sec_ssl_write(conn, data.data(), kRecordBuffer));
  server_.step();
  EXPECT_EQ(data, server_.received());
  EXPECT_EQ(1, records);
  sec_ssl_free(conn);
}

}  // namespace
}  // namespace tessra::test
