#include "agent/server/logger.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/diagnostics/diagnostics_records.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

TEST(Logger, EntriesCarryPrefixLocalDateAndOneLineFeed) {
  testing::ScopedEnv env;
  env.Set("TZ", "UTC-2");  // two hours east of UTC
  tzset();
  base::FakeClock clock;  // 2024-01-02T03:04:05Z
  std::vector<std::string> got;
  auto ring = std::make_shared<ringLog>();
  Logger log("velx-agent: ", {[&](std::string_view e) { got.emplace_back(e); }, RingSink(ring)},
             clock);
  log.Print("started");
  log.Printf("no saved token: %v", "x\n");
  log.Print("stack:\n  frame 1\n  frame 2");
  env.Unset("TZ");
  tzset();

  EXPECT_EQ(got, (std::vector<std::string>{
                     "velx-agent: 2024/01/02 05:04:05 started\n",
                     "velx-agent: 2024/01/02 05:04:05 no saved token: x\n",
                     "velx-agent: 2024/01/02 05:04:05 stack:\n  frame 1\n  frame 2\n",
                 }));
  EXPECT_EQ(ring->tail(),
            "velx-agent: 2024/01/02 05:04:05 started\n"
            "velx-agent: 2024/01/02 05:04:05 no saved token: x\n"
            "velx-agent: 2024/01/02 05:04:05 stack:\n  frame 1\n  frame 2");
}

TEST(Logger, DefaultDiscardsAndCopiesShareSinks) {
  Logger none;
  EXPECT_FALSE(none.Enabled());
  none.Print("nothing");

  int entries = 0;
  Logger log("p: ", {[&](std::string_view) { ++entries; }});
  Logger copy = log;
  log.Print("a");
  copy.Print("b");
  EXPECT_EQ(entries, 2);
}

// The ring is the logger's own: its copies feed and read the same one, after the other sinks;
// a logger made without one reads as empty.
TEST(Logger, KeepsItsOwnRingThatItsCopiesShare) {
  base::FakeClock clock;
  std::string ringWhenSinkRan = "not run";
  Logger log;
  log =
      Logger::WithRing("p: ", {[&](std::string_view) { ringWhenSinkRan = log.RingTail(); }}, clock);
  Logger copy = log;
  log.Print("one");
  EXPECT_EQ(ringWhenSinkRan, "");
  copy.Print("two\nthree");
  const std::string tail = log.RingTail();
  EXPECT_EQ(tail, copy.RingTail());
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 2);
  EXPECT_TRUE(tail.ends_with(" two\nthree")) << tail;
  EXPECT_EQ(Logger().RingTail(), "");
  EXPECT_EQ(Logger("p: ", {}).RingTail(), "");
}

// Lines of every length, over several rounds of the ring, come back whole and in order: a
// slot's buffer from a longer line never shows through a shorter one, nor the other way round.
TEST(LineRing, KeepsTheLastLinesWholeWhateverTheirLengths) {
  LineRing ring(3);
  std::vector<std::string> pushed;
  for (std::size_t i = 0; i < 20; ++i) {
    const std::size_t lengths[] = {1, 40, 300, 0, 17, 255, 256, 1000};
    std::string line(lengths[i % std::size(lengths)], static_cast<char>('a' + i));
    pushed.push_back(line);
    if (i % 5 == 4) {
      ring.push(std::vector<std::string>{line, "then " + line});
      pushed.push_back("then " + line);
    } else {
      ring.push(line);
    }
    const std::size_t kept = std::min<std::size_t>(pushed.size(), 3);
    SCOPED_TRACE(i);
    EXPECT_EQ(ring.joined(),
              base::Join(std::vector<std::string>(pushed.end() - kept, pushed.end()), "\n"));
  }
}

