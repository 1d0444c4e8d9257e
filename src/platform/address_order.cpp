#include "platform/address_order.hpp"

#include <algorithm>
#include <numeric>
#include <array>
#include <cstdint>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace vdft::platform {

using asio::ip::address;

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// Every address in its IPv6 form (IPv4 as ::ffff:a.b.c.d), as the policy table has it.
Bytes16 asV6(const address& a) {
  if (a.is_v6()) return a.to_v6().to_bytes();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
}

struct Policy {
  Bytes16 prefix;
  int bits;
  int precedence;
  int label;
};

Bytes16 prefixOf(std::initializer_list<std::uint8_t> head) {
  Bytes16 b{};
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

// The default policy table, longest prefixes first so that the first match is the longest.
const std::array<Policy, 9>& policies() {
  static const std::array<Policy, 9> table{{
      {prefixOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 128, 50, 0},  // ::1
      {prefixOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), 96, 35, 4},       // IPv4
      {prefixOf({}), 96, 1, 3},                                                   // IPv4-compatible
      {prefixOf({0x20, 0x01, 0, 0}), 32, 5, 5},                                   // Teredo
      {prefixOf({0x20, 0x02}), 16, 30, 2},                                        // 6to4
      {prefixOf({0x3f, 0xfe}), 16, 1, 12},                                        // 6bone
      {prefixOf({0xfe, 0xc0}), 10, 1, 11},                                        // site-local
      {prefixOf({0xfc}), 7, 3, 13},                                               // unique-local
      {prefixOf({}), 0, 40, 1},                                                   // everything else
  }};
  return table;
}

int commonBits(const Bytes16& a, const Bytes16& b, int limit) {
  int n = 0;
  for (int i = 0; i < 16 && n < limit; ++i) {
    const std::uint8_t x = a[i] ^ b[i];
    if (x == 0) {
      n += 8;
      continue;
    }
    for (int bit = 7; bit >= 0 && (x & (1 << bit)) == 0; --bit) ++n;
    break;
  }
  return std::min(n, limit);
}

const Policy& policyFor(const address& a) {
  const Bytes16 b = asV6(a);
  for (const auto& p : policies()) {
    if (commonBits(b, p.prefix, p.bits) >= p.bits) return p;
  }
  return policies().back();
}

// Interface-local 1, link-local 2, site-local 5, global 14. Loopback is link-local; of IPv4
// only loopback and 169.254/16 are not global.
int scopeOf(const address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 127 || (b[0] == 169 && b[1] == 254) ? 2 : 14;
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return scopeOf(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (b[0] == 0xff) return b[1] & 0x0f;
  if (v6.is_loopback() || v6.is_link_local()) return 2;
  if (v6.is_site_local()) return 5;
  return 14;
}

struct Candidate {
  address destination;
  std::optional<address> source;
  std::size_t index = 0;
};

// True when `a` is to be tried before `b`.
bool before(const Candidate& a, const Candidate& b) {
  // 1: a destination the system cannot reach goes last.
  if (a.source.has_value() != b.source.has_value()) return a.source.has_value();
  if (a.source && b.source) {
    // 2: matching scope.
    const bool scopeA = scopeOf(a.destination) == scopeOf(*a.source);
    const bool scopeB = scopeOf(b.destination) == scopeOf(*b.source);
    if (scopeA != scopeB) return scopeA;
    // 5: matching label.
    const bool labelA = policyFor(a.destination).label == policyFor(*a.source).label;
    const bool labelB = policyFor(b.destination).label == policyFor(*b.source).label;
    if (labelA != labelB) return labelA;
  }
  // 6: higher precedence.
  const int precA = policyFor(a.destination).precedence;
  const int precB = policyFor(b.destination).precedence;
  if (precA != precB) return precA > precB;
  // 8: smaller scope.
  const int sA = scopeOf(a.destination), sB = scopeOf(b.destination);
  if (sA != sB) return sA < sB;
  // 9: longest matching prefix, IPv6 only, up to the usual /64 of a source's network.
  if (a.source && b.source && a.destination.is_v6() && b.destination.is_v6() && a.source->is_v6() &&
      b.source->is_v6()) {
    const int lenA = commonBits(asV6(a.destination), asV6(*a.source), 64);
    const int lenB = commonBits(asV6(b.destination), asV6(*b.source), 64);
    if (lenA != lenB) return lenA > lenB;
  }
  // 10: as given.
  return a.index < b.index;
}

}  // namespace

std::optional<address> systemSourceFor(const address& destination) {
  // Only synchronous socket calls, which need no running context. Never destroyed, like
  // ioContext(): a lookup's thread may still sort addresses at process exit.
  static asio::io_context& io = *new asio::io_context;
  asio::ip::udp::socket s(io);
  std::error_code ec;
  s.open(destination.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) return std::nullopt;
  s.connect(asio::ip::udp::endpoint(destination, 9), ec);  // picks a route and a source; sends nothing
  if (ec) return std::nullopt;
  auto local = s.local_endpoint(ec);
  if (ec || local.address().is_unspecified()) return std::nullopt;
  return local.address();
}

void sortByPreference(std::vector<address>& addresses, const SourceFinder& source) {
  if (addresses.size() < 2) return;
  std::vector<Candidate> c;
  c.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    c.push_back({addresses[i], source ? source(addresses[i]) : std::nullopt, i});
  }
  // The positions are sorted, not the candidates: moving their optional addresses around
  // makes MinGW's g++ warn about bytes it thinks uninitialised.
  std::vector<std::size_t> order(c.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&c](std::size_t x, std::size_t y) { return before(c[x], c[y]); });
  for (std::size_t i = 0; i < order.size(); ++i) addresses[i] = c[order[i]].destination;
}

}  // namespace vdft::platform
