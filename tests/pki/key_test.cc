// SPDX-License-Identifier: Apache-2.0
// Public keys from certificates of every key type, RSA PKCS#1 v1.5 checks over a caller's digest
// (signatures by openssl dgst and pkeyutl, raw RSA over encodings built by the fixture recipe, and
// corruptions of them), private keys from PKCS#8 objects and the pair test.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "key_fixtures.h"
#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs8.h"

namespace {

using namespace tessra::test;
using namespace tessra::test::keys;

// dh_certificate makes the DER of a certificate for the set's Diffie-Hellman public key `pub_name`,
// issued by the set's root with fixed dates: the openssl CLI signs no certificate for a key that
// cannot sign its request.
Bytes dh_certificate(const char* pub_name = "dh.pub.der") {
  const Bytes pub = file(pub_name);
  // d2i_PUBKEY advances the pointer it is given, so it gets a copy and the start of pub stays
  // known.
  const unsigned char* cursor = pub.data();
  EVP_PKEY* dh = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(pub.size()));
  BIO* bio = BIO_new_file(fixture_path("keys/ca.key").c_str(), "r");
  EVP_PKEY* ca = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  X509* x = X509_new();
  Bytes der;
  // Any failed step skips the block and leaves der empty. The frees below accept null, so one
  // clean-up serves every outcome and the final EXPECT reports the failure.
  if (dh != nullptr && ca != nullptr && x != nullptr) {
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x4448);
    // This points into the certificate: adding entries edits x in place, and the name must not be
    // freed on its own.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tessra dh"), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(x);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tessra Keys Root"), -1, -1,
                               0);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "20200101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "20991231235959Z");
    // The certificate takes its own reference to the key, so dh is still freed separately below.
    X509_set_pubkey(x, dh);
    // Signing comes last because the signature covers all the fields set above; a later change
    // would make it invalid.
    if (X509_sign(x, ca, EVP_sha256()) > 0) {
      unsigned char* out = nullptr;
      const int len = i2d_X509(x, &out);
      if (len > 0) der.assign(out, out + len);
      OPENSSL_free(out);
    }
  }
  X509_free(x);
  EVP_PKEY_free(ca);
  EVP_PKEY_free(dh);
  EXPECT_FALSE(der.empty());
  return der;
}

// The subjectPublicKey bit string contents of a certificate, as OpenSSL decodes them.
Bytes subject_public_key(const Bytes& cert_der) {
  const unsigned char* cursor = cert_der.data();
  X509* x = d2i_X509(nullptr, &cursor, static_cast<long>(cert_der.size()));
  Bytes value;
  if (x != nullptr) {
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    // The bit string belongs to x, so its bytes are copied out before X509_free.
    value.assign(ASN1_STRING_get0_data(bits),
                 ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits));
  }
  X509_free(x);
  return value;
}

