// SPDX-License-Identifier: Apache-2.0
#include "x509_by_dir_ext.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform.h"
#include "shell.h"
#include "temp_dir.h"
#include "x509_by_dir_ext_support.h"

namespace {

using namespace tessra::test;
using namespace tessra::test::x509dir;

constexpr int kNoIssuer = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;

class HashedDirTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { material_ = new Material(); }
  static void TearDownTestSuite() {
    delete material_;
    material_ = nullptr;
  }
  void SetUp() override { ERR_clear_error(); }

  static std::string m(const std::string& name) { return material_->path(name); }
  static HashedFile cert(const std::string& ca, int suffix) {
    return {m(ca + "/cert.pem"), Kind::kCert, suffix};
  }
  static HashedFile crl(const std::string& ca, int suffix, const std::string& file = "crl.pem") {
    return {m(ca + "/" + file), Kind::kCrl, suffix};
  }

  // new_lookup attaches the old-hash method to a fresh store and returns the lookup.
  X509_LOOKUP* new_lookup(X509_STORE* store) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir_ext());
    EXPECT_NE(lookup, nullptr);
    return lookup;
  }

  static Material* material_;
  TempDir work_;
};

Material* HashedDirTest::material_ = nullptr;

// A subject name of the twin CAs, for direct lookups.
X509_NAME* subject_of(X509* cert) { return X509_get_subject_name(cert); }

TEST_F(HashedDirTest, MethodIsOneProcessWideRecordAndOneLookupPerStore) {
  X509_LOOKUP_METHOD* method = X509_LOOKUP_hash_dir_ext();
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(X509_LOOKUP_hash_dir_ext(), method);
  EXPECT_NE(method, X509_LOOKUP_hash_dir());
  OwnedStore store(X509_STORE_new());
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), method);
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(X509_STORE_add_lookup(store.get(), method), lookup);
  // OpenSSL's own method attaches beside it, not in its place.
  EXPECT_NE(X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()), lookup);
}

// Both CAs of one subject hash are read in one lookup, up to the first missing suffix or the
// first file that yields nothing; what ends the scan leaves nothing on the error queue.
TEST_F(HashedDirTest, ScanLoadsEverySuffixOfTheHashUpToTheFirstGap) {
  struct Case {
    const char* what_is_at_2;
    std::string junk;  // written as <hash>.2 when not empty
  };
  const Case cases[] = {
      {"nothing", ""},
      {"text that is no certificate", "not a certificate\n"},
      {"a private key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
  };
  OwnedX509 twin1 = read_cert(m("twin1/cert.pem"));
  OwnedX509 twin2 = read_cert(m("twin2/cert.pem"));
  OwnedX509 twin3 = read_cert(m("twin3/cert.pem"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what_is_at_2);
    TempDir root;
    const std::string dir =
        make_dir(root, "ca", {cert("twin1", 0), cert("twin2", 1), cert("twin3", 3)});
    if (!c.junk.empty()) {
      root.write("ca/" + tool_hash(m("twin1/cert.pem"), Kind::kCert, Naming::kOldHash) + ".2",
                 c.junk);
    }
    OwnedStore store(X509_STORE_new());
    X509_LOOKUP* lookup = new_lookup(store.get());
    ASSERT_EQ(X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM), 1);

    OwnedObject found(X509_OBJECT_new());
    ASSERT_EQ(X509_LOOKUP_by_subject(lookup, X509_LU_X509, subject_of(twin1.get()), found.get()),
              1);
    ASSERT_EQ(X509_OBJECT_get_type(found.get()), X509_LU_X509);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(X509_OBJECT_get0_X509(found.get())),
                            subject_of(twin1.get())),
              0);
    // The object holds a pointer borrowed from the cache: own it before it is freed.
    ASSERT_EQ(X509_OBJECT_up_ref_count(found.get()), 1);
    EXPECT_EQ(count_objects(store.get(), X509_LU_X509), 2);
    EXPECT_TRUE(store_has_cert(store.get(), twin1.get()));
    EXPECT_TRUE(store_has_cert(store.get(), twin2.get()));
    EXPECT_FALSE(store_has_cert(store.get(), twin3.get()));
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Chains of both loaded CAs verify; the CA behind the gap is never found.
    EXPECT_EQ(verify_file(store.get(), m("twin1_good.pem")), X509_V_OK);
    EXPECT_EQ(verify_file(store.get(), m("twin2_good.pem")), X509_V_OK);
    EXPECT_EQ(verify_file(store.get(), m("twin3_good.pem")), kNoIssuer);
  }
}

