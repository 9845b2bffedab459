#include "api/offline.h"

#include <array>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <openssl/sha.h>
#include <re2/re2.h>

#include "api/client.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"

namespace velx::api {
namespace fs = std::filesystem;

namespace {

const RE2& keptPattern() {
  static const RE2 pattern(
      R"(^/v1/account$|^/v1/volumes$|^/v1/volumes/[0-9]+/(status|appliance|mount)$)");
  return pattern;
}

// A kept answer is a listing of the user's account or volumes; a file far larger is no answer
// of ours.
constexpr std::size_t kOfflineFileLimit = 64 << 20;

// The kept answer of a file, marked when it is an object; nullopt when there is none or it
// cannot be read whole (a link, a FIFO or another user's file at its name included).
std::optional<base::Json> offlineLoad(const fs::path& file) {
  try {
    const base::Json entry = base::ParseJSON(base::ReadKeptFile(file, kOfflineFileLimit));
    if (!entry.is_object() || !entry.contains("answer")) return std::nullopt;
    const base::TimePoint savedAt = base::ParseRFC3339(entry.at("saved_at").get<std::string>());
    base::Json answer = entry.at("answer");
    if (answer.is_object()) {
      answer["served_offline"] = true;
      answer["served_offline_saved_at"] = base::FormatRFC3339(savedAt);
    }
    return answer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool transportFailure(const std::exception& e) {
  return base::As<ConnectError>(e) != nullptr || base::As<TimeoutError>(e) != nullptr;
}

}  // namespace

bool OfflineKept(std::string_view path) { return RE2::FullMatch(path, keptPattern()); }

std::string offlineFile(std::string_view path, const base::Values& query) {
  const std::string key = std::string(path) + "?" + base::EncodeQuery(query);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  return base::Sprintf("%x", std::string_view(reinterpret_cast<const char*>(digest.data()), 16)) +
         ".json";
}

base::Json Client::getKept(std::string_view path, const Query& query) const {
  const fs::path file = fs::path(OfflineDir) / offlineFile(path, query);
  bool open = false;
  {
    std::lock_guard lock(m_offline.mu);
    open = m_offline.clock->Now() < m_offline.until;
  }
  if (open) {
    if (std::optional<base::Json> kept = offlineLoad(file)) return *kept;
  }

  // A forget that comes while the request is out wins over this answer's save.
  std::uint64_t forgets = 0;
  {
    std::lock_guard lock(m_offline.files);
    forgets = m_offline.forgets;
  }

  RawJSON raw;
  try {
    DoInto("GET", path, query, std::nullopt, &raw);
  } catch (const std::exception& e) {
    if (!transportFailure(e)) throw;
    {
      std::lock_guard lock(m_offline.mu);
      m_offline.until = m_offline.clock->Now() + kOfflineWindow;
    }
    if (std::optional<base::Json> kept = offlineLoad(file)) return *kept;
    throw;
  }

  {
    std::lock_guard lock(m_offline.mu);
    m_offline.until = base::TimePoint{};
  }
  offlineSave(file, path, raw.bytes, forgets);
  if (raw.bytes.empty()) return nullptr;
  try {
    return base::ParseJSON(raw.bytes);
  } catch (const std::exception&) {
    throwNotJSON("GET", path);
  }
}

void Client::offlineSave(const fs::path& file, std::string_view path, const std::string& answer,
                         std::uint64_t forgets) const {
  if (answer.empty()) return;
  try {
    // Written by hand to keep the keys in this order; the answer goes in compact, its whole
    // numbers exact.
    const std::string text =
        "{\"path\":" + base::WriteJSON(base::Json(std::string(path))) + ",\"saved_at\":" +
        base::WriteJSON(base::Json(base::FormatRFC3339Nano(m_offline.clock->Now()))) +
        ",\"answer\":" + base::WriteJSON(base::ParseJSON(answer)) + "}";

    std::lock_guard lock(m_offline.files);
    if (m_offline.forgets != forgets) return;
    base::WriteKeptFile(file, text, 0600);
  } catch (const std::exception&) {
    // Nothing is kept this time; the caller still gets its answer.
  }
}

void Client::OfflineForget() const {
  if (OfflineDir.empty()) return;
  std::lock_guard lock(m_offline.files);
  ++m_offline.forgets;
  std::error_code ignored;
  fs::remove_all(OfflineDir, ignored);
}

}  // namespace velx::api
