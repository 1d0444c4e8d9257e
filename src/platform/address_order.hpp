// The order in which a looked-up name's addresses are tried: destination address selection
// as RFC 6724 has it, with its default policy table (the system's own policy, such as
// /etc/gai.conf, is not read). The IPv4 and IPv6 answers arrive separately, so the resolver
// sorts their union itself.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <asio/ip/address.hpp>

namespace vdft::platform {

// The source address the system would use to reach `destination`; nullopt when it has none
// (no route, or no address of that family).
using SourceFinder = std::function<std::optional<asio::ip::address>(const asio::ip::address& destination)>;

// The system's answer, from a UDP socket connected to the destination (no packet is sent).
std::optional<asio::ip::address> systemSourceFor(const asio::ip::address& destination);

// Sorts most preferred first. Of the RFC's rules it applies those that need no more than the
// source address: usable destinations first (1), matching scope (2), matching label (5),
// higher precedence (6), smaller scope (8), longest matching prefix for IPv6 (9); the given
// order breaks ties (10).
void sortByPreference(std::vector<asio::ip::address>& addresses, const SourceFinder& source = systemSourceFor);

}  // namespace vdft::platform
