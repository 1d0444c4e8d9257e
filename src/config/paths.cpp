#include "config/paths.hpp"

#include "base/file.hpp"
#include "platform/host.hpp"

namespace vdft::config {

std::string Dir() {
  std::string home = platform::homeDir();
  if (home.empty()) return ".veldrift";
  return joinPath(home, ".veldrift");
}

std::string CredentialsPath() { return PathIn("credentials.json"); }

std::string PathIn(const std::string& name) { return joinPath(Dir(), name); }

Status EnsureDir() { return mkdirAll(Dir(), 0700); }

}  // namespace vdft::config
