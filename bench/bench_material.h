// The benchmark's certificates and texts: the fixture set made by tests/fixtures/recipes/bench.sh
// at build time, and Debian's CA bundle.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.h"

namespace tessra::bench {

inline std::string material(const char* name) {
  return tessra::test::fixture_path(std::string("bench/") + name);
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
