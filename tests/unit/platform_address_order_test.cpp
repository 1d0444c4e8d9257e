// The order a name's addresses are tried in (RFC 6724's destination rules, default policy),
// with the machine's source addresses made up by the test.
#include <gtest/gtest.h>

#include <map>

#include "platform/address_order.hpp"

namespace vdft::platform {
namespace {

using asio::ip::make_address;

std::vector<std::string> sorted(std::vector<std::string> in, const std::map<std::string, std::string>& sources) {
  std::vector<asio::ip::address> a;
  for (const auto& t : in) a.push_back(make_address(t));
  sortByPreference(a, [&](const asio::ip::address& d) -> std::optional<asio::ip::address> {
    auto it = sources.find(d.to_string());
    if (it == sources.end()) return std::nullopt;
    return make_address(it->second);
  });
  std::vector<std::string> out;
  for (const auto& ip : a) out.push_back(ip.to_string());
  return out;
}

TEST(AddressOrder, FollowsTheDestinationRules) {
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::map<std::string, std::string> sources;
    std::vector<std::string> want;
  } cases[] = {
      {"loopback: IPv6's precedence is higher", {"127.0.0.1", "::1"}, {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}},
       {"::1", "127.0.0.1"}},
      {"global IPv6 before IPv4 when both can be reached",
       {"192.0.2.1", "2001:db8::1"},
       {{"192.0.2.1", "192.0.2.100"}, {"2001:db8::1", "2001:db8::100"}},
       {"2001:db8::1", "192.0.2.1"}},
      {"a destination without a source goes last", {"2001:db8::1", "192.0.2.1"}, {{"192.0.2.1", "192.0.2.100"}},
       {"192.0.2.1", "2001:db8::1"}},
      {"unique-local ranks below IPv4",
       {"fd00::5", "192.168.1.5"},
       {{"fd00::5", "fd00::1"}, {"192.168.1.5", "192.168.1.1"}},
       {"192.168.1.5", "fd00::5"}},
      {"matching scope first: a link-local source cannot reach a global destination's scope",
       {"2001:db8::7", "10.0.0.7"},
       {{"2001:db8::7", "fe80::1"}, {"10.0.0.7", "10.0.0.1"}},
       {"10.0.0.7", "2001:db8::7"}},
      {"longest matching prefix among IPv6",
       {"2001:db8:1::5", "2001:db8:2::5"},
       {{"2001:db8:1::5", "2001:db8:2::1"}, {"2001:db8:2::5", "2001:db8:2::1"}},
       {"2001:db8:2::5", "2001:db8:1::5"}},
      {"ties keep the given order",
       {"10.0.0.9", "10.0.0.3"},
       {{"10.0.0.9", "10.0.0.1"}, {"10.0.0.3", "10.0.0.1"}},
       {"10.0.0.9", "10.0.0.3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(c.in, c.sources), c.want) << c.what;
}

TEST(AddressOrder, TheSystemNamesLoopbacksSource) {
  auto src = systemSourceFor(make_address("127.0.0.1"));
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->is_loopback());
}

}  // namespace
}  // namespace vdft::platform
