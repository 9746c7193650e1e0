// SPDX-License-Identifier: Apache-2.0
// tessra-pki rehash [--old|--new] DIR [--copy] [--from-bundle FILE]: names the CA certificates of
// DIR by their subject hash as OpenSSL's hashed-directory lookups read them (H.0, H.1, ...).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli_args.h"
#include "pki.h"
#include "pki_pem.h"
#include "pki_tool.h"
#include "pki_tool_chain.h"
#include "pki_tool_commands.h"
#include "tool_file.h"
#include "tool_log.h"

namespace tessra::tools::pki {
namespace {

// Gives the certificates of a directory the subject-hash names that OpenSSL looks them up by.
// Rehash::run first lists the directory, then lets take_entry remove old hash links, reserve the
// names of hash-named files and collect the other certificates as sources. Certificates of a
// bundle join the same list, and name_one then gives each source the lowest free suffix of its
// hash or reports it as a duplicate. names_ ties the two phases together: it must know the kept
// names before the first new one is chosen.
constexpr char kCommand[] = "rehash";

struct Options {
  bool old_hash = true;
  bool copy = false;
  std::string dir;
  std::string bundle;
};

constexpr Option<Options> kOptions[] = {
    {.name = "--old",
     .help = "the old (MD5-based) subject hash of the device's CA directories\n"
             "(the default) and of tessra-connect --ca-dir; `openssl rehash -old`\n"
             "writes the same names",
     .set =
         [](Options& o, std::string_view, std::string*) {
           o.old_hash = true;
           return true;
         }},
    {.name = "--new",
     .help = "OpenSSL's newer hash, as `openssl rehash` names files by default",
     .set =
         [](Options& o, std::string_view, std::string*) {
           o.old_hash = false;
           return true;
         }},
    {.name = "--copy", .help = "copies instead of symbolic links", .flag = &Options::copy},
    {.name = "--from-bundle",
     .value_name = "FILE",
     .help = "also each certificate of the PEM bundle FILE (\"-\": standard input),\n"
             "written into DIR as a PEM copy under its hash name (DIR is made when\n"
             "missing)",
     .allowed = "a PEM bundle of certificates",
     .text = &Options::bundle},
};

constexpr char kAbout[] =
    "Names each CA certificate file of DIR by its subject hash, as hashed-directory lookups\n"
    "read them: <hash>.0, and .1, .2, ... for further certificates of one hash. Duplicates (the\n"
    "same certificate twice) get one name. Names are symbolic links to the files, or copies with\n"
    "--copy; hash names made before as links are made anew, hash-named files are kept.\n";

constexpr char kNotes[] =
    "A file that holds no certificate, or more than one, is passed over with a note.\n";

// A hash name: eight lower-case hexadecimal digits, a dot, one to five decimal digits.
bool is_hash_name(std::string_view name) {
  // The sizes follow from the form: 8 + 1 + 1 = 10 up to 8 + 1 + 5 = 14. So "0a1b2c3d.0" is a hash
  // name, while "0a1b2c3d.r0" and "0A1B2C3D.0" are treated as ordinary files.
  if (name.size() < 10 || name.size() > 14 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8) continue;
    const bool digit = c >= '0' && c <= '9';
    if (i < 8 ? !(digit || (c >= 'a' && c <= 'f')) : !digit) return false;
  }
  return true;
}

using Digest = std::array<uint8_t, 20>;

// The names of one hash in the directory: each suffix taken, with the certificate it holds.
struct HashNames {
  std::map<unsigned, Digest> taken;
  // Fills gaps: with 0 and 2 taken it returns 1. OpenSSL's lookup counts up from .0 and stops at
  // the first missing suffix, so a gap would hide the names after it.
  unsigned next_free() const {
    unsigned n = 0;
    while (taken.count(n) != 0) ++n;
    return n;
  }
  // The pointer refers to a key inside the map and stays valid until that entry is erased; null
  // means that the certificate has no name under this hash yet.
  const unsigned* holding(const Digest& digest) const {
    for (const auto& [suffix, held] : taken) {
      if (held == digest) return &suffix;
    }
    return nullptr;
  }
};

struct Source {
  std::string file;  // name in the directory; empty for a certificate of the bundle
  Bytes der;
};

bool write_bytes(const std::string& path, const uint8_t* data, std::size_t len) {
  std::string why;
  if (write_output(path, data, len, Access::kPublic, &why)) return true;
  say("cannot write " + path + ": " + why);
  return false;
}

// pem_text encodes a certificate as one PEM block.
bool pem_text(const Bytes& der, Bytes& out) {
  uint8_t* pem = nullptr;
  uint32_t len = 0;
  if (pki_pem_encode(nullptr, PKI_PEM_LABEL_CERTIFICATE, der.data(),
                     static_cast<uint32_t>(der.size()), &pem, &len) != PKI_SUCCESS) {
    return false;
  }
  // Copied into the caller's vector so that the library's buffer can be released here.
  out.assign(pem, pem + len);
  pki_pem_data_release(pem);
  return true;
}

class Rehash {
 public:
  // Keeps a reference, so the options must outlive this object.
  explicit Rehash(const Options& options) : options_(options) {}

