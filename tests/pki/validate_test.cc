// SPDX-License-Identifier: Apache-2.0
// Chain validation over the chains of the "validate" fixture set (made by the openssl CLI with
// fixed dates), each verdict compared with `openssl verify` on the same files.

#include "pki_validate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fixture_set.h"
#include "fixtures.h"
#include "handles.h"
#include "pki.h"
#include "pki_internal.h"
#include "shell.h"
#include "temp_dir.h"

namespace {

using tessra::test::fixture_path;
using tessra::test::read_file;
using tessra::test::run;
using tessra::test::run_ok;
using tessra::test::shell_quote;
using tessra::test::subject_hash_old;
using tessra::test::TempDir;
using Bytes = std::vector<uint8_t>;

using Validator = tessra::support::ValidatePtr;

// The characters are converted one by one, so a byte above 0x7F keeps its bit pattern whether char
// is signed or not. It serves the fuzz fixtures, which lie outside the "validate" set that der
// reads.
Bytes read_bytes(const std::string& path) {
  const std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

// der returns the DER of fixture certificate `name` (validate/<name>.der).
Bytes der(const std::string& name) {
  return tessra::test::fixture_set::file("validate", name + ".der");
}
std::string pem_path(const std::string& name) { return fixture_path("validate/" + name + ".pem"); }

// Creates an object in the given mode and hands its ownership to the returned Validator, which
// frees it at the end of the test. The check is an EXPECT because an ASSERT cannot be used in a
// function that returns a value. raw starts as null, so a creation that writes nothing gives an
// empty Validator instead of a stray pointer.
Validator make(uint32_t mode) {
  pki_validate_rec* raw = nullptr;
  EXPECT_EQ(pki_validate_new(nullptr, mode, &raw), PKI_SUCCESS);
  return Validator(raw);
}

// v goes through unchecked, so a test can pass null and look at the code that comes back. In
// validate mode a nonzero trusted makes the certificate an anchor, and 0 makes it an intermediate
// that may only link the path.
uint32_t add(pki_validate_rec* v, uint32_t trusted, const Bytes& bytes) {
  return pki_validate_add_cert(v, trusted, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Like add, this passes v and warnings on as they are, since tests give null for either one.
uint32_t execute(pki_validate_rec* v, const Bytes& bytes, uint32_t* warnings) {
  return pki_validate_execute(v, bytes.data(), static_cast<uint32_t>(bytes.size()), warnings);
}

// Reads the words in two calls: a null buffer asks for the count, then the second call fills a
// buffer of that capacity. The vector has at least one element because data() of an empty vector
// may be null, which would turn the second call into another question for the count. An entry the
// getter leaves alone shows up as 0xDEADBEEF in the comparison.
std::vector<uint32_t> path_words(pki_validate_rec* v) {
  uint32_t count = 0;
  EXPECT_EQ(pki_validate_get_path_warnings(v, nullptr, &count), PKI_SUCCESS);
  std::vector<uint32_t> words(count == 0 ? 1 : count, 0xDEADBEEF);
  EXPECT_EQ(pki_validate_get_path_warnings(v, words.data(), &count), PKI_SUCCESS);
  words.resize(count);
  return words;
}

// A file with the PEM certificates `names`, one after the other.
std::string bundle(const TempDir& dir, const std::string& file,
                   const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += read_file(pem_path(name));
  return dir.write(file, text);
}

// openssl_verifies runs `openssl verify -no-CApath -no-CAstore -CAfile TRUSTED [-untrusted
// UNTRUSTED] LEAF`: the trusted certificates as its only anchors, and no -purpose, -x509_strict,
// -partial_chain, -allow_proxy_certs, -crl_check or -verify_depth, as an execution sets none of
// them (its trust setting, X509_TRUST_COMPAT, takes the self-signed certificates of the store as
// anchors, as openssl verify's default trust does for certificates without trust settings).
// True when it says OK.
bool openssl_verifies(const std::vector<std::string>& trusted,
                      const std::vector<std::string>& untrusted, const std::string& leaf_pem) {
  // dir has to outlive the run call, because both bundles are files inside it and the command
  // names them by path.
  TempDir dir;
  std::string command = "openssl verify -no-CApath -no-CAstore -CAfile " +
                        shell_quote(bundle(dir, "trusted.pem", trusted));
  if (!untrusted.empty()) {
    command += " -untrusted " + shell_quote(bundle(dir, "untrusted.pem", untrusted));
  }
  // Standard error is merged into the output so that all of openssl's text is searched. Acceptance
  // needs both a zero exit status and the ": OK" text; either one alone counts as a refusal.
  const auto result = run(command + " " + shell_quote(leaf_pem) + " 2>&1");
  return result.exit_code == 0 && result.output.find(": OK") != std::string::npos;
}

constexpr uint32_t kValidity = PKI_VALIDATE_WARN_VALIDITY;
constexpr uint32_t kNoIssuer = PKI_VALIDATE_WARN_NO_ISSUER;

// One chain and what is expected of it. The names are fixture names, which the test turns into DER
// for the toolkit and into PEM for openssl verify, so both sides judge the same certificates.
struct ChainCase {
  const char* name;
  const char* leaf;
  std::vector<std::string> trusted;
  std::vector<std::string> untrusted;
  // 0 is success; 1 is the value other tests call PKI_ERROR_FAILURE, as for the expired leaf.
  uint32_t result;
  // Index 0 is the leaf and the last index is the end of the path that was built. The size matters
  // as much as the bits: a chain that stops early, such as "only an intermediate trusted", has two
  // words, with the missing issuer noted at depth 1 where the path ends.
  std::vector<uint32_t> words;  // per depth, the path's length
};

// The list runs from the root's side down to the leaf's: with leaf12 at depth 0, long10 is at
// depth 1, long1 at depth 10 and the root at depth 11, twelve certificates in all.
const std::vector<std::string> kLong = {"long1", "long2", "long3", "long4", "long5",
                                        "long6", "long7", "long8", "long9", "long10"};
// Swaps the first element only, which is the certificate at depth 10. The copy leaves kLong as it
// was for the cases that need the valid chain.
std::vector<std::string> long_with_expired_depth10() {
  std::vector<std::string> chain = kLong;
  chain[0] = "long1_expired";
  return chain;
}

// Each row puts its bits at the depth of the certificate that causes them. One certificate can
// collect several: the intermediate without keyCertSign has INVALID_CA and NO_CERT_SIGN together
// at depth 1. With certificates that issue each other, the path is the leaf and the two of them,
// then ends with NO_ISSUER at depth 2 instead of going round again. A new row needs fixtures in
// both DER and PEM.
const std::vector<ChainCase>& chain_cases() {
  static const std::vector<ChainCase> cases = {
      {"two certificates", "leaf2", {"root"}, {}, 0, {0, 0}},
      {"three certificates", "leaf3", {"root"}, {"int1"}, 0, {0, 0, 0}},
      {"four certificates", "leaf4", {"root"}, {"int1", "int2"}, 0, {0, 0, 0, 0}},
      {"intermediate trusted too", "leaf4", {"root", "int1"}, {"int2"}, 0, {0, 0, 0, 0}},
      {"expired leaf", "leaf_expired", {"root"}, {"int1"}, 1, {kValidity, 0, 0}},
      {"leaf not yet valid", "leaf_future", {"root"}, {"int1"}, 1, {kValidity, 0, 0}},
      {"expired intermediate", "leaf_int_expired", {"root"}, {"int_expired"}, 1, {0, kValidity, 0}},
      {"intermediate not yet valid",
       "leaf_int_future",
       {"root"},
       {"int_future"},
       1,
       {0, kValidity, 0}},
      {"expired root",
       "leaf_root_expired",
       {"root_expired"},
       {"int_root_expired"},
       1,
       {0, 0, kValidity}},
      {"root not yet valid",
       "leaf_root_future",
       {"root_future"},
       {"int_root_future"},
       1,
       {0, 0, kValidity}},
      {"self-signed leaf", "selfsigned", {"root"}, {}, 1, {PKI_VALIDATE_WARN_SELF_SIGNED}},
      {"unknown issuer", "leaf_unknown", {"root"}, {}, 1, {kNoIssuer}},
      {"intermediate not given", "leaf3", {"root"}, {}, 1, {kNoIssuer}},
      {"only an intermediate trusted", "leaf3", {"int1"}, {}, 1, {0, kNoIssuer}},
      {"intermediate without CA:TRUE",
       "leaf_noca",
       {"root"},
       {"int_noca"},
       1,
       {0, PKI_VALIDATE_WARN_INVALID_CA, 0}},
      {"intermediate without keyCertSign",
       "leaf_noks",
       {"root"},
       {"int_noks"},
       1,
       {0, PKI_VALIDATE_WARN_INVALID_CA | PKI_VALIDATE_WARN_NO_CERT_SIGN, 0}},
      {"path length exceeded",
       "leaf_pl",
       {"root"},
       {"int_pl0", "int_pl_sub"},
       1,
       {0, 0, PKI_VALIDATE_WARN_PATH_LENGTH, 0}},
      {"critical unknown extension",
       "leaf_critext",
       {"root"},
       {"int1"},
       1,
       {PKI_VALIDATE_WARN_CRITICAL_EXTENSION, 0, 0}},
      {"no digitalSignature: no problem without a purpose",
       "leaf_nods",
       {"root"},
       {"int1"},
       0,
       {0, 0, 0}},
      {"name constraints kept", "leaf_nc_good", {"root"}, {"int_nc"}, 0, {0, 0, 0}},
      {"name constraints: DNS name outside",
       "leaf_nc_dns",
       {"root"},
       {"int_nc"},
       1,
       {PKI_VALIDATE_WARN_UNLISTED, 0, 0}},
      {"name constraints: mailbox outside",
       "leaf_nc_email",
       {"root"},
       {"int_nc"},
       1,
       {PKI_VALIDATE_WARN_UNLISTED, 0, 0}},
      {"proxy certificate refused",
       "proxy",
       {"root"},
       {"int1", "leaf3"},
       1,
       {PKI_VALIDATE_WARN_PROXY, 0, 0, 0}},
      {"twelve certificates", "leaf12", {"root"}, kLong, 0, std::vector<uint32_t>(12, 0)},
      {"certificates that issue each other, no anchor",
       "leaf_cycle",
       {"root"},
       {"cycle_x", "cycle_y"},
       1,
       {0, 0, kNoIssuer}},
  };
  return cases;
}

// Every chain: the designed result and words, the path from OpenSSL, and the verdict of
// `openssl verify` on the same files.
TEST(ValidateChains, VerdictsAndWordsAgreeWithOpensslVerify) {
  // Each case gets a new object, so no anchor or intermediate of one chain can help to complete
  // the next.
  for (const ChainCase& c : chain_cases()) {
    SCOPED_TRACE(c.name);
    Validator v = make(PKI_VALIDATE_MODE_VALIDATE);
    for (const std::string& name : c.trusted) ASSERT_EQ(add(v.get(), 1, der(name)), PKI_SUCCESS);
    for (const std::string& name : c.untrusted) {
      ASSERT_EQ(add(v.get(), 0, der(name)), PKI_SUCCESS);
    }
    // This call cannot be left out: an execution is refused with PKI_ERROR_INVALID_ARG until a
    // usable format has been set.
    ASSERT_EQ(pki_validate_set_verify_path(v.get(), "", PKI_VALIDATE_FORMAT_PEM), PKI_SUCCESS);
    // The preset is a value no case expects, so for a good chain the 0 has to come from the
    // execution and not from the initialisation.
    uint32_t all = 0xDEADBEEF;
    const Bytes leaf = der(c.leaf);
    EXPECT_EQ(execute(v.get(), leaf, &all), c.result);
    // The warnings of an execution are the OR of its words as long as each problem lies within the
    // depths that have words. These cases have theirs at depths 0 to 2, so the sum is exact;
    // ProblemBeyondTheWordsFails covers the depths where it is not.
    uint32_t expected_all = 0;
    for (uint32_t word : c.words) expected_all |= word;
    EXPECT_EQ(all, expected_all);
    EXPECT_EQ(path_words(v.get()), c.words);

    // Index 0 of the path must be the leaf byte for byte as it was given. The getter allocates the
    // buffer and the caller owns it, so it goes back through pki_validate_data_release.
    uint8_t* first = nullptr;
    uint32_t first_len = 0;
    ASSERT_EQ(pki_validate_get_cert_in_path(v.get(), 0, &first, &first_len, nullptr), PKI_SUCCESS);
    EXPECT_EQ(Bytes(first, first + first_len), leaf);
    pki_validate_data_release(first);

    // Only the verdicts are compared, not the reasons: any nonzero result has to match a refusal
    // by the command.
    EXPECT_EQ(openssl_verifies(c.trusted, c.untrusted, pem_path(c.leaf)), c.result == 0);
  }
}

// A flipped byte in the leaf's signature.
TEST(ValidateChains, BadSignatureFailsLikeOpensslVerify) {
  // The signature is the last element of a certificate, so the fifth byte from the end lies inside
  // its value. Flipping one bit there changes no tag or length, and the certificate still decodes;
  // what fails is the signature check and not the parsing.
  Bytes leaf = der("leaf3");
  leaf[leaf.size() - 5] ^= 0x01;
  TempDir dir;
  const std::string leaf_der = dir.write("bad.der", std::string(leaf.begin(), leaf.end()));
  const std::string leaf_pem = dir.file("bad.pem");
  // openssl_verifies takes the leaf as PEM. The conversion only re-encodes the certificate and
  // does not check the signature, so the flipped byte is carried over.
  run_ok("openssl x509 -inform DER -in " + shell_quote(leaf_der) + " -out " +
         shell_quote(leaf_pem));

  Validator v = make(PKI_VALIDATE_MODE_VALIDATE);
  ASSERT_EQ(add(v.get(), 1, der("root")), PKI_SUCCESS);
  ASSERT_EQ(add(v.get(), 0, der("int1")), PKI_SUCCESS);
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), "", PKI_VALIDATE_FORMAT_PEM), PKI_SUCCESS);
  uint32_t all = 0;
  EXPECT_EQ(execute(v.get(), leaf, &all), PKI_ERROR_FAILURE);
  EXPECT_EQ(all, PKI_VALIDATE_WARN_SIGNATURE);
  // The problem belongs to the certificate whose signature is wrong, the leaf at depth 0. The
  // intermediate and the root are intact and keep 0.
  EXPECT_EQ(path_words(v.get()), (std::vector<uint32_t>{PKI_VALIDATE_WARN_SIGNATURE, 0, 0}));
  EXPECT_FALSE(openssl_verifies({"root"}, {"int1"}, leaf_pem));
}

// A problem at depth 10, beyond the words: it still fails, and the execution's warnings say why.
TEST(ValidateChains, ProblemBeyondTheWordsFails) {
  // The path is leaf12, long10 down to long2, long1_expired at depth 10 and the root at depth 11.
  const std::vector<std::string> chain = long_with_expired_depth10();
  Validator v = make(PKI_VALIDATE_MODE_VALIDATE);
  ASSERT_EQ(add(v.get(), 1, der("root")), PKI_SUCCESS);
  for (const std::string& name : chain) ASSERT_EQ(add(v.get(), 0, der(name)), PKI_SUCCESS);
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), "", PKI_VALIDATE_FORMAT_PEM), PKI_SUCCESS);
  uint32_t all = 0;
  EXPECT_EQ(execute(v.get(), der("leaf12"), &all), PKI_ERROR_FAILURE);
  // With all words 0, this value is the only place where the caller can learn the reason, so it
  // has to be filled from problems at every depth and not from the words.
  EXPECT_EQ(all, kValidity);
  // The path still has twelve entries. The entries for depths 10 and 11 read as 0 because no word
  // is kept for them, which makes a 0 there no proof that the certificate was good.
  EXPECT_EQ(path_words(v.get()), std::vector<uint32_t>(12, 0));
  uint32_t word = 0xDEADBEEF;
  // The per-certificate getter has the same limit: it finds the certificate at index 10 but
  // reports a word of 0 for it.
  ASSERT_EQ(pki_validate_get_cert_in_path(v.get(), 10, nullptr, nullptr, &word), PKI_SUCCESS);
  EXPECT_EQ(word, 0u);
  EXPECT_FALSE(openssl_verifies({"root"}, chain, pem_path("leaf12")));
}

