// SPDX-License-Identifier: Apache-2.0
// Small utilities of the PKI toolkit: ASCII test, singly linked lists, files and folders.

#include <cstring>

#include "pki.h"
#include "pki_internal.h"
#include "qel_fs.h"
#include "qel_text.h"

namespace tessra::pki {
namespace {

// A list element is any record whose first field is the pointer to the next one; the pointers
// are moved as bytes so that records of any type can be linked.
void* load_link(const void* slot) {
  void* value;
  std::memcpy(&value, slot, sizeof value);
  return value;
}

void store_link(void* slot, void* value) { std::memcpy(slot, &value, sizeof value); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The longest folder text, separator included, that leaves room in a path buffer for the link
// name and the terminator.
constexpr std::size_t kFolderRoom = PKI_FILEIO_PATH_SIZE - 1 - PKI_FILEIO_LINK_NAME_LEN;
static_assert(kFolderRoom == 250);

}  // namespace
}  // namespace tessra::pki

using namespace tessra::pki;

extern "C" {

uint32_t pki_util_utf8_is_ascii_string(const char* text) {
  if (text == nullptr) return 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p >= 0x80) return 0;
  }
  return 1;
}

void pki_util_list_attach_elem_to_end(void* head, void* elem) {
  if (!assert_that(head != nullptr && elem != nullptr, kSrcUtil)) return;
  void* last = load_link(head);
  if (last == nullptr) {
    store_link(head, elem);
    return;
  }
  for (void* next = load_link(last); next != nullptr; next = load_link(last)) last = next;
  store_link(last, elem);
}

uint32_t pki_util_list_detach_elem_from_list(void* head, void* elem) {
  if (!assert_that(head != nullptr && elem != nullptr, kSrcUtil)) return 0;
  void* current = load_link(head);
  if (current == nullptr) return 0;
  if (current == elem) {
    store_link(head, load_link(elem));
    return 1;
  }
  for (void* next = load_link(current); next != nullptr; next = load_link(current)) {
    if (next == elem) {
      store_link(current, load_link(elem));
      return 1;
    }
    current = next;
  }
  return 0;
}

uint32_t pki_util_file_exist(const char* path) {
  if (path == nullptr) return 0;
  const int32_t handle = FS_Open(path, FS_FLAG_READ_ONLY);
  if (handle < 0) return 0;
  FS_Close(handle);
  return 1;
}

uint32_t pki_fileio_setup_output_folder(const char* folder, char* out) {
  if (folder == nullptr || out == nullptr) return 0;
  const std::size_t length = app_ucs2_strlen(folder);
  if (length == 0) return 0;
  // Paths reach FS_Open as 8-bit text, so the folder, its separator and the name the caller
  // appends are all bytes; the separator is the one the file system knows. A folder that ends in
  // the platform's backslash keeps its length, with '/' in the backslash's place: a backslash is
  // an ordinary character of a name here and would glue the link's name to the folder's.
  const bool has_separator = is_separator(folder[length - 1]);
  const std::size_t total = has_separator ? length : length + 1;
  // The caller appends a link name and a terminator in the same buffer; a longer folder would
  // have that name cut.
  if (total > kFolderRoom) return 0;
  std::memcpy(out, folder, length);
  out[total - 1] = '/';
  return static_cast<uint32_t>(total);
}

}  // extern "C"
