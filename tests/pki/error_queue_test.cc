// SPDX-License-Identifier: Apache-2.0
// The errors a caller had queued on OpenSSL's error queue before a pki_* call are there after it,
// in their order, with their files, lines, functions, texts and the caller's mark, whatever the
// call met on its way: one table of failure paths per family, over real files of the fixture
// sets. The toolkit's own errors are dropped (the result code says what went wrong), except the
// reason the PEM reader leaves after the caller's errors, which the caller's mark takes away.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture_set.h"
#include "handles.h"
#include "pki.h"
#include "pki_key.h"
#include "pki_pem.h"
#include "pki_pkcs12.h"
#include "pki_pkcs7.h"
#include "pki_pkcs8.h"
#include "pki_validate.h"
#include "temp_dir.h"

namespace {

using namespace tessra::test;
using namespace tessra::test::fixture_set;

// Errors are compared as owned copies, because OpenSSL's strings belong to the queue and do not
// outlast its entries. queue_callers_errors queues a known set, marks it and returns its copy.
// expect_kept then runs one call, pops to the mark, drains the queue with take_queue and compares
// with the defaulted ==, so a changed line number or text fails as much as a lost error. The tests
// supply tables of calls, most of them failing, and DecodedCertificatesQueueNothing checks for an
// empty queue directly.
struct Queued {
  unsigned long code;
  std::string file;
  int line;
  std::string func;
  std::string data;
  bool operator==(const Queued&) const = default;
};

// Empties the thread's queue, oldest error first, so the order of the vector is the order of
// queuing. A second call in a row returns nothing. Null strings become empty ones, and data counts
// as text when ERR_TXT_STRING is set.
std::vector<Queued> take_queue() {
  std::vector<Queued> out;
  const char* file = nullptr;
  const char* func = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  // ERR_get_error_all removes the entry it reports, and the pointers it gives belong to the queue,
  // so they are copied before the next round.
  for (unsigned long code; (code = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0;) {
    out.push_back({code, file != nullptr ? file : "", line, func != nullptr ? func : "",
                   data != nullptr && (flags & ERR_TXT_STRING) != 0 ? data : ""});
  }
  return out;
}

// Text for failure messages: library, reason number, function and data. File and line are compared
// but not printed, so two queues that differ there alone look the same here.
std::string describe(const std::vector<Queued>& queue) {
  std::string text;
  for (const Queued& e : queue) {
    // ERR_lib_error_string gives null for a library without a registered name, and a std::string
    // cannot be built from null.
    text += "[" + std::string(ERR_lib_error_string(e.code) ? ERR_lib_error_string(e.code) : "?") +
            " " + std::to_string(ERR_GET_REASON(e.code)) + " " + e.func + " '" + e.data + "'] ";
  }
  return text;
}

// The caller's own errors: three of them (one of the system library, one with a text of more
// than OpenSSL's 1024 bytes of formatted text, one plain), the newest marked.
const std::string& long_text() {
  // 9 + 1500 + 5 = 1514 characters. Putting the error back through OpenSSL's formatted text would
  // cut it, and the comparison would show that.
  static const std::string text = "caller's " + std::string(1500, 'n') + " note";
  return text;
}

// Returns the errors as the queue holds them when the call under test starts. Their files, lines
// and functions are known once they have been raised, and reading them all means taking them off,
// hence raise, take and queue again.
std::vector<Queued> queue_callers_errors() {
  ERR_clear_error();
  ERR_raise(ERR_LIB_SYS, EACCES);
  ERR_raise(ERR_LIB_USER, 42);
  // ERR_TXT_MALLOCED hands the string to the queue, which frees it with OPENSSL_free, so it has to
  // be a fresh OPENSSL_strdup copy and not the static text.
  ERR_set_error_data(OPENSSL_strdup(long_text().c_str()), ERR_TXT_STRING | ERR_TXT_MALLOCED);
  ERR_raise_data(ERR_LIB_PKCS12, PKCS12_R_PKCS12_CIPHERFINAL_ERROR, "caller's %s", "newest");
  std::vector<Queued> queued = take_queue();
  // Queued again as they were (take_queue consumed them).
  for (const Queued& e : queued) {
    // The order matters: ERR_new opens the entry that the next calls fill in, and ERR_set_error
    // resets the entry's data, so the text is attached after it.
    ERR_new();
    ERR_set_debug(e.file.c_str(), e.line, e.func.c_str());
    ERR_set_error(ERR_GET_LIB(e.code), ERR_GET_REASON(e.code), nullptr);
    if (!e.data.empty()) {
      ERR_set_error_data(OPENSSL_strdup(e.data.c_str()), ERR_TXT_STRING | ERR_TXT_MALLOCED);
    }
  }
  // The mark sits on the newest entry. ERR_set_mark returns 0 on an empty queue, so 1 also shows
  // that the errors were queued again.
  EXPECT_EQ(ERR_set_mark(), 1);
  // With an empty file or function name on both sides, the comparison would hold even if a call
  // lost them.
  EXPECT_FALSE(queued.front().file.empty());
  EXPECT_FALSE(queued.front().func.empty());
  return queued;
}

// One row of a table. The lambdas mostly capture locals of their test by reference, so a row has
// to run while that test's locals exist, as it does inside expect_kept.
struct Call {
  const char* what;
  std::function<uint32_t()> call;
  uint32_t expected;
};

// expect_kept runs every call after queuing the caller's errors and checks that a pop to the
// caller's mark finds its mark and leaves exactly the caller's errors; with nothing queued
// before, nothing of the call's stays behind (besides the PEM reader's reason).
void expect_kept(const std::vector<Call>& calls) {
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    const std::vector<Queued> callers = queue_callers_errors();
    EXPECT_EQ(c.call(), c.expected);
    // The pop drops whatever the call left after the marked error and returns 1 when it finds the
    // mark. A call that cleared the queue or used up the caller's mark gives 0 here.
    EXPECT_EQ(ERR_pop_to_mark(), 1) << "the caller's mark is gone";
    const std::vector<Queued> after = take_queue();
    EXPECT_EQ(after, callers) << describe(after);
  }
}

// The certificate `der` with the inner SEQUENCE of its extension `oid` (DER of the OID's
// contents) turned into something else, so that the certificate decodes and the extension does
// not.
Bytes damage_extension(Bytes der, const Bytes& oid) {
  // Tag and length of the OBJECT IDENTIFIER, then its contents: {0x55, 0x1D, 0x13} is searched for
  // as 06 03 55 1D 13. The single length byte limits `oid` to 127 bytes.
  Bytes needle = {0x06, static_cast<uint8_t>(oid.size())};
  needle.insert(needle.end(), oid.begin(), oid.end());
  auto at = std::search(der.begin(), der.end(), needle.begin(), needle.end());
  EXPECT_NE(at, der.end());
  at += static_cast<long>(needle.size());
  // An extension's optional critical flag is a BOOLEAN of three bytes (tag, length, value) between
  // the OID and the value.
  if (*at == 0x01) at += 3;  // critical
  EXPECT_EQ(*at, 0x04);      // the OCTET STRING holding the value
  // Steps over the OCTET STRING's tag and a length of one byte, so the value has to be shorter
  // than 128 bytes. One tag is then overwritten in place, which leaves the enclosing lengths right
  // and the certificate decodable.
  at += 2;
  *at = 0x13;  // a PrintableString where a SEQUENCE belongs
  return der;
}

// Some calls below pass its length as a literal 8, so a change of size has to be made there too.
const Bytes kGarbage = {0x30, 0x82, 0x01, 0x00, 0x02, 0x01, 0x07, 0xFF};

TEST(CallersErrors, CertificatesAndNames) {
  const Bytes der = file("keys", "rsa2048.crt.der");
  const Bytes bad_constraints = damage_extension(der, {0x55, 0x1D, 0x13});
  const Bytes truncated(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
  pki_x509_rec* raw = nullptr;
  ASSERT_EQ(pki_x509_new(nullptr, bad_constraints.data(), size32(bad_constraints), &raw),
            PKI_SUCCESS);
  // Takes the object over before `raw` serves again as the output of the calls that are expected
  // to fail.
  const CertPtr damaged(raw);
  ERR_clear_error();
  uint32_t value = 0;
  uint8_t* out = nullptr;
  uint32_t len = 0;
  uint8_t digest[20];
  char* url = nullptr;
  pki_name_rec* name = nullptr;
  expect_kept({
      {"pki_context_new", [] { return pki_context_new(nullptr); }, PKI_SUCCESS},
      {"garbage", [&] { return pki_x509_new(nullptr, kGarbage.data(), size32(kGarbage), &raw); },
       PKI_ERROR_DECODE},
      {"half a certificate",
       [&] { return pki_x509_new(nullptr, truncated.data(), size32(truncated), &raw); },
       PKI_ERROR_DECODE},
      {"damaged basic constraints",
       [&] { return pki_x509_get_basic_constraints(damaged.get(), &value, &value, &value); },
       PKI_SUCCESS},
      {"group of a damaged certificate",
       [&] { return pki_x509_get_cert_group(damaged.get(), 0, &value); }, PKI_SUCCESS},
      {"key usage", [&] { return pki_x509_get_ext_key_usage(damaged.get(), &value, &value); },
       PKI_ERROR_NO_EXTENSION},
      {"fingerprint", [&] { return pki_x509_get_fingerprint_sha1(damaged.get(), digest); },
       PKI_SUCCESS},
      {"no OCSP address", [&] { return pki_x509_get_ocsp_url(damaged.get(), &url, &len); },
       PKI_ERROR_NO_EXTENSION},
      {"no issuer uid", [&] { return pki_x509_get_issueruid(damaged.get(), &out, &len); },
       PKI_ERROR_NO_ISSUER_UID},
      {"subject hash of garbage",
       [&] { return pki_x509_get_subject_hash(kGarbage.data(), size32(kGarbage), &value); },
       PKI_ERROR_DECODE},
      {"name",
       [&] {
         // One row covers get, parse and release with the caller's errors queued. The name is
         // released whether or not it parses, and the parse result is what the row reports.
         const uint32_t got = pki_x509_get_subject(damaged.get(), &name);
         if (got != PKI_SUCCESS) return got;
         const uint32_t parsed = pki_name_parse(name);
         pki_name_release(&name);
         return parsed;
       },
       PKI_SUCCESS},
  });
}

// A certificate that decodes queues nothing, whatever its key, its signature or the state of its
// extensions (read only when a getter asks): pki_x509_new does not look at an empty queue again
// after a success.
TEST(CallersErrors, DecodedCertificatesQueueNothing) {
  const Bytes rsa = file("keys", "rsa2048.crt.der");
  std::vector<std::pair<std::string, Bytes>> certificates = {
      {"damaged basic constraints", damage_extension(rsa, {0x55, 0x1D, 0x13})},
      {"damaged key identifier", damage_extension(rsa, {0x55, 0x1D, 0x0E})},
      {"damaged authority key identifier", damage_extension(rsa, {0x55, 0x1D, 0x23})},
      {"version 1", file("fuzz", "v1.der")},
      {"expired", file("fuzz", "expired.der")},
  };
  for (const char* key : {"rsa1024", "rsa2048", "rsa4096", "dsa", "ec256", "ec384", "ed25519",
                          "ed448", "rsapss", "rsapss256"}) {
    certificates.emplace_back(key, file("keys", std::string(key) + ".crt.der"));
  }
  // Each pass relies on an empty queue at its start, so that what the peek finds comes from that
  // certificate.
  ERR_clear_error();
  for (const auto& [what, der] : certificates) {
    SCOPED_TRACE(what);
    pki_x509_rec* raw = nullptr;
    ASSERT_EQ(pki_x509_new(nullptr, der.data(), size32(der), &raw), PKI_SUCCESS);
    const CertPtr cert(raw);
    // Peeking leaves the queue alone. The message is built on failure only, and take_queue then
    // empties the queue, so one bad certificate does not fail the ones after it.
    EXPECT_EQ(ERR_peek_error(), 0UL) << describe(take_queue());
  }
}

TEST(CallersErrors, PemBlocks) {
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  // The body is valid base64, so the label is what gets this block refused.
  const std::string refused = "-----BEGIN SOMETHING-----\nAAAA\n-----END SOMETHING-----\n";
  char* label = nullptr;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  auto decode = [&](const std::string& text) {
    const uint32_t got = pki_pem_decode(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                        static_cast<uint32_t>(text.size()), &label, &data, &len);
    // Released and set back to null after each text, so the next round cannot release the same
    // block twice.
    pki_pem_data_release(label);
    pki_pem_data_release(data);
    label = nullptr;
    data = nullptr;
    return got;
  };
  expect_kept({
      {"bad base64", [&] { return decode(bad_base64); }, PKI_ERROR_DECODE},
      {"refused label", [&] { return decode(refused); }, PKI_ERROR_PEM_TYPE},
      {"no block", [&] { return decode("no block here"); }, PKI_ERROR_NOT_FOUND},
  });
}

TEST(CallersErrors, Keys) {
  const Bytes der = file("keys", "rsa2048.crt.der");
  // Made in a lambda called on the spot so that the pointer can be const. It uses EXPECT because
  // gtest's ASSERT macros need a function returning void.
  const CertPtr certificate = [&] {
    pki_x509_rec* raw = nullptr;
    EXPECT_EQ(pki_x509_new(nullptr, der.data(), size32(der), &raw), PKI_SUCCESS);
    return CertPtr(raw);
  }();
  pki_pubkey_rec* raw_pub = nullptr;
  ASSERT_EQ(pki_pubkey_new_by_x509(certificate.get(), &raw_pub), PKI_SUCCESS);
  const PubkeyPtr pub(raw_pub);
  const Bytes other = file("keys", "other2048.p8.der");
  pki_pkcs8key_rec* raw_p8 = nullptr;
  ASSERT_EQ(pki_pkcs8key_new(nullptr, other.data(), size32(other), &raw_p8), PKI_SUCCESS);
  const Pkcs8KeyPtr p8(raw_p8);
  pki_privkey_rec* raw_priv = nullptr;
  ASSERT_EQ(pki_privkey_new_by_pkcs8key(p8.get(), &raw_priv), PKI_SUCCESS);
  const PrivkeyPtr priv(raw_priv);
  const Bytes digest = file("keys", "msg.sha1");
  const Bytes signature = file("keys", "msg.rsa1024.sha1.sig");  // another key's
  // Neither 0 nor 1, so the 0 checked at the end has to come from a call.
  uint8_t result = 9;
  expect_kept({
      {"signature of another key",
       [&] {
         return pki_pubkey_signature_verify(pub.get(), digest.data(), size32(digest), 1,
                                            signature.data(), size32(signature), &result);
       },
       PKI_ERROR_FAILURE},
      {"no pair", [&] { return pki_pubkey_privkey_is_pair(pub.get(), priv.get(), &result); },
       PKI_SUCCESS},
  });
  // The pair check runs last and returns PKI_SUCCESS for keys that do not match: the code says the
  // check ran, `result` holds the answer.
  EXPECT_EQ(result, 0);
}

TEST(CallersErrors, Pkcs8) {
  const Bytes bad_header = file("keys", "rsa2048.p8.badalg.der");
  const Bytes cert = file("keys", "rsa2048.crt.der");
  const Bytes encrypted = file("keys", "rsa2048.aes256.p8");
  // RC4 is a stream cipher without padding, so a wrong password raises no error in the cipher
  // itself and has to show in the decrypted bytes, another path than a block cipher's.
  const Bytes rc4 = file("keys", "rsa2048.pbe-sha1-rc4-128.p8");
  pki_pkcs8key_rec* key = nullptr;
  uint8_t* out = nullptr;
  uint32_t len = 0;
  auto decrypt = [&](const Bytes& der, const char* password) {
    pki_data_rec* raw = nullptr;
    // This step has to succeed even for the certificate of the "not encrypted" row; its
    // PKI_ERROR_DECODE comes from the decryption.
    EXPECT_EQ(pki_pkcs8enckey_new(nullptr, der.data(), size32(der), &raw), PKI_SUCCESS);
    const uint32_t got = pki_pkcs8enckey_decrypt(
        raw, password, static_cast<int32_t>(std::strlen(password)), &out, &len);
    pki_pkcs8key_data_release(out);
    out = nullptr;
    pki_pkcs8enckey_release(&raw);
    return got;
  };
  // OpenSSL's queue is a ring of fixed size in which new errors push out the oldest, so a call
  // that queues many could displace the caller's errors and the mark.
  expect_kept({
      // OpenSSL 3.0's decoders queue more errors for this one than the queue holds.
      {"damaged PrivateKeyInfo header",
       [&] { return pki_pkcs8key_new(nullptr, bad_header.data(), size32(bad_header), &key); },
       PKI_ERROR_DECODE},
      {"damaged header, test only",
       [&] { return pki_pkcs8key_new(nullptr, bad_header.data(), size32(bad_header), nullptr); },
       PKI_ERROR_DECODE},
      {"a certificate", [&] { return pki_pkcs8key_new(nullptr, cert.data(), size32(cert), &key); },
       PKI_ERROR_DECODE},
      {"wrong password", [&] { return decrypt(encrypted, "not the password"); },
       PKI_ERROR_WRONG_PASSWORD},
      {"wrong RC4 password", [&] { return decrypt(rc4, "not the password"); },
       PKI_ERROR_WRONG_PASSWORD},
      {"not encrypted", [&] { return decrypt(cert, "tessra-fixture-pass"); }, PKI_ERROR_DECODE},
  });
  EXPECT_EQ(key, nullptr);
}

TEST(CallersErrors, Pkcs7AndPkcs12) {
  const Bytes p12 = file("pkcs12", "openssl_default.p12");
  // Given the same wrong password as the file above but expected to be too large, so the size is
  // reported ahead of the password.
  const Bytes big = file("pkcs12", "openssl_big.p12");
  const Bytes enveloped = file("codec", "pkcs7/enveloped.der");
  pki_pkcs7dec_rec* p7 = nullptr;
  pki_pkcs12dec_rec* decoder = nullptr;
  uint32_t value = 0;
  auto p7_cert_count = [&](const Bytes& der) {
    const uint32_t made = pki_pkcs7dec_new(nullptr, der.data(), size32(der), &p7);
    // A failure to parse is returned as it is, so the enveloped row's PKI_ERROR_INVALID_OBJECT
    // shows that the message decoded and the count refused it.
    if (made != PKI_SUCCESS) return made;
    const uint32_t got = pki_pkcs7dec_signed_get_cert_count(p7, &value);
    pki_pkcs7dec_release(&p7);
    return got;
  };
  expect_kept({
      {"PKCS#7 garbage", [&] { return pki_pkcs7dec_new(nullptr, kGarbage.data(), 8, &p7); },
       PKI_ERROR_DECODE},
      {"PKCS#7 enveloped, no certificates to count", [&] { return p7_cert_count(enveloped); },
       PKI_ERROR_INVALID_OBJECT},
      {"PKCS#12 wrong password",
       [&] { return pki_pkcs12dec_begin(nullptr, p12.data(), size32(p12), "wrong", 5, &decoder); },
       PKI_ERROR_WRONG_PASSWORD},
      {"PKCS#12 too large",
       [&] { return pki_pkcs12dec_begin(nullptr, big.data(), size32(big), "wrong", 5, &decoder); },
       PKI_ERROR_TOO_LARGE},
      {"PKCS#12 garbage",
       [&] { return pki_pkcs12dec_is_passenc(nullptr, kGarbage.data(), 8, &value); },
       PKI_ERROR_DECODE},
  });
  EXPECT_EQ(decoder, nullptr);
}

TEST(CallersErrors, Validation) {
  const Bytes leaf = file("validate", "leaf2.der");
  TempDir dir;
  pki_validate_rec* raw = nullptr;
  ASSERT_EQ(pki_validate_new(nullptr, 0, &raw), PKI_SUCCESS);
  const tessra::support::ValidatePtr validate(raw);
  uint32_t warnings = 0;
  const std::string missing = dir.file("no such dir");
  // The rows share one validation object and run in order: the refused certificate and the missing
  // directory give the chain in the third row nothing to trust.
  expect_kept({
      {"garbage certificate",
       [&] { return pki_validate_add_cert(validate.get(), 1, kGarbage.data(), 8); },
       PKI_ERROR_FAILURE},
      {"missing directory",
       [&] {
         // The bytes of the char string are passed under the wide character type without
         // conversion. A directory that does not exist is accepted here, while saving a link file
         // into it fails.
         return pki_validate_set_verify_path(validate.get(),
                                             reinterpret_cast<const kal_wchar*>(missing.c_str()),
                                             PKI_VALIDATE_FORMAT_DER);
       },
       PKI_SUCCESS},
      {"untrusted chain",
       [&] { return pki_validate_execute(validate.get(), leaf.data(), size32(leaf), &warnings); },
       PKI_ERROR_FAILURE},
      {"link file in a missing folder",
       [&] {
         return pki_validate_save_link_files(
             0x12345678, reinterpret_cast<const kal_wchar*>(missing.c_str()), "cert", 1);
       },
       PKI_ERROR_LINK_FILE},
  });
}

}  // namespace
