// SPDX-License-Identifier: Apache-2.0
// Where the device files live: exactly the device paths in the shipped library, below
// $TESSRA_DEVICE_ROOT in the library built for tests.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qel_internal.h"

namespace tessra {

DevicePath::DevicePath(std::string_view path) {
  std::string_view root;
#ifdef TESSRA_DEVICE_ROOT_FROM_ENV
  if (const char* value = std::getenv("TESSRA_DEVICE_ROOT"); value != nullptr) root = value;
#endif
  path_[0] = '\0';
  if (root.size() + path.size() >= sizeof path_) return;
  // An empty view may have no data pointer, which memcpy must not be given.
  if (!root.empty()) std::memcpy(path_, root.data(), root.size());
  if (!path.empty()) std::memcpy(path_ + root.size(), path.data(), path.size());
  path_[root.size() + path.size()] = '\0';
  fits_ = true;
}

}  // namespace tessra
