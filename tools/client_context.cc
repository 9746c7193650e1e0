// SPDX-License-Identifier: Apache-2.0
#include "client_context.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "handles.h"
#include "pki.h"
#include "pki_pem.h"
#include "report.h"
#include "sec_ssl_config.h"
#include "tool_file.h"
#include "tool_owned.h"
#include "tool_tables.h"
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

// file_type tells PEM from DER by content, as the trust loader does; a file that cannot be read
// (main has read each one already) is passed on as PEM so that the loader reports it.
uint32_t file_type(const std::string& path) {
  SecretBytes bytes;  // a key file
  std::string why;
  if (!read_input(path, bytes.bytes(), &why)) return SEC_SSL_FILETYPE_PEM;
  const std::string_view text(reinterpret_cast<const char*>(bytes.bytes().data()),
                              bytes.bytes().size());
  return text.find("-----BEGIN ") != std::string_view::npos ? SEC_SSL_FILETYPE_PEM
                                                            : SEC_SSL_FILETYPE_DER;
}

// holds_certificate tells whether a CA file has at least one certificate the PKI toolkit can read:
// a PEM block of a certificate label, or the whole file as one DER certificate.
bool holds_certificate(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_input(path, bytes, &why)) return false;
  const auto len = static_cast<uint32_t>(bytes.size());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find("-----BEGIN ") == std::string_view::npos) {
    pki_x509_rec* cert = nullptr;
    if (pki_x509_new(nullptr, bytes.data(), len, &cert) != PKI_SUCCESS) return false;
    pki_x509_release(&cert);
    return true;
  }
  for (uint32_t index = 0;; ++index) {
    char* label = nullptr;
    uint32_t r =
        pki_pem_decode_by_index(nullptr, bytes.data(), len, index, &label, nullptr, nullptr);
    if (r == PKI_ERROR_NOT_FOUND || r == PKI_ERROR_DECODE || r == PKI_ERROR_NO_MEMORY) return false;
    if (r != PKI_SUCCESS) continue;  // a block of another kind
    const bool is_cert = is_certificate_label(label);
    pki_pem_data_release(label);
    if (is_cert) return true;
  }
}

// A hash name: eight lower-case hexadecimal digits, a dot, a decimal suffix ("9d6523ce.0").
bool hash_name_of(std::string_view name, uint32_t* hash) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 9; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  }
  return std::from_chars(name.data(), name.data() + 8, *hash, 16).ec == std::errc();
}

// first_certificate decodes the first certificate of a PEM or DER file.
Ossl<X509> first_certificate(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!read_input(path, bytes, &why)) return nullptr;
  Ossl<X509> cert;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find("-----BEGIN ") != std::string_view::npos) {
    Ossl<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  } else {
    const unsigned char* p = bytes.data();
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  }
  ERR_clear_error();
  return cert;
}