// The bits of problems beyond the words, and of problems without a bit of their own.
TEST(ValidateTable, BitsOfEveryDepthAndOfUnlistedErrors) {
  using tessra::pki::validate_warning_bits;
  // Depth 9 is the last one with a word and 10 the first without. Expiry of a certificate is a
  // failing bit already, so nothing is added to it at depth 10.
  EXPECT_EQ(validate_warning_bits(X509_V_ERR_CERT_HAS_EXPIRED, 9), kValidity);
  EXPECT_EQ(validate_warning_bits(X509_V_ERR_CERT_HAS_EXPIRED, 10), kValidity);
  // An expired CRL is only a warning at a depth with a word. At depth 12 it also gets the unlisted
  // bit, which lies in PKI_VALIDATE_FAIL_MASK, so a problem that no word can show makes the
  // execution fail.
  EXPECT_EQ(validate_warning_bits(X509_V_ERR_CRL_HAS_EXPIRED, 3), PKI_VALIDATE_WARN_CRL_VALIDITY);
  EXPECT_EQ(validate_warning_bits(X509_V_ERR_CRL_HAS_EXPIRED, 12),
            PKI_VALIDATE_WARN_CRL_VALIDITY | PKI_VALIDATE_WARN_UNLISTED);
  // The list mixes errors the table knows but gives no bit, errors outside the table, 0 (OpenSSL's
  // X509_V_OK) and a number that is no error. All of them end in the unlisted bit, so an error
  // without a mapping never comes out as 0, which would look like success.
  for (int error :
       {X509_V_ERR_CERT_CHAIN_TOO_LONG, X509_V_ERR_PERMITTED_VIOLATION,
        X509_V_ERR_EXCLUDED_VIOLATION, X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_UNSPECIFIED,
        X509_V_ERR_OUT_OF_MEM, X509_V_ERR_INVALID_NON_CA, X509_V_ERR_EE_KEY_TOO_SMALL, 0, 9999}) {
    SCOPED_TRACE(error);
    EXPECT_EQ(validate_warning_bits(error, 0), PKI_VALIDATE_WARN_UNLISTED);
  }
  // Errors OpenSSL 3 renamed or added get the designed bit of what they report.
  EXPECT_EQ(validate_warning_bits(X509_V_ERR_INVALID_CA, 1), PKI_VALIDATE_WARN_INVALID_CA);
  EXPECT_EQ(validate_warning_bits(X509_V_ERR_NO_ISSUER_PUBLIC_KEY, 1),
            PKI_VALIDATE_WARN_UNREADABLE);
  EXPECT_EQ(validate_warning_bits(X509_V_ERR_CA_BCONS_NOT_CRITICAL, 1),
            PKI_VALIDATE_WARN_INVALID_CA);
  EXPECT_EQ(validate_warning_bits(X509_V_ERR_CA_CERT_MISSING_KEY_USAGE, 1),
            PKI_VALIDATE_WARN_NO_CERT_SIGN);
  EXPECT_EQ(validate_warning_bits(X509_V_ERR_PROXY_SUBJECT_NAME_VIOLATION, 0),
            PKI_VALIDATE_WARN_PROXY);
}

