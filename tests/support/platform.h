/* SPDX-License-Identifier: Apache-2.0 */
// Facts about where the tests run.
#pragma once

namespace tessra::test {

// under_emulation is true when the suite runs in user-mode emulation of the target
// (TESSRA_EMULATED=1, set by the 32-bit Arm run), where threads cannot be started reliably.
bool under_emulation();

}  // namespace tessra::test

// SKIP_UNDER_EMULATION skips a test that needs threads (or other host facilities) when the suite
// runs emulated.
#define SKIP_UNDER_EMULATION()                                                        \
  do {                                                                                \
    if (::tessra::test::under_emulation()) GTEST_SKIP() << "not run under emulation"; \
  } while (0)
