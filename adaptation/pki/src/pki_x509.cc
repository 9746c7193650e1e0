// SPDX-License-Identifier: Apache-2.0
// Certificate objects: decoding and the field getters in the toolkit's own codes.

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "pki.h"
#include "pki_internal.h"
#include "qel_debug.h"

namespace tessra::pki {
namespace {

// Pairs an OpenSSL identifier with the toolkit's code for the same thing. The signature and key
// type tables share this shape so that lookup can scan either one.
struct CodeOf {
  int from;
  uint32_t to;
};

// Rows match on the combined digest-and-key identifier. An algorithm with no row, such as SHA-256
// with RSA, makes pki_x509_get_signature_algorithm report PKI_SIG_ALG_OTHER together with an
// error.
constexpr CodeOf kSignatureAlgorithms[] = {
    {NID_dsaWithSHA1, PKI_SIG_ALG_DSA_SHA1},
    {NID_sha1WithRSAEncryption, PKI_SIG_ALG_RSA_SHA1},
    {NID_md4WithRSAEncryption, PKI_SIG_ALG_RSA_MD4},
    {NID_md5WithRSAEncryption, PKI_SIG_ALG_RSA_MD5},
    {NID_md2WithRSAEncryption, PKI_SIG_ALG_RSA_MD2},
};
// Adding or dropping a row stops the build until this count is changed too.
static_assert(std::size(kSignatureAlgorithms) == 5);

// Holds base key types only; pki_x509_get_pubkey_type reduces alias identifiers to their base
// before searching here.
constexpr CodeOf kKeyTypes[] = {
    {EVP_PKEY_RSA, PKI_KEY_TYPE_RSA},
    {EVP_PKEY_DSA, PKI_KEY_TYPE_DSA},
    {EVP_PKEY_DH, PKI_KEY_TYPE_DH},
    {EVP_PKEY_EC, PKI_KEY_TYPE_EC},
};
static_assert(std::size(kKeyTypes) == 4);

// OpenSSL's extended-key-usage flags and the bits of RFC 5280's id-kp-n (2^(n-1)).
struct UsageBit {
  // Flag tested in the word that OpenSSL caches for the certificate.
  uint32_t xku;
  // Bit set in the caller's word. The two numberings differ: code signing is id-kp-3, so its bit
  // is 2^2 = 4, while OpenSSL's flag for it is 8.
  uint32_t bit;
};
// A usage without a row adds no bit to the result, so a certificate can have the extension and
// still yield 0.
constexpr UsageBit kUsageBits[] = {
    {XKU_SSL_SERVER, PKI_EKU_SERVER_AUTH},  {XKU_SSL_CLIENT, PKI_EKU_CLIENT_AUTH},
    {XKU_CODE_SIGN, PKI_EKU_CODE_SIGNING},  {XKU_SMIME, PKI_EKU_EMAIL_PROTECTION},
    {XKU_TIMESTAMP, PKI_EKU_TIME_STAMPING}, {XKU_OCSP_SIGN, PKI_EKU_OCSP_SIGNING},
};
static_assert(std::size(kUsageBits) == 6);

// Writes *to only on a match. Callers rely on that: the signature getter presets its fallback
// code, and the key type getter leaves the caller's value alone on failure.
bool lookup(const CodeOf* begin, const CodeOf* end, int from, uint32_t* to) {
  for (const CodeOf* p = begin; p != end; ++p) {
    if (p->from == from) {
      *to = p->to;
      return true;
    }
  }
  return false;
}

bool valid(const pki_x509_rec* x) { return pki_x509_check_context(x) == 1; }

// The extension with `nid`, or nullptr when the certificate has none.
X509_EXTENSION* find_extension(X509* x, int nid) {
  // Starting at -1 makes the search include the first extension, number 0. The extension returned
  // still belongs to the certificate and must not be freed.
  const int index = X509_get_ext_by_NID(x, nid, -1);
  return index < 0 ? nullptr : X509_get_ext(x, index);
}

[[nodiscard]] uint32_t copy_bit_string(const ASN1_BIT_STRING* bits, uint8_t** data, uint32_t* len) {
  return copy_out(ASN1_STRING_get0_data(bits), static_cast<std::size_t>(ASN1_STRING_length(bits)),
                  data, len, kSrcX509);
}

[[nodiscard]] uint32_t get_uid(pki_x509_rec* x, bool issuer, uint8_t** data, uint32_t* len) {
  if (!valid(x)) return PKI_ERROR_INVALID_OBJECT;
  if (data == nullptr && len == nullptr) return PKI_ERROR_INVALID_ARG;
  const ASN1_BIT_STRING* issuer_uid = nullptr;
  const ASN1_BIT_STRING* subject_uid = nullptr;
  X509_get0_uids(x->x509, &issuer_uid, &subject_uid);
  const ASN1_BIT_STRING* uid = issuer ? issuer_uid : subject_uid;
  if (uid == nullptr || ASN1_STRING_length(uid) < 1) {
    return issuer ? PKI_ERROR_NO_ISSUER_UID : PKI_ERROR_NO_SUBJECT_UID;
  }
  return copy_bit_string(uid, data, len);
}

}  // namespace

// Purpose -1 requests no purpose check, only the parsing of the extensions into the certificate's
// cached fields. EXFLAG_SET marks that as done, so repeated calls cost one test.
void cache_extensions(X509* x) {
  if ((X509_get_extension_flags(x) & EXFLAG_SET) == 0) X509_check_purpose(x, -1, 0);
}

namespace {

// scan_fields reads up to `count` integers from `text` as sscanf's "%<width>d" conversions one
// after another do (the C locale): each skips white space, then takes at most `width` characters
// of an optional sign and decimal digits, at least one digit. Returns how many it read; it stops
// at the first that fails. (sscanf itself cost a certificate's getters a few percent.)
int scan_fields(const char* text, const int* widths, int count, int* values) {
  int done = 0;
  for (; done < count; ++done) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    int left = widths[done];
    bool negative = false;
    if (*text == '+' || *text == '-') {
      negative = *text == '-';
      ++text;
      --left;
    }
    int value = 0;
    int digits = 0;
    for (; left > 0 && *text >= '0' && *text <= '9'; --left, ++digits, ++text) {
      value = value * 10 + (*text - '0');
    }
    if (digits == 0) break;
    values[done] = negative ? -value : value;
  }
  return done;
}

}  // namespace