// The designed table, row by row: the error's name, its bit, and whether the bit fails.
TEST(ValidateTable, DesignedRows) {
  // in_mask says whether the bit belongs to PKI_VALIDATE_ERROR_MASK. A row with bit 0 has no
  // designed bit, and its in_mask is false because 0 masked with anything stays 0.
  struct Row {
    int error;
    uint32_t bit;
    bool in_mask;
  };
  // The bits are written as numbers and not by their constants, so a change to a constant's value
  // makes this test fail. The order counts too, because the loop compares row i with entry i of
  // the toolkit's table.
  const Row rows[] = {
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 0x00020000, true},
      {X509_V_ERR_UNABLE_TO_GET_CRL, 0, false},
      {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, 0x00040000, true},
      {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, 0x00040000, true},
      {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, 0x00040000, true},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, 0x00000400, true},
      {X509_V_ERR_CRL_SIGNATURE_FAILURE, 0x00004000, false},
      {X509_V_ERR_CERT_NOT_YET_VALID, 0x00000010, true},
      {X509_V_ERR_CERT_HAS_EXPIRED, 0x00000010, true},
      {X509_V_ERR_CRL_NOT_YET_VALID, 0x00008000, false},
      {X509_V_ERR_CRL_HAS_EXPIRED, 0x00008000, false},
      {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, 0x00040000, true},
      {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, 0x00040000, true},
      {X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, 0x00080000, false},
      {X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, 0x00080000, false},
      {X509_V_ERR_OUT_OF_MEM, 0, false},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0x00000200, true},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 0x00000200, true},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0x00020000, true},
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 0x00020000, true},
      {X509_V_ERR_CERT_CHAIN_TOO_LONG, 0, false},
      {X509_V_ERR_CERT_REVOKED, 0x00002000, true},
      {X509_V_ERR_INVALID_CA, 0x00100000, true},
      {X509_V_ERR_PATH_LENGTH_EXCEEDED, 0x00000004, true},
      {X509_V_ERR_INVALID_PURPOSE, 0x00200000, true},
      {X509_V_ERR_CERT_UNTRUSTED, 0x00200000, true},
      {X509_V_ERR_CERT_REJECTED, 0x00200000, true},
      {X509_V_ERR_SUBJECT_ISSUER_MISMATCH, 0, false},
      {X509_V_ERR_AKID_SKID_MISMATCH, 0, false},
      {X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, 0, false},
      {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, 0x00000040, true},
      {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, 0, false},
      {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, 0x00000008, true},
      {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, 0x00400000, false},
      {X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, 0x00800000, false},
      {X509_V_ERR_INVALID_NON_CA, 0, false},
      {X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED, 0x01000000, false},
      {X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, 0x01000000, false},
      {X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED, 0x01000000, false},
      {X509_V_ERR_INVALID_EXTENSION, 0x02000000, true},
      {X509_V_ERR_INVALID_POLICY_EXTENSION, 0x04000000, true},
      {X509_V_ERR_NO_EXPLICIT_POLICY, 0x04000000, true},
  };
  // The sizes have to agree before the loop, which indexes both tables with the same i.
  ASSERT_EQ(std::size(rows), std::size(tessra::pki::kValidateDesignedWarnings));
  // The mask is the OR of the distinct bits marked true above: 0x06000000, 0x00300000, 0x00060000,
  // 0x2000, 0x600 and 0x5C give 0x0636265C. A new failing bit in the rows changes this number as
  // well.
  EXPECT_EQ(PKI_VALIDATE_ERROR_MASK, 0x0636265Cu);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The first row is OpenSSL's error 2, so i + 2 names the error number a row stands for. Row
    // 21, for example, is X509_V_ERR_CERT_REVOKED, which is 23.
    SCOPED_TRACE(i + 2);
    EXPECT_EQ(tessra::pki::kValidateDesignedWarnings[i].error, rows[i].error);
    EXPECT_EQ(tessra::pki::kValidateDesignedWarnings[i].bit, rows[i].bit);
    EXPECT_EQ((rows[i].bit & PKI_VALIDATE_ERROR_MASK) != 0, rows[i].in_mask);
    // What the design left without a bit fails under the unlisted bit; proxy problems fail too.
    const uint32_t recorded = tessra::pki::validate_warning_bits(rows[i].error, 0);
    EXPECT_EQ(recorded, rows[i].bit != 0 ? rows[i].bit : PKI_VALIDATE_WARN_UNLISTED);
    // A row is a mere warning when it has a bit that is neither in the error mask nor the proxy
    // bit. The CRL signature row, 0x00004000, is one. The proxy rows, 0x01000000, are outside
    // PKI_VALIDATE_ERROR_MASK but inside PKI_VALIDATE_FAIL_MASK, so they are taken out here; a row
    // with bit 0 is recorded as unlisted and fails.
    const bool warning_only =
        rows[i].bit != 0 && !rows[i].in_mask && rows[i].bit != PKI_VALIDATE_WARN_PROXY;
    EXPECT_EQ((recorded & PKI_VALIDATE_FAIL_MASK) == 0, warning_only);
  }
}

