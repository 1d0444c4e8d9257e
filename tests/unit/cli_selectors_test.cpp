// Naming tunnels and sessions on the command line.
#include <gtest/gtest.h>

#include <limits>

#include "cli/selectors.hpp"

namespace vdft::cli {
namespace {

api::Tunnel t(std::string id, std::string name, std::string status = "active") {
  api::Tunnel x;
  x.ID = std::move(id);
  x.Name = std::move(name);
  x.Status = std::move(status);
  return x;
}

std::vector<std::string> ids(const std::vector<api::Tunnel>& ts) {
  std::vector<std::string> out;
  for (const auto& x : ts) out.push_back(x.ID);
  return out;
}

TEST(CliSelectors, RowsPrefixesAndNames) {
  std::vector<api::Tunnel> all = {t("6fc2dc65-1", "Minecraft"), t("aaaa0000-2", "web", "disabled"),
                                  t("6fc2ffff-3", "Voice")};
  EXPECT_EQ(rowIndex(" 2 "), 2);
  EXPECT_EQ(rowIndex("+2"), 2);
  EXPECT_FALSE(rowIndex("0"));
  EXPECT_FALSE(rowIndex("2x"));
  EXPECT_FALSE(rowIndex("-1"));
  EXPECT_FALSE(rowIndex("1e3"));
  EXPECT_FALSE(rowIndex("+-2"));
  // Beyond 32 bits still a row; beyond 64 bits the largest one, which no list has.
  EXPECT_EQ(rowIndex("99999999999"), 99999999999);
  EXPECT_EQ(rowIndex("4294967298"), 4294967298);
  EXPECT_EQ(rowIndex("123456789012345678901234567890"), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(rowIndex("-123456789012345678901234567890"));
  EXPECT_EQ(resolveRowSelectors({"2", "9", "web", "0", "4294967298"}, all),
            (std::vector<std::string>{"aaaa0000-2", "9", "web", "0", "4294967298"}));

  std::vector<api::Tunnel> enabled = {all[0], all[2]};
  EXPECT_EQ(ids(matchTunnels(enabled, {"6FC2"})), (std::vector<std::string>{"6fc2dc65-1", "6fc2ffff-3"}));
  EXPECT_EQ(ids(matchTunnels(enabled, {"minecraft"})), (std::vector<std::string>{"6fc2dc65-1"}));
  // Row 2 is disabled: resolved to its ID, it matches nothing among the enabled ones.
  EXPECT_TRUE(matchTunnels(enabled, resolveRowSelectors({"2"}, all)).empty());
  // Named twice: in the result twice.
  EXPECT_EQ(ids(matchTunnels(enabled, {"voice", "6fc2ffff"})), (std::vector<std::string>{"6fc2ffff-3", "6fc2ffff-3"}));
  EXPECT_EQ(matchTunnels(enabled, {""}).size(), 2u);
}

TEST(CliSelectors, RowToSession) {
  std::vector<api::Tunnel> all = {t("6FC2DC65-1", "Minecraft"), t("bbbb", ""), t("cccc1111", "")};
  all[2].Subdomain = "sub";
  ipc::SessionInfo s;
  s.id = "6fc2dc65";
  EXPECT_EQ(*resolveRowToSession(1, all, {s}), "6fc2dc65");
  EXPECT_EQ(resolveRowToSession(3, all, {s}).error().message(),
            "'sub' (#3) is not running — start it with 'vdft connect 3'");
  EXPECT_EQ(resolveRowToSession(2, all, {}).error().message(),
            "'bbbb' (#2) is not running — start it with 'vdft connect 2'");
  EXPECT_EQ(resolveRowToSession(99, all, {s}).error().message(), "no tunnel at #99 (you have 3)");
  // 2^32 + 1 is no row 1.
  EXPECT_EQ(resolveRowToSession(4294967297, all, {s}).error().message(), "no tunnel at #4294967297 (you have 3)");
}

TEST(CliSelectors, LocalHostKeptForRestart) {
  struct Case {
    std::string preferred, local, want;
  };
  for (const auto& c : std::vector<Case>{{"", "", ""},
                                         {"", "127.0.0.1", ""},
                                         {"", " LocalHost ", ""},
                                         {"", "::1", ""},
                                         {"", "192.168.1.20", "192.168.1.20"},
                                         {" 10.0.0.5 ", "127.0.0.1", "10.0.0.5"}}) {
    ipc::SessionInfo s;
    s.preferredLocalHost = c.preferred;
    s.localHost = c.local;
    EXPECT_EQ(sessionLocalHost(s), c.want) << c.preferred << "|" << c.local;
  }
}

}  // namespace
}  // namespace vdft::cli