uint32_t time_from_asn1(const ASN1_TIME* time, pki_time_rec* out) {
  if (time == nullptr || ASN1_STRING_get0_data(time) == nullptr) return PKI_ERROR_INVALID_ARG;
  // The text is not guaranteed to end in NUL: read a terminated copy, on the stack for the
  // lengths times have (fractional seconds and offsets included), from the allocator otherwise.
  const auto length = static_cast<std::size_t>(ASN1_STRING_length(time));
  char small[64];
  CryptoText large;
  char* copy = small;
  if (length >= sizeof small) {
    large.reset(static_cast<char*>(alloc(length + 1, kSrcX509)));
    if (!large) return PKI_ERROR_NO_MEMORY;
    copy = large.get();
  }
  std::memcpy(copy, ASN1_STRING_get0_data(time), length);
  copy[length] = '\0';
  const char* text = copy;
  // Year, month, day, hour, minute, second, as "%2d%2d%2d%2d%2d%2dZ" (UTCTime) or
  // "%4d%2d%2d%2d%2d%2dZ" (GeneralizedTime) read them: the zone letter is not looked at.
  static constexpr int kUtcWidths[] = {2, 2, 2, 2, 2, 2};
  static constexpr int kGeneralizedWidths[] = {4, 2, 2, 2, 2, 2};
  int fields[6] = {};
  switch (ASN1_STRING_type(time)) {
    case V_ASN1_UTCTIME:
      if (scan_fields(text, kUtcWidths, 6, fields) < 6) return PKI_ERROR_FAILURE;
      // RFC 5280: 50 to 99 are 1950 to 1999, 00 to 49 are 2000 to 2049.
      fields[0] += fields[0] > 49 ? 1900 : 2000;
      break;
    case V_ASN1_GENERALIZEDTIME:
      if (scan_fields(text, kGeneralizedWidths, 6, fields) < 6) return PKI_ERROR_FAILURE;
      break;
    default:
      return PKI_ERROR_FAILURE;
  }
  *out = pki_time_rec{static_cast<uint16_t>(fields[0]),
                      static_cast<uint8_t>(fields[1]),
                      static_cast<uint8_t>(fields[2]),
                      static_cast<uint8_t>(fields[3]),
                      static_cast<uint8_t>(fields[4]),
                      static_cast<uint8_t>(fields[5]),
                      0};
  return PKI_SUCCESS;
}