// A leaf verifies through a CA that sits only in a hashed directory when the directory is named
// by the old hash and read with the file type of its files.
TEST_F(HashedDirTest, LeafVerifiesThroughCaOnlyInOldHashDirectoryOfItsFileType) {
  struct Case {
    const char* name;
    bool der_files;
    Naming naming;
    int type;  // passed to X509_STORE_load_locations_Ext
    int expected;
  };
  const Case cases[] = {
      {"PEM files, old hash, PEM directory", false, Naming::kOldHash, X509_FILETYPE_PEM, X509_V_OK},
      {"DER files, old hash, DER directory", true, Naming::kOldHash, X509_FILETYPE_ASN1, X509_V_OK},
      {"PEM files, new hash only", false, Naming::kNewHash, X509_FILETYPE_PEM, kNoIssuer},
      {"DER files, new hash only", true, Naming::kNewHash, X509_FILETYPE_ASN1, kNoIssuer},
      {"DER files in a PEM directory", true, Naming::kOldHash, X509_FILETYPE_PEM, kNoIssuer},
      {"PEM files in a DER directory", false, Naming::kOldHash, X509_FILETYPE_ASN1, kNoIssuer},
      // Any other type is OpenSSL's own directory lookup, which reads the new names.
      {"default type, new hash", false, Naming::kNewHash, X509_FILETYPE_DEFAULT, X509_V_OK},
      {"default type, old hash", false, Naming::kOldHash, X509_FILETYPE_DEFAULT, kNoIssuer},
  };
  ASSERT_NE(tool_hash(m("solo/cert.pem"), Kind::kCert, Naming::kOldHash),
            tool_hash(m("solo/cert.pem"), Kind::kCert, Naming::kNewHash));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dir = make_dir(root, "ca", {cert("solo", 0)}, c.der_files, c.naming);
    OwnedStore store(X509_STORE_new());
    ASSERT_EQ(X509_STORE_load_locations_Ext(store.get(), nullptr, dir.c_str(), c.type), 1);
    EXPECT_EQ(verify_file(store.get(), m("solo_good.pem")), c.expected);
    // A directory is only read when a verification needs it.
    OwnedStore untouched(X509_STORE_new());
    ASSERT_EQ(X509_STORE_load_locations_Ext(untouched.get(), nullptr, dir.c_str(), c.type), 1);
    EXPECT_EQ(count_objects(untouched.get(), X509_LU_X509), 0);
  }
}

