#include "device_path.h"

#include <cstdlib>

namespace tessra {

std::string device_path(std::string_view path) {
#ifdef TESSRA_DEVICE_ROOT_FROM_ENV
  if (const char* root = std::getenv("TESSRA_DEVICE_ROOT"); root != nullptr && *root != '\0') {
    std::string rooted(root);
    rooted.append(path);
    return rooted;
  }
#endif
  return std::string(path);
}

}  // namespace tessra
