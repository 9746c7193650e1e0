// SPDX-License-Identifier: Apache-2.0
// The adapter's frame: record layouts, the connection registry, the allocator and the entry
// checks of the connection operations.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "sec_ssl.h"

namespace tessra::test {
namespace {

// Pins the memory layout of the adapter's records, then exercises its connection table, its
// allocator and its refusal of null input. The layout test compares the offsets the compiler
// computed with one of two expected columns, picked by pointer width. The registry tests share a
// fixture that makes one context per test; connections stored in its vector are freed before that
// context. These tests read the global slot array directly as well as going through the calls. Log
// expectations depend on a LogCapture being created before the call whose line is looked up.
struct FieldOffset {
  const char* field;
  std::size_t actual;
  std::size_t bits32;  // on the 32-bit target
  std::size_t bits64;  // on a 64-bit host
};

// A build checks only the column of its own pointer width, so a change to a record needs both
// columns updated. Alignment explains why they differ: on 64 bits ctx.peer.length sits at 16 and
// ends at 20, but the pointer after it moves up to 24, while on 32 bits 12 is followed directly by
// 16.
TEST(FrameTest, RecordLayoutsOfThisPointerWidth) {
  // With any other pointer size the choice below would quietly fall to the 64-bit column, so the
  // build stops instead.
  static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
  // Gaps between rows also fix array sizes. From conn.auth_names to conn.resume is 336 - 80 = 256
  // bytes on 32 bits and 624 - 112 = 512 on 64 bits, which is 32 entries of 8 or 16 bytes.
  const FieldOffset fields[] = {
      {"ctx.ctx", offsetof(sec_ssl_ctx_rec, ctx), 0, 0},
      {"ctx.side", offsetof(sec_ssl_ctx_rec, side), 4, 8},
      {"ctx.new_ssl_flags", offsetof(sec_ssl_ctx_rec, new_ssl_flags), 8, 12},
      {"ctx.peer.length", offsetof(sec_ssl_ctx_rec, peer.length), 12, 16},
      {"ctx.peer.data", offsetof(sec_ssl_ctx_rec, peer.data), 16, 24},
      {"ctx.peer_buf", offsetof(sec_ssl_ctx_rec, peer_buf), 20, 32},
      {"ctx.read_callback", offsetof(sec_ssl_ctx_rec, read_callback), 52, 64},
      {"ctx.write_callback", offsetof(sec_ssl_ctx_rec, write_callback), 56, 72},
      {"ctx.io_arg", offsetof(sec_ssl_ctx_rec, io_arg), 60, 80},
      {"ctx.alert_func", offsetof(sec_ssl_ctx_rec, alert_func), 64, 88},
      {"ctx.alert_arg", offsetof(sec_ssl_ctx_rec, alert_arg), 68, 96},
      {"ctx.cert_verify_cb", offsetof(sec_ssl_ctx_rec, cert_verify_cb), 72, 104},
      {"ctx.cert_verify_arg", offsetof(sec_ssl_ctx_rec, cert_verify_arg), 76, 112},
      {"ctx.default_passwd_cb", offsetof(sec_ssl_ctx_rec, default_passwd_cb), 80, 120},
      {"ctx.default_passwd_cb_userdata", offsetof(sec_ssl_ctx_rec, default_passwd_cb_userdata), 84,
       128},
      {"ctx.sdcard_cert", offsetof(sec_ssl_ctx_rec, sdcard_cert), 88, 136},
      {"sizeof ctx", sizeof(sec_ssl_ctx_rec), 92, 144},
      {"conn.ctx", offsetof(sec_ssl_conn_rec, ctx), 0, 0},
      {"conn.conn", offsetof(sec_ssl_conn_rec, conn), 4, 8},
      {"conn.peer.length", offsetof(sec_ssl_conn_rec, peer.length), 8, 16},
      {"conn.peer.data", offsetof(sec_ssl_conn_rec, peer.data), 12, 24},
      {"conn.peer_buf", offsetof(sec_ssl_conn_rec, peer_buf), 16, 32},
      {"conn.io_arg", offsetof(sec_ssl_conn_rec, io_arg), 48, 64},
      {"conn.peer_cert", offsetof(sec_ssl_conn_rec, peer_cert), 52, 72},
      {"conn.alert_arg", offsetof(sec_ssl_conn_rec, alert_arg), 60, 88},
      {"conn.client_auth_disabled", offsetof(sec_ssl_conn_rec, client_auth_disabled), 64, 96},
      {"conn.certreq_ctype_num", offsetof(sec_ssl_conn_rec, certreq_ctype_num), 68, 100},
      {"conn.certreq_ctypes", offsetof(sec_ssl_conn_rec, certreq_ctypes), 69, 101},
      {"conn.auth_name_num", offsetof(sec_ssl_conn_rec, auth_name_num), 76, 108},
      {"conn.auth_names", offsetof(sec_ssl_conn_rec, auth_names), 80, 112},
      {"conn.resume", offsetof(sec_ssl_conn_rec, resume), 336, 624},
      {"conn.last_error", offsetof(sec_ssl_conn_rec, last_error), 340, 628},
      {"conn.cert_warnings", offsetof(sec_ssl_conn_rec, cert_warnings), 344, 632},
      {"conn.cert_errors", offsetof(sec_ssl_conn_rec, cert_errors), 384, 672},
      {"conn.peer_cname", offsetof(sec_ssl_conn_rec, peer_cname), 424, 712},
      {"sizeof conn", sizeof(sec_ssl_conn_rec), 428, 720},
      {"sizeof sec_ssl_cert", sizeof(sec_ssl_cert), 8, 16},
      {"sizeof sec_ssl_auth_name", sizeof(sec_ssl_auth_name), 8, 16},
      {"info.chain", offsetof(sec_ssl_cert_verify_info, chain), 4, 8},
      {"info.warnings", offsetof(sec_ssl_cert_verify_info, warnings), 8, 16},
      {"info.status", offsetof(sec_ssl_cert_verify_info, status), 48, 56},
      {"sizeof info", sizeof(sec_ssl_cert_verify_info), 52, 64},
      {"sizeof cipher_info", sizeof(sec_ssl_cipher_info), 20, 20},
      {"entry.key", offsetof(ssl_session_entry, key), 4, 8},
      {"entry.session", offsetof(ssl_session_entry, session), 8, 16},
      {"entry.stored_at", offsetof(ssl_session_entry, stored_at), 12, 24},
      {"entry.next", offsetof(ssl_session_entry, next), 16, 32},
      {"sizeof entry", sizeof(ssl_session_entry), 20, 40},
      {"sizeof db", sizeof(ssl_session_db), 8, 16},
  };
  for (const FieldOffset& f : fields) {
    // All rows share one expectation line, so the trace is what tells which field moved.
    SCOPED_TRACE(f.field);
    EXPECT_EQ(sizeof(void*) == 4 ? f.bits32 : f.bits64, f.actual);
  }
}

// The slot array is global and outlives each test, so a test has to leave its slots free.
// Otherwise the next one would not find its first connection in slot 0.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    // A fatal failure here makes GoogleTest skip the test body, which is why the tests use ctx_
    // unchecked.
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    // Connections go first because each record points back to the context. A null element, left
    // when a creation failed, is accepted by sec_ssl_free and only traced.
    for (sec_ssl_conn_rec* c : conns_) sec_ssl_free(c);
    sec_ssl_ctx_free(ctx_);
  }
  sec_ssl_ctx_rec* ctx_ = nullptr;
  // Owned by the fixture. A test that frees an element itself must overwrite it, or TearDown would
  // free it a second time.
  std::vector<sec_ssl_conn_rec*> conns_;
};