// ---- The object ----

TEST(ValidateObject, ArgumentsObjectsAndOrderOfUse) {
  // The checks below run on one object in sequence, and later ones depend on the state that
  // earlier ones leave, such as the root being in the store and the format last set. Moving a step
  // changes what the following ones expect.
  const Bytes leaf = der("leaf2");
  const Bytes root = der("root");
  uint32_t word = 0;
  uint32_t count = 0;
  EXPECT_EQ(pki_validate_new(nullptr, 0, nullptr), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(add(nullptr, 1, root), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_validate_set_verify_path(nullptr, "", 2), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(execute(nullptr, leaf, &word), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_validate_get_path_length(nullptr, &count), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_validate_get_path_warnings(nullptr, nullptr, &count), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_validate_get_cert_in_path(nullptr, 0, nullptr, nullptr, nullptr),
            PKI_ERROR_INVALID_OBJECT);
  // Release accepts both a null argument and a pointer to a null handle.
  pki_validate_release(nullptr);
  pki_validate_rec* none = nullptr;
  pki_validate_release(&none);
  // A record filled with zeros, not made by pki_validate_new, is refused as an object before its
  // members are used.
  pki_validate_rec empty{};
  EXPECT_EQ(add(&empty, 1, root), PKI_ERROR_INVALID_OBJECT);

  Validator v = make(PKI_VALIDATE_MODE_VALIDATE);
  EXPECT_EQ(pki_validate_add_cert(v.get(), 1, nullptr, 5), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_validate_add_cert(v.get(), 1, root.data(), 0), PKI_ERROR_INVALID_ARG);
  // These five bytes are well-formed DER, a SEQUENCE holding the INTEGER 0, but no certificate.
  // Input that is present and does not decode gives PKI_ERROR_FAILURE, while a null pointer or a
  // zero length gives PKI_ERROR_INVALID_ARG.
  EXPECT_EQ(add(v.get(), 1, Bytes{0x30, 0x03, 0x02, 0x01, 0x00}), PKI_ERROR_FAILURE);
  EXPECT_EQ(add(v.get(), 0, Bytes(root.begin(), root.begin() + 40)), PKI_ERROR_FAILURE);
  EXPECT_EQ(add(v.get(), 1, root), PKI_SUCCESS);
  EXPECT_EQ(add(v.get(), 1, root), PKI_SUCCESS);  // already in the store
  // One object after four attempts with content: the two that did not decode left nothing behind,
  // and the repeated root was accepted without a second entry.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(v->store)), 1);

  // Nothing is executed before the directory's format is set.
  EXPECT_EQ(execute(v.get(), leaf, &word), PKI_ERROR_INVALID_ARG);
  // Before the first execution the getters differ: the warnings are a failure, the length is a
  // success with 0, and index 0 is already out of range.
  EXPECT_EQ(pki_validate_get_path_warnings(v.get(), nullptr, &count), PKI_ERROR_FAILURE);
  EXPECT_EQ(pki_validate_get_path_length(v.get(), &count), PKI_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(pki_validate_get_cert_in_path(v.get(), 0, nullptr, nullptr, nullptr),
            PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_validate_set_verify_path(v.get(), nullptr, 2), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_validate_set_verify_path(v.get(), "", 0), PKI_ERROR_INVALID_ARG);
  // The setter refuses 0 but stores 3, and only the execution finds that 3 is neither DER (1) nor
  // PEM (2). A successful set is therefore no proof that an execution will start.
  EXPECT_EQ(pki_validate_set_verify_path(v.get(), "", 3), PKI_SUCCESS);
  EXPECT_EQ(execute(v.get(), leaf, &word), PKI_ERROR_INVALID_ARG);
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), "", PKI_VALIDATE_FORMAT_DER), PKI_SUCCESS);
  EXPECT_EQ(pki_validate_execute(v.get(), nullptr, 10, &word), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_validate_execute(v.get(), leaf.data(), 0, &word), PKI_ERROR_INVALID_ARG);
  // A leaf that does not decode is a failure, unlike the null pointer and zero length above, which
  // are argument errors.
  EXPECT_EQ(execute(v.get(), Bytes{1, 2, 3}, &word), PKI_ERROR_FAILURE);

  word = 0xDEADBEEF;
  // After all the refused calls the same object still validates: leaf2 and the root, a path of
  // two.
  ASSERT_EQ(execute(v.get(), leaf, &word), PKI_SUCCESS);
  EXPECT_EQ(word, 0u);
  ASSERT_EQ(pki_validate_get_path_length(v.get(), &count), PKI_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(pki_validate_get_path_length(v.get(), nullptr), PKI_SUCCESS);

  // The getters: capacities, indexes, and each output on its own.
  uint32_t words[4] = {7, 7, 7, 7};
  // A buffer with capacity 0, or with no count at all, is an argument error; without a buffer the
  // count may be null, as the later call with two nulls shows.
  count = 0;
  EXPECT_EQ(pki_validate_get_path_warnings(v.get(), words, &count), PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_validate_get_path_warnings(v.get(), words, nullptr), PKI_ERROR_INVALID_ARG);
  // With room for one word the call succeeds, writes words[0] only and sets count to the full
  // length, 2. A caller has to compare count with its capacity to notice that words are missing.
  count = 1;
  EXPECT_EQ(pki_validate_get_path_warnings(v.get(), words, &count), PKI_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 7u);  // beyond the capacity given
  EXPECT_EQ(pki_validate_get_path_warnings(v.get(), nullptr, nullptr), PKI_SUCCESS);
  // The path has two certificates, so 2 is the first index past its end.
  EXPECT_EQ(pki_validate_get_cert_in_path(v.get(), 2, nullptr, nullptr, nullptr),
            PKI_ERROR_INVALID_ARG);
  uint8_t* issuer = nullptr;
  uint32_t issuer_len = 0;
  word = 7;
  ASSERT_EQ(pki_validate_get_cert_in_path(v.get(), 1, &issuer, &issuer_len, &word), PKI_SUCCESS);
  EXPECT_EQ(Bytes(issuer, issuer + issuer_len), root);
  EXPECT_EQ(word, 0u);
  pki_validate_data_release(issuer);
  // The length can be asked for without the certificate, and then there is no buffer to release.
  issuer_len = 0;
  EXPECT_EQ(pki_validate_get_cert_in_path(v.get(), 1, nullptr, &issuer_len, nullptr), PKI_SUCCESS);
  EXPECT_EQ(issuer_len, root.size());

  // Ownership has to leave v first; otherwise its destructor would release the object a second
  // time. Release takes the address of the handle so that it can set it to null.
  pki_validate_rec* raw = v.release();
  pki_validate_release(&raw);
  EXPECT_EQ(raw, nullptr);
}

TEST(ValidateObject, VerifyPathIsBoundedAndLosesATrailingBackslashOnly) {
  Validator v = make(PKI_VALIDATE_MODE_VALIDATE);
  // PKI_VALIDATE_MAX_PATH_LEN counts characters without the terminator: a path of exactly that
  // length is kept whole, and one character more is refused.
  const std::string longest(PKI_VALIDATE_MAX_PATH_LEN, 'd');
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), longest.c_str(), 2), PKI_SUCCESS);
  EXPECT_EQ(std::string(v->verify_dir), longest);
  const std::string too_long(PKI_VALIDATE_MAX_PATH_LEN + 1, 'd');
  EXPECT_EQ(pki_validate_set_verify_path(v.get(), too_long.c_str(), 1), PKI_ERROR_INVALID_ARG);
  // A refused path also removes the one set before, so the long path from the first call is not
  // used by mistake afterwards.
  EXPECT_EQ(v->verify_dir[0], '\0');
  EXPECT_EQ(v->dir_format, 1u);  // stored before the path was looked at
  // The literal ends in one backslash, written as two. It is cut off, while the '/' in the next
  // case stays part of the stored path.
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), "/a/b\\", 2), PKI_SUCCESS);
  EXPECT_STREQ(v->verify_dir, "/a/b");
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), "/a/b/", 2), PKI_SUCCESS);
  EXPECT_STREQ(v->verify_dir, "/a/b/");
  EXPECT_EQ(v->dir_format, 2u);
}

