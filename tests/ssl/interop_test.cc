// SPDX-License-Identifier: Apache-2.0
// Interoperation with other TLS implementations on loopback: `openssl s_server`, GnuTLS's
// `gnutls-serv` and a Java (JSSE) server (java/TlsEchoServer.java), started on 127.0.0.1 and a
// free port by the test and killed when it ends. The
// client is the adapter with trust anchors, host name and credentials from files; what the
// servers log (key log files, handshake messages, host names) is compared with its queries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "log_capture.h"
#include "ossl_ssl_internal.h"
#include "pki_material.h"
#include "process.h"
#include "sec_ssl_config.h"
#include "shell.h"
#include "temp_dir.h"
#include "tls_peer.h"

namespace tessra::test {
namespace {

using tessra::ssl::Owned;

constexpr char kHost[] = "supl.test.example";

// Server runs a TLS server program with its output in a log file until destroyed.
class Server {
 public:
  Server(std::vector<std::string> argv, const std::vector<std::string>& env, std::string log)
      : log_(std::move(log)), process_(argv, env, log_) {}

  // wait_listening returns true once `port` accepts connections (up to 10 s).
  bool wait_listening(int port) const { return process_.started() && test::wait_listening(port); }
  // log returns what the server wrote so far.
  std::string log() const { return read_file(log_); }
  // wait_log returns the log once it contains `text` (up to 5 s), else what it holds.
  std::string wait_log(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      std::string content = log();
      if (content.find(text) != std::string::npos) return content;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return log();
  }

 private:
  std::string log_;
  ChildProcess process_;
};

std::string hex(const uint8_t* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// key_log_lines returns the CLIENT_RANDOM lines of a key log file as {random, secret} pairs.
std::vector<std::pair<std::string, std::string>> key_log_lines(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(read_file(path));
  std::string label, random, secret;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (fields >> label >> random >> secret && label == "CLIENT_RANDOM") {
      for (char& c : random) c = static_cast<char>(std::tolower(c));
      for (char& c : secret) c = static_cast<char>(std::tolower(c));
      out.emplace_back(random, secret);
    }
  }
  return out;
}

// hello_random returns the 32-byte random of the first handshake message `name` ("ClientHello"
// or "ServerHello") that `openssl s_server -msg` logged, as hexadecimal text.
std::string hello_random(const std::string& log, const std::string& name) {
  std::istringstream in(log);
  bool inside = false;
  std::string bytes;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line.size() >= name.size() + 2 && line.ends_with(", " + name);
      continue;
    }
    if (line.empty() || line[0] != ' ') break;
    std::istringstream tokens(line);
    for (std::string token; tokens >> token;) bytes += token;
  }
  // type (1), length (3) and version (2) come before the random.
  return bytes.size() >= 76 ? bytes.substr(12, 64) : "";
}

enum class Kind { kOpenSsl, kGnuTls };

struct ServerSetup {
  Kind kind;
  int version;  // TLS1_VERSION or TLS1_2_VERSION
  const char* name;
};

class Interop : public ::testing::TestWithParam<ServerSetup> {
 protected:
  void SetUp() override {
    pki::Material& m = pki::material();
    inters_ = m.factory.concat({m.inter2, m.inter1}, "inters.pem");
    ctx_ = sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(sec_ssl_ctx_load_verify_locations(ctx_, m.root.c_str(), nullptr), 0);
    ASSERT_EQ(sec_ssl_ctx_set_io_funcs(ctx_, SocketTransport::read, SocketTransport::write), 0);
  }
  void TearDown() override {
    for (sec_ssl_conn_rec* c : conns_) sec_ssl_free(c);
    sec_ssl_ctx_free(ctx_);
    ssl_session_db* db = tessra::ssl::ssl_global_session_db;
    while (db != nullptr && db->first != nullptr) {
      ASSERT_EQ(0, ssl_rm_session_entry(db->first->key, db->first->key_len, db));
    }
  }