// Directories are searched in the order they were added, ':'-separated or one call after
// another; the search ends at the first directory that yields the subject. A directory already
// listed is not added again and keeps its first file type.
TEST_F(HashedDirTest, DirectoriesKeepTheirOrderAndFirstFileType) {
  TempDir root;
  const std::string a = make_dir(root, "a", {cert("twin1", 0)});
  const std::string b = make_dir(root, "b", {cert("twin2", 0)});
  const std::string b_der = make_dir(root, "bder", {cert("twin2", 0)}, /*der=*/true);
  struct Add {
    std::string path;
    int type;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    int twin1_leaf;
    int twin2_leaf;
  };
  const int pem = X509_FILETYPE_PEM;
  const int der = X509_FILETYPE_ASN1;
  const Case cases[] = {
      {"a:b", {{a + ":" + b, pem}}, X509_V_OK, kNoIssuer},
      {"b:a", {{b + ":" + a, pem}}, kNoIssuer, X509_V_OK},
      {"empty parts are skipped", {{":" + b + "::" + a + ":", pem}}, kNoIssuer, X509_V_OK},
      {"a then b", {{a, pem}, {b, pem}}, X509_V_OK, kNoIssuer},
      {"b then a", {{b, pem}, {a, pem}}, kNoIssuer, X509_V_OK},
      {"a:b:a", {{a + ":" + b + ":" + a, pem}}, X509_V_OK, kNoIssuer},
      {"b again after a:b", {{a + ":" + b, pem}, {b, pem}}, X509_V_OK, kNoIssuer},
      {"DER directory added as PEM first", {{b_der, pem}, {b_der, der}}, kNoIssuer, kNoIssuer},
      {"DER directory added as DER first", {{b_der, der}, {b_der, pem}}, kNoIssuer, X509_V_OK},
      {"PEM and DER directories side by side", {{b_der, der}, {a, pem}}, kNoIssuer, X509_V_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStore store(X509_STORE_new());
    for (const Add& add : c.adds) {
      ASSERT_EQ(X509_STORE_load_locations_Ext(store.get(), nullptr, add.path.c_str(), add.type), 1);
    }
    OwnedStore store2(X509_STORE_new());
    for (const Add& add : c.adds) {
      ASSERT_EQ(X509_STORE_load_locations_Ext(store2.get(), nullptr, add.path.c_str(), add.type),
                1);
    }
    EXPECT_EQ(verify_file(store.get(), m("twin1_good.pem")), c.twin1_leaf);
    EXPECT_EQ(verify_file(store2.get(), m("twin2_good.pem")), c.twin2_leaf);
  }
}

// Revocation is seen through CRLs named <issuer old hash>.r0, .r1, ... when CRL checking is on.
TEST_F(HashedDirTest, CrlsOfTheDirectoryRevokeWhenCrlCheckingIsOn) {
  struct Leaf {
    const char* file;
    int with_crl_check;
  };
  const Leaf leaves[] = {
      {"twin1_good.pem", X509_V_OK},
      {"twin1_revoked.pem", X509_V_ERR_CERT_REVOKED},
      {"twin2_good.pem", X509_V_OK},
      {"twin2_revoked.pem", X509_V_ERR_CERT_REVOKED},
  };
  for (const bool der : {false, true}) {
    SCOPED_TRACE(der ? "DER directory" : "PEM directory");
    TempDir root;
    const std::string dir = make_dir(
        root, "ca", {cert("twin1", 0), cert("twin2", 1), crl("twin1", 0), crl("twin2", 1)}, der);
    const std::string no_crls = make_dir(root, "nocrl", {cert("twin1", 0), cert("twin2", 1)}, der);
    const int type = der ? X509_FILETYPE_ASN1 : X509_FILETYPE_PEM;
    OwnedStore store(X509_STORE_new());
    ASSERT_EQ(X509_STORE_load_locations_Ext(store.get(), nullptr, dir.c_str(), type), 1);
    OwnedStore store_without_crls(X509_STORE_new());
    ASSERT_EQ(
        X509_STORE_load_locations_Ext(store_without_crls.get(), nullptr, no_crls.c_str(), type), 1);
    for (const Leaf& leaf : leaves) {
      SCOPED_TRACE(leaf.file);
      EXPECT_EQ(verify_file(store.get(), m(leaf.file), X509_V_FLAG_CRL_CHECK), leaf.with_crl_check);
      EXPECT_EQ(verify_file(store.get(), m(leaf.file)), X509_V_OK);
      EXPECT_EQ(verify_file(store_without_crls.get(), m(leaf.file), X509_V_FLAG_CRL_CHECK),
                X509_V_ERR_UNABLE_TO_GET_CRL);
    }
    EXPECT_EQ(count_objects(store.get(), X509_LU_CRL), 2);
  }
}

// A repeated CRL lookup of one issuer goes on where the last one stopped, not at .r0 again.
TEST_F(HashedDirTest, CrlScanResumesAtTheFirstSuffixNotLoadedBefore) {
  OwnedX509 twin1 = read_cert(m("twin1/cert.pem"));
  X509_NAME* issuer = subject_of(twin1.get());
  TempDir root;
  const std::string dir = make_dir(root, "ca", {crl("twin1", 0)});
  OwnedStore store(X509_STORE_new());
  X509_LOOKUP* lookup = new_lookup(store.get());
  ASSERT_EQ(X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM), 1);
  auto lookup_crl = [&](X509_LOOKUP* in) {
    OwnedObject found(X509_OBJECT_new());
    const int result = X509_LOOKUP_by_subject(in, X509_LU_CRL, issuer, found.get());
    if (result == 1) {
      EXPECT_EQ(X509_OBJECT_get_type(found.get()), X509_LU_CRL);
      EXPECT_EQ(X509_OBJECT_up_ref_count(found.get()), 1);
    }
    return result;
  };
  ASSERT_EQ(lookup_crl(lookup), 1);
  EXPECT_EQ(count_objects(store.get(), X509_LU_CRL), 1);

  // .r0 goes away and a later CRL arrives as .r1: the next scan starts at .r1 and finds it.
  const std::string hash = tool_hash(m("twin1/crl.pem"), Kind::kCrl, Naming::kOldHash);
  std::filesystem::remove(dir + "/" + hash + ".r0");
  place(dir, crl("twin1", 1, "crl2.pem"), false);
  ASSERT_EQ(lookup_crl(lookup), 1);
  EXPECT_EQ(count_objects(store.get(), X509_LU_CRL), 2);

  // A new .r0 is not read again by this lookup; a fresh store's scan starts at .r0 and stops
  // there, before .r1.
  place(dir, crl("twin2", 0), false);
  ASSERT_EQ(lookup_crl(lookup), 1);
  EXPECT_EQ(count_objects(store.get(), X509_LU_CRL), 2);

  std::filesystem::remove(dir + "/" + hash + ".r0");
  OwnedStore fresh(X509_STORE_new());
  X509_LOOKUP* fresh_lookup = new_lookup(fresh.get());
  ASSERT_EQ(X509_LOOKUP_add_dir(fresh_lookup, dir.c_str(), X509_FILETYPE_PEM), 1);
  EXPECT_EQ(lookup_crl(fresh_lookup), 0);
  EXPECT_EQ(count_objects(fresh.get(), X509_LU_CRL), 0);
}

