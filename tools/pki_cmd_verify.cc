// tessra-pki verify CERT [--trusted F]... [--untrusted F]... [--ca-dir D [--der]] [--path-only]:
// the library's validation object on one certificate; the path with each certificate's subject
// and warning word, and the verdict.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli_args.h"
#include "handles.h"
#include "pki.h"
#include "pki_tool.h"
#include "pki_tool_chain.h"
#include "pki_tool_commands.h"
#include "pki_validate.h"
#include "tool_log.h"

namespace tessra::tools::pki {
namespace {

// Passed to usage_error, so a bad command line is answered with the usage of this subcommand and
// not the program's.
constexpr char kCommand[] = "verify";

using Validator = tessra::test::Handle<pki_validate_rec>;

// Filled by parse and only read afterwards. An empty cert or ca_dir means "not given"; the two
// lists keep command-line order and may stay empty.
struct Options {
  std::string cert;
  std::vector<std::string> trusted;
  std::vector<std::string> untrusted;
  std::string ca_dir;
  bool der = false;
  bool path_only = false;
};

// The bool says whether the option takes a value; the text describes that value and is left empty
// for plain switches. Each entry needs its own branch in parse, because the last else there takes
// whatever is left as --path-only.
constexpr OptionSpec kOptions[] = {
    {"--trusted", true, "a PEM or DER file of trust anchors"},
    {"--untrusted", true, "a PEM or DER file of intermediates"},
    {"--ca-dir", true, "a CA directory named by the old subject hash"},
    {"--der", false, {}},
    {"--path-only", false, {}},
    {"--help", false, {}},
    {"-h", false, {}},
};

constexpr char kHelp[] =
    "usage: tessra-pki verify CERT [--trusted F]... [--untrusted F]... [--ca-dir D [--der]]\n"
    "                         [--path-only]\n"
    "Validates the certificate CERT (PEM or DER) with pki_validate_execute and prints the path\n"
    "it built, each certificate's subject and warning word, and the verdict.\n"
    "  --trusted F     certificates of F (PEM, several blocks, or one DER) are trust anchors\n"
    "  --untrusted F   certificates of F may serve as intermediates\n"
    "  --ca-dir D      a CA directory named by the old subject hash (tessra-pki rehash --old),\n"
    "                  its files PEM, or DER with --der\n"
    "  --path-only     build the path by issuer names only; nothing is verified\n"
    "Options take their value as the next word or after '=' (--trusted=F); \"--\" ends them.\n"
    "exit: 0 valid (or a path built), 1 invalid, 2 usage or unreadable input\n";

// parse reads the arguments; returns -1 when they are good, else the exit code.
int parse(int argc, char** argv, Options& options) {
  ArgParser args(kProgram, kOptions, argc, argv);
  ParsedArg arg;
  while (args.next(&arg)) {
    // A null option marks an operand, which here can only be the certificate file.
    if (arg.option == nullptr) {
      // The empty string doubles as the "no operand yet" mark, so the second operand is the one
      // reported as extra.
      if (!options.cert.empty()) {
        return usage_error(kCommand,
                           "one certificate only ('" + std::string(arg.value) + "' is extra)");
      }
      options.cert = arg.value;
      continue;
    }
    const std::string_view name = arg.option->name;
    if (name == "--help" || name == "-h") {
      std::fputs(kHelp, stdout);
      // Help ends the parse at once with 0, which run_verify returns as the exit code; arguments
      // after it are not looked at.
      return kExitDone;
    } else if (name == "--trusted") {
      options.trusted.emplace_back(arg.value);
    } else if (name == "--untrusted") {
      options.untrusted.emplace_back(arg.value);
    } else if (name == "--ca-dir") {
      options.ca_dir = arg.value;
    } else if (name == "--der") {
      options.der = true;
    } else {
      options.path_only = true;
    }
  }
  // The loop also stops at a malformed option, so the parser's error is tested first. Otherwise a
  // mistyped option before CERT would be reported as a missing certificate.
  if (!args.error().empty()) return args.usage_error(args.error());
  if (options.cert.empty()) return usage_error(kCommand, "the certificate to verify is missing");
  if (options.der && options.ca_dir.empty()) return usage_error(kCommand, "--der needs --ca-dir");
  // The message spells the limit out in digits, so it has to be edited together with
  // PKI_VALIDATE_MAX_PATH_LEN.
  if (options.ca_dir.size() > PKI_VALIDATE_MAX_PATH_LEN) {
    return usage_error(kCommand, "the --ca-dir path is longer than 260 characters");
  }
  // Exit codes run from 0 to 2, so -1 cannot be confused with one and the caller can test for code
  // >= 0.
  return -1;
}

// add_all adds the certificates of each file; false (with a message) when one cannot be read or
// is refused.
bool add_all(pki_validate_rec* v, const std::vector<std::string>& files, uint32_t trusted) {
  // `trusted` is 1 for anchors and 0 for intermediates. The first failure stops the whole run;
  // certificates added before it stay in the object, which run_verify then abandons.
  for (const std::string& file : files) {
    std::vector<Bytes> certs;
    if (!read_certificates(file, certs)) return false;
    for (const Bytes& der : certs) {
      const uint32_t r =
          pki_validate_add_cert(v, trusted, der.data(), static_cast<uint32_t>(der.size()));
      if (r != PKI_SUCCESS) {
        std::fprintf(stderr, "tessra-pki: a certificate of %s was refused (result %" PRIu32 ")\n",
                     file.c_str(), r);
        return false;
      }
    }
  }
  return true;
}

// Call it after pki_validate_execute, which builds the path. A length that cannot be read is shown
// as a path of 0 certificates, and `words` is false for --path-only, where no check has set a
// warning worth printing.
void print_path(pki_validate_rec* v, bool words) {
  uint32_t length = 0;
  if (pki_validate_get_path_length(v, &length) != PKI_SUCCESS) length = 0;
  std::printf("path: %" PRIu32 " certificate%s\n", length, length == 1 ? "" : "s");
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t* der = nullptr;
    uint32_t len = 0;
    uint32_t word = 0;
    // An entry that cannot be fetched is skipped and the walk goes on, so fewer depth lines than
    // the stated length may appear.
    if (pki_validate_get_cert_in_path(v, i, &der, &len, &word) != PKI_SUCCESS) continue;
    // The bytes are copied before the library's buffer is released; subject_text below works on
    // the copy alone.
    const Bytes bytes(der, der + len);
    pki_validate_data_release(der);
    std::printf("  depth %" PRIu32 ": %s\n", i, subject_text(bytes).c_str());
    if (words) {
      std::printf("    warnings 0x%08" PRIx32 " (%s)\n", word,
                  describe_validate_warnings(word).c_str());
    }
  }
}

}  // namespace

