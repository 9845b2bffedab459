// Processor and memory facts, and the network interface listing.
#include "platform/memory.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net.h"

namespace velx::platform {
namespace {

// The kB of this table are units of 1024 bytes, hence the factor in the expected values.
constexpr std::string_view kMeminfo =
    "MemTotal:       16318412 kB\n"
    "MemFree:         1234567 kB\n"
    "CommitLimit:    10256440 kB\n"
    "Committed_AS:    6291456 kB\n";

// Commit figures are reported only in mode 2, with or without a line end after the digit. There
// the available part is the limit less what is committed, 10256440 - 6291456 = 3964984 kB. It
// stops at zero: a limit of 10 kB with 20 kB committed gives 0, not -10 kB. Missing lines give 0
// as well.
TEST(Memory, CommitFiguresOnlyWhereTheLimitBinds) {
  struct Case {
    const char* label;
    std::string meminfo;
    std::string mode;
    MemoryFacts want;
  };
  const std::int64_t total = 16318412LL * 1024;
  const Case cases[] = {
      {"strict mode", std::string(kMeminfo), "2\n",
       {total, 10256440LL * 1024, (10256440LL - 6291456LL) * 1024}},
      {"heuristic mode: no limit is promised", std::string(kMeminfo), "0\n", {total, 0, 0}},
      {"always overcommit", std::string(kMeminfo), "1", {total, 0, 0}},
      {"more committed than the limit", "MemTotal: 100 kB\nCommitLimit: 10 kB\nCommitted_AS: 20 kB\n",
       "2", {102400, 10240, 0}},
      {"no commit lines", "MemTotal: 100 kB\n", "2", {102400, 0, 0}},
      {"unreadable", "", "", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MemoryFacts got = MemoryFromProc(c.meminfo, c.mode);
    EXPECT_EQ(got.total, c.want.total);
    EXPECT_EQ(got.commitLimit, c.want.commitLimit);
    EXPECT_EQ(got.commitAvail, c.want.commitAvail);
  }
}

TEST(Memory, ThisComputer) {
  EXPECT_GT(Memory().total, 0);
  EXPECT_GE(ProcessorCount(), 1);
  // hardware_concurrency may return 0 when the count is unknown, so the upper bound is raised to
  // at least 1.
  EXPECT_LE(ProcessorCount(), static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency())));
}

TEST(InterfaceAddresses, ListsTheLoopback) {
  const std::vector<NetInterface> all = InterfaceAddresses();
  auto lo = std::find_if(all.begin(), all.end(), [](const NetInterface& i) { return i.loopback; });
  // Stops the test before the end iterator would be dereferenced below.
  ASSERT_NE(lo, all.end());
  EXPECT_TRUE(lo->up);
  auto v4 = std::find_if(lo->addresses.begin(), lo->addresses.end(),
                         [](const InterfaceAddress& a) { return a.ip == "127.0.0.1"; });
  ASSERT_NE(v4, lo->addresses.end());
  EXPECT_EQ(v4->prefixLength, 8);
  EXPECT_FALSE(v4->v6);
  // An interface can hold several addresses, but its name must appear once, with the addresses
  // gathered in that one entry.
  for (const NetInterface& i : all) {
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [&](const NetInterface& j) { return j.name == i.name; }),
              1)
        << i.name;
  }
}

}  // namespace
}  // namespace velx::platform
