/* SPDX-License-Identifier: Apache-2.0 */
// The report of the tools: the facts of a connection in readable lines, the meanings of the
// adapter's result codes and warning bits, and the peer certificate's names through the PKI
// toolkit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "client_session.h"

namespace tessra::tools {

// print_connection writes the report of one connection (established or not) to `out`; with
// `show_chain` every certificate the server sent follows, as tessra-pki show prints them.
void print_connection(FILE* out, const ConnectionFacts& facts, bool show_chain);

// client_cert_text says whether the server asked for a client certificate and whether one was
// sent.
std::string client_cert_text(const ConnectionFacts& facts);

// describe_warnings names the bits of one per-depth warning word by the library's names
// ("SEC_SSL_WARN_UNKNOWN_ISSUER, SEC_SSL_WARN_BAD_DOMAIN"); "none" for 0.
std::string describe_warnings(uint32_t word);

// describe_rejection explains a refused peer certificate from the per-depth words of `facts`, one
// line per depth with a problem.
std::string describe_rejection(const ConnectionFacts& facts);

// print_reply shows what a server answered under the label "reply": text line by line, anything
// else as a hex dump; `received` is the whole count (what is past the shown part is counted).
void print_reply(FILE* out, std::string_view reply, size_t received);

// What a result code of the CA, certificate and key loaders means for the file given: the
// loader's own cases, the library's words (sec_ssl_result_text) for the others.
const char* describe_ca_result(int32_t code);
const char* describe_cert_result(int32_t code);
const char* describe_key_result(int32_t code);

// describe_peer_certificate fills subject, issuer and validity of `facts` from the DER bytes of
// the peer's certificate through the PKI toolkit.
void describe_peer_certificate(const uint8_t* der, uint32_t len, ConnectionFacts* facts);

}  // namespace tessra::tools