namespace {

// ---- Object blocks ----
//
// A certificate object is one block: the record, then its copy of the DER bytes. glibc serves
// blocks below 1 KiB from per-size caches, but each larger request first merges the small free
// blocks that the decoding and release of the certificates before left behind, and a walk over a
// bundle of 1 to 2 KiB certificates spent a few percent of the decoder's own time in there. So
// larger blocks come in power-of-two sizes, and each thread keeps its last released block for its
// next certificate of 1 KiB or more: a walk takes and gives back the same block. A block's size
// follows from the DER length alone, so a kept block's size is known when it comes back (one that
// was larger than its certificate needed counts as the smaller size). At most one block of at
// most 16 KiB is kept per thread; the thread's end releases it.

constexpr std::size_t kCachedBelow = 1024;
constexpr std::size_t kLargestKept = 16 * 1024;

// block_size is the size of the block of an object with `der_len` DER bytes, 0 when that does not
// fit the address space.
std::size_t block_size(uint32_t der_len) {
  // Only where size_t has 32 bits can the record and its bytes exceed it.
  if constexpr (sizeof(std::size_t) <= sizeof(uint32_t)) {
    if (der_len > SIZE_MAX - sizeof(pki_x509_rec)) return 0;
  }
  const std::size_t need = sizeof(pki_x509_rec) + der_len;
  return need < kCachedBelow || need > kLargestKept ? need : std::bit_ceil(need);
}

struct KeptBlock {
  void* block = nullptr;
  std::size_t size = 0;
  KeptBlock() = default;
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;
  ~KeptBlock() { OPENSSL_free(block); }
};

thread_local KeptBlock t_kept;

// new_object returns an object block for `der_len` DER bytes, with the copy of the `der_len` bytes
// at `der` in it and no certificate yet; nullptr when there is no memory.
[[nodiscard]] Owned<pki_x509_rec> new_object(const uint8_t* der, uint32_t der_len) {
  const std::size_t size = block_size(der_len);
  if (size == 0) return nullptr;
  void* block = nullptr;
  if (size >= kCachedBelow && t_kept.block != nullptr && t_kept.size >= size) {
    block = std::exchange(t_kept.block, nullptr);
  } else {
    block = alloc(size, kSrcX509);
    if (block == nullptr) return nullptr;
  }
  Owned<pki_x509_rec> object(new (block) pki_x509_rec{});
  object->der.data = reinterpret_cast<uint8_t*>(object.get() + 1);
  object->der.len = der_len;
  std::memcpy(object->der.data, der, der_len);
  return object;
}

// finish_x509 gives `x509`, a decoded certificate, an object with its own copy of the `len` bytes
// at `der`, and checks the version.
[[nodiscard]] MadeRecord<pki_x509_rec> finish_x509(Owned<X509> x509, const uint8_t* der,
                                                   uint32_t len) {
  // OpenSSL decodes any integer as the version; X.509 has only versions 1 to 3 (0 to 2), the
  // only values the version getter may hand out.
  const long version = X509_get_version(x509.get());
  if (version < 0 || version > 2) return {nullptr, PKI_ERROR_DECODE};
  Owned<pki_x509_rec> object = new_object(der, len);
  if (!object) return {nullptr, PKI_ERROR_NO_MEMORY};
  object->x509 = x509.release();
  return {std::move(object), PKI_SUCCESS};
}

}  // namespace

MadeRecord<pki_x509_rec> make_x509(const uint8_t* der, uint32_t len) {
  if (der == nullptr || len == 0) return {nullptr, PKI_ERROR_INVALID_ARG};
  // Decoded straight from the caller's bytes (the certificate copies what it keeps), before the
  // object's block is taken. Only the first certificate is read. A certificate cannot be longer
  // than `long` counts, so bytes beyond that are trailing bytes too.
  const unsigned char* cursor = der;
  const long available = std::in_range<long>(len) ? static_cast<long>(len) : LONG_MAX;
  Owned<X509> x509(d2i_X509(nullptr, &cursor, available));
  if (!x509) return {nullptr, PKI_ERROR_DECODE};
  return finish_x509(std::move(x509), der, len);
}

