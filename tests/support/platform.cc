// SPDX-License-Identifier: Apache-2.0
#include "platform.h"

#include <cstdlib>
#include <cstring>

namespace tessra::test {

// Reads the environment at each call; only the exact value 1 gives true.
bool under_emulation() {
  const char* value = std::getenv("TESSRA_EMULATED");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace tessra::test
