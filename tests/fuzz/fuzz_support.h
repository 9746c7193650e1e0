/* SPDX-License-Identifier: Apache-2.0 */
// What every fuzz target shares: the check that stops a run on a result the library's contract
// rules out, the silent log, and a reader that splits one input into the pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct X509_algor_st;
struct ossl_provider_st;

namespace tessra::fuzz {

// fail reports a broken contract and aborts, so that libFuzzer keeps the input like a crash.
[[noreturn]] void fail(const char* what, const char* file, int line);

// FUZZ_CHECK(condition): the documented result `condition` must hold.
#define FUZZ_CHECK(condition)                                               \
  do {                                                                      \
    if (!(condition)) ::tessra::fuzz::fail(#condition, __FILE__, __LINE__); \
  } while (0)

// init_library makes every log line of the library (all priorities) go to a logger that reads it
// and drops it, points the device paths at an empty directory, and makes the PKI context once.
void init_library();

// fixture returns the path of a file of the build's fuzz fixture set ("fuzz/<name>").
std::string fixture(const char* name);

// LegacyProvider keeps OpenSSL's legacy provider loaded while it lives, when `load` is true: the
// old PKCS#12 schemes (RC2, RC4) need it.
class LegacyProvider {
 public:
  explicit LegacyProvider(bool load = true);
  ~LegacyProvider();
  LegacyProvider(const LegacyProvider&) = delete;
  LegacyProvider& operator=(const LegacyProvider&) = delete;

 private:
  struct ossl_provider_st* provider_;
};

// Key derivations of more rounds than this take seconds per input; such files are a cost of
// their own (a caller decides how much it lets a key file take), not a fault to look for here.
constexpr long kMaxIterations = 4096;

// iterations_of returns the rounds of the key derivation of a password-based encryption `alg`
// (more than kMaxIterations for derivations other than PBKDF2 and the PKCS#12 one).
long iterations_of(const struct X509_algor_st* alg);

// Input reads the fuzzer's bytes front to back; past the end every read gives zeros or nothing.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t left() const { return size_ - pos_; }
  const uint8_t* here() const { return data_ + pos_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() {
    const uint16_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
  }
  uint32_t u32() {
    const uint32_t high = u16();
    return high << 16 | u16();
  }
  // take returns up to `n` bytes from here and moves past them; `*got` is how many.
  const uint8_t* take(std::size_t n, std::size_t* got) {
    *got = n < left() ? n : left();
    const uint8_t* p = here();
    pos_ += *got;
    return p;
  }
  // rest returns everything not read yet.
  const uint8_t* rest(std::size_t* got) { return take(left(), got); }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace tessra::fuzz
