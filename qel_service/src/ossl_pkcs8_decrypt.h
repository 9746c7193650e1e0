// Decryption of password-encrypted PKCS#8 keys, shared by the TLS adapter's key files and the PKI
// toolkit, with OpenSSL 3's legacy provider loaded only while an old scheme needs it.
#pragma once

#include <openssl/provider.h>
#include <openssl/x509.h>

namespace tessra::qel {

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
  bool loaded() const { return provider_ != nullptr; }

 private:
  OSSL_PROVIDER* provider_;
};

enum class Pkcs8Outcome {
  kOk,
  kWrongPassword,  // the ciphertext did not decrypt to a key under this password
  kUnsupported,    // the scheme or its parameters cannot be set up, even with the legacy provider
  kNoMemory,
};

// decrypt_pkcs8 decrypts the EncryptedPrivateKeyInfo `sig` with `passlen` bytes at `pass` (an
// empty password may be NULL with length 0). Returns the key info (the caller's) with *outcome
// kOk, or nullptr with the reason. The outcome is decided by the decryption itself: a final
// block that does not unpad, or a plaintext that is not a PrivateKeyInfo (a stream cipher has no
// padding to fail), is a wrong password; a scheme that cannot be set up is unsupported. The
// legacy provider is loaded only when the default one cannot set the scheme up. The plaintext is
// wiped before its buffer is released. Errors queued on the way stay on OpenSSL's queue; callers
// drop them with a mark.
PKCS8_PRIV_KEY_INFO* decrypt_pkcs8(const X509_SIG* sig, const char* pass, int passlen,
                                   Pkcs8Outcome* outcome);

}  // namespace tessra::qel
