// SPDX-License-Identifier: Apache-2.0
// Out of memory: the toolkit's own allocations fail through OpenSSL's allocator hooks, installed
// before OpenSSL allocates anything in this program. Each failure gives its documented code, writes
// no output and leaks nothing (the sanitizer build checks the last part).

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "failing_allocations.h"
#include "fixtures.h"
#include "pkcs12_fixtures.h"
#include "pki.h"
#include "pki_fixtures.h"
#include "pki_internal.h"
#include "pki_pem.h"
#include "pki_validate.h"
#include "temp_dir.h"

// Parameters name only the fields that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace tessra::test::pki;
using namespace tessra::test::oom;

TEST(OutOfMemory, HooksAreInstalled) { ASSERT_TRUE(kHooksInstalled); }

TEST(OutOfMemory, NewCertificate) {
  const Bytes der = factory().make({.name = "plain"});
  {
    // The object's one block (the record and the copy of the bytes), not the one a thread keeps
    // from its last released object.
    tessra::pki::drop_kept_block();
    pki_x509_rec* out = nullptr;
    FailingAllocations oom;
    EXPECT_EQ(pki_x509_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &out),
              PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(oom.failed(), 1);
  }
  {
    // A released object's block of 1 KiB or more serves the next object of 1 KiB or more that
    // fits it; smaller objects are always allocated.
    std::string names = "subjectAltName=DNS:host0.example";
    for (int i = 1; i < 40; ++i) names += ",DNS:host" + std::to_string(i) + ".example";
    const Bytes large = factory().make({.name = "large", .extensions = names});
    ASSERT_GT(large.size(), 1024u);
    X509Ptr first = decode(large);
    first.reset();
    for (const Bytes* next : {&der, &large}) {
      const bool small = next == &der;
      pki_x509_rec* out = nullptr;
      FailingAllocations oom;
      EXPECT_EQ(pki_x509_new(nullptr, next->data(), static_cast<uint32_t>(next->size()), &out),
                small ? PKI_ERROR_NO_MEMORY : PKI_SUCCESS);
      EXPECT_EQ(oom.failed(), small ? 1 : 0);
      pki_x509_release(&out);
    }
  }
  uint32_t hash = 7;
  tessra::pki::drop_kept_block();
  {
    FailingAllocations oom;
    EXPECT_EQ(pki_x509_get_subject_hash(der.data(), static_cast<uint32_t>(der.size()), &hash),
              PKI_ERROR_NO_MEMORY);
  }
  tessra::pki::drop_kept_block();
  {
    FailingAllocations oom(1);  // the certificate decodes; its name object does not fit
    EXPECT_EQ(pki_x509_get_subject_hash(der.data(), static_cast<uint32_t>(der.size()), &hash),
              PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(oom.failed(), 1);
  }
  EXPECT_EQ(hash, 7u);
}

TEST(OutOfMemory, InitData) {
  const uint8_t source[] = {1, 2, 3};
  auto* data = reinterpret_cast<uint8_t*>(&g_skip);
  uint32_t len = 0;
  FailingAllocations oom;
  EXPECT_EQ(pki_init_data(source, sizeof source, &data, &len), 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, sizeof source);  // the length is reported first
}

TEST(OutOfMemory, CopiesLeaveTheOutputsUnwritten) {
  X509Ptr cert = decode(factory().assemble(
      "uids", tbs_sections({.more = "issuer_uid=IMPLICIT:1C,FORMAT:HEX,BITSTRING:A1B2C3\n"
                                    "subject_uid=IMPLICIT:2C,FORMAT:HEX,BITSTRING:D4E5\n"})));
  ASSERT_TRUE(cert);
  using Getter = uint32_t (*)(pki_x509_rec*, uint8_t**, uint32_t*);
  const Getter kGetters[] = {pki_x509_get_signature, pki_x509_get_serial, pki_x509_get_issueruid,
                             pki_x509_get_subjectuid};
  for (Getter getter : kGetters) {
    uint8_t sentinel = 0;
    uint8_t* data = &sentinel;
    uint32_t len = 77;
    FailingAllocations oom;
    EXPECT_EQ(getter(cert.get(), &data, &len), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(data, &sentinel);
    EXPECT_EQ(len, 77u);
    // A length alone needs no memory.
    EXPECT_EQ(getter(cert.get(), nullptr, &len), PKI_SUCCESS);
    EXPECT_NE(len, 77u);
  }
}

TEST(OutOfMemory, Names) {
  X509Ptr cert = decode(
      factory().make({.name = "names", .subject = "/C=DE/O=Plain/CN=Common/OU=\xc3\x9cnit"}));
  ASSERT_TRUE(cert);
  pki_name_rec* out = nullptr;
  {
    FailingAllocations oom;
    EXPECT_EQ(pki_x509_get_subject(cert.get(), &out), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(pki_x509_get_issuer(cert.get(), &out), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(out, nullptr);
  }
  NamePtr name = subject_of(cert.get());
  ASSERT_TRUE(name);
  {
    // The unit (slot 6, after three ASCII slots) is the only text this parse allocates itself.
    FailingAllocations oom;
    EXPECT_EQ(pki_name_parse(name.get()), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(oom.failed(), 1);
  }
  for (const char* slot : name->attr_value) EXPECT_EQ(slot, nullptr);
  ASSERT_EQ(pki_name_parse(name.get()), PKI_SUCCESS);  // and it works again afterwards
  EXPECT_STREQ(name->attr_value[PKI_NAME_ATTR_COMMON_NAME], "Common");
  EXPECT_EQ(name->attr_wide[PKI_NAME_ATTR_ORGANIZATIONAL_UNIT], 1u);

  uint8_t sentinel = 0;
  uint8_t* data = &sentinel;
  uint32_t len = 0;
  {
    FailingAllocations oom;
    EXPECT_EQ(pki_name_get_der(name.get(), &data, &len), PKI_ERROR_NO_MEMORY);
  }
  EXPECT_EQ(data, &sentinel);
  EXPECT_EQ(len, static_cast<uint32_t>(i2d_X509_NAME(name->x509_name, nullptr)));
}

// The PKCS#12 walk: the decoder record, then every bag with each of its allocations failing in
// turn (the DER copy of the certificate, the key or certificate object, the key's or the
// certificate's bytes). Each failure gives 2, stores nothing and does not move on: the next call
// hands out the same bag.
TEST(OutOfMemory, Pkcs12Walk) {
  namespace p12 = tessra::test::pkcs12;
  for (const char* name : {"openssl_default.p12", "made_two_keys.p12", "openssl_plain.p12"}) {
    SCOPED_TRACE(name);
    const p12::Bytes der = p12::file(name);
    {
      auto* sentinel = reinterpret_cast<pki_pkcs12dec_rec*>(0x10);
      pki_pkcs12dec_rec* out = sentinel;
      FailingAllocations oom;
      EXPECT_EQ(
          pki_pkcs12dec_begin(nullptr, der.data(), p12::size32(der), p12::kPassword, -1, &out),
          PKI_ERROR_NO_MEMORY);
      EXPECT_EQ(out, sentinel);
      EXPECT_EQ(oom.failed(), 1);
    }
    // The same walk without failures, to compare with.
    const p12::DecoderPtr reference = p12::begin(der, p12::kPassword);
    ASSERT_TRUE(reference);
    const p12::Walk expected = p12::walk(reference.get(), p12::kPassword);

    const p12::DecoderPtr decoder = p12::begin(der, p12::kPassword);
    ASSERT_TRUE(decoder);
    std::vector<uint32_t> types;
    int failures = 0;
    while (types.empty() || types.back() != PKI_PKCS12_BAG_END) {
      ASSERT_LT(types.size(), expected.types.size());
      for (int skip = 0;; ++skip) {
        ASSERT_LT(skip, 10);
        const uint32_t safe_index = decoder->safe_index;
        const uint32_t bag_index = decoder->bag_index;
        uint32_t type = 99;
        void* object = &type;
        uint32_t result = 0;
        int failed = 0;
        tessra::pki::drop_kept_block();
        {
          FailingAllocations oom(skip);
          result = pki_pkcs12dec_get_bag(decoder.get(), p12::kPassword, -1, &type, &object);
          failed = oom.failed();
        }
        if (result == PKI_ERROR_NO_MEMORY) {
          EXPECT_EQ(failed, 1);
          EXPECT_EQ(type, 99u);
          EXPECT_EQ(object, &type);
          // A call that moved on to the next safe starts it again at its first bag.
          EXPECT_EQ(decoder->bag_index, decoder->safe_index == safe_index ? bag_index : 0u);
          ++failures;
          continue;
        }
        ASSERT_EQ(result, PKI_SUCCESS);
        EXPECT_EQ(failed, 0);
        types.push_back(type);
        if (type == PKI_PKCS12_BAG_CERT) {
          const p12::CertPtr cert(static_cast<pki_x509_rec*>(object));
          const std::size_t index = static_cast<std::size_t>(
              std::count(types.begin(), types.end(), PKI_PKCS12_BAG_CERT) - 1);
          ASSERT_LT(index, expected.certs.size());
          EXPECT_EQ(p12::sha1_hex(cert.get()), p12::sha1_hex(expected.certs[index].get()));
        } else if (type == PKI_PKCS12_BAG_KEY || type == PKI_PKCS12_BAG_SHROUDED_KEY) {
          const p12::Pkcs8KeyPtr key(static_cast<pki_pkcs8key_rec*>(object));
          EXPECT_TRUE(key);
        }
        break;
      }
    }
    EXPECT_EQ(types, expected.types);
    // A certificate takes two allocations of the toolkit's own (its DER, the object's block with
    // its copy of the DER), a key one (the object; its DER is OpenSSL's encoding buffer).
    int allocations = 0;
    for (const uint32_t type : expected.types) {
      if (type == PKI_PKCS12_BAG_CERT) allocations += 2;
      if (type == PKI_PKCS12_BAG_KEY || type == PKI_PKCS12_BAG_SHROUDED_KEY) allocations += 1;
    }
    EXPECT_GE(failures, allocations);
  }
}

TEST(OutOfMemory, Validation) {
  pki_validate_rec* out = nullptr;
  {
    FailingAllocations oom;
    EXPECT_EQ(pki_validate_new(nullptr, 0, &out), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(oom.failed(), 1);
  }
  EXPECT_EQ(out, nullptr);

  const Bytes der =
      factory().make({.name = "validate_self", .extensions = "basicConstraints=CA:TRUE"});
  ASSERT_EQ(pki_validate_new(nullptr, 0, &out), PKI_SUCCESS);
  ASSERT_EQ(pki_validate_set_verify_path(out, "", PKI_VALIDATE_FORMAT_PEM), PKI_SUCCESS);
  EXPECT_EQ(pki_validate_execute(out, der.data(), static_cast<uint32_t>(der.size()), nullptr),
            PKI_ERROR_FAILURE);  // not trusted; the path holds it all the same
  uint8_t sentinel = 0;
  uint8_t* copy = &sentinel;
  uint32_t len = 7;
  uint32_t word = 7;
  {
    FailingAllocations oom;
    EXPECT_EQ(pki_validate_get_cert_in_path(out, 0, &copy, &len, &word), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(oom.failed(), 1);
  }
  EXPECT_EQ(copy, &sentinel);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(word, 7u);
  pki_validate_release(&out);
}

}  // namespace

namespace {

TEST(OutOfMemory, LongTimeTexts) {
  // A time text of 64 characters or more (here a GeneralizedTime with a long fraction) is read
  // from a copy on the heap; the usual lengths need no memory.
  const std::string fraction(60, '5');
  X509Ptr cert = decode(factory().assemble(
      "long_time", tbs_sections({.not_before = "UTCTIME:240101000000Z",
                                 .not_after = "GENTIME:20340101120000." + fraction + "Z"})));
  ASSERT_TRUE(cert);
  pki_time_rec before{};
  pki_time_rec after{};
  ASSERT_EQ(pki_x509_get_validity(cert.get(), &before, &after), PKI_SUCCESS);
  EXPECT_EQ(after.year, 2034);
  EXPECT_EQ(after.hour, 12);
  const pki_time_rec kUntouched{7777, 77, 77, 77, 77, 77, 77};
  pki_time_rec short_side = kUntouched;
  pki_time_rec long_side = kUntouched;
  {
    FailingAllocations oom;
    EXPECT_EQ(pki_x509_get_validity(cert.get(), &short_side, nullptr), PKI_SUCCESS);
    EXPECT_EQ(oom.failed(), 0);
    EXPECT_EQ(pki_x509_get_validity(cert.get(), nullptr, &long_side), PKI_ERROR_NO_MEMORY);
    EXPECT_EQ(oom.failed(), 1);
  }
  EXPECT_EQ(short_side.year, 2024);
  EXPECT_EQ(std::memcmp(&long_side, &kUntouched, sizeof long_side), 0);
}

}  // namespace

namespace {

TEST(OutOfMemory, PemDecodeByIndex) {
  // Each allocation of a decode fails in turn, OpenSSL's own (the reader's, the BIO's) included:
  // the answer is "no memory" or the block's own, never a damaged block, and nothing is stored
  // on failure. The call after a failed one reads as designed. (The thread's error queue exists
  // before: OpenSSL gives a thread none for good when it cannot make it.)
  ERR_raise(ERR_LIB_USER, 1);
  ASSERT_NE(ERR_get_error(), 0u);
  using tessra::test::fixture_path;
  using tessra::test::read_file;
  const std::string text = read_file(fixture_path("pem_walk/ca.pem")) +
                           read_file(fixture_path("pem_walk/ca_pub.pem")) +
                           read_file(fixture_path("pem_walk/leaf.pem"));
  const auto* pem = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<uint32_t>(text.size());
  for (uint32_t index : {0u, 1u, 2u}) {
    const uint32_t want = index == 1 ? PKI_ERROR_PEM_TYPE : PKI_SUCCESS;
    int no_memory = 0;
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE("index " + std::to_string(index) + ", skip " + std::to_string(skip));
      ASSERT_LT(skip, 1000);
      char sentinel = 0;
      char* label = &sentinel;
      auto* data = reinterpret_cast<uint8_t*>(&sentinel);
      uint32_t data_len = 77;
      uint32_t result = 0;
      int failed = 0;
      {
        FailingAllocations oom(skip, true);
        result = pki_pem_decode_by_index(nullptr, pem, len, index, &label, &data, &data_len);
        failed = oom.failed();
      }
      const unsigned long queued = ERR_peek_last_error();
      ERR_clear_error();
      if (result == PKI_SUCCESS) {
        pki_pem_data_release(label);
        pki_pem_data_release(data);
      } else {
        EXPECT_EQ(label, &sentinel);
        EXPECT_EQ(data_len, 77u);
      }
      if (failed == 0) {
        EXPECT_EQ(result, want);
        break;
      }
      // OpenSSL's reader fails on a few of its allocations without saying why, as it fails on an
      // empty body: that failure can only be reported as an unreadable block. Whenever it says
      // "no memory" so does the decoder.
      const bool silent = result == PKI_ERROR_DECODE && queued == 0;
      EXPECT_TRUE(result == PKI_ERROR_NO_MEMORY || result == want || silent)
          << result << " " << ERR_reason_error_string(queued);
      // The label note of a block of another type is an allocation of its own: when only it
      // fails, the block's answer stands (OpenSSL 3.2 and later queue that failure too).
      const bool only_the_note = want == PKI_ERROR_PEM_TYPE && result == want;
      if (ERR_GET_REASON(queued) == ERR_R_MALLOC_FAILURE && !only_the_note) {
        EXPECT_EQ(result, PKI_ERROR_NO_MEMORY);
      }
      if (result == PKI_ERROR_NO_MEMORY) ++no_memory;
      // The next block after a failure: as designed, from the start.
      if (index < 2) {
        EXPECT_EQ(pki_pem_decode_by_index(nullptr, pem, len, index + 1, nullptr, nullptr, nullptr),
                  index == 0 ? PKI_ERROR_PEM_TYPE : PKI_SUCCESS);
        ERR_clear_error();
      }
    }
    EXPECT_GT(no_memory, 0);
  }
}

}  // namespace
