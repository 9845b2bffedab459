#include "agent/diagnostics/diagnostics_records.h"

#include <algorithm>
#include <ctime>

#include "agent/diagnostics/redact.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace velx::agent {
namespace {

// hh:mm:ss in UTC. Each task keeps the text of the last second it formatted: calls come many
// to a second.
std::string clockTime(const base::Clock& clock) {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  if (t != last || text.empty()) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    text = base::Sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = t;
  }
  return text;
}

// The end of an error text for the call ring. The text is redacted before it is cut too, so
// that a cut never separates a secret from the name or marker that lets redaction find it.
std::string callOutcome(const std::exception_ptr& err) {
  if (!err) return "ok";
  std::string text = redact(base::Message(err));
  if (text.size() > callRing::kErrorBytes) text.erase(0, text.size() - callRing::kErrorBytes);
  return "error: " + redact(text);
}

}  // namespace

void failureRing::add(std::string_view method, const std::exception_ptr& err) {
  m_lines.push({clockTime(m_clock) + " " + std::string(method) + ": " +
                base::MaskAddressSecrets(base::Message(err))});
}

// Appends text padded with spaces to width characters, on its right when left is set.
void appendPadded(std::string& out, std::string_view text, std::size_t width, bool left) {
  // Text of ASCII alone, the usual one, has a character a byte.
  const bool ascii = std::none_of(text.begin(), text.end(),
                                  [](char b) { return static_cast<unsigned char>(b) >= 0x80; });
  const std::size_t chars = ascii ? text.size() : base::RuneCount(text);
  const std::size_t fill = chars < width ? width - chars : 0;
  if (!left) out.append(fill, ' ');
  out += text;
  if (left) out.append(fill, ' ');
}

void callRing::add(std::string_view method, std::chrono::nanoseconds elapsed,
                   const std::exception_ptr& err) {
  // "%s %-28s %6s %s", written piece by piece: one line per call.
  const std::string duration =
      base::FormatDuration(base::Round(elapsed, std::chrono::milliseconds(1)));
  const std::string outcome = callOutcome(err);
  std::string line = clockTime(m_clock);
  line.reserve(line.size() + std::max<std::size_t>(method.size(), 28) + 8 + outcome.size() + 2);
  line += ' ';
  appendPadded(line, method, 28, true);
  line += ' ';
  appendPadded(line, duration, 6, false);
  line += ' ';
  line += outcome;
  m_lines.push(std::move(line));
}

std::int64_t consecutive::bump(std::string_view method) {
  std::lock_guard lock(mu);
  auto it = counts.find(method);
  if (it == counts.end()) it = counts.emplace(std::string(method), 0).first;
  entries.store(counts.size());
  return ++it->second;
}

void consecutive::clear(std::string_view method) {
  // Most calls find nothing to clear: no lock for them.
  if (entries.load() == 0) return;
  std::lock_guard lock(mu);
  if (auto it = counts.find(method); it != counts.end()) counts.erase(it);
  entries.store(counts.size());
}

}  // namespace velx::agent
