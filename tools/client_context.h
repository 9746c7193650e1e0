/* SPDX-License-Identifier: Apache-2.0 */
// The TLS context of the tools' client: trust anchors, own certificate and key, cipher list, and
// the password that reaches the key loader through the context's password callback.
#pragma once

#include <cstdio>
#include <string>

#include "client_session.h"
#include "sec_ssl.h"

namespace tessra::tools {

// The password reaches the key loader only through this callback; it is never printed.
struct PasswordSource {
  const std::string* password = nullptr;  // null: no password option given
  bool too_long = false;
  bool asked_without_password = false;  // the key is encrypted and no password was given
};

// configure_context loads the trust anchors, credentials and cipher list of `options` into
// `ctx` (the password callback reads `password`, which must outlive the context). Returns kExitOk,
// or the exit code after printing the reason to `err`.
int configure_context(sec_ssl_ctx_rec* ctx, const ClientOptions& options, PasswordSource* password,
                      FILE* out, FILE* err);

// print_error writes "program: text" to `err`.
void print_error(FILE* err, const ClientOptions& options, const std::string& text);

}  // namespace tessra::tools
