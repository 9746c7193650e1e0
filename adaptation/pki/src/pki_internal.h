/* SPDX-License-Identifier: Apache-2.0 */
// Internal declarations of the PKI toolkit shared between its files (and by its tests).
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs8.h"
#include "source_location.h"
#include "tessra_owned.h"

// The toolkit's own records, released by their release functions.
TESSRA_MAKE_RECORD_DELETER(pki_x509_rec, pki_x509_release);
TESSRA_MAKE_RECORD_DELETER(pki_name_rec, pki_name_release);
TESSRA_MAKE_RECORD_DELETER(pki_pkcs8key_rec, pki_pkcs8key_release);
TESSRA_MAKE_RECORD_DELETER(pki_pubkey_rec, pki_pubkey_release);
TESSRA_MAKE_RECORD_DELETER(pki_privkey_rec, pki_privkey_release);

namespace tessra::pki {

// The shared owners, also for files that reach the toolkit by `using namespace tessra::pki`.
using ::tessra::CryptoBuffer;
using ::tessra::CryptoBytes;
using ::tessra::CryptoOwned;
using ::tessra::CryptoText;
using ::tessra::KeepCallerErrors;
using ::tessra::Made;
using ::tessra::Owned;
using ::tessra::Wipe;

// What making one of the toolkit's records (or an OpenSSL object for one) gives: the object, and
// the PKI result code that says why there is none.
template <class T>
using MadeRecord = Made<T, uint32_t>;

// ---- Allocation tags ----
//
// Every allocation of the toolkit is tagged with the path of the family's source file (OpenSSL's
// allocation tags) and the line of the call.
inline constexpr char kSrcPki[] = "adaptation/pki/src/pki";
inline constexpr char kSrcUtil[] = "adaptation/pki/src/pki_util";
inline constexpr char kSrcX509[] = "adaptation/pki/src/pki_x509";
inline constexpr char kSrcPem[] = "adaptation/pki/src/pki_pem";
inline constexpr char kSrcKey[] = "adaptation/pki/src/pki_key";
inline constexpr char kSrcPkcs8[] = "adaptation/pki/src/pki_pkcs8";
inline constexpr char kSrcPkcs7[] = "adaptation/pki/src/pki_pkcs7";
inline constexpr char kSrcPkcs12[] = "adaptation/pki/src/pki_pkcs12";
inline constexpr char kSrcValidate[] = "adaptation/pki/src/pki_validate";

// alloc returns `size` bytes from OpenSSL's allocator tagged (file, caller's line), or nullptr.
// A size of 0 still yields a (1-byte) buffer, so that an empty copy is not mistaken for a failed
// allocation.
[[nodiscard]] inline void* alloc(std::size_t size, const char* file,
                                 SourceLocation where = SourceLocation::current()) {
  return CRYPTO_malloc(size == 0 ? 1 : size, file, static_cast<int>(where.line()));
}

// zalloc is alloc with the bytes cleared.
[[nodiscard]] inline void* zalloc(std::size_t size, const char* file,
                                  SourceLocation where = SourceLocation::current()) {
  return CRYPTO_zalloc(size == 0 ? 1 : size, file, static_cast<int>(where.line()));
}

// assert_that logs a failed `condition` through sys_assert with `file` and the caller's line;
// it returns `condition` so that the caller can step around what it guards.
[[nodiscard]] bool assert_that(bool condition, const char* file,
                               SourceLocation where = SourceLocation::current());

// ---- Owned buffers (pki_data_rec) ----

// fill_data makes `rec` an owned copy of `len` bytes at `src` (pki_init_data). Returns false when
// no memory was left (rec.data is then nullptr). `src` must be non-null and `len` non-zero.
[[nodiscard]] bool fill_data(pki_data_rec& rec, const uint8_t* src, uint32_t len);

// release_data frees what `rec` owns and clears it.
void release_data(pki_data_rec& rec);

// copy_out hands a copy of `len` bytes at `src` to a caller that asked for a buffer (`out_data`)
// and/or a length (`out_len`): both null gives PKI_ERROR_INVALID_ARG; no memory gives
// PKI_ERROR_NO_MEMORY with nothing written; else PKI_SUCCESS. `file` tags the allocation.
[[nodiscard]] uint32_t copy_out(const uint8_t* src, std::size_t len, uint8_t** out_data,
                                uint32_t* out_len, const char* file,
                                SourceLocation where = SourceLocation::current());

// mem_bio returns a new memory BIO holding a copy of `len` bytes at `data`, or nullptr.
[[nodiscard]] Owned<BIO> mem_bio(const uint8_t* data, uint32_t len);

// ---- PKCS#8 keys ----

// make_pkcs8key makes a PKCS#8 key object of the key in `info`: the object pki_pkcs8key_new gives
// for the key's traditional DER form (data: i2d_PrivateKey of the key; p8_info: its PKCS#8 form),
// without encoding and decoding that DER in between; the bytes of `info` are used where they are
// those OpenSSL would encode. The object with PKI_SUCCESS, or none with PKI_ERROR_DECODE (no key,
// or no DER form), PKI_ERROR_NO_MEMORY, PKI_ERROR_FAILURE (no PKCS#8 form).
MadeRecord<pki_pkcs8key_rec> make_pkcs8key(const PKCS8_PRIV_KEY_INFO* info);

// ---- Certificates ----

// make_x509 decodes the first certificate of `len` DER bytes at `der` into a new object (owned
// copy of all bytes given): the object with PKI_SUCCESS, or none with PKI_ERROR_INVALID_ARG,
// PKI_ERROR_NO_MEMORY or PKI_ERROR_DECODE.
MadeRecord<pki_x509_rec> make_x509(const uint8_t* der, uint32_t len);

// adopt_x509 makes a new object of the decoded certificate `x509` (taken; freed on failure) and
// its `len` DER bytes at `der` (copied), the object make_x509 gives for those bytes without
// decoding them again; codes as for make_x509.
MadeRecord<pki_x509_rec> adopt_x509(Owned<X509> x509, const uint8_t* der, uint32_t len);

// release_x509 frees a certificate object (pki_x509_release). The calling thread keeps the block
// of its last released object for its next one; drop_kept_block frees that block, so that the
// next object is allocated afresh.
void release_x509(pki_x509_rec* object);
void drop_kept_block();

// encode_x509 encodes `cert` as DER into a new buffer of OpenSSL's allocator tagged with `file`:
// PKI_SUCCESS with *der and *len set, PKI_ERROR_FAILURE when it does not encode, or
// PKI_ERROR_NO_MEMORY; nothing is set on failure.
[[nodiscard]] uint32_t encode_x509(const X509* cert, const char* file, CryptoBytes* der,
                                   uint32_t* len, SourceLocation where = SourceLocation::current());

// cache_extensions makes OpenSSL compute the cached extension data of `x` (flags, path length,
// key usages, SHA-1 digest) if it has not done so yet.
void cache_extensions(X509* x);

// time_from_asn1 converts an ASN.1 UTCTime or GeneralizedTime into *out: PKI_SUCCESS, or
// PKI_ERROR_INVALID_ARG for a time without text, PKI_ERROR_FAILURE for a type other than the two
// or a text without six numbers, PKI_ERROR_NO_MEMORY when a text of 64 bytes or more finds no
// room for its terminated copy; *out is untouched on failure.
[[nodiscard]] uint32_t time_from_asn1(const ASN1_TIME* time, pki_time_rec* out);

// ---- Names ----

// The NIDs of the attribute slots of pki_name_rec, in slot order.
extern const int kNameSlotNids[PKI_NAME_ATTR_COUNT];

// utf8_to_utf16le writes the UTF-8 text (`len` bytes at `utf8`) as 16-bit little-endian units
// into `out` and ends them with a 0x0000 unit; returns the units written before the terminator.
// `out` must hold 2 * (len + 1) bytes: no text of `len` bytes needs more. A byte that does not
// start a well-formed sequence becomes U+FFFD.
std::size_t utf8_to_utf16le(const uint8_t* utf8, std::size_t len, uint8_t* out);

// ---- Chain validation ----

// One row of the validation warning table: a verification error (an X509_V_ERR_* constant) and
// its warning bit (0: the error has no bit of its own).
struct ValidateWarning {
  int error;
  uint32_t bit;
};

// The rows of the warning table for the errors 2 to 43 (INVALID_CA in place of 24), then the
// errors OpenSSL 3 added that refine one of those, with the bit of the error they refine.
extern const ValidateWarning kValidateDesignedWarnings[42];
extern const ValidateWarning kValidateRefinedWarnings[];
extern const std::size_t kValidateRefinedWarningCount;

// validate_warning_bits returns the bits an execution records for verification error `error` at
// `depth`: the error's own bit; PKI_VALIDATE_WARN_UNLISTED for an error without one; and for a
// depth without a word of its own (PKI_VALIDATE_MAX_DEPTH and deeper) also
// PKI_VALIDATE_WARN_UNLISTED when the bit would not fail the execution.
uint32_t validate_warning_bits(int error, int depth);

// ---- Result codes and warning bits as text ----

// A result code of the toolkit with its macro name and its meaning (pki.cc).
struct ResultText {
  uint32_t code;
  const char* name;
  const char* text;
};

// A warning bit of the validation words with its macro name (pki_validate_table.cc).
struct BitName {
  uint32_t bit;
  const char* name;
};

// result_texts gives every result code of the toolkit once, in code order; validate_warning_names
// every PKI_VALIDATE_WARN_* bit, lowest first. The tables behind pki_result_name,
// pki_result_text and pki_validate_warning_name.
std::span<const ResultText> result_texts();
std::span<const BitName> validate_warning_names();

// ---- Frame state ----

// algorithms_loaded is true once pki_context_new has loaded OpenSSL's algorithm tables.
bool algorithms_loaded();

}  // namespace tessra::pki
