// SPDX-License-Identifier: Apache-2.0
// tessra-pki verify CERT [--trusted F]... [--untrusted F]... [--ca-dir D [--der]] [--crl F]...
// [--purpose P] [--path-only]: the library's validation object on one certificate; the path with
// each certificate's subject, warning word and the problems OpenSSL named at its depth, and the
// verdict.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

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
#include "tool_file.h"
#include "tool_log.h"
#include "tool_owned.h"
#include "tool_tables.h"

namespace tessra::tools::pki {
namespace {

// Passed to usage_error, so a bad command line is answered with the usage of this subcommand and
// not the program's.
constexpr char kCommand[] = "verify";

using Validator = tessra::support::Handle<pki_validate_rec>;

struct Options {
  std::vector<std::string> trusted;
  std::vector<std::string> untrusted;
  std::vector<std::string> crls;
  std::string ca_dir;
  int purpose = 0;  // X509_PURPOSE_*; 0: none, as the library checks
  bool der = false;
  bool path_only = false;
};

// The purposes --purpose takes, by OpenSSL's own names of them.
struct Purpose {
  std::string_view name;
  int id;
};
constexpr Purpose kPurposes[] = {
    {"sslserver", X509_PURPOSE_SSL_SERVER},
    {"sslclient", X509_PURPOSE_SSL_CLIENT},
    {"any", X509_PURPOSE_ANY},
};

constexpr Option<Options> kOptions[] = {
    {.name = "--trusted",
     .value_name = "F",
     .help = "certificates of F (PEM, several blocks, or one DER) are trust anchors",
     .allowed = "a PEM or DER file of trust anchors",
     .list = &Options::trusted},
    {.name = "--untrusted",
     .value_name = "F",
     .help = "certificates of F may serve as intermediates",
     .allowed = "a PEM or DER file of intermediates",
     .list = &Options::untrusted},
    {.name = "--ca-dir",
     .value_name = "D",
     .help = "a CA directory named by the old subject hash (tessra-pki rehash --old),\n"
             "its files PEM, or DER with --der",
     .allowed = "a CA directory named by the old subject hash",
     .text = &Options::ca_dir},
    {.name = "--der", .help = "the files of --ca-dir are DER", .flag = &Options::der},
    {.name = "--crl",
     .value_name = "F",
     .help = "the CRLs of F (PEM, several blocks, or one DER) are checked, for the\n"
             "certificate and every CA of its chain: each issuer's CRL must be given",
     .allowed = "a PEM or DER file of CRLs",
     .list = &Options::crls},
    {.name = "--purpose",
     .value_name = "P",
     .help = "the chain must serve P: sslserver, sslclient or any (default: no purpose\n"
             "is checked, as the library does)",
     .allowed = "sslserver, sslclient or any",
     .set =
         [](Options& o, std::string_view v, std::string*) {
           for (const Purpose& p : kPurposes) {
             if (p.name == v) {
               o.purpose = p.id;
               return true;
             }
           }
           return false;
         }},
    {.name = "--path-only",
     .help = "build the path by issuer names only; nothing is verified",
     .flag = &Options::path_only},
};

constexpr char kAbout[] =
    "Validates the certificate CERT (PEM or DER; \"-\": standard input) with pki_validate_execute\n"
    "and prints the path it built: each certificate's subject, its warning word and, below it,\n"
    "every problem OpenSSL found at its depth by name, number and text; then the verdict.\n";

constexpr char kNotes[] =
    "The verdict is the library's: 0 valid (or, with --path-only, a path built), 1 invalid.\n";

// ---- Reading ----

// read_crls reads every CRL of the file `path`; returns an ExitCode (a message said what failed).
int read_crls(const std::string& path, std::vector<Ossl<X509_CRL>>& out) {
  SecretBytes bytes;
  if (!read_input_or_say(path, bytes.bytes())) return kExitUsage;
  const std::vector<uint8_t>& data = bytes.bytes();
  const std::size_t before = out.size();
  if (is_pem(data)) {
    Ossl<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    while (bio) {
      Ossl<X509_CRL> crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
      if (!crl) break;
      out.push_back(std::move(crl));
    }
  } else {
    const unsigned char* p = data.data();
    Ossl<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(data.size())));
    if (crl) out.push_back(std::move(crl));
  }
  ERR_clear_error();
  if (out.size() == before) {
    say(input_name(path) + " holds no CRL");
    return kExitRefused;
  }
  return kExitDone;
}

