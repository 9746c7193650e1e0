// SPDX-License-Identifier: Apache-2.0
// A context's own certificate and private key from files made by the openssl CLI: PEM chains,
// DER, plain and encrypted keys, encrypted PKCS#8 containers with right and wrong passwords.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "pki_material.h"
#include "sec_ssl_config.h"
#include "temp_dir.h"
#include "tls_peer.h"

namespace {

using tessra::ssl::Owned;
using tessra::test::Conn;
using tessra::test::Ctx;
using tessra::test::LogCapture;
using tessra::test::TempDir;
namespace pki = tessra::test::pki;

// Loads certificates and private keys into contexts from files and checks the return code, the
// trace and what OpenSSL then holds. Encrypted keys get their password from password_cb, which
// also records the buffer it was given, and the allocation hooks copy that buffer's content at the
// moment it is released. The hooks have to be installed before OpenSSL allocates anything, so this
// happens during static initialisation and the fixture refuses to run otherwise. The watch state
// is global and holds one buffer at a time, so a test resets it before a load it wants to inspect.
// The last test sends the loaded credentials through a real handshake.
constexpr char kLibTag[] = "AGPS_LIB_TRC";

// ---- Every OpenSSL allocation of this program passes here, so that a test can look at the
// password buffer as it is released. ----

void* g_watched = nullptr;
// Set by watch_free once the watched block has been released; password_cb clears it whenever it
// starts a new watch.
bool g_watched_freed = false;
// Has the size the password buffer is expected to have. The hook copies this many bytes, so a
// watched block must not be smaller.
unsigned char g_at_free[64];

// The three hooks belong together: a block released with std::free must come from std::malloc or
// std::realloc. The file and line arguments of OpenSSL's signature are ignored.
void* watch_malloc(std::size_t n, const char*, int) { return std::malloc(n); }
// Does not look at the watch, so a watched block that is moved by a reallocation would not be
// recorded.
void* watch_realloc(void* p, std::size_t n, const char*, int) { return std::realloc(p, n); }
void watch_free(void* p, const char*, int) {
  if (p != nullptr && p == g_watched) {
    // The copy comes before std::free, since reading the block afterwards would be undefined.
    std::memcpy(g_at_free, p, sizeof(g_at_free));
    g_watched_freed = true;
    // Ends the watch, because the allocator may hand out the same address again and a later
    // release would overwrite the recorded bytes.
    g_watched = nullptr;
  }
  std::free(p);
}

// CRYPTO_set_mem_functions fails once OpenSSL has made an allocation, so the call sits in a
// namespace-scope initialiser that runs before the tests. SetUp checks the stored result.
const bool g_memory_watched =
    CRYPTO_set_mem_functions(watch_malloc, watch_realloc, watch_free) == 1;

// The password the callback hands out, and what it saw.
struct Password {
  std::string text;
  // -2 is the marker for no override because -1 is itself a value under test, that of a failing
  // callback.
  int length_override = -2;  // not -2: the callback returns this length instead
  int calls = 0;
  int size_seen = 0;
  int rwflag_seen = -1;
};

// Follows OpenSSL's password callback convention: write up to size bytes and return their number,
// or -1 on failure. It also starts the watch on the buffer, so the next release of that address is
// recorded.
int password_cb(char* buffer, int size, int rwflag, void* userdata) {
  auto* password = static_cast<Password*>(userdata);
  ++password->calls;
  password->size_seen = size;
  password->rwflag_seen = rwflag;
  g_watched = buffer;
  g_watched_freed = false;
  const int length = static_cast<int>(password->text.size());
  if (length > size) return -1;
  // Copies the real text even when a false length is returned, so a claimed 65 never causes a
  // write beyond the buffer.
  std::memcpy(buffer, password->text.data(), static_cast<std::size_t>(length));
  return password->length_override != -2 ? password->length_override : length;
}

// Key files beyond the common material.
struct KeyFiles {
  // Holds the files written by this struct itself; the other paths come from the shared material.
  TempDir dir;
  std::string der_key, pkcs8_3des, pkcs8_aes, pkcs8_des, pkcs8_rc2, pem_encrypted, other_key;
  std::string server_der_cert;
  std::string pem_as_der, empty, garbage;
  KeyFiles() {
    pki::Material& m = pki::material();
    const pki::Factory& f = m.factory;
    der_key = f.file("server_key.der");
    pkcs8_3des = f.file("server_3des.p8");  // -v1 PBE-SHA1-3DES, "right password"
    pkcs8_aes = f.file("server_aes.p8");    // -v2 aes-256-cbc, "another one"
    // What older tools wrote: PBEs over single DES and RC2-40 ("old tool").
    pkcs8_des = f.file("server_des.p8");
    pkcs8_rc2 = f.file("server_rc2.p8");
    pem_encrypted = f.file("server_enc.pem");  // PKCS#8 PEM, aes-128-cbc, "pem-pass"
    other_key = m.client_key;
    server_der_cert = f.der("server");
    // A PEM file under another name, to be loaded with the DER type.
    pem_as_der = m.server;
    empty = dir.write("empty", "");
    // 300 equal characters: the file is neither missing nor empty, so it passes those checks and
    // fails only when it is parsed.
    garbage = dir.write("garbage", std::string(300, '\x5a'));
  }
};

// Built on the first call and shared by all tests. Being a local static, it is not created during
// static initialisation, when the hooks might not be in place yet.
KeyFiles& keys() {
  static KeyFiles made;
  return made;
}

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_memory_watched) << "OpenSSL allocated before the memory functions were set";
    // Called for its side effect: the files are made here, before a test starts to watch buffers
    // or capture logs.
    keys();
    owned_ctx_.reset(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
    ctx_ = owned_ctx_.get();
    ASSERT_NE(ctx_, nullptr);
  }

  // The context keeps only the pointer, so the Password has to stay alive for as long as a key may
  // be loaded through this context.
  void use_password(Password* password) {
    sec_ssl_ctx_set_default_passwd_cb(ctx_, password_cb);
    sec_ssl_ctx_set_default_passwd_cb_userdata(ctx_, password);
  }
  // key_matches is true when the context holds the server's certificate and a matching key.
  bool key_matches() const { return SSL_CTX_check_private_key(ctx_->ctx) == 1; }

  Ctx owned_ctx_;
  // Borrowed for shorter calls; owned_ctx_ frees the context.
  sec_ssl_ctx_rec* ctx_ = nullptr;  // owned_ctx_'s
};

