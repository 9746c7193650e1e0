// SPDX-License-Identifier: Apache-2.0
// tessra-pki p8 encrypt|decrypt IN OUT: wraps a private key into a password-encrypted PKCS#8 key,
// as the library writes them (PKCS#12 PBE, SHA-1 and triple DES), or unwraps an encrypted PKCS#8
// key of any scheme the library reads. DER stays DER and PEM stays PEM.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli_args.h"
#include "pki.h"
#include "pki_pem.h"
#include "pki_pkcs8.h"
#include "pki_tool.h"
#include "tool_file.h"
#include "tool_password.h"
#include "tool_tables.h"

namespace tessra::tools::pki {
namespace {

// Converts a private key between its clear and its password-encrypted PKCS#8 form. run_p8 checks
// the operands and the password, reads IN, and lets from_pem turn PEM input into DER, so that
// encrypt and decrypt deal with DER alone. Both parse the key, run the library's operation into a
// LibraryBuffer and hand the result to write_out, which restores the PEM form when IN had it.
// Every step reports its own failure on the spot and returns an exit code, which the callers pass
// on unchanged.
constexpr char kName[] = "p8";

struct Options {
  Password password;
};

constexpr Option<Options> kOptions[] = {
    {.name = "--pass-file",
     .value_name = "F",
     .help = "the password is the first line of F",
     .allowed = "a file whose first line is the password",
     .set = set_pass_file<Options>},
    {.name = "--pass-env",
     .value_name = "VAR",
     .help = "the password is the value of the environment variable VAR",
     .allowed = "the name of an environment variable holding the password",
     .set = set_pass_env<Options>},
};

constexpr char kAbout[] =
    "  encrypt  IN is a private key (PKCS#8 or traditional RSA, DSA or EC; DER or PEM);\n"
    "           OUT gets it encrypted as PKCS#8 (PKCS#12 PBE, SHA-1 and 3-key triple DES)\n"
    "  decrypt  IN is an encrypted PKCS#8 key (PBES2 with AES or triple DES, PKCS#12 PBEs,\n"
    "           old RC2/RC4/DES PBEs); OUT gets the PKCS#8 private key in the clear\n"
    "  OUT is DER when IN is DER and PEM when IN is PEM. It is written as a new file of mode\n"
    "  0600 beside OUT and renamed over it: an existing OUT ends up 0600, a symbolic link at\n"
    "  OUT is replaced, not followed. \"-\" is standard input for IN (or F), standard output\n"
    "  for OUT.\n";

// A buffer handed out by the library, cleared (when it holds a key) and released.
class LibraryBuffer {
 public:
  LibraryBuffer() = default;
  // The bytes are wiped while the pointer and length are still valid, then released. This runs on
  // each return path, so the callers need no cleanup of their own.
  ~LibraryBuffer() {
    if (data_ != nullptr) OPENSSL_cleanse(data_, len_);
    pki_lib_data_release(data_);
  }
  // Two copies would release the same pointer twice.
  LibraryBuffer(const LibraryBuffer&) = delete;
  LibraryBuffer& operator=(const LibraryBuffer&) = delete;
  // data and len are out-parameters for one library call. Filling the same object a second time
  // would overwrite the pointer and lose the first buffer.
  uint8_t** data() { return &data_; }
  uint32_t* len() { return &len_; }
  const uint8_t* get() const { return data_; }
  uint32_t size() const { return len_; }

