// The record of one published join: the adapter's socket facing the BDS, bound to the ICE
// credentials of that exchange. Internal to the adapter's sources.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "nethernet/adapter.hpp"

namespace vdft::nethernet {

struct Adapter::Negotiation {
  std::uint64_t id = 0;
  std::unique_ptr<asio::ip::udp::socket> conn;
  UdpAddr peer;          // the chosen BDS candidate
  std::string username;  // BDS ufrag ":" player ufrag
  std::string password;  // the BDS's ice-pwd
  UdpAddr local;         // conn's local address, for log lines
  // Guarded by the adapter's mu:
  std::optional<UdpAddr> pub;  // the player's flow source once authenticated
  Clock::time_point last;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  bool sendErrorLogged = false;
};

// Windows reports ICMP port-unreachable as a reset on later receives; switch that off.
void disableUDPReset(asio::ip::udp::socket& sock);

}  // namespace vdft::nethernet