  // start runs the server of the setup on a free port; `extra` adds client-certificate demands
  // (require_client_cert) or a host name the server insists on (sni).
  void start(bool require_client_cert = false, bool sni = false) {
    pki::Material& m = pki::material();
    port_ = free_port();
    ASSERT_GT(port_, 0);
    key_log_ = dir_.file("keys.log");
    const ServerSetup& s = GetParam();
    std::vector<std::string> argv;
    std::vector<std::string> env;
    if (s.kind == Kind::kOpenSsl) {
      argv = {"stdbuf",
              "-o0",
              "-e0",
              "openssl",
              "s_server",
              "-accept",
              "127.0.0.1:" + std::to_string(port_),
              "-cert",
              m.server,
              "-key",
              m.server_key,
              "-cert_chain",
              inters_,
              std::string(s.version == TLS1_VERSION ? "-tls1" : "-tls1_2"),
              "-cipher",
              "ALL:@SECLEVEL=0",
              "-rev",
              "-msg",
              "-keylogfile",
              key_log_};
      if (require_client_cert) {
        // Deep enough for a client certificate under two intermediates.
        for (const char* a : {"-Verify", "4", "-CAfile"}) argv.emplace_back(a);
        argv.push_back(m.root);
      }
      if (sni) {
        // The server switches to a second context (without the chain) for the expected name.
        for (const char* a : {"-servername", kHost, "-servername_fatal"}) argv.emplace_back(a);
        for (const std::string& a :
             {std::string("-cert2"), m.server, std::string("-key2"), m.server_key}) {
          argv.push_back(a);
        }
      }
    } else {
      argv = {"gnutls-serv",
              "-p",
              std::to_string(port_),
              "--echo",
              "--x509certfile",
              m.server_chain,
              "--x509keyfile",
              m.server_key,
              "--priority",
              std::string(s.version == TLS1_VERSION ? "NORMAL:-VERS-ALL:+VERS-TLS1.0"
                                                    : "NORMAL:-VERS-ALL:+VERS-TLS1.2")};
      argv.emplace_back(require_client_cert ? "--require-client-cert" : "--disable-client-cert");
      if (require_client_cert) {
        argv.emplace_back("--x509cafile");
        argv.push_back(m.root);
      }
      if (sni) {
        argv.emplace_back(std::string("--sni-hostname=") + kHost);
        argv.emplace_back("--sni-hostname-fatal");
      }
      env.push_back("SSLKEYLOGFILE=" + key_log_);
    }
    server_ = std::make_unique<Server>(argv, env, dir_.file("server.log"));
    ASSERT_TRUE(server_->wait_listening(port_)) << server_->log();
  }

