/* SPDX-License-Identifier: Apache-2.0 */
// Temporary directories for tests, removed with everything in them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessra::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // file returns path()/name.
  std::string file(std::string_view name) const;
  // write writes `content` to path()/name (directories above it are made) and returns the path.
  std::string write(std::string_view name, std::string_view content) const;
  // mkdir makes path()/name and its parents and returns it.
  std::string mkdir(std::string_view name) const;

 private:
  std::string path_;
};

// read_file returns the whole content of `path`, or an empty string when it cannot be read.
std::string read_file(const std::string& path);
// file_exists is true when `path` names an existing file or directory.
bool file_exists(const std::string& path);

// DeviceRoot makes a temporary directory the device root of the test library (TESSRA_DEVICE_ROOT)
// for its lifetime, so device paths such as "/data/agps_supl" land inside it.
class DeviceRoot {
 public:
  DeviceRoot();
  ~DeviceRoot();
  const TempDir& dir() const { return dir_; }
  // path returns the location of the device path `device_path` below the root.
  std::string path(std::string_view device_path) const;

 private:
  TempDir dir_;
};

// EnvOverride changes one environment variable for a while: after restore(), or at its end, the
// variable has its earlier value again, or none when it had none.
class EnvOverride {
 public:
  explicit EnvOverride(std::string name);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

  // set gives the variable `value`; false when the environment refuses it.
  [[nodiscard]] bool set(const std::string& value);
  // restore gives the variable its earlier value back; false when the environment refuses it.
  bool restore();

 private:
  std::string name_;
  std::optional<std::string> saved_;
  bool overridden_ = false;
};

}  // namespace tessra::test
