// RFC 3339 times and an injectable clock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace velx::base {

using TimePoint = std::chrono::system_clock::time_point;

// UTC to the second, "2006-01-02T15:04:05Z" (a fraction of a second is cut off).
std::string FormatRFC3339(TimePoint t);
// UTC with the fraction Go's RFC3339Nano writes: up to nine digits, trailing zeros trimmed,
// none when zero ("2006-01-02T15:04:05.5Z").
std::string FormatRFC3339Nano(TimePoint t);
// The same in the local time zone, with its offset ("2006-01-02T16:04:05.5+01:00"; "Z" where
// the offset is zero), as Go writes a local time into JSON.
std::string FormatRFC3339NanoLocal(TimePoint t);

// Reads "2006-01-02T15:04:05Z" or an offset ("+02:00", "-07:30") instead of Z, with an
// optional fraction after the seconds ("." or "," and digits; beyond nanoseconds cut off).
// Throws Error with Go's text: parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse
// "rest" as "element", or parsing time "x": month out of range (and the like).
TimePoint ParseRFC3339(std::string_view text);

// Where the time comes from. Components that decide by time take a Clock so tests can move it.
class Clock {
 public:
  virtual ~Clock();
  virtual TimePoint Now() const = 0;
  // A monotonic time for measuring intervals.
  virtual std::chrono::steady_clock::time_point Steady() const;
};

// The real clocks; lives as long as the program.
const Clock& SystemClock();

// A clock that moves only when told to; Advance moves both times. Thread-safe.
class FakeClock : public Clock {
 public:
  // 2024-01-02T03:04:05Z unless given another start.
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1704164645)))
      : m_now(start) {}

  TimePoint Now() const override {
    std::lock_guard lock(m_mu);
    return m_now;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    std::lock_guard lock(m_mu);
    return m_steady;
  }
  // Sets the wall time; the steady time moves by the same amount when it goes forward.
  void Set(TimePoint t) {
    std::lock_guard lock(m_mu);
    if (t > m_now) m_steady += t - m_now;
    m_now = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(m_mu);
    m_now += std::chrono::duration_cast<TimePoint::duration>(d);
    m_steady += d;
  }

 private:
  // Guards both times.
  mutable std::mutex m_mu;
  TimePoint m_now;
  std::chrono::steady_clock::time_point m_steady{std::chrono::hours(1)};
};

}  // namespace velx::base
