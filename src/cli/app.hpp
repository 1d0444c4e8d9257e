// Process entry: sets the version and development flag, then runs Execute.
#pragma once

#include <string_view>

namespace vdft::cli {
// `version` is the executable's own: it is chosen when the executable is linked (see
// src/main.cpp), so the core library serves executables of different versions.
int main(int argc, char** argv, std::string_view version);
}
