// SPDX-License-Identifier: Apache-2.0
// record_seeds OUTDIR: the seeds of the handshake fuzz target, recorded from the in-process
// OpenSSL server (tests/support/tls_peer.h) with the fuzz fixture chain. The client is the fuzz
// target's own driver, so each recorded script holds exactly the server bytes that the client
// consumed; every seed is then replayed and must do what the live run did (the replay reaches
// past the server's Finished into application data, alerts and resumption).

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <functional>
#include <string>

#include "fuzz_support.h"
#include "tls_driver.h"
#include "tls_peer.h"

namespace {

using tessra::fuzz::Driver;
using tessra::fuzz::Options;
using tessra::fuzz::Outcome;
using tessra::test::InProcessServer;

std::string g_out_dir;

// deliver hands the client what the server has sent and the client has not taken yet (a TLS 1.3
// server's tickets and data, which it encrypts itself); false when there was nothing.
bool deliver(Driver& d, InProcessServer& server) {
  std::string answer;
  char buffer[16384];
  for (;;) {
    const int32_t n = InProcessServer::client_read(buffer, sizeof buffer, 0, &server);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer.empty()) return false;
  d.server_bytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  return true;
}

// Runs the live server against the driver until the client finishes its handshake, fails, or
// neither side has anything more to say.
void exchange(Driver& d, InProcessServer& server) {
  for (int round = 0; round < 64; ++round) {
    const std::string written = d.take_written();
    if (!written.empty()) {
      InProcessServer::client_write(written.data(), static_cast<int32_t>(written.size()), 0,
                                    &server);
    }
    {
      const tessra::fuzz::ServerDraws draws;
      server.step();
    }
    if (!deliver(d, server) && written.empty()) return;
    if (d.handshake_done() || d.failed()) {
      // The client's Finished and anything after it reach the server too.
      const std::string rest = d.take_written();
      if (!rest.empty()) {
        InProcessServer::client_write(rest.data(), static_cast<int32_t>(rest.size()), 0, &server);
        const tessra::fuzz::ServerDraws draws;
        server.step();
      }
      return;
    }
  }
}

void sealed(Driver& d, char type, const std::string& plaintext) {
  const std::string record = std::string(1, type) + plaintext;
  d.sealed_record(reinterpret_cast<const uint8_t*>(record.data()), record.size());
}

struct Seed {
  const char* name;
  uint8_t options;
  std::function<void(InProcessServer&)> setup;
  // After the first handshake: what the server sends and the client does.
  std::function<void(Driver&, InProcessServer&)> then;
  int handshakes;   // handshakes the live run must finish
  bool reads_data;  // the client reads sealed application data
};

void app_data_and_close(Driver& d, InProcessServer&) {
  sealed(d, 23, "hello from the fuzz server\n");
  d.client_step(tessra::fuzz::kWrite);
  sealed(d, 23, std::string(3000, 'x'));
  sealed(d, 21, std::string("\x01\x00", 2));  // close_notify
}

void resume(Driver& d, InProcessServer& server) {
  sealed(d, 23, "first\n");
  d.next_connection();
  server.begin();
  exchange(d, server);
  sealed(d, 23, "resumed\n");
  sealed(d, 21, std::string("\x01\x5a", 2));  // a warning alert (user_canceled)
  d.client_step(tessra::fuzz::kShutdown);
}

void nothing(Driver&, InProcessServer&) {}

void tls13_server(InProcessServer& s) { s.set_versions(TLS1_VERSION, TLS1_3_VERSION); }

// A TLS 1.3 server's tickets and data after the handshake, then its close-notify.
void tls13_data_close(Driver& d, InProcessServer& server) {
  deliver(d, server);
  server.send("hello from the TLS 1.3 server\n");
  deliver(d, server);
  d.client_step(tessra::fuzz::kWrite);
  server.close();
  deliver(d, server);
}

// The tickets of a first TLS 1.3 connection, then a second one that resumes from one of them.
void tls13_resume(Driver& d, InProcessServer& server) {
  deliver(d, server);
  d.client_step(tessra::fuzz::kRead);
  d.next_connection();
  server.begin();
  exchange(d, server);
  deliver(d, server);
  server.send("resumed\n");
  deliver(d, server);
  d.client_step(tessra::fuzz::kRenegotiate);
  d.client_step(tessra::fuzz::kShutdown);
}

void request_certificate(InProcessServer& server) {
  SSL_CTX_set_verify(server.ctx(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  ASSERT_EQ(1, SSL_CTX_load_verify_file(server.ctx(), tessra::fuzz::fixture("root.pem").c_str()));
  STACK_OF(X509_NAME)* names =
      SSL_load_client_CA_file(tessra::fuzz::fixture("server_chain.pem").c_str());
  ASSERT_NE(names, nullptr);
  SSL_CTX_set_client_CA_list(server.ctx(), names);
}

// A request that names every CA of Debian's bundle (well over the 32 names the connection keeps).
void request_certificate_many_names(InProcessServer& server) {
  request_certificate(server);
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file("/etc/ssl/certs/ca-certificates.crt");
  if (names != nullptr) SSL_CTX_set_client_CA_list(server.ctx(), names);
}

const Seed kSeeds[] = {
    {"tls12_data_close", 0x00, nullptr, app_data_and_close, 1, true},
    {"tls12_resumed", 0x00, nullptr, resume, 2, true},
    {"tls12_small_reads", 0x08, nullptr, app_data_and_close, 1, true},
    {"tls12_verify_callback", 0x04, nullptr, app_data_and_close, 1, true},
    {"tls12_cert_request", 0x00, request_certificate, app_data_and_close, 1, true},
    {"tls12_cert_request_many_names", 0x00, request_certificate_many_names, app_data_and_close, 1,
     true},
    {"tls12_hello_request", 0x00, nullptr,
     [](Driver& d, InProcessServer&) {
       sealed(d, 22, std::string("\x00\x00\x00\x00", 4));
       sealed(d, 23, "after the request\n");
     },
     1, true},
    {"tls12_renegotiate", 0x00, nullptr,
     [](Driver& d, InProcessServer&) { d.client_step(tessra::fuzz::kRenegotiate); }, 1, false},
    {"tls12_fatal_alert", 0x00, nullptr,
     [](Driver& d, InProcessServer&) { sealed(d, 21, std::string("\x02\x28", 2)); }, 1, false},
    {"tls10", 0x01, nullptr, nothing, 1, false},
    {"tls11", 0x01, [](InProcessServer& s) { s.set_versions(TLS1_1_VERSION, TLS1_1_VERSION); },
     nothing, 1, false},
    {"tls10_12_policy_refuses_tls11", 0x02,
     [](InProcessServer& s) { s.set_versions(TLS1_1_VERSION, TLS1_1_VERSION); }, nothing, 0, false},
    {"tls10_12_policy", 0x02, nullptr, app_data_and_close, 1, true},
    {"aes128_sha", 0x03, nullptr,
     [](Driver& d, InProcessServer&) { d.client_step(tessra::fuzz::kWrite); }, 1, false},
    {"tls13_data_close", 0x10, tls13_server, tls13_data_close, 1, true},
    {"tls13_resumed", 0x10, tls13_server, tls13_resume, 2, true},
    {"tls13_cert_request", 0x10,
     [](InProcessServer& s) {
       tls13_server(s);
       request_certificate(s);
     },
     tls13_data_close, 1, true},
    {"tls13_refused_without_the_call", 0x00,
     [](InProcessServer& s) { s.set_versions(TLS1_3_VERSION, TLS1_3_VERSION); }, nothing, 0, false},
    {"aes128_sha_resumed", 0x03, nullptr,
     [](Driver& d, InProcessServer& server) {
       d.next_connection();
       server.begin();
       exchange(d, server);
     },
     2, false},
};

class RecordSeeds : public ::testing::TestWithParam<Seed> {};

TEST_P(RecordSeeds, RecordsAndReplays) {
  const Seed& seed = GetParam();
  tessra::fuzz::init_library();
  InProcessServer server;
  ASSERT_EQ(1, SSL_CTX_use_certificate_chain_file(
                   server.ctx(), tessra::fuzz::fixture("server_chain.pem").c_str()));
  ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(
                   server.ctx(), tessra::fuzz::fixture("server.key").c_str(), SSL_FILETYPE_PEM));
  if (seed.setup) seed.setup(server);

  std::string script;
  Outcome live;
  {
    Driver d(Options::from(seed.options), "localhost");
    ASSERT_TRUE(server.begin());
    exchange(d, server);
    if (d.handshake_done()) seed.then(d, server);
    d.finish();
    script = d.script();
    live = d.outcome();
  }
  EXPECT_EQ(live.handshakes, seed.handshakes);

  const Outcome replayed =
      tessra::fuzz::run_script(reinterpret_cast<const uint8_t*>(script.data()), script.size());
  EXPECT_EQ(replayed.handshakes, live.handshakes);
  EXPECT_EQ(replayed.resumed, live.resumed);
  EXPECT_EQ(replayed.sealed_records, live.sealed_records);
  EXPECT_EQ(replayed.plaintext, live.plaintext);
  EXPECT_EQ(replayed.alerts, live.alerts);
  // In a TLS 1.2 AES-GCM session the records the driver sealed arrived as application data.
  if (seed.reads_data) {
    EXPECT_FALSE(live.plaintext.empty());
  }

  std::ofstream(g_out_dir + "/" + seed.name, std::ios::binary) << script;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RecordSeeds, ::testing::ValuesIn(kSeeds),
                         [](const ::testing::TestParamInfo<Seed>& seed) {
                           return std::string(seed.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  g_out_dir = argv[1];
  return RUN_ALL_TESTS();
}
