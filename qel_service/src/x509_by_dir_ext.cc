// SPDX-License-Identifier: Apache-2.0
// Certificate and CRL lookup in hashed directories named by the old (MD5-based) subject hash,
// and the loading of a CA file and such directories into an X509_STORE.

#include "x509_by_dir_ext.h"

#include <android/log.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/safestack.h>
#include <openssl/x509v3.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tessra_owned.h"

namespace tessra::qel {
namespace {

// Where the suffix scan of CRLs of one issuer hash goes on next time: the first suffix that the
// last scan did not load.
struct CrlSuffix {
  unsigned long hash;
  int suffix;
};
DEFINE_STACK_OF(CrlSuffix)

// One directory of a lookup: its name, the file type of every file in it, and the CRL suffixes
// seen in it, sorted by hash. Name and type never change and entries are never removed (only the
// suffix list changes, under the store's lock), so a lookup reads an entry's name unlocked.
struct DirEntry {
  char* dir;
  int type;
  STACK_OF(CrlSuffix) * crl_suffixes;
};
DEFINE_STACK_OF(DirEntry)

// The state of one lookup: its directories in the order they were added.
struct DirLookup {
  STACK_OF(DirEntry) * dirs;
};

constexpr char kMethodName[] = "Load certs from files in a directory";
constexpr char kFunctionName[] = "get_cert_by_subject_ext";
constexpr char kLogTag[] = "OpenSSLLib";
constexpr char kDirSeparator = ':';
// '/', eight hex digits, '.', the infix "r", up to five suffix digits and the terminator.
constexpr std::size_t kFileNameExtra = 17;
// The function code under which the lookup's errors were always logged.
constexpr int kLoggedFunction = 103;

// An error the lookup reports: the reason raised on OpenSSL's queue, and the reason number
// written in the "OpenSSLLib" log line (the numbers that readers of device logs know).
struct ReportedError {
  int queue_reason;
  int logged_reason;
};
constexpr ReportedError kWrongLookupType = {X509_R_WRONG_LOOKUP_TYPE, 112};
constexpr ReportedError kNoNameBuffer = {ERR_R_BUF_LIB, 7};
constexpr ReportedError kNameBufferTooSmall = {ERR_R_MALLOC_FAILURE, 65};

// report raises `error` on OpenSSL's error queue and logs it under "OpenSSLLib".
void report(const ReportedError& error, int line) {
  ERR_new();
  ERR_set_debug(__FILE__, line, kFunctionName);
  ERR_set_error(ERR_LIB_X509, error.queue_reason, nullptr);
  __android_log_print(ANDROID_LOG_DEBUG, kLogTag,
                      "OpensslErr:Module:%d(%d:%d); file:%s ;Line:%d;Function:%s", ERR_LIB_X509,
                      kLoggedFunction, error.logged_reason, __FILE__, line, kFunctionName);
}

void free_crl_suffix(CrlSuffix* entry) { OPENSSL_free(entry); }

void free_dir_entry(DirEntry* entry) {
  if (entry == nullptr) return;
  sk_CrlSuffix_pop_free(entry->crl_suffixes, free_crl_suffix);
  OPENSSL_free(entry->dir);
  OPENSSL_free(entry);
}

}  // namespace
}  // namespace tessra::qel

TESSRA_MAKE_DELETER(tessra::qel::DirEntry, tessra::qel::free_dir_entry);