TEST(PublicKey, TypesOfEveryKey) {
  struct Case {
    const char* kind;
    uint32_t type;
  };
  // RSA-PSS counts as OTHER although its numbers are RSA numbers. Code that picks RSA handling by
  // PKI_KEY_TYPE_RSA therefore passes these keys over.
  const Case kCases[] = {
      {"rsa1024", PKI_KEY_TYPE_RSA},   {"rsa2048", PKI_KEY_TYPE_RSA},
      {"rsa4096", PKI_KEY_TYPE_RSA},   {"dsa", PKI_KEY_TYPE_DSA},
      {"ec256", PKI_KEY_TYPE_EC},      {"ec384", PKI_KEY_TYPE_EC},
      {"ed25519", PKI_KEY_TYPE_OTHER}, {"ed448", PKI_KEY_TYPE_OTHER},
      {"rsapss", PKI_KEY_TYPE_OTHER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    const Bytes der = file(std::string(c.kind) + ".crt.der");
    const PubkeyPtr key = public_key(der);
    ASSERT_TRUE(key);
    EXPECT_EQ(pki_pubkey_check_context(key.get()), 1u);
    uint32_t type = 0;
    EXPECT_EQ(pki_pubkey_get_keytype(key.get(), &type), PKI_SUCCESS);
    EXPECT_EQ(type, c.type);
    // The type address is optional: null is accepted and the call still succeeds.
    EXPECT_EQ(pki_pubkey_get_keytype(key.get(), nullptr), PKI_SUCCESS);
    // The key value is the certificate's subjectPublicKey.
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(pki_pubkey_get_keydata(key.get(), &data, &len), PKI_SUCCESS);
    // Compares two separate routes to the same bytes: the toolkit's key data and the bit string
    // that OpenSSL reads from the certificate.
    EXPECT_EQ(Bytes(data, data + len), subject_public_key(der));
  }
  // PKCS#3 and X9.42 Diffie-Hellman keys alike.
  for (const char* pub : {"dh.pub.der", "dhx.pub.der"}) {
    SCOPED_TRACE(pub);
    const Bytes dh = dh_certificate(pub);
    const PubkeyPtr key = public_key(dh);
    ASSERT_TRUE(key);
    // Reads the field of the record itself, whereas the loop above goes through the getter.
    EXPECT_EQ(key->key_type, PKI_KEY_TYPE_DH);
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(pki_pubkey_get_keydata(key.get(), &data, &len), PKI_SUCCESS);
    EXPECT_EQ(Bytes(data, data + len), subject_public_key(dh));
    EXPECT_EQ(data[0], 0x02);  // the DER integer of the public value
  }
}

TEST(PublicKey, KeyDataIsCachedOnce) {
  const PubkeyPtr key = public_key("rsa2048");
  ASSERT_TRUE(key);
  // Without addresses nothing is built.
  EXPECT_EQ(pki_pubkey_get_keydata(key.get(), nullptr, nullptr), PKI_SUCCESS);
  EXPECT_EQ(key->key_data, nullptr);
  // A length alone builds the cache.
  uint32_t len = 0;
  EXPECT_EQ(pki_pubkey_get_keydata(key.get(), nullptr, &len), PKI_SUCCESS);
  // From here on the key owns a buffer, and the later calls must return this one.
  ASSERT_NE(key->key_data, nullptr);
  EXPECT_EQ(len, key->key_data_len);
  const uint8_t* first = nullptr;
  const uint8_t* second = nullptr;
  EXPECT_EQ(pki_pubkey_get_keydata(key.get(), &first, nullptr), PKI_SUCCESS);
  EXPECT_EQ(pki_pubkey_get_keydata(key.get(), &second, &len), PKI_SUCCESS);
  // Equal pointers show that the second call did not build again, which would have leaked the
  // first buffer or left an earlier caller's pointer dangling.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, key->key_data);
  // RSAPublicKey: SEQUENCE { modulus (2048 bits, with a leading zero), exponent 65537 }.
  ASSERT_GT(len, 10u);
  EXPECT_EQ(first[0], 0x30);
  // The parts add up: 4 bytes of SEQUENCE header, 4 of INTEGER header, 257 of modulus with its
  // leading zero, and 5 for the exponent, 4 + 4 + 257 + 5 = 270.
  EXPECT_EQ(len, 270u);
  const Bytes tail = {0x02, 0x03, 0x01, 0x00, 0x01};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), first + len - tail.size()));
}

TEST(PublicKey, IndependentOfItsCertificate) {
  pki_x509_rec* certificate = nullptr;
  const Bytes der = file("rsa2048.crt.der");
  ASSERT_EQ(pki_x509_new(nullptr, der.data(), size32(der), &certificate), PKI_SUCCESS);
  pki_pubkey_rec* raw = nullptr;
  ASSERT_EQ(pki_pubkey_new_by_x509(certificate, &raw), PKI_SUCCESS);
  const PubkeyPtr key(raw);
  // Without an address the key is made and dropped.
  EXPECT_EQ(pki_pubkey_new_by_x509(certificate, nullptr), PKI_SUCCESS);
  // Released before the key is used, so the check below works only if the key holds its own key
  // material and does not point into the certificate.
  pki_x509_release(&certificate);
  const Bytes digest = file("msg.sha1");
  const Bytes sig = file("msg.rsa2048.sha1.sig");
  uint8_t ok = 0;
  EXPECT_EQ(pki_pubkey_signature_verify(key.get(), digest.data(), size32(digest), PKI_DIGEST_SHA1,
                                        sig.data(), size32(sig), &ok),
            PKI_SUCCESS);
  EXPECT_EQ(ok, 1);
}

