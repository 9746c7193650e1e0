/* SPDX-License-Identifier: Apache-2.0 */
// The benchmark's certificates and texts: the fixture set made by tests/fixtures/recipes/bench.sh
// at build time, and Debian's CA bundle.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef TESSRA_FIXTURE_DIR
#error "TESSRA_FIXTURE_DIR is set by the benchmark's build"
#endif

namespace tessra::bench {

// material returns the path of `name` in the fixture set "bench".
inline std::string material(const char* name) {
  return std::string(TESSRA_FIXTURE_DIR) + "/bench/" + name;
}

inline constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// read_text returns the whole file; a file that cannot be read ends the program, since every
// measurement would be meaningless without it.
inline std::string read_text(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(4);
  }
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace tessra::bench
