// SPDX-License-Identifier: Apache-2.0
// tessra-pki SUBCOMMAND ...: certificates, keys, PKCS#12 files and chains as the library sees
// them. The subcommands are the entries of kCommands; each is implemented in pki_cmd_<name>.cc.
#include <cstdio>
#include <string>
#include <string_view>

#include "pki_tool.h"
#include "pki_tool_commands.h"
#include "tessra_version.h"
#include "tool_file.h"

namespace tessra::tools::pki {
namespace {

// The entries come from the .def file: each TESSRA_PKI_COMMAND line there expands to one
// initializer, so the macro has to be defined before the include. The order of the lines is the
// order in which print_usage and command_names list the commands.
constexpr CommandEntry kCommands[] = {
#define TESSRA_PKI_COMMAND(name, function, synopsis) {name, function, synopsis},
#include "pki_tool_commands.def"
#undef TESSRA_PKI_COMMAND
};

void print_usage() {
  std::printf("usage: tessra-pki COMMAND ...\n");
  for (const CommandEntry& entry : kCommands) std::printf("  %s\n", entry.synopsis);
  std::printf("  tessra-pki --help | -h | --version\n");
  std::printf(
      "tessra-pki COMMAND --help tells more of each. \"-\" names standard input wherever a\n"
      "file is read.\n%s",
      kExitNotes);
}

// Matches the whole name, so an abbreviated command is not found. The pointer refers to the static
// table and stays valid for the life of the process; null means no such command.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// The subcommands' names, for the message about a command that is not one of them.
std::string command_names() {
  std::string names;
  for (const CommandEntry& entry : kCommands) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

}  // namespace

CommandText command_text(std::string_view name, std::string_view about, std::string_view notes) {
  const CommandEntry* entry = find_command(name);
  // One command runs per process: its notes, with the exit codes every command shares, live here.
  static std::string all_notes;
  all_notes = std::string(notes) + kExitNotes;
  return CommandText{kProgram, entry != nullptr ? entry->synopsis : kProgram, about, all_notes, {}};
}

int usage_error(const char* command, const std::string& text) {
  // The same one line as the option parser's: "tessra-pki: <text>", here with the usage that
  // applies.
  const CommandEntry* entry = command != nullptr ? find_command(command) : nullptr;
  if (entry != nullptr) {
    std::fprintf(stderr, "%s: %s (usage: %s)\n", kProgram, text.c_str(), entry->synopsis);
  } else {
    std::fprintf(stderr, "%s: %s (see tessra-pki --help)\n", kProgram, text.c_str());
  }
  return kExitUsage;
}

}  // namespace tessra::tools::pki

int main(int argc, char** argv) {
  using namespace tessra::tools::pki;
  tessra::tools::set_program_name(kProgram);
  if (argc < 2) return usage_error(nullptr, "a command is missing");
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    print_usage();
    return kExitDone;
  }
  if (first == "--version") {
    tessra::tools::print_version(kProgram, TESSRA_VERSION_STRING);
    return kExitDone;
  }
  const CommandEntry* entry = find_command(first);
  if (entry == nullptr)
    return usage_error(nullptr, "unknown command '" + std::string(first) +
                                    "' (commands: " + command_names() + ")");
  return entry->run(argc - 1, argv + 1);
}
