// SPDX-License-Identifier: Apache-2.0
// The PEM codec on texts made by the real openssl tool.

#include <android/log.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "fixtures.h"
#include "handles.h"
#include "log_capture.h"
#include "pki.h"
#include "pki_pem.h"
#include "temp_dir.h"

namespace {

using tessra::test::LogCapture;
using tessra::test::TempDir;
using tessra::test::codec::Bytes;
using tessra::test::codec::der_of_cert;
using tessra::test::codec::in_dir;
using tessra::test::codec::pem_body;
using tessra::test::codec::read_bytes;
using tessra::test::codec::to_bytes;
using tessra::test::codec::to_string;

constexpr char kTraceTag[] = "AGPS_LIB_TRC";
constexpr char kCantFind[] = "pki_pem_decode_by_index() -- can't find cert";

// The PEM family's buffers (pki_pem_data_release is pki_lib_data_release by another name).
using Text = tessra::support::TextPtr;
using Data = tessra::support::DataPtr;

// One decode with every output requested; the buffers are owned here.
struct Decoded {
  uint32_t result;
  Text label;
  Data data;
  uint32_t len;

  // A failed decode has null data and so gives an empty vector instead of reading through the null
  // pointer.
  Bytes bytes() const { return data ? Bytes(data.get(), data.get() + len) : Bytes{}; }
};

// The outputs start as null and zero, so after a decode that stores nothing the owners in the
// result hold null and free nothing. The call is a statement of its own because the pointers must
// be read after it has filled them.
Decoded decode(const std::string& text, uint32_t index) {
  char* label = nullptr;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  const uint32_t result =
      pki_pem_decode_by_index(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                              static_cast<uint32_t>(text.size()), index, &label, &data, &len);
  return {result, Text(label), Data(data), len};
}

// `pem` with characters outside the base64 alphabet in its second body line.
std::string with_damaged_base64(std::string pem) {
  // The begin line of a certificate ends at offset 27, so the search from 30 finds the end of the
  // first body line, at offset 92 for a full line of 64 characters. Five further is the fifth
  // character of the second line. Four characters replace four, so line lengths stay as they were
  // and the alphabet is all that is wrong. The text must have at least two body lines.
  pem.replace(pem.find('\n', 30) + 5, 4, "!*?%");
  return pem;
}

// A certificate block with nothing between its lines.
constexpr const char* kEmptyCertificate =
    "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";

std::string index_trace(uint32_t index) {
  return "pki_pem_decode_by_index(), index : " + std::to_string(index);
}

// Blocks of every kind a client meets, one file each, and the bytes each block holds.
class PemMaterial {
 public:
  // The fixture set "codec/pem", copied: the helpers write the bytes they extract next to it.
  PemMaterial() { tessra::test::copy_fixture_set("codec/pem", dir_.path()); }

  const TempDir& dir() const { return dir_; }
  std::string text(const std::string& file) const {
    return tessra::test::read_file(dir_.file(file));
  }
  // Extracted by the helper and not by the decoder under test, so it can serve as the expected
  // value.
  Bytes body(const std::string& file) const { return pem_body(dir_, file); }

 private:
  TempDir dir_;
};

class PemDecode : public ::testing::Test {
 protected:
  // The fixtures are copied once per suite, not once per test. Tests reach them through the const
  // `m()`, so one test cannot replace the material another relies on.
  static void SetUpTestSuite() { material_ = new PemMaterial; }
  static void TearDownTestSuite() {
    delete material_;
    // The pointer is reset because the derived suite runs the same set-up and tear-down on this
    // one static member.
    material_ = nullptr;
  }
  static const PemMaterial& m() { return *material_; }

