// SPDX-License-Identifier: Apache-2.0
// File-system shim on the POSIX calls of the C library.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>

#include "qel_debug.h"
#include "qel_fs.h"
#include "qel_internal.h"

namespace tessra::qel {
namespace {

// The text of an error number, from strerror_r rather than strerror, whose buffer other threads
// share. The GNU form returns the text; the POSIX form (Android's) fills the buffer.
[[maybe_unused]] const char* error_text(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* error_text(int posix_result, const char* buffer) {
  return posix_result == 0 ? buffer : "Unknown error";
}

constexpr mode_t kFileMode = 0660;
constexpr mode_t kDirectoryMode = 0770;

// Open directory streams by handle, so that FS_Close can tell them from file descriptors and
// release them. Where pointers are 32 bits the handle is the stream itself, as the platform
// interface carries it. A wider stream pointer would not fit the 32-bit handle without being cut,
// so there the handle is the stream's own descriptor (above 0, unique while the stream is open).
// Few directories are open at a time, so a fixed table searched in order is enough.
struct OpenDirectory {
  int32_t handle;
  DIR* stream;  // nullptr: a free slot
};

struct DirectoryTable {
  std::mutex mutex;
  OpenDirectory streams[kMaxOpenDirectories] = {};
};

DirectoryTable& directories() {
  static DirectoryTable table;
  return table;
}

// remember_directory records `stream` under `handle`; false when every slot is taken.
[[nodiscard]] bool remember_directory(int32_t handle, DIR* stream) {
  DirectoryTable& table = directories();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (OpenDirectory& slot : table.streams) {
    if (slot.stream != nullptr) continue;
    slot = OpenDirectory{handle, stream};
    return true;
  }
  return false;
}

DIR* forget_directory(int32_t handle) {
  DirectoryTable& table = directories();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (OpenDirectory& slot : table.streams) {
    if (slot.stream == nullptr || slot.handle != handle) continue;
    DIR* stream = slot.stream;
    slot = OpenDirectory{0, nullptr};
    return stream;
  }
  return nullptr;
}

const char* printable(const char* path) { return path != nullptr ? path : "(null)"; }

// Opens a directory stream whose descriptor is above 0 (0 is the failed-open handle). Returns
// nullptr with errno set on failure.
DIR* open_directory_stream(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (fd == 0) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    const int saved = errno;
    ::close(fd);
    if (moved < 0) {
      errno = saved;
      return nullptr;
    }
    fd = moved;
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  return stream;
}

[[nodiscard]] int32_t register_directory(DIR* stream) {
#if UINTPTR_MAX == 0xFFFFFFFF
  // The stream's address in the handle's 32 bits; no stream lies at address 0.
  const auto handle = static_cast<int32_t>(reinterpret_cast<uintptr_t>(stream));
#else
  const int32_t handle = ::dirfd(stream);
#endif
  if (!remember_directory(handle, stream)) {
    // Every slot is taken: the open fails as one that the system refused.
    qel_agps_debug_printf(QEL_DBG_ERROR, "    -> too many open directories (%d)",
                          static_cast<int>(kMaxOpenDirectories));
    ::closedir(stream);
    errno = EMFILE;
    return 0;
  }
  return handle;
}

[[nodiscard]] int32_t open_directory(const char* path, uint32_t flags) {
  qel_agps_debug_printf(QEL_DBG_WARNING, "FS_Open[DIR]: %s flg(0x%x)", printable(path), flags);
  if (DIR* stream = open_directory_stream(path); stream != nullptr) {
    qel_agps_debug_printf(QEL_DBG_DEBUG, "  -> opendir fd(%p)", static_cast<void*>(stream));
    return register_directory(stream);
  }
  qel_agps_debug_printf(QEL_DBG_DEBUG, "    -> opendir err(%d)", errno);
  if ((flags & FS_FLAG_CREATE) == 0) return 0;

  // create_dir answers FS_NO_ERROR whatever mkdir did: the second open says whether it worked.
  static_cast<void>(create_dir(path));
  if (DIR* stream = open_directory_stream(path); stream != nullptr) {
    qel_agps_debug_printf(QEL_DBG_DEBUG, "      -> opendir fd(%p) ok after creating",
                          static_cast<void*>(stream));
    return register_directory(stream);
  }
  const int error = errno;
  char text[128];
  qel_agps_debug_printf(QEL_DBG_DEBUG, "      -> opendir errno(%d) %s after creating", error,
                        error_text(strerror_r(error, text, sizeof text), text));
  return 0;
}

[[nodiscard]] int32_t open_file(const char* path, uint32_t flags) {
  qel_agps_debug_printf(QEL_DBG_DEBUG, "FS_Open[FILE]: %s flg(0x%x)", printable(path), flags);
  int fd = -1;
  if (path == nullptr) {
    errno = EFAULT;
  } else if ((flags & FS_FLAG_CREATE) != 0) {
    fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, kFileMode);
  } else {
    fd = ::open(path, (flags & FS_FLAG_READ_ONLY) != 0 ? O_RDONLY : O_RDWR);
  }
  if (fd < 0) {
    qel_agps_debug_printf(QEL_DBG_ERROR, "  -> file[%s] open err(%d)", printable(path), errno);
    return -1;
  }
  qel_agps_debug_printf(QEL_DBG_DEBUG, "  -> file fd(%d)", fd);
  return fd;
}

// The size of the file behind `handle`, -1 when a seek fails or the size does not fit the
// 32-bit result. The file position is restored.
[[nodiscard]] int32_t file_size(int32_t handle) {
  const off_t position = ::lseek(handle, 0, SEEK_CUR);
  if (position < 0) return -1;
  const off_t end = ::lseek(handle, 0, SEEK_END);
  ::lseek(handle, position, SEEK_SET);
  if (end < 0 || end > INT32_MAX) return -1;
  return static_cast<int32_t>(end);
}

// Low 32 bits of an address, as the platform's "0x%x" traces print it.
unsigned trace_address(const void* pointer) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer));
}

