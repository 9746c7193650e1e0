// SPDX-License-Identifier: Apache-2.0
// Hash-link files: a small file named after a certificate's subject hash that holds the path of
// the certificate file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pki.h"
#include "pki_internal.h"
#include "pki_validate.h"
#include "qel_fs.h"
#include "qel_text.h"

namespace tessra::pki::validate {
namespace {

constexpr std::size_t kHashDigits = 8;
static_assert(PKI_FILEIO_LINK_NAME_LEN == kHashDigits + 2);  // ".n" after the digits
static_assert(PKI_FILEIO_PATH_SIZE == PKI_VALIDATE_PATH_SIZE);

// link_target converts the 2-byte `cert_name` (byte-order mark first) into the 8-bit path that
// the link holds. False for a name without a mark, an empty name, a name longer than
// PKI_VALIDATE_MAX_PATH_LEN characters or one with a character the 8-bit path cannot carry.
[[nodiscard]] bool link_target(const char* cert_name, char (&content)[PKI_VALIDATE_PATH_SIZE]) {
  if (cert_name == nullptr) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(cert_name);
  const bool big_endian = bytes[0] == 0xFE && bytes[1] == 0xFF;
  const bool little_endian = bytes[0] == 0xFF && bytes[1] == 0xFE;
  if (!big_endian && !little_endian) return false;
  std::size_t units = 0;
  for (const unsigned char* unit = bytes + 2;; unit += 2, ++units) {
    const unsigned value = big_endian ? (unit[0] << 8) | unit[1] : (unit[1] << 8) | unit[0];
    if (value == 0) break;
    // A unit above 0xFF has no 8-bit form: its low byte would name another file.
    if (value > 0xFF || units == PKI_VALIDATE_MAX_PATH_LEN) return false;
  }
  if (units == 0) return false;
  std::memset(content, 0, sizeof content);
  return app_ucs2_str_to_asc_str(content, cert_name) == units;
}

// is_live reads the link file `name` and tells whether the certificate file it names exists. A
// link that cannot be read counts as live: its name is not free to take over.
bool is_live(const char* name) {
  const int32_t handle = FS_Open(name, FS_FLAG_READ_ONLY);
  if (handle < 0) return true;
  char target[PKI_VALIDATE_PATH_SIZE] = {};
  int32_t read = -1;
  FS_Read(handle, target, PKI_VALIDATE_MAX_PATH_LEN, &read);
  FS_Close(handle);
  if (read < 0) return true;
  return pki_util_file_exist(target) == 1;
}

// write_link writes `content` into the first free name of the link of `hash` in `folder`.
[[nodiscard]] bool write_link(unsigned long hash, const kal_wchar* folder,
                              const char (&content)[PKI_VALIDATE_PATH_SIZE]) {
  // The name holds exactly eight digits: the hashes of the directories are 32 bits.
  if (hash > 0xFFFFFFFFul) return false;
  char name[PKI_VALIDATE_PATH_SIZE] = {};
  std::size_t at = 0;
  if (folder != nullptr && folder[0] != '\0') {
    at = pki_fileio_setup_output_folder(folder, name);
    // A folder that leaves no room for the link's name is refused rather than cut.
    if (at == 0) return false;
  }
  std::snprintf(name + at, sizeof name - at, "%08lx", hash);
  char* suffix = name + at + kHashDigits;
  const std::size_t suffix_room = sizeof name - at - kHashDigits;

  bool found = false;
  for (unsigned n = 0; n < PKI_VALIDATE_MAX_LINKS && !found; ++n) {
    std::snprintf(suffix, suffix_room, ".%u", n);
    // A name is free when no file has it, or when its link names a file that is gone.
    found = pki_util_file_exist(name) == 0 || !is_live(name);
  }
  if (!found) return false;

  const int32_t handle = FS_Open(name, FS_FLAG_CREATE);
  if (handle < 0) return false;
  const auto length = static_cast<int32_t>(std::strlen(content));
  int32_t written = -1;
  FS_Write(handle, content, length, &written);
  FS_Close(handle);
  return written == length;
}

[[nodiscard]] uint32_t save_link_files(unsigned long hash, const kal_wchar* folder,
                                       const char* cert_name, uint32_t delete_on_failure) {
  char content[PKI_VALIDATE_PATH_SIZE] = {};
  if (link_target(cert_name, content) && write_link(hash, folder, content)) return PKI_SUCCESS;
  if (delete_on_failure == 0) return PKI_SUCCESS;
  FS_Delete(cert_name);
  return PKI_ERROR_LINK_FILE;
}

}  // namespace
}  // namespace tessra::pki::validate

extern "C" {

uint32_t pki_validate_save_link_files(unsigned long hash, const kal_wchar* folder,
                                      const char* cert_name, uint32_t delete_on_failure) {
  const tessra::pki::KeepCallerErrors errors;
  return tessra::pki::validate::save_link_files(hash, folder, cert_name, delete_on_failure);
}

}  // extern "C"
