#include "cli/app.hpp"

#include <cstdio>

#include "vdft/build_settings.hpp"

namespace vdft::cli {

// Placeholder dispatcher until the command table lands.
int main(int argc, char** argv) {
  std::printf("vdft v%s\n", std::string(build::kVersion).c_str());
  return 0;
}

}  // namespace vdft::cli
