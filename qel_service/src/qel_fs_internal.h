// Internal view of the file-system shim's directory handles.
#pragma once

#include <cstdint>

namespace tessra::qel {

// is_directory_handle is true while `handle` names a directory stream opened by FS_Open and not
// yet released by FS_Close.
bool is_directory_handle(int32_t handle);

}  // namespace tessra::qel
