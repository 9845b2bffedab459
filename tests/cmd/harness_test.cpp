// The harness's own checks, where a fault would let command tests pass that should fail.
#include "cmd/harness.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace velx::testing {
namespace {

TEST(GoldenTest, NamesTheFirstLineThatDiffers) {
  const std::string want = Golden("volume_status/full.plain");
  EXPECT_TRUE(MatchesGolden("volume_status/full.plain", want));

  std::string changed = want;
  changed.replace(changed.find("appliance.connected\tyes"), 23, "appliance.connected\tno");
  ::testing::AssertionResult r = MatchesGolden("volume_status/full.plain", changed);
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message())
                .find("line 3 differs:\n  want: \"appliance.connected\\tyes\"\n"
                      "  got:  \"appliance.connected\\tno\""),
            std::string::npos)
      << r.message();

  // A missing final line break is a difference too.
  EXPECT_FALSE(MatchesGolden("volume_status/full.plain", want.substr(0, want.size() - 1)));
  EXPECT_FALSE(MatchesGolden("volume_status/none.plain", ""));
}

TEST(ZoneTest, FixedTwoHoursEastOfUTC) {
  std::time_t t = 0;
  std::tm local{};
  ASSERT_NE(::localtime_r(&t, &local), nullptr);
  EXPECT_EQ(local.tm_hour, 2);
}

}  // namespace
}  // namespace velx::testing