TEST_F(RegistryTest, FiveConnectionsAtMostAndTheLowestFreeSlotIsReused) {
  for (int i = 0; i < SEC_SSL_MAX_CONNECTIONS; ++i) {
    // Stored before the check so that TearDown also releases the connections made before a
    // failure.
    conns_.push_back(sec_ssl_new(ctx_));
    ASSERT_NE(conns_.back(), nullptr);
    EXPECT_EQ(conns_.back(), tessra::ssl::g_sec_ssl_conn[i]);
  }
  {
    LogCapture log;
    // The table is full at this point, so creation itself fails and there is nothing to add to
    // conns_.
    EXPECT_EQ(nullptr, sec_ssl_new(ctx_));
    EXPECT_TRUE(log.contains("QelAgps", 6, "sec_ssl_register(): out of space")) << log.dump();
  }
  // Two holes are opened so that the order of reuse shows: taking the lowest free slot gives 1 and
  // then 3, whereas taking the most recently freed one would give 3 first.
  sec_ssl_free(conns_[1]);
  sec_ssl_free(conns_[3]);
  EXPECT_EQ(nullptr, tessra::ssl::g_sec_ssl_conn[1]);
  conns_[1] = sec_ssl_new(ctx_);
  conns_[3] = sec_ssl_new(ctx_);
  EXPECT_EQ(conns_[1], tessra::ssl::g_sec_ssl_conn[1]);
  EXPECT_EQ(conns_[3], tessra::ssl::g_sec_ssl_conn[3]);
}

