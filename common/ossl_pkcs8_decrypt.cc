// SPDX-License-Identifier: Apache-2.0
// Decryption of password-encrypted PKCS#8 keys with OpenSSL's PBE machinery, step by step, so that
// each failure is known by the step that failed rather than by what lies on the error queue; and
// OpenSSL's legacy provider, loaded only while an old scheme needs it (common_internal.h).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <utility>

#include "common_internal.h"
#include "tessra_owned.h"

namespace tessra {

LegacyCiphers::LegacyCiphers() : provider_(OSSL_PROVIDER_try_load(nullptr, "legacy", 1)) {}

LegacyCiphers::~LegacyCiphers() {
  if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
}

namespace {

using Decrypted = Made<PKCS8_PRIV_KEY_INFO, Pkcs8Outcome>;

Decrypted failed(Pkcs8Outcome outcome) { return Decrypted{nullptr, outcome}; }

Decrypted attempt(const X509_SIG* sig, const char* pass, int passlen) {
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* ciphertext = nullptr;
  X509_SIG_get0(sig, &alg, &ciphertext);
  if (alg == nullptr || ciphertext == nullptr) return failed(Pkcs8Outcome::kUnsupported);
  const Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed(Pkcs8Outcome::kNoMemory);
  // Key derivation and cipher set-up: fails for a scheme, cipher or parameter set this OpenSSL
  // (with the providers loaded now) does not offer.
  if (EVP_PBE_CipherInit_ex(alg->algorithm, pass, passlen, alg->parameter, ctx.get(), 0, nullptr,
                            nullptr) != 1) {
    return failed(Pkcs8Outcome::kUnsupported);
  }
  const int in_len = ASN1_STRING_length(ciphertext);
  const int block = EVP_CIPHER_CTX_get_block_size(ctx.get());
  if (in_len < 0 || block <= 0 || in_len > INT_MAX - block) {
    return failed(Pkcs8Outcome::kUnsupported);
  }
  // Wiped when it is released: it holds the key in the clear.
  const std::size_t size = static_cast<std::size_t>(in_len) + static_cast<std::size_t>(block);
  const CryptoBuffer<unsigned char> plain(static_cast<unsigned char*>(OPENSSL_zalloc(size)), size,
                                          Wipe::kYes);
  if (!plain) return failed(Pkcs8Outcome::kNoMemory);
  int written = 0;
  int final_len = 0;
  if (EVP_CipherUpdate(ctx.get(), plain.get(), &written, ASN1_STRING_get0_data(ciphertext),
                       in_len) != 1) {
    return failed(Pkcs8Outcome::kUnsupported);
  }
  // The padding of the last block is what a wrong password breaks.
  if (EVP_CipherFinal_ex(ctx.get(), plain.get() + written, &final_len) != 1) {
    return failed(Pkcs8Outcome::kWrongPassword);
  }
  const unsigned char* cursor = plain.get();
  const long total = static_cast<long>(written) + final_len;
  Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, total));
  // Garbage that happened to unpad, or any output of a stream cipher under a wrong password, is
  // no key. (A failed allocation while decoding looks the same; it cannot be told apart here.)
  // A plaintext that begins with a key is that key, whatever follows it: OpenSSL's own
  // PKCS8_decrypt has always ignored such bytes, and files from other producers carry them.
  if (!info) return failed(Pkcs8Outcome::kWrongPassword);
  return Decrypted{std::move(info), Pkcs8Outcome::kOk};
}

}  // namespace

Made<PKCS8_PRIV_KEY_INFO, Pkcs8Outcome> decrypt_pkcs8(const X509_SIG* sig, const char* pass,
                                                      int passlen) {
  // Only an old scheme brings the legacy provider in, and only for this one decryption.
  return with_legacy_fallback(
      [&] { return attempt(sig, pass, passlen); },
      [](const Decrypted& made) { return made.code == Pkcs8Outcome::kUnsupported; });
}

}  // namespace tessra
