#include "agent/diagnostics/diagnostics_records.h"

#include <ctime>

#include "agent/diagnostics/redact.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/url.h"

namespace velx::agent {
namespace {

// hh:mm:ss in UTC.
std::string clockTime(const base::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return base::Sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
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

void callRing::add(std::string_view method, std::chrono::nanoseconds elapsed,
                   const std::exception_ptr& err) {
  m_lines.push({base::Sprintf(
      "%s %-28s %6s %s", clockTime(m_clock), method,
      base::FormatDuration(base::Round(elapsed, std::chrono::milliseconds(1))), callOutcome(err))});
}

std::int64_t consecutive::bump(std::string_view method) {
  std::lock_guard lock(mu);
  auto it = counts.find(method);
  if (it == counts.end()) it = counts.emplace(std::string(method), 0).first;
  return ++it->second;
}

void consecutive::clear(std::string_view method) {
  std::lock_guard lock(mu);
  if (auto it = counts.find(method); it != counts.end()) counts.erase(it);
}

}  // namespace velx::agent