// Unregistering only takes the record out of the table. The record and its OpenSSL object stay
// alive, so c->conn can still be read and the same record registered again.
TEST_F(RegistryTest, RegisterUnregisterAndLookupWithTheirLogLines) {
  sec_ssl_conn_rec* c = sec_ssl_new(ctx_);
  ASSERT_NE(c, nullptr);
  conns_.push_back(c);
  EXPECT_EQ(c, sec_ssl_find_by_ssl(c->conn));

  LogCapture log;
  EXPECT_EQ(0, sec_ssl_unregister(c));
  // Reused for each expected text. The longest, with two 64-bit addresses in hexadecimal, stays
  // well below 128 characters, so nothing is cut off before the comparison.
  char line[128];
  std::snprintf(line, sizeof line, "sec_ssl_unregister(): 0, %#lx, %#lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->conn)));
  EXPECT_TRUE(log.contains("QelAgps", 3, line)) << log.dump();

  // The record has already left the table, so a repeated call reports failure rather than success.
  EXPECT_EQ(-1, sec_ssl_unregister(c));
  std::snprintf(line, sizeof line, "sec_ssl_unregister(): %#lx no found",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)));
  EXPECT_TRUE(log.contains("QelAgps", 6, line)) << log.dump();

  EXPECT_EQ(nullptr, sec_ssl_find_by_ssl(c->conn));
  std::snprintf(line, sizeof line, "sec_ssl_find_by_ssl(): %#lx no found",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->conn)));
  EXPECT_TRUE(log.contains("QelAgps", 6, line)) << log.dump();

  // Puts the record back, so TearDown frees a registered connection as in the other tests.
  EXPECT_EQ(0, sec_ssl_register(c));
  std::snprintf(line, sizeof line, "sec_ssl_register(): 0, %#lx, %#lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->conn)));
  EXPECT_TRUE(log.contains("QelAgps", 3, line)) << log.dump();
  EXPECT_EQ(c, sec_ssl_find_by_ssl(c->conn));
}

TEST_F(RegistryTest, NewConnectionAndContextStartZeroed) {
  // The comparison covers the whole record, so a new field that creation sets to a nonzero value
  // must also be cleared in the copy, as ctx and side are.
  const sec_ssl_ctx_rec blank_ctx{};
  sec_ssl_ctx_rec copy = *ctx_;
  copy.ctx = nullptr;
  copy.side = 0;
  EXPECT_EQ(0, std::memcmp(&copy, &blank_ctx, sizeof copy));
  // Read from the live context, because the side in the copy was cleared for the comparison.
  EXPECT_EQ(SEC_SSL_SIDE_CLIENT, ctx_->side);

  sec_ssl_conn_rec* c = sec_ssl_new(ctx_);
  ASSERT_NE(c, nullptr);
  conns_.push_back(c);
  EXPECT_EQ(ctx_, c->ctx);
  // The pointers are cleared in a copy because TearDown still needs those of the live record.
  sec_ssl_conn_rec conn_copy = *c;
  conn_copy.ctx = nullptr;
  conn_copy.conn = nullptr;
  const sec_ssl_conn_rec blank_conn{};
  EXPECT_EQ(0, std::memcmp(&conn_copy, &blank_conn, sizeof conn_copy));
}

TEST(FrameTest, AllocatorGivesOpenSslMemory) {
  void* p = sec_ssl_malloc(100);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xA5, 100);
  // OpenSSL's allocator can grow and release what sec_ssl_malloc gave.
  p = OPENSSL_realloc(p, 200);
  ASSERT_NE(p, nullptr);
  // Byte 99 is the last one of the original block, so finding the pattern there shows that growing
  // kept the contents up to the end.
  EXPECT_EQ(0xA5, static_cast<unsigned char*>(p)[99]);
  sec_ssl_mfree(p);
  // Releasing null must simply return.
  sec_ssl_mfree(nullptr);
}

TEST(FrameTest, LibraryMutexHandleIsTheServiceLayersHandle) {
  // Compares two calls with each other instead of with a constant, so the handle's value may
  // change as long as both sides agree on it.
  EXPECT_EQ(kal_create_mutex("x"), ssl_lib_init());
}

