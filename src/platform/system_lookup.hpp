// The system's own resolver (getaddrinfo), which also knows the names no name server has:
// mDNS (".local"), LLMNR and NetBIOS on Windows, nsswitch's other sources (the machine's own
// name) on Linux. It blocks for as long as it likes, so NameResolver runs it on threads of its
// own and lets its callers go at their deadline or cancel.
#pragma once

#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.hpp"

namespace vdft::platform {

// Blocking. The addresses in the system's order; a failure's message is the reason alone
// ("no such host", "temporary failure in name resolution"), for "lookup <host>: <reason>".
Result<std::vector<asio::ip::address>> systemAddrInfo(const std::string& host);

}  // namespace vdft::platform