[[nodiscard]] int32_t empty_operation(const char* message) {
  qel_agps_debug_printf(QEL_DBG_WARNING, "%s", message);
  return FS_NO_ERROR;
}

}  // namespace

bool is_directory_handle(int32_t handle) {
  DirectoryTable& table = directories();
  std::lock_guard<std::mutex> lock(table.mutex);
  return std::any_of(
      std::begin(table.streams), std::end(table.streams),
      [handle](const OpenDirectory& d) { return d.stream != nullptr && d.handle == handle; });
}

int32_t create_dir(const kal_wchar* path) {
  qel_agps_debug_printf(QEL_DBG_WARNING, "FS_CreateDir: %s", printable(path));
  int result = -1;
  if (path != nullptr) {
    result = ::mkdir(path, kDirectoryMode);
  } else {
    errno = EFAULT;
  }
  if (result != 0) {
    if (errno == EEXIST) {
      qel_agps_debug_printf(QEL_DBG_WARNING, "EEXIST --> dir already exists");
    } else {
      qel_agps_debug_printf(QEL_DBG_ERROR, "mkdir err: %d", errno);
    }
  }
  return FS_NO_ERROR;
}

}  // namespace tessra::qel

using namespace tessra::qel;

extern "C" {

int32_t FS_Open(const kal_wchar* path, uint32_t flags) {
  return (flags & FS_FLAG_DIRECTORY) != 0 ? open_directory(path, flags) : open_file(path, flags);
}

int32_t FS_CreateDir(const kal_wchar* path) { return tessra::qel::create_dir(path); }

int32_t FS_Read(int32_t handle, void* buffer, int32_t length, int32_t* read_count) {
  // A negative length would become a huge size_t and let the read run past the buffer.
  int32_t count = -1;
  if (length >= 0)
    count = static_cast<int32_t>(::read(handle, buffer, static_cast<size_t>(length)));
  qel_agps_debug_printf(QEL_DBG_DEBUG, " -> FS_Read(): fd(%d) Length(%d), pRead(0x%x), nRead(%d)",
                        handle, length, trace_address(read_count), count);
  if (read_count != nullptr) *read_count = count;
  return FS_NO_ERROR;
}

int32_t FS_Write(int32_t handle, const void* buffer, int32_t length, int32_t* written_count) {
  qel_agps_debug_printf(QEL_DBG_DEBUG, "FS_Write: len(%d)", length);
  int32_t count = -1;
  if (length >= 0) {
    count = static_cast<int32_t>(::write(handle, buffer, static_cast<size_t>(length)));
  } else {
    errno = EINVAL;
  }
  if (count == -1) qel_agps_debug_printf(QEL_DBG_ERROR, "write err: %d", errno);
  if (written_count != nullptr) *written_count = count;
  return FS_NO_ERROR;
}

int32_t FS_GetFileSize(int32_t handle, int32_t* size) {
  const int32_t result = file_size(handle);
  qel_agps_debug_printf(QEL_DBG_DEBUG, " ->  FS_GetFileSize(): fd(%d) sz(%d)", handle, result);
  if (size != nullptr) *size = result;
  return FS_NO_ERROR;
}

int32_t FS_Close(int32_t handle) {
  qel_agps_debug_printf(QEL_DBG_DEBUG, "FS_Close(%d)", handle);
  if (DIR* stream = forget_directory(handle); stream != nullptr) {
    ::closedir(stream);
  } else {
    ::close(handle);
  }
  return FS_NO_ERROR;
}

int32_t FS_SetCurrentDir(const kal_wchar*) { return empty_operation("FS_SetCurrentDir"); }

int32_t FS_GetDrive(uint32_t, uint32_t, uint32_t) {
  return empty_operation("empty FS_GetDrive(): always return FS_NO_ERROR");
}

int32_t FS_Commit(int32_t) {
  return empty_operation("empty FS_Commit(): always return FS_NO_ERROR");
}

int32_t FS_GetAttributes(const kal_wchar*) {
  return empty_operation("empty FS_GetAttributes(): always return FS_NO_ERROR");
}

int32_t FS_SetAttributes(const kal_wchar*, uint8_t) {
  return empty_operation("empty FS_SetAttributes(): always return FS_NO_ERROR");
}

int32_t FS_Delete(const kal_wchar*) {
  return empty_operation("empty FS_Delete(): always return FS_NO_ERROR");
}

// The platform exports the same function under a second name.
int32_t FS_XDelete(const kal_wchar*) __attribute__((alias("FS_Delete")));

int32_t FS_Extend(int32_t, uint32_t) {
  return empty_operation("empty FS_Extend(): always return FS_NO_ERROR");
}

int32_t FS_FindFirst(const kal_wchar*, uint8_t, uint8_t, void*, kal_wchar*, uint32_t) {
  return empty_operation("empty FS_FindFirst(): always return FS_NO_ERROR");
}

int32_t FS_FindNext(int32_t, void*, kal_wchar*, uint32_t) {
  return empty_operation("empty FS_FindNext(): always return FS_NO_ERROR");
}

int32_t FS_FindClose(int32_t) {
  return empty_operation("empty FS_FindClose(): always return FS_NO_ERROR");
}

}  // extern "C"
