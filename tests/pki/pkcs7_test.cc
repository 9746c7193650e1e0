// SPDX-License-Identifier: Apache-2.0
// PKCS#7 decoding of messages made by the real openssl tool.

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "fixtures.h"
#include "handles.h"
#include "pki.h"
#include "pki_fixtures.h"
#include "pki_pem.h"
#include "pki_pkcs7.h"
#include "shell.h"
#include "temp_dir.h"

namespace {

using tessra::test::TempDir;
using tessra::test::codec::Bytes;
using tessra::test::codec::der_of_cert;
using tessra::test::codec::in_dir;
using tessra::test::codec::read_bytes;

using Decoder = tessra::support::Pkcs7DecoderPtr;
using Cert = tessra::support::X509Ptr;

// Gives out whatever the call stored. The local pointer starts as null, so a refused input leaves
// out empty, and a decoder that out held before is released by the reset.
uint32_t make_decoder(const Bytes& der, Decoder& out) {
  pki_pkcs7dec_rec* decoder = nullptr;
  const uint32_t result =
      pki_pkcs7dec_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &decoder);
  out.reset(decoder);
  return result;
}

// Copies the bytes out of the certificate, so the result stays usable after the certificate is
// released. If the call stores no pointer, the failed expectation is joined by an empty result,
// not a read through null.
Bytes der_of(pki_x509_rec* cert) {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(pki_x509_get_der(cert, &data, &len), PKI_SUCCESS);
  return data != nullptr ? Bytes(data, data + len) : Bytes{};
}

// Certificates and messages of every content type; the messages are DER files.
class Pkcs7Material {
 public:
  // The fixture set "codec/pkcs7", copied: sized_message and the helpers write next to it.
  Pkcs7Material() { tessra::test::copy_fixture_set("codec/pkcs7", dir_.path()); }

  const TempDir& dir() const { return dir_; }
  Bytes der(const std::string& file) const { return read_bytes(dir_.file(file)); }
  // The expected side of the comparisons: the stem "one" reads one.pem in the copied set and gives
  // its DER form, to be matched against what der_of returns for a decoded certificate.
  Bytes cert(const std::string& stem) const { return der_of_cert(dir_, stem + ".pem"); }

  // sized_message writes a certificates-only message of exactly `size` bytes (the three
  // certificates and one whose comment extension is grown to fit, made with the fixture
  // generator's dates) and returns its bytes.
  Bytes sized_message(size_t size) const {
    using tessra::test::pki::factory;
    // Only a first guess; each pass measures the real message and corrects the comment by the
    // difference. For a target of 10240, a first message of 4000 bytes would lengthen the comment
    // by 6240, to 7240. Further passes absorb any change in the size of the rest, and six of them
    // are the limit.
    long comment = 1000;
    for (int attempt = 0; attempt < 6; ++attempt) {
      tessra::test::pki::CertParams padded;
      padded.name = "padded";
      padded.subject = "/CN=Padded";
      padded.extensions = "nsComment=" + std::string(static_cast<size_t>(comment), 'p');
      factory().make(padded);
      // The certificate is copied next to the fixtures as padded.pem so that cert("padded") can
      // read it later. It is appended after the three others, which makes it the last one in the
      // message, at index 3.
      in_dir(dir_, "cp " + tessra::test::shell_quote(factory().pem("padded")) +
                       " padded.pem && cat three_certs.pem padded.pem > padded_certs.pem && "
                       "openssl crl2pkcs7 -nocrl -certfile padded_certs.pem -outform DER -out "
                       "sized.der");
      const Bytes message = der("sized.der");
      if (message.size() == size) return message;
      // Both sizes become signed before the subtraction, so a message that came out too long gives
      // a negative step and shortens the comment.
      comment += static_cast<long>(size) - static_cast<long>(message.size());
    }
    // This does not stop the test. The empty result differs from any requested size above zero, so
    // the caller has to assert the size before using the bytes.
    ADD_FAILURE() << "no message of " << size << " bytes";
    return {};
  }

 private:
  TempDir dir_;
};

