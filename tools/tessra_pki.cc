// tessra-pki SUBCOMMAND ...: certificates, keys, PKCS#12 files and chains as the library sees
// them. The subcommands are the entries of kCommands; each is implemented in pki_cmd_<name>.cc.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "pki_tool.h"
#include "pki_tool_commands.h"
#include "tessra_version.h"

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

void print_usage(std::FILE* out) {
  std::fprintf(out, "usage: tessra-pki COMMAND ...\n");
  for (const CommandEntry& entry : kCommands)
    std::fprintf(out, "  tessra-pki %s\n", entry.synopsis);
  std::fprintf(out,
               "  tessra-pki --help | --version\n"
               "exit: 0 done, 1 the file says no, 2 usage or unreadable input\n");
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

// Returns the exit code as well as printing, so a caller can write `return usage_error(...)`. A
// null or unknown command falls back to the pointer to --help.
int usage_error(const char* command, const std::string& text) {
  // The same one line as ArgParser's: "tessra-pki: <text>", here with the usage that applies.
  const CommandEntry* entry = command != nullptr ? find_command(command) : nullptr;
  if (entry != nullptr) {
    std::fprintf(stderr, "%s: %s (usage: tessra-pki %s)\n", kProgram, text.c_str(),
                 entry->synopsis);
  } else {
    std::fprintf(stderr, "%s: %s (see tessra-pki --help)\n", kProgram, text.c_str());
  }
  return kExitUsage;
}

// Replaces what `out` held. An empty file succeeds with an empty vector, while a read that fails
// midway returns false and may leave partial bytes in `out`.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tessra-pki: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "tessra-pki: cannot read %s\n", path.c_str());
    return false;
  }
  return true;
}

// OPENSSL_cleanse is used because a plain memset just before the string is freed could be
// optimized away.
Password::~Password() {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
}

// Accepts one password source: a second option returns false and leaves the first in place.
// Nothing is read until read_password runs.
bool Password::take_option(std::string_view name, std::string_view argument) {
  if (given()) return false;
  source_ = name;
  value_ = argument;
  return true;
}

bool read_password(Password& password) {
  const std::string& value = password.value_;
  if (password.source_ == "--pass-env") {
    const char* text = std::getenv(value.c_str());
    if (text == nullptr) {
      std::fprintf(stderr, "tessra-pki: the environment has no variable %s\n", value.c_str());
      return false;
    }
    password.text_ = text;
    return true;
  }
  // A source other than --pass-env is taken as a file path.
  std::vector<uint8_t> bytes;
  if (!read_file(value, bytes)) return false;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Only the first line counts: "abc\r\ndef" gives "abc". Without a newline, find returns npos and
  // substr keeps the whole text.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  password.text_.assign(text);
  // `text` points into `bytes`, so the wipe has to follow the assign.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return true;
}

}  // namespace tessra::tools::pki

int main(int argc, char** argv) {
  using namespace tessra::tools::pki;
  if (argc < 2) return usage_error(nullptr, "a command is missing");
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    print_usage(stdout);
    return kExitDone;
  }
  if (first == "--version") {
    std::printf("tessra-pki %s\n", TESSRA_VERSION_STRING);
    return kExitDone;
  }
  const CommandEntry* entry = find_command(first);
  if (entry == nullptr)
    return usage_error(nullptr, "unknown command '" + std::string(first) +
                                    "' (commands: " + command_names() + ")");
  // Shifts the arguments by one, so the subcommand finds its own name in argv[0].
  return entry->run(argc - 1, argv + 1);
}