// new_client_context makes a client context for one case of a table, owned.
Ctx new_client_context() { return Ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0)); }

TEST_F(Credentials, CertificateFiles) {
  pki::Material& m = pki::material();
  struct Case {
    const char* name;
    std::string file;
    uint32_t type;
    int32_t expected;
    const char* trace;  // "" none expected
    int chain;          // certificates of the context's chain afterwards
  };
  // Type 0 reads PEM and type 1 DER; type 2 is refused with 2 before the content matters. A file
  // that is missing or empty gives -128 with its own trace, and one that OpenSSL cannot parse
  // gives 4095. Only the chain file leaves a chain, of 2, because the leaf is stored apart from
  // the chain.
  const std::vector<Case> cases = {
      {"pem with chain", m.server_chain, 0, 0, "", 2},
      {"pem alone", m.server, 0, 0, "", 0},
      {"der", keys().server_der_cert, 1, 0, "", 0},
      {"pem read as der", keys().pem_as_der, 1, 4095, "SSL_CTX_use_certificate_file() error: 0x0",
       0},
      {"der read as pem", keys().server_der_cert, 0, 4095,
       "SSL_CTX_use_certificate_file() error: 0x0", 0},
      {"garbage", keys().garbage, 0, 4095, "SSL_CTX_use_certificate_file() error: 0x0", 0},
      {"type 2", m.server, 2, 2, "Invalid param: sec_ssl_ctx_use_certificate_file(type=2)", 0},
      {"missing", keys().dir.file("missing.pem"), 0, -128, "File not exist in loading cert", 0},
      {"empty", keys().empty, 1, -128, "Empty file in loading cert", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per row, so a certificate found afterwards can only come from this row's load.
    const Ctx owned = new_client_context();
    sec_ssl_ctx_rec* ctx = owned.get();
    ASSERT_NE(ctx, nullptr);
    LogCapture log;
    EXPECT_EQ(sec_ssl_ctx_use_certificate_file(ctx, c.file.c_str(), c.type), c.expected);
    EXPECT_TRUE(log.contains(kLibTag, 2, "sec_ssl_ctx_use_certificate_file()"));
    if (*c.trace != '\0') {
      EXPECT_TRUE(log.contains_text(kLibTag, c.trace)) << log.dump();
    }
    X509* own = SSL_CTX_get0_certificate(ctx->ctx);
    // Ties the state to the result: a failed load must leave no certificate behind.
    EXPECT_EQ(own != nullptr, c.expected == 0);
    if (own != nullptr) {
      // The context's certificate is borrowed and must not be freed, while the one loaded for
      // comparison is owned.
      Owned<X509> server(pki::load_cert(m.server));
      EXPECT_EQ(X509_cmp(own, server.get()), 0);
    }
    // Borrowed as well, and null when no chain was set, which is why null counts as 0 below.
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(ctx->ctx, &chain);
    EXPECT_EQ(chain == nullptr ? 0 : sk_X509_num(chain), c.chain);
    if (c.chain == 2) {
      Owned<X509> inter2(pki::load_cert(m.inter2));
      Owned<X509> inter1(pki::load_cert(m.inter1));
      // The order is checked too: the issuing side follows the leaf upwards, inter2 first and then
      // inter1.
      EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), inter2.get()), 0);
      EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), inter1.get()), 0);
    }
  }
}