// All tests of the suite share one copy of the material, made before the first test and deleted
// after the last. m() is valid only between those two points, and files written by sized_message
// stay visible to tests that run later.
class Pkcs7 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { material_ = new Pkcs7Material; }
  static void TearDownTestSuite() {
    delete material_;
    // Reset so that no stale pointer remains if the suite is set up again in the same process, as
    // with a repeated run.
    material_ = nullptr;
  }
  static const Pkcs7Material& m() { return *material_; }

 private:
  static Pkcs7Material* material_;
};

Pkcs7Material* Pkcs7::material_ = nullptr;

TEST_F(Pkcs7, CertificatesOnlyMessagesHandOutTheirCertificatesInOrder) {
  struct Case {
    const char* file;
    std::vector<std::string> certs;  // stems, in the order of the message's set
    uint32_t past_the_end;           // what an index past the last certificate gives
  };
  const Case kCases[] = {
      {"certs_absent.der", {}, PKI_ERROR_INVALID_OBJECT},  // no certificate set at all
      {"certs_0.der", {}, PKI_ERROR_INVALID_ARG},          // an empty set
      {"certs_1.der", {"one"}, PKI_ERROR_INVALID_ARG},
      {"certs_3.der", {"one", "two", "three"}, PKI_ERROR_INVALID_ARG},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    Decoder decoder;
    ASSERT_EQ(make_decoder(m().der(c.file), decoder), PKI_SUCCESS);
    uint32_t type = 99;
    EXPECT_EQ(pki_pkcs7dec_get_content_type(decoder.get(), &type), PKI_SUCCESS);
    EXPECT_EQ(type, PKI_PKCS7_SIGNED);
    uint32_t count = 99;
    // Both checks are fatal because the loop below uses the count to index c.certs.
    ASSERT_EQ(pki_pkcs7dec_signed_get_cert_count(decoder.get(), &count), PKI_SUCCESS);
    ASSERT_EQ(count, c.certs.size());
    for (uint32_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      pki_x509_rec* cert = nullptr;
      ASSERT_EQ(pki_pkcs7dec_signed_get_cert_by_index(decoder.get(), i, &cert), PKI_SUCCESS);
      // Takes ownership right after the fatal check, so the certificate is released at the end of
      // each pass even if the comparison fails.
      Cert owned(cert);
      EXPECT_EQ(der_of(cert), m().cert(c.certs[i]));
    }
    // A marker address that is never dereferenced. Finding it unchanged after both refused calls
    // shows that a failure stores nothing, not even null.
    pki_x509_rec* cert = reinterpret_cast<pki_x509_rec*>(0x1);
    EXPECT_EQ(pki_pkcs7dec_signed_get_cert_by_index(decoder.get(), count, &cert), c.past_the_end);
    // The largest index would turn into -1 if it were narrowed to a signed int, so it must be
    // refused just like the index right after the last certificate.
    EXPECT_EQ(pki_pkcs7dec_signed_get_cert_by_index(decoder.get(), UINT32_MAX, &cert),
              c.past_the_end);
    EXPECT_EQ(cert, reinterpret_cast<pki_x509_rec*>(0x1));
    EXPECT_EQ(pki_pkcs7dec_signed_get_cert_count(decoder.get(), nullptr), PKI_SUCCESS);
  }
}

