/* SPDX-License-Identifier: Apache-2.0 */
// The TLS clients of other libraries that the peers' program measures against raw OpenSSL, each
// in a file of its own (their headers do not mix with OpenSSL's). A client reaches the
// benchmark's in-process OpenSSL server through a Transport: plain functions over the link's
// byte queues, which say would-block (kWouldBlock) when nothing has arrived.
#pragma once

#include <memory>
#include <string>

namespace tessra::bench::peers {

inline constexpr int kWouldBlock = -4;

struct Transport {
  void* link;
  int (*read)(void* link, void* buffer, int length);
  int (*write)(void* link, const void* buffer, int length);
};

// One connection: handshake() and the transfers answer above 0 when done (bytes for the
// transfers), kWouldBlock when they wait for the server, and any other value on failure.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual int handshake() = 0;
  virtual int write(const void* data, int length) = 0;
  virtual int read(void* data, int length) = 0;
  // The close-notify; the connection is freed with the object.
  virtual void shutdown() = 0;
};

// A client context: the CA it trusts, TLS 1.0 to 1.2 (as the adapter's policy 2) where the
// library offers that, and one session kept for resumption.
class Context {
 public:
  virtual ~Context() = default;
  // A new connection over `transport`, offering the kept session when `resume` is true.
  virtual std::unique_ptr<Connection> open(const Transport& transport, bool resume) = 0;
  // keep takes the session of a finished handshake for later connections.
  virtual void keep(Connection& connection) = 0;
  virtual void forget() = 0;
};

struct Library {
  const char* name;  // as the table shows it
  std::unique_ptr<Context> (*make)(const std::string& ca_file);
};

#ifdef TESSRA_PEER_MBEDTLS
std::unique_ptr<Context> make_mbedtls(const std::string& ca_file);
#endif
#ifdef TESSRA_PEER_WOLFSSL
std::unique_ptr<Context> make_wolfssl(const std::string& ca_file);
#endif
#ifdef TESSRA_PEER_GNUTLS
std::unique_ptr<Context> make_gnutls(const std::string& ca_file);
#endif

}  // namespace tessra::bench::peers
