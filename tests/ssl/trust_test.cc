// SPDX-License-Identifier: Apache-2.0
// Trust anchors from CA files and hashed CA directories, on client and server contexts.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "pki_material.h"
#include "sec_ssl_config.h"
#include "shell.h"
#include "temp_dir.h"

namespace {

using tessra::ssl::Owned;
using tessra::test::DeviceRoot;
using tessra::test::EnvOverride;
using tessra::test::LogCapture;
using tessra::test::run_ok;
using tessra::test::shell_quote;
using tessra::test::TempDir;
namespace pki = tessra::test::pki;

constexpr char kLibTag[] = "AGPS_LIB_TRC";
constexpr char kDebugTag[] = "QelAgps";
constexpr char kSystemDir[] = "/system/etc/security/cacerts_supl";
constexpr char kSdcardDir[] = "/sdcard/agps/cacerts";
constexpr std::time_t kRealRootsTime = 1748736000;

// Certificates beyond the common material: one under the twin root, one revoked by the root,
// and the root's CRL that lists it.
struct TrustMaterial {
  const pki::Factory& f = pki::material().factory;
  std::string twin_leaf = f.pem("twin_leaf");
  std::string revoked = f.pem("revoked");
  std::string crl = f.file("root_crl.pem");
};

TrustMaterial& trust() {
  static TrustMaterial made;
  return made;
}

// hashed places the certificate at `pem` into `dir` under its old subject hash and `suffix`.
std::string hashed(const std::string& pem, const std::string& dir, int suffix) {
  return pki::place(pem, dir, pki::subject_hash_old(pem) + "." + std::to_string(suffix));
}

// verify checks the certificate at `leaf` (with the PEM certificates of `untrusted` as the
// peer's chain) against the context's store and returns OpenSSL's verification error (0: good).
int verify(sec_ssl_ctx_rec* ctx, const std::string& leaf,
           const std::vector<std::string>& untrusted = {}, unsigned long flags = 0, int purpose = 0,
           std::time_t at = 0) {
  Owned<X509> cert(pki::load_cert(leaf));
  EXPECT_NE(cert, nullptr) << leaf;
  if (cert == nullptr) return -1;
  const Owned<STACK_OF(X509)> chain(sk_X509_new_null());
  for (const std::string& path : untrusted) sk_X509_push(chain.get(), pki::load_cert(path));
  const Owned<X509_STORE_CTX> store(X509_STORE_CTX_new());
  X509_STORE_CTX_init(store.get(), SSL_CTX_get_cert_store(ctx->ctx), cert.get(), chain.get());
  if (flags != 0) X509_STORE_CTX_set_flags(store.get(), flags);
  if (purpose != 0) X509_STORE_CTX_set_purpose(store.get(), purpose);
  if (at != 0) X509_STORE_CTX_set_time(store.get(), 0, at);
  X509_verify_cert(store.get());
  return X509_STORE_CTX_get_error(store.get());
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    pki::material();
    trust();
  }
  void TearDown() override {
    for (sec_ssl_ctx_rec* ctx : contexts_) sec_ssl_ctx_free(ctx);
  }

  sec_ssl_ctx_rec* client(int sdcard = 0) {
    contexts_.push_back(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, sdcard));
    EXPECT_NE(contexts_.back(), nullptr);
    return contexts_.back();
  }
  sec_ssl_ctx_rec* server() {
    contexts_.push_back(sec_ssl_ctx_new(sec_sslv23_server_method(), 2, 0));
    EXPECT_NE(contexts_.back(), nullptr);
    return contexts_.back();
  }

  DeviceRoot device_;
  TempDir dir_;
  std::vector<sec_ssl_ctx_rec*> contexts_;
};