TEST_F(Credentials, PlainKeys) {
  pki::Material& m = pki::material();
  struct Case {
    const char* name;
    std::string file;
    uint32_t type;
    int32_t expected;
    const char* trace;
  };
  // The key of another certificate is well-formed PEM and still gives 4095, since it does not
  // belong to the certificate already loaded.
  const std::vector<Case> cases = {
      {"pem", m.server_key, 0, 0, ""},
      {"der", keys().der_key, 1, 0, ""},
      {"pem read as der", m.server_key, 1, 4095, "SSL_CTX_use_PrivateKey_file() error: 0x0"},
      {"key of another certificate", m.client_key, 0, 4095,
       "SSL_CTX_use_PrivateKey_file() error: 0x0"},
      {"type 7", m.server_key, 7, 2, "Invalid param: sec_ssl_ctx_use_privatekey_file(type=7)"},
      {"missing", keys().dir.file("missing.key"), 0, -128, "File not exist in loading privkey"},
      {"empty", keys().empty, 0, -128, "Empty file in loading privkey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ctx owned = new_client_context();
    sec_ssl_ctx_rec* ctx = owned.get();
    ASSERT_NE(ctx, nullptr);
    // Loaded first because OpenSSL compares a new key with the certificate it already has; without
    // one, the foreign key would be accepted.
    ASSERT_EQ(sec_ssl_ctx_use_certificate_file(ctx, m.server.c_str(), 0), 0);
    LogCapture log;
    EXPECT_EQ(sec_ssl_ctx_use_privatekey_file(ctx, c.file.c_str(), c.type), c.expected);
    EXPECT_TRUE(log.contains(kLibTag, 2, "sec_ssl_ctx_use_privatekey_file()"));
    if (*c.trace != '\0') {
      EXPECT_TRUE(log.contains_text(kLibTag, c.trace)) << log.dump();
    }
    // This check fails for a missing key as well as for a wrong one, so one comparison covers both
    // kinds of failed load.
    EXPECT_EQ(SSL_CTX_check_private_key(ctx->ctx) == 1, c.expected == 0);
  }
}

TEST_F(Credentials, EncryptedKeysThroughThePasswordCallback) {
  pki::Material& m = pki::material();
  struct Case {
    const char* name;
    std::string file;
    uint32_t type;
    std::string password;
    int length_override;
    int32_t expected;
  };
  // The result tells the causes apart: 4102 when a container does not open with the password or
  // the callback's length is unusable, 545 when the DER file is no encrypted container, and 4095
  // when OpenSSL fails to read the PEM key. Several wrong passwords differ from the right one only
  // in the last character.
  const std::vector<Case> cases = {
      {"pkcs8 3des", keys().pkcs8_3des, 1, "right password", -2, 0},
      {"pkcs8 aes-256", keys().pkcs8_aes, 1, "another one", -2, 0},
      {"pkcs8 3des, wrong password", keys().pkcs8_3des, 1, "wrong password", -2, 4102},
      {"pkcs8 aes-256, wrong password", keys().pkcs8_aes, 1, "another onf", -2, 4102},
      {"pkcs8, empty password", keys().pkcs8_aes, 1, "", -2, 4102},
      {"pkcs8 md5-des", keys().pkcs8_des, 1, "old tool", -2, 0},
      {"pkcs8 md5-des, wrong password", keys().pkcs8_des, 1, "old tooL", -2, 4102},
      {"pkcs8 sha1-rc2-40", keys().pkcs8_rc2, 1, "old tool", -2, 0},
      {"pkcs8 sha1-rc2-40, wrong password", keys().pkcs8_rc2, 1, "old tooL", -2, 4102},
      // A callback that claims more than the buffer holds, or fails.
      {"pkcs8, length above the buffer", keys().pkcs8_aes, 1, "another one", 65, 4102},
      {"pkcs8, failing callback", keys().pkcs8_aes, 1, "another one", -1, 4102},
      // With a password callback a DER key file must be an encrypted container.
      {"plain der", keys().der_key, 1, "right password", -2, 545},
      {"pem read as der", m.server_key, 1, "right password", -2, 545},
      // An encrypted PEM key: OpenSSL asks the callback itself.
      {"encrypted pem", keys().pem_encrypted, 0, "pem-pass", -2, 0},
      {"encrypted pem, wrong password", keys().pem_encrypted, 0, "pem-pasS", -2, 4095},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ctx owned = new_client_context();
    sec_ssl_ctx_rec* ctx = owned.get();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sec_ssl_ctx_use_certificate_file(ctx, m.server.c_str(), 0), 0);
    // Sets the text and the returned length; the recording fields start from their defaults in
    // each row.
    Password password{c.password, c.length_override};
    sec_ssl_ctx_set_default_passwd_cb(ctx, password_cb);
    sec_ssl_ctx_set_default_passwd_cb_userdata(ctx, &password);
    // Clears what an earlier row recorded, so a stale release cannot satisfy the checks below.
    g_watched = nullptr;
    g_watched_freed = false;
    EXPECT_EQ(sec_ssl_ctx_use_privatekey_file(ctx, c.file.c_str(), c.type), c.expected);
    if (c.type == 1) {
      // What the decryption queued does not stay behind for the next call on this thread.
      EXPECT_EQ(ERR_peek_error(), 0u);
    }
    EXPECT_EQ(SSL_CTX_check_private_key(ctx->ctx) == 1, c.expected == 0);
    // Wrong passwords and failing callbacks are included: the buffer has to be wiped on those
    // paths just as after a success.
    if (c.type == 1 && c.expected != 545) {
      // The container was opened with our 64-byte buffer, which was all zero when released.
      EXPECT_EQ(password.calls, 1);
      EXPECT_EQ(password.size_seen, 64);
      // 0 means the password is wanted for decryption; OpenSSL passes 1 when encrypting.
      EXPECT_EQ(password.rwflag_seen, 0);
      ASSERT_TRUE(g_watched_freed);
      // Compares the bytes copied by watch_free just before the release, so wiping must happen
      // before the buffer is freed.
      EXPECT_EQ(std::vector<unsigned char>(g_at_free, g_at_free + 64),
                std::vector<unsigned char>(64, 0));
    }
    if (c.expected == 545) {
      // The file is recognised as no container before a password is requested.
      EXPECT_EQ(password.calls, 0);
    }
    // The PEM path is not required to leave an empty queue, so the queue is cleared here to keep
    // its errors out of the next row.
    ERR_clear_error();
  }
}