 private:
  static PemMaterial* material_;
};

PemMaterial* PemDecode::material_ = nullptr;

TEST_F(PemDecode, EveryBlockOfAMixedTextByIndex) {
  struct Block {
    const char* file;
    const char* label;  // the block's label
    uint32_t result;
  };
  // The row number is the block's index in the text. Refused blocks keep their place in the count:
  // the CRL at 2 and the public key at 3 give the type error, and the traditional key after them
  // is still found at 4.
  const Block kBlocks[] = {
      {"rsa.pem", "CERTIFICATE", PKI_SUCCESS},
      {"rsa.key", "PRIVATE KEY", PKI_SUCCESS},
      {"rsa.crl", "X509 CRL", PKI_ERROR_PEM_TYPE},
      {"rsa_pub.pem", "PUBLIC KEY", PKI_ERROR_PEM_TYPE},
      {"rsa_trad.pem", "RSA PRIVATE KEY", PKI_SUCCESS},
      {"rsa_enc.pem", "RSA PRIVATE KEY", PKI_SUCCESS},
      {"ec.pem", "CERTIFICATE", PKI_SUCCESS},
      {"ec_p8enc.pem", "ENCRYPTED PRIVATE KEY", PKI_SUCCESS},
      {"ec_trusted.pem", "TRUSTED CERTIFICATE", PKI_SUCCESS},
      {"ec_any.pem", "ANY PRIVATE KEY", PKI_SUCCESS},
      {"dsa_trad.pem", "DSA PRIVATE KEY", PKI_SUCCESS},
      {"bundle.p7", "PKCS7", PKI_SUCCESS},
      {"rsa_x509.pem", "X509 CERTIFICATE", PKI_SUCCESS},
  };
  // Text between blocks, as `openssl x509 -text` and hand-made bundles carry it, is skipped.
  std::string text = "# a bundle\r\n";
  for (const Block& block : kBlocks) {
    // Puts a line of prose before each block and an empty line after it, so the decoder has to
    // look for every begin line.
    text += "subject: something\n" + m().text(block.file) + "\n";
  }

  for (uint32_t index = 0; index < std::size(kBlocks); ++index) {
    const Block& block = kBlocks[index];
    SCOPED_TRACE(block.file);
    // A capture per pass keeps the traces of earlier indexes out of the exact comparison below.
    LogCapture log;
    Decoded got = decode(text, index);
    ASSERT_EQ(got.result, block.result);
    // A successful decode logs this one line. A refused label adds a second after it, and the
    // order counts because whole lists are compared.
    std::vector<std::string> traces = {index_trace(index)};
    if (block.result == PKI_SUCCESS) {
      EXPECT_STREQ(got.label.get(), block.label);
      EXPECT_EQ(got.bytes(), m().body(block.file));
    } else {
      EXPECT_EQ(got.label, nullptr);
      EXPECT_EQ(got.data, nullptr);
      traces.push_back(kCantFind);
    }
    EXPECT_EQ(log.texts(kTraceTag), traces);
  }
  // There are 13 blocks, so index 13 is the first one past the end. The largest index must end the
  // same way after the text runs out, without wrapping round to an existing block.
  EXPECT_EQ(decode(text, std::size(kBlocks)).result, PKI_ERROR_NOT_FOUND);
  EXPECT_EQ(decode(text, UINT32_MAX).result, PKI_ERROR_NOT_FOUND);
}

TEST_F(PemDecode, CertificateBytesAreItsDer) {
  const Decoded got = decode(m().text("rsa.pem"), 0);
  ASSERT_EQ(got.result, PKI_SUCCESS);
  EXPECT_EQ(got.bytes(), der_of_cert(m().dir(), "rsa.pem"));
  // The decoded buffer and its length go straight into the certificate constructor, which shows
  // that they need no trimming or conversion. `got` keeps the buffer alive until after the
  // release.
  pki_x509_rec* cert = nullptr;
  ASSERT_EQ(pki_x509_new(nullptr, got.data.get(), got.len, &cert), PKI_SUCCESS);
  pki_x509_release(&cert);
}

TEST_F(PemDecode, DecodeIsTheFirstBlock) {
  // The refused public key comes first and a good certificate second. Decoding reports the refusal
  // and does not move on to the block it could accept.
  const std::string text = m().text("rsa_pub.pem") + m().text("rsa.pem");
  EXPECT_EQ(pki_pem_decode(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()), nullptr, nullptr, nullptr),
            PKI_ERROR_PEM_TYPE);
  const std::string cert = m().text("rsa.pem");
  char* label = nullptr;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(pki_pem_decode(nullptr, reinterpret_cast<const uint8_t*>(cert.data()),
                           static_cast<uint32_t>(cert.size()), &label, &data, &len),
            PKI_SUCCESS);
  // The checks from here to the releases are non-fatal, so a mismatch still reaches the two calls
  // that free the raw pointers.
  EXPECT_STREQ(label, "CERTIFICATE");
  EXPECT_EQ(Bytes(data, data + len), der_of_cert(m().dir(), "rsa.pem"));
  pki_lib_data_release(label);
  pki_lib_data_release(data);
}

