// The per-user configuration directory ".veldrift" and the paths of files inside it.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vdft::config {

// "<home>/.veldrift"; ".veldrift" relative to the working directory when the home
// directory cannot be determined.
std::string Dir();
// Dir()/credentials.json
std::string CredentialsPath();
// Dir()/<name>
std::string PathIn(const std::string& name);
// Create Dir() (and missing parents) with mode 0700; writers call this first.
Status EnsureDir();

}  // namespace vdft::config
