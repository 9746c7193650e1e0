/* SPDX-License-Identifier: Apache-2.0 */
// One run of the TLS client over the adapter's public API: a context with the caller's trust
// anchors, credentials and cipher list, then one connection (two with reuse) over a TCP socket,
// each with its handshake, an optional payload and its reply, and a close-notify. The facts of
// each connection are collected for the report (report.h), which is printed as the run goes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sec_ssl_config.h"

namespace tessra::tools {

// Exit codes of the tools.
enum ExitCode : int {
  kExitOk = 0,
  kExitTlsFailure = 1,  // a handshake was refused or failed, or the data did not go through
  kExitUsage = 2,
  kExitUnreachable = 3,  // the host cannot be resolved or reached
  kExitBadFile = 4,      // a CA, certificate or key file was refused by its loader
};

struct ClientOptions {
  std::string program;  // for messages: "tessra-connect"
  std::string host;
  std::string port;
  std::string ca_file;  // empty: not given
  std::string ca_dir;   // empty: not given
  std::string name;     // expected host name; empty: the host as given
  int32_t tls_version = 2;
  std::string cert_file;
  std::string key_file;
  const std::string* password = nullptr;  // borrowed; NULL: no password callback
  std::string stdin_path;                 // the name under which standard input was staged
  std::vector<uint32_t> ciphers;          // interface cipher ids; empty: OpenSSL's defaults
  bool reuse = false;                     // a second connection offering the cached session
  bool tls13 = false;                     // TLS 1.3 on top of the policy (sec_ssl_ctx_set_tls13)
  int ticket_timeout_ms = 1000;           // how long a TLS 1.3 connection waits for its tickets
  std::string payload;                    // sent after each handshake; empty: nothing is sent
  int timeout_ms = 10000;                 // for connecting and for each wait of a handshake
  int reply_timeout_ms = 3000;            // for the reply to the payload
  bool show_chain = false;                // print every certificate the server sent
};

// shown_name is how messages name an input file of `options`: "standard input" for the name
// under which standard input was staged, else the path as given.
std::string shown_name(const ClientOptions& options, const std::string& path);

// How much of a server's reply a report keeps and shows.
constexpr size_t kReplyKept = 4096;

struct ConnectionFacts {
  int index = 0;
  std::string address;
  bool established = false;
  std::string failure;     // what went wrong, one or more lines; empty: nothing
  int32_t error_code = 0;  // sec_ssl_get_error's code of the failure, 0: none
  uint32_t handshake_waits = 0;

  std::string protocol;  // OpenSSL's name of the version ("TLSv1.2")
  int32_t version_code = 0;
  uint32_t suite = SEC_SSL_NO_CIPHERSUITE;
  sec_ssl_cipher_info codes = {};
  std::string cipher;           // OpenSSL's name ("AES128-SHA")
  std::string cipher_standard;  // the registered name ("TLS_RSA_WITH_AES_128_CBC_SHA")

  std::string subject;  // empty: the peer sent no certificate
  std::string issuer;
  std::string valid_from, valid_until;
  int depths = 0;  // how many depth words to show
  uint32_t warnings[SEC_SSL_MAX_VERIFY_DEPTH] = {};
  int32_t errors[SEC_SSL_MAX_VERIFY_DEPTH] = {};
  std::string expected_name;
  bool name_matched = false;

  bool resumed = false;
  uint8_t resume_state = SEC_SSL_RESUME_NONE;
  bool tls13 = false;  // the connection speaks TLS 1.3: its session lives in tickets

  bool client_cert_requested = false;  // the server sent a certificate request
  uint32_t requested_ca_names = 0;     // the CA names of that request
  bool client_cert_configured = false;
  bool client_cert_answered = false;  // the client answered the request with a Certificate message
  bool client_cert_sent = false;      // ... that held a certificate
  std::vector<std::vector<uint8_t>> peer_chain;  // DER, as the server sent it (--show-chain)
  std::vector<std::pair<int, int>> alerts;       // received alerts: level, description

  size_t sent = 0;
  size_t received = 0;
  bool reply_is_echo = false;
  std::string reply;  // the first kReplyKept bytes of what the server answered

  uint32_t reads = 0, writes = 0, would_blocks = 0;
};

struct RunResult {
  int exit_code = kExitOk;
  std::vector<ConnectionFacts> connections;
};

// run_client runs the connections of `options`, printing each connection's report to `out` and
// every failure as a clear message to `err`. Expects pki_lib_init to have been called.
RunResult run_client(const ClientOptions& options, FILE* out, FILE* err);

// print_cipher_table writes the interface's cipher ids with their OpenSSL names, and whether
// this build's adapter accepts each as a cipher list of its own.
void print_cipher_table(FILE* out);

// parse_cipher_ids reads "18,19" or "AES128-SHA,19" (ids or the OpenSSL names of the interface's
// table) into ids; false (with *error) for a bad list.
[[nodiscard]] bool parse_cipher_ids(const std::string& text, std::vector<uint32_t>* ids,
                                    std::string* error);

}  // namespace tessra::tools
