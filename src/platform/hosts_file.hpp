// The hosts file, read once and again only when it changes. The resolver answers from it
// before it asks a name server, whichever address family the file lists for a name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

namespace vdft::platform {

class HostsTable {
 public:
  // Lines of "address name [alias...]"; "#" starts a comment; lines whose first word is not
  // an address are skipped. Names are matched without regard to case.
  static HostsTable parse(std::string_view text);

  // The addresses listed for `name` (one final dot ignored), in the file's order.
  const std::vector<asio::ip::address>* find(std::string_view name) const;
  bool empty() const { return names_.empty(); }

 private:
  std::unordered_map<std::string, std::vector<asio::ip::address>> names_;
};

// The system's hosts file: /etc/hosts, on Windows the one in System32\drivers\etc.
std::filesystem::path systemHostsPath();

// What tells a changed file from the one read before: its modification time and size, or
// "missing".
struct FileStamp {
  bool exists = false;
  std::int64_t modified = 0;
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const std::filesystem::path& path);

}  // namespace vdft::platform
