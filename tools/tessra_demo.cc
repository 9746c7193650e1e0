// SPDX-License-Identifier: Apache-2.0
// tessra-demo: the library end to end on one machine. A throwaway CA and server certificate, a
// TLS server on loopback in a thread of its own (raw OpenSSL), and two client connections
// through the library's public API, the second one resuming the first one's session.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli_args.h"
#include "client_session.h"
#include "demo_pki.h"
#include "demo_server.h"
#include "pki.h"
#include "tessra_version.h"
#include "tool_file.h"
#include "tool_log.h"

namespace {

using tessra::tools::ConnectionFacts;
using tessra::tools::DemoServer;

// A temporary directory removed with everything in it when the demo ends.
class TempDir {
 public:
  // On failure path_ stays empty, which is how main learns of it, as the constructor reports
  // nothing itself. mkdtemp overwrites the six X characters in place, so it needs the writable
  // buffer of `pattern`, for example /tmp/tessra-demo-XXXXXX.
  TempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "tessra-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the directory while the original still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Checks collects what did not hold.
struct Checks {
  std::vector<std::string> failed;
  // A failed expectation is recorded and the run goes on, so one run can list several failures, in
  // the order they were found.
  void expect(bool held, const std::string& what) {
    if (!held) failed.push_back(what);
  }
};

// Compares what the client reports of one connection with what the server saw of it. `server` is
// null when the server has no record for that connection.
void check_connection(const ConnectionFacts& c, const DemoServer::Seen* server, bool resume,
                      Checks* checks) {
  std::string which = "connection " + std::to_string(c.index) + ": ";
  checks->expect(c.established, which + "handshake completed");
  // Without a handshake the remaining facts mean nothing, so one failure is listed instead of a
  // string of consequences.
  if (!c.established) return;
  checks->expect(c.subject.find("CN=localhost") != std::string::npos,
                 which + "peer certificate is the demo server's");
  // A resumed handshake carries no certificate chain, so the name, depth and warning checks belong
  // to the full handshake alone.
  if (resume) {
    checks->expect(c.resumed, which + "session resumed from the library's cache");
  } else {
    checks->expect(!c.resumed, which + "full handshake");
    checks->expect(c.resume_state == SEC_SSL_RESUME_STORED,
                   which + "session stored in the library's cache");
    checks->expect(c.name_matched, which + "host name matched");
    for (int d = 0; d < c.depths; ++d) {
      checks->expect(c.warnings[d] == 0, which + "no warning at depth " + std::to_string(d));
    }
    // Depth 0 is the server's certificate and depth 1 the CA's. The count is checked separately
    // because the loop above would pass without a single check if depths were 0.
    checks->expect(c.depths == 2, which + "chain of server and CA verified");
  }
  // The first half keeps a connection that sent nothing from counting as a good echo.
  checks->expect(c.sent > 0 && c.reply_is_echo, which + "bytes echoed");
  checks->expect(server != nullptr, which + "seen by the server");
  // The missing record was noted just above; the checks below dereference the pointer.
  if (server == nullptr) return;
  checks->expect(server->error.empty(),
                 which + "server side without error (" + server->error + ")");
  checks->expect(server->protocol == c.protocol && server->cipher == c.cipher,
                 which + "both sides agree on protocol and cipher");
  checks->expect(server->reused == resume, which + "server agrees on resumption");
  checks->expect(server->echoed == c.sent, which + "server echoed every byte");
}

struct DemoOptions {
  bool verbose = false;
};

constexpr tessra::tools::Option<DemoOptions> kOptions[] = {
    {.name = "--verbose",
     .help = "show the library's log lines on stderr",
     .flag = &DemoOptions::verbose},
};

constexpr tessra::tools::CommandText kText{
    "tessra-demo", "tessra-demo [--verbose] | --help | --version",
    "Runs a TLS server on 127.0.0.1 with a throwaway CA and drives two client connections\n"
    "(a full handshake and a resumed one) through libtessra.\n",
    "exit: 0 when every check held, 1 otherwise, 2 usage error\n", TESSRA_VERSION_STRING};

}  // namespace

// The order is fixed by what each step needs: the directory before the CA file, the certificates
// before the server, the running server before its port can be given to the client, and the
// stopped server before the results are compared.
int main(int argc, char** argv) {
  tessra::tools::set_program_name("tessra-demo");
  DemoOptions demo;
  std::vector<std::string> operands;
  if (const auto exit =
          tessra::tools::parse_command_line(kText, kOptions, argc, argv, demo, operands)) {
    return *exit;
  }
  if (!operands.empty()) {
    tessra::tools::say("takes no operands: " + operands.front());
    return tessra::tools::kUsageExit;
  }
  const bool verbose = demo.verbose;
  // The server writes to sockets the client may have closed already.
  signal(SIGPIPE, SIG_IGN);
  tessra::tools::route_library_log(verbose);
  pki_lib_init();
  pki_context pki_ctx = nullptr;
  (void)pki_context_new(&pki_ctx);

  std::printf("tessra-demo: a TLS server on 127.0.0.1 and two connections through libtessra\n");
  // A local of main, so the directory is removed on the later returns as well. It is declared
  // before the server and therefore destroyed after it.
  TempDir dir;
  if (dir.path().empty()) {
    std::fprintf(stderr, "tessra-demo: cannot make a temporary directory: %s\n",
                 std::strerror(errno));
    return 1;
  }
  tessra::tools::DemoPki pki;
  std::string error;
  if (!tessra::tools::make_demo_pki(&pki, &error)) {
    std::fprintf(stderr, "tessra-demo: %s\n", error.c_str());
    return 1;
  }
  // The client takes its trusted CA by file name, so the certificate has to be on disk before
  // run_client.
  const std::string ca_file = dir.path() + "/ca.pem";
  if (!tessra::tools::write_pem_certificate(pki.ca_cert.get(), ca_file)) {
    std::fprintf(stderr, "tessra-demo: cannot write %s\n", ca_file.c_str());
    return 1;
  }
  DemoServer server;
  if (!server.start(pki, &error)) {
    std::fprintf(stderr, "tessra-demo: %s\n", error.c_str());
    return 1;
  }
  std::printf("server: 127.0.0.1:%u, certificate CN=localhost issued by the throwaway CA\n",
              server.port());

  tessra::tools::ClientOptions options;
  options.program = "tessra-demo";
  options.host = "127.0.0.1";
  // Known only once start has succeeded.
  options.port = std::to_string(server.port());
  options.ca_file = ca_file;
  // The connection goes to an address, but the certificate is issued to localhost, so the name to
  // verify is given separately.
  options.name = "localhost";
  // Asks for the second connection, without which the check for two connections below fails.
  options.reuse = true;
  options.payload = "Hello from the tessra demo client\n";
  tessra::tools::RunResult result = tessra::tools::run_client(options, stdout, stderr);
  // Stopping the server hands over its records, which the checks below need.
  std::vector<DemoServer::Seen> seen = server.stop();
  pki_context_release(pki_ctx);

  Checks checks;
  checks.expect(result.connections.size() == 2, "two connections made");
  for (size_t i = 0; i < result.connections.size(); ++i) {
    // Records are paired by position: index 0 must be the full handshake, index 1 the resumed one.
    // If the server recorded one connection and the client two, the second gets a null pointer.
    check_connection(result.connections[i], i < seen.size() ? &seen[i] : nullptr, i == 1, &checks);
  }
  // Both conditions count: a nonzero exit code from the client fails the demo even when the list
  // is empty, and then no "did not hold" line follows.
  if (checks.failed.empty() && result.exit_code == 0) {
    std::printf(
        "result: ok, every check held (full handshake, verified chain, host name, "
        "resumption, echo)\n");
    return 0;
  }
  std::printf("result: FAILED\n");
  for (const std::string& what : checks.failed) std::printf("  did not hold: %s\n", what.c_str());
  return 1;
}
