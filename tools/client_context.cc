#include "client_context.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "pki.h"
#include "pki_pem.h"
#include "report.h"
#include "sec_ssl_config.h"
#include "tool_text.h"

namespace tessra::tools {
namespace {

// Debian's bundle of trusted roots, the default trust when neither --ca-file nor --ca-dir is given.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// password_callback answers the key loader. Without a password it answers nothing, so that an
// encrypted key fails with a message instead of OpenSSL's prompt on the terminal.
int password_callback(char* buffer, int size, int, void* userdata) {
  auto* source = static_cast<PasswordSource*>(userdata);
  if (source == nullptr) return -1;
  if (source->password == nullptr) {
    source->asked_without_password = true;
    return -1;
  }
  if (buffer == nullptr || size <= 0) return -1;
  const std::string& password = *source->password;
  if (password.size() > static_cast<size_t>(size)) {
    source->too_long = true;
    return -1;
  }
  std::memcpy(buffer, password.data(), password.size());
  return static_cast<int>(password.size());
}

// file_type tells PEM from DER by content, as the trust loader does; an unreadable file is
// passed on as PEM so that the loader reports it with its own code.
uint32_t file_type(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(65536, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.empty() || head.find("-----BEGIN ") != std::string::npos) return SEC_SSL_FILETYPE_PEM;
  return SEC_SSL_FILETYPE_DER;
}

// missing_note names a path that does not exist: the loaders report some missing files with the
// code of an unreadable one.
std::string missing_note(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) == 0) return "";
  return "; \"" + path + "\": " + std::strerror(errno);
}

// holds_certificate tells whether a CA file has at least one certificate the PKI toolkit can read:
// a PEM block of a certificate label, or the whole file as one DER certificate.
bool holds_certificate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto len = static_cast<uint32_t>(bytes.size());
  if (bytes.find("-----BEGIN ") == std::string::npos) {
    pki_x509_rec* cert = nullptr;
    if (pki_x509_new(nullptr, data, len, &cert) != PKI_SUCCESS) return false;
    pki_x509_release(&cert);
    return true;
  }
  for (uint32_t index = 0;; ++index) {
    char* label = nullptr;
    uint32_t r = pki_pem_decode_by_index(nullptr, data, len, index, &label, nullptr, nullptr);
    if (r == PKI_ERROR_NOT_FOUND || r == PKI_ERROR_DECODE || r == PKI_ERROR_NO_MEMORY) return false;
    if (r != PKI_SUCCESS) continue;  // a block of another kind
    const bool is_cert = is_certificate_label(label);
    pki_pem_data_release(label);
    if (is_cert) return true;
  }
}

}  // namespace

void print_error(FILE* err, const ClientOptions& options, const std::string& text) {
  std::fprintf(err, "%s: %s\n", options.program.c_str(), text.c_str());
}

int configure_context(sec_ssl_ctx_rec* ctx, const ClientOptions& options, PasswordSource* password,
                      FILE* out, FILE* err) {
  std::string ca_file = options.ca_file;
  if (ca_file.empty() && options.ca_dir.empty()) {
    struct stat st;
    if (stat(kSystemBundle, &st) == 0) ca_file = kSystemBundle;
  }
  if (!options.ca_dir.empty()) {
    // The adapter registers a directory that does not exist (its lookups just find nothing):
    // for a person at a prompt that is a typing error, said before anything is loaded.
    struct stat st;
    const char* problem = nullptr;
    if (stat(options.ca_dir.c_str(), &st) != 0) {
      problem = std::strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
      problem = "not a directory";
    }
    if (problem != nullptr) {
      print_error(err, options,
                  "cannot use the CA directory \"" + options.ca_dir + "\": " + problem);
      return kExitBadFile;
    }
  }
  if (!ca_file.empty() || !options.ca_dir.empty()) {
    int32_t r = sec_ssl_ctx_load_verify_locations(
        ctx, ca_file.empty() ? nullptr : ca_file.c_str(),
        options.ca_dir.empty() ? nullptr : options.ca_dir.c_str());
    if (r != SEC_SSL_OK) {
      std::string what = !ca_file.empty() ? "the CA file \"" + ca_file + "\"" : "";
      if (!options.ca_dir.empty()) {
        what += (what.empty() ? "" : " or ") + std::string("the CA directory \"") + options.ca_dir +
                "\"";
      }
      std::string text = "cannot use " + what + ": result " + std::to_string(r) + " (" +
                         describe_ca_result(r) + ")";
      text += missing_note(ca_file) + missing_note(options.ca_dir);
      if (!ca_file.empty() && missing_note(ca_file).empty() && !holds_certificate(ca_file)) {
        text += "; the file holds no certificate";
      }
      print_error(err, options, text);
      return kExitBadFile;
    }
    std::string trust = ca_file;
    if (options.ca_file.empty() && !ca_file.empty()) trust += " (the system's roots)";
    if (!options.ca_dir.empty()) trust += (trust.empty() ? "" : ", ") + options.ca_dir;
    std::fprintf(out, "trust: %s\n", trust.c_str());
  } else {
    std::fprintf(out, "trust: none (no --ca-file or --ca-dir given)\n");
  }
  if (!options.cert_file.empty()) {
    password->password = options.password;
    sec_ssl_ctx_set_default_passwd_cb(ctx, password_callback);
    sec_ssl_ctx_set_default_passwd_cb_userdata(ctx, password);
    int32_t r = sec_ssl_ctx_use_certificate_file(ctx, options.cert_file.c_str(),
                                                 file_type(options.cert_file));
    if (r != SEC_SSL_OK) {
      print_error(err, options,
                  "cannot use the certificate file \"" + options.cert_file + "\": result " +
                      std::to_string(r) + " (" + describe_cert_result(r) + ")" +
                      missing_note(options.cert_file));
      return kExitBadFile;
    }
    r = sec_ssl_ctx_use_privatekey_file(ctx, options.key_file.c_str(), file_type(options.key_file));
    if (r != SEC_SSL_OK) {
      std::string text = "cannot use the key file \"" + options.key_file + "\": result " +
                         std::to_string(r) + " (" + describe_key_result(r) + ")" +
                         missing_note(options.key_file);
      if (password->too_long) text += "; the password is longer than the loader accepts";
      if (password->asked_without_password)
        text += "; the key is encrypted: give its password with --pass";
      print_error(err, options, text);
      return kExitBadFile;
    }
  }
  if (!options.ciphers.empty()) {
    if (sec_ssl_ctx_set_cipher_list(ctx, options.ciphers.data(),
                                    static_cast<int>(options.ciphers.size())) != 1) {
      print_error(err, options,
                  "the cipher list was refused: no suite of it is available in this build");
      return kExitUsage;
    }
  }
  return kExitOk;
}

bool parse_cipher_ids(const std::string& text, std::vector<uint32_t>* ids, std::string* error) {
  ids->clear();
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size() ||
        id > SEC_SSL_MAX_CIPHER_ID) {
      *error = "bad cipher id \"" + std::string(item) + "\" (ids are 0 to " +
               std::to_string(SEC_SSL_MAX_CIPHER_ID) + ", e.g. 18 for AES128-SHA)";
      return false;
    }
    ids->push_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ids->size() > static_cast<size_t>(SEC_SSL_MAX_CIPHERS)) {
    *error = "too many cipher ids (at most " + std::to_string(SEC_SSL_MAX_CIPHERS) + ")";
    return false;
  }
  return true;
}

}  // namespace tessra::tools