int run_verify(int argc, char** argv) {
  // The library's file shim logs every missing file it is asked about, which this command asks
  // on purpose.
  route_library_log(false);
  Options options;
  if (const int code = parse(argc, argv, options); code >= 0) return code;

  std::vector<Bytes> target;
  // Success guarantees at least one certificate in target, which is what makes target.front()
  // below valid. If the file holds several, the first is the one validated.
  if (!read_certificates(options.cert, target)) return kExitUsage;
  pki_context context = nullptr;
  pki_context_new(&context);
  pki_validate_rec* raw = nullptr;
  const uint32_t mode =
      options.path_only ? PKI_VALIDATE_MODE_PATH_ONLY : PKI_VALIDATE_MODE_VALIDATE;
  if (pki_validate_new(context, mode, &raw) != PKI_SUCCESS) {
    std::fprintf(stderr, "tessra-pki: no memory for a validation object\n");
    return kExitRefused;
  }
  // From here v owns the object, so the early returns below need no release of their own.
  Validator v(raw);
  // Anchors go in first, and a failure there keeps the intermediates from being read at all.
  // add_all has already printed the reason, so only the exit code is left to give.
  if (!add_all(v.get(), options.trusted, 1) || !add_all(v.get(), options.untrusted, 0)) {
    return kExitUsage;
  }
  // Without a directory the object still needs a format; an empty path names no directory.
  const uint32_t format = options.der ? PKI_VALIDATE_FORMAT_DER : PKI_VALIDATE_FORMAT_PEM;
  if (pki_validate_set_verify_path(v.get(), options.ca_dir.c_str(), format) != PKI_SUCCESS) {
    return usage_error(kCommand, "the --ca-dir path was refused");
  }

  uint32_t warnings = 0;
  // A reference into target, which must therefore stay unchanged until the validation has run.
  const Bytes& cert = target.front();
  const uint32_t result =
      pki_validate_execute(v.get(), cert.data(), static_cast<uint32_t>(cert.size()), &warnings);
  // Printed whatever the result, so an invalid certificate still shows how far its path got and
  // which depth carries the warnings.
  print_path(v.get(), !options.path_only);
  // Success in this mode means only that issuer names could be followed to a path, hence the
  // separate wording; the exit code still tells built (0) from not built (1).
  if (options.path_only) {
    std::printf("verdict: %s\n",
                result == PKI_SUCCESS ? "path built (nothing verified)" : "no path built");
    return result == PKI_SUCCESS ? kExitDone : kExitRefused;
  }
  // The result decides between valid and invalid; the warning word only explains it. It starts at
  // 0, so it reads "none" if no warning is reported.
  std::printf("verdict: %s (result %" PRIu32 ", warnings 0x%08" PRIx32 ": %s)\n",
              result == PKI_SUCCESS ? "valid" : "invalid", result, warnings,
              describe_validate_warnings(warnings).c_str());
  return result == PKI_SUCCESS ? kExitDone : kExitRefused;
}

}  // namespace tessra::tools::pki