namespace tessra::qel {
namespace {

int compare_crl_suffix(const CrlSuffix* const* a, const CrlSuffix* const* b) {
  if ((*a)->hash == (*b)->hash) return 0;
  return (*a)->hash > (*b)->hash ? 1 : -1;
}

// StoreLock holds the store's lock for its lifetime. A lookup outside any store has no lock and
// nobody to share its state with; locked() is then true as well.
class StoreLock {
 public:
  explicit StoreLock(X509_STORE* store)
      : store_(store), locked_(store == nullptr || X509_STORE_lock(store) == 1) {}
  ~StoreLock() {
    if (store_ != nullptr && locked_) X509_STORE_unlock(store_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  [[nodiscard]] bool locked() const { return locked_; }

 private:
  X509_STORE* store_;
  bool locked_;
};

DirLookup* state_of(const X509_LOOKUP* lookup) {
  return static_cast<DirLookup*>(X509_LOOKUP_get_method_data(lookup));
}

// ---- method slots ----

int new_dir_lookup(X509_LOOKUP* lookup) {
  auto* state = static_cast<DirLookup*>(OPENSSL_zalloc(sizeof(DirLookup)));
  if (state == nullptr) return 0;
  state->dirs = sk_DirEntry_new_null();
  if (state->dirs == nullptr || X509_LOOKUP_set_method_data(lookup, state) != 1) {
    sk_DirEntry_free(state->dirs);
    OPENSSL_free(state);
    return 0;
  }
  return 1;
}

void free_dir_lookup(X509_LOOKUP* lookup) {
  DirLookup* state = state_of(lookup);
  if (state == nullptr) return;
  sk_DirEntry_pop_free(state->dirs, free_dir_entry);
  OPENSSL_free(state);
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

bool has_dir(const DirLookup& state, std::string_view dir) {
  for (int i = 0; i < sk_DirEntry_num(state.dirs); ++i) {
    if (std::string_view(sk_DirEntry_value(state.dirs, i)->dir) == dir) return true;
  }
  return false;
}

// add_dirs appends each non-empty ':'-separated directory of `path` that the lookup does not
// have yet, with file type `type`. Returns false (with an error queued) when `path` is NULL or
// empty or memory runs out; the directories added before that stay.
[[nodiscard]] bool add_dirs(X509_LOOKUP* lookup, const char* path, int type) {
  DirLookup* state = state_of(lookup);
  if (state == nullptr || path == nullptr || *path == '\0') {
    ERR_raise(ERR_LIB_X509, X509_R_INVALID_DIRECTORY);
    return false;
  }
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t end = rest.find(kDirSeparator);
    const std::string_view dir = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (dir.empty()) continue;

    StoreLock lock(X509_LOOKUP_get_store(lookup));
    if (!lock.locked()) return false;
    if (has_dir(*state, dir)) continue;
    Owned<DirEntry> entry(static_cast<DirEntry*>(OPENSSL_zalloc(sizeof(DirEntry))));
    if (entry == nullptr) return false;
    entry->type = type;
    entry->dir = OPENSSL_strndup(dir.data(), dir.size());
    entry->crl_suffixes = sk_CrlSuffix_new(compare_crl_suffix);
    if (entry->dir == nullptr || entry->crl_suffixes == nullptr ||
        sk_DirEntry_push(state->dirs, entry.get()) == 0) {
      ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
      return false;
    }
    entry.release();
  }
  return true;
}

// The environment may name the default certificate directory, except in a privileged process.
const char* default_cert_dir() {
  if (getauxval(AT_SECURE) == 0) {
    if (const char* dir = std::getenv(X509_get_default_cert_dir_env())) return dir;
  }
  return X509_get_default_cert_dir();
}

int ctrl_dir_lookup(X509_LOOKUP* lookup, int cmd, const char* argp, long argl, char** /*ret*/) {
  if (cmd != X509_L_ADD_DIR) return 0;
  if (argl == X509_FILETYPE_DEFAULT) {
    if (add_dirs(lookup, default_cert_dir(), X509_FILETYPE_PEM)) return 1;
    ERR_raise(ERR_LIB_X509, X509_R_LOADING_CERT_DIR);
    return 0;
  }
  return add_dirs(lookup, argp, static_cast<int>(argl)) ? 1 : 0;
}

// entry_at returns the directory entry `index` of the lookup, or nullptr past the last one.
const DirEntry* entry_at(X509_STORE* store, const DirLookup& state, int index) {
  StoreLock lock(store);
  if (!lock.locked() || index >= sk_DirEntry_num(state.dirs)) return nullptr;
  return sk_DirEntry_value(state.dirs, index);
}

// find_suffix returns the remembered CRL suffix pair of `hash` in `entry`; the store's lock must
// be held (the search sorts the list).
CrlSuffix* find_suffix(const DirEntry& entry, unsigned long hash) {
  CrlSuffix key = {hash, 0};
  const int index = sk_CrlSuffix_find(entry.crl_suffixes, &key);
  return index < 0 ? nullptr : sk_CrlSuffix_value(entry.crl_suffixes, index);
}

// load_files loads the files dir/hash.<infix>0, .1, ... of `entry` into the store until a name
// is missing or a file yields nothing, and returns the first suffix not loaded. A file that ends
// the scan that way is no error: what OpenSSL queued while trying it is dropped.
[[nodiscard]] int load_files(X509_LOOKUP* lookup, BUF_MEM& name, const DirEntry& entry,
                             X509_LOOKUP_TYPE type, unsigned long hash, int suffix) {
  const char* infix = type == X509_LU_CRL ? "r" : "";
  for (;; ++suffix) {
    const int length =
        std::snprintf(name.data, name.max, "%s%c%08lx.%s%d", entry.dir, '/', hash, infix, suffix);
    if (length < 0 || static_cast<std::size_t>(length) >= name.max) break;
    struct stat info;
    if (stat(name.data, &info) != 0) break;
    ERR_set_mark();
    const int loaded = type == X509_LU_X509 ? X509_load_cert_file(lookup, name.data, entry.type)
                                            : X509_load_crl_file(lookup, name.data, entry.type);
    if (loaded == 0) {
      ERR_pop_to_mark();
      break;
    }
    ERR_clear_last_mark();
  }
  return suffix;
}

// remember_suffix records that the CRL scan of `hash` in `entry` goes on at `suffix`. Returns
// false when no memory is left for a new pair.
[[nodiscard]] bool remember_suffix(X509_STORE* store, const DirEntry& entry, unsigned long hash,
                                   int suffix) {
  StoreLock lock(store);
  if (!lock.locked()) return false;
  // Looked up again under the lock: another thread may have added the pair meanwhile.
  if (CrlSuffix* pair = find_suffix(entry, hash)) {
    if (pair->suffix < suffix) pair->suffix = suffix;
    return true;
  }
  auto* pair = static_cast<CrlSuffix*>(OPENSSL_malloc(sizeof(CrlSuffix)));
  if (pair == nullptr) return false;
  pair->hash = hash;
  pair->suffix = suffix;
  if (sk_CrlSuffix_push(entry.crl_suffixes, pair) == 0) {
    OPENSSL_free(pair);
    return false;
  }
  return true;
}

// settle fills the extension cache of a certificate the store shares. OpenSSL 3.0 fills it on a
// certificate's first use, and two first uses at once (two connections verifying against the same
// trust anchor) race on it; filled before any verification sees the certificate, it is only read.
// What the check queues about a certificate it finds invalid is dropped: the verification that
// uses the certificate reports it.
void settle(X509* cert) {
  ERR_set_mark();
  (void)X509_check_purpose(cert, -1, 0);
  ERR_pop_to_mark();
}

// settle_store settles every certificate of the store, as a trust-anchor file leaves them.
void settle_store(X509_STORE* store) {
  StoreLock lock(store);
  if (!lock.locked()) return;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    if (X509_OBJECT_get_type(object) == X509_LU_X509) settle(X509_OBJECT_get0_X509(object));
  }
}

// hand_back copies the cached object `found` into `ret` as OpenSSL's lookups do: the pointer is
// borrowed from the store's cache, and the caller takes its own reference. The store's lock must
// be held.
[[nodiscard]] bool hand_back(X509_OBJECT* found, X509_OBJECT* ret) {
  if (X509_OBJECT_get_type(found) == X509_LU_X509) {
    X509* cert = X509_OBJECT_get0_X509(found);
    settle(cert);
    if (X509_OBJECT_set1_X509(ret, cert) != 1) return false;
    X509_free(cert);  // the cache keeps its own reference
    return true;
  }
  X509_CRL* crl = X509_OBJECT_get0_X509_CRL(found);
  if (X509_OBJECT_set1_X509_CRL(ret, crl) != 1) return false;
  X509_CRL_free(crl);
  return true;
}

int get_cert_by_subject_ext(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                            X509_OBJECT* ret) {
  if (name == nullptr) return 0;
  if (type != X509_LU_X509 && type != X509_LU_CRL) {
    report(kWrongLookupType, __LINE__);
    return 0;
  }
  Owned<BUF_MEM> file_name(BUF_MEM_new());
  if (file_name == nullptr) {
    report(kNoNameBuffer, __LINE__);
    return 0;
  }
  const DirLookup* state = state_of(lookup);
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  // Files load into a store: a lookup outside one has nowhere to look.
  if (state == nullptr || store == nullptr || ret == nullptr) return 0;
  const unsigned long hash = X509_NAME_hash_old(name);

  for (int index = 0;; ++index) {
    const DirEntry* entry = entry_at(store, *state, index);
    if (entry == nullptr) return 0;
    if (BUF_MEM_grow(file_name.get(), std::strlen(entry->dir) + kFileNameExtra) == 0) {
      report(kNameBufferTooSmall, __LINE__);
      return 0;
    }

    int start = 0;
    if (type == X509_LU_CRL) {
      StoreLock lock(store);
      if (!lock.locked()) return 0;
      if (const CrlSuffix* pair = find_suffix(*entry, hash)) start = pair->suffix;
    }
    const int next = load_files(lookup, *file_name, *entry, type, hash, start);

    X509_OBJECT* found = nullptr;
    {
      StoreLock lock(store);
      if (!lock.locked()) return 0;
      found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
    }
    if (type == X509_LU_CRL && !remember_suffix(store, *entry, hash, next)) return 0;
    if (found != nullptr) {
      // Cached objects stay until the store is freed, so `found` is still valid here.
      StoreLock lock(store);
      return lock.locked() && hand_back(found, ret) ? 1 : 0;
    }
  }
}

X509_LOOKUP_METHOD* build_method() {
  X509_LOOKUP_METHOD* method = X509_LOOKUP_meth_new(kMethodName);
  if (method == nullptr) return nullptr;
  if (X509_LOOKUP_meth_set_new_item(method, new_dir_lookup) != 1 ||
      X509_LOOKUP_meth_set_free(method, free_dir_lookup) != 1 ||
      X509_LOOKUP_meth_set_ctrl(method, ctrl_dir_lookup) != 1 ||
      X509_LOOKUP_meth_set_get_by_subject(method, get_cert_by_subject_ext) != 1) {
    X509_LOOKUP_meth_free(method);
    return nullptr;
  }
  return method;
}

// The process-wide method, built on first use and never freed (stores may hold it until exit).
std::atomic<X509_LOOKUP_METHOD*> g_hash_dir_ext{nullptr};

X509_LOOKUP_METHOD* hash_dir_ext_method() {
  X509_LOOKUP_METHOD* method = g_hash_dir_ext.load(std::memory_order_acquire);
  if (method != nullptr) return method;
  // Two first callers may both build one; the one that loses frees its copy and uses the other.
  // A failed build is tried again on the next call.
  X509_LOOKUP_METHOD* built = build_method();
  if (built == nullptr) return nullptr;
  if (g_hash_dir_ext.compare_exchange_strong(method, built, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    return built;
  }
  X509_LOOKUP_meth_free(built);
  return method;
}

[[nodiscard]] int load_locations_ext(X509_STORE* store, const char* file, const char* path,
                                     int type) {
  if (store == nullptr) return 0;
  if (type != X509_FILETYPE_PEM && type != X509_FILETYPE_ASN1) {
    return X509_STORE_load_locations(store, file, path);
  }
  if (file != nullptr) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr) return 0;
    if (X509_LOOKUP_ctrl(lookup, X509_L_FILE_LOAD, file, type, nullptr) != 1) return 0;
    settle_store(store);
    if (path == nullptr) return 1;
  }
  if (path == nullptr) return 0;
  X509_LOOKUP_METHOD* method = hash_dir_ext_method();
  if (method == nullptr) return 0;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (lookup == nullptr) return 0;
  return X509_LOOKUP_ctrl(lookup, X509_L_ADD_DIR, path, type, nullptr) == 1 ? 1 : 0;
}

}  // namespace
}  // namespace tessra::qel

extern "C" {

X509_LOOKUP_METHOD* X509_LOOKUP_hash_dir_ext(void) { return tessra::qel::hash_dir_ext_method(); }

int X509_STORE_load_locations_Ext(X509_STORE* store, const char* file, const char* path, int type) {
  return tessra::qel::load_locations_ext(store, file, path, type);
}

}  // extern "C"