MadeRecord<pki_x509_rec> adopt_x509(Owned<X509> x509, const uint8_t* der, uint32_t len) {
  if (!x509 || der == nullptr || len == 0) return {nullptr, PKI_ERROR_INVALID_ARG};
  return finish_x509(std::move(x509), der, len);
}

void drop_kept_block() {
  OPENSSL_free(std::exchange(t_kept.block, nullptr));
  t_kept.size = 0;
}

void release_x509(pki_x509_rec* object) {
  X509* x509 = object->x509;
  void* block = object;
  // A record whose bytes are not in its own block (one a client assembled) frees them apart.
  if (object->der.data != reinterpret_cast<uint8_t*>(object + 1)) {
    release_data(object->der);
    OPENSSL_free(block);
  } else if (const std::size_t size = block_size(object->der.len);
             size >= kCachedBelow && size <= kLargestKept &&
             (t_kept.block == nullptr || t_kept.size < size)) {
    OPENSSL_free(std::exchange(t_kept.block, block));
    t_kept.size = size;
  } else {
    OPENSSL_free(block);
  }
  X509_free(x509);
}

// Encodes in two passes, first for the size and then into a buffer of exactly that size. *der and
// *len are set only on success.
uint32_t encode_x509(const X509* cert, const char* file, CryptoBytes* der, uint32_t* len,
                     SourceLocation where) {
  // With a null output pointer i2d_X509 writes nothing and returns the length.
  const int der_len = i2d_X509(cert, nullptr);
  if (der_len <= 0) return PKI_ERROR_FAILURE;
  CryptoBytes buffer(static_cast<uint8_t*>(alloc(static_cast<std::size_t>(der_len), file, where)));
  if (!buffer) return PKI_ERROR_NO_MEMORY;
  // i2d_X509 advances the pointer it writes through, so it gets a copy and the buffer keeps its
  // start.
  unsigned char* cursor = buffer.get();
  if (i2d_X509(cert, &cursor) != der_len) return PKI_ERROR_FAILURE;
  *der = std::move(buffer);
  *len = static_cast<uint32_t>(der_len);
  return PKI_SUCCESS;
}

}  // namespace tessra::pki

using namespace tessra::pki;

extern "C" {

uint32_t pki_x509_new(pki_context /*context*/, const uint8_t* der, uint32_t len,
                      pki_x509_rec** out) {
  KeepCallerErrors errors;
  MadeRecord<pki_x509_rec> made = make_x509(der, len);
  if (made) {
    // A certificate that decodes queues no errors (a test holds every kind to it).
    errors.succeeded();
    if (out != nullptr) *out = made.object.release();
  }
  return made.code;
}

void pki_x509_release(pki_x509_rec** x509) {
  if (x509 == nullptr || *x509 == nullptr) return;
  release_x509(*x509);
  *x509 = nullptr;
}

// An object counts as usable only with both its decoded certificate and its non-empty DER copy.
// The getters here rely on this and do not test the parts again.
uint32_t pki_x509_check_context(const pki_x509_rec* x509) {
  return x509 != nullptr && x509->x509 != nullptr && x509->der.data != nullptr && x509->der.len != 0
             ? 1
             : 0;
}

uint32_t pki_x509_get_der(pki_x509_rec* x509, const uint8_t** data, uint32_t* len) {
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  // Lends the object's own bytes rather than a copy: they must not be freed and last only until
  // the object is released.
  if (data != nullptr) *data = x509->der.data;
  if (len != nullptr) *len = x509->der.len;
  return PKI_SUCCESS;
}

uint32_t pki_x509_get_signature_algorithm(pki_x509_rec* x509, uint32_t* code) {
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  if (code == nullptr) return PKI_ERROR_INVALID_ARG;
  // lookup leaves this value in place when no row matches. The caller then receives both this code
  // and PKI_ERROR_DECODE.
  uint32_t found = PKI_SIG_ALG_OTHER;
  lookup(std::begin(kSignatureAlgorithms), std::end(kSignatureAlgorithms),
         X509_get_signature_nid(x509->x509), &found);
  *code = found;
  return found == PKI_SIG_ALG_OTHER ? PKI_ERROR_DECODE : PKI_SUCCESS;
}

uint32_t pki_x509_get_signature(pki_x509_rec* x509, uint8_t** data, uint32_t* len) {
  const KeepCallerErrors errors;
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  if (data == nullptr && len == nullptr) return PKI_ERROR_INVALID_ARG;
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, x509->x509);
  if (signature == nullptr) return PKI_ERROR_DECODE;
  return copy_bit_string(signature, data, len);
}

