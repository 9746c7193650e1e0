/* SPDX-License-Identifier: Apache-2.0 */
// tessra-pki: the integrator's look into the certificate, key and PKCS#12 files a device carries,
// built on the library's public API. Each subcommand lives in a file of its own
// (pki_cmd_<name>.cc) and is one entry of the table in tessra_pki.cc; it declares its options as
// a table for parse_command_line (cli_args.h).
#pragma once

#include <string>
#include <string_view>

#include "cli_args.h"

namespace tessra::tools::pki {

// The program's name, first word of every message.
inline constexpr char kProgram[] = "tessra-pki";

// Exit codes of tessra-pki, the same in every subcommand.
enum ExitCode : int {
  kExitDone = 0,     // the command did what it was asked; for verify: the chain is valid
  kExitRefused = 1,  // the content says no: wrong password, invalid chain, content that is not
                     // what the command reads (not a certificate, key or container; undecodable)
  kExitUsage = 2,    // a usage error, or an input that cannot be read: missing, a directory,
                     // empty, unreadable; an output that cannot be written
};

// The exit line of every subcommand's help.
inline constexpr char kExitNotes[] =
    "exit: 0 done, 1 the content says no (wrong password, invalid chain, not a certificate or key\n"
    "      or undecodable), 2 usage error, or an input that cannot be read (missing, a directory,\n"
    "      empty) or an output that cannot be written\n";

// A subcommand: `argv[0]` is the subcommand's name, the options and operands follow. Returns an
// ExitCode.
using Command = int (*)(int argc, char** argv);

struct CommandEntry {
  const char* name;
  Command run;
  const char* synopsis;  // the usage line: "tessra-pki show FILE..."
};

// command_text is the words of the subcommand `name`'s help and usage errors: its synopsis from
// the table, what it does (`about`) and the notes after its options (`notes`).
CommandText command_text(std::string_view name, std::string_view about, std::string_view notes);

// usage_error prints "tessra-pki: <text>" and the one-line usage of `command` (NULL: the
// program's) to stderr and returns kExitUsage.
int usage_error(const char* command, const std::string& text);

}  // namespace tessra::tools::pki
