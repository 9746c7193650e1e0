/* SPDX-License-Identifier: Apache-2.0 */
// Owners of the library's public handles, shared by the tools, the benchmark and the tests: each
// releases its handle with the family's own release function, one line per type (a type without
// a line does not compile).
#pragma once

#include <cstdint>
#include <memory>

#include "pki.h"
#include "pki_key.h"
#include "pki_pkcs12.h"
#include "pki_pkcs7.h"
#include "pki_pkcs8.h"
#include "pki_validate.h"
#include "sec_ssl.h"

namespace tessra::support {

struct HandleRelease {
  void operator()(sec_ssl_ctx_rec* ctx) const { sec_ssl_ctx_free(ctx); }
  void operator()(sec_ssl_conn_rec* conn) const { sec_ssl_free(conn); }
  void operator()(pki_x509_rec* x509) const { pki_x509_release(&x509); }
  void operator()(pki_name_rec* name) const { pki_name_release(&name); }
  void operator()(pki_pubkey_rec* key) const { pki_pubkey_release(&key); }
  void operator()(pki_privkey_rec* key) const { pki_privkey_release(&key); }
  void operator()(pki_pkcs8key_rec* key) const { pki_pkcs8key_release(&key); }
  // A whole pki_data_rec is an encrypted PKCS#8 key object.
  void operator()(pki_data_rec* key) const { pki_pkcs8enckey_release(&key); }
  void operator()(pki_pkcs7dec_rec* decoder) const { pki_pkcs7dec_release(&decoder); }
  void operator()(pki_pkcs12dec_rec* decoder) const { pki_pkcs12dec_release(&decoder); }
  void operator()(pki_validate_rec* validate) const { pki_validate_release(&validate); }
  // A buffer that a pki_* operation handed out (pki_lib_data_release and its other names).
  void operator()(std::uint8_t* data) const { pki_lib_data_release(data); }
  void operator()(char* text) const { pki_lib_data_release(text); }
};

template <class T>
using Handle = std::unique_ptr<T, HandleRelease>;

using Ctx = Handle<sec_ssl_ctx_rec>;
using Conn = Handle<sec_ssl_conn_rec>;
using X509Ptr = Handle<pki_x509_rec>;
using NamePtr = Handle<pki_name_rec>;
using PubkeyPtr = Handle<pki_pubkey_rec>;
using PrivkeyPtr = Handle<pki_privkey_rec>;
using Pkcs8KeyPtr = Handle<pki_pkcs8key_rec>;
using EncKeyPtr = Handle<pki_data_rec>;
using Pkcs7DecoderPtr = Handle<pki_pkcs7dec_rec>;
using Pkcs12DecoderPtr = Handle<pki_pkcs12dec_rec>;
using ValidatePtr = Handle<pki_validate_rec>;
using DataPtr = Handle<std::uint8_t>;
using TextPtr = Handle<char>;

}  // namespace tessra::support
