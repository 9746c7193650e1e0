// SPDX-License-Identifier: Apache-2.0
// tessra-connect: one TLS connection (two with --reuse) to any server through the adapter, and a
// report of what was negotiated and verified.
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli_args.h"
#include "client_context.h"
#include "client_session.h"
#include "pki.h"
#include "tessra_version.h"
#include "tool_file.h"
#include "tool_log.h"
#include "tool_password.h"

namespace {

using tessra::tools::ClientOptions;
using tessra::tools::Option;

constexpr char kProgram[] = "tessra-connect";

// The command line: the client's options, and what only the command uses.
struct Command : ClientOptions {
  // Main reads the password once the command line has passed its checks, then lends the client
  // options a pointer to its text, so this object has to outlive the run.
  tessra::tools::Password password;
  bool verbose = false;
  // Set by "--ciphers list". Main then prints the table and exits before it asks for HOST and
  // PORT.
  bool list_ciphers = false;
};

// The three password options meet here, so when take_option refuses one the user sees the same
// message whichever option it was. The name passed in tells the sources apart.
bool take_password(Command& c, std::string_view name, std::string_view value, std::string* error) {
  if (c.password.take_option(name, value)) return true;
  *error = "give one of --pass-file, --pass-env, --pass only";
  return false;
}

bool set_pass_file(Command& c, std::string_view v, std::string* e) {
  return take_password(c, "--pass-file", v, e);
}

bool set_pass_env(Command& c, std::string_view v, std::string* e) {
  return take_password(c, "--pass-env", v, e);
}

bool set_pass(Command& c, std::string_view v, std::string* e) {
  // The result is kept in a local because the wipe has to come after take_password has read the
  // value and before the return. The wipe also runs when the option is refused. It writes through
  // the view, so v must point into writable memory such as the argv strings.
  const bool taken = take_password(c, "--pass", v, e);
  // Keep the password out of the process list from here on.
  std::memset(const_cast<char*>(v.data()), 0, v.size());
  return taken;
}

bool set_tls_version(Command& c, std::string_view v, std::string*) {
  long n = 0;
  // The bounds handed to parse_long are those of int32_t, so the cast below loses nothing.
  // Negative numbers are within them, as the policy gives a meaning to integers other than 1 and
  // 2.
  if (!tessra::tools::parse_long(v, INT32_MIN, INT32_MAX, &n)) return false;
  c.tls_version = static_cast<int32_t>(n);
  return true;
}

bool set_timeout(Command& c, std::string_view v, std::string*) {
  long n = 0;
  if (!tessra::tools::parse_long(v, 1, 3600, &n)) return false;
  // The option counts seconds, the field milliseconds: 10 is stored as 10000, and the largest
  // value, 3600, becomes 3600000, which still fits an int.
  c.timeout_ms = static_cast<int>(n * 1000);
  return true;
}

bool set_ciphers(Command& c, std::string_view v, std::string* e) {
  // The word "list" is caught before parse_cipher_ids could take it for a cipher name, and
  // c.ciphers stays as it was.
  if (v == "list") {
    c.list_ciphers = true;
    return true;
  }
  return tessra::tools::parse_cipher_ids(std::string(v), &c.ciphers, e);
}

bool set_send(Command& c, std::string_view v, std::string*) {
  // The newline is part of the payload: "hi" becomes three bytes, and an empty TEXT still sends
  // one.
  c.payload = std::string(v) + "\n";
  return true;
}

// An entry with .text names a string member, one with .flag a bool member, and one with .set a
// function for values that need converting or checking. Designated initializers must follow the
// order in which Option declares its fields. The bounds quoted in .help and .allowed are plain
// text, so a change in a setter, such as the 3600 seconds of set_timeout, has to be repeated here.
constexpr Option<Command> kOptions[] = {
    {.name = "--ca-file",
     .value_name = "F",
     .help = "trusted CA certificates, PEM or DER (default: the system's roots,\n"
             "when neither --ca-file nor --ca-dir is given)",
     .allowed = "a PEM or DER file of CA certificates",
     .text = &Command::ca_file},
    {.name = "--ca-dir",
     .value_name = "D",
     .help = "directory of CA certificates named by the old subject hash\n"
             "(tessra-pki rehash --old D makes the names)",
     .allowed = "a directory of CA certificates named by the old subject hash",
     .text = &Command::ca_dir},
    {.name = "--name",
     .value_name = "N",
     .help = "host name the certificate must carry, also sent as SNI (default HOST)",
     .allowed = "a host name",
     .text = &Command::name},
    {.name = "--tls-version",
     .value_name = "N",
     .help = "1: TLS 1.0 and 1.1; 2: TLS 1.0 to 1.2 (default); other: 1.0 and 1.2",
     .allowed = "1, 2, or another integer for TLS 1.0 and 1.2",
     .set = set_tls_version},
    {.name = "--cert",
     .value_name = "F",
     .help = "client certificate, PEM or DER (with --key)",
     .allowed = "a PEM or DER certificate file",
     .text = &Command::cert_file},
    {.name = "--key",
     .value_name = "F",
     .help = "the client certificate's key, PEM or DER",
     .allowed = "a PEM or DER key file",
     .text = &Command::key_file},
    {.name = "--pass-file",
     .value_name = "F",
     .help = "the key's password is the first line of F (never printed)",
     .allowed = "a file whose first line is the key's password",
     .set = set_pass_file},
    {.name = "--pass-env",
     .value_name = "VAR",
     .help = "the key's password is the value of the environment variable VAR",
     .allowed = "the name of an environment variable holding the key's password",
     .set = set_pass_env},
    {.name = "--pass",
     .value_name = "P",
     .help = "the key's password itself; kept for older scripts: other users may see\n"
             "it in the process list before it is cleared, prefer --pass-file or\n"
             "--pass-env",
     .allowed = "the key's password",
     .set = set_pass},
    {.name = "--ciphers",
     .value_name = "LIST",
     .help = "the interface's cipher ids or their OpenSSL names, e.g. 18,19 or\n"
             "AES128-SHA,AES256-SHA; \"--ciphers list\" prints the table",
     .allowed = "cipher ids or names separated by commas, e.g. 18,19, or list",
     .set = set_ciphers},
    {.name = "--tls13",
     .help = "TLS 1.3 too, on top of the --tls-version policy; with --reuse the second\n"
             "connection resumes from a TLS 1.3 ticket of the first",
     .flag = &Command::tls13},
    {.name = "--reuse",
     .help = "a second connection resuming the session from the library's cache",
     .flag = &Command::reuse},
    {.name = "--send",
     .value_name = "TEXT",
     .help = "send TEXT and a newline after each handshake, report the reply",
     .allowed = "a line of text",
     .set = set_send},
    {.name = "--show-chain",
     .help = "print each certificate the server sent, as tessra-pki show does",
     .flag = &Command::show_chain},
    {.name = "--timeout",
     .value_name = "S",
     .help = "seconds for connecting and for each wait (default 10)",
     .allowed = "1 to 3600 seconds",
     .set = set_timeout},
    {.name = "--verbose",
     .help = "show the library's log lines on stderr",
     .flag = &Command::verbose},
};

// The exit codes listed here are help text; the values themselves come from the returns of main,
// check_inputs and run_client and have to be kept in step with it.
constexpr tessra::tools::CommandText kText{
    kProgram, "tessra-connect HOST PORT [options]",
    "Connects to HOST PORT through libtessra's TLS adapter and reports the handshake, the\n"
    "server's certificate and its verification, the session, and any reply.\n",
    "\"-\" names standard input for one of --ca-file, --cert, --key and --pass-file.\n"
    "exit: 0 ok, 1 TLS failure, 2 usage error or an input that cannot be read (missing, a\n"
    "      directory, empty), 3 host unreachable, 4 a file its loader refused\n",
    TESSRA_VERSION_STRING};

// stage_stdin puts the bytes of standard input where the adapter's loaders, which open files by
// name, can read them: a memory file of this process, named by its descriptor.
bool stage_stdin(std::vector<uint8_t>& bytes, std::string* path) {
  const int fd = memfd_create("tessra-connect-stdin", MFD_CLOEXEC);
  if (fd < 0) {
    tessra::tools::say(std::string("cannot hold standard input: ") + std::strerror(errno));
    return false;
  }
  std::size_t done = 0;
  // One write may take fewer bytes than it was offered, so the loop goes on from `done`: if 4096
  // of 10000 bytes were taken, the next call offers the 5904 that are left.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      tessra::tools::say(std::string("cannot hold standard input: ") + std::strerror(errno));
      close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  *path = "/proc/self/fd/" + std::to_string(fd);
  // The descriptor has to stay open after success, since the path works only as long as this
  // process holds it. Opening the path gives a fresh file offset, so the loader starts at the
  // first byte although the writes left this descriptor at the end.
  return true;
}

// check_inputs reads each file the options name with the tools' one reader, so that a
// directory, a missing, unreadable or empty file is said in one line before anything is loaded.
// Standard input is staged for the loaders. Returns kExitOk or the exit code.
int check_inputs(ClientOptions& client) {
  // The list holds pointers into the client options, so that replacing "-" by the staged path
  // below changes what the loaders will open. The CA directory is not a file and is not covered
  // here.
  for (std::string* path : {&client.ca_file, &client.cert_file, &client.key_file}) {
    if (path->empty()) continue;
    // Declared inside the loop, so the bytes of one file are wiped before the next is read. For a
    // named file the content is dropped after this check and the loader opens the file again by
    // name.
    tessra::tools::SecretBytes bytes;  // a key file
    if (!tessra::tools::read_input_or_say(*path, bytes.bytes())) return tessra::tools::kExitUsage;
    // At most one option gets past this point with "-", because read_input refuses standard input
    // a second time: with "--cert - --key -" the certificate is staged, then the key fails with
    // the usage exit code.
    if (*path == "-") {
      if (!stage_stdin(bytes.bytes(), path)) return tessra::tools::kExitUsage;
      client.stdin_path = *path;
    }
  }
  return tessra::tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  tessra::tools::set_program_name(kProgram);
  Command command;
  command.program = kProgram;
  std::vector<std::string> operands;
  // A value here means the command line has already settled the outcome, and it is the exit code;
  // an empty result lets the run go on.
  if (const auto exit =
          tessra::tools::parse_command_line(kText, kOptions, argc, argv, command, operands)) {
    return *exit;
  }
  // Handled ahead of the operand checks, so the table can be printed without naming a server.
  if (command.list_ciphers) {
    tessra::tools::route_library_log(false);
    tessra::tools::print_cipher_table(stdout);
    return tessra::tools::kExitOk;
  }
  // A reference to the base part of `command`, not a copy: what is set through it below joins the
  // values the option parser stored.
  ClientOptions& options = command;
  // Checked before the general count so that the message can name the first surplus word: with
  // "host 443 extra" that is "extra".
  if (operands.size() > 2) {
    tessra::tools::say("too many operands: " + operands[2]);
    return tessra::tools::kExitUsage;
  }
  if (operands.size() != 2) return usage_error(kText, "HOST and PORT are required");
  options.host = operands[0];
  options.port = operands[1];
  // The number serves the range check alone; the client is given the port as the text the user
  // typed.
  long port = 0;
  if (!tessra::tools::parse_long(options.port, 1, 65535, &port)) {
    tessra::tools::say("bad PORT \"" + options.port + "\" (allowed: 1 to 65535)");
    return tessra::tools::kExitUsage;
  }
  // The two emptiness tests differ exactly when one of the pair was given without the other.
  if (options.cert_file.empty() != options.key_file.empty()) {
    tessra::tools::say("--cert and --key go together");
    return tessra::tools::kExitUsage;
  }
  if (command.password.given() && options.key_file.empty()) {
    tessra::tools::say(command.password.source() + " needs --key");
    return tessra::tools::kExitUsage;
  }
  // The password is read before check_inputs touches the other files. The pointer refers to memory
  // inside `command`, which lives until main returns and so outlasts run_client.
  if (command.password.given()) {
    if (!command.password.read()) return tessra::tools::kExitUsage;
    options.password = &command.password.text();
  }
  // Has to come before run_client, which would otherwise be handed a literal "-" as a file name.
  if (const int code = check_inputs(options); code != tessra::tools::kExitOk) return code;

  // Routing comes before the library is initialised, so that log lines from its start-up already
  // follow --verbose.
  tessra::tools::route_library_log(command.verbose);
  pki_lib_init();
  pki_context pki = nullptr;
  (void)pki_context_new(&pki);
  tessra::tools::RunResult result = tessra::tools::run_client(options, stdout, stderr);
  pki_context_release(pki);
  // Printed for exit code 0 alone, so the line and the exit status agree.
  if (result.exit_code == tessra::tools::kExitOk) std::printf("result: ok\n");
  return result.exit_code;
}