 private:
  uint8_t* data_ = nullptr;
  uint32_t len_ = 0;
};

// Leading blanks and line ends are skipped, but other text before the first "-----BEGIN " makes
// the input count as DER. Empty or all-blank input is not PEM either, since find_first_not_of then
// returns npos.
bool is_pem(const std::vector<uint8_t>& bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text.substr(start).starts_with("-----BEGIN ");
}

// from_pem replaces the PEM text in `bytes` by the DER of its first block. Returns an exit code.
int from_pem(const std::string& path, bool encrypted, SecretBytes& bytes) {
  char* label = nullptr;
  LibraryBuffer der;
  const uint32_t code =
      pki_pem_decode(nullptr, bytes.bytes().data(), static_cast<uint32_t>(bytes.bytes().size()),
                     &label, der.data(), der.len());
  // The label is copied before its release because the checks and messages below still need it; a
  // null label becomes an empty name.
  const std::string name = label != nullptr ? label : "";
  pki_pem_data_release(label);
  if (code != PKI_SUCCESS) {
    std::fprintf(stderr, "tessra-pki: %s: no PEM block the library reads (result %u)\n",
                 path.c_str(), code);
    return kExitRefused;
  }
  // Refuses a mismatch in either direction: decrypt needs the encrypted label, encrypt must not
  // have it. A block of some other kind, such as a certificate, passes here when encrypting (false
  // on both sides) and is left for pki_pkcs8key_new to judge.
  if (encrypted != (name == PKI_PEM_LABEL_ENCRYPTED_PRIVATE_KEY)) {
    std::fprintf(stderr, "tessra-pki: %s: a \"%s\" block is not %s\n", path.c_str(), name.c_str(),
                 encrypted ? "an encrypted private key" : "a private key in the clear");
    return kExitRefused;
  }
  bytes.clear();
  bytes.bytes().assign(der.get(), der.get() + der.size());
  return kExitDone;
}

// write_out writes `len` bytes to `path` as a private file, as PEM under `label` when asked.
int write_out(const std::string& path, const uint8_t* data, uint32_t len, bool pem,
              const char* label) {
  // Declared outside the if because data is pointed into this buffer below, and it must live until
  // write_output has returned.
  LibraryBuffer text;
  if (pem) {
    const uint32_t code = pki_pem_encode(nullptr, label, data, len, text.data(), text.len());
    if (code != PKI_SUCCESS) {
      say("cannot write PEM (" + describe_pki_result(code) + ")");
      return kExitRefused;
    }
    data = text.get();
    len = text.size();
  }
  std::string why;
  if (!write_output(path, data, len, Access::kPrivate, &why)) {
    say("cannot write " + path + ": " + why);
    return kExitUsage;
  }
  return kExitDone;
}

int encrypt(const std::string& in, const std::string& out, bool pem,
            const std::vector<uint8_t>& der, const std::string& password) {
  pki_pkcs8key_rec* key = nullptr;
  uint32_t code = pki_pkcs8key_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &key);
  if (code != PKI_SUCCESS) {
    std::fprintf(stderr, "tessra-pki: %s: not a private key the library reads (result %u)\n",
                 in.c_str(), code);
    return kExitRefused;
  }
  LibraryBuffer enc;
  code = pki_pkcs8key_encrypt(key, password.data(), static_cast<int32_t>(password.size()),
                              enc.data(), enc.len());
  // The key is released before the result is looked at, so the failure return needs no release of
  // its own.
  pki_pkcs8key_release(&key);
  if (code != PKI_SUCCESS) {
    std::fprintf(stderr, "tessra-pki: %s: the key cannot be encrypted (result %u)\n", in.c_str(),
                 code);
    return kExitRefused;
  }
  return write_out(out, enc.get(), enc.size(), pem, PKI_PEM_LABEL_ENCRYPTED_PRIVATE_KEY);
}

int decrypt(const std::string& in, const std::string& out, bool pem,
            const std::vector<uint8_t>& der, const std::string& password) {
  pki_data_rec* enc = nullptr;
  uint32_t code = pki_pkcs8enckey_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &enc);
  if (code != PKI_SUCCESS) {
    std::fprintf(stderr, "tessra-pki: %s: cannot be taken (result %u)\n", in.c_str(), code);
    return kExitRefused;
  }
  LibraryBuffer plain;
  code = pki_pkcs8enckey_decrypt(enc, password.data(), static_cast<int32_t>(password.size()),
                                 plain.data(), plain.len());
  pki_pkcs8enckey_release(&enc);
  // A wrong password gets its own message, so that the user does not go looking for a fault in the
  // file or its scheme.
  if (code == PKI_ERROR_WRONG_PASSWORD) {
    std::fprintf(stderr, "tessra-pki: %s: wrong password\n", in.c_str());
    return kExitRefused;
  }
  if (code != PKI_SUCCESS) {
    std::fprintf(stderr,
                 "tessra-pki: %s: not an encrypted PKCS#8 key of a scheme the library reads "
                 "(result %u)\n",
                 in.c_str(), code);
    return kExitRefused;
  }
  return write_out(out, plain.get(), plain.size(), pem, PKI_PEM_LABEL_PRIVATE_KEY);
}

}  // namespace

int run_p8(int argc, char** argv) {
  const CommandText text = command_text(kName, kAbout, {});
  Options options;
  std::vector<std::string> operands;
  if (const auto exit = parse_command_line(text, kOptions, argc, argv, options, operands)) {
    return *exit;
  }
  if (operands.empty()) return usage_error(kName, "encrypt or decrypt is missing");
  const std::string& mode = operands[0];
  // The mode is checked before the operand count, so a mistyped mode is named even when IN and OUT
  // are missing too.
  if (mode != "encrypt" && mode != "decrypt") {
    return usage_error(kName, "unknown mode '" + mode + "' (encrypt or decrypt)");
  }
  // The three operands are the mode, IN and OUT.
  if (operands.size() != 3) return usage_error(kName, "IN and OUT are needed, nothing more");
  Password& password = options.password;
  if (!password.given()) return usage_error(kName, "a password option is needed");

  // The password is settled before IN is read, so a bad password source ends the command before
  // any key is in memory.
  if (!password.read()) return kExitUsage;
  if (password.text().empty()) return usage_error(kName, "the password is empty");

  const std::string& in = operands[1];
  const std::string& out = operands[2];
  SecretBytes input;
  if (!read_input_or_say(in, input.bytes())) return kExitUsage;
  const std::string name = input_name(in);
  // Must be decided before from_pem runs, which replaces the text by DER. The flag is kept because
  // it also chooses the form of OUT.
  const bool pem = is_pem(input.bytes());
  const bool encrypting = mode == "encrypt";
  if (pem) {
    // Encrypting expects a clear key and decrypting an encrypted one, hence the negation.
    if (const int code = from_pem(name, !encrypting, input); code != kExitDone) return code;
  }
  return encrypting ? encrypt(name, out, pem, input.bytes(), password.text())
                    : decrypt(name, out, pem, input.bytes(), password.text());
}

}  // namespace tessra::tools::pki
