// SPDX-License-Identifier: Apache-2.0
// PKCS#12 decoding on files from every common producer (openssl, GnuTLS certtool, Java keytool)
// and on files with the bags those tools never write (OpenSSL's PKCS#12 functions): the MAC check,
// the walk in the file's order, each bag type, passwords in all their forms, and the error queue.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "pkcs12_fixtures.h"

namespace {

using namespace tessra::test::pkcs12;

constexpr uint32_t kKey = PKI_PKCS12_BAG_KEY;
constexpr uint32_t kShrouded = PKI_PKCS12_BAG_SHROUDED_KEY;
constexpr uint32_t kCert = PKI_PKCS12_BAG_CERT;
constexpr uint32_t kCrl = PKI_PKCS12_BAG_CRL;
constexpr uint32_t kSafeContents = PKI_PKCS12_BAG_SAFE_CONTENTS;
constexpr uint32_t kEnd = PKI_PKCS12_BAG_END;

TEST(Pkcs12, BagTypeCodes) {
  EXPECT_EQ(kKey, 0u);
  EXPECT_EQ(kShrouded, 1u);
  EXPECT_EQ(kCert, 2u);
  EXPECT_EQ(kCrl, 3u);
  EXPECT_EQ(kSafeContents, 4u);
  EXPECT_EQ(kEnd, 6u);
}

// Every producer's file: the bags in the file's order, every certificate openssl finds (same
// fingerprints, same order), every key, each pairing with its certificate.
TEST(Pkcs12, EveryProducersFileWalksAsOpensslReadsIt) {
  // The order of the bags as each producer lays its safes out.
  const std::map<std::string, std::vector<uint32_t>> kOrder = {
      {"openssl_default.p12", {kCert, kCert, kShrouded, kEnd}},
      {"openssl_legacy.p12", {kCert, kCert, kShrouded, kEnd}},
      {"openssl_rc4.p12", {kCert, kShrouded, kEnd}},
      {"openssl_plain.p12", {kCert, kCert, kKey, kEnd}},
      {"openssl_empty.p12", {kCert, kShrouded, kEnd}},
      {"openssl_utf8.p12", {kCert, kShrouded, kEnd}},
      {"gnutls_default.p12", {kCert, kShrouded, kEnd}},
      {"gnutls_empty.p12", {kCert, kShrouded, kEnd}},
      {"gnutls_null.p12", {kCert, kShrouded, kEnd}},
      {"keytool_default.p12", {kShrouded, kCert, kCert, kEnd}},
      {"keytool_legacy.p12", {kShrouded, kCert, kCert, kEnd}},
      {"keytool_generated.p12", {kShrouded, kCert, kEnd}},
      {"made_two_keys.p12", {kShrouded, kShrouded, kCert, kCert, kCert, kEnd}},
  };
  std::size_t walked = 0;
  for (const ManifestEntry& entry : manifest()) {
    SCOPED_TRACE(entry.file);
    const Bytes der = file(entry.file);
    uint32_t passenc = 7;
    EXPECT_EQ(pki_pkcs12dec_is_passenc(nullptr, der.data(), size32(der), &passenc), PKI_SUCCESS);
    EXPECT_EQ(passenc, 1u);

    const DecoderPtr decoder = begin(der, entry.password.c_str());
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->safe_index, 0u);
    EXPECT_EQ(decoder->bag_index, 0u);
    const Walk result = walk(decoder.get(), entry.password.c_str());
    ASSERT_FALSE(result.types.empty());
    EXPECT_EQ(result.types.back(), kEnd);
    for (uint32_t code : result.codes) EXPECT_EQ(code, PKI_SUCCESS);
    if (const auto order = kOrder.find(entry.file); order != kOrder.end()) {
      EXPECT_EQ(result.types, order->second);
    }

    std::vector<std::string> fingerprints;
    for (const CertPtr& cert : result.certs) fingerprints.push_back(sha1_hex(cert.get()));
    EXPECT_EQ(fingerprints, entry.fingerprints);
    EXPECT_EQ(result.certs.size(), entry.certs);
    ASSERT_EQ(result.keys.size(), entry.keys);
    for (const Pkcs8KeyPtr& key : result.keys) {
      int partners = 0;
      for (const CertPtr& cert : result.certs) partners += pairs(key.get(), cert.get()) ? 1 : 0;
      EXPECT_GE(partners, 1) << "a key without its certificate";
    }
    ++walked;
  }
  EXPECT_EQ(walked, kOrder.size() + 1);  // the keytool file with two keys has no fixed order
}