// Lines pushed one after another, each by a thread of its own, come back in the order pushed,
// the last of them as many as the ring holds, whether the threads share a shard or not; a
// shard's old lines that later ones pushed out never show again.
TEST(LineRing, LinesOfManyThreadsComeBackInTheOrderPushed) {
  for (std::size_t shards : {1, 3, 16}) {
    SCOPED_TRACE(shards);
    LineRing ring(5, shards);
    std::vector<std::string> pushed;
    for (int i = 0; i < 40; ++i) {
      // A thread now and then pushes several, as one entry or one by one.
      const int lines = i % 7 == 3 ? 3 : 1;
      std::vector<std::string> mine;
      for (int n = 0; n < lines; ++n) mine.push_back(std::to_string(i) + "." + std::to_string(n));
      std::thread([&ring, &mine, i] {
        if (i % 2 == 0) {
          ring.push(mine);
        } else {
          for (const std::string& line : mine) ring.push(line);
        }
      }).join();
      pushed.insert(pushed.end(), mine.begin(), mine.end());
      const std::size_t kept = std::min<std::size_t>(pushed.size(), 5);
      SCOPED_TRACE(i);
      ASSERT_EQ(ring.joined(),
                base::Join(std::vector<std::string>(pushed.end() - kept, pushed.end()), "\n"));
    }
  }
}

// Tasks pushing at once lose no line, tear none, and each task's lines keep its order.
TEST(LineRing, PushesFromManyTasksKeepEveryLineInEachTasksOrder) {
  constexpr int kTasks = 8;
  constexpr int kLines = 2000;
  for (std::size_t shards : {1, 16}) {
    SCOPED_TRACE(shards);
    LineRing ring(kTasks * kLines, shards);
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&ring, t] {
        for (int n = 0; n < kLines; ++n) {
          // Lengths around the slots' kept size, so lines are both copied and swapped in.
          ring.push(std::to_string(t) + " " + std::to_string(n) + " " +
                    std::string(static_cast<std::size_t>(n % 300), static_cast<char>('a' + t)));
        }
      });
    }
    for (auto& task : tasks) task.join();
    std::vector<int> next(kTasks, 0);
    int lines = 0;
    for (const std::string& line : base::Split(ring.joined(), "\n")) {
      const int t = std::atoi(line.c_str());
      ASSERT_TRUE(t >= 0 && t < kTasks) << line;
      const int n = next[static_cast<std::size_t>(t)]++;
      ASSERT_EQ(line,
                std::to_string(t) + " " + std::to_string(n) + " " +
                    std::string(static_cast<std::size_t>(n % 300), static_cast<char>('a' + t)));
      ++lines;
    }
    EXPECT_EQ(lines, kTasks * kLines);
  }
}

// Readings while tasks push into a full ring see the last lines at one moment: as many as it
// holds, and of each task a run of its lines that follow each other.
TEST(LineRing, ReadingsAmongPushesSeeTheLastLinesAtOneMoment) {
  constexpr int kTasks = 4;
  constexpr int kLines = 5000;
  constexpr std::size_t kKept = 16;
  for (std::size_t shards : {1, 16}) {
    SCOPED_TRACE(shards);
    LineRing ring(kKept, shards);
    for (std::size_t i = 0; i < kKept; ++i) ring.push("-1 " + std::to_string(i));
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&ring, t] {
        for (int n = 0; n < kLines; ++n) ring.push(std::to_string(t) + " " + std::to_string(n));
      });
    }
    for (int reading = 0; reading < 2000; ++reading) {
      const std::vector<std::string> lines = base::Split(ring.joined(), "\n");
      ASSERT_EQ(lines.size(), kKept);
      std::vector<int> last(kTasks + 1, -2);  // the task's line before, by task + 1
      for (const std::string& line : lines) {
        const int t = std::atoi(line.c_str());
        ASSERT_TRUE(t >= -1 && t < kTasks) << line;
        const int n = std::atoi(line.c_str() + line.find(' ') + 1);
        int& before = last[static_cast<std::size_t>(t + 1)];
        if (before != -2) {
          ASSERT_EQ(n, before + 1) << base::Join(lines, " | ");
        }
        before = n;
      }
    }
    for (auto& task : tasks) task.join();
  }
}

}  // namespace
}  // namespace velx::agent
