// Environment changes undone at the end of a test: one variable, or HOME pointed at a
// fresh temporary directory (so the configuration directory is the test's own).
#pragma once

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace vdft::test {

class ScopedEnv {
 public:
  // value std::nullopt unsets the variable for the scope.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempHome {
 public:
  TempHome();
  const std::string& path() const { return dir_.path(); }
  // <home>/.veldrift
  std::string configDir() const { return dir_.path() + "/.veldrift"; }

 private:
  TempDir dir_;
  ScopedEnv home_;
};

}  // namespace vdft::test