  // open makes a connection over a new socket to the server, with `host` as expected name.
  sec_ssl_conn_rec* open(SocketTransport* transport, const char* host = kHost) {
    transport->fd = connect_loopback(port_);
    EXPECT_GE(transport->fd, 0);
    const std::string identity = "127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(sec_ssl_ctx_set_new_ssl_option(ctx_, 0, 0, 0, static_cast<uint32_t>(identity.size()),
                                             reinterpret_cast<const uint8_t*>(identity.data()),
                                             transport, nullptr),
              0);
    sec_ssl_conn_rec* conn = sec_ssl_new(ctx_);
    EXPECT_NE(conn, nullptr);
    if (conn == nullptr) return nullptr;
    conns_.push_back(conn);
    EXPECT_EQ(sec_ssl_check_peer_cert_cname(conn, host), 0);
    return conn;
  }

  // echo writes a line and returns what the server sends back.
  std::string echo(sec_ssl_conn_rec* conn, const SocketTransport& transport,
                   const std::string& line) {
    EXPECT_EQ(
        drive_socket(
            conn, transport,
            [&] { return sec_ssl_write(conn, line.data(), static_cast<int32_t>(line.size())); }),
        static_cast<int32_t>(line.size()));
    std::string got;
    char buffer[256];
    while (got.size() < line.size()) {
      const int32_t n = drive_socket(conn, transport, [&] {
        return sec_ssl_read(conn, buffer, static_cast<int32_t>(sizeof(buffer)));
      });
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  TempDir dir_;
  std::string inters_;
  std::string key_log_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  sec_ssl_ctx_rec* ctx_ = nullptr;
  std::vector<sec_ssl_conn_rec*> conns_;
};

TEST_P(Interop, HandshakeDataKeyMaterialAndResumption) {
  const ServerSetup& s = GetParam();
  start();
  SocketTransport first;
  sec_ssl_conn_rec* conn = open(&first);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(drive_socket(conn, first, [&] { return sec_ssl_connect(conn, 1); }), 1)
      << server_->log();
  EXPECT_EQ(sec_ssl_cipher_get_version(conn), s.version == TLS1_VERSION ? 3 : 0);
  EXPECT_EQ(conn->resume, 2);
  EXPECT_EQ(echo(conn, first, "hello\n"), s.kind == Kind::kOpenSsl ? "olleh\n" : "hello\n");

  uint8_t secret[48];
  uint16_t length = 0;
  ASSERT_EQ(sec_ssl_get_master_secret(conn, sizeof(secret), secret, &length), 0);
  ASSERT_EQ(length, 48);
  const auto lines = key_log_lines(key_log_);
  ASSERT_EQ(lines.size(), 1u) << read_file(key_log_);
  EXPECT_EQ(lines[0].second, hex(secret, 48));

  uint8_t client_random[32];
  uint8_t server_random[32];
  if (s.version == TLS1_VERSION) {
    ASSERT_EQ(sec_ssl_get_client_random(conn, 32, client_random, &length), 0);
    ASSERT_EQ(sec_ssl_get_server_random(conn, 32, server_random, &length), 0);
    EXPECT_EQ(lines[0].first, hex(client_random, 32));
    if (s.kind == Kind::kOpenSsl) {
      const std::string log = server_->wait_log(", ServerHello");
      EXPECT_EQ(hello_random(log, "ClientHello"), hex(client_random, 32)) << log;
      EXPECT_EQ(hello_random(log, "ServerHello"), hex(server_random, 32)) << log;
    }
  } else {
    EXPECT_EQ(sec_ssl_get_client_random(conn, 32, client_random, &length), 4121);
  }
  EXPECT_EQ(drive_socket(conn, first, [&] { return sec_ssl_shutdown(conn); }) >= 0, true);

  // A second connection to the same identity resumes the cached session.
  SocketTransport second;
  sec_ssl_conn_rec* again = open(&second);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(drive_socket(again, second, [&] { return sec_ssl_connect(again, 1); }), 1)
      << server_->log();
  EXPECT_EQ(sec_ssl_session_reused(again), 1);
  EXPECT_EQ(again->resume, 1);
  EXPECT_EQ(echo(again, second, "again\n"), s.kind == Kind::kOpenSsl ? "niaga\n" : "again\n");
  // The resumed session has the same master secret.
  uint8_t resumed[48];
  ASSERT_EQ(sec_ssl_get_master_secret(again, sizeof(resumed), resumed, &length), 0);
  EXPECT_EQ(hex(resumed, 48), hex(secret, 48));
}

TEST_P(Interop, ServerSeesTheHostName) {
  // openssl s_server sends no chain from its second context: trust the intermediates too.
  pki::Material& m = pki::material();
  const std::string anchors = m.factory.concat({m.root, m.inter1, m.inter2}, "anchors.pem");
  ASSERT_EQ(sec_ssl_ctx_load_verify_locations(ctx_, anchors.c_str(), nullptr), 0);
  start(false, true);
  struct Case {
    const char* host;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{kHost, true}, {"other.example", false}}) {
    SCOPED_TRACE(c.host);
    SocketTransport transport;
    sec_ssl_conn_rec* conn = open(&transport, c.host);
    ASSERT_NE(conn, nullptr);
    const int32_t r = drive_socket(conn, transport, [&] { return sec_ssl_connect(conn, 0); });
    if (c.accepted) {
      EXPECT_EQ(r, 1) << server_->log();
    } else {
      // The server refuses the name before it shows any certificate.
      EXPECT_NE(r, 1);
      EXPECT_EQ(sec_ssl_get_error(conn, r), 4095);
    }
  }
  if (GetParam().kind == Kind::kOpenSsl) {
    const std::string log = server_->wait_log("other.example");
    EXPECT_NE(log.find("Hostname in TLS extension: \"supl.test.example\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("Hostname in TLS extension: \"other.example\""), std::string::npos);
  }
}