// Every connection operation checks its handle and its OpenSSL object with traces that name it.
TEST(FrameTest, ConnectionOperationsRefuseNullHandlesAndMissingObjects) {
  struct Case {
    const char* name;
    // Lets plain functions and lambdas that fill in extra arguments share one call shape.
    std::function<int32_t(sec_ssl_conn_rec*)> call;
    int32_t on_null;  // result for a NULL handle and for a NULL conn
  };
  char buffer[8];
  // The last two operations answer 0 instead of -127, so for them the trace lines are the clearer
  // evidence that the check ran.
  const Case cases[] = {
      {"sec_ssl_connect", [](sec_ssl_conn_rec* c) { return sec_ssl_connect(c, 1); }, -127},
      {"sec_ssl_accept", sec_ssl_accept, -127},
      {"sec_ssl_do_handshake", sec_ssl_do_handshake, -127},
      {"sec_ssl_renegotiate", sec_ssl_renegotiate, -127},
      {"sec_ssl_session_reused", sec_ssl_session_reused, -127},
      {"sec_ssl_session_established", sec_ssl_session_established, -127},
      {"sec_ssl_read", [&](sec_ssl_conn_rec* c) { return sec_ssl_read(c, buffer, 8); }, -127},
      {"sec_ssl_write", [&](sec_ssl_conn_rec* c) { return sec_ssl_write(c, buffer, 8); }, -127},
      {"sec_ssl_want_read", sec_ssl_want_read, -127},
      {"sec_ssl_want_write", sec_ssl_want_write, -127},
      {"sec_ssl_shutdown", sec_ssl_shutdown, -127},
      {"sec_ssl_get_error", [](sec_ssl_conn_rec* c) { return sec_ssl_get_error(c, -1); }, 0},
      {"sec_ssl_disable_client_auth", sec_ssl_disable_client_auth, 0},
  };
  // Lives on the stack, so sec_ssl_free below must return at its check without releasing the
  // record.
  sec_ssl_conn_rec hollow{};  // a record without its OpenSSL object
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each operation keeps the lines of an earlier one from satisfying the
    // search.
    LogCapture log;
    EXPECT_EQ(c.on_null, c.call(nullptr));
    EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, std::string("NULL pointer to ") + c.name + "()"))
        << log.dump();
    EXPECT_EQ(c.on_null, c.call(&hollow));
    EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, std::string("NULL ssl->conn in ") + c.name + "()"))
        << log.dump();
  }
  LogCapture log;
  sec_ssl_free(nullptr);
  sec_ssl_free(&hollow);
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "NULL pointer to sec_ssl_free()"));
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "NULL ssl->conn in sec_ssl_free()"));
  EXPECT_EQ(nullptr, sec_ssl_new(nullptr));
  sec_ssl_ctx_rec hollow_ctx{};
  // A context record without its OpenSSL context is refused too, and its trace uses the same
  // "ssl->conn" wording as the connection checks.
  EXPECT_EQ(nullptr, sec_ssl_new(&hollow_ctx));
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "NULL pointer to sec_ssl_new()"));
  EXPECT_TRUE(log.contains("AGPS_LIB_TRC", 2, "NULL ssl->conn in sec_ssl_new()"));
  // sec_ssl_connect reports each refusal twice, once as the common trace and once under its own
  // tag at level 6. The second argument is 0 here and 1 in the table, and the refusal is the same
  // for both.
  EXPECT_EQ(-127, sec_ssl_connect(nullptr, 0));
  EXPECT_EQ(-127, sec_ssl_connect(&hollow, 0));
  EXPECT_TRUE(log.contains("QelAgps", 6, "sec_ssl_connect(): SEC_ERROR_NULL_PTR(ssl)"));
  EXPECT_TRUE(log.contains("QelAgps", 6, "sec_ssl_connect(): SEC_ERROR_NULL_PTR(ssl->conn)"));
  EXPECT_EQ(SEC_ERROR_NULL_PTR, sec_ssl_invalidate_session_entry(nullptr));
  EXPECT_TRUE(
      log.contains("AGPS_LIB_TRC", 2, "NULL pointer to sec_ssl_invalidate_session_entry()"));
  EXPECT_EQ(-1, sec_ssl_register(nullptr));
  // The same -1 that unregistering gives for a record that is not in the table.
  EXPECT_EQ(-1, sec_ssl_unregister(nullptr));
}

}  // namespace
}  // namespace tessra::test