uint32_t pki_x509_get_version(pki_x509_rec* x509, uint32_t* version) {
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  // The number is zero-based, so version 3 gives 2. The cast cannot meet a negative value because
  // finish_x509 admits only 0 to 2.
  if (version != nullptr) *version = static_cast<uint32_t>(X509_get_version(x509->x509));
  return PKI_SUCCESS;
}

uint32_t pki_x509_get_serial(pki_x509_rec* x509, uint8_t** data, uint32_t* len) {
  const KeepCallerErrors errors;
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  if (data == nullptr && len == nullptr) return PKI_ERROR_INVALID_ARG;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509->x509);
  return copy_out(ASN1_STRING_get0_data(serial),
                  static_cast<std::size_t>(ASN1_STRING_length(serial)), data, len, kSrcX509);
}

uint32_t pki_x509_get_validity(pki_x509_rec* x509, pki_time_rec* not_before,
                               pki_time_rec* not_after) {
  const KeepCallerErrors errors;
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  if (not_before == nullptr && not_after == nullptr) return PKI_ERROR_INVALID_ARG;
  uint32_t before_result = PKI_SUCCESS;
  uint32_t after_result = PKI_SUCCESS;
  if (not_before != nullptr) {
    const ASN1_TIME* time = X509_get0_notBefore(x509->x509);
    before_result = time == nullptr ? PKI_ERROR_INVALID_ARG : time_from_asn1(time, not_before);
  }
  if (not_after != nullptr) {
    const ASN1_TIME* time = X509_get0_notAfter(x509->x509);
    after_result = time == nullptr ? PKI_ERROR_INVALID_ARG : time_from_asn1(time, not_after);
  }
  return before_result != PKI_SUCCESS ? before_result : after_result;
}

uint32_t pki_x509_get_fingerprint_sha1(pki_x509_rec* x509, uint8_t* digest) {
  const KeepCallerErrors errors;
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  cache_extensions(x509->x509);
  if (digest == nullptr) return PKI_ERROR_INVALID_ARG;
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(x509->x509, EVP_sha1(), sha1, &size) != 1 || size != 20) {
    return PKI_ERROR_FAILURE;
  }
  std::memcpy(digest, sha1, 20);
  return PKI_SUCCESS;
}

uint32_t pki_x509_get_pubkey_type(pki_x509_rec* x509, uint32_t* type) {
  const KeepCallerErrors errors;
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  if (type == nullptr) return PKI_ERROR_INVALID_ARG;
  ASN1_OBJECT* algorithm = nullptr;
  X509_PUBKEY* key = X509_get_X509_PUBKEY(x509->x509);
  if (key == nullptr || X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, key) != 1) {
    return PKI_ERROR_FAILURE;
  }
  const int base = EVP_PKEY_type(OBJ_obj2nid(algorithm));
  return lookup(std::begin(kKeyTypes), std::end(kKeyTypes), base, type) ? PKI_SUCCESS
                                                                        : PKI_ERROR_FAILURE;
}

uint32_t pki_x509_get_issueruid(pki_x509_rec* x509, uint8_t** data, uint32_t* len) {
  const KeepCallerErrors errors;
  return get_uid(x509, true, data, len);
}

uint32_t pki_x509_get_subjectuid(pki_x509_rec* x509, uint8_t** data, uint32_t* len) {
  const KeepCallerErrors errors;
  return get_uid(x509, false, data, len);
}