TEST_P(Interop, WrongHostNameRefused) {
  start();
  SocketTransport transport;
  sec_ssl_conn_rec* conn = open(&transport, "wrong.example");
  ASSERT_NE(conn, nullptr);
  const int32_t r = drive_socket(conn, transport, [&] { return sec_ssl_connect(conn, 0); });
  EXPECT_NE(r, 1);
  EXPECT_EQ(sec_ssl_get_error(conn, r), 4128);
  EXPECT_NE(conn->cert_warnings[0] & SEC_SSL_WARN_BAD_DOMAIN, 0u);
}

int client_password(char* buffer, int size, int, void*) {
  const char password[] = "client file password";
  const int length = static_cast<int>(sizeof(password) - 1);
  if (length > size) return -1;
  std::memcpy(buffer, password, static_cast<std::size_t>(length));
  return length;
}

TEST_P(Interop, ClientCertificateFromFiles) {
  pki::Material& m = pki::material();
  start(true);
  // Without credentials the request is handed to the client, which declines: the server, which
  // requires a certificate, then ends the handshake.
  {
    SocketTransport transport;
    sec_ssl_conn_rec* conn = open(&transport);
    ASSERT_NE(conn, nullptr);
    int32_t r = drive_socket(conn, transport, [&] { return sec_ssl_connect(conn, 0); });
    ASSERT_NE(r, 1);
    ASSERT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_WANT_CLIENT_CERT);
    uint8_t types[8];
    sec_ssl_auth_name names[4];
    uint8_t count = 4;
    ASSERT_EQ(sec_ssl_get_certreq_auth_names(conn, types, &count, names), 0);
    EXPECT_GE(types[0], 1);
    ASSERT_EQ(count, 1);
    Owned<X509> root(pki::load_cert(m.root));
    const uint8_t* cursor = names[0].data;
    Owned<X509_NAME> name(d2i_X509_NAME(nullptr, &cursor, names[0].len));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(X509_NAME_cmp(name.get(), X509_get_subject_name(root.get())), 0);
    EXPECT_EQ(sec_ssl_disable_client_auth(conn), 1);
    r = drive_socket(conn, transport, [&] { return sec_ssl_connect(conn, 0); });
    if (r == 1) {
      // TLS 1.2 servers may only notice on the first read.
      char buffer[16];
      sec_ssl_write(conn, "x\n", 2);
      r = drive_socket(conn, transport, [&] { return sec_ssl_read(conn, buffer, sizeof(buffer)); });
    }
    EXPECT_LE(r, 0);
  }
  // With the certificate and its encrypted key from files the server accepts the client.
  // -v1 PBE-SHA1-3DES, "client file password"
  const std::string p8 = m.factory.file("client_interop.p8");
  sec_ssl_ctx_set_default_passwd_cb(ctx_, client_password);
  ASSERT_EQ(sec_ssl_ctx_use_certificate_file(ctx_, m.client.c_str(), 0), 0);
  ASSERT_EQ(sec_ssl_ctx_use_privatekey_file(ctx_, p8.c_str(), 1), 0);
  SocketTransport transport;
  sec_ssl_conn_rec* conn = open(&transport);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(drive_socket(conn, transport, [&] { return sec_ssl_connect(conn, 0); }), 1)
      << server_->log();
  EXPECT_EQ(echo(conn, transport, "certified\n"),
            GetParam().kind == Kind::kOpenSsl ? "deifitrec\n" : "certified\n");
  EXPECT_NE(server_->wait_log("Tessra Test Client").find("Tessra Test Client"), std::string::npos)
      << server_->log();
}