// An object already in the store's cache is handed back even when no directory has a file.
TEST_F(HashedDirTest, CachedCertificateIsFoundWithoutAFile) {
  OwnedX509 solo = read_cert(m("solo/cert.pem"));
  TempDir root;
  const std::string empty = root.mkdir("empty");
  OwnedStore store(X509_STORE_new());
  ASSERT_EQ(X509_STORE_add_cert(store.get(), solo.get()), 1);
  X509_LOOKUP* lookup = new_lookup(store.get());
  OwnedObject found(X509_OBJECT_new());
  // No directory yet: nothing is searched.
  EXPECT_EQ(X509_LOOKUP_by_subject(lookup, X509_LU_X509, subject_of(solo.get()), found.get()), 0);
  ASSERT_EQ(X509_LOOKUP_add_dir(lookup, empty.c_str(), X509_FILETYPE_PEM), 1);
  ASSERT_EQ(X509_LOOKUP_by_subject(lookup, X509_LU_X509, subject_of(solo.get()), found.get()), 1);
  EXPECT_EQ(X509_cmp(X509_OBJECT_get0_X509(found.get()), solo.get()), 0);
  ASSERT_EQ(X509_OBJECT_up_ref_count(found.get()), 1);
  // A subject that is nowhere is not found.
  OwnedX509 twin1 = read_cert(m("twin1/cert.pem"));
  OwnedObject missing(X509_OBJECT_new());
  EXPECT_EQ(X509_LOOKUP_by_subject(lookup, X509_LU_X509, subject_of(twin1.get()), missing.get()),
            0);
  EXPECT_EQ(X509_OBJECT_get_type(missing.get()), X509_LU_NONE);
}

