/* SPDX-License-Identifier: Apache-2.0 */
/* An integrator's program: includes the umbrella header and a flat header name, makes and frees a
 * TLS context and a certificate-free PKI call, and prints the version and the path of the
 * libtessra it loaded, and the OpenSSL it loaded beside the one libtessra was built on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <tessra/tessra.h>

#include "sec_ssl.h"

int main(void) {
  Dl_info info;
  sec_ssl_ctx_rec* ctx = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
  if (ctx == NULL) return 1;
  sec_ssl_ctx_free(ctx);
  if (TESSRA_VERSION_NUMBER !=
      ((TESSRA_VERSION_MAJOR << 16) | (TESSRA_VERSION_MINOR << 8) | TESSRA_VERSION_PATCH)) {
    return 1;
  }
  memset(&info, 0, sizeof info);
  if (dladdr((void*)&sec_ssl_ctx_new, &info) == 0 || info.dli_fname == NULL) return 1;
  printf("version %s\nlibrary %s\n", TESSRA_VERSION_STRING, info.dli_fname);
  /* The OpenSSL the process loaded, beside the one the library was built on. */
  {
    void* symbol = dlsym(RTLD_DEFAULT, "OpenSSL_version");
    const char* (*openssl_version)(int) = NULL;
    if (symbol == NULL) return 1;
    memcpy(&openssl_version, &symbol, sizeof openssl_version);
    printf("openssl %s\nbuilt on %s\n", openssl_version(0), TESSRA_OPENSSL_VERSION_TEXT);
  }
  return 0;
}