TEST_F(PemDecode, EncryptedTraditionalKeyKeepsItsCipherTextWithoutHeaders) {
  const std::string text = m().text("rsa_enc.pem");
  // Both header lines must be in the fixture, otherwise their absence from the decoded bytes would
  // prove nothing.
  ASSERT_NE(text.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  ASSERT_NE(text.find("DEK-Info: AES-128-CBC,"), std::string::npos);
  const Decoded got = decode(text, 0);
  ASSERT_EQ(got.result, PKI_SUCCESS);
  EXPECT_STREQ(got.label.get(), "RSA PRIVATE KEY");
  const Bytes bytes = got.bytes();
  EXPECT_EQ(bytes, m().body("rsa_enc.pem"));
  // AES-CBC works in blocks of 16 bytes, so the cipher text has to be a whole number of them.
  EXPECT_EQ(bytes.size() % 16, 0u) << "AES-CBC cipher text";
  EXPECT_EQ(to_string(bytes).find("Proc-Type"), std::string::npos);
  // Still encrypted: the bytes are no RSA key, unlike those of the clear traditional key.
  const unsigned char* cursor = bytes.data();
  // d2i_PrivateKey advances the pointer it is given when it succeeds, so it gets a separate cursor
  // and not the pointer that owns the bytes.
  EXPECT_EQ(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(bytes.size())),
            nullptr);
  // The expected parse failure leaves errors on OpenSSL's queue; they are dropped before the next
  // decode.
  ERR_clear_error();
  // The counterpart to the check above: the same parse succeeds on the unencrypted key, so the
  // failure came from the encryption and not from the way the key is read.
  const Decoded clear = decode(m().text("rsa_trad.pem"), 0);
  ASSERT_EQ(clear.result, PKI_SUCCESS);
  cursor = clear.data.get();
  EVP_PKEY* rsa = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, clear.len);
  EXPECT_NE(rsa, nullptr);
  // Accepts null, so the check before it need not be fatal.
  EVP_PKEY_free(rsa);
}