// A second execution stands on its own, and reloading the directory adds nothing to the store.
TEST(ValidateObject, ExecutionsReuseTheStoreWithoutGrowingIt) {
  TempDir dir;
  // The directory lookup goes by file name: the old subject hash, a dot and a counter from 0. The
  // root is found only if its file is named after its own hash.
  const std::string hash = subject_hash_old(pem_path("root"));
  run_ok("cp " + shell_quote(pem_path("root")) + " " + shell_quote(dir.file(hash + ".0")));
  Validator v = make(PKI_VALIDATE_MODE_VALIDATE);
  // In this mode an untrusted certificate is kept apart from the store, so int1 does not count
  // among the store's objects below.
  ASSERT_EQ(add(v.get(), 0, der("int1")), PKI_SUCCESS);
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), dir.path().c_str(), 2), PKI_SUCCESS);
  uint32_t all = 0;
  // The failing execution comes first on purpose: the good ones after it would show any warning or
  // path entry that was carried over.
  EXPECT_EQ(execute(v.get(), der("leaf_expired"), &all), PKI_ERROR_FAILURE);
  EXPECT_EQ(all, kValidity);
  const int objects = sk_X509_OBJECT_num(X509_STORE_get0_objects(v->store));
  EXPECT_EQ(objects, 1);  // the root, read from the directory
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    all = 0xDEADBEEF;
    EXPECT_EQ(execute(v.get(), der("leaf3"), &all), PKI_SUCCESS);
    EXPECT_EQ(all, 0u);
    EXPECT_EQ(path_words(v.get()), (std::vector<uint32_t>{0, 0, 0}));
    // Every round consults the same directory, and the count must stay at the one root that the
    // first execution loaded.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(v->store)), objects);
  }
  // The same directory set again, with a trailing '/', names the same files once more.
  const std::string again = dir.path() + "/";
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), again.c_str(), 2), PKI_SUCCESS);
  EXPECT_EQ(execute(v.get(), der("leaf3"), &all), PKI_SUCCESS);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(v->store)), objects);
}

// ---- Issuers from a hashed directory ----

std::string old_hash(const std::string& name) { return subject_hash_old(pem_path(name)); }

// put copies fixture certificate `name` into `dir` as `file`, in PEM or DER.
void put(const TempDir& dir, const std::string& name, const std::string& file, bool as_der) {
  // The content follows as_der alone. The file name says nothing of the format, so a test can put
  // DER where PEM is expected.
  const std::string from = fixture_path("validate/" + name + (as_der ? ".der" : ".pem"));
  run_ok("cp " + shell_quote(from) + " " + shell_quote(dir.file(file)));
}