TEST_F(Pkcs7, ContentTypes) {
  struct Case {
    const char* file;
    uint32_t result;
    uint32_t type;
  };
  const Case kCases[] = {
      {"data.der", PKI_SUCCESS, PKI_PKCS7_DATA},
      {"signed.der", PKI_SUCCESS, PKI_PKCS7_SIGNED},
      {"encrypted.der", PKI_SUCCESS, PKI_PKCS7_ENCRYPTED},
      {"enveloped.der", PKI_SUCCESS, PKI_PKCS7_ENVELOPED},
      {"signed_enveloped.der", PKI_SUCCESS, PKI_PKCS7_SIGNED_AND_ENVELOPED},
      {"digested.der", PKI_SUCCESS, PKI_PKCS7_DIGESTED},
      {"foreign.der", PKI_ERROR_DECODE, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    Decoder decoder;
    // Creating the decoder succeeds even for foreign.der; its unknown content type is reported
    // only when the type is asked for.
    ASSERT_EQ(make_decoder(m().der(c.file), decoder), PKI_SUCCESS);
    uint32_t type = 99;
    EXPECT_EQ(pki_pkcs7dec_get_content_type(decoder.get(), &type), c.result);
    EXPECT_EQ(type, c.result == PKI_SUCCESS ? c.type : 99u);
    // With no place for the answer the call succeeds for every row, including the foreign type
    // that fails one call earlier.
    EXPECT_EQ(pki_pkcs7dec_get_content_type(decoder.get(), nullptr), PKI_SUCCESS);
    if (c.type == PKI_PKCS7_SIGNED) continue;
    // Only signed data has certificates to ask for.
    uint32_t count = 99;
    EXPECT_EQ(pki_pkcs7dec_signed_get_cert_count(decoder.get(), &count), PKI_ERROR_INVALID_OBJECT);
    EXPECT_EQ(count, 99u);
    pki_x509_rec* cert = nullptr;
    EXPECT_EQ(pki_pkcs7dec_signed_get_cert_by_index(decoder.get(), 0, &cert),
              PKI_ERROR_INVALID_OBJECT);
    EXPECT_EQ(cert, nullptr);
  }
}

TEST_F(Pkcs7, SignedMessageCarriesItsSigner) {
  Decoder decoder;
  ASSERT_EQ(make_decoder(m().der("signed.der"), decoder), PKI_SUCCESS);
  uint32_t count = 0;
  ASSERT_EQ(pki_pkcs7dec_signed_get_cert_count(decoder.get(), &count), PKI_SUCCESS);
  ASSERT_EQ(count, 1u);
  pki_x509_rec* cert = nullptr;
  ASSERT_EQ(pki_pkcs7dec_signed_get_cert_by_index(decoder.get(), 0, &cert), PKI_SUCCESS);
  Cert owned(cert);
  EXPECT_EQ(der_of(cert), m().cert("two"));
}

TEST_F(Pkcs7, SignedDataTypeWithoutContent) {
  // The content of a message is optional in its encoding; such a message has no certificates.
  Decoder decoder;
  ASSERT_EQ(make_decoder(m().der("bare_signed.der"), decoder), PKI_SUCCESS);
  uint32_t type = 99;
  EXPECT_EQ(pki_pkcs7dec_get_content_type(decoder.get(), &type), PKI_SUCCESS);
  EXPECT_EQ(type, PKI_PKCS7_SIGNED);
  uint32_t count = 99;
  // A count of zero is a success here, yet index 0 gives the invalid-object code and not the
  // invalid-argument one. That is the same pair of answers as for certs_absent.der, and differs
  // from a message with an empty set.
  EXPECT_EQ(pki_pkcs7dec_signed_get_cert_count(decoder.get(), &count), PKI_SUCCESS);
  EXPECT_EQ(count, 0u);
  pki_x509_rec* cert = nullptr;
  EXPECT_EQ(pki_pkcs7dec_signed_get_cert_by_index(decoder.get(), 0, &cert),
            PKI_ERROR_INVALID_OBJECT);
  EXPECT_EQ(cert, nullptr);
}

TEST_F(Pkcs7, CertificatesOutliveTheDecoder) {
  Decoder decoder;
  ASSERT_EQ(make_decoder(m().der("certs_3.der"), decoder), PKI_SUCCESS);
  std::vector<Cert> certs;
  for (uint32_t i = 0; i < 3; ++i) {
    pki_x509_rec* cert = nullptr;
    ASSERT_EQ(pki_pkcs7dec_signed_get_cert_by_index(decoder.get(), i, &cert), PKI_SUCCESS);
    // Each certificate gets its owner before the next fatal check, so leaving the loop early leaks
    // none of them.
    certs.emplace_back(cert);
  }
  // The owner has to give the pointer up first; otherwise it would release the same decoder again
  // at the end of the test.
  pki_pkcs7dec_rec* raw = decoder.release();
  pki_pkcs7dec_release(&raw);
  EXPECT_EQ(raw, nullptr);
  const char* stems[] = {"one", "two", "three"};
  for (size_t i = 0; i < certs.size(); ++i) {
    SCOPED_TRACE(stems[i]);
    // Both the encoding and the fingerprint are read after the decoder is gone, so a certificate
    // that merely borrowed from the message would fail here.
    EXPECT_EQ(der_of(certs[i].get()), m().cert(stems[i]));
    uint8_t digest[20] = {};
    EXPECT_EQ(pki_x509_get_fingerprint_sha1(certs[i].get(), digest), PKI_SUCCESS);
  }
}

TEST_F(Pkcs7, PemBlockOfAMessage) {
  // A bundle that came as PEM text: the PKCS7 block's bytes are the DER message.
  const std::string text = tessra::test::read_file(m().dir().file("certs_3.p7"));
  char* label = nullptr;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(pki_pem_decode(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()), &label, &data, &len),
            PKI_SUCCESS);
  EXPECT_STREQ(label, "PKCS7");
  pki_pem_data_release(label);
  pki_pkcs7dec_rec* decoder = nullptr;
  // Not a fatal check, so the PEM data below is released even if decoding fails. The later calls
  // then get a null decoder, which they answer with an error code.
  EXPECT_EQ(pki_pkcs7dec_new(nullptr, data, len, &decoder), PKI_SUCCESS);
  // The input is freed before the certificates are counted: the decoder must not depend on the
  // caller's buffer once it has been made.
  pki_pem_data_release(data);
  uint32_t count = 0;
  EXPECT_EQ(pki_pkcs7dec_signed_get_cert_count(decoder, &count), PKI_SUCCESS);
  EXPECT_EQ(count, 3u);
  pki_pkcs7dec_release(&decoder);
}