TEST_F(Trust, PemAndDerFilesAreTrustedByContent) {
  pki::Material& m = pki::material();
  // A file of root and intermediates, and one DER root whose name says nothing of its type.
  const std::string pem = m.factory.concat({m.root, m.inter1}, "roots.crt");
  const std::string der = pki::place(m.factory.der("root"), dir_.path(), "root.pem");
  // The root as a "TRUSTED CERTIFICATE" with trust settings for server authentication.
  const std::string trusted = dir_.file("trusted.pem");
  run_ok("openssl x509 -in " + shell_quote(m.root) + " -trustout -addtrust serverAuth -out " +
         shell_quote(trusted));
  for (const std::string& file : {pem, der, trusted}) {
    SCOPED_TRACE(file);
    sec_ssl_ctx_rec* ctx = client();
    LogCapture log;
    EXPECT_EQ(sec_ssl_ctx_load_verify_locations(ctx, file.c_str(), nullptr), 0);
    // As a TLS client checks a server: for server authentication.
    EXPECT_EQ(verify(ctx, m.server, {m.inter2, m.inter1}, 0, X509_PURPOSE_SSL_SERVER), X509_V_OK);
    if (file != trusted) {
      EXPECT_EQ(verify(ctx, m.client), X509_V_OK);
    }
    EXPECT_NE(verify(ctx, trust().twin_leaf), X509_V_OK);
    EXPECT_TRUE(log.contains(kLibTag, 2, "sec_ssl_ctx_load_verify_locations()")) << log.dump();
    EXPECT_TRUE(log.contains(kDebugTag, 3, "ca_file:" + file + " ca_path:(null)")) << log.dump();
    EXPECT_TRUE(log.contains(kDebugTag, 3, "FS_GetAttributes(0)"));
    EXPECT_TRUE(
        log.contains(kDebugTag, 3, "sec_ssl_client_ctx_load_verify_locations() rets (0,65535)"));
  }
}

TEST_F(Trust, FileAloneRegistersNoDeviceDirectory) {
  pki::Material& m = pki::material();
  hashed(m.root_twin, device_.path(kSystemDir), 0);
  hashed(m.root_twin, device_.path(kSdcardDir), 0);
  sec_ssl_ctx_rec* ctx = client(1);
  ASSERT_EQ(sec_ssl_ctx_load_verify_locations(ctx, m.root.c_str(), nullptr), 0);
  EXPECT_EQ(verify(ctx, m.client), X509_V_OK);
  EXPECT_NE(verify(ctx, trust().twin_leaf), X509_V_OK);
}

