// SPDX-License-Identifier: Apache-2.0
// The callers' errors on OpenSSL's error queue, set aside while the library works and put back
// afterwards (KeepCallerErrors, tessra_owned.h).
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "tessra_owned.h"

namespace tessra {

namespace {

char* copy(const char* text) {
  return text != nullptr && text[0] != '\0' ? OPENSSL_strdup(text) : nullptr;
}

}  // namespace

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
    // The names and the text live in the queue's slot, which is freed or reused by the next
    // error: they are copied. Without memory for a copy the error comes back without that part.
    const bool text = (flags & ERR_TXT_STRING) != 0;
    entries_[count_++] = Entry{code, copy(file), line, copy(function), text ? copy(data) : nullptr};
  }
}

KeepCallerErrors::~KeepCallerErrors() {
  if (succeeded_ && count_ == 0) return;  // the caller had nothing queued
  if (ERR_peek_last_error() != 0) ERR_clear_error();
  for (std::size_t i = 0; i < count_; ++i) {
    const Entry& entry = entries_[i];
    ERR_new();
    // The queue makes copies of its own of the names, and takes the text over.
    ERR_set_debug(entry.file, entry.line, entry.function);
    OPENSSL_free(entry.file);
    OPENSSL_free(entry.function);
    ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), nullptr);
    if (entry.data != nullptr) ERR_set_error_data(entry.data, ERR_TXT_STRING | ERR_TXT_MALLOCED);
  }
  for (int i = 0; i < marks_; ++i) ERR_set_mark();
}

}  // namespace tessra
