// tessra-connect: one TLS connection (two with --reuse) to any server through the adapter, and a
// report of what was negotiated and verified.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "client_session.h"
#include "pki.h"

namespace {

using tessra::tools::ClientOptions;

constexpr const char* kUsage =
    "usage: tessra-connect HOST PORT [options]\n"
    "  --ca-file F       trusted CA certificates, PEM or DER (default: the system's roots,\n"
    "                    when neither --ca-file nor --ca-dir is given)\n"
    "  --ca-dir D        directory of CA certificates named by the old subject hash\n"
    "  --name N          host name the certificate must carry, also sent as SNI (default HOST)\n"
    "  --tls-version N   1: TLS 1.0 and 1.1; 2: TLS 1.0 to 1.2 (default); other: 1.0 and 1.2\n"
    "  --cert F --key F  client certificate and key, PEM or DER\n"
    "  --pass P          password of the key (never printed)\n"
    "  --ciphers ID,...  the interface's cipher ids, e.g. 18,19 (AES128-SHA, AES256-SHA)\n"
    "  --reuse           a second connection resuming the session from the library's cache\n"
    "  --send TEXT       send TEXT and a newline after each handshake, report the reply\n"
    "  --timeout S       seconds for connecting and for each wait (default 10)\n"
    "  --verbose         show the library's log lines on stderr\n"
    "exit: 0 ok, 1 TLS failure, 2 usage, 3 host unreachable, 4 file refused\n";

int usage_error(const std::string& text) {
  std::fprintf(stderr, "tessra-connect: %s\n%s", text.c_str(), kUsage);
  return tessra::tools::kExitUsage;
}

bool parse_int(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ClientOptions options;
  options.program = "tessra-connect";
  std::string password;
  bool have_password = false;
  bool verbose = false;
  std::string positional[2];
  int positionals = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return tessra::tools::kExitOk;
    } else if (arg == "--reuse") {
      options.reuse = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--ca-file" || arg == "--ca-dir" || arg == "--name" || arg == "--cert" ||
               arg == "--key" || arg == "--pass" || arg == "--ciphers" || arg == "--send" ||
               arg == "--tls-version" || arg == "--timeout") {
      if (!value(&v)) return usage_error(std::string(arg) + " needs a value");
      if (arg == "--ca-file") {
        options.ca_file = v;
      } else if (arg == "--ca-dir") {
        options.ca_dir = v;
      } else if (arg == "--name") {
        options.name = v;
      } else if (arg == "--cert") {
        options.cert_file = v;
      } else if (arg == "--key") {
        options.key_file = v;
      } else if (arg == "--pass") {
        password = v;
        have_password = true;
        // Keep the password out of the process list from here on.
        std::memset(argv[i], 0, std::strlen(argv[i]));
      } else if (arg == "--ciphers") {
        std::string error;
        if (!tessra::tools::parse_cipher_ids(v, &options.ciphers, &error))
          return usage_error(error);
      } else if (arg == "--send") {
        options.payload = std::string(v) + "\n";
      } else if (arg == "--tls-version") {
        long n = 0;
        if (!parse_int(v, INT32_MIN, INT32_MAX, &n)) return usage_error("bad --tls-version");
        options.tls_version = static_cast<int32_t>(n);
      } else {
        long n = 0;
        if (!parse_int(v, 1, 3600, &n)) return usage_error("bad --timeout (1 to 3600 seconds)");
        options.timeout_ms = static_cast<int>(n * 1000);
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return usage_error("unknown option " + std::string(arg));
    } else if (positionals < 2) {
      positional[positionals++] = std::string(arg);
    } else {
      return usage_error("too many arguments");
    }
  }
  if (positionals != 2) return usage_error("HOST and PORT are required");
  options.host = positional[0];
  options.port = positional[1];
  long port = 0;
  if (!parse_int(options.port.c_str(), 1, 65535, &port)) return usage_error("bad PORT");
  if (options.cert_file.empty() != options.key_file.empty()) {
    return usage_error("--cert and --key go together");
  }
  if (have_password && options.key_file.empty()) return usage_error("--pass needs --key");
  if (have_password) options.password = &password;

  tessra::tools::route_library_log(verbose);
  pki_lib_init();
  pki_context pki = nullptr;
  (void)pki_context_new(&pki);
  tessra::tools::RunResult result = tessra::tools::run_client(options, stdout, stderr);
  pki_context_release(pki);
  OPENSSL_cleanse(password.data(), password.size());
  if (result.exit_code == tessra::tools::kExitOk) std::printf("result: ok\n");
  return result.exit_code;
}