// add_all adds the certificates of each file; returns an ExitCode (with a message on failure).
int add_all(pki_validate_rec* v, const std::vector<std::string>& files, uint32_t trusted) {
  for (const std::string& file : files) {
    std::vector<Bytes> certs;
    if (const int code = read_certificates(file, certs); code != kExitDone) return code;
    for (const Bytes& der : certs) {
      const uint32_t r =
          pki_validate_add_cert(v, trusted, der.data(), static_cast<uint32_t>(der.size()));
      if (r != PKI_SUCCESS) {
        say("a certificate of " + input_name(file) + " was refused (" + describe_pki_result(r) +
            ")");
        return kExitRefused;
      }
    }
  }
  return kExitDone;
}

// ---- The problems at each depth ----

struct Problem {
  int depth;
  int error;
};

int record_problem(int ok, X509_STORE_CTX* ctx) {
  auto* problems = static_cast<std::vector<Problem>*>(X509_STORE_CTX_get_app_data(ctx));
  const int error = X509_STORE_CTX_get_error(ctx);
  if (ok == 0 && problems != nullptr && error != X509_V_OK) {
    problems->push_back({X509_STORE_CTX_get_error_depth(ctx), error});
  }
  // Every problem is recorded and the check goes on, as the library's own verification does.
  return 1;
}

// find_problems verifies the certificate once more over the object's own store and
// intermediates, with the same trust setting as the library, and returns every problem OpenSSL
// reported with its depth: the library keeps bits, not OpenSSL's errors.
std::vector<Problem> find_problems(const pki_validate_rec* v, const Bytes& der) {
  std::vector<Problem> problems;
  const unsigned char* p = der.data();
  Ossl<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  Ossl<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!cert || !ctx || X509_STORE_CTX_init(ctx.get(), v->store, cert.get(), v->untrusted) != 1) {
    return problems;
  }
  X509_STORE_CTX_set_trust(ctx.get(), X509_TRUST_COMPAT);
  X509_STORE_CTX_set_verify_cb(ctx.get(), record_problem);
  X509_STORE_CTX_set_app_data(ctx.get(), &problems);
  (void)X509_verify_cert(ctx.get());
  ERR_clear_error();
  return problems;
}

void print_problems(const std::vector<Problem>& problems, int depth) {
  for (const Problem& problem : problems) {
    if (problem.depth == depth) std::printf("    %s\n", verify_error_text(problem.error).c_str());
  }
}

void print_path(pki_validate_rec* v, bool words, const std::vector<Problem>& problems) {
  uint32_t length = 0;
  if (pki_validate_get_path_length(v, &length) != PKI_SUCCESS) length = 0;
  std::printf("path: %" PRIu32 " certificate%s\n", length, length == 1 ? "" : "s");
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t* der = nullptr;
    uint32_t len = 0;
    uint32_t word = 0;
    if (pki_validate_get_cert_in_path(v, i, &der, &len, &word) != PKI_SUCCESS) continue;
    const Bytes bytes(der, der + len);
    pki_validate_data_release(der);
    std::printf("  depth %" PRIu32 ": %s\n", i, subject_text(bytes).c_str());
    if (words) {
      std::printf("    warnings 0x%08" PRIx32 " (%s)\n", word,
                  describe_validate_warnings(word).c_str());
    }
    print_problems(problems, static_cast<int>(i));
  }
  // A problem past the path: a certificate OpenSSL looked at but did not keep.
  for (const Problem& problem : problems) {
    if (problem.depth >= static_cast<int>(length)) {
      std::printf("  depth %d (past the path): %s\n", problem.depth,
                  verify_error_text(problem.error).c_str());
    }
  }
}

}  // namespace

