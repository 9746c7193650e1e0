// SPDX-License-Identifier: Apache-2.0
#include "fuzz_support.h"

#include <android/log.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fixtures.h"
#include "pki.h"

namespace tessra::fuzz {
namespace {

volatile std::size_t g_logged_bytes = 0;

// Reads the whole line, so that a line built from bad input is still checked by the sanitizers.
void drop_line(const struct __android_logger_data* data, const char* message) {
  g_logged_bytes = g_logged_bytes + std::strlen(message) + std::strlen(data->tag ? data->tag : "");
}

}  // namespace

void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "\n==== contract broken: %s (%s:%d)\n", what, file, line);
  std::abort();
}

std::string fixture(const char* name) { return test::fixture_path(std::string("fuzz/") + name); }

LegacyProvider::LegacyProvider(bool load)
    : provider_(load ? OSSL_PROVIDER_try_load(nullptr, "legacy", 1) : nullptr) {}

LegacyProvider::~LegacyProvider() {
  if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
}

void init_library() {
  static const bool done = [] {
    __android_log_set_logger(drop_line);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    // The device directories resolve below the fixture set, where none of them exists.
    setenv("TESSRA_DEVICE_ROOT", TESSRA_FIXTURE_DIR "/fuzz/no-device", 1);
    pki_lib_init();
    pki_context context = nullptr;
    if (pki_context_new(&context) != PKI_SUCCESS) fail("pki_context_new", __FILE__, __LINE__);
    return true;
  }();
  (void)done;
}

// iterations_of returns the rounds of the key derivation of a password-based encryption `alg`
// (more than kMaxIterations for derivations other than PBKDF2 and the PKCS#12 one).
long iterations_of(const X509_ALGOR* alg) {
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, alg);
  if (type != V_ASN1_SEQUENCE || value == nullptr) return 0;
  const ASN1_STRING* params = static_cast<const ASN1_STRING*>(value);
  const unsigned char* p = ASN1_STRING_get0_data(params);
  const long len = ASN1_STRING_length(params);
  long iterations = 0;
  if (OBJ_obj2nid(oid) == NID_pbes2) {
    PBE2PARAM* pbe2 = d2i_PBE2PARAM(nullptr, &p, len);
    if (pbe2 == nullptr) return 0;
    const ASN1_OBJECT* kdf_oid = nullptr;
    const void* kdf_value = nullptr;
    X509_ALGOR_get0(&kdf_oid, &type, &kdf_value, pbe2->keyfunc);
    if (OBJ_obj2nid(kdf_oid) != NID_id_pbkdf2) {
      iterations = kMaxIterations + 1;  // scrypt and others: costs of their own
    } else if (type == V_ASN1_SEQUENCE && kdf_value != nullptr) {
      const ASN1_STRING* kdf_params = static_cast<const ASN1_STRING*>(kdf_value);
      const unsigned char* q = ASN1_STRING_get0_data(kdf_params);
      PBKDF2PARAM* kdf = d2i_PBKDF2PARAM(nullptr, &q, ASN1_STRING_length(kdf_params));
      if (kdf != nullptr) iterations = ASN1_INTEGER_get(kdf->iter);
      PBKDF2PARAM_free(kdf);
    }
    PBE2PARAM_free(pbe2);
  } else {
    PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &p, len);
    if (pbe != nullptr) iterations = ASN1_INTEGER_get(pbe->iter);
    PBEPARAM_free(pbe);
  }
  return iterations;
}

}  // namespace tessra::fuzz