// old_hash_names_note says why lookups in the CA directory `dir` will find nothing, when its
// certificates are named by OpenSSL's newer subject hash only (as /etc/ssl/certs is) or it holds
// no hash names at all; empty when some name is an old hash, as the library looks them up.
std::string old_hash_names_note(const std::string& dir) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return "";
  unsigned hash_names = 0;
  unsigned new_names = 0;
  bool old_name = false;
  while (const dirent* entry = readdir(stream)) {
    uint32_t hash = 0;
    if (!hash_name_of(entry->d_name, &hash)) continue;
    ++hash_names;
    const Ossl<X509> cert = first_certificate(dir + "/" + entry->d_name);
    if (!cert) continue;
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    if (static_cast<uint32_t>(X509_NAME_hash_old(subject)) == hash) {
      old_name = true;
      break;
    }
    int ok = 0;
    if (static_cast<uint32_t>(X509_NAME_hash_ex(subject, nullptr, nullptr, &ok)) == hash &&
        ok == 1) {
      ++new_names;
    }
  }
  closedir(stream);
  if (old_name) return "";
  const std::string fix = "; use `tessra-pki rehash --old " + dir + "`";
  if (new_names > 0) {
    return "warning: the CA directory \"" + dir +
           "\" names its certificates by OpenSSL's newer subject hash only, and the library "
           "looks them up by the old one" +
           fix;
  }
  if (hash_names == 0) {
    return "warning: the CA directory \"" + dir + "\" holds no hash-named certificates" + fix;
  }
  return "";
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
      return kExitUsage;
    }
    if (const std::string note = old_hash_names_note(options.ca_dir); !note.empty()) {
      print_error(err, options, note);
    }
  }
  if (!ca_file.empty() || !options.ca_dir.empty()) {
    int32_t r = sec_ssl_ctx_load_verify_locations(
        ctx, ca_file.empty() ? nullptr : ca_file.c_str(),
        options.ca_dir.empty() ? nullptr : options.ca_dir.c_str());
    if (r != SEC_SSL_OK) {
      std::string what =
          !ca_file.empty() ? "the CA file \"" + shown_name(options, ca_file) + "\"" : "";
      if (!options.ca_dir.empty()) {
        what += (what.empty() ? "" : " or ") + std::string("the CA directory \"") + options.ca_dir +
                "\"";
      }
      std::string text =
          "cannot use " + what + ": " + describe_ssl_result(r) + " (" + describe_ca_result(r) + ")";
      if (!ca_file.empty() && !holds_certificate(ca_file)) {
        text += "; the file holds no certificate";
      }
      print_error(err, options, text);
      return kExitBadFile;
    }
    std::string trust = shown_name(options, ca_file);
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
                  "cannot use the certificate file \"" + shown_name(options, options.cert_file) +
                      "\": " + describe_ssl_result(r) + " (" + describe_cert_result(r) + ")");
      return kExitBadFile;
    }
    r = sec_ssl_ctx_use_privatekey_file(ctx, options.key_file.c_str(), file_type(options.key_file));
    if (r != SEC_SSL_OK) {
      std::string text = "cannot use the key file \"" + shown_name(options, options.key_file) +
                         "\": " + describe_ssl_result(r) + " (" + describe_key_result(r) + ")";
      if (password->too_long) text += "; the password is longer than the loader accepts";
      if (password->asked_without_password)
        text += "; the key is encrypted: give its password with --pass-file or --pass-env";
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

std::string shown_name(const ClientOptions& options, const std::string& path) {
  return !options.stdin_path.empty() && path == options.stdin_path ? "standard input" : path;
}

bool parse_cipher_ids(const std::string& text, std::vector<uint32_t>* ids, std::string* error) {
  ids->clear();
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
    const bool number = !item.empty() && end == item.data() + item.size();
    if (number && (ec != std::errc() || id > SEC_SSL_MAX_CIPHER_ID)) {
      *error = "bad cipher id \"" + std::string(item) + "\" (ids are 0 to " +
               std::to_string(SEC_SSL_MAX_CIPHER_ID) + ", e.g. 18 for AES128-SHA)";
      return false;
    }
    if (!number && !cipher_id_by_name(item, &id)) {
      *error = "unknown cipher \"" + std::string(item) +
               "\" (an id 0 to 26 or a name of the interface's table: --ciphers list)";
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

void print_cipher_table(FILE* out) {
  // Whether this build takes an id is asked of the adapter itself, one id at a time.
  const tessra::support::Ctx ctx(sec_ssl_ctx_new(sec_sslv23_client_method(), 2, 0));
  std::fprintf(out, "id  OpenSSL name             in this build\n");
  for (const CipherId& cipher : cipher_ids()) {
    if (cipher.name == nullptr) {
      std::fprintf(out, "%2u  (no name)                adds nothing to a list\n", cipher.id);
      continue;
    }
    const uint32_t id = cipher.id;
    const bool taken = ctx && sec_ssl_ctx_set_cipher_list(ctx.get(), &id, 1) == 1;
    std::fprintf(out, "%2u  %-24s %s\n", id, cipher.name, taken ? "accepted" : "not available");
  }
}

}  // namespace tessra::tools
