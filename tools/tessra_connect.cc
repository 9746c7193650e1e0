// tessra-connect: one TLS connection (two with --reuse) to any server through the adapter, and a
// report of what was negotiated and verified.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cli_args.h"
#include "client_session.h"
#include "pki.h"
#include "tessra_version.h"
#include "tool_log.h"

namespace {

using tessra::tools::ClientOptions;

// Keep this in step with kOptions and the branches in main; the three are separate lists of the
// same options.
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
    "  --version         print the version and exit\n"
    "Options take their value as the next word or after '=' (--name=host); \"--\" ends them.\n"
    "exit: 0 ok, 1 TLS failure, 2 usage, 3 host unreachable, 4 file refused\n";

// Each entry gives the option's name, whether it takes a value, and a text about that value, empty
// for plain switches. A new option also needs a branch in main: the chain there has no final else,
// so an entry without one would be accepted and do nothing.
constexpr tessra::tools::OptionSpec kOptions[] = {
    {"--ca-file", true, "a PEM or DER file of CA certificates"},
    {"--ca-dir", true, "a directory of CA certificates named by the old subject hash"},
    {"--name", true, "a host name"},
    {"--tls-version", true, "1, 2, or another integer for TLS 1.0 and 1.2"},
    {"--cert", true, "a PEM or DER certificate file"},
    {"--key", true, "a PEM or DER key file"},
    {"--pass", true, "the key's password"},
    {"--ciphers", true, "interface cipher ids separated by commas, e.g. 18,19"},
    {"--reuse", false, {}},
    {"--send", true, "a line of text"},
    {"--timeout", true, "1 to 3600 seconds"},
    {"--verbose", false, {}},
    {"--help", false, {}},
    {"--version", false, {}},
};

}  // namespace

// Works in three stages: the loop copies the words into options, the checks after it reject
// combinations no single option can judge, and only then are the libraries started and the
// connection run. Usage errors therefore return before any network traffic.
int main(int argc, char** argv) {
  using tessra::tools::ArgParser;
  ClientOptions options;
  options.program = "tessra-connect";
  std::string password;
  bool have_password = false;
  bool verbose = false;
  std::string positional[2];
  int positionals = 0;
  ArgParser args("tessra-connect", kOptions, argc, argv);
  tessra::tools::ParsedArg arg;
  while (args.next(&arg)) {
    const std::string_view v = arg.value;
    if (arg.option == nullptr) {
      // Refusing a third operand here also keeps the index inside the two-element array.
      if (positionals == 2) return args.usage_error("too many operands: " + std::string(v));
      positional[positionals++] = std::string(v);
      continue;
    }
    const std::string_view name = arg.option->name;
    // Returns from inside the loop, so neither HOST nor PORT is needed for --help or --version.
    if (name == "--help") {
      std::fputs(kUsage, stdout);
      return tessra::tools::kExitOk;
    } else if (name == "--version") {
      std::printf("tessra-connect %s\n", TESSRA_VERSION_STRING);
      return tessra::tools::kExitOk;
    } else if (name == "--reuse") {
      options.reuse = true;
    } else if (name == "--verbose") {
      verbose = true;
    } else if (name == "--ca-file") {
      options.ca_file = v;
    } else if (name == "--ca-dir") {
      options.ca_dir = v;
    } else if (name == "--name") {
      options.name = v;
    } else if (name == "--cert") {
      options.cert_file = v;
    } else if (name == "--key") {
      options.key_file = v;
    } else if (name == "--pass") {
      // The copy has to come first, because the memset below zeroes the very bytes that v views.
      password = v;
      // A flag of its own lets an empty password count as given; testing password.empty() could
      // not tell the two apart.
      have_password = true;
      // Keep the password out of the process list from here on.
      std::memset(const_cast<char*>(v.data()), 0, v.size());
    } else if (name == "--ciphers") {
      std::string error;
      if (!tessra::tools::parse_cipher_ids(std::string(v), &options.ciphers, &error)) {
        return args.usage_error(error);
      }
    } else if (name == "--send") {
      // The newline is part of the payload, so "--send hi" sends three bytes and an empty TEXT
      // still sends one.
      options.payload = std::string(v) + "\n";
    } else if (name == "--tls-version") {
      long n = 0;
      // The bounds are those of int32_t, so the cast below cannot change the value.
      if (!tessra::tools::parse_long(v, INT32_MIN, INT32_MAX, &n)) {
        return args.usage_error(args.bad_value(*arg.option, v));
      }
      options.tls_version = static_cast<int32_t>(n);
    } else if (name == "--timeout") {
      long n = 0;
      if (!tessra::tools::parse_long(v, 1, 3600, &n)) {
        return args.usage_error(args.bad_value(*arg.option, v));
      }
      // At the upper limit this is 3600 * 1000 = 3600000 milliseconds, well within an int.
      options.timeout_ms = static_cast<int>(n * 1000);
    }
  }
  // The loop ends on a parse error as well as after the last word, so this test comes before the
  // operand count; otherwise a bad option could be reported as a missing HOST.
  if (!args.error().empty()) return args.usage_error(args.error());
  if (positionals != 2) {
    return args.usage_error(
        "HOST and PORT are required (usage: tessra-connect HOST PORT [options])");
  }
  options.host = positional[0];
  options.port = positional[1];
  long port = 0;
  // The number serves just this range check: 70000 is refused here, while a good port travels on
  // as text in options.port.
  if (!tessra::tools::parse_long(options.port, 1, 65535, &port)) {
    return args.usage_error("bad PORT \"" + options.port + "\" (allowed: 1 to 65535)");
  }
  // True when exactly one of the two is set. An empty value, as in "--cert=", counts as not given.
  if (options.cert_file.empty() != options.key_file.empty()) {
    return args.usage_error("--cert and --key go together");
  }
  if (have_password && options.key_file.empty()) return args.usage_error("--pass needs --key");
  // options holds a pointer to the local string, not a copy, so password must stay alive and
  // unwiped until run_client has returned.
  if (have_password) options.password = &password;

  // Comes before the library calls below, so that whatever they log already follows the --verbose
  // choice.
  tessra::tools::route_library_log(verbose);
  pki_lib_init();
  // This context is not passed to run_client; it is held open across the run and released
  // afterwards.
  pki_context pki = nullptr;
  (void)pki_context_new(&pki);
  tessra::tools::RunResult result = tessra::tools::run_client(options, stdout, stderr);
  pki_context_release(pki);
  // Safe to wipe at this point since run_client is done with the pointer in options.
  // OPENSSL_cleanse is used because a plain memset on memory that is about to die may be optimized
  // away.
  OPENSSL_cleanse(password.data(), password.size());
  // Any other exit code gets no result line on stdout; the code itself is handed to the shell
  // below.
  if (result.exit_code == tessra::tools::kExitOk) std::printf("result: ok\n");
  return result.exit_code;
}