int run_verify(int argc, char** argv) {
  // The library's file shim logs every missing file it is asked about, which this command asks
  // on purpose.
  route_library_log(false);
  const CommandText text = command_text(kCommand, kAbout, kNotes);
  Options options;
  std::vector<std::string> operands;
  if (const auto exit = parse_command_line(text, kOptions, argc, argv, options, operands)) {
    return *exit;
  }
  if (operands.empty()) return usage_error(kCommand, "the certificate to verify is missing");
  if (operands.size() > 1) {
    return usage_error(kCommand, "one certificate only ('" + operands[1] + "' is extra)");
  }
  if (options.der && options.ca_dir.empty()) return usage_error(kCommand, "--der needs --ca-dir");
  if (options.path_only && (!options.crls.empty() || options.purpose != 0)) {
    return usage_error(kCommand, "--crl and --purpose verify, --path-only verifies nothing");
  }
  if (options.ca_dir.size() > PKI_VALIDATE_MAX_PATH_LEN) {
    return usage_error(kCommand, "the --ca-dir path is longer than 260 characters");
  }

  std::vector<Bytes> target;
  if (const int code = read_certificates(operands[0], target); code != kExitDone) return code;
  std::vector<Ossl<X509_CRL>> crls;
  for (const std::string& file : options.crls) {
    if (const int code = read_crls(file, crls); code != kExitDone) return code;
  }
  pki_context context = nullptr;
  (void)pki_context_new(&context);
  pki_validate_rec* raw = nullptr;
  const uint32_t mode =
      options.path_only ? PKI_VALIDATE_MODE_PATH_ONLY : PKI_VALIDATE_MODE_VALIDATE;
  if (pki_validate_new(context, mode, &raw) != PKI_SUCCESS) {
    say("no memory for a validation object");
    return kExitRefused;
  }
  Validator v(raw);
  if (const int code = add_all(v.get(), options.trusted, 1); code != kExitDone) return code;
  if (const int code = add_all(v.get(), options.untrusted, 0); code != kExitDone) return code;
  // The object's store is the caller's to set up beyond what the library does: a purpose and
  // CRLs reach the library's own verification through it.
  if (options.purpose != 0 && X509_STORE_set_purpose(v->store, options.purpose) != 1) {
    say("the purpose was refused");
    return kExitRefused;
  }
  for (const Ossl<X509_CRL>& crl : crls) {
    if (X509_STORE_add_crl(v->store, crl.get()) != 1) ERR_clear_error();  // a duplicate
  }
  if (!crls.empty()) {
    (void)X509_STORE_set_flags(v->store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  // Without a directory the object still needs a format; an empty path names no directory.
  const uint32_t format = options.der ? PKI_VALIDATE_FORMAT_DER : PKI_VALIDATE_FORMAT_PEM;
  if (pki_validate_set_verify_path(v.get(), options.ca_dir.c_str(), format) != PKI_SUCCESS) {
    return usage_error(kCommand, "the --ca-dir path was refused");
  }

  uint32_t warnings = 0;
  const Bytes& cert = target.front();
  const uint32_t result =
      pki_validate_execute(v.get(), cert.data(), static_cast<uint32_t>(cert.size()), &warnings);
  if (options.path_only) {
    print_path(v.get(), false, {});
    std::printf("verdict: %s\n",
                result == PKI_SUCCESS ? "path built (nothing verified)" : "no path built");
    return result == PKI_SUCCESS ? kExitDone : kExitRefused;
  }
  print_path(v.get(), true, find_problems(v.get(), cert));
  std::printf("verdict: %s (result %" PRIu32 ", warnings 0x%08" PRIx32 ": %s)\n",
              result == PKI_SUCCESS ? "valid" : "invalid", result, warnings,
              describe_validate_warnings(warnings).c_str());
  return result == PKI_SUCCESS ? kExitDone : kExitRefused;
}

}  // namespace tessra::tools::pki