using pki::chain_password;

// supply_after_request drives `conn` to the server's certificate request (-256), loads the
// chained client certificate with a key that is not its own (the loader refuses it and the
// request answers SEC_SSL_ERR_BAD_KEY, every time), then its own key from an encrypted PKCS#8
// file through the password callback, and completes the same connection.
void supply_after_request(sec_ssl_ctx_rec* ctx, sec_ssl_conn_rec* conn,
                          const SocketTransport& transport) {
  pki::Material& m = pki::material();
  int32_t r = drive_socket(conn, transport, [&] { return sec_ssl_connect(conn, 0); });
  ASSERT_EQ(r, -1);
  ASSERT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_WANT_CLIENT_CERT);
  ASSERT_EQ(sec_ssl_ctx_use_certificate_file(ctx, m.factory.file("client_chain.pem").c_str(), 0),
            0);
  EXPECT_EQ(sec_ssl_ctx_use_privatekey_file(ctx, m.server_key.c_str(), 0), SEC_SSL_ERR_OPENSSL);
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = drive_socket(conn, transport, [&] { return sec_ssl_connect(conn, 0); });
    ASSERT_EQ(r, -1);
    ASSERT_EQ(sec_ssl_get_error(conn, r), SEC_SSL_ERR_BAD_KEY);
  }
  sec_ssl_ctx_set_default_passwd_cb(ctx, chain_password);
  ASSERT_EQ(sec_ssl_ctx_use_privatekey_file(ctx, m.factory.file("client_inter.p8").c_str(), 1), 0);
  ASSERT_EQ(drive_socket(conn, transport, [&] { return sec_ssl_connect(conn, 0); }), 1);
}

