// SPDX-License-Identifier: Apache-2.0
// tessra-pki link CERTFILE OUTDIR: the hash-link file of a certificate file, written by
// pki_validate_save_link_files; prints the name it took.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli_args.h"
#include "pki.h"
#include "pki_tool.h"
#include "pki_tool_chain.h"
#include "pki_tool_commands.h"
#include "pki_validate.h"
#include "tool_log.h"

namespace tessra::tools::pki {
namespace {

constexpr char kCommand[] = "link";

constexpr char kAbout[] =
    "Writes the hash-link file of CERTFILE (PEM or DER; its first certificate) into OUTDIR with\n"
    "pki_validate_save_link_files: named <old subject hash>.<0 to 5>, holding the path CERTFILE\n"
    "as given. The first name that is free, or whose link names a file that is gone, is taken;\n"
    "its name is printed.\n";

constexpr char kNotes[] =
    "Refused (exit 1): six live links of the hash, or a path too long for a link.\n";

// The 2-byte text with a byte-order mark that the library takes for a file name.
std::string marked_name(const std::string& path) {
  std::string out("\xFF\xFE", 2);
  for (char c : path) {
    out += c;
    out += '\0';
  }
  out.append(2, '\0');
  return out;
}

// contents_of reads each of the six link names of `hash` ("\n?" for an absent one, which no
// path can be).
std::vector<std::string> contents_of(const std::string& dir, uint32_t hash) {
  std::vector<std::string> out;
  for (unsigned n = 0; n < PKI_VALIDATE_MAX_LINKS; ++n) {
    const std::string path = join(dir, hash_name(hash, n));
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      out.emplace_back("\n?");
      continue;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    std::string text;
    if (file != nullptr) {
      char buffer[512];
      const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
      text.assign(buffer, got);
      std::fclose(file);
    }
    out.push_back(text);
  }
  return out;
}

}  // namespace

int run_link(int argc, char** argv) {
  // The library's file shim logs every missing file it is asked about, which this command asks
  // on purpose.
  route_library_log(false);
  const CommandText text = command_text(kCommand, kAbout, kNotes);
  std::vector<std::string> operands;
  if (const auto exit = parse_command_line(text, argc, argv, operands)) {
    return *exit;
  }
  if (operands.size() != 2) return usage_error(kCommand, "a certificate file and a folder");
  const std::string& cert_file = operands[0];
  const std::string& out_dir = operands[1];

  std::vector<Bytes> certs;
  if (cert_file == "-") {
    return usage_error(kCommand, "the link names CERTFILE's path: standard input has none");
  }
  if (const int code = read_certificates(cert_file, certs); code != kExitDone) return code;
  struct stat info;
  if (stat(out_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    std::fprintf(stderr, "tessra-pki: %s is not a directory\n", out_dir.c_str());
    return kExitUsage;
  }
  uint32_t hash = 0;
  if (!subject_hash(certs.front(), true, hash)) {
    std::fprintf(stderr, "tessra-pki: %s: no subject hash\n", cert_file.c_str());
    return kExitRefused;
  }

  const std::vector<std::string> before = contents_of(out_dir, hash);
  const std::string name = marked_name(cert_file);
  const uint32_t result = pki_validate_save_link_files(hash, out_dir.c_str(), name.c_str(), 1);
  if (result != PKI_SUCCESS) {
    std::fprintf(stderr,
                 "tessra-pki: no hash-link file for %s in %s (result %" PRIu32
                 "): the six names %s to %s name live files, or a path is too long\n",
                 cert_file.c_str(), out_dir.c_str(), result, hash_name(hash, 0).c_str(),
                 hash_name(hash, PKI_VALIDATE_MAX_LINKS - 1).c_str());
    return kExitRefused;
  }
  // The name taken is the one that now names the file and did not before.
  const std::vector<std::string> after = contents_of(out_dir, hash);
  for (unsigned n = 0; n < PKI_VALIDATE_MAX_LINKS; ++n) {
    if (after[n] == cert_file && before[n] != cert_file) {
      std::printf("%s\n", hash_name(hash, n).c_str());
      return kExitDone;
    }
  }
  std::fprintf(stderr, "tessra-pki: the link of %s was written but is not found in %s\n",
               cert_file.c_str(), out_dir.c_str());
  return kExitRefused;
}

}  // namespace tessra::tools::pki