  int run() {
    // DIR is created just for a bundle; without one, a missing directory fails in list. EEXIST is
    // also what mkdir reports for a plain file of that name, which opendir then refuses.
    if (!options_.bundle.empty() && mkdir(options_.dir.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "tessra-pki: cannot make %s: %s\n", options_.dir.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
    std::vector<std::string> entries;
    if (!list(entries)) return kExitUsage;
    std::vector<Source> sources;
    // Goes through all entries before anything is named. Naming in the same pass could give a new
    // link a suffix that a hash-named file further down the list already holds.
    for (const std::string& name : entries) {
      if (!take_entry(name, sources)) return kExitUsage;
    }
    if (!options_.bundle.empty()) {
      std::vector<Bytes> certs;
      if (const int code = read_certificates(options_.bundle, certs); code != kExitDone) {
        return code;
      }
      for (Bytes& der : certs) sources.push_back({"", std::move(der)});
    }
    int status = kExitDone;
    for (const Source& source : sources) {
      // A source that cannot be named does not stop the others; it only turns the exit code into a
      // refusal.
      if (!name_one(source)) status = kExitRefused;
    }
    std::printf("%u name%s made in %s, %u duplicate%s passed over\n", made_, made_ == 1 ? "" : "s",
                options_.dir.c_str(), duplicates_, duplicates_ == 1 ? "" : "s");
    return status;
  }

 private:
  // The names are gathered in full before take_entry starts to unlink, so the directory does not
  // change under readdir.
  bool list(std::vector<std::string>& entries) {
    DIR* dir = opendir(options_.dir.c_str());
    if (dir == nullptr) {
      std::fprintf(stderr, "tessra-pki: cannot read the directory %s: %s\n", options_.dir.c_str(),
                   std::strerror(errno));
      return false;
    }
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") entries.push_back(name);
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end());  // the same names on every run
    return true;
  }

  // take_entry sorts one directory entry: an old hash link goes, a hash-named file keeps its
  // name, a file with one certificate becomes a source.
  bool take_entry(const std::string& name, std::vector<Source>& sources) {
    const std::string path = join(options_.dir, name);
    // lstat looks at the entry itself, so a hash link is recognised even when its target is gone.
    // An entry that has vanished since the listing is ignored.
    struct stat link_info;
    if (lstat(path.c_str(), &link_info) != 0) return true;
    if (is_hash_name(name)) {
      if (S_ISLNK(link_info.st_mode)) {
        if (unlink(path.c_str()) != 0) {
          std::fprintf(stderr, "tessra-pki: cannot remove %s: %s\n", path.c_str(),
                       std::strerror(errno));
          return false;
        }
        return true;
      }
      keep_hash_file(name, path);
      return true;
    }
    struct stat info;
    // stat follows links here: an ordinary link to a certificate file counts as a source, while
    // broken links and directories are skipped silently.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return true;
    Bytes bytes;
    std::string why;
    if (!read_input(path, bytes, &why)) {
      std::fprintf(stderr, "tessra-pki: passing over %s: %s\n", name.c_str(), why.c_str());
      return true;
    }
    std::vector<Bytes> certs;
    if (!read_quietly(path, bytes, certs)) return true;
    // A hash name stands for one subject, so a file with several certificates has no single name
    // to get.
    if (certs.size() != 1) {
      std::fprintf(stderr, "tessra-pki: passing over %s: %zu certificates in one file\n",
                   name.c_str(), certs.size());
      return true;
    }
    sources.push_back({name, std::move(certs.front())});
    return true;
  }

  // read_quietly reads the certificates of a file that may be anything: files that are no
  // certificate are noted once, not as errors.
  bool read_quietly(const std::string& path, const Bytes& bytes, std::vector<Bytes>& certs) {
    // A DER certificate starts with 0x30, the ASN.1 SEQUENCE tag. Anything else that is not PEM is
    // turned away here with a short note, before the decoder can report it as an error.
    if (!is_pem(bytes) && bytes.size() > 0 && bytes[0] != 0x30) {
      std::fprintf(stderr, "tessra-pki: passing over %s: no certificate\n", path.c_str());
      return false;
    }
    return decode_certificates(path, bytes, certs);
  }

  void keep_hash_file(const std::string& name, const std::string& path) {
    std::vector<Bytes> certs;
    Digest digest{};
    // is_hash_name has checked the digits: both numbers read.
    unsigned suffix = 0;
    // The name splits at the dot: characters 0 to 7 are the hash in base 16, those from 9 on the
    // suffix in base 10. "0000001f.2" gives hash 31 and suffix 2.
    uint32_t hash = 0;
    (void)std::from_chars(name.data() + 9, name.data() + name.size(), suffix);
    (void)std::from_chars(name.data(), name.data() + 8, hash, 16);
    Bytes bytes;
    std::string why;
    if (read_input(path, bytes, &why) && decode_certificates(path, bytes, certs)) {
      (void)fingerprint(certs.front(), digest);
    }
    // The suffix is reserved even when the file could not be read or decoded, so that no new name
    // collides with it. The hash comes from the file's name, not from its certificate.
    names_[hash].taken[suffix] = digest;
  }

  bool name_one(const Source& source) {
    const char* what = source.file.empty() ? options_.bundle.c_str() : source.file.c_str();
    uint32_t hash = 0;
    Digest digest{};
    if (!subject_hash(source.der, options_.old_hash, hash) || !fingerprint(source.der, digest)) {
      std::fprintf(stderr, "tessra-pki: %s: no subject hash\n", what);
      return false;
    }
    HashNames& names = names_[hash];
    // Looking under one hash is enough, since the same certificate has the same subject and so the
    // same hash. This also makes a second run with --copy harmless: the copies of the first run
    // are hash-named files, and their sources are found here as duplicates.
    if (const unsigned* held = names.holding(digest)) {
      std::printf("%s: the same certificate as %s\n",
                  source.file.empty() ? subject_text(source.der).c_str() : source.file.c_str(),
                  hash_name(hash, *held).c_str());
      ++duplicates_;
      return true;
    }
    const unsigned suffix = names.next_free();
    const std::string name = hash_name(hash, suffix);
    const std::string path = join(options_.dir, name);
    bool done = false;
    // A bundle certificate has no file of its own in the directory to link to, so it is written
    // out as PEM with or without --copy.
    if (source.file.empty()) {
      Bytes pem;
      done = pem_text(source.der, pem) && write_bytes(path, pem.data(), pem.size());
    } else if (options_.copy) {
      Bytes bytes;
      done = read_input_or_say(join(options_.dir, source.file), bytes) &&
             write_bytes(path, bytes.data(), bytes.size());
    } else {
      // The target is the bare file name, which resolves relative to the directory of the link;
      // the links keep working when DIR is moved or opened by another path.
      done = symlink(source.file.c_str(), path.c_str()) == 0;
      if (!done) {
        std::fprintf(stderr, "tessra-pki: cannot link %s: %s\n", path.c_str(),
                     std::strerror(errno));
      }
    }
    if (!done) return false;
    // Recorded after success, so a suffix whose file or link could not be made stays free for the
    // next certificate of this hash.
    names.taken[suffix] = digest;
    ++made_;
    std::printf("%s -> %s\n", name.c_str(),
                source.file.empty() ? subject_text(source.der).c_str() : source.file.c_str());
    return true;
  }

  const Options& options_;
  std::map<uint32_t, HashNames> names_;
  unsigned made_ = 0;
  unsigned duplicates_ = 0;
};

}  // namespace

int run_rehash(int argc, char** argv) {
  // The library's file shim logs every missing file it is asked about, which this command asks
  // on purpose.
  route_library_log(false);
  const CommandText text = command_text(kCommand, kAbout, kNotes);
  Options options;
  std::vector<std::string> operands;
  if (const auto exit = parse_command_line(text, kOptions, argc, argv, options, operands)) {
    return *exit;
  }
  if (operands.empty()) return usage_error(kCommand, "the directory is missing");
  if (operands.size() > 1) {
    return usage_error(kCommand, "one directory only ('" + operands[1] + "' is extra)");
  }
  options.dir = operands[0];
  return Rehash(options).run();
}

}  // namespace tessra::tools::pki
