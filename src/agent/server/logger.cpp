#include "agent/server/logger.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/url.h"

namespace velx::agent {

struct Logger::State {
  State(std::string p, std::vector<Sink> s, const base::Clock& c)
      : prefix(std::move(p)), sinks(std::move(s)), clock(c) {}

  std::string prefix;
  std::vector<Sink> sinks;
  const base::Clock& clock;
  std::shared_ptr<ringLog> ring;  // the ring a sink feeds; null when none
  // Serialises entries; the sinks' own locks (the ring's) are taken inside it.
  std::mutex mu;
};

Logger::Logger(std::string prefix, std::vector<Sink> sinks, const base::Clock& clock)
    : m_state(std::make_shared<State>(std::move(prefix), std::move(sinks), clock)) {}

Logger Logger::WithRing(std::string prefix, std::vector<Sink> sinks, const base::Clock& clock) {
  auto ring = std::make_shared<ringLog>();
  sinks.push_back(RingSink(ring));
  Logger log(std::move(prefix), std::move(sinks), clock);
  log.m_state->ring = std::move(ring);
  return log;
}

std::string Logger::RingTail() const {
  return m_state && m_state->ring ? m_state->ring->tail() : std::string();
}

void Logger::Print(std::string_view message) const {
  if (!m_state) return;
  // An address's password never reaches the log, its ring or a report made of it. Masked
  // before the lock: the time is read under it, so entries keep the order of their times.
  const std::string masked = base::MaskAddressSecrets(message);
  std::lock_guard lock(m_state->mu);
  std::string entry = FormatEntry(m_state->prefix, m_state->clock.Now(), masked);
  for (const Sink& sink : m_state->sinks) sink(entry);
}

std::string FormatEntry(std::string_view prefix, base::TimePoint t, std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string entry =
      base::Sprintf("%s%04d/%02d/%02d %02d:%02d:%02d %s", prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  return entry;
}

Logger::Sink StderrSink() {
  return [](std::string_view entry) {
    while (!entry.empty()) {
      ssize_t n = ::write(STDERR_FILENO, entry.data(), entry.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      entry.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

namespace {

// A slot's buffer up to this size is kept for the lines after it; a larger one goes with its
// line, so a long line once logged does not hold its memory for good.
constexpr std::size_t kSlotKeepBytes = 256;

}  // namespace

void SpinLock::waitFree() noexcept {
  // A hold is a copy of one line: a few dozen looks cover it unless the holder lost its core.
  constexpr int kSpins = 64;
  for (int spins = 0; m_held.load(std::memory_order_relaxed); ++spins) {
    if (spins < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

LineRing::LineRing(std::size_t capacity, std::size_t shards)
    : m_capacity(capacity), m_shards(std::max<std::size_t>(shards, 1)) {
  // A ring of one shard is read in full at every reading: its slots are made at once.
  if (m_shards.size() == 1) m_shards.front().slots.resize(capacity);
}

LineRing::Shard& LineRing::mine() {
  if (m_shards.size() == 1) return m_shards.front();
  // Threads are given shards in turn as they first push into any ring.
  static std::atomic<std::size_t> threads{0};
  thread_local const std::size_t thread = threads.fetch_add(1, std::memory_order_relaxed);
  return m_shards[thread % m_shards.size()];
}

void LineRing::put(Shard& shard, std::string& line) {
  // Numbered under the shard's lock, so a reading, which holds every lock, finds each numbered
  // line in its place.
  const std::uint64_t number = m_numbered.fetch_add(1, std::memory_order_relaxed);
  std::vector<Slot>& slots = shard.slots;
  // A shard's lines are in the order of their numbers; those this one pushes out of the last
  // capacity go. The rest are fewer than the capacity.
  while (shard.count > 0 && slots[shard.first].number + m_capacity <= number) {
    shard.first = shard.first + 1 == slots.size() ? 0 : shard.first + 1;
    --shard.count;
  }
  if (shard.count == slots.size()) {
    std::vector<Slot> more(std::min(m_capacity, std::max<std::size_t>(4, slots.size() * 2)));
    for (std::size_t i = 0; i < shard.count; ++i) {
      more[i] = std::move(slots[(shard.first + i) % slots.size()]);
    }
    slots.swap(more);
    shard.first = 0;
  }
  Slot& slot = slots[(shard.first + shard.count) % slots.size()];
  if (line.size() <= slot.line.capacity() && slot.line.capacity() <= kSlotKeepBytes) {
    slot.line.assign(line);
  } else {
    slot.line.swap(line);
  }
  slot.number = number;
  ++shard.count;
}

void LineRing::push(std::string line) {
  if (m_capacity == 0) return;
  Shard& shard = mine();
  std::lock_guard lock(shard.mu);
  put(shard, line);
}

void LineRing::push(std::vector<std::string> more) {
  if (m_capacity == 0) return;
  Shard& shard = mine();
  std::lock_guard lock(shard.mu);
  for (std::string& line : more) put(shard, line);
}

std::string LineRing::joined() const {
  std::vector<const Slot*> held;
  held.reserve(m_capacity);
  struct AllHeld {
    const std::vector<Shard>& shards;
    explicit AllHeld(const std::vector<Shard>& s) : shards(s) {
      for (const Shard& shard : shards) shard.mu.lock();
    }
    ~AllHeld() {
      for (const Shard& shard : shards) shard.mu.unlock();
    }
  } lock(m_shards);
  // With every lock held, each number below this one belongs to a line in its place.
  const std::uint64_t numbered = m_numbered.load(std::memory_order_relaxed);
  for (const Shard& shard : m_shards) {
    for (std::size_t i = 0; i < shard.count; ++i) {
      const Slot& slot = shard.slots[(shard.first + i) % shard.slots.size()];
      if (slot.number + m_capacity >= numbered) held.push_back(&slot);
    }
  }
  if (m_shards.size() > 1) {
    std::sort(held.begin(), held.end(),
              [](const Slot* a, const Slot* b) { return a->number < b->number; });
  }
  std::size_t bytes = held.size();
  for (const Slot* slot : held) bytes += slot->line.size();
  std::string out;
  out.reserve(bytes);
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i > 0) out += '\n';
    out += held[i]->line;
  }
  return out;
}

std::size_t ringLog::Write(std::string_view chunk) {
  std::string_view rest = chunk;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  // Most entries are one line: no list of pieces for them.
  if (rest.find('\n') == std::string_view::npos) {
    if (!rest.empty()) m_lines.push(std::string(rest));
    return chunk.size();
  }
  std::vector<std::string> pieces;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  m_lines.push(std::move(pieces));
  return chunk.size();
}

Logger::Sink RingSink(std::shared_ptr<ringLog> ring) {
  return [ring = std::move(ring)](std::string_view entry) { ring->Write(entry); };
}

Logger NewAgentLogger() { return Logger::WithRing("velx-agent: ", {StderrSink()}); }

}  // namespace velx::agent
