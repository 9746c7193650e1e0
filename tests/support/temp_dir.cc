// SPDX-License-Identifier: Apache-2.0
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace tessra::test {

// Gives tests scratch directories and environment changes that end with the object owning them.
// TempDir creates a unique directory and deletes the tree in its destructor. DeviceRoot points a
// variable at a TempDir member, which is destroyed after the destructor body, so the variable is
// unset before the directory goes. EnvOverride saves the earlier value at construction, before set
// can change it.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so the string
  // must be writable.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessra-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  fs::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view content) const {
  const std::string target = file(name);
  fs::create_directories(fs::path(target).parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return target;
}

std::string TempDir::mkdir(std::string_view name) const {
  const std::string target = file(name);
  fs::create_directories(target);
  return target;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

DeviceRoot::DeviceRoot() { ::setenv("TESSRA_DEVICE_ROOT", dir_.path().c_str(), 1); }

DeviceRoot::~DeviceRoot() { ::unsetenv("TESSRA_DEVICE_ROOT"); }

std::string DeviceRoot::path(std::string_view device_path) const {
  return dir_.path() + std::string(device_path);
}

EnvOverride::EnvOverride(std::string name) : name_(std::move(name)) {
  const char* value = std::getenv(name_.c_str());
  // An empty saved_ means the variable was unset; one set to an empty string is saved and restored
  // as such.
  if (value != nullptr) saved_ = value;
}

EnvOverride::~EnvOverride() {
  if (overridden_) restore();
}

bool EnvOverride::set(const std::string& value) {
  overridden_ = true;
  return ::setenv(name_.c_str(), value.c_str(), 1) == 0;
}

bool EnvOverride::restore() {
  // Cleared so that the destructor does not restore again; a later set arms it once more.
  overridden_ = false;
  return saved_ ? ::setenv(name_.c_str(), saved_->c_str(), 1) == 0 : ::unsetenv(name_.c_str()) == 0;
}

}  // namespace tessra::test
