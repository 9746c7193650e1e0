/* SPDX-License-Identifier: Apache-2.0 */
// The demo's throwaway PKI, made in process with OpenSSL: a CA and a server certificate for
// "localhost" (subjectAltName DNS:localhost and IP:127.0.0.1) that it signs, valid for a day.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "tool_owned.h"

namespace tessra::tools {

struct DemoPki {
  Ossl<EVP_PKEY> ca_key;
  Ossl<X509> ca_cert;
  Ossl<EVP_PKEY> server_key;
  Ossl<X509> server_cert;
};

// make_demo_pki fills `pki`; false (with *error) when OpenSSL failed.
[[nodiscard]] bool make_demo_pki(DemoPki* pki, std::string* error);

// write_pem_certificate writes `cert` as PEM to `path` (created with mode 0600).
[[nodiscard]] bool write_pem_certificate(const X509* cert, const std::string& path);

}  // namespace tessra::tools
