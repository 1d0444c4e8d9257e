// File primitives of the installation directory: uniquely named files flushed to disk,
// durable replacing moves, and name-pattern listings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vdft::privnet {

// Create "<dir>/<prefix><random><suffix>" with mode 0600, write, flush to disk and close.
// On failure the file is removed and the failures are returned joined by newlines.
Result<std::string> createSyncedFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                     std::string_view bytes);
// Move `from` over `to` in one step and return only once the move is on disk.
Status replaceDurably(const std::string& from, const std::string& to);
// Names in `dir` that start with `prefix` and end with `suffix`, in name order; a missing
// directory has none.
Result<std::vector<std::string>> listMatching(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix);
// Several failures as one error, one message per line (the first stays the cause).
Error joinErrors(const std::vector<Error>& errors);

}  // namespace vdft::privnet