// Where a CA lies decides whether a client context trusts it: the caller's directory, the
// system directory, and the storage directory only when the context asked for it.
TEST_F(Trust, DirectoriesSearchedInOrder) {
  pki::Material& m = pki::material();
  struct Case {
    const char* name;
    std::string caller_ca;  // the root placed in the caller's directory ("" none)
    std::string system_ca;
    std::string sdcard_ca;
    int sdcard;
    bool trusted;  // whether the client certificate (under the root) verifies
  };
  const std::vector<Case> cases = {
      {"caller", m.root, "", "", 0, true},
      {"system", "", m.root, "", 0, true},
      {"sdcard asked", "", "", m.root, 1, true},
      {"sdcard not asked", "", "", m.root, 0, false},
      // The twin of the same subject in the caller's directory is found first and stops the
      // search: the real root behind it is never read.
      {"twin before system", m.root_twin, m.root, "", 0, false},
      {"twin before sdcard", "", m.root_twin, m.root, 1, false},
      {"nowhere", "", "", "", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRoot device;
    TempDir caller;
    if (!c.caller_ca.empty()) hashed(c.caller_ca, caller.path(), 0);
    if (!c.system_ca.empty()) hashed(c.system_ca, device.path(kSystemDir), 0);
    if (!c.sdcard_ca.empty()) hashed(c.sdcard_ca, device.path(kSdcardDir), 0);
    sec_ssl_ctx_rec* ctx = client(c.sdcard);
    LogCapture log;
    ASSERT_EQ(sec_ssl_ctx_load_verify_locations(ctx, nullptr, caller.path().c_str()), 0);
    EXPECT_EQ(verify(ctx, m.client) == X509_V_OK, c.trusted);
    EXPECT_TRUE(
        log.contains(kDebugTag, 3, "sec_ssl_client_ctx_load_verify_locations() rets (65535,0)"))
        << log.dump();
  }
}

// The device directories' paths are made in a fixed buffer: a device root that leaves no room
// for them skips them, and the caller's directory still counts.
TEST_F(Trust, DeviceDirectoriesThatDoNotFitAreSkipped) {
  pki::Material& m = pki::material();
  TempDir caller;
  hashed(m.root, caller.path(), 0);
  EnvOverride root("TESSRA_DEVICE_ROOT");
  ASSERT_TRUE(root.set(std::string(4096, 'r')));
  sec_ssl_ctx_rec* ctx = client(1);
  LogCapture log;
  const int32_t result = sec_ssl_ctx_load_verify_locations(ctx, nullptr, caller.path().c_str());
  ASSERT_TRUE(root.restore());
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(
      log.contains(kDebugTag, 3, "sec_ssl_client_ctx_load_verify_locations() rets (65535,0)"))
      << log.dump();
  EXPECT_EQ(verify(ctx, m.client), X509_V_OK);
}

TEST_F(Trust, HashedDirectorySuffixesAndCrl) {
  pki::Material& m = pki::material();
  // Two roots of one subject hash as .0 and .1: a lookup loads both.
  const std::string both = dir_.mkdir("both");
  hashed(m.root, both, 0);
  hashed(m.root_twin, both, 1);
  // The same with a gap: .0 and .2; the scan ends at the missing .1.
  const std::string gap = dir_.mkdir("gap");
  hashed(m.root, gap, 0);
  hashed(m.root_twin, gap, 2);
  // The root and its CRL (as .r0) that revokes one certificate.
  const std::string with_crl = dir_.mkdir("crl");
  hashed(m.root, with_crl, 0);
  pki::place(trust().crl, with_crl, pki::crl_hash_old(trust().crl) + ".r0");
  // The root under the SHA-1-based name only: the old hash finds nothing.
  const std::string new_hash = dir_.mkdir("new_hash");
  pki::place(m.root, new_hash, pki::subject_hash(m.root) + ".0");
  ASSERT_NE(pki::subject_hash(m.root), pki::subject_hash_old(m.root));

  struct Case {
    std::string dir;
    std::string leaf;
    unsigned long flags;
    int expected;
  };
  const std::vector<Case> cases = {
      {both, m.client, 0, X509_V_OK},
      {both, trust().twin_leaf, 0, X509_V_OK},
      {gap, m.client, 0, X509_V_OK},
      {gap, trust().twin_leaf, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {with_crl, trust().revoked, 0, X509_V_OK},
      {with_crl, trust().revoked, X509_V_FLAG_CRL_CHECK, X509_V_ERR_CERT_REVOKED},
      {with_crl, m.client, X509_V_FLAG_CRL_CHECK, X509_V_OK},
      {both, m.client, X509_V_FLAG_CRL_CHECK, X509_V_ERR_UNABLE_TO_GET_CRL},
      {new_hash, m.client, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.leaf);
    sec_ssl_ctx_rec* ctx = client();
    ASSERT_EQ(sec_ssl_ctx_load_verify_locations(ctx, nullptr, c.dir.c_str()), 0);
    EXPECT_EQ(verify(ctx, c.leaf, {}, c.flags), c.expected);
  }
}

// Debian's Mozilla roots, hashed by the old subject hash as a device directory is.
TEST_F(Trust, RealCaDirectory) {
  const std::string source = "/usr/share/ca-certificates/mozilla";
  if (!tessra::test::file_exists(source)) GTEST_SKIP() << "ca-certificates is not installed";
  const std::string dir = device_.path(kSystemDir);
  run_ok("mkdir -p " + shell_quote(dir) + " && for f in " + shell_quote(source) +
         "/*.crt; do h=$(openssl x509 -noout -subject_hash_old -in \"$f\") || exit 1; n=0; "
         "while [ -e " +
         shell_quote(dir) + "/$h.$n ]; do n=$((n+1)); done; cp \"$f\" " + shell_quote(dir) +
         "/$h.$n; done");
  const std::vector<std::string> files = [&] {
    std::vector<std::string> out;
    std::string listing = run_ok("ls " + shell_quote(source) + "/*.crt");
    std::size_t start = 0;
    for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(listing.substr(start, end - start));
    }
    return out;
  }();
  ASSERT_GT(files.size(), 100u);

  // A caller's directory that holds nothing: every root comes from the device directory.
  sec_ssl_ctx_rec* ctx = client();
  ASSERT_EQ(sec_ssl_ctx_load_verify_locations(ctx, nullptr, dir_.path().c_str()), 0);
  // Roots that share their subject with another root: OpenSSL's chain building may settle on the
  // other one (it does so with OpenSSL's own directory lookup too).
  std::multiset<unsigned long> hashes;
  for (const std::string& file : files) {
    Owned<X509> cert(pki::load_cert(file));
    ASSERT_NE(cert, nullptr) << file;
    hashes.insert(X509_NAME_hash_old(X509_get_subject_name(cert.get())));
  }
  int verified = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    Owned<X509> cert(pki::load_cert(file));
    if (hashes.count(X509_NAME_hash_old(X509_get_subject_name(cert.get()))) > 1) continue;
    // At a fixed moment (2025-06-01), so that the outcome does not move with the clock; a root
    // outside its validity then is the only failure allowed.
    const int error = verify(ctx, file, {}, 0, 0, kRealRootsTime);
    if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) continue;
    EXPECT_EQ(error, X509_V_OK) << X509_verify_cert_error_string(error);
    ++verified;
  }
  EXPECT_GT(verified, 100);
  // Our own root is not among them.
  EXPECT_NE(verify(ctx, pki::material().client), X509_V_OK);
}