TEST_F(PemDecode, RefusedLabelIsNamedOnTheErrorQueue) {
  // Labels are compared whole and case-sensitively: near misses of accepted ones are refused.
  const auto relabelled = [](std::string text, const std::string& label) {
    // Changes the begin and the end line alike, so the block stays well formed and its label is
    // the sole reason to refuse it. For CERTIFICATE the label starts at offset 11 and the closing
    // dashes at 22, so 11 characters are replaced by a label of any length.
    for (const char* line : {"-----BEGIN ", "-----END "}) {
      const size_t start = text.find(line) + std::strlen(line);
      text.replace(start, text.find("-----", start) - start, label);
    }
    return text;
  };
  const std::string cert = m().text("rsa.pem");
  struct Case {
    const char* name;
    std::string text;
    const char* note;
  };
  // The last row ends in PRIVATE KEY, which is an accepted label by itself; matching the tail must
  // not be enough.
  const Case kCases[] = {
      {"CRL", m().text("rsa.crl"), "name=X509 CRL"},
      {"public key", m().text("rsa_pub.pem"), "name=PUBLIC KEY"},
      {"lower case", relabelled(cert, "Certificate"), "name=Certificate"},
      {"longer label", relabelled(cert, "CERTIFICATE PAIR"), "name=CERTIFICATE PAIR"},
      {"shorter label", relabelled(cert, "CERTIFICAT"), "name=CERTIFICAT"},
      {"key label tail", relabelled(cert, "EC PRIVATE KEY"), "name=EC PRIVATE KEY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The queue must be empty here, because the checks below take its oldest entry to be the one
    // this decode raised.
    ERR_clear_error();
    LogCapture log;
    const Decoded got = decode(c.text, 0);
    EXPECT_EQ(got.result, PKI_ERROR_PEM_TYPE);
    EXPECT_EQ(got.label, nullptr);
    EXPECT_EQ(got.data, nullptr);
    EXPECT_TRUE(log.contains(kTraceTag, ANDROID_LOG_VERBOSE, kCantFind)) << log.dump();
    const char* data = nullptr;
    int flags = 0;
    // Takes the oldest entry off the queue together with its note. The note belongs to the queue
    // and is not freed here; the flag tells that it is text and may be compared as a string.
    const unsigned long error = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    EXPECT_NE(error, 0u);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE((flags & ERR_TXT_STRING) != 0);
    EXPECT_STREQ(data, c.note);
    // One refusal leaves exactly one entry, so nothing may follow the one just taken.
    EXPECT_EQ(ERR_get_error(), 0u);
  }
}

TEST_F(PemDecode, OutputsNotAskedForAreReleased) {
  // Run under the leak checkers: whatever is not handed out must be freed.
  const std::string text = m().text("rsa.key");
  const Bytes body = m().body("rsa.key");
  // The three bits stand for label, data and length, so 0 to 7 covers every combination: with mask
  // 5 the label and the length are asked for and the data is not.
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    char* label = nullptr;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(pki_pem_decode_by_index(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<uint32_t>(text.size()), 0,
                                      (mask & 1) ? &label : nullptr, (mask & 2) ? &data : nullptr,
                                      (mask & 4) ? &len : nullptr),
              PKI_SUCCESS);
    if (mask & 1) {
      EXPECT_STREQ(label, "PRIVATE KEY");
    }
    if (mask & 2) {
      // Uses the known body size, since `len` stays 0 in the passes that do not ask for it.
      EXPECT_EQ(Bytes(data, data + body.size()), body);
    }
    EXPECT_EQ(len, (mask & 4) ? body.size() : 0u);
    // In the passes that left an output out its pointer is still null, so the release has to
    // accept null as well.
    pki_pem_data_release(label);
    pki_pem_data_release(data);
  }
}

