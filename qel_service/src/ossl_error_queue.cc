// The callers' errors on OpenSSL's error queue, set aside while the library works and put back
// afterwards (KeepCallerErrors, tessra_owned.h).
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "tessra_owned.h"

namespace tessra {

KeepCallerErrors::KeepCallerErrors() noexcept {
  // A mark needs an error to sit on: an empty queue has none either.
  if (ERR_peek_error() == 0) return;
  while (ERR_clear_last_mark() == 1) ++marks_;
  for (;;) {
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags);
    if (code == 0) break;
    if (count_ == kMaxEntries) continue;
    // The text lives in the queue's slot, which the next error reuses: it is copied. Without
    // memory for the copy the error comes back without its text.
    char* text = (flags & ERR_TXT_STRING) != 0 && data != nullptr && data[0] != '\0'
                     ? OPENSSL_strdup(data)
                     : nullptr;
    entries_[count_++] = Entry{code, file, line, function, text};
  }
}

KeepCallerErrors::~KeepCallerErrors() {
  if (ERR_peek_last_error() != 0) ERR_clear_error();
  for (std::size_t i = 0; i < count_; ++i) {
    const Entry& entry = entries_[i];
    ERR_new();
    ERR_set_debug(entry.file, entry.line, entry.function);
    ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), nullptr);
    // The queue takes the copy over.
    if (entry.data != nullptr) ERR_set_error_data(entry.data, ERR_TXT_STRING | ERR_TXT_MALLOCED);
  }
  for (int i = 0; i < marks_; ++i) ERR_set_mark();
}

}  // namespace tessra