TEST(PublicKey, UndecodableKeysAndInvalidObjects) {
  // The certificate's rsaEncryption identifier turned into an unknown one: the certificate still
  // decodes, its key does not.
  Bytes der = file("rsa2048.crt.der");
  // Tag, length 9 and nine content bytes. RSA signature identifiers such as
  // sha256WithRSAEncryption share the first ten bytes but end in another number, so the search
  // passes over them.
  const uint8_t kRsa[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  auto at = std::search(der.begin(), der.end(), std::begin(kRsa), std::end(kRsa));
  ASSERT_NE(at, der.end());
  // Replaces the last content byte and keeps the length, so all enclosing DER lengths still hold
  // and only the meaning of the identifier changes.
  at[10] = 0x7f;
  const CertPtr odd = cert(der);
  ASSERT_TRUE(odd);
  auto* sentinel = reinterpret_cast<pki_pubkey_rec*>(0x10);
  pki_pubkey_rec* out = sentinel;
  EXPECT_EQ(pki_pubkey_new_by_x509(odd.get(), &out), PKI_ERROR_DECODE);
  // A key that cannot be decoded leaves the output as it was; it is not set to null.
  EXPECT_EQ(out, sentinel);

  // A zeroed record is a valid address with nothing inside. It must be refused just like a null
  // pointer.
  pki_x509_rec empty_cert{};
  EXPECT_EQ(pki_pubkey_new_by_x509(nullptr, &out), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_pubkey_new_by_x509(&empty_cert, &out), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(out, sentinel);

  pki_pubkey_rec empty{};
  uint32_t type = 0;
  const uint8_t* data = nullptr;
  uint8_t result = 7;
  const uint8_t bytes[20] = {};
  EXPECT_EQ(pki_pubkey_check_context(nullptr), 0u);
  EXPECT_EQ(pki_pubkey_check_context(&empty), 0u);
  EXPECT_EQ(pki_pubkey_get_keytype(&empty, &type), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_pubkey_get_keydata(&empty, &data, nullptr), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_pubkey_signature_verify(&empty, bytes, 20, 1, bytes, 20, &result),
            PKI_ERROR_INVALID_OBJECT);
  // An invalid object is found before the result is written, so the 7 survives.
  EXPECT_EQ(result, 7);

  // Releases clear the caller's pointer and take NULL.
  pki_pubkey_rec* key = public_key("ec256").release();
  pki_pubkey_release(&key);
  EXPECT_EQ(key, nullptr);
  pki_pubkey_release(&key);
  pki_pubkey_release(nullptr);
}

// What one check gives back: the returned code and the byte stored through the result address.
struct Verify {
  uint32_t code;
  uint8_t result;
};

Verify verify(pki_pubkey_rec* key, const Bytes& digest, uint32_t sha1, const Bytes& sig) {
  // Starts with values that the tests never expect, so an output that was not written cannot pass
  // for an answer.
  Verify v{99, 7};
  v.code = pki_pubkey_signature_verify(key, digest.data(), size32(digest), sha1, sig.data(),
                                       size32(sig), &v.result);
  return v;
}

TEST(SignatureVerify, DgstSignaturesAndTheirCorruptions) {
  const Bytes sha1 = file("msg.sha1");
  const Bytes md5 = file("msg.md5");
  // A second RSA key pair; a sound signature must not verify under it.
  const PubkeyPtr other = public_key("other2048");
  for (const char* kind : {"rsa1024", "rsa2048", "rsa4096"}) {
    SCOPED_TRACE(kind);
    const PubkeyPtr key = public_key(kind);
    ASSERT_TRUE(key);
    const Bytes sig1 = file(std::string("msg.") + kind + ".sha1.sig");
    const Bytes sig5 = file(std::string("msg.") + kind + ".md5.sig");
    Bytes flipped_digest = sha1;
    // Flips a single bit in byte 7, so the length stays right and only the digest value differs.
    flipped_digest[7] ^= 0x20;
    // Drops the first byte, so the signature is one byte shorter than the modulus.
    Bytes short_sig(sig1.begin() + 1, sig1.end());
    Bytes long_sig = sig1;
    long_sig.insert(long_sig.begin(), 0x00);  // the same number, one byte too long
    Bytes appended = sig1;
    appended.push_back(0x00);
    const Bytes sha1_19(sha1.begin(), sha1.end() - 1);
    Bytes sha1_21 = sha1;
    sha1_21.push_back(0x00);
    struct Case {
      const char* what;
      const pki_pubkey_rec* key;
      Bytes digest;
      // This selector decides the algorithm, not the digest length: a 20-byte digest with the MD5
      // selector is refused.
      uint32_t selector;
      Bytes sig;
      bool valid;
    };
    std::vector<Case> cases = {
        {"SHA-1", key.get(), sha1, PKI_DIGEST_SHA1, sig1, true},
        {"MD5", key.get(), md5, PKI_DIGEST_MD5, sig5, true},
        {"any non-zero selector is SHA-1", key.get(), sha1, 64, sig1, true},
        {"a SHA-1 signature as MD5", key.get(), sha1, PKI_DIGEST_MD5, sig1, false},
        {"an MD5 signature as SHA-1", key.get(), md5, PKI_DIGEST_SHA1, sig5, false},
        {"MD5 digest, SHA-1 signature", key.get(), md5, PKI_DIGEST_MD5, sig1, false},
        {"a flipped digest bit", key.get(), flipped_digest, PKI_DIGEST_SHA1, sig1, false},
        {"another key", other.get(), sha1, PKI_DIGEST_SHA1, sig1, false},
        {"a short signature", key.get(), sha1, PKI_DIGEST_SHA1, short_sig, false},
        {"a leading zero byte too many", key.get(), sha1, PKI_DIGEST_SHA1, long_sig, false},
        {"a trailing byte", key.get(), sha1, PKI_DIGEST_SHA1, appended, false},
        {"a 19-byte digest", key.get(), sha1_19, PKI_DIGEST_SHA1, sig1, false},
        {"a 21-byte digest", key.get(), sha1_21, PKI_DIGEST_SHA1, sig1, false},
        {"SHA-1 length as MD5", key.get(), sha1, PKI_DIGEST_MD5, sig5, false},
    };
    // Places in the first byte, the second, byte 12 and the last one. The final index depends on
    // the key: for a 256-byte signature it is 8 * 256 - 1 = 2047.
    for (const std::size_t bit :
         {std::size_t{0}, std::size_t{9}, std::size_t{100}, 8 * sig1.size() - 1}) {
      Bytes flipped = sig1;
      // Splits the bit number into a byte and a mask. Bit 100 is byte 12 with mask 1 << 4 = 0x10;
      // bit 2047 is byte 255 with mask 0x80.
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      cases.push_back(
          {"a flipped signature bit", key.get(), sha1, PKI_DIGEST_SHA1, flipped, false});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Verify v = verify(const_cast<pki_pubkey_rec*>(c.key), c.digest, c.selector, c.sig);
      // A signature that does not match returns PKI_ERROR_FAILURE and also stores 0. That differs
      // from bad arguments or a wrong key type, where the result byte is left alone.
      EXPECT_EQ(v.code, c.valid ? PKI_SUCCESS : PKI_ERROR_FAILURE);
      EXPECT_EQ(v.result, c.valid ? 1 : 0);
    }
  }
}

TEST(SignatureVerify, ArgumentsAndKeyTypes) {
  const PubkeyPtr key = public_key("rsa2048");
  ASSERT_TRUE(key);
  const Bytes d = file("msg.sha1");
  const Bytes s = file("msg.rsa2048.sha1.sig");
  uint8_t result = 7;
  // Each of these calls spoils one argument and keeps the rest usable, so the error can come only
  // from that one: digest, digest length, signature, signature length and result address.
  EXPECT_EQ(pki_pubkey_signature_verify(key.get(), nullptr, 20, 1, s.data(), size32(s), &result),
            PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pubkey_signature_verify(key.get(), d.data(), 0, 1, s.data(), size32(s), &result),
            PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pubkey_signature_verify(key.get(), d.data(), 20, 1, nullptr, size32(s), &result),
            PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pubkey_signature_verify(key.get(), d.data(), 20, 1, s.data(), 0, &result),
            PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(pki_pubkey_signature_verify(key.get(), d.data(), 20, 1, s.data(), size32(s), nullptr),
            PKI_ERROR_INVALID_ARG);
  EXPECT_EQ(result, 7);
  // Only RSA keys check signatures (RSA-PSS keys are of another type).
  for (const char* kind : {"dsa", "ec256", "ed25519", "rsapss"}) {
    SCOPED_TRACE(kind);
    const PubkeyPtr other = public_key(kind);
    ASSERT_TRUE(other);
    // The arguments are all present here, so this code comes from the key type alone, and again
    // nothing is stored.
    EXPECT_EQ(
        pki_pubkey_signature_verify(other.get(), d.data(), 20, 1, s.data(), size32(s), &result),
        PKI_ERROR_DECODE);
    EXPECT_EQ(result, 7);
  }
}

// One line of vectors.txt: key, digest file, signature file, 1 valid or 0 not.
struct Vector {
  // The fields stand in the order in which vectors() reads them from a line.
  std::string key;
  std::string digest;
  std::string signature;
  bool valid;
};

std::vector<Vector> vectors() {
  std::ifstream in(fixture_path("keys/vectors.txt"));
  std::vector<Vector> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Vector v;
    // Stays at -1 when a line has fewer than four fields, which drops blank or short lines.
    int valid = -1;
    fields >> v.key >> v.digest >> v.signature >> valid;
    if (valid == 0 || valid == 1) {
      v.valid = valid == 1;
      out.push_back(v);
    }
  }
  // A file that cannot be opened gives an empty list here; the caller's count check turns that
  // into a failure.
  return out;
}

TEST(SignatureVerify, IndependentVectors) {
  const std::vector<Vector> all = vectors();
  // A fixed count, so that a missing file or a dropped line fails the test and does not quietly
  // shorten it.
  ASSERT_EQ(all.size(), 150u);
  int valid = 0;
  for (const Vector& v : all) {
    SCOPED_TRACE(v.key + " " + v.digest + " " + v.signature);
    const PubkeyPtr key = public_key(v.key);
    ASSERT_TRUE(key);
    const Bytes digest = file(v.digest);
    const Bytes sig = file(v.signature);
    const Verify result = verify(key.get(), digest, PKI_DIGEST_SHA1, sig);
    EXPECT_EQ(result.code, v.valid ? PKI_SUCCESS : PKI_ERROR_FAILURE);
    EXPECT_EQ(result.result, v.valid ? 1 : 0);
    // Only a vector that verifies is worth corrupting; an invalid one would be refused anyway.
    if (!v.valid) continue;
    ++valid;
    // Hand-made corruptions of every valid vector: none verifies.
    std::vector<Bytes> corrupt;
    // The top bit of the first, middle and last byte: positions 0, 128 and 255 in a signature of
    // 256 bytes.
    for (std::size_t at : {std::size_t{0}, sig.size() / 2, sig.size() - 1}) {
      Bytes s = sig;
      s[at] ^= 0x80;
      corrupt.push_back(s);
    }
    corrupt.emplace_back(sig.begin(), sig.end() - 1);
    // Zero raised to any exponent is zero, so the recovered block holds neither padding nor
    // digest.
    Bytes zero(sig.size(), 0);
    corrupt.push_back(zero);
    Bytes one(sig.size(), 0);
    one.back() = 1;  // 1^e = 1: no padding at all
    corrupt.push_back(one);
    // Six corruptions for each valid vector: three flipped bits, one cut, all zeros and the number
    // one.
    for (const Bytes& s : corrupt) {
      const Verify bad = verify(key.get(), digest, PKI_DIGEST_SHA1, s);
      EXPECT_EQ(bad.code, PKI_ERROR_FAILURE);
      EXPECT_EQ(bad.result, 0);
    }
  }
  // 45 of the 150 must verify, so the other 105 are refusals. The count guards against a vector
  // file whose valid lines went missing.
  EXPECT_EQ(valid, 45);
}

TEST(PrivateKey, FromEveryPkcs8Key) {
  // A key that cannot sign, such as dh, is still accepted at this stage; the pair test is where it
  // fails.
  for (const char* kind : {"rsa1024", "rsa2048", "rsa4096", "dsa", "ec256", "ec384", "ed25519",
                           "ed448", "rsapss", "dh"}) {
    SCOPED_TRACE(kind);
    const Pkcs8KeyPtr p8 = pkcs8_key(file(std::string(kind) + ".p8.der"));
    ASSERT_TRUE(p8);
    pki_privkey_rec* raw = nullptr;
    // Without an output address the call still succeeds, and the key it makes must not leak.
    EXPECT_EQ(pki_privkey_new_by_pkcs8key(p8.get(), nullptr), PKI_SUCCESS);
    ASSERT_EQ(pki_privkey_new_by_pkcs8key(p8.get(), &raw), PKI_SUCCESS);
    ASSERT_NE(raw, nullptr);
    EXPECT_NE(raw->pkey, nullptr);
    // Held as a raw pointer and released by hand, so that the test can see the release set it to
    // null.
    pki_privkey_release(&raw);
    EXPECT_EQ(raw, nullptr);
  }
  pki_pkcs8key_rec empty{};
  pki_privkey_rec* raw = nullptr;
  EXPECT_EQ(pki_privkey_new_by_pkcs8key(&empty, &raw), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_privkey_new_by_pkcs8key(nullptr, &raw), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(raw, nullptr);
  pki_privkey_release(&raw);
  pki_privkey_release(nullptr);
  // A record without its key is still released.
  raw = static_cast<pki_privkey_rec*>(OPENSSL_zalloc(sizeof(pki_privkey_rec)));
  pki_privkey_release(&raw);
  EXPECT_EQ(raw, nullptr);
}

TEST(PairTest, MatchingAndMismatchedKeysOfEveryType) {
  struct Case {
    const char* cert;
    const char* key;
    // The answer expected in the result byte: 1 when the private key belongs to the certificate's
    // public key, 0 when not.
    uint8_t pair;
  };
  // The mismatches come in three sorts: another key of the same type (other2048 and rsa2048),
  // another curve (ec256 and ec384) and another type altogether (rsa2048 and ec256).
  const Case kCases[] = {
      {"rsa1024", "rsa1024", 1},
      {"rsa2048", "rsa2048", 1},
      {"rsa4096", "rsa4096", 1},
      {"dsa", "dsa", 1},
      {"ec256", "ec256", 1},
      {"ec384", "ec384", 1},
      {"ed25519", "ed25519", 1},
      {"ed448", "ed448", 1},
      {"rsapss", "rsapss", 1},
      {"other2048", "rsa2048", 0},
      {"rsa2048", "other2048", 0},
      {"ec256", "ec384", 0},
      {"rsa2048", "ec256", 0},
      {"ec256", "ed25519", 0},
      {"ed25519", "rsa2048", 0},
      {"ed448", "ed25519", 0},
      {"rsapss", "rsa2048", 0},
      {"dsa", "rsa1024", 0},
      // Restricted to SHA-256: the test signs with the key's own digest instead.
      {"rsapss256", "rsapss256", 1},
      {"rsapss", "rsapss256", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.cert) + " / " + c.key);
    const PubkeyPtr pub = public_key(c.cert);
    const PrivkeyPtr priv = private_key(c.key);
    ASSERT_TRUE(pub && priv);
    uint8_t result = 7;
    // A mismatch is still PKI_SUCCESS: the code says that the test ran, the result byte says what
    // it found. Callers need to look at both.
    EXPECT_EQ(pki_pubkey_privkey_is_pair(pub.get(), priv.get(), &result), PKI_SUCCESS);
    EXPECT_EQ(result, c.pair);
    // The answer is optional; without an address for it the same comparison still succeeds.
    EXPECT_EQ(pki_pubkey_privkey_is_pair(pub.get(), priv.get(), nullptr), PKI_SUCCESS);
  }
  // The traditional RSA form pairs too.
  const Pkcs8KeyPtr p8 = pkcs8_key(file("rsa2048.trad.der"));
  pki_privkey_rec* raw = nullptr;
  ASSERT_EQ(pki_privkey_new_by_pkcs8key(p8.get(), &raw), PKI_SUCCESS);
  const PrivkeyPtr traditional(raw);
  const PubkeyPtr pub = public_key("rsa2048");
  uint8_t result = 7;
  // The way the private key was encoded must not matter, since the comparison is made with the key
  // read from it.
  EXPECT_EQ(pki_pubkey_privkey_is_pair(pub.get(), traditional.get(), &result), PKI_SUCCESS);
  EXPECT_EQ(result, 1);
}

TEST(PairTest, KeysThatCannotSignAndInvalidObjects) {
  // A Diffie-Hellman key cannot sign: a failure, nothing stored.
  const PubkeyPtr dh_pub = public_key(dh_certificate());
  const PrivkeyPtr dh = private_key("dh");
  ASSERT_TRUE(dh_pub && dh);
  uint8_t result = 7;
  // The two halves are both Diffie-Hellman keys, yet the answer is neither 1 nor 0. A key that
  // cannot make the trial signature gives an error, not a mismatch.
  EXPECT_EQ(pki_pubkey_privkey_is_pair(dh_pub.get(), dh.get(), &result), PKI_ERROR_FAILURE);
  EXPECT_EQ(result, 7);

  const PubkeyPtr pub = public_key("ec256");
  const PrivkeyPtr priv = private_key("ec256");
  // Zeroed records again: present, but with no key inside. Each call below pairs one missing or
  // empty side with one good side, so both parameters are checked separately.
  pki_pubkey_rec no_pub{};
  pki_privkey_rec no_priv{};
  EXPECT_EQ(pki_pubkey_privkey_is_pair(nullptr, priv.get(), &result), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_pubkey_privkey_is_pair(&no_pub, priv.get(), &result), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_pubkey_privkey_is_pair(pub.get(), nullptr, &result), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_pubkey_privkey_is_pair(pub.get(), &no_priv, &result), PKI_ERROR_INVALID_OBJECT);
  // Still the 7 from the start: none of the five failing calls above stored an answer.
  EXPECT_EQ(result, 7);
}

// Even with a sound certificate and its own public key the call answers PKI_ERROR_FAILURE. Its
// code therefore only tells usable objects from unusable ones, and a caller must not read the
// failure as a verdict on the signature.
TEST(VerifyByPubkey, NeverVerifies) {
  const CertPtr certificate = cert(file("rsa2048.crt.der"));
  const PubkeyPtr key = public_key("rsa2048");
  ASSERT_TRUE(certificate && key);
  EXPECT_EQ(pki_x509_verify_by_pubkey(certificate.get(), key.get()), PKI_ERROR_FAILURE);
  pki_pubkey_rec empty{};
  pki_x509_rec empty_cert{};
  // Null and zeroed objects are reported as invalid on either side, before the general failure
  // applies.
  EXPECT_EQ(pki_x509_verify_by_pubkey(certificate.get(), nullptr), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_x509_verify_by_pubkey(certificate.get(), &empty), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_x509_verify_by_pubkey(nullptr, key.get()), PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(pki_x509_verify_by_pubkey(&empty_cert, key.get()), PKI_ERROR_INVALID_OBJECT);
}

}  // namespace