// What an earlier failed load left on the thread's error queue does not turn the right password
// of the next load into a wrong one.
TEST_F(Credentials, EarlierFailedLoadDoesNotSpoilTheNextPassword) {
  struct Case {
    const char* name;
    std::string file;
    uint32_t type;
    std::string password;
    int32_t expected;
  };
  // Three failures of different kinds: inside OpenSSL's PEM reader, while decrypting a container,
  // and while parsing a file that is no container.
  const Case earlier[] = {
      {"encrypted pem, wrong password", keys().pem_encrypted, 0, "pem-pasS", 4095},
      {"pkcs8, wrong password", keys().pkcs8_aes, 1, "another onf", 4102},
      {"plain der as a container", keys().der_key, 1, "another one", 545},
  };
  const pki::Material& m = pki::material();
  for (const Case& c : earlier) {
    SCOPED_TRACE(c.name);
    // Starts from an empty queue, so only the failure of this row can affect the second load.
    ERR_clear_error();
    const Ctx owned = new_client_context();
    sec_ssl_ctx_rec* ctx = owned.get();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sec_ssl_ctx_use_certificate_file(ctx, m.server.c_str(), 0), 0);
    Password password{c.password};
    sec_ssl_ctx_set_default_passwd_cb(ctx, password_cb);
    sec_ssl_ctx_set_default_passwd_cb_userdata(ctx, &password);
    EXPECT_EQ(sec_ssl_ctx_use_privatekey_file(ctx, c.file.c_str(), c.type), c.expected);
    // No ERR_clear_error here: whatever the failure queued is still there.
    password.text = "right password";
    // The context still points at the same Password object, so the changed text takes effect
    // without registering the callback again.
    EXPECT_EQ(sec_ssl_ctx_use_privatekey_file(ctx, keys().pkcs8_3des.c_str(), 1), 0);
    // Matches against the certificate loaded at the start of the row, which the failed attempt
    // must not have disturbed.
    EXPECT_EQ(SSL_CTX_check_private_key(ctx->ctx), 1);
  }
  ERR_clear_error();
}