TEST_F(PemDecode, BadTextsGiveTheirCodesAndStoreNothing) {
  const std::string cert = m().text("rsa.pem");
  const std::string damaged = with_damaged_base64(cert);
  const std::string no_end = cert.substr(0, cert.find("-----END"));
  std::string bad_end = cert;
  // The replacement has the same 15 characters' length, so the block is intact but for one letter
  // in which the two labels differ.
  bad_end.replace(bad_end.find("END CERTIFICATE"), 15, "END CERTIFICATX");
  const std::string empty_body = kEmptyCertificate;

  struct Case {
    const char* name;
    std::string text;
    uint32_t index;
    uint32_t result;
  };
  // Blocks are read in order up to the one asked for. Damage before that block therefore spoils
  // the answer even though the requested block is good, while damage after it goes unnoticed. An
  // empty body is a decode error and not a block of zero bytes.
  const Case kCases[] = {
      {"no text at all", "", 0, PKI_ERROR_INVALID_ARG},
      {"text without a block", "just some words\nand lines\n", 0, PKI_ERROR_NOT_FOUND},
      {"begin line only in prose", "see -----BEGIN CERTIFICATE- for details\n", 0,
       PKI_ERROR_NOT_FOUND},
      {"one block, second asked for", cert, 1, PKI_ERROR_NOT_FOUND},
      {"damaged base64", damaged, 0, PKI_ERROR_DECODE},
      {"missing end line", no_end, 0, PKI_ERROR_DECODE},
      {"end line of another label", bad_end, 0, PKI_ERROR_DECODE},
      {"empty body", empty_body, 0, PKI_ERROR_DECODE},
      {"damaged block before the one asked for", damaged + cert, 1, PKI_ERROR_DECODE},
      {"good block before a damaged one", cert + damaged, 0, PKI_SUCCESS},
      {"damaged block after the good ones", cert + cert + damaged, 2, PKI_ERROR_DECODE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Marker values that are compared but not followed. A failing decode must leave all three as
    // they are, so a caller cannot rely on its outputs being reset to null.
    char* label = reinterpret_cast<char*>(0x1);
    uint8_t* data = reinterpret_cast<uint8_t*>(0x2);
    uint32_t len = 77;
    const uint32_t result =
        pki_pem_decode_by_index(nullptr, reinterpret_cast<const uint8_t*>(c.text.data()),
                                static_cast<uint32_t>(c.text.size()), c.index, &label, &data, &len);
    EXPECT_EQ(result, c.result);
    // Success replaced the markers with real buffers, which are freed here; the checks after this
    // branch apply to failures.
    if (result == PKI_SUCCESS) {
      pki_pem_data_release(label);
      pki_pem_data_release(data);
      continue;
    }
    EXPECT_EQ(label, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(data, reinterpret_cast<uint8_t*>(0x2));
    EXPECT_EQ(len, 77u);
  }
  EXPECT_EQ(pki_pem_decode_by_index(nullptr, nullptr, 10, 0, nullptr, nullptr, nullptr),
            PKI_ERROR_INVALID_ARG);
  // The failing cases may leave errors behind, which are removed before another test uses the
  // queue.
  ERR_clear_error();
}

TEST_F(PemDecode, EarlierErrorsOnTheQueueDoNotChangeTheAnswer) {
  const std::string cert = m().text("rsa.pem");
  const std::string damaged = with_damaged_base64(cert);
  const std::string empty_body = kEmptyCertificate;
  struct Case {
    const char* name;
    std::string text;
    uint32_t index;
    uint32_t result;
  };
  const Case kCases[] = {
      {"damaged block", damaged, 0, PKI_ERROR_DECODE},
      {"empty body", empty_body, 0, PKI_ERROR_DECODE},
      {"no further block", cert, 1, PKI_ERROR_NOT_FOUND},
      {"good block", cert, 0, PKI_SUCCESS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An earlier failure of some other call, which nobody took off the queue.
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    // OpenSSL raises "no start line" when a text has no further block. A decoder that judged by an
    // old entry would take the damaged block for the end of the text and answer not found.
    EXPECT_EQ(decode(c.text, c.index).result, c.result);
    ERR_clear_error();
    // The opposite mix-up: with an old base64 error queued, asking for the block after the last
    // one must still give not found, not a decode error.
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE);
    EXPECT_EQ(decode(c.text, c.index).result, c.result);
    ERR_clear_error();
  }
}

TEST_F(PemDecode, ErrorsTheCallerQueuedStayQueued) {
  const std::string cert = m().text("rsa.pem");
  const std::string damaged = with_damaged_base64(cert);
  const std::string empty_body = kEmptyCertificate;
  struct Case {
    const char* name;
    std::string text;
    uint32_t index;
    uint32_t result;
    int after_lib;      // library of the decoder's error after the caller's, 0 for none
    const char* after;  // its note, nullptr for none
  };
  // A damaged block and a refused label each add one entry of the PEM library. The empty body
  // gives the decode code without adding any, and running out of blocks adds none because that is
  // an ordinary end.
  const Case kCases[] = {
      {"good block", cert, 0, PKI_SUCCESS, 0, nullptr},
      {"no further block", cert, 1, PKI_ERROR_NOT_FOUND, 0, nullptr},
      {"damaged block", damaged, 0, PKI_ERROR_DECODE, ERR_LIB_PEM, nullptr},
      {"empty body", empty_body, 0, PKI_ERROR_DECODE, 0, nullptr},
      {"refused label", m().text("rsa_pub.pem"), 0, PKI_ERROR_PEM_TYPE, ERR_LIB_PEM,
       "name=PUBLIC KEY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    // Two failures of the caller's own, the newest with a note.
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ERR_raise_data(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "caller's %s", "note");
    EXPECT_EQ(decode(c.text, c.index).result, c.result);

    // The queue gives its oldest entry first, so the caller's two errors must come out before
    // anything the decoder added, in the order they were raised.
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), PEM_R_NO_START_LINE);
    const char* data = nullptr;
    int flags = 0;
    const unsigned long caller = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    EXPECT_EQ(ERR_GET_LIB(caller), ERR_LIB_X509);
    EXPECT_EQ(ERR_GET_REASON(caller), X509_R_CERT_ALREADY_IN_HASH_TABLE);
    // The note is checked as well as the code, since an entry put back by code alone would have
    // lost it.
    EXPECT_STREQ((flags & ERR_TXT_STRING) != 0 ? data : "", "caller's note");

    data = nullptr;
    flags = 0;
    const unsigned long after = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    // An empty queue gives error 0, whose library is also 0, so the rows that expect nothing
    // further need no branch of their own.
    EXPECT_EQ(ERR_GET_LIB(after), c.after_lib);
    // For the damaged block the library is checked but its note is not, because the row has none
    // to compare.
    if (c.after != nullptr) {
      EXPECT_STREQ((flags & ERR_TXT_STRING) != 0 ? data : "", c.after);
    }
    EXPECT_EQ(ERR_get_error(), 0u) << "nothing else, no probe or mark left behind";
  }
}

TEST_F(PemDecode, EndOfBlocksLeavesNoErrorQueued) {
  const std::string cert = m().text("rsa.pem");
  ERR_clear_error();
  EXPECT_EQ(decode(cert, 1).result, PKI_ERROR_NOT_FOUND);
  // The library reports the end of the text as an error of its own, which the decoder has to take
  // back. Peeking leaves the entry in place, so a leftover would also fail the second check below.
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(decode(cert, 0).result, PKI_SUCCESS);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A separate suite on the same fixture. GoogleTest runs the inherited set-up and tear-down for it
// too, so it gets its own fresh copy of the material after the other suite's copy has been
// deleted, or before that one is made.
class PemEncode : public PemDecode {};

TEST_F(PemEncode, RoundTripUnderAnyLabel) {
  const Bytes cert_der = der_of_cert(m().dir(), "rsa.pem");
  struct Case {
    const char* label;
    Bytes der;
    uint32_t decoded;  // what decoding the text gives
  };
  // The contents need not be real keys or certificates, as neither direction looks inside the
  // bytes: a single 0x30 passes as a private key. The encoder takes any label, whereas the decoder
  // refuses those outside its list, hence the last two results. The sizes sit around the line
  // limit: 47 and 48 bytes both give 64 characters, 49 bytes give 68.
  const Case kCases[] = {
      {"CERTIFICATE", cert_der, PKI_SUCCESS},
      {"PRIVATE KEY", Bytes(1, 0x30), PKI_SUCCESS},
      {"PKCS7", Bytes(48, 0xA5), PKI_SUCCESS},  // exactly one base64 line
      {"RSA PRIVATE KEY", Bytes(49, 0x00), PKI_SUCCESS},
      {"X509 CRL", Bytes(47, 0xFF), PKI_ERROR_PEM_TYPE},
      {"MY OWN LABEL", Bytes(300, 0x42), PKI_ERROR_PEM_TYPE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    uint8_t* pem = nullptr;
    uint32_t pem_len = 0;
    ASSERT_EQ(pki_pem_encode(nullptr, c.label, c.der.data(), static_cast<uint32_t>(c.der.size()),
                             &pem, &pem_len),
              PKI_SUCCESS);
    EXPECT_EQ(log.texts(kTraceTag), std::vector<std::string>{"pki_pem_encode()"});
    // Built from the reported length, so the check does not depend on a terminator after the text.
    // The buffer can then be freed at once.
    const std::string text(reinterpret_cast<char*>(pem), pem_len);
    pki_pem_data_release(pem);

    const std::string begin = std::string("-----BEGIN ") + c.label + "-----\n";
    const std::string end = std::string("-----END ") + c.label + "-----\n";
    // Fatal because the body length below is an unsigned subtraction, which would wrap round for a
    // shorter text.
    ASSERT_GT(text.size(), begin.size() + end.size());
    EXPECT_EQ(text.substr(0, begin.size()), begin);
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    const std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
    // Base64 in lines of 64 characters, only the last one shorter, each ended by a line feed.
    const size_t base64_len = (c.der.size() + 2) / 3 * 4;
    // Only the layout is compared, with every character but the line feed turned into x. For 49
    // bytes the length is 17 * 4 = 68, so the loop adds a line of 64 and a line of 4; for 48 bytes
    // it adds one line of 64 and no empty line after it.
    std::string expected_shape;
    for (size_t done = 0; done < base64_len; done += 64) {
      expected_shape += std::string(std::min<size_t>(64, base64_len - done), 'x') + "\n";
    }
    std::string shape = body;
    for (char& ch : shape) {
      if (ch != '\n') ch = 'x';
    }
    EXPECT_EQ(shape, expected_shape);
    // The real tool reads the text back to the same bytes.
    const std::string file = std::string("encoded_") + std::to_string(c.der.size()) + ".pem";
    // A directory per case, since the helper writes the bytes it extracts next to the text.
    tessra::test::TempDir out;
    out.write(file, text);
    EXPECT_EQ(pem_body(out, file), c.der);

    Decoded back = decode(text, 0);
    EXPECT_EQ(back.result, c.decoded);
    if (c.decoded == PKI_SUCCESS) {
      EXPECT_STREQ(back.label.get(), c.label);
      EXPECT_EQ(back.bytes(), c.der);
    }
    // The refused labels leave an entry on the error queue, which must not reach the next case.
    ERR_clear_error();
  }
}

TEST_F(PemEncode, EncodedCertificateReadsBackWithOpenssl) {
  const Bytes der = der_of_cert(m().dir(), "ec.pem");
  uint8_t* pem = nullptr;
  uint32_t pem_len = 0;
  ASSERT_EQ(pki_pem_encode(nullptr, "CERTIFICATE", der.data(), static_cast<uint32_t>(der.size()),
                           &pem, &pem_len),
            PKI_SUCCESS);
  // The text goes into a file because the comparison that follows has openssl read it, and it gets
  // its own directory so that the shared fixtures stay untouched.
  TempDir out;
  out.write("ours.pem", std::string(reinterpret_cast<char*>(pem), pem_len));
  pki_pem_data_release(pem);
  // openssl writes the same text for the same certificate.
  EXPECT_EQ(tessra::test::read_file(out.file("ours.pem")), m().text("ec.pem"));
  // Beyond equal text, the bytes openssl reads from our file must be those that went in.
  EXPECT_EQ(der_of_cert(out, "ours.pem"), der);
}

TEST_F(PemEncode, OutputsAreOptional) {
  const Bytes der(100, 0x11);
  uint32_t full_len = 0;
  uint8_t* pem = nullptr;
  // The length from a call with both outputs is the yardstick for the next one, which asks for the
  // length without the text and must report the same number.
  ASSERT_EQ(pki_pem_encode(nullptr, "DATA", der.data(), 100, &pem, &full_len), PKI_SUCCESS);
  pki_pem_data_release(pem);
  uint32_t len = 0;
  EXPECT_EQ(pki_pem_encode(nullptr, "DATA", der.data(), 100, nullptr, &len), PKI_SUCCESS);
  EXPECT_EQ(len, full_len);
  pem = nullptr;
  EXPECT_EQ(pki_pem_encode(nullptr, "DATA", der.data(), 100, &pem, nullptr), PKI_SUCCESS);
  EXPECT_NE(pem, nullptr);
  pki_pem_data_release(pem);
  // Asking for neither output is still a success, unlike `pki_name_get_der`, which refuses such a
  // call.
  EXPECT_EQ(pki_pem_encode(nullptr, "DATA", der.data(), 100, nullptr, nullptr), PKI_SUCCESS);
}

TEST_F(PemEncode, MissingInputGivesInvalidArgumentAndStoresNothing) {
  const uint8_t byte = 0x30;
  struct Case {
    const char* name;
    const char* label;
    const uint8_t* der;
    uint32_t len;
  };
  // Each row lacks one input and has the others in order, so each check has to work by itself: a
  // length without bytes, bytes without a length, and bytes without a label.
  const Case kCases[] = {
      {"no bytes", "CERTIFICATE", nullptr, 1},
      {"zero length", "CERTIFICATE", &byte, 0},
      {"no label", nullptr, &byte, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The marker address is compared and not followed or freed, so a pointer or length stored
    // before the inputs were checked would show up below.
    uint8_t* pem = reinterpret_cast<uint8_t*>(0x1);
    uint32_t len = 77;
    EXPECT_EQ(pki_pem_encode(nullptr, c.label, c.der, c.len, &pem, &len), PKI_ERROR_INVALID_ARG);
    EXPECT_EQ(pem, reinterpret_cast<uint8_t*>(0x1));
    EXPECT_EQ(len, 77u);
  }
}

}  // namespace
