/*
 * Creates a uniquely named directory with mkdtemp and deletes its tree on destruction.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vdft::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vdft-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner access back first, since a test may have removed it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vdft::test
