// vdft-manpage: writes the vdft(1) manual page to standard output, built from the command
// table's help texts so the page never drifts from `vdft help <command>`.
// Usage: vdft-manpage <version> <date YYYY-MM-DD>
#include <iostream>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/manpage.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vdft-manpage <version> <date YYYY-MM-DD>\n";
    return 2;
  }
  vdft::cli::registerCommands();
  std::cout << vdft::cli::manPage(argv[1], argv[2]);
  return std::cout.good() ? 0 : 1;
}