TEST_F(Pkcs7, InputsUpTo10240BytesAreDecoded) {
  const Bytes exact = m().sized_message(PKI_MAX_CONTAINER_LEN);
  ASSERT_EQ(exact.size(), 10240u);
  Decoder decoder;
  ASSERT_EQ(make_decoder(exact, decoder), PKI_SUCCESS);
  uint32_t count = 0;
  EXPECT_EQ(pki_pkcs7dec_signed_get_cert_count(decoder.get(), &count), PKI_SUCCESS);
  // The three fixture certificates plus the padded one.
  EXPECT_EQ(count, 4u);
  pki_x509_rec* cert = nullptr;
  ASSERT_EQ(pki_pkcs7dec_signed_get_cert_by_index(decoder.get(), 3, &cert), PKI_SUCCESS);
  Cert owned(cert);
  EXPECT_EQ(der_of(cert), m().cert("padded"));

  // One byte more is refused before anything is decoded, whatever the bytes are.
  Bytes longer = exact;
  longer.push_back(0);
  const Bytes zeros(10241, 0);
  // One input starts with a valid message and the other is all zeros; the same code for both shows
  // that the size is judged before the content. The cast gives both list elements one pointer
  // type.
  for (const Bytes* input : {static_cast<const Bytes*>(&longer), &zeros}) {
    pki_pkcs7dec_rec* out = reinterpret_cast<pki_pkcs7dec_rec*>(0x1);
    EXPECT_EQ(pki_pkcs7dec_new(nullptr, input->data(), 10241, &out), PKI_ERROR_TOO_LARGE);
    EXPECT_EQ(out, reinterpret_cast<pki_pkcs7dec_rec*>(0x1));
  }
  // The claimed length is far larger than the buffer, so the call must refuse it without reading
  // the bytes. A missing output address does not change the code.
  EXPECT_EQ(pki_pkcs7dec_new(nullptr, zeros.data(), UINT32_MAX, nullptr), PKI_ERROR_TOO_LARGE);
}

