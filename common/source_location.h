/* SPDX-License-Identifier: Apache-2.0 */
// The caller's file and line for allocation tags and assertions (shared by every subsystem).
//
// std::source_location where the standard library has it; clang 14 with libstdc++ 12 ships the
// header without the builtin it needs, so there the same two facts come from __builtin_FILE() and
// __builtin_LINE(), which both compilers evaluate at the caller when used as default arguments.
#pragma once

#include <cstdint>

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace tessra {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

}  // namespace tessra