// A leaf whose public key cannot be read: OpenSSL gives up building the path without reporting a
// problem to the callback, yet the failure is in the words (found by the validate fuzz target:
// the execution failed with all words 0). The fuzz fixture set's RSA leaf and its hashed
// directory (root and intermediate) make the input the target found.
TEST(ValidateChains, UnreadableLeafKeyFailsWithAWord) {
  Bytes leaf = read_bytes(fixture_path("fuzz/server.der"));
  // rsaEncryption (1.2.840.113549.1.1.1) becomes an unknown algorithm.
  const uint8_t oid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  // The pattern holds the tag, the length and all nine content bytes. Its last byte, 0x01, sets
  // the key algorithm apart from RSA signature algorithms, which share the first eight content
  // bytes and end in another number.
  auto at = std::search(leaf.begin(), leaf.end(), std::begin(oid), std::end(oid));
  ASSERT_NE(at, leaf.end());
  // Index 4 is the byte 0x48. Setting its top bit gives 0xC8, which in an OID means that the
  // number goes on in the next byte, so 840 and 113549 run together into one unknown arc. The
  // length stays 9, and the rest of the certificate keeps its place.
  at[4] = 0xC8;
  pki_x509_rec* decoded = nullptr;
  // This shows that the failure below does not come from decoding, which would give the same
  // PKI_ERROR_FAILURE without any warnings.
  ASSERT_EQ(pki_x509_new(nullptr, leaf.data(), static_cast<uint32_t>(leaf.size()), &decoded),
            PKI_SUCCESS);  // the certificate itself still decodes
  pki_x509_release(&decoded);

  Validator v = make(PKI_VALIDATE_MODE_VALIDATE);
  ASSERT_EQ(add(v.get(), 0, read_bytes(fixture_path("fuzz/inter.der"))), PKI_SUCCESS);
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), fixture_path("fuzz/hashed").c_str(),
                                         PKI_VALIDATE_FORMAT_PEM),
            PKI_SUCCESS);
  uint32_t all = 0;
  EXPECT_EQ(execute(v.get(), leaf, &all), PKI_ERROR_FAILURE);
  // The test asks for some failing bit and not a particular one, since OpenSSL names no problem
  // here. The hex output shows which bits came when the check fails.
  EXPECT_NE(all & PKI_VALIDATE_FAIL_MASK, 0u) << std::hex << all;
  EXPECT_EQ(all, v->all_warnings);
  const std::vector<uint32_t> words = path_words(v.get());
  // The next line reads words[0], so an empty path has to stop the test here.
  ASSERT_FALSE(words.empty());
  EXPECT_NE(words[0] & PKI_VALIDATE_FAIL_MASK, 0u);
}

TEST(ValidateDirectory, IssuersFromOldHashDirectoriesInDerAndPem) {
  struct Case {
    const char* name;
    bool as_der;
    uint32_t format;
    uint32_t result;
  };
  // The first two cases match file and format, the last two cross them. A file in the wrong format
  // is not an error of its own; it just yields no certificate.
  const Case cases[] = {
      {"PEM files read as PEM", false, PKI_VALIDATE_FORMAT_PEM, 0},
      {"DER files read as DER", true, PKI_VALIDATE_FORMAT_DER, 0},
      {"DER files read as PEM", true, PKI_VALIDATE_FORMAT_PEM, 1},
      {"PEM files read as DER", false, PKI_VALIDATE_FORMAT_DER, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // No certificate is added by hand, so each issuer of leaf4 has to come from its own file:
    // int2, then int1, then the root.
    put(dir, "root", old_hash("root") + ".0", c.as_der);
    put(dir, "int1", old_hash("int1") + ".0", c.as_der);
    put(dir, "int2", old_hash("int2") + ".0", c.as_der);
    Validator v = make(PKI_VALIDATE_MODE_VALIDATE);
    ASSERT_EQ(pki_validate_set_verify_path(v.get(), dir.path().c_str(), c.format), PKI_SUCCESS);
    uint32_t all = 0;
    EXPECT_EQ(execute(v.get(), der("leaf4"), &all), c.result);
    uint32_t length = 0;
    ASSERT_EQ(pki_validate_get_path_length(v.get(), &length), PKI_SUCCESS);
    // With readable files the path is leaf4, int2, int1 and the root. Otherwise it ends at the
    // leaf, whose issuer is missing.
    EXPECT_EQ(length, c.result == 0 ? 4u : 1u);
    EXPECT_EQ(all, c.result == 0 ? 0u : kNoIssuer);
  }
}

// Files named by the newer (SHA-1) hash are not what the device directories hold.
TEST(ValidateDirectory, NewHashNamesAreNotRead) {
  TempDir dir;
  const std::string hash =
      run_ok("openssl x509 -noout -subject_hash -in " + shell_quote(pem_path("root"))).substr(0, 8);
  // If both hashes were the same, the file would be found and the test would show nothing, so that
  // is ruled out first. The substr above drops the line end after the eight hex digits.
  ASSERT_NE(hash, old_hash("root"));
  put(dir, "root", hash + ".0", false);
  Validator v = make(PKI_VALIDATE_MODE_VALIDATE);
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), dir.path().c_str(), 2), PKI_SUCCESS);
  uint32_t all = 0;
  EXPECT_EQ(execute(v.get(), der("leaf2"), &all), PKI_ERROR_FAILURE);
  EXPECT_EQ(all, kNoIssuer);
}

// Two CAs under one hash name, as .0 and .1. The twin roots share their subject and so their
// hash: the issuer of the leaf is the second file, and OpenSSL picks it by its key. A hash
// collision of two different names cannot be made on purpose (32 bits of MD5); the directory
// holds what OpenSSL's lookup sees then: .0 is another CA's file under the same hash name.
TEST(ValidateDirectory, CasSharingAHashAreReadAsDotZeroAndDotOne) {
  // zero and one are the certificates stored as .0 and .1; a null one leaves out the second file.
  struct Case {
    const char* name;
    const char* zero;
    const char* one;
    const char* leaf;
    uint32_t result;
  };
  const Case cases[] = {
      {"twin roots, leaf of .1", "twin_a", "twin_b", "leaf_twin_b", 0},
      {"twin roots, leaf of .1 given as .0", "twin_b", "twin_a", "leaf_twin_b", 0},
      {"another CA's file in .0", "other", "root", "leaf2", 0},
      {"only another CA's file", "other", nullptr, "leaf2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool as_der : {false, true}) {
      SCOPED_TRACE(as_der ? "DER" : "PEM");
      TempDir dir;
      // Both files are named after the hash of one, which for "another CA's file in .0" is the
      // root that issued the leaf. With no second file the root's hash is used, so the lookup for
      // leaf2 opens the .0 file and finds a certificate that is not the issuer.
      const std::string hash = old_hash(c.one != nullptr ? c.one : "root");
      put(dir, c.zero, hash + ".0", as_der);
      if (c.one != nullptr) put(dir, c.one, hash + ".1", as_der);
      Validator v = make(PKI_VALIDATE_MODE_VALIDATE);
      ASSERT_EQ(
          pki_validate_set_verify_path(v.get(), dir.path().c_str(),
                                       as_der ? PKI_VALIDATE_FORMAT_DER : PKI_VALIDATE_FORMAT_PEM),
          PKI_SUCCESS);
      uint32_t all = 0;
      EXPECT_EQ(execute(v.get(), der(c.leaf), &all), c.result);
      // Success with "other" in .0 shows that the lookup goes on to .1 after a file that does not
      // fit; with that file alone the leaf has no issuer.
      EXPECT_EQ(all, c.result == 0 ? 0u : kNoIssuer);
    }
  }
}

