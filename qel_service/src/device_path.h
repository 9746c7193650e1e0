// Paths of the device's own files and directories.
#pragma once

#include <string>
#include <string_view>

namespace tessra {

// device_path returns the path under which the library opens the device file `path` (an absolute
// device path such as "/data/agps_supl/dbg_log"). The shipped library returns `path` unchanged;
// the library built for tests puts it below the directory named by $TESSRA_DEVICE_ROOT.
std::string device_path(std::string_view path);

}  // namespace tessra
