// SPDX-License-Identifier: Apache-2.0
// The old-hash directory lookup out of memory: when OpenSSL cannot make or grow the buffer of
// the file name, the lookup finds nothing and reports it, on OpenSSL's error queue and in the
// "OpenSSLLib" log line with the reason number that device logs have always shown.
//
// A program of its own: OpenSSL takes an allocator only before its first allocation.
#include <android/log.h>
#include <gtest/gtest.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "x509_by_dir_ext.h"
#include "x509_by_dir_ext_support.h"

namespace {

using namespace tessra::test;
using namespace tessra::test::x509dir;

// Which allocation of OpenSSL's buffer code fails next: the BUF_MEM record, or its data.
enum class Fail { kNothing, kBufferRecord, kBufferData };
Fail g_fail = Fail::kNothing;
size_t g_data_size = 0;  // the size the grown name buffer asks for
int g_failures = 0;

bool from_buffer_code(const char* file) {
  return file != nullptr && std::strstr(file, "buffer.c") != nullptr;
}

void* test_malloc(size_t n, const char* file, int) {
  if (g_fail == Fail::kBufferRecord && n == sizeof(BUF_MEM) && from_buffer_code(file)) {
    g_fail = Fail::kNothing;
    ++g_failures;
    return nullptr;
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* test_realloc(void* p, size_t n, const char* file, int) {
  if (g_fail == Fail::kBufferData && p == nullptr && n == g_data_size && from_buffer_code(file)) {
    g_fail = Fail::kNothing;
    ++g_failures;
    return nullptr;
  }
  return std::realloc(p, n == 0 ? 1 : n);
}

void test_free(void* p, const char*, int) { std::free(p); }

const bool g_installed = CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) == 1;

TEST(HashedDirOutOfMemory, NameBufferFailuresAreReportedOnTheQueueAndInTheLog) {
  ASSERT_TRUE(g_installed);
  struct Case {
    const char* name;
    Fail fail;
    int queue_reason;
    int logged_reason;
  };
  const Case cases[] = {
      {"no name buffer", Fail::kBufferRecord, ERR_R_BUF_LIB, 7},
      {"name buffer cannot grow", Fail::kBufferData, ERR_R_MALLOC_FAILURE, 65},
  };
  TempDir root;
  X509_NAME* name = X509_NAME_new();
  ASSERT_NE(name, nullptr);
  ASSERT_EQ(
      1, X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("nobody"), -1, -1, 0));
  // The lookup grows its buffer to the directory's length and 17 bytes; OpenSSL asks for a third
  // more.
  g_data_size = (root.path().size() + 17 + 3) / 3 * 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStore store(X509_STORE_new());
    ASSERT_NE(store, nullptr);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir_ext());
    ASSERT_NE(lookup, nullptr);
    ASSERT_EQ(X509_LOOKUP_add_dir(lookup, root.path().c_str(), X509_FILETYPE_PEM), 1);
    OwnedObject found(X509_OBJECT_new());
    ASSERT_NE(found, nullptr);
    ERR_clear_error();

    LogCapture log;
    g_failures = 0;
    g_fail = c.fail;
    const int r = X509_LOOKUP_by_subject(lookup, X509_LU_X509, name, found.get());
    g_fail = Fail::kNothing;
    ASSERT_EQ(g_failures, 1);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(X509_OBJECT_get_type(found.get()), X509_LU_NONE);

    const std::vector<ErrorEntry> errors = drain_errors();
    ASSERT_FALSE(errors.empty());
    // OpenSSL's buffer code may queue its own entry first; the lookup's report comes last.
    const ErrorEntry& report = errors.back();
    EXPECT_EQ(ERR_GET_LIB(report.code), ERR_LIB_X509);
    EXPECT_EQ(ERR_GET_REASON(report.code), c.queue_reason);
    EXPECT_EQ(report.function, "get_cert_by_subject_ext");
    EXPECT_TRUE(report.file.ends_with("qel_service/src/x509_by_dir_ext.cc")) << report.file;
    const std::string expected =
        "OpensslErr:Module:11(103:" + std::to_string(c.logged_reason) + "); file:" + report.file +
        " ;Line:" + std::to_string(report.line) + ";Function:get_cert_by_subject_ext";
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{ANDROID_LOG_DEBUG, "OpenSSLLib", expected}}))
        << log.dump();
  }
  X509_NAME_free(name);
}

}  // namespace
