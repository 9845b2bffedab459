// The in-memory records a diagnostics report is built from: the last lines the agent's logger
// wrote (ringLog, agent/server/logger.h), the last failed calls with their whole error texts
// (failureRing), the last calls with their duration and outcome but never their parameters
// (callRing), and per method the transport failures that came in a row (consecutive). One of
// each per process; every one is safe for many threads, and its locks are innermost: held only
// to append and trim, join or count, never while a lock of anything else is taken (a reading of
// the call ring holds the locks of all its shards, taken in one order).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/server/logger.h"
#include "base/time.h"

namespace velx::agent {

// "hh:mm:ss method: full error text" per failed call, unredacted.
class failureRing {
 public:
  static constexpr std::size_t kLines = 50;

  explicit failureRing(const base::Clock& clock = base::SystemClock()) : m_clock(clock) {}

  void add(std::string_view method, const std::exception_ptr& err);
  std::string text() const { return m_lines.joined(); }

 private:
  const base::Clock& m_clock;
  LineRing m_lines{kLines};
};

// One line per call, in the format "%s %-28s %6s %s": the time, the method, the duration
// rounded to the millisecond ("0s", "15ms", "1.5s", "1m1.25s") and "ok" or "error: " and the
// redacted end of the error text.
class callRing {
 public:
  static constexpr std::size_t kLines = 100;
  // How much of an error text the outcome keeps: its last bytes.
  static constexpr std::size_t kErrorBytes = 120;

  explicit callRing(const base::Clock& clock = base::SystemClock()) : m_clock(clock) {}

  // err is null for a success.
  void add(std::string_view method, std::chrono::nanoseconds elapsed,
           const std::exception_ptr& err);
  std::string text() const { return m_lines.joined(); }

 private:
  // Every call adds a line, from the tasks of every connection at once: they push into shards
  // of their own.
  static constexpr std::size_t kShards = 16;

  const base::Clock& m_clock;
  LineRing m_lines{kLines, kShards};
};

// Per method name, the transport failures in a row since its last success.
class consecutive {
 public:
  // Adds one to the method's count (a missing entry counts from 0); returns the new count.
  std::int64_t bump(std::string_view method);
  // Removes the method's entry.
  void clear(std::string_view method);

 private:
  std::mutex mu;  // guards counts; taken alone
  std::map<std::string, std::int64_t, std::less<>> counts;
  std::atomic<std::size_t> entries{0};  // counts.size(), written under mu
};

}  // namespace velx::agent
