// Escaping of identifiers placed into request paths and queries.
#pragma once

#include <string>
#include <string_view>

namespace vdft::api {

// One path segment: unreserved characters and "$&+:=@" stay, everything else (including
// "/", "?", ";", ",") becomes %XX.
std::string pathEscape(std::string_view s);
// One query component: unreserved characters stay, a space becomes "+", the rest %XX.
std::string queryEscape(std::string_view s);

}  // namespace vdft::api