// Every root of Debian's ca-certificates, named by its old hash (collisions as .1, .2, ...),
// verifies through the directory; named by the new hash, none is found.
TEST_F(HashedDirTest, DebianRootsVerifyFromAnOldHashCopy) {
  const std::string source = "/usr/share/ca-certificates/mozilla";
  ASSERT_TRUE(std::filesystem::is_directory(source)) << "the ca-certificates package is needed";
  const std::string old_dir = work_.mkdir("old");
  const std::string new_dir = work_.mkdir("new");
  run_ok("OLD=" + shell_quote(old_dir) + " NEW=" + shell_quote(new_dir) + "; for f in " +
         shell_quote(source) +
         "/*.crt; do "
         "set -- $(openssl x509 -noout -subject_hash_old -subject_hash -in \"$f\") || exit 1; "
         "n=0; while [ -e \"$OLD/$1.$n\" ]; do n=$((n+1)); done; cp \"$f\" \"$OLD/$1.$n\"; "
         "n=0; while [ -e \"$NEW/$2.$n\" ]; do n=$((n+1)); done; cp \"$f\" \"$NEW/$2.$n\"; "
         "done");
  OwnedStore old_store(X509_STORE_new());
  ASSERT_EQ(
      X509_STORE_load_locations_Ext(old_store.get(), nullptr, old_dir.c_str(), X509_FILETYPE_PEM),
      1);
  OwnedStore new_store(X509_STORE_new());
  ASSERT_EQ(
      X509_STORE_load_locations_Ext(new_store.get(), nullptr, new_dir.c_str(), X509_FILETYPE_PEM),
      1);
  std::vector<OwnedX509> roots;
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    if (entry.path().extension() != ".crt") continue;
    roots.push_back(read_cert(entry.path().string()));
    ASSERT_NE(roots.back(), nullptr) << entry.path();
  }
  ASSERT_GT(roots.size(), 100u);
  X509_LOOKUP* old_lookup = X509_STORE_add_lookup(old_store.get(), X509_LOOKUP_hash_dir_ext());
  X509_LOOKUP* new_lookup = X509_STORE_add_lookup(new_store.get(), X509_LOOKUP_hash_dir_ext());
  for (const OwnedX509& root : roots) {
    char subject[256];
    X509_NAME_oneline(subject_of(root.get()), subject, sizeof subject);
    SCOPED_TRACE(subject);
    OwnedObject found(X509_OBJECT_new());
    ASSERT_EQ(X509_LOOKUP_by_subject(old_lookup, X509_LU_X509, subject_of(root.get()), found.get()),
              1);
    ASSERT_EQ(X509_OBJECT_up_ref_count(found.get()), 1);
    EXPECT_TRUE(store_has_cert(old_store.get(), root.get()));
    OwnedObject not_found(X509_OBJECT_new());
    EXPECT_EQ(
        X509_LOOKUP_by_subject(new_lookup, X509_LU_X509, subject_of(root.get()), not_found.get()),
        0);
    // Where two roots share a name, OpenSSL's chain building picks one of them as the anchor of
    // both; a root whose name is its own verifies as itself.
    int same_name = 0;
    for (const OwnedX509& other : roots) {
      if (X509_NAME_cmp(subject_of(other.get()), subject_of(root.get())) == 0) ++same_name;
    }
    if (same_name == 1) {
      EXPECT_EQ(verify(old_store.get(), root.get(), X509_V_FLAG_NO_CHECK_TIME), X509_V_OK);
      EXPECT_EQ(verify(new_store.get(), root.get(), X509_V_FLAG_NO_CHECK_TIME),
                X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    }
  }
  EXPECT_EQ(count_objects(old_store.get(), X509_LU_X509), static_cast<int>(roots.size()));
  EXPECT_EQ(count_objects(new_store.get(), X509_LU_X509), 0);
}