TEST_F(Credentials, ContainerDecryptedIntoTheCallersRoom) {
  const std::string file = tessra::test::read_file(keys().pkcs8_3des);
  const auto* der = reinterpret_cast<const unsigned char*>(file.data());
  Password password{"right password"};
  use_password(&password);

  // No room: the needed length comes back.
  int key_type = 0;
  // In and out parameter: it carries the room offered, 10 bytes here, and returns the length
  // needed.
  uint32_t length = 10;
  std::vector<unsigned char> small(10);
  EXPECT_EQ(tessra::ssl::cvrt_pkcs8_privkey(
                ctx_, &key_type, der, static_cast<uint32_t>(file.size()), small.data(), &length),
            3);
  // The key type is reported even when the room is too small.
  EXPECT_EQ(key_type, EVP_PKEY_RSA);
  const uint32_t needed = length;
  EXPECT_GT(needed, 10u);
  // A null buffer with no room works as a pure size query and yields the same length as the short
  // buffer did.
  length = 0;
  EXPECT_EQ(tessra::ssl::cvrt_pkcs8_privkey(ctx_, &key_type, der,
                                            static_cast<uint32_t>(file.size()), nullptr, &length),
            3);
  EXPECT_EQ(length, needed);

  // The exact room: the key's traditional DER form, equal to the server's key.
  std::vector<unsigned char> out(needed);
  length = needed;
  ASSERT_EQ(tessra::ssl::cvrt_pkcs8_privkey(
                ctx_, &key_type, der, static_cast<uint32_t>(file.size()), out.data(), &length),
            0);
  EXPECT_EQ(length, needed);
  // d2i_PrivateKey advances the pointer it is given, so it gets a separate cursor and not the
  // vector's own address.
  const unsigned char* cursor = out.data();
  Owned<EVP_PKEY> decoded(d2i_PrivateKey(key_type, nullptr, &cursor, length));
  ASSERT_NE(decoded, nullptr);
  Owned<EVP_PKEY> expected(tessra::test::load_key(pki::material().server_key));
  // Compared with 1 explicitly, because EVP_PKEY_eq can also return negative values for keys it
  // cannot compare.
  EXPECT_EQ(EVP_PKEY_eq(decoded.get(), expected.get()), 1);

  // Not a container at all.
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  length = 100;
  EXPECT_EQ(
      tessra::ssl::cvrt_pkcs8_privkey(ctx_, &key_type, junk, sizeof(junk), out.data(), &length),
      545);
  // Four calls but three requests: both size queries and the real conversion each ask for the
  // password, while the junk is rejected before that.
  EXPECT_EQ(password.calls, 3);
}

