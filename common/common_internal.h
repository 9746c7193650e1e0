/* SPDX-License-Identifier: Apache-2.0 */
// The OpenSSL helpers every subsystem shares beside the owners (tessra_owned.h): OpenSSL 3's
// legacy provider for the time an old scheme needs it, and the decryption of password-encrypted
// PKCS#8 keys (the TLS adapter's key files, the PKI toolkit's PKCS#8 keys and PKCS#12 bags). It
// names OpenSSL types only, so that no subsystem depends on another through it.
#pragma once

#include <openssl/provider.h>
#include <openssl/x509.h>

#include "tessra_owned.h"

namespace tessra {

// ---- OpenSSL's legacy provider ----

// LegacyCiphers makes OpenSSL's legacy provider available next to the default one while it
// lives: containers written by older tools are encrypted with PKCS#5 v1.5 and PKCS#12 PBEs over
// DES, RC2 and RC4, which OpenSSL 3 keeps there. It is unloaded again so that the process keeps
// no provider it did not ask for. loaded() is false where the provider is not installed.
class LegacyCiphers {
 public:
  LegacyCiphers();
  ~LegacyCiphers();
  LegacyCiphers(const LegacyCiphers&) = delete;
  LegacyCiphers& operator=(const LegacyCiphers&) = delete;
  [[nodiscard]] bool loaded() const { return provider_ != nullptr; }

 private:
  OSSL_PROVIDER* provider_;
};

// with_legacy_fallback returns what `attempt()` gives with the providers loaded now; when
// `unsupported(result)` says the default provider could not set the scheme up, it brings the
// legacy provider in and gives what one more attempt gives (the first result where the provider
// is not installed). The legacy provider is loaded only for that second attempt.
template <class Attempt, class Unsupported>
[[nodiscard]] auto with_legacy_fallback(Attempt attempt, Unsupported unsupported)
    -> decltype(attempt()) {
  auto result = attempt();
  if (!unsupported(result)) return result;
  const LegacyCiphers legacy;
  if (!legacy.loaded()) return result;
  return attempt();
}

// ---- PKCS#8 decryption ----

enum class Pkcs8Outcome {
  kOk,
  kWrongPassword,  // the ciphertext did not decrypt to a key under this password
  kUnsupported,    // the scheme or its parameters cannot be set up, even with the legacy provider
  kNoMemory,
};

// decrypt_pkcs8 decrypts the EncryptedPrivateKeyInfo `sig` with `passlen` bytes at `pass` (an
// empty password may be NULL with length 0): the key info with kOk, or no object and the reason.
// The outcome is decided by the decryption itself: a final block that does not unpad, or a
// plaintext that does not begin with a PrivateKeyInfo (a stream cipher has no padding to fail), is
// a wrong password; bytes after the key are ignored, as OpenSSL's PKCS8_decrypt ignores them; a
// scheme that cannot be set up is unsupported. The legacy provider is loaded only when the default
// one cannot set the scheme up. The plaintext is wiped before its buffer is released. Errors
// queued on the way stay on OpenSSL's queue; callers set the callers' errors aside around it
// (KeepCallerErrors).
Made<PKCS8_PRIV_KEY_INFO, Pkcs8Outcome> decrypt_pkcs8(const X509_SIG* sig, const char* pass,
                                                      int passlen);

}  // namespace tessra
