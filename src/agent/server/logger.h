// The agent's logger: an object handed to whoever logs, never a global. Each entry is the
// prefix, the local date and time ("2006/01/02 15:04:05 "), the message and a line feed; a
// message of several lines keeps its continuation lines without the prefix. Entries are written
// whole and one at a time to every sink, so a sink never sees two entries interleaved. The
// agent's logger also keeps a ring of its last lines (ringLog), made with it, which a
// diagnostics report reads from the logger.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/time.h"

namespace velx::agent {

// A lock held for a few instructions at a time: a task that finds it held waits on its core
// instead of sleeping in the kernel, which costs more than the hold itself when many tasks push
// lines at once, and after a while gives its core away so that a holder that lost its own gets
// it back.
class SpinLock {
 public:
  void lock() noexcept {
    while (m_held.exchange(true, std::memory_order_acquire)) waitFree();
  }
  void unlock() noexcept { m_held.store(false, std::memory_order_release); }

 private:
  void waitFree() noexcept;

  std::atomic<bool> m_held{false};
};

// Lines kept oldest first up to a bound; the oldest go first. Each line takes a number as it is
// pushed, and the last `capacity` numbers are the lines held. The lines live in one or more
// shards, each under a lock of its own; a task pushes into the shard its thread was given, so
// tasks of a ring that many push into at once seldom meet on a lock. A reading holds every
// shard's lock, and so sees the last lines at one moment, in the order they were numbered.
// A shard's slots are made as it needs them, up to the capacity, and a line that fits the
// buffer of the slot it replaces is copied into it: once the shard is at its working size
// nothing is allocated or freed under the lock, and a line's buffer is freed by the task that
// made it, not by whichever task pushes it out.
class LineRing {
 public:
  explicit LineRing(std::size_t capacity, std::size_t shards = 1);

  // Appends one line.
  void push(std::string line);
  // Appends the lines in order, all under one hold of the lock.
  void push(std::vector<std::string> more);
  // The lines joined with line feeds (none after the last; "" when empty).
  std::string joined() const;

 private:
  struct Slot {
    std::uint64_t number = 0;
    std::string line;
  };
  struct alignas(64) Shard {
    mutable SpinLock mu;  // guards the fields below; innermost, taken alone but by a reading
    std::vector<Slot> slots;
    std::size_t first = 0;  // the slot of the oldest line held
    std::size_t count = 0;  // lines held, oldest first from `first`
  };

  // The shard of the calling thread.
  Shard& mine();
  // Numbers line and puts it into the shard, whose lock is held, dropping the lines it pushes
  // out of the last `capacity`; leaves in line what is to be freed outside the lock.
  void put(Shard& shard, std::string& line);

  const std::size_t m_capacity;
  std::vector<Shard> m_shards;
  alignas(64) std::atomic<std::uint64_t> m_numbered{0};  // lines ever pushed
};

class ringLog {
 public:
  static constexpr std::size_t kLines = 500;

  explicit ringLog(std::size_t capacity = kLines) : m_lines(capacity) {}

  // Takes one log entry as the logger wrote it: line feeds at its end are dropped, the rest is
  // split at each line feed, and every non-empty piece becomes a line; the oldest lines beyond
  // the capacity go. Returns the chunk's length; never fails.
  std::size_t Write(std::string_view chunk);

  // The lines, oldest first, joined with line feeds (none after the last; "" when empty).
  std::string tail() const { return m_lines.joined(); }

 private:
  LineRing m_lines;  // its lock is taken inside the logger's own write
};

class Logger {
 public:
  // Receives one whole entry, line feed included.
  using Sink = std::function<void(std::string_view entry)>;

  // A logger that discards everything.
  Logger() = default;
  Logger(std::string prefix, std::vector<Sink> sinks,
         const base::Clock& clock = base::SystemClock());

  // A logger that also feeds a ring of its own, after the sinks.
  static Logger WithRing(std::string prefix, std::vector<Sink> sinks,
                         const base::Clock& clock = base::SystemClock());

  // Whether anything receives entries; callers with costly messages may ask first.
  bool Enabled() const { return m_state != nullptr; }

  // The lines of the logger's ring, as ringLog::tail gives them; "" when it keeps none.
  std::string RingTail() const;

  void Print(std::string_view message) const;

  template <class... Args>
  void Printf(std::string_view format, const Args&... args) const {
    if (Enabled()) Print(base::Sprintf(format, args...));
  }

 private:
  struct State;
  std::shared_ptr<State> m_state;  // shared by copies: one lock serialises their entries
};

// The text of one entry at time t: prefix, local date and time, message, a final line feed.
std::string FormatEntry(std::string_view prefix, base::TimePoint t, std::string_view message);

// Writes each entry to standard error; failures are ignored.
Logger::Sink StderrSink();

// Feeds each entry to the ring, which keeps it as lines.
Logger::Sink RingSink(std::shared_ptr<ringLog> ring);

// The agent's logger: prefix "velx-agent: ", standard error and its ring.
Logger NewAgentLogger();

}  // namespace velx::agent
