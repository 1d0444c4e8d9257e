// The service's download host in the simulator: release archives and the checksum list
// under "/download/", published by tests through the admin interface.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "sim/sim_state.hpp"

namespace vdft::sim {

// A ZIP archive holding `entries` (name, contents) in order.
Result<std::string> buildZip(const std::vector<std::pair<std::string, std::string>>& entries);
std::string sha256Hex(std::string_view data);

// How a published release's checksum list looks.
enum class ChecksumList { listed, missing, withoutEntry, wrong };

struct ReleaseSpec {
  std::string version{};
  std::string binary{};        // contents of the executable
  std::string entryName{};     // inside the archive; "" = the platform's executable name
  bool includeBinary = true;   // false: the archive holds only a README
  ChecksumList checksums = ChecksumList::listed;
};
// Publishes "vdft-<version>-<os>-<arch>.zip" and (unless missing) "checksums.txt".
Status publishRelease(SimState& st, const ReleaseSpec& spec);

// Admin requests under "/_admin/downloads" and "/_admin/releases"; nullopt for other paths.
//   POST /downloads {"name", "text" | "path" | "remove": true}
//   POST /releases  {"version", "binary_path", "entry_name", "include_binary",
//                    "checksums": "listed" | "missing" | "without_entry" | "wrong"}
std::optional<SimResponse> handleDownloadAdmin(SimState& st, const std::string& method, const std::string& path,
                                               const Json& body);

}  // namespace vdft::sim