// ---- Path building only ----

TEST(ValidatePathOnly, IssuersByNameNothingVerified) {
  struct Case {
    const char* name;
    const char* leaf;
    std::vector<std::string> store;
    // The number of certificates in the path, the leaf included. A path that ends early is still a
    // success in this mode: leaf4 with only int2 gives 2.
    uint32_t length;
  };
  const Case cases[] = {
      {"leaf, intermediate, root", "leaf3", {"leaf3", "int1", "root"}, 3},
      {"expired links are no matter", "leaf_root_expired", {"int_root_expired", "root_expired"}, 3},
      {"missing issuer ends the path", "leaf4", {"int2"}, 2},
      {"self-issued leaf", "selfsigned", {}, 1},
      {"certificates that issue each other", "leaf_cycle", {"cycle_x", "cycle_y"}, 3},
      {"twelve certificates",
       "leaf12",
       {"root", "long1", "long2", "long3", "long4", "long5", "long6", "long7", "long8", "long9",
        "long10"},
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Validator v = make(PKI_VALIDATE_MODE_PATH_ONLY);
    // In this mode every certificate goes to the store, trusted or not.
    for (std::size_t i = 0; i < c.store.size(); ++i) {
      // i % 2 alternates the trusted flag, 0 for the first certificate, 1 for the second and so
      // on, so the paths below cannot depend on it.
      ASSERT_EQ(add(v.get(), i % 2, der(c.store[i])), PKI_SUCCESS);
    }
    EXPECT_EQ(v->untrusted, nullptr);
    ASSERT_EQ(pki_validate_set_verify_path(v.get(), "", 2), PKI_SUCCESS);
    uint32_t warnings = 0xDEADBEEF;
    EXPECT_EQ(execute(v.get(), der(c.leaf), &warnings), PKI_SUCCESS);
    // The execution does not write to warnings in this mode, so a caller must not read the
    // variable as a result.
    EXPECT_EQ(warnings, 0xDEADBEEFu);
    uint32_t length = 0;
    ASSERT_EQ(pki_validate_get_path_length(v.get(), &length), PKI_SUCCESS);
    EXPECT_EQ(length, c.length);
    uint32_t count = 4;
    uint32_t words[4] = {};
    // The words do not exist in this mode, and even the question for their count is refused,
    // though the path length just read is valid.
    EXPECT_EQ(pki_validate_get_path_warnings(v.get(), words, &count), PKI_ERROR_INVALID_ARG);
    EXPECT_EQ(pki_validate_get_path_warnings(v.get(), nullptr, &count), PKI_ERROR_INVALID_ARG);
    uint8_t* first = nullptr;
    uint32_t first_len = 0;
    uint32_t word = 7;
    ASSERT_EQ(pki_validate_get_cert_in_path(v.get(), 0, &first, &first_len, &word), PKI_SUCCESS);
    EXPECT_EQ(Bytes(first, first + first_len), der(c.leaf));
    // The per-certificate getter does work here and writes 0 over the preset 7. That 0 only means
    // that nothing was checked.
    EXPECT_EQ(word, 0u);
    pki_validate_data_release(first);
    uint8_t* last = nullptr;
    uint32_t last_len = 0;
    // length - 1 is the last valid index; each path holds at least the leaf, so the subtraction
    // cannot wrap.
    ASSERT_EQ(pki_validate_get_cert_in_path(v.get(), length - 1, &last, &last_len, nullptr),
              PKI_SUCCESS);
    pki_validate_data_release(last);
    // An empty SEQUENCE is no certificate, and a leaf that does not decode fails in this mode too.
    EXPECT_EQ(execute(v.get(), Bytes{0x30, 0x00}, &warnings), PKI_ERROR_FAILURE);
  }
}

TEST(ValidatePathOnly, IssuersFromTheDirectory) {
  TempDir dir;
  put(dir, "root", old_hash("root") + ".0", true);
  put(dir, "int1", old_hash("int1") + ".0", true);
  Validator v = make(PKI_VALIDATE_MODE_PATH_ONLY);
  ASSERT_EQ(pki_validate_set_verify_path(v.get(), dir.path().c_str(), 1), PKI_SUCCESS);
  // No warnings are produced here, so the output pointer may be null.
  EXPECT_EQ(execute(v.get(), der("leaf3"), nullptr), PKI_SUCCESS);
  uint32_t length = 0;
  ASSERT_EQ(pki_validate_get_path_length(v.get(), &length), PKI_SUCCESS);
  EXPECT_EQ(length, 3u);
}

// ---- Hash-link files ----

// ucs2 renders 8-bit text as 2-byte little-endian text with a byte-order mark (or big-endian),
// terminated by a 0 unit.
std::string ucs2(const std::string& text, bool big_endian = false) {
  // Each character becomes one 16-bit unit: 'a' is 61 00 after the mark FF FE, and 00 61 after FE
  // FF. The zero bytes inside mean that the text cannot be read as a C string; its end is a whole
  // unit of 0.
  std::string out = big_endian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
  for (char c : text) {
    out += big_endian ? '\0' : c;
    out += big_endian ? c : '\0';
  }
  out += std::string(2, '\0');
  return out;
}

// As eight hex digits this is 0a1b2c3d, the stem of the link names used below. Its leading zero
// shows that the number is padded to the full width.
constexpr unsigned long kHash = 0x0a1b2c3dul;

// Every test gets its own fixture object and with it an empty directory, so the counters of the
// link names start again at 0.
class LinkFiles : public ::testing::Test {
 protected:
  std::string link(unsigned n) const { return dir_.file("0a1b2c3d." + std::to_string(n)); }
  // existing makes a certificate file that exists.
  std::string existing(const std::string& name) const { return dir_.write(name, "cert"); }
  // The folder defaults to the test's directory. As the tests below show, del decides how a
  // refusal is reported: with 1 it is PKI_ERROR_LINK_FILE, with 0 the call returns success
  // although no link was written.
  uint32_t save(const std::string& cert, uint32_t del, const char* folder = nullptr) const {
    const std::string name = ucs2(cert);
    return pki_validate_save_link_files(kHash, folder != nullptr ? folder : dir_.path().c_str(),
                                        name.c_str(), del);
  }
  // links returns the content of each of H.0 to H.6 ("-" for an absent name).
  std::vector<std::string> links() const {
    std::vector<std::string> out;
    // Only .0 to .5 may be taken; looking at .6 as well would reveal a link written past the last
    // allowed name.
    for (unsigned n = 0; n < 7; ++n) {
      out.push_back(tessra::test::file_exists(link(n)) ? read_file(link(n)) : "-");
    }
    return out;
  }
  TempDir dir_;
};

TEST_F(LinkFiles, FirstFreeOrStaleNameIsTaken) {
  const std::string a = existing("a.pem");
  const std::string b = existing("b.pem");
  const std::string gone = dir_.file("gone.pem");
  ASSERT_EQ(save(a, 1), PKI_SUCCESS);
  EXPECT_EQ(links(), (std::vector<std::string>{a, "-", "-", "-", "-", "-", "-"}));
  ASSERT_EQ(save(b, 1), PKI_SUCCESS);  // H.0 names a live file
  EXPECT_EQ(links(), (std::vector<std::string>{a, b, "-", "-", "-", "-", "-"}));
  dir_.write("0a1b2c3d.0", gone);  // now stale
  // The first name is taken again because its target does not exist, although .1 already names the
  // same certificate. The search does not look for duplicates.
  ASSERT_EQ(save(b, 1), PKI_SUCCESS);
  EXPECT_EQ(links(), (std::vector<std::string>{b, b, "-", "-", "-", "-", "-"}));
  // A gap is filled before what follows it; an empty link names nothing and is stale.
  dir_.write("0a1b2c3d.3", a);
  dir_.write("0a1b2c3d.2", "");
  ASSERT_EQ(save(a, 0), PKI_SUCCESS);
  EXPECT_EQ(links(), (std::vector<std::string>{b, b, a, a, "-", "-", "-"}));
  // The length of the file is the path's: no terminator, no line end.
  EXPECT_EQ(read_file(link(2)).size(), a.size());
}

TEST_F(LinkFiles, AllSixTakenRefusedWithAndWithoutTheDeleteFlag) {
  const std::string a = existing("a.pem");
  // Every link names an existing file, so none of the six counts as stale.
  for (unsigned n = 0; n < 6; ++n) dir_.write("0a1b2c3d." + std::to_string(n), a);
  const std::vector<std::string> before = links();
  // The two calls differ in the flag alone. Success with 0 is therefore no proof that a link was
  // written, and the comparison with before shows that neither call changed any of them.
  EXPECT_EQ(save(a, 1), PKI_ERROR_LINK_FILE);
  EXPECT_EQ(save(a, 0), PKI_SUCCESS);
  EXPECT_EQ(links(), before);
  EXPECT_TRUE(tessra::test::file_exists(a));  // the certificate file stays
  // A stale last name is as free as any other.
  dir_.write("0a1b2c3d.5", dir_.file("gone.pem"));
  EXPECT_EQ(save(a, 1), PKI_SUCCESS);
  EXPECT_EQ(read_file(link(5)), a);
}

TEST_F(LinkFiles, NamesThatCannotBeWrittenAreRefused) {
  const std::string a = existing("a.pem");
  struct Case {
    const char* name;
    std::string cert_name;
  };
  // The added zero and the terminator of c_str end the text with two zero bytes, so that only the
  // missing byte-order mark is wrong with it.
  const std::string plain = a + std::string(1, '\0');
  // One character more than the limit is '/' and 260 times 'n', 261 in all. The last name is given
  // with its length, 10, because the literal holds zeros; its bytes 01 01 form the unit 0x0101,
  // which does not fit in the single byte a character has in the link file.
  const Case cases[] = {
      {"no byte-order mark", plain},
      {"empty name", ucs2("")},
      {"261 characters", ucs2("/" + std::string(260, 'n'))},
      {"a character above 0xFF", std::string("\xFF\xFE/\0\x01\x01x\0\0\0", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pki_validate_save_link_files(kHash, dir_.path().c_str(), c.cert_name.c_str(), 1),
              PKI_ERROR_LINK_FILE);
    EXPECT_EQ(pki_validate_save_link_files(kHash, dir_.path().c_str(), c.cert_name.c_str(), 0),
              PKI_SUCCESS);
    // Both calls must leave the first name free, also the one that returned success.
    EXPECT_EQ(links()[0], "-");
  }
  // 260 characters fit (the file they name need not exist, which makes the link stale); and
  // big-endian text, which takes that stale name over.
  const std::string longest = "/" + std::string(259, 'n');
  // '/' and 259 times 'n' make exactly 260 characters, the longest name accepted.
  ASSERT_EQ(save(longest, 1), PKI_SUCCESS);
  EXPECT_EQ(read_file(link(0)), longest);
  const std::string big = ucs2(a, true);
  ASSERT_EQ(pki_validate_save_link_files(kHash, dir_.path().c_str(), big.c_str(), 1), PKI_SUCCESS);
  // The big-endian name went into .0, in place of the stale long one, and is stored there as plain
  // 8-bit text like any other.
  EXPECT_EQ(links()[0], a);
  EXPECT_EQ(links()[1], "-");
  // A folder that leaves no room for the link's name, and a hash wider than the name.
  const std::string deep = dir_.path() + "/" + std::string(250 - dir_.path().size(), 'f');
  // The folder is 251 characters long: the directory, a '/' and the filler up to 250 without that
  // slash. With another separator and the ten characters of the link's name it would come to 262.
  EXPECT_EQ(save(a, 1, deep.c_str()), PKI_ERROR_LINK_FILE);
  EXPECT_EQ(save(a, 0, deep.c_str()), PKI_SUCCESS);
  // Where unsigned long has 32 bits, the value below cannot be represented and the addition would
  // wrap to 0, so the check is compiled only for wider types.
  if constexpr (sizeof(unsigned long) > 4) {
    const std::string name = ucs2(a);
    // This is 0x100000000, nine hex digits, one more than the name has room for. It is refused and
    // not cut down to a hash of 0.
    const unsigned long wide = static_cast<unsigned long>(UINT32_MAX) + 1;
    EXPECT_EQ(pki_validate_save_link_files(wide, dir_.path().c_str(), name.c_str(), 1),
              PKI_ERROR_LINK_FILE);
  }
  // A folder that is not there cannot take the link.
  const std::string missing = dir_.file("missing");
  EXPECT_EQ(save(a, 1, missing.c_str()), PKI_ERROR_LINK_FILE);
}

TEST_F(LinkFiles, FolderSeparatorsAndADirectoryUnderTheName) {
  const std::string a = existing("a.pem");
  const std::string backslash = dir_.path() + "\\";
  // A folder may end in a backslash or, as below, in '/'. Both lead to names in the same
  // directory, so the second call finds .0 in use and takes .1.
  ASSERT_EQ(save(a, 1, backslash.c_str()), PKI_SUCCESS);
  EXPECT_EQ(read_file(link(0)), a);
  const std::string slash = dir_.path() + "/";
  ASSERT_EQ(save(a, 1, slash.c_str()), PKI_SUCCESS);
  EXPECT_EQ(read_file(link(1)), a);
  // A directory under the next name is not a link to take over.
  dir_.mkdir("0a1b2c3d.2");
  ASSERT_EQ(save(a, 1), PKI_SUCCESS);
  // The name .2 is passed over, not counted as stale, and the link goes to the next free one.
  EXPECT_EQ(read_file(link(3)), a);
}

}  // namespace