// The keys come out in their traditional DER form, byte for byte what openssl writes for them.
TEST(Pkcs12, KeysAreHandedOutInTheirTraditionalForm) {
  struct Case {
    const char* file;
    std::size_t key_index;
    const char* expected;
  };
  const Case kCases[] = {
      {"openssl_default.p12", 0, "rsa.key.trad.der"}, {"openssl_plain.p12", 0, "ec.key.trad.der"},
      {"openssl_legacy.p12", 0, "rsa.key.trad.der"},  {"gnutls_default.p12", 0, "rsa.key.trad.der"},
      {"made_two_keys.p12", 0, "rsa.key.trad.der"},   {"made_two_keys.p12", 1, "ec.key.trad.der"},
      {"keytool_legacy.p12", 0, "rsa.key.trad.der"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const DecoderPtr decoder = begin(file(c.file), kPassword);
    ASSERT_TRUE(decoder);
    const Walk result = walk(decoder.get(), kPassword);
    ASSERT_GT(result.keys.size(), c.key_index);
    EXPECT_EQ(key_der(result.keys[c.key_index].get()), file(c.expected));
  }
}

// A key object from a file is the one pki_pkcs8key_new makes of the key's traditional DER: the
// same bytes and the same PKCS#8 form, whoever wrote the file and however. made_loose_rsa.p12 has
// the RSA key three times in plain key bags: its RSAPrivateKey with a long-form length, with a
// redundant leading zero (both not DER, both read by OpenSSL), and in DER but in a PKCS#8 form
// without algorithm parameters that carries an attribute. Each comes out in OpenSSL's encoding.
TEST(Pkcs12, KeysAreTheObjectsTheirTraditionalFormMakes) {
  std::vector<std::pair<std::string, std::string>> files = {{"made_loose_rsa.p12", kPassword}};
  std::size_t expected_keys = 3;
  for (const ManifestEntry& entry : manifest()) {
    files.emplace_back(entry.file, entry.password);
    expected_keys += entry.keys;
  }
  std::size_t keys = 0;
  for (const auto& [name, password] : files) {
    SCOPED_TRACE(name);
    const DecoderPtr decoder = begin(file(name), password.c_str());
    ASSERT_TRUE(decoder);
    const Walk result = walk(decoder.get(), password.c_str());
    EXPECT_EQ(result.types.back(), kEnd);
    for (const Pkcs8KeyPtr& key : result.keys) {
      const Bytes der = key_der(key.get());
      pki_pkcs8key_rec* made = nullptr;
      ASSERT_EQ(pki_pkcs8key_new(nullptr, der.data(), size32(der), &made), PKI_SUCCESS);
      const Pkcs8KeyPtr again(made);
      EXPECT_EQ(p8_der(key.get()), p8_der(again.get()));
      ++keys;
    }
  }
  EXPECT_EQ(keys, expected_keys);

  const DecoderPtr decoder = begin(file("made_loose_rsa.p12"), kPassword);
  ASSERT_TRUE(decoder);
  const Walk result = walk(decoder.get(), kPassword);
  EXPECT_EQ(result.types, (std::vector<uint32_t>{kKey, kKey, kKey, kEnd}));
  for (const Pkcs8KeyPtr& key : result.keys) {
    EXPECT_EQ(key_der(key.get()), file("rsa.key.trad.der"));
    EXPECT_EQ(p8_der(key.get()), file("rsa.key.p8.der"));
  }
}

TEST(Pkcs12, WrongPasswordsAreRefusedByTheMac) {
  struct Case {
    const char* file;
    const char* password;
  };
  const Case kCases[] = {
      {"openssl_default.p12", "Tessra-p12-pasS"},
      {"openssl_legacy.p12", "wrong"},
      {"openssl_default.p12", ""},
      {"gnutls_default.p12", "x"},
      {"keytool_default.p12", "Tessra-p12-pas"},
      {"openssl_empty.p12", " "},
      {"gnutls_null.p12", "null"},
      {"openssl_utf8.p12", "passwort"},
      {"made_crl.p12", "Tessra-p12-pass\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " with '" + c.password + "'");
    const Bytes der = file(c.file);
    auto* sentinel = reinterpret_cast<pki_pkcs12dec_rec*>(0x10);
    pki_pkcs12dec_rec* out = sentinel;
    EXPECT_EQ(pki_pkcs12dec_begin(nullptr, der.data(), size32(der), c.password, -1, &out),
              PKI_ERROR_WRONG_PASSWORD);
    EXPECT_EQ(out, sentinel);
  }
}

// "No password" comes in two forms; the empty password opens both, for the MAC and for every
// decryption (these files encrypt with the PKCS#12 scheme, where the two forms differ).
TEST(Pkcs12, TheEmptyPasswordOpensBothFormsOfNoPassword) {
  // GnuTLS keys its files with 600000 iterations: each of its files is walked once.
  struct Case {
    const char* file;
    const char* password;
    int32_t len;
  };
  const Case kCases[] = {
      {"openssl_empty.p12", "", -1},     {"openssl_empty.p12", "", 0},
      {"openssl_empty.p12", nullptr, 5},  // a NULL password in the walk counts as the empty one
      {"gnutls_empty.p12", "", -1},      {"gnutls_null.p12", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.len));
    const DecoderPtr decoder = begin(file(c.file), "", c.password != nullptr ? c.len : -1);
    ASSERT_TRUE(decoder);
    const Walk result = walk(decoder.get(), c.password, c.len);
    EXPECT_EQ(result.types, (std::vector<uint32_t>{kCert, kShrouded, kEnd}));
    ASSERT_EQ(result.keys.size(), 1u);
    EXPECT_TRUE(pairs(result.keys[0].get(), result.certs[0].get()));
  }
}

// The MAC check takes the password up to its NUL, the decryptions take the given length.
TEST(Pkcs12, TheMacTakesTheTextAndTheDecryptionsTheLength) {
  const Bytes der = file("openssl_default.p12");
  {
    // Safe 0 is encrypted: the MAC matches, but zero bytes of the password do not decrypt it.
    pki_pkcs12dec_rec* out = nullptr;
    EXPECT_EQ(pki_pkcs12dec_begin(nullptr, der.data(), size32(der), kPassword, 0, &out),
              PKI_ERROR_DECODE);
    EXPECT_EQ(out, nullptr);
  }
  {
    // The MAC sees the whole text up to the NUL, whatever the length says.
    const std::string longer = std::string(kPassword) + "JUNK";
    pki_pkcs12dec_rec* out = nullptr;
    EXPECT_EQ(
        pki_pkcs12dec_begin(nullptr, der.data(), size32(der), longer.c_str(), kPasswordLen, &out),
        PKI_ERROR_WRONG_PASSWORD);
    EXPECT_EQ(out, nullptr);
  }
  // The decryptions read exactly the given length.
  const std::string longer = std::string(kPassword) + "JUNK";
  for (int32_t len : {-1, kPasswordLen}) {
    SCOPED_TRACE(len);
    const DecoderPtr decoder = begin(der, kPassword, len);
    ASSERT_TRUE(decoder);
    const Walk result = walk(decoder.get(), longer.c_str(), kPasswordLen);
    EXPECT_EQ(result.types, (std::vector<uint32_t>{kCert, kCert, kShrouded, kEnd}));
  }
}

TEST(Pkcs12, AUtf8PasswordIsTakenAsItsBytes) {
  const std::string password =
      tessra::test::read_file(tessra::test::fixture_path("pkcs12/password_utf8.txt"));
  const std::string text = password.substr(0, password.find('\n'));
  ASSERT_EQ(text, "p\xc3\xa4ssw\xc3\xb6rd");
  const DecoderPtr decoder = begin(file("openssl_utf8.p12"), text.c_str());
  ASSERT_TRUE(decoder);
  const Walk result = walk(decoder.get(), text.c_str(), static_cast<int32_t>(text.size()));
  EXPECT_EQ(result.types, (std::vector<uint32_t>{kCert, kShrouded, kEnd}));
}

// The bags no tool writes, and safes that cannot be opened.
TEST(Pkcs12, EveryKindOfBagAndSafe) {
  struct Case {
    const char* file;
    std::vector<uint32_t> codes;  // each call's result
    std::vector<uint32_t> types;  // the types of the successful calls
  };
  constexpr uint32_t kOk = PKI_SUCCESS;
  const Case kCases[] = {
      // A CRL bag hands out nothing.
      {"made_crl.p12", {kOk, kOk, kOk}, {kCert, kCrl, kEnd}},
      // A safe-contents bag is reported, not walked into.
      {"made_safe_contents.p12", {kOk, kOk, kOk}, {kSafeContents, kCert, kEnd}},
      // A later safe without bags gives 1 once, then the next safe's first bag.
      {"made_empty_safe.p12", {kOk, PKI_ERROR_FAILURE, kOk, kOk}, {kCert, kCert, kEnd}},
      // An empty first safe is left at once.
      {"made_empty_first.p12", {kOk, kOk}, {kCert, kEnd}},
      // A secret bag is not supported, on every call: the walk cannot pass it.
      {"made_secret.p12", {kOk, PKI_ERROR_DECODE, PKI_ERROR_DECODE}, {kCert}},
      // A certificate that is not X.509.
      {"made_sdsi.p12", {PKI_ERROR_DECODE, PKI_ERROR_DECODE}, {}},
      // A safe of another content type: 12, and the decoder has no bags any more.
      {"made_signed_safe.p12",
       {kOk, PKI_ERROR_DECODE, PKI_ERROR_INVALID_OBJECT, PKI_ERROR_INVALID_OBJECT},
       {kCert}},
      // Keys first, in a plain key bag; the certificates in a safe under the PKCS#12 scheme.
      {"made_key_first.p12", {kOk, kOk, kOk, kOk}, {kKey, kCert, kCert, kEnd}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const DecoderPtr decoder = begin(file(c.file), kPassword);
    ASSERT_TRUE(decoder);
    const Walk result = walk(decoder.get(), kPassword);
    EXPECT_EQ(result.codes, c.codes);
    EXPECT_EQ(result.types, c.types);
  }
}

TEST(Pkcs12, AFailedBagIsTriedAgainAndTheWalkGoesOn) {
  // Safe 0 (certificates) was opened by begin; the shrouded key in safe 1 needs the password.
  const DecoderPtr decoder = begin(file("openssl_default.p12"), kPassword);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(next(decoder.get(), "wrong").type, kCert);
  EXPECT_EQ(next(decoder.get(), "wrong").type, kCert);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(next(decoder.get(), "wrong").code, PKI_ERROR_DECODE);
    EXPECT_EQ(decoder->safe_index, 1u);
    EXPECT_EQ(decoder->bag_index, 0u);
  }
  const Step key = next(decoder.get(), kPassword);
  EXPECT_EQ(key.code, PKI_SUCCESS);
  EXPECT_EQ(key.type, kShrouded);
  EXPECT_TRUE(key.key);
  EXPECT_EQ(next(decoder.get(), kPassword).type, kEnd);
  EXPECT_EQ(decoder->safe_index, 1u);  // the decoder stays at its last safe
}

TEST(Pkcs12, AnEncryptedSafeThatDoesNotDecryptLeavesNoBags) {
  const DecoderPtr decoder = begin(file("made_key_first.p12"), kPassword);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(next(decoder.get(), "wrong").type, kKey);
  EXPECT_EQ(next(decoder.get(), "wrong").code, PKI_ERROR_DECODE);
  EXPECT_EQ(decoder->bags, nullptr);
  EXPECT_EQ(next(decoder.get(), kPassword).code, PKI_ERROR_INVALID_OBJECT);
}

TEST(Pkcs12, InputsThatAreRefused) {
  const Bytes good = file("openssl_default.p12");
  const Bytes big = file("openssl_big.p12");
  ASSERT_GT(big.size(), PKI_MAX_CONTAINER_LEN);
  Bytes garbage(PKI_MAX_CONTAINER_LEN + 1, 0x30);  // one byte too many, refused before decoding
  const Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  const Bytes not_p12 = file("rsa.der");
  const Bytes nomac = file("openssl_nomac.p12");

  struct Case {
    const char* what;
    const uint8_t* data;
    uint32_t len;
    const char* password;
    int32_t password_len;
    uint32_t begin;
    uint32_t passenc;
  };
  const Case kCases[] = {
      {"no bytes", nullptr, 100, kPassword, -1, PKI_ERROR_INVALID_ARG, PKI_ERROR_INVALID_ARG},
      {"no length", good.data(), 0, kPassword, -1, PKI_ERROR_INVALID_ARG, PKI_ERROR_INVALID_ARG},
      {"no password", good.data(), size32(good), nullptr, -1, PKI_ERROR_INVALID_ARG, PKI_SUCCESS},
      {"a password length below -1", good.data(), size32(good), kPassword, -2,
       PKI_ERROR_INVALID_ARG, PKI_SUCCESS},
      {"a real file above the limit", big.data(), size32(big), kPassword, -1, PKI_ERROR_TOO_LARGE,
       PKI_ERROR_TOO_LARGE},
      {"10241 bytes", garbage.data(), size32(garbage), kPassword, -1, PKI_ERROR_TOO_LARGE,
       PKI_ERROR_TOO_LARGE},
      {"10240 bytes that are not PKCS#12", garbage.data(), PKI_MAX_CONTAINER_LEN, kPassword, -1,
       PKI_ERROR_FAILURE, PKI_ERROR_DECODE},
      {"half a file", truncated.data(), size32(truncated), kPassword, -1, PKI_ERROR_FAILURE,
       PKI_ERROR_DECODE},
      {"a certificate", not_p12.data(), size32(not_p12), kPassword, -1, PKI_ERROR_FAILURE,
       PKI_ERROR_DECODE},
      {"a file without a MAC", nomac.data(), size32(nomac), kPassword, -1, PKI_ERROR_DECODE,
       PKI_SUCCESS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto* sentinel = reinterpret_cast<pki_pkcs12dec_rec*>(0x10);
    pki_pkcs12dec_rec* out = sentinel;
    EXPECT_EQ(pki_pkcs12dec_begin(nullptr, c.data, c.len, c.password, c.password_len, &out),
              c.begin);
    EXPECT_EQ(out, sentinel);
    uint32_t flag = 7;
    EXPECT_EQ(pki_pkcs12dec_is_passenc(nullptr, c.data, c.len, &flag), c.passenc);
    if (c.passenc != PKI_SUCCESS) {
      EXPECT_EQ(flag, 7u);
    }
  }
  uint32_t flag = 7;
  EXPECT_EQ(pki_pkcs12dec_is_passenc(nullptr, nomac.data(), size32(nomac), &flag), PKI_SUCCESS);
  EXPECT_EQ(flag, 0u);
  // Without a flag address nothing is decoded.
  EXPECT_EQ(pki_pkcs12dec_is_passenc(nullptr, not_p12.data(), size32(not_p12), nullptr),
            PKI_SUCCESS);
  // Without an output address nothing is decoded or kept: not even the password is checked.
  EXPECT_EQ(pki_pkcs12dec_begin(nullptr, good.data(), size32(good), "wrong", -1, nullptr),
            PKI_SUCCESS);
}

TEST(Pkcs12, WalkArgumentsAndInvalidDecoders) {
  const DecoderPtr decoder = begin(file("openssl_default.p12"), kPassword);
  ASSERT_TRUE(decoder);
  uint32_t type = 99;
  void* object = nullptr;
  EXPECT_EQ(pki_pkcs12dec_get_bag(decoder.get(), kPassword, -1, nullptr, &object),
            PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pkcs12dec_get_bag(decoder.get(), kPassword, -1, &type, nullptr),
            PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pkcs12dec_get_bag(decoder.get(), kPassword, -2, &type, &object),
            PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(type, 99u);
  EXPECT_EQ(decoder->bag_index, 0u);

  EXPECT_EQ(pki_pkcs12dec_get_bag(nullptr, kPassword, -1, &type, &object),
            PKI_ERROR_INVALID_OBJECT);
  pki_pkcs12dec_rec partial = *decoder;
  partial.bags = nullptr;
  EXPECT_EQ(pki_pkcs12dec_get_bag(&partial, kPassword, -1, &type, &object),
            PKI_ERROR_INVALID_OBJECT);
  partial = *decoder;
  partial.authsafes = nullptr;
  EXPECT_EQ(pki_pkcs12dec_get_bag(&partial, kPassword, -1, &type, &object),
            PKI_ERROR_INVALID_OBJECT);
  // A safe index past the safes: nothing more is found.
  partial = *decoder;
  partial.safe_index = 2;
  EXPECT_EQ(pki_pkcs12dec_get_bag(&partial, kPassword, -1, &type, &object), PKI_ERROR_NOT_FOUND);
  EXPECT_EQ(type, 99u);

  pki_pkcs12dec_release(nullptr);
  pki_pkcs12dec_rec* none = nullptr;
  pki_pkcs12dec_release(&none);
}

TEST(Pkcs12, ReleaseClearsTheCallersPointer) {
  const Bytes der = file("openssl_default.p12");
  pki_pkcs12dec_rec* decoder = nullptr;
  ASSERT_EQ(pki_pkcs12dec_begin(nullptr, der.data(), size32(der), kPassword, -1, &decoder),
            PKI_SUCCESS);
  // Objects handed out outlive the decoder.
  Step cert = next(decoder, kPassword);
  ASSERT_TRUE(cert.cert);
  pki_pkcs12dec_release(&decoder);
  EXPECT_EQ(decoder, nullptr);
  EXPECT_EQ(sha1_hex(cert.cert.get()).size(), 40u);
}

// The caller's queued errors stay where they were and decide nothing: a stale "wrong password"
// reason before a right password, an unrelated error before a wrong one.
TEST(Pkcs12, TheErrorQueueNeitherDecidesNorLosesTheCallersErrors) {
  const Bytes der = file("openssl_legacy.p12");
  struct Case {
    const char* password;
    uint32_t expected;
  };
  for (const Case& c : {Case{kPassword, PKI_SUCCESS}, Case{"wrong", PKI_ERROR_WRONG_PASSWORD}}) {
    SCOPED_TRACE(c.password);
    ERR_clear_error();
    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PKCS12_CIPHERFINAL_ERROR);
    const unsigned long queued = ERR_peek_last_error();
    pki_pkcs12dec_rec* raw = nullptr;
    EXPECT_EQ(pki_pkcs12dec_begin(nullptr, der.data(), size32(der), c.password, -1, &raw),
              c.expected);
    const DecoderPtr decoder(raw);
    if (decoder) {
      // A failing bag and a whole walk leave the queue alone as well.
      EXPECT_EQ(next(decoder.get(), "wrong").type, kCert);
      EXPECT_EQ(next(decoder.get(), "wrong").type, kCert);
      EXPECT_EQ(next(decoder.get(), "wrong").code, PKI_ERROR_DECODE);
      const Walk result = walk(decoder.get(), kPassword);
      EXPECT_EQ(result.types, (std::vector<uint32_t>{kShrouded, kEnd}));
    }
    EXPECT_EQ(ERR_peek_error(), queued);
    EXPECT_EQ(ERR_peek_last_error(), queued);
    ERR_clear_error();
  }
  // With nothing queued, nothing is left behind.
  pki_pkcs12dec_rec* raw = nullptr;
  EXPECT_EQ(pki_pkcs12dec_begin(nullptr, der.data(), size32(der), "wrong", -1, &raw),
            PKI_ERROR_WRONG_PASSWORD);
  uint32_t flag = 0;
  const Bytes garbage(64, 0x30);
  EXPECT_EQ(pki_pkcs12dec_is_passenc(nullptr, garbage.data(), size32(garbage), &flag),
            PKI_ERROR_DECODE);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Nothing of a walk reaches the log with a password in it.
TEST(Pkcs12, PasswordsAreNeverLogged) {
  const tessra::test::LogCapture log;
  for (const char* name : {"openssl_default.p12", "openssl_legacy.p12", "keytool_default.p12"}) {
    const DecoderPtr decoder = begin(file(name), kPassword);
    ASSERT_TRUE(decoder);
    next(decoder.get(), "wrong");
    walk(decoder.get(), kPassword);
    pki_pkcs12dec_rec* raw = nullptr;
    const Bytes der = file(name);
    EXPECT_EQ(pki_pkcs12dec_begin(nullptr, der.data(), size32(der), "wrong", -1, &raw),
              PKI_ERROR_WRONG_PASSWORD);
  }
  for (const tessra::test::LogLine& line : log.lines()) {
    EXPECT_EQ(line.text.find("Tessra-p12"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("wrong"), std::string::npos) << line.text;
  }
}

}  // namespace
