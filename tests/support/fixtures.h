/* SPDX-License-Identifier: Apache-2.0 */
// Where the fixture sets made at build time live (tests/fixtures): fixture_path("set/file").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#ifndef TESSRA_FIXTURE_DIR
#error "TESSRA_FIXTURE_DIR is set by the test build"
#endif
#if !defined(TESSRA_FIXTURE_NOT_BEFORE) || !defined(TESSRA_FIXTURE_NOT_AFTER)
#error "TESSRA_FIXTURE_NOT_BEFORE and TESSRA_FIXTURE_NOT_AFTER are set by the test build"
#endif

namespace tessra::test {

// The validity of the fixture generator's certificates (FIXTURE_NOT_BEFORE and
// FIXTURE_NOT_AFTER of tests/fixtures/lib.sh, as YYYYMMDDHHMMSSZ), for certificates that tests
// make at test time: nothing a test makes depends on the day it runs.
inline constexpr char kFixtureNotBefore[] = TESSRA_FIXTURE_NOT_BEFORE;
inline constexpr char kFixtureNotAfter[] = TESSRA_FIXTURE_NOT_AFTER;

// fixture_path returns the path of `relative` (e.g. "smoke/ca.pem") in the build's fixture sets.
inline std::string fixture_path(std::string_view relative) {
  std::string path = TESSRA_FIXTURE_DIR;
  path += '/';
  path += relative;
  return path;
}

// copy_fixture_set copies every file of the set `set` (e.g. "codec/pem") into the directory
// `into`, for tests that write files of their own next to the material; the set itself is shared
// by every test process and never written.
inline void copy_fixture_set(std::string_view set, const std::string& into) {
  namespace fs = std::filesystem;
  fs::copy(fixture_path(set), into,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace tessra::test
