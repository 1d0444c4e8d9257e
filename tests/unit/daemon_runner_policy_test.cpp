#include <gtest/gtest.h>

#include "base/format.hpp"
#include "daemon/runner_policy.hpp"

namespace vdft::daemon {
namespace {

TEST(ReconnectPolicy, FirstNonBlankPlanNameDecides) {
  struct Case { std::vector<std::string> names; ReconnectPolicy want; };
  const ReconnectPolicy free{"FREE", 3}, pro{"PRO", 15};
  for (const auto& c : std::vector<Case>{
           {{}, free},
           {{""}, free},
           {{"   "}, free},
           {{"free"}, free},
           {{"pro_monthly"}, pro},
           {{"Team"}, pro},
           {{"enterprise"}, pro},
           {{" ", "team"}, pro},
           {{"free", "pro"}, free},
           {{"hobby"}, free},
           {{"  professional  "}, pro},
       }) {
    std::string label;
    for (const auto& n : c.names) label += "[" + n + "]";
    EXPECT_EQ(reconnectPolicyFor(c.names), c.want) << label;
  }
}

TEST(ReconnectPolicy, BackOffSequences) {
  const ReconnectPolicy pro{"PRO", 15}, free{"FREE", 3};
  std::vector<long long> proWant{1, 4, 9, 16, 25, 36, 49, 60, 60, 60, 60, 60, 60, 60, 60};
  long long total = 0;
  for (int n = 1; n <= pro.maxAttempts; ++n) {
    EXPECT_EQ(reconnectDelay(pro, n).count(), proWant[n - 1]) << n;
    total += reconnectDelay(pro, n).count();
  }
  EXPECT_EQ(total, 620);
  for (int n = 1; n <= free.maxAttempts; ++n) EXPECT_EQ(reconnectDelay(free, n).count(), 3 * n);
  // The log shows the delay in the compact form.
  EXPECT_EQ(goDuration(reconnectDelay(free, 1)), "3s");
  EXPECT_EQ(goDuration(reconnectDelay(pro, 7)), "49s");
  EXPECT_EQ(goDuration(reconnectDelay(pro, 9)), "1m0s");
}

}  // namespace
}  // namespace vdft::daemon
