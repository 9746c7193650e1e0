/* SPDX-License-Identifier: Apache-2.0 */
// A client of the TLS adapter driven by a script of server bytes, shared by the TLS fuzz targets
// and by the program that records their seeds from the in-process server.
//
// Script (the fuzz input):
//   byte 0   options: bits 0-1 the context (0: version policy 2, TLS 1.0 to 1.2; 1: policy 1,
//            TLS 1.0 and 1.1; 2: policy 3, TLS 1.0 and 1.2; 3: policy 2 with the cipher list
//            AES128-SHA, AES256-SHA); bit 2 an application certificate-verify callback decides
//            (it accepts exactly the chains whose status is 0); bit 3 the transport hands out at
//            most 5 bytes per read; bit 4 TLS 1.3 on top of the policy (sec_ssl_ctx_set_tls13),
//            whose tickets the cache keeps and the next connection offers.
//   then chunks, each a tag byte, a 16-bit big-endian length and that many bytes (a last chunk
//   that is cut short takes what is left):
//     tag % 4 == 0  server bytes, appended to what the client can read;
//     tag % 4 == 1  a record the server sends after the handshake: byte 0 is the content type,
//                   the rest the plaintext. Once a TLS 1.2 AES-GCM handshake is finished the
//                   driver encrypts it with the server's keys of the session (from the master
//                   secret and the randoms, sequence numbers from 1 after the Finished), so that
//                   fuzzed plaintext reaches application data, alerts and handshake messages
//                   after the handshake; otherwise it goes out as a plaintext record;
//     tag % 4 == 2  a client operation chosen by byte 0: write, read, shut down, renegotiate;
//     tag % 4 == 3  the next connection: the current one is freed and a new one offers the
//                   session stored in the cache (resumption).
//   After each chunk the client runs: the handshake until it finishes or would block (a
//   certificate request is declined with sec_ssl_disable_client_auth), then reads. At the end of
//   the script the transport reports the end of the stream and the client runs once more.
//
// The client's randomness comes from a fixed generator reset for every script, so the client
// sends the same bytes whenever it gets the same server bytes: a recorded server flight replays
// past the server's Finished.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sec_ssl.h"

namespace tessra::fuzz {

// ---- Fixed randomness ----

// install_fixed_random makes OpenSSL draw every random byte from a fixed generator of two
// streams: the client's (the default) and the in-process server's while a ServerDraws lives.
void install_fixed_random();
// reset_fixed_random restarts both streams.
void reset_fixed_random();
struct ServerDraws {
  ServerDraws();
  ~ServerDraws();
};

// ---- Script chunks ----

enum ChunkTag : uint8_t {
  kServerBytes = 0,
  kSealedRecord = 1,
  kClientStep = 2,
  kNextConnection = 3
};
enum ClientStep : uint8_t { kWrite = 0, kRead = 1, kShutdown = 2, kRenegotiate = 3 };

// append_chunk adds one chunk to a script being written.
void append_chunk(std::string* script, uint8_t tag, const std::string& bytes);

// ---- The driven client ----

struct Options {
  uint8_t context = 0;  // bits 0-1 of the options byte
  bool verify_callback = false;
  bool small_reads = false;
  bool tls13 = false;
  uint8_t byte() const;
  static Options from(uint8_t byte);
};

// What one script did, for the seed recorder's checks.
struct Outcome {
  int handshakes = 0;       // handshakes that finished
  int resumed = 0;          // of them, resumed sessions
  int sealed_records = 0;   // records the driver encrypted with the session's keys
  std::string plaintext;    // application data the client read
  std::vector<int> alerts;  // received alerts, level << 8 | description
};

class Driver {
 public:
  // `host` is the name the server's certificate must carry ("" for none).
  Driver(Options options, const char* host);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // One chunk of the script (also recorded into script() when recording).
  void server_bytes(const uint8_t* data, std::size_t len);
  void sealed_record(const uint8_t* data, std::size_t len);
  void client_step(uint8_t step);
  void next_connection();
  // finish reports the end of the stream, runs the client a last time and frees the connection.
  void finish();

  // Bytes the client wrote since the last call (for the recorder's live server).
  std::string take_written();
  bool handshake_done() const { return handshake_done_; }
  bool failed() const { return failed_; }
  sec_ssl_conn_rec* connection() const { return conn_; }
  const Outcome& outcome() const { return outcome_; }
  const std::string& script() const { return script_; }

 private:
  static int32_t read_cb(void* buffer, int32_t length, int32_t flags, void* arg);
  static int32_t write_cb(const void* buffer, int32_t length, int32_t flags, void* arg);
  static int32_t alert_cb(sec_ssl_conn_rec* ssl, int level, int description, void* arg);
  static int verify_cb(sec_ssl_cert_verify_info* info, void* arg);

  void open_connection();
  void close_connection();
  void run();
  void on_handshake();
  void derive_keys();
  void check_failure(int32_t result);
  void check_certificate_request();

  Options options_;
  std::string host_;
  sec_ssl_ctx_rec* ctx_;
  sec_ssl_conn_rec* conn_ = nullptr;
  std::string incoming_;
  std::size_t incoming_head_ = 0;
  bool end_of_stream_ = false;
  std::string written_;
  bool handshake_done_ = false;
  bool failed_ = false;
  bool offered_session_ = false;
  // Server write keys of the session (AES-GCM), empty when the driver cannot seal.
  std::string key_, iv_;
  uint64_t sequence_ = 1;
  Outcome outcome_;
  std::string script_;
};

// run_script runs a whole script (the fuzz input) through a Driver and returns what it did.
Outcome run_script(const uint8_t* data, std::size_t size, const char* host = "localhost");

// matches_host is the host-name rule of the verification, written independently: an IP literal
// matches a subjectAltName IP address with its bytes; a DNS name (not empty, not beginning with
// '.') matches a subjectAltName DNS entry, or when there is none the first common name, ignoring
// ASCII case, where a pattern "*.rest" whose labels are letters, digits and hyphens (at least two
// after the star) stands for exactly one first label of those followed by "rest", and any other
// pattern for itself; a name that holds a NUL byte matches nothing.
bool matches_host(X509* cert, const char* host);

// openssl_accepts runs OpenSSL's own verification of `leaf` with the `untrusted` certificates as
// libssl sets it up for the client connection `ssl` (its trust store, its parameters, the server
// purpose, its security level), without the adapter's callbacks.
bool openssl_accepts(SSL* ssl, X509* leaf, STACK_OF(X509) * untrusted);

}  // namespace tessra::fuzz