uint32_t pki_x509_get_basic_constraints(pki_x509_rec* x509, uint32_t* critical, uint32_t* ca,
                                        uint32_t* pathlen) {
  const KeepCallerErrors errors;
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  if (critical == nullptr && ca == nullptr && pathlen == nullptr) return PKI_ERROR_INVALID_ARG;
  cache_extensions(x509->x509);
  X509_EXTENSION* extension = find_extension(x509->x509, NID_basic_constraints);
  if (extension == nullptr) return PKI_ERROR_NO_EXTENSION;
  if (ca != nullptr) *ca = (X509_get_extension_flags(x509->x509) & EXFLAG_CA) != 0 ? 1 : 0;
  // OpenSSL keeps -1 when no limit is given.
  if (pathlen != nullptr) *pathlen = X509_get_pathlen(x509->x509) > 0 ? 1 : 0;
  if (critical != nullptr) *critical = X509_EXTENSION_get_critical(extension) != 0 ? 1 : 0;
  return PKI_SUCCESS;
}

uint32_t pki_x509_get_ext_key_usage(pki_x509_rec* x509, uint32_t* critical, uint32_t* usage) {
  const KeepCallerErrors errors;
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  if (critical == nullptr && usage == nullptr) return PKI_ERROR_INVALID_ARG;
  cache_extensions(x509->x509);
  X509_EXTENSION* extension = find_extension(x509->x509, NID_ext_key_usage);
  if (extension == nullptr) return PKI_ERROR_NO_EXTENSION;
  if (usage != nullptr) {
    const uint32_t flags = X509_get_extended_key_usage(x509->x509);
    uint32_t bits = 0;
    for (const UsageBit& entry : kUsageBits) {
      if ((flags & entry.xku) != 0) bits |= entry.bit;
    }
    *usage = bits;
  }
  if (critical != nullptr) *critical = X509_EXTENSION_get_critical(extension) != 0 ? 1 : 0;
  return PKI_SUCCESS;
}

uint32_t pki_x509_get_ocsp_url(pki_x509_rec* x509, char** url, uint32_t* len) {
  const KeepCallerErrors errors;
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(x509->x509);
  const int count = urls == nullptr ? 0 : sk_OPENSSL_STRING_num(urls);
  if (count <= 0) {
    X509_email_free(urls);
    if (url != nullptr) *url = nullptr;
    if (len != nullptr) *len = 0;
    return PKI_ERROR_NO_EXTENSION;
  }
  if (count > 1) kal_trace(TRACE_WARNING, "Warning: %d OCSP url in cert", count);
  // The last address is handed out; it was allocated by OpenSSL's allocator like our buffers.
  CryptoText last(sk_OPENSSL_STRING_pop(urls));
  X509_email_free(urls);
  if (len != nullptr) *len = static_cast<uint32_t>(std::strlen(last.get()) + 1);
  if (url != nullptr) *url = last.release();
  return PKI_SUCCESS;
}

uint32_t pki_x509_get_cert_group(pki_x509_rec* x509, uint32_t flag, uint32_t* group) {
  const KeepCallerErrors errors;
  if (!valid(x509)) return PKI_ERROR_INVALID_OBJECT;
  if (group == nullptr) return PKI_SUCCESS;
  if (flag != 0) {
    *group = PKI_CERT_GROUP_FLAGGED;
    return PKI_SUCCESS;
  }
  cache_extensions(x509->x509);
  if ((X509_get_extension_flags(x509->x509) & EXFLAG_SI) != 0) {
    *group = PKI_CERT_GROUP_SELF_ISSUED;
    return PKI_SUCCESS;
  }
  uint32_t version = 0;
  if (pki_x509_get_version(x509, &version) == PKI_SUCCESS && version == 0) {
    *group = PKI_CERT_GROUP_END_ENTITY;
    return PKI_SUCCESS;
  }
  uint32_t ca = 0;
  // A certificate without basic constraints counts as a CA.
  if (pki_x509_get_basic_constraints(x509, nullptr, &ca, nullptr) != PKI_SUCCESS) ca = 1;
  *group = ca != 0 ? PKI_CERT_GROUP_CA : PKI_CERT_GROUP_END_ENTITY;
  return PKI_SUCCESS;
}

}  // extern "C"
