#include <cstdio>

#include "cli/app.hpp"

int main(int argc, char** argv) { return vdft::cli::main(argc, argv); }