TEST_F(Credentials, BadHandles) {
  const std::string file = pki::material().server;
  // A record without an inner SSL context, which gives 1 where a null pointer gives
  // SEC_ERROR_NULL_PTR.
  sec_ssl_ctx_rec empty{};
  LogCapture log;
  EXPECT_EQ(sec_ssl_ctx_use_certificate_file(nullptr, file.c_str(), 0), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_ctx_use_certificate_file(ctx_, nullptr, 0), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_ctx_use_certificate_file(&empty, file.c_str(), 0), 1);
  EXPECT_EQ(sec_ssl_ctx_use_privatekey_file(nullptr, file.c_str(), 0), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_ctx_use_privatekey_file(ctx_, nullptr, 0), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_ctx_use_privatekey_file(&empty, file.c_str(), 0), 1);
  // Two each, because a null context and a null path produce the same trace.
  EXPECT_EQ(log.count(kLibTag, 2, "NULL pointer to sec_ssl_ctx_use_certificate_file()"), 2u);
  EXPECT_EQ(log.count(kLibTag, 2, "NULL pointer to sec_ssl_ctx_use_privatekey_file()"), 2u);
  EXPECT_TRUE(log.contains(kLibTag, 2, "NULL ctx->ctx in sec_ssl_ctx_use_certificate_file()"));
  EXPECT_TRUE(log.contains(kLibTag, 2, "NULL ctx->ctx in sec_ssl_ctx_use_privatekey_file()"));
}

// A server that insists on a client certificate gets the one loaded from files, its key taken
// from an encrypted container.
TEST_F(Credentials, ClientCertificateSentFromFiles) {
  pki::Material& m = pki::material();
  tessra::test::InProcessServer server;
  // Without the second flag the server would also accept a client that sends no certificate, and
  // the test could pass without using the files.
  SSL_CTX_set_verify(server.ctx(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  Owned<X509> root(pki::load_cert(m.root));
  // The store takes its own reference, so the local root may be freed at the end of the test.
  ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(server.ctx()), root.get()), 1);
  // The opposite direction of trust: the client needs the CA of the in-process server's
  // certificate, which is separate from the root the server uses for the client.
  ASSERT_EQ(sec_ssl_ctx_load_verify_locations(ctx_, tessra::test::TestPki::get().ca_cert.c_str(),
                                              nullptr),
            0);
  server.attach(ctx_, "");
  const std::string p8 = m.factory.file("client_aes.p8");  // -v2 aes-256-cbc, "client pw"
  Password password{"client pw"};
  use_password(&password);
  // Certificate before key, so the key is checked against it, and both before sec_ssl_new, which
  // takes the credentials over from the context.
  ASSERT_EQ(sec_ssl_ctx_use_certificate_file(ctx_, m.client.c_str(), 0), 0);
  ASSERT_EQ(sec_ssl_ctx_use_privatekey_file(ctx_, p8.c_str(), 1), 0);

  const Conn owned_conn(sec_ssl_new(ctx_));
  sec_ssl_conn_rec* conn = owned_conn.get();
  ASSERT_NE(conn, nullptr);
  server.begin();
  EXPECT_EQ(tessra::test::drive(conn, server, [&] { return sec_ssl_connect(conn, 0); }), 1);
  // Borrowed from the server's SSL object, so it is not freed here.
  X509* seen = SSL_get0_peer_certificate(server.ssl());
  ASSERT_NE(seen, nullptr);
  Owned<X509> client(pki::load_cert(m.client));
  EXPECT_EQ(X509_cmp(seen, client.get()), 0);
  // X509_V_OK is also the result when no certificate was presented, so it counts only together
  // with the certificate found above.
  EXPECT_EQ(SSL_get_verify_result(server.ssl()), X509_V_OK);
}

}  // namespace