// A lookup for a type other than certificates and CRLs is reported on the error queue and in the
// Android log, with the same source position in both.
TEST_F(HashedDirTest, WrongLookupTypeIsReportedOnTheQueueAndInTheLog) {
  OwnedX509 solo = read_cert(m("solo/cert.pem"));
  TempDir root;
  const std::string dir = make_dir(root, "ca", {cert("solo", 0)});
  OwnedStore store(X509_STORE_new());
  X509_LOOKUP* lookup = new_lookup(store.get());
  ASSERT_EQ(X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM), 1);
  for (const auto type : {X509_LU_NONE, static_cast<X509_LOOKUP_TYPE>(3)}) {
    SCOPED_TRACE(static_cast<int>(type));
    LogCapture log;
    OwnedObject found(X509_OBJECT_new());
    EXPECT_EQ(X509_LOOKUP_by_subject(lookup, type, subject_of(solo.get()), found.get()), 0);
    const std::vector<ErrorEntry> errors = drain_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(ERR_GET_LIB(errors[0].code), ERR_LIB_X509);
    EXPECT_EQ(ERR_GET_REASON(errors[0].code), X509_R_WRONG_LOOKUP_TYPE);
    EXPECT_EQ(errors[0].function, "get_cert_by_subject_ext");
    EXPECT_TRUE(errors[0].file.ends_with("qel_service/src/x509_by_dir_ext.cc")) << errors[0].file;
    const std::string expected = "OpensslErr:Module:11(103:112); file:" + errors[0].file +
                                 " ;Line:" + std::to_string(errors[0].line) +
                                 ";Function:get_cert_by_subject_ext";
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{ANDROID_LOG_DEBUG, "OpenSSLLib", expected}}));
    EXPECT_EQ(count_objects(store.get(), X509_LU_X509), 0);
  }
  // No name is no search and no error.
  LogCapture log;
  OwnedObject found(X509_OBJECT_new());
  EXPECT_EQ(X509_LOOKUP_by_subject(lookup, X509_LU_X509, nullptr, found.get()), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// The method's control adds directories only; bad directory arguments are refused with
// OpenSSL's reason, and nothing is logged for them.
TEST_F(HashedDirTest, ControlRefusesWhatIsNoDirectory) {
  struct Case {
    const char* name;
    int cmd;
    const char* argument;
    long type;
    int result;
    int reason;  // of the queued error, 0 for none
  };
  const std::string file = m("solo/cert.pem");
  const Case cases[] = {
      {"no directory", X509_L_ADD_DIR, nullptr, X509_FILETYPE_PEM, 0, X509_R_INVALID_DIRECTORY},
      {"empty directory name", X509_L_ADD_DIR, "", X509_FILETYPE_PEM, 0, X509_R_INVALID_DIRECTORY},
      {"separators only", X509_L_ADD_DIR, ":::", X509_FILETYPE_PEM, 1, 0},
      {"a file load", X509_L_FILE_LOAD, file.c_str(), X509_FILETYPE_PEM, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    LogCapture log;
    OwnedStore store(X509_STORE_new());
    X509_LOOKUP* lookup = new_lookup(store.get());
    EXPECT_EQ(X509_LOOKUP_ctrl(lookup, c.cmd, c.argument, c.type, nullptr), c.result);
    const std::vector<ErrorEntry> errors = drain_errors();
    if (c.reason == 0) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(ERR_GET_LIB(errors[0].code), ERR_LIB_X509);
      EXPECT_EQ(ERR_GET_REASON(errors[0].code), c.reason);
    }
    EXPECT_TRUE(log.with_tag("OpenSSLLib").empty()) << log.dump();
    EXPECT_EQ(count_objects(store.get(), X509_LU_X509), 0);
  }
}

// The default file type adds OpenSSL's default certificate directory (or the one the
// environment names) as a PEM directory of old-hash names.
TEST_F(HashedDirTest, DefaultTypeAddsTheDefaultCertificateDirectory) {
  TempDir root;
  const std::string dir = make_dir(root, "ca", {cert("solo", 0)});
  EnvOverride cert_dir(X509_get_default_cert_dir_env());
  ASSERT_TRUE(cert_dir.set(dir));
  OwnedStore store(X509_STORE_new());
  const int added = X509_LOOKUP_add_dir(new_lookup(store.get()), nullptr, X509_FILETYPE_DEFAULT);
  cert_dir.restore();
  ASSERT_EQ(added, 1);
  EXPECT_EQ(verify_file(store.get(), m("solo_good.pem")), X509_V_OK);
}

// X509_STORE_load_locations_Ext with a file, a directory, both or neither, for each file type.
TEST_F(HashedDirTest, LoadLocationsWithFilesDirectoriesAndTypes) {
  TempDir root;
  // twin1's certificate and its CRL in one PEM file; solo's CA in old-hash directories.
  const std::string bundle =
      root.write("bundle.pem", read_file(m("twin1/cert.pem")) + read_file(m("twin1/crl.pem")));
  const std::string twin1_der = m("twin1/cert.der");
  const std::string solo_pem_dir = make_dir(root, "solo-pem", {cert("solo", 0)});
  const std::string solo_der_dir = make_dir(root, "solo-der", {cert("solo", 0)}, /*der=*/true);
  const std::string solo_new_dir =
      make_dir(root, "solo-new", {cert("solo", 0)}, false, Naming::kNewHash);
  const std::string missing = root.file("missing");
  struct Case {
    const char* name;
    const char* file;
    const char* path;
    int type;
    int result;
    int twin1_leaf;     // twin1_good
    int twin1_revoked;  // twin1_revoked with CRL checking
    int solo_leaf;      // solo_good
  };
  const int pem = X509_FILETYPE_PEM;
  const int der = X509_FILETYPE_ASN1;
  const int no_crl = X509_V_ERR_UNABLE_TO_GET_CRL;
  const int revoked = X509_V_ERR_CERT_REVOKED;
  const int ok = X509_V_OK;
  const Case cases[] = {
      {"PEM file with certificate and CRL", bundle.c_str(), nullptr, pem, 1, ok, revoked,
       kNoIssuer},
      {"DER file", twin1_der.c_str(), nullptr, der, 1, ok, no_crl, kNoIssuer},
      {"PEM file read as DER", bundle.c_str(), nullptr, der, 0, kNoIssuer, kNoIssuer, kNoIssuer},
      {"DER file read as PEM", twin1_der.c_str(), nullptr, pem, 0, kNoIssuer, kNoIssuer, kNoIssuer},
      {"missing file", missing.c_str(), nullptr, pem, 0, kNoIssuer, kNoIssuer, kNoIssuer},
      {"failed file keeps the directory out", twin1_der.c_str(), solo_pem_dir.c_str(), pem, 0,
       kNoIssuer, kNoIssuer, kNoIssuer},
      {"PEM directory", nullptr, solo_pem_dir.c_str(), pem, 1, kNoIssuer, kNoIssuer, ok},
      {"DER directory", nullptr, solo_der_dir.c_str(), der, 1, kNoIssuer, kNoIssuer, ok},
      {"missing directory is listed all the same", nullptr, missing.c_str(), pem, 1, kNoIssuer,
       kNoIssuer, kNoIssuer},
      {"file and directory", bundle.c_str(), solo_pem_dir.c_str(), pem, 1, ok, revoked, ok},
      {"DER file and DER directory", twin1_der.c_str(), solo_der_dir.c_str(), der, 1, ok, no_crl,
       ok},
      {"neither, PEM", nullptr, nullptr, pem, 0, kNoIssuer, kNoIssuer, kNoIssuer},
      {"neither, DER", nullptr, nullptr, der, 0, kNoIssuer, kNoIssuer, kNoIssuer},
      {"neither, default type", nullptr, nullptr, X509_FILETYPE_DEFAULT, 0, kNoIssuer, kNoIssuer,
       kNoIssuer},
      {"default type: OpenSSL's file and new-hash directory", bundle.c_str(), solo_new_dir.c_str(),
       X509_FILETYPE_DEFAULT, 1, ok, revoked, ok},
      {"default type ignores old-hash names", nullptr, solo_pem_dir.c_str(), X509_FILETYPE_DEFAULT,
       1, kNoIssuer, kNoIssuer, kNoIssuer},
      {"type 0 is OpenSSL's too", bundle.c_str(), solo_new_dir.c_str(), 0, 1, ok, revoked, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    OwnedStore store(X509_STORE_new());
    EXPECT_EQ(X509_STORE_load_locations_Ext(store.get(), c.file, c.path, c.type), c.result);
    // A refused file says why on the queue.
    if (c.result == 0 && c.file != nullptr) {
      EXPECT_NE(ERR_peek_error(), 0u);
    }
    ERR_clear_error();
    EXPECT_EQ(verify_file(store.get(), m("twin1_good.pem")), c.twin1_leaf);
    EXPECT_EQ(verify_file(store.get(), m("twin1_revoked.pem"), X509_V_FLAG_CRL_CHECK),
              c.twin1_revoked);
    EXPECT_EQ(verify_file(store.get(), m("solo_good.pem")), c.solo_leaf);
  }
  EXPECT_EQ(X509_STORE_load_locations_Ext(nullptr, bundle.c_str(), solo_pem_dir.c_str(), pem), 0);
  EXPECT_EQ(X509_STORE_load_locations_Ext(nullptr, bundle.c_str(), nullptr, X509_FILETYPE_DEFAULT),
            0);
}

// Many threads verify through one store at once: directory scans, CRL suffixes and the cache
// are shared under the store's lock. Files load without the lock, as in OpenSSL's own hashed
// lookup, so while one thread is between "<hash>.0" and "<hash>.1" another can find only the
// first of the two CAs that share a hash: during the race a twin2 leaf may miss its issuer. Once
// the scans are done every leaf verifies as it should.
TEST_F(HashedDirTest, ConcurrentVerificationsShareOneStore) {
  SKIP_UNDER_EMULATION();  // starts threads, which user-mode emulation cannot run
  TempDir root;
  const std::string dir =
      make_dir(root, "ca", {cert("twin1", 0), cert("twin2", 1), crl("twin1", 0), crl("twin2", 1)});
  const std::string solo_dir = make_dir(root, "solo", {cert("solo", 0)}, /*der=*/true);
  OwnedStore store(X509_STORE_new());
  ASSERT_EQ(X509_STORE_load_locations_Ext(store.get(), nullptr, dir.c_str(), X509_FILETYPE_PEM), 1);
  ASSERT_EQ(
      X509_STORE_load_locations_Ext(store.get(), nullptr, solo_dir.c_str(), X509_FILETYPE_ASN1), 1);
  struct Leaf {
    std::string path;
    int expected;
    bool issuer_after_a_twin;  // its CA is the second file of a shared hash
  };
  const std::vector<Leaf> leaves = {
      {m("twin1_good.pem"), X509_V_OK, false},
      {m("twin1_revoked.pem"), X509_V_ERR_CERT_REVOKED, false},
      {m("twin2_good.pem"), X509_V_OK, true},
      {m("twin2_revoked.pem"), X509_V_ERR_CERT_REVOKED, true},
      {m("twin3_good.pem"), kNoIssuer, false},
  };
  // Each thread decodes its own leaves, as each connection decodes its own peer's certificate:
  // only the store and what it holds are shared. (A certificate fills its extension cache on
  // first use, and OpenSSL 3.0 does not make two first uses of one object safe together.)
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::vector<OwnedX509>> own_leaves(kThreads);
  for (std::vector<OwnedX509>& own : own_leaves) {
    for (const Leaf& leaf : leaves) own.push_back(read_cert(leaf.path));
  }
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t index = (t + round) % leaves.size();
        const Leaf& leaf = leaves[index];
        const int result = verify(store.get(), own_leaves[t][index].get(), X509_V_FLAG_CRL_CHECK);
        const bool mid_scan_miss = leaf.issuer_after_a_twin && result == kNoIssuer;
        if (result != leaf.expected && !mid_scan_miss) ++wrong;
      }
      ERR_clear_error();
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (std::size_t index = 0; index < leaves.size(); ++index) {
    EXPECT_EQ(verify(store.get(), own_leaves[0][index].get(), X509_V_FLAG_CRL_CHECK),
              leaves[index].expected);
  }
  ERR_clear_error();
  // Each file was loaded once, whatever the number of threads that scanned for it.
  EXPECT_EQ(count_objects(store.get(), X509_LU_X509), 2);
  EXPECT_EQ(count_objects(store.get(), X509_LU_CRL), 2);
}

// In a fresh process, threads that make the first call together all get one method, and the
// copies the losers built are freed (the sanitizer build checks for leaks at exit).
TEST(HashedDirMethod, FirstCallsFromManyThreadsAgreeOnOneMethod) {
  SKIP_UNDER_EMULATION();  // starts threads, which user-mode emulation cannot run
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<X509_LOOKUP_METHOD*> methods(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            methods[t] = X509_LOOKUP_hash_dir_ext();
            X509_STORE* store = X509_STORE_new();
            const bool attached = X509_STORE_add_lookup(store, methods[t]) != nullptr;
            X509_STORE_free(store);
            if (!attached) methods[t] = nullptr;
          });
        }
        for (std::thread& thread : threads) thread.join();
        bool same = methods[0] != nullptr;
        for (X509_LOOKUP_METHOD* method : methods) same = same && method == methods[0];
        std::exit(same && X509_LOOKUP_hash_dir_ext() == methods[0] ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
