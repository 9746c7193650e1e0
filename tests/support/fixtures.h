// Where the fixture sets made at build time live (tests/fixtures): fixture_path("set/file").
#pragma once

#include <string>
#include <string_view>

#ifndef TESSRA_FIXTURE_DIR
#error "TESSRA_FIXTURE_DIR is set by the test build"
#endif

namespace tessra::test {

// fixture_path returns the path of `relative` (e.g. "smoke/ca.pem") in the build's fixture sets.
inline std::string fixture_path(std::string_view relative) {
  std::string path = TESSRA_FIXTURE_DIR;
  path += '/';
  path += relative;
  return path;
}

}  // namespace tessra::test
