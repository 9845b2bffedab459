/*
 * Checks the in-memory records behind a diagnostics report: recent log lines, recent failures,
 * recent calls, and counts of repeated events per key. The three rings drop their oldest entries
 * once full, so their tests write past the bound and look at which entry is now first. Timed
 * entries take their time from a fake clock, which makes whole lines comparable. Errors travel as
 * exception pointers, and a null one marks a successful call.
 */
#include "agent/diagnostics/diagnostics_records.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Makes the pointer without a throw and catch, in the form the rings' add methods accept.
std::exception_ptr errorOf(const std::string& text) {
  return std::make_exception_ptr(base::Error(text));
}

TEST(RingLog, SplitsEntriesIntoNonEmptyLines) {
  ringLog ring;
  const std::string chunk =
      "velx-agent: 2024/01/02 03:04:05 panic: boom\n\ngoroutine 1:\n  at x\n\n";
  // Write reports the full size of its input even when blank lines are dropped, as a caller
  // treating it as a stream expects. One call may add several lines, and leading spaces are kept.
  EXPECT_EQ(ring.Write(chunk), chunk.size());
  EXPECT_EQ(ring.Write("\n\n\n"), 3u);
  EXPECT_EQ(ring.Write(""), 0u);
  EXPECT_EQ(ring.tail(), "velx-agent: 2024/01/02 03:04:05 panic: boom\ngoroutine 1:\n  at x");
}

TEST(RingLog, KeepsTheLast500Lines) {
  ringLog ring;
  EXPECT_EQ(ring.tail(), "");
  for (int i = 1; i <= 501; ++i) ring.Write("line " + std::to_string(i) + "\n");
  std::vector<std::string> lines = base::Split(ring.tail(), "\n");
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 501");
}

TEST(RingLog, ManyWritersLoseNoLineAndKeepTheBound) {
  ringLog ring(1000);
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&ring, w] {
      // Each write holds two lines, so the eight threads produce 8 * 200 * 2 = 3200 lines for a
      // ring of 1000, which must end up exactly full.
      for (int i = 0; i < 200; ++i) ring.Write("w" + std::to_string(w) + "\nsecond\n");
    });
  }
  // All writers must be done before the tail is read, or the count could be taken too early.
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(base::Split(ring.tail(), "\n").size(), 1000u);
}

// A line holding a byte that is not UTF-8 still goes into a report's JSON, as U+FFFD.
TEST(RingLog, InvalidUTF8SurvivesAJSONRoundTrip) {
  ringLog ring;
  ring.Write("velx-agent: read \xff byte\n");
  std::string json = base::WriteJSON(base::Json{{"log", ring.tail()}});
  EXPECT_EQ(base::ParseJSON(json)["log"], "velx-agent: read \xef\xbf\xbd byte");
}

TEST(FailureRing, KeepsWholeTextsOfTheLast50) {
  base::FakeClock clock;  // 03:04:05 UTC
  failureRing ring(clock);
  const std::string long_text(300, 'x');
  // This ring stores the text as given, neither shortened nor redacted, unlike the call ring
  // tested below.
  ring.add("vm.start", errorOf("token=abc " + long_text));
  EXPECT_EQ(ring.text(), "03:04:05 vm.start: token=abc " + long_text);
  // Fifty more entries fill the ring and push out vm.start, leaving m0 as the oldest.
  for (int i = 0; i < 50; ++i) ring.add("m" + std::to_string(i), errorOf("e"));
  std::vector<std::string> lines = base::Split(ring.text(), "\n");
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front(), "03:04:05 m0: e");
}

TEST(CallRing, LineLayoutAndDurations) {
  base::FakeClock clock;
  struct Case {
    std::string method;
    nanoseconds elapsed;
    std::string want;
  };
  // Durations are rounded to whole milliseconds before formatting: 400 µs becomes 0s, 999.5 ms
  // becomes 1s and 14.5 ms becomes 15ms. Trailing zeros of a fraction are dropped, so 61250 ms
  // reads 1m1.25s.
  const std::vector<Case> cases = {
      {"agent.version", std::chrono::microseconds(400),
       "03:04:05 agent.version                    0s ok"},
      {"vm.status", std::chrono::microseconds(999500),
       "03:04:05 vm.status                        1s ok"},
      {"vm.status", std::chrono::microseconds(14500),
       "03:04:05 vm.status                      15ms ok"},
      {"vm.start", milliseconds(1500), "03:04:05 vm.start                       1.5s ok"},
      {"vm.start", milliseconds(61250), "03:04:05 vm.start                     1m1.25s ok"},
      {"vm.move_dir", std::chrono::hours(1), "03:04:05 vm.move_dir                  1h0m0s ok"},
      // A name longer than its column is written whole and pushes the rest right.
      {"volumes.some_very_long_name.x", milliseconds(2),
       "03:04:05 volumes.some_very_long_name.x    2ms ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new ring for each case keeps text() down to the single line under test.
    callRing ring(clock);
    ring.add(c.method, c.elapsed, nullptr);
    EXPECT_EQ(ring.text(), c.want);
  }
}

TEST(CallRing, FailureKeepsTheRedactedEndOfItsText) {
  base::FakeClock clock;
  struct Case {
    std::string error;
    std::string outcome;
  };
  const std::string pad(280, 'p');
  // Only the last 120 bytes of the error are kept. The second case has 280 + 20 bytes, so 100 of
  // the padding remain before the 20 distinct ones. In the third, " password=*** end" takes 17
  // bytes, which leaves 103 of the z. Cutting first would lose the name "password=" and leave a
  // bare value that redaction couldn't recognise.
  const std::vector<Case> cases = {
      {"short", "error: short"},
      {pad + "0123456789abcdefghij", "error: " + pad.substr(0, 100) + "0123456789abcdefghij"},
      // Cut after redaction: the secret's name lies before the last 120 bytes, its value inside.
      {std::string(200, 'z') + " password=" + std::string(200, 's') + " end",
       "error: " + std::string(103, 'z') + " password=*** end"},
      {"token=abc", "error: token=***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    callRing ring(clock);
    ring.add("vm.start", milliseconds(3), errorOf(c.error));
    EXPECT_EQ(ring.text(), "03:04:05 vm.start                        3ms " + c.outcome);
  }
}

TEST(CallRing, KeepsTheLast100) {
  base::FakeClock clock;
  callRing ring(clock);
  for (int i = 0; i < 101; ++i) ring.add("m" + std::to_string(i), nanoseconds(0), nullptr);
  std::vector<std::string> lines = base::Split(ring.text(), "\n");
  ASSERT_EQ(lines.size(), 100u);
  // The space after m1 keeps m10 or m100 from matching.
  EXPECT_TRUE(lines.front().starts_with("03:04:05 m1 "));
}

TEST(Consecutive, CountsUntilCleared) {
  consecutive c;
  // Clearing a key that was never counted must be harmless.
  c.clear("never.bumped");
  EXPECT_EQ(c.bump("a"), 1);
  EXPECT_EQ(c.bump("a"), 2);
  EXPECT_EQ(c.bump("b"), 1);
  // Clears one key only: "a" starts again at 1 while "b" goes on to 2.
  c.clear("a");
  EXPECT_EQ(c.bump("a"), 1);
  EXPECT_EQ(c.bump("b"), 2);
}

}  // namespace
}  // namespace velx::agent
