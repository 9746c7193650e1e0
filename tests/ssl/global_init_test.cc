// SPDX-License-Identifier: Apache-2.0
// The process-wide set-up of the first context: OpenSSL never reads its configuration file, even
// when the session cache cannot be made on that first call (the next call makes it).
//
// A program of its own: it must be the first user of OpenSSL in its process, with OPENSSL_CONF
// naming a file whose effect a context would show, and its allocator installed before main.
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ossl_ssl_internal.h"
#include "sec_ssl.h"
#include "temp_dir.h"

namespace tessra::test {
namespace {

bool g_fail_cache = false;  // the next allocation of a session cache fails
int g_cache_failures = 0;

void* test_malloc(size_t n, const char* file, int) {
  if (g_fail_cache && n == sizeof(ssl_session_db) && file != nullptr &&
      std::strstr(file, "ossl_ssl_utils") != nullptr) {
    g_fail_cache = false;
    ++g_cache_failures;
    return nullptr;
  }
  return std::malloc(n == 0 ? 1 : n);
}
void* test_realloc(void* p, size_t n, const char*, int) { return std::realloc(p, n == 0 ? 1 : n); }
void test_free(void* p, const char*, int) { std::free(p); }

// OpenSSL takes the functions only before its first allocation: at load, before main.
const bool g_installed = CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) == 1;

TEST(GlobalInitTest, NoConfigurationFileIsReadWhenTheCacheCannotBeMade) {
  ASSERT_TRUE(g_installed);
  ASSERT_EQ(nullptr, tessra::ssl::ssl_global_session_db);
  TempDir dir;
  // A configuration that every context made after loading it would carry.
  const std::string conf = dir.file("openssl.cnf");
  std::ofstream(conf) << "openssl_conf = init\n"
                         "[init]\nssl_conf = ssl\n"
                         "[ssl]\nsystem_default = defaults\n"
                         "[defaults]\nOptions = NoRenegotiation\n";
  ASSERT_EQ(0, setenv("OPENSSL_CONF", conf.c_str(), 1));

  g_fail_cache = true;
  sec_ssl_ctx_rec* first = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  ASSERT_EQ(1, g_cache_failures);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(nullptr, tessra::ssl::ssl_global_session_db);
  EXPECT_EQ(0u, SSL_CTX_get_options(first->ctx) & SSL_OP_NO_RENEGOTIATION);

  // The next context makes the cache; still nothing of the file.
  sec_ssl_ctx_rec* second = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(nullptr, tessra::ssl::ssl_global_session_db);
  EXPECT_EQ(0u, SSL_CTX_get_options(second->ctx) & SSL_OP_NO_RENEGOTIATION);

  // The file itself is one that OpenSSL would apply: a context made after loading it has it.
  ASSERT_EQ(1, CONF_modules_load_file(conf.c_str(), nullptr, 0));
  SSL_CTX* configured = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(nullptr, configured);
  EXPECT_NE(0u, SSL_CTX_get_options(configured) & SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_free(configured);

  sec_ssl_ctx_free(second);
  sec_ssl_ctx_free(first);
  EXPECT_EQ(0, ssl_destroy_session_db(&tessra::ssl::ssl_global_session_db));
  unsetenv("OPENSSL_CONF");
}

}  // namespace
}  // namespace tessra::test