TEST_F(Trust, ClientEdgeCases) {
  pki::Material& m = pki::material();
  const std::string key_file = m.server_key;  // a PEM file holding a private key
  const std::string empty = dir_.write("empty.pem", "");
  const std::string broken = dir_.write("broken.pem",
                                        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END "
                                        "CERTIFICATE-----\n");
  const std::string ca_dir = dir_.mkdir("ca");
  hashed(m.root, ca_dir, 0);
  const std::string missing = dir_.file("missing.pem");
  const std::string missing_dir = dir_.file("missing_dir");
  const std::string backslash = ca_dir + "\\";

  struct Case {
    const char* name;
    const char* file;
    const char* path;
    int expected;
    bool trusted;                    // the client certificate verifies afterwards
    std::vector<std::string> lines;  // trace (AGPS_LIB_TRC) and debug (QelAgps) lines expected
  };
  const std::vector<Case> cases = {
      {"private key file",
       key_file.c_str(),
       ca_dir.c_str(),
       545,
       false,
       {"Unknown file type in loading CA"}},
      {"missing file",
       missing.c_str(),
       ca_dir.c_str(),
       545,
       false,
       {"FS_Open() error: 0xffffffff", "Unknown file type in loading CA"}},
      {"empty file alone",
       empty.c_str(),
       nullptr,
       0,
       false,
       {"Empty file and path in loading cert"}},
      {"empty file, good dir",
       empty.c_str(),
       ca_dir.c_str(),
       0,
       true,
       {"Empty file in loading CA", "sec_ssl_client_ctx_load_verify_locations() rets (4113,0)"}},
      {"empty file, bad dir",
       empty.c_str(),
       "",
       4113,
       false,
       {"Empty file in loading CA", "SSL_CTX_load_verify_locations() error: 0x0",
        "sec_ssl_client_ctx_load_verify_locations() rets (4113,4095)"}},
      {"broken file alone",
       broken.c_str(),
       nullptr,
       4095,
       false,
       {"SSL_CTX_load_verify_locations() error: 0x0",
        "sec_ssl_client_ctx_load_verify_locations() rets (4095,65535)"}},
      {"broken file, good dir",
       broken.c_str(),
       ca_dir.c_str(),
       0,
       true,
       {"sec_ssl_client_ctx_load_verify_locations() rets (4095,0)"}},
      {"broken file, bad dir",
       broken.c_str(),
       "",
       4095,
       false,
       {"sec_ssl_client_ctx_load_verify_locations() rets (4095,4095)"}},
      // The file system never reports a directory missing: it is registered and finds nothing.
      {"missing dir",
       nullptr,
       missing_dir.c_str(),
       0,
       false,
       {"sec_ssl_client_ctx_load_verify_locations() rets (65535,0)"}},
      {"dir with a trailing backslash",
       nullptr,
       backslash.c_str(),
       0,
       true,
       {"sec_ssl_client_ctx_load_verify_locations() rets (65535,0)"}},
      {"file and dir",
       m.inter1.c_str(),
       ca_dir.c_str(),
       0,
       true,
       {"sec_ssl_client_ctx_load_verify_locations() rets (0,0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sec_ssl_ctx_rec* ctx = client();
    LogCapture log;
    EXPECT_EQ(sec_ssl_ctx_load_verify_locations(ctx, c.file, c.path), c.expected);
    const int error = verify(ctx, m.client);
    EXPECT_EQ(error == X509_V_OK, c.trusted) << X509_verify_cert_error_string(error);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(log.contains_text(kLibTag, line) || log.contains_text(kDebugTag, line))
          << line << "\n"
          << log.dump();
    }
  }
}

TEST_F(Trust, BadArguments) {
  const std::string file = pki::material().root;
  sec_ssl_ctx_rec* ctx = client();
  LogCapture log;
  EXPECT_EQ(sec_ssl_ctx_load_verify_locations(nullptr, file.c_str(), nullptr), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(sec_ssl_ctx_load_verify_locations(ctx, nullptr, nullptr), SEC_ERROR_NULL_PTR);
  EXPECT_EQ(log.count(kLibTag, 2, "NULL pointer to sec_ssl_ctx_load_verify_locations()"), 2u)
      << log.dump();
  EXPECT_TRUE(log.contains(kDebugTag, 3, "ca_file:(null) ca_path:(null)"));
  sec_ssl_ctx_rec empty{};
  EXPECT_EQ(sec_ssl_ctx_load_verify_locations(&empty, file.c_str(), nullptr), 1);
  EXPECT_TRUE(log.contains(kLibTag, 2, "NULL ctx->ctx in sec_ssl_ctx_load_verify_locations()"));
}

// names returns the one-line subjects of the context's client CA list.
std::multiset<std::string> client_ca_names(sec_ssl_ctx_rec* ctx) {
  std::multiset<std::string> out;
  STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(ctx->ctx);
  for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
    char line[256];
    X509_NAME_oneline(sk_X509_NAME_value(names, i), line, sizeof(line));
    out.insert(line);
  }
  return out;
}

TEST_F(Trust, ServerContextsAnnounceCaNames) {
  pki::Material& m = pki::material();
  const std::string root_name = "/O=Tessra Test/CN=Tessra Test Root";
  const std::string inter1_name = "/O=Tessra Test/CN=Tessra Test Intermediate 1";
  const std::string inter2_name = "/O=Tessra Test/CN=Tessra Test Intermediate 2";
  const std::string pem = m.factory.concat({m.root, m.inter1}, "announce.pem");
  const std::string der = m.factory.der("inter2");
  const std::string broken = dir_.write(
      "broken.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  const std::string empty = dir_.write("empty.der", "");
  const std::string ca_dir = dir_.mkdir("names");
  pki::place(m.inter2, ca_dir, "inter2.pem");
  pki::place(m.inter1, ca_dir, "inter1.pem");
  const std::string backslash = ca_dir + "\\";
  const std::string missing_dir = dir_.file("missing_dir");

  struct Case {
    const char* name;
    const char* file;
    const char* path;
    int expected;
    std::multiset<std::string> names;
  };
  const std::vector<Case> cases = {
      {"pem file", pem.c_str(), nullptr, 0, {root_name, inter1_name}},
      {"der file", der.c_str(), nullptr, 0, {inter2_name}},
      {"directory", nullptr, ca_dir.c_str(), 0, {inter1_name, inter2_name}},
      // Names already in the list are not added twice.
      {"pem file and directory",
       pem.c_str(),
       ca_dir.c_str(),
       0,
       {root_name, inter1_name, inter2_name}},
      {"unreadable pem", broken.c_str(), nullptr, 4126, {}},
      {"unreadable pem, good dir", broken.c_str(), ca_dir.c_str(), 0, {inter1_name, inter2_name}},
      {"empty file, good dir", empty.c_str(), ca_dir.c_str(), 0, {inter1_name, inter2_name}},
      {"empty file, missing dir", empty.c_str(), missing_dir.c_str(), -128, {}},
      // On a server context the backslash stays and names no directory.
      {"trailing backslash", nullptr, backslash.c_str(), 4095, {}},
      {"missing dir", nullptr, missing_dir.c_str(), 4095, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sec_ssl_ctx_rec* ctx = server();
    EXPECT_EQ(sec_ssl_ctx_load_verify_locations(ctx, c.file, c.path), c.expected);
    EXPECT_EQ(client_ca_names(ctx), c.names);
    // A server context's store is not touched.
    EXPECT_NE(verify(ctx, m.client), X509_V_OK);
  }
}

}  // namespace