// The server requires a certificate that verifies up to the root; the client has none when it
// is asked and supplies one on the same connection, with both intermediates.
TEST_P(Interop, ClientCertificateSuppliedAfterTheRequest) {
  start(true);
  SocketTransport transport;
  sec_ssl_conn_rec* conn = open(&transport);
  ASSERT_NE(conn, nullptr);
  supply_after_request(ctx_, conn, transport);
  EXPECT_EQ(echo(conn, transport, "chained\n"),
            GetParam().kind == Kind::kOpenSsl ? "deniahc\n" : "chained\n");
  const std::string log = server_->wait_log("Tessra Test Chained Client");
  EXPECT_NE(log.find("Tessra Test Chained Client"), std::string::npos) << log;
  if (GetParam().kind == Kind::kOpenSsl) {
    // s_server verified the chain from the client's certificate up to the root (3.0 writes
    // "O = Tessra Test", 3.5 "O=Tessra Test").
    std::string names = log;
    for (std::size_t at; (at = names.find(" = ")) != std::string::npos;) names.replace(at, 3, "=");
    EXPECT_NE(names.find("depth=3 O=Tessra Test, CN=Tessra Test Root\n"), std::string::npos) << log;
    EXPECT_NE(names.find("depth=0 O=Tessra Test, CN=Tessra Test Chained Client\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("verify error"), std::string::npos) << log;
  }
}

// listen_loopback returns a listening socket on 127.0.0.1 and a free port (stored in *port).
int listen_loopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A server context of the adapter with its certificate chain and encrypted key from files and
// the CA names it announces from a file and a hashed directory, reached by `openssl s_client`
// and `gnutls-cli`.
TEST(InteropServer, CredentialsAndAnnouncedCaNames) {
  pki::Material& m = pki::material();
  TempDir dir;
  const std::string names_file = m.factory.concat({m.root, m.inter1}, "announced.pem");
  const std::string names_dir = dir.mkdir("names");
  pki::place(m.inter2, names_dir, pki::subject_hash_old(m.inter2) + ".0");
  // -v2 aes-256-cbc, "client file password"
  const std::string p8 = m.factory.file("server_side.p8");

  struct Client {
    const char* name;
    std::vector<std::string> argv;  // "PORT" stands for the port
    std::vector<std::string> expected;
  };
  const std::vector<Client> clients = {
      {"openssl s_client tls1.2",
       {"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-tls1_2", "-CAfile", m.root,
        "-verify_return_error", "-verify_hostname", kHost, "-nameopt", "oneline"},
       {"Verify return code: 0 (ok)",
        "Acceptable client certificate CA names\nO = Tessra Test, CN = Tessra Test Root\n"
        "O = Tessra Test, CN = Tessra Test Intermediate 1\n"
        "O = Tessra Test, CN = Tessra Test Intermediate 2\n"}},
      {"openssl s_client tls1.0",
       {"openssl", "s_client", "-connect", "127.0.0.1:PORT", "-tls1", "-cipher", "ALL:@SECLEVEL=0",
        "-CAfile", m.root, "-verify_return_error"},
       {"Verify return code: 0 (ok)", "Protocol  : TLSv1\n"}},
      {"gnutls-cli",
       {"gnutls-cli", "--x509cafile", m.root, "-p", "PORT", "--verify-hostname", kHost,
        "127.0.0.1"},
       {"The certificate is trusted"}},
  };
  for (const Client& c : clients) {
    SCOPED_TRACE(c.name);
    const Ctx owned_ctx(sec_ssl_ctx_new(sec_sslv23_server_method(), 2, 0));
    sec_ssl_ctx_rec* ctx = owned_ctx.get();
    ASSERT_NE(ctx, nullptr);
    sec_ssl_ctx_set_default_passwd_cb(ctx, client_password);
    ASSERT_EQ(sec_ssl_ctx_use_certificate_file(ctx, m.server_chain.c_str(), 0), 0);
    ASSERT_EQ(sec_ssl_ctx_use_privatekey_file(ctx, p8.c_str(), 1), 0);
    ASSERT_EQ(sec_ssl_ctx_load_verify_locations(ctx, names_file.c_str(), names_dir.c_str()), 0);
    const uint32_t modes[] = {1, 255};
    ASSERT_EQ(sec_ssl_ctx_set_client_auth_modes(ctx, modes), 0);
    ASSERT_EQ(sec_ssl_ctx_set_io_funcs(ctx, SocketTransport::read, SocketTransport::write), 0);

    int port = 0;
    const int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    std::vector<std::string> argv = c.argv;
    for (std::string& a : argv) {
      if (const std::size_t at = a.find("PORT"); at != std::string::npos) {
        a.replace(at, 4, std::to_string(port));
      }
    }
    SocketTransport transport;
    {
      Server client(argv, {}, dir.file("client.log"));
      pollfd p{listener, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      transport.fd = accept(listener, nullptr, nullptr);
      ASSERT_GE(transport.fd, 0);
      fcntl(transport.fd, F_SETFL, fcntl(transport.fd, F_GETFL) | O_NONBLOCK);
      ASSERT_EQ(sec_ssl_ctx_set_new_ssl_option(ctx, 0, 0, 0, 0, nullptr, &transport, nullptr), 0);
      const Conn owned_conn(sec_ssl_new(ctx));
      sec_ssl_conn_rec* conn = owned_conn.get();
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(drive_socket(conn, transport, [&] { return sec_ssl_accept(conn); }), 1)
          << client.log();
      const std::string log = client.wait_log(c.expected.front());
      for (const std::string& text : c.expected) {
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
      }
    }
    close(listener);
  }
}

// count_lines returns how many lines of `text` begin with `prefix`.
std::size_t count_lines(const std::string& text, const std::string& prefix) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

// Java's TLS implementation as a TLS 1.2 server: a full handshake, then a second connection that
// resumes the cached session; the server names the session of each connection in its log.
TEST(InteropJava, FullAndResumedHandshake) {
  TempDir dir;
  const int port = free_port();
  ASSERT_GT(port, 0);
  Server server({TESSRA_JAVA, "-cp", TESSRA_JAVA_CLASSES, "TlsEchoServer", std::to_string(port),
                 fixture_path("peers/server.pem"), fixture_path("peers/server.p8.der")},
                {}, dir.file("java.log"));
  ASSERT_TRUE(server.wait_listening(port)) << server.log();

  Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(
      sec_ssl_ctx_load_verify_locations(ctx.get(), fixture_path("peers/ca.pem").c_str(), nullptr),
      0);
  ASSERT_EQ(sec_ssl_ctx_set_io_funcs(ctx.get(), SocketTransport::read, SocketTransport::write), 0);
  const std::string identity = "127.0.0.1:" + std::to_string(port);

  std::string first_id;
  uint8_t first_secret[48] = {};
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "full");
    SocketTransport transport;
    transport.fd = connect_loopback(port);
    ASSERT_GE(transport.fd, 0);
    ASSERT_EQ(sec_ssl_ctx_set_new_ssl_option(
                  ctx.get(), 0, 0, 0, static_cast<uint32_t>(identity.size()),
                  reinterpret_cast<const uint8_t*>(identity.data()), &transport, nullptr),
              0);
    Conn conn(sec_ssl_new(ctx.get()));
    ASSERT_NE(conn, nullptr);
    sec_ssl_conn_rec* c = conn.get();
    ASSERT_EQ(sec_ssl_check_peer_cert_cname(c, "localhost"), 0);
    ASSERT_EQ(drive_socket(c, transport, [&] { return sec_ssl_connect(c, 1); }), 1) << server.log();
    EXPECT_EQ(sec_ssl_session_reused(c), resumed ? 1 : 0);
    EXPECT_EQ(c->resume, resumed ? SEC_SSL_RESUME_OFFERED : SEC_SSL_RESUME_STORED);
    EXPECT_EQ(sec_ssl_cipher_get_version(c), 0);  // TLS 1.2
    EXPECT_EQ(SSL_version(c->conn), TLS1_2_VERSION);
    EXPECT_EQ(c->cert_warnings[0], 0u);

    // JSSE issues session tickets: on resumption it takes the ticket and echoes the session id
    // that the client's cached session carries, and names it in its log.
    const std::string suite = SSL_CIPHER_standard_name(SSL_get_current_cipher(c->conn));
    if (!resumed) {
      unsigned int id_len = 0;
      const unsigned char* id = SSL_SESSION_get_id(SSL_get_session(c->conn), &id_len);
      ASSERT_GT(id_len, 0u);
      first_id = hex(id, id_len);
    }
    const std::string log = server.wait_log(resumed ? "session " + first_id : "TLSv1.2 " + suite);
    EXPECT_EQ(count_lines(log, "session "), resumed ? 2u : 1u) << log;
    if (resumed) {
      EXPECT_NE(log.find("session " + first_id + " TLSv1.2 " + suite + "\n"), std::string::npos)
          << log;
    } else {
      EXPECT_NE(log.find(" TLSv1.2 " + suite + "\n"), std::string::npos) << log;
    }
    // The resumed session has the master secret of the first.
    uint8_t secret[48];
    uint16_t length = 0;
    ASSERT_EQ(sec_ssl_get_master_secret(c, sizeof secret, secret, &length), 0);
    ASSERT_EQ(length, 48);
    if (!resumed) {
      std::memcpy(first_secret, secret, sizeof secret);
    } else {
      EXPECT_EQ(hex(secret, 48), hex(first_secret, 48));
    }

    const std::string line = resumed ? "again, java\n" : "hello, java\n";
    ASSERT_EQ(drive_socket(
                  c, transport,
                  [&] { return sec_ssl_write(c, line.data(), static_cast<int32_t>(line.size())); }),
              static_cast<int32_t>(line.size()));
    std::string got;
    char buffer[64];
    while (got.size() < line.size()) {
      const int32_t n = drive_socket(c, transport, [&] {
        return sec_ssl_read(c, buffer, static_cast<int32_t>(sizeof buffer));
      });
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, line);
    EXPECT_GE(drive_socket(c, transport, [&] { return sec_ssl_shutdown(c); }), 0);
  }
  ssl_session_db* db = tessra::ssl::ssl_global_session_db;
  while (db != nullptr && db->first != nullptr) {
    ASSERT_EQ(0, ssl_rm_session_entry(db->first->key, db->first->key_len, db));
  }
}

// The Java server requires a client certificate that verifies up to the chain material's root;
// the client supplies one after the request, on the same connection, and the server names it.
TEST(InteropJava, ClientCertificateSuppliedAfterTheRequest) {
  TempDir dir;
  const int port = free_port();
  ASSERT_GT(port, 0);
  Server server(
      {TESSRA_JAVA, "-cp", TESSRA_JAVA_CLASSES, "TlsEchoServer", std::to_string(port),
       fixture_path("peers/server.pem"), fixture_path("peers/server.p8.der"), pki::material().root},
      {}, dir.file("java.log"));
  ASSERT_TRUE(server.wait_listening(port)) << server.log();

  Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(
      sec_ssl_ctx_load_verify_locations(ctx.get(), fixture_path("peers/ca.pem").c_str(), nullptr),
      0);
  ASSERT_EQ(sec_ssl_ctx_set_io_funcs(ctx.get(), SocketTransport::read, SocketTransport::write), 0);
  SocketTransport transport;
  transport.fd = connect_loopback(port);
  ASSERT_GE(transport.fd, 0);
  ASSERT_EQ(sec_ssl_ctx_set_new_ssl_option(ctx.get(), 0, 0, 0, 0, nullptr, &transport, nullptr), 0);
  Conn conn(sec_ssl_new(ctx.get()));
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(sec_ssl_check_peer_cert_cname(conn.get(), "localhost"), 0);
  supply_after_request(ctx.get(), conn.get(), transport);
  const std::string line = "certified, java\n";
  sec_ssl_conn_rec* c = conn.get();
  ASSERT_EQ(drive_socket(
                c, transport,
                [&] { return sec_ssl_write(c, line.data(), static_cast<int32_t>(line.size())); }),
            static_cast<int32_t>(line.size()));
  std::string got;
  char buffer[64];
  while (got.size() < line.size()) {
    const int32_t n = drive_socket(
        c, transport, [&] { return sec_ssl_read(c, buffer, static_cast<int32_t>(sizeof buffer)); });
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, line);
  const std::string log = server.wait_log("client ");
  EXPECT_NE(log.find("client CN=Tessra Test Chained Client,O=Tessra Test chain 3\n"),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Interop,
    ::testing::Values(ServerSetup{Kind::kOpenSsl, TLS1_VERSION, "openssl_tls10"},
                      ServerSetup{Kind::kOpenSsl, TLS1_2_VERSION, "openssl_tls12"},
                      ServerSetup{Kind::kGnuTls, TLS1_VERSION, "gnutls_tls10"},
                      ServerSetup{Kind::kGnuTls, TLS1_2_VERSION, "gnutls_tls12"}),
    [](const ::testing::TestParamInfo<ServerSetup>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace tessra::test
