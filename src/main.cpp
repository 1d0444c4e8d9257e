#include "cli/app.hpp"

// Defined in a small translation unit generated for each executable (cmake/version.cpp.in).
namespace vdft {
extern const char kLinkedVersion[];
}

int main(int argc, char** argv) { return vdft::cli::main(argc, argv, vdft::kLinkedVersion); }