TEST_F(Pkcs7, BadInputsGiveTheirCodesAndLeaveNoDecoder) {
  const Bytes message = m().der("certs_3.der");
  const Bytes truncated(message.begin(), message.begin() + message.size() / 2);
  const Bytes garbage = tessra::test::codec::to_bytes("this is not a PKCS#7 message at all");
  // A lone DER SEQUENCE tag with no length after it. The zero-length row uses the same address, so
  // there only the length is wrong.
  const uint8_t byte = 0x30;
  struct Case {
    const char* name;
    const uint8_t* der;
    uint32_t len;
    uint32_t result;
  };
  // The rows below keep raw pointers into this buffer and the ones above, so all of them must live
  // until the loop ends.
  const Bytes cert = m().cert("one");
  const Case kCases[] = {
      {"no bytes", nullptr, 10, PKI_ERROR_INVALID_ARG},
      {"zero length", &byte, 0, PKI_ERROR_INVALID_ARG},
      {"text", garbage.data(), static_cast<uint32_t>(garbage.size()), PKI_ERROR_DECODE},
      {"truncated message", truncated.data(), static_cast<uint32_t>(truncated.size()),
       PKI_ERROR_DECODE},
      {"a certificate", cert.data(), static_cast<uint32_t>(cert.size()), PKI_ERROR_DECODE},
      {"one byte", &byte, 1, PKI_ERROR_DECODE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pki_pkcs7dec_rec* out = reinterpret_cast<pki_pkcs7dec_rec*>(0x1);
    EXPECT_EQ(pki_pkcs7dec_new(nullptr, c.der, c.len, &out), c.result);
    EXPECT_EQ(out, reinterpret_cast<pki_pkcs7dec_rec*>(0x1));
    // Without an output address the input is still examined and gives the same code.
    EXPECT_EQ(pki_pkcs7dec_new(nullptr, c.der, c.len, nullptr), c.result);
  }
  // Only a test of the bytes: nothing is kept.
  EXPECT_EQ(
      pki_pkcs7dec_new(nullptr, message.data(), static_cast<uint32_t>(message.size()), nullptr),
      PKI_SUCCESS);
  // OpenSSL's error queue belongs to the thread and outlasts the test, so entries from the refused
  // inputs must not reach later tests.
  ERR_clear_error();
}

TEST_F(Pkcs7, InvalidDecoders) {
  // A record whose message pointer is null. It lives on the stack and is never passed to release.
  pki_pkcs7dec_rec empty = {nullptr};
  for (pki_pkcs7dec_rec* decoder : {static_cast<pki_pkcs7dec_rec*>(nullptr), &empty}) {
    SCOPED_TRACE(decoder == nullptr ? "null decoder" : "decoder without a message");
    uint32_t value = 99;
    EXPECT_EQ(pki_pkcs7dec_get_content_type(decoder, &value), PKI_ERROR_INVALID_OBJECT);
    // The decoder is checked before the output address: a null address gives success on a valid
    // decoder but does not hide an invalid one.
    EXPECT_EQ(pki_pkcs7dec_get_content_type(decoder, nullptr), PKI_ERROR_INVALID_OBJECT);
    EXPECT_EQ(pki_pkcs7dec_signed_get_cert_count(decoder, &value), PKI_ERROR_INVALID_OBJECT);
    pki_x509_rec* cert = nullptr;
    EXPECT_EQ(pki_pkcs7dec_signed_get_cert_by_index(decoder, 0, &cert), PKI_ERROR_INVALID_OBJECT);
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(cert, nullptr);
  }
  // Release accepts both a null address and the address of a null pointer.
  pki_pkcs7dec_release(nullptr);
  pki_pkcs7dec_rec* none = nullptr;
  pki_pkcs7dec_release(&none);
  EXPECT_EQ(none, nullptr);
}

// The record is exactly one pointer, 4 or 8 bytes, with p7 at offset 0. Adding or moving a field
// changes the layout and fails here.
TEST(Pkcs7Record, LayoutOfThisPointerWidth) {
  static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
  EXPECT_EQ(sizeof(pki_pkcs7dec_rec), sizeof(void*) == 4 ? 4u : 8u);
  EXPECT_EQ(offsetof(pki_pkcs7dec_rec, p7), 0u);
}

}  // namespace
