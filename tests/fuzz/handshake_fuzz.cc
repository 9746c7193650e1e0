// SPDX-License-Identifier: Apache-2.0
// A client handshake whose server bytes are the input (a script, see tls_driver.h): the seeds
// are server flights recorded from the in-process server, which replay past the server's
// Finished, so mutations reach application data, alerts after the handshake, resumption and the
// session cache as well as every handshake message.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "tls_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessra::fuzz::init_library();
  if (size > 256 * 1024) return 0;
  tessra::fuzz::run_script(data, size);
  return 0;
}
