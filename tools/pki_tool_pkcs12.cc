// SPDX-License-Identifier: Apache-2.0
#include "pki_tool_pkcs12.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "tool_owned.h"

namespace tessra::tools::pki {
namespace {

// Turns the ASN.1 structures of a PKCS#12 file into short phrases about how its contents are
// protected. The functions for a safe and for a shrouded bag find the algorithm identifier and
// hand it to scheme_text, which unpacks the parameters according to the scheme; the MAC text
// starts from the DER bytes instead. Pointers filled by the get0 calls are borrowed from the
// structure they came from, while unpacked parameters are owned by Ossl handles. Absent or
// undecodable parts become words in the text, so no caller has an error to handle.
std::string object_name(const ASN1_OBJECT* object, bool short_name) {
  const int nid = OBJ_obj2nid(object);
  if (nid != NID_undef) {
    // A NID without a registered name falls through to the numeric form below.
    const char* name = short_name ? OBJ_nid2sn(nid) : OBJ_nid2ln(nid);
    if (name != nullptr) return name;
  }
  // The last argument 1 asks for dotted numbers, not a name. "(none)" survives only for a null
  // object.
  char text[128] = "(none)";
  if (object != nullptr) OBJ_obj2txt(text, sizeof text, object, 1);
  return text;
}

std::string iterations(const ASN1_INTEGER* count) {
  // An absent count is one iteration, as PKCS#12 defines it.
  const long n = count != nullptr ? ASN1_INTEGER_get(count) : 1;
  // A count of 1 reads "1 iteration", 2048 reads "2048 iterations".
  return std::to_string(n) + (n == 1 ? " iteration" : " iterations");
}

// parameters_of unpacks the parameters of `algorithm` as an ASN.1 item of type T.
template <class T>
Ossl<T> parameters_of(const X509_ALGOR* algorithm, const ASN1_ITEM* item) {
  // The parameter field can hold any ASN.1 type, so its tag is checked before the value is taken
  // as a sequence.
  if (algorithm == nullptr || algorithm->parameter == nullptr ||
      ASN1_TYPE_get(algorithm->parameter) != V_ASN1_SEQUENCE) {
    return nullptr;
  }
  // Unpacking allocates a new T, which the handle must own. It is null when the sequence does not
  // decode as `item`, so callers test the result.
  return Ossl<T>(static_cast<T*>(ASN1_TYPE_unpack_sequence(item, algorithm->parameter)));
}

}  // namespace

std::string scheme_text(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) return "(no scheme)";
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  const int nid = OBJ_obj2nid(object);
  // Schemes other than PBES2 are tried with the salt-and-count layout of PBEPARAM; when that does
  // not fit, the name stands alone.
  if (nid != NID_pbes2) {
    Ossl<PBEPARAM> pbe = parameters_of<PBEPARAM>(algorithm, ASN1_ITEM_rptr(PBEPARAM));
    std::string text = object_name(object, false);
    if (pbe) text += ", " + iterations(pbe->iter);
    return text;
  }
  Ossl<PBE2PARAM> pbe2 = parameters_of<PBE2PARAM>(algorithm, ASN1_ITEM_rptr(PBE2PARAM));
  if (!pbe2) return "PBES2 (parameters that do not decode)";
  const ASN1_OBJECT* kdf = nullptr;
  const ASN1_OBJECT* cipher = nullptr;
  // kdf and cipher point into pbe2, which has to stay alive until the text is finished.
  X509_ALGOR_get0(&kdf, nullptr, nullptr, pbe2->keyfunc);
  X509_ALGOR_get0(&cipher, nullptr, nullptr, pbe2->encryption);
  std::string text = "PBES2, ";
  const int kdf_nid = OBJ_obj2nid(kdf);
  if (kdf_nid == NID_id_pbkdf2) {
    Ossl<PBKDF2PARAM> pbkdf2 =
        parameters_of<PBKDF2PARAM>(pbe2->keyfunc, ASN1_ITEM_rptr(PBKDF2PARAM));
    text += "PBKDF2, " + object_name(cipher, true);
    // The cipher comes from the other half of the PBES2 parameters, so it is named even when the
    // PBKDF2 ones do not decode.
    if (pbkdf2) {
      text += ", " + iterations(pbkdf2->iter) + ", PRF ";
      // Without a PRF PBKDF2 uses HMAC-SHA1.
      const ASN1_OBJECT* prf = nullptr;
      if (pbkdf2->prf != nullptr) X509_ALGOR_get0(&prf, nullptr, nullptr, pbkdf2->prf);
      text += prf != nullptr ? object_name(prf, true) : "hmacWithSHA1";
    }
  } else if (kdf_nid == NID_id_scrypt) {
    Ossl<SCRYPT_PARAMS> scrypt =
        parameters_of<SCRYPT_PARAMS>(pbe2->keyfunc, ASN1_ITEM_rptr(SCRYPT_PARAMS));
    text += "scrypt, " + object_name(cipher, true);
    if (scrypt) {
      text += ", N " + std::to_string(ASN1_INTEGER_get(scrypt->costParameter)) + ", r " +
              std::to_string(ASN1_INTEGER_get(scrypt->blockSize)) + ", p " +
              std::to_string(ASN1_INTEGER_get(scrypt->parallelizationParameter));
    }
  } else {
    text += object_name(kdf, true) + ", " + object_name(cipher, true);
  }
  return text;
}

std::string pkcs12_mac_text(const std::vector<uint8_t>& der) {
  // d2i_PKCS12 advances the pointer it is given, hence the separate variable.
  const unsigned char* p = der.data();
  Ossl<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  if (!p12) return "(the file does not decode)";
  if (PKCS12_mac_present(p12.get()) != 1) return "none";
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_INTEGER* count = nullptr;
  // algorithm and count belong to p12. A count left out of the file arrives as null, which
  // iterations() words as one.
  PKCS12_get0_mac(nullptr, &algorithm, nullptr, &count, p12.get());
  const ASN1_OBJECT* object = nullptr;
  if (algorithm != nullptr) X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  return object_name(object, false) + ", " + iterations(count);
}

std::string safe_text(const PKCS7* safe) {
  if (safe == nullptr) return "(missing)";
  if (PKCS7_type_is_data(safe)) return "not encrypted";
  if (PKCS7_type_is_encrypted(safe)) {
    // `d` is a union: d.encrypted may be read only after the type check above.
    const PKCS7_ENCRYPT* encrypted = safe->d.encrypted;
    if (encrypted == nullptr || encrypted->enc_data == nullptr) return "encrypted (no scheme)";
    return "encrypted, " + scheme_text(encrypted->enc_data->algorithm);
  }
  return "of type " + object_name(safe->type, false) + " (not read)";
}

std::string shrouded_bag_text(const PKCS12_SAFEBAG* bag) {
  // The library returns null for a bag of another type, so an unshrouded key bag also ends as "(no
  // scheme)".
  const X509_SIG* shrouded = bag != nullptr ? PKCS12_SAFEBAG_get0_pkcs8(bag) : nullptr;
  if (shrouded == nullptr) return "(no scheme)";
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(shrouded, &algorithm, nullptr);
  return scheme_text(algorithm);
}

}  // namespace tessra::tools::pki
