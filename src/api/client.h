// The control-plane client shared by the command line and the agent: one HTTPS request per call
// with the standard headers, a connection pool and a time limit chosen by the kind of request,
// the JSON answer decoded, and every failure one of the three errors of api/errors.h.
//
// Request classes:
//   GET, HEAD, OPTIONS              keep-alive pool    Timeout() (30 s by default)
//   the long POSTs (longCall)       fresh connection   longLimit() (300 s by default)
//   every other request             fresh connection   Timeout()
//   Upload                          fresh connection   none
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/http.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/time.h"
#include "base/url.h"
#include "config/config.h"

namespace velx::api {

// Names to lists of values, encoded sorted by name.
using Query = base::Values;

// Answers are read whole, at most this many bytes; a longer one is cut there and then fails to
// decode.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

// An upload's connection sends TCP keep-alive probes after this long without traffic.
inline constexpr std::chrono::seconds kUploadKeepAliveIdle{60};
// An upload on which no byte moved either way for this long has stalled and ends.
inline constexpr std::chrono::seconds kUploadStall{60};

// The out argument of DoInto that receives the answer's bytes as they came.
struct RawJSON {
  std::string bytes;
};

// Trims blanks and every trailing "/"; puts "https://" in front of a non-empty base without
// "://".
std::string NormalizeBase(std::string_view base);

// TLS 1.2 or newer; the profile's ca_cert file, when set, adds its certificates to the
// system's roots ("ca_cert: <read failure>", "ca_cert <path>: no PEM certificates found");
// insecure turns verification off.
TLSSettings TLSConfig(const config::Profile& profile);

// The ordinary limit: VELX_API_TIMEOUT when it is set, parses as a duration and is above zero;
// else 30 s.
base::Duration Timeout();
// The long POSTs' limit: 300 s while VELX_API_TIMEOUT is not set, else Timeout() (so a value
// that does not parse gives them 30 s too).
base::Duration longLimit();
// Whether a request is one of the long POSTs (resizes and hub updates), by its path's suffix.
bool longCall(std::string_view method, std::string_view path);
// The limit of a request's class, as worked out now.
base::Duration limitFor(std::string_view method, std::string_view path);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The general call. An empty query adds no "?"; a body is sent as compact JSON with sorted
  // keys and <, >, & escaped. The answer as a generic value; null for an empty or blank answer.
  base::Json Do(std::string_view method, std::string_view path, const Query& query = {},
                const std::optional<base::Json>& body = std::nullopt) const;

  // Do's answer as the compact JSON text that base::WriteJSON would make of it; empty for an
  // empty or blank answer and for null. The answer is rewritten as it is read, not built as a
  // value first, so a large answer costs about its own size once more. Fails as Do does.
  std::string DoText(std::string_view method, std::string_view path, const Query& query = {},
                     const std::optional<base::Json>& body = std::nullopt) const;

  // The request and answer handling under Do. out receives the answer's bytes; a null out or
  // a blank answer leaves it untouched. The request ends with the time limit of its class, or
  // at once when ctx ends (then with ctx's error, base::Cancelled); callers that must not be
  // held by a request their user gave up on pass one.
  void DoInto(std::string_view method, std::string_view path, const Query& query,
              const std::optional<base::Json>& body, RawJSON* out,
              const base::Context& ctx = {}) const;
  // The same, decoding the answer into out (through nlohmann's from_json); a failure is
  // "<method> <path>: unexpected answer shape: <cause>".
  template <class T>
  void DoInto(std::string_view method, std::string_view path, const Query& query,
              const std::optional<base::Json>& body, T* out) const {
    RawJSON raw;
    DoInto(method, path, query, body, &raw);
    if (out == nullptr || raw.bytes.empty()) return;
    try {
      *out = base::ParseJSON(raw.bytes).template get<T>();
    } catch (const std::exception&) {
      throwUnexpectedShape(method, path);
    }
  }

  base::Json Get(std::string_view path, const Query& query = {}) const;
  // A GET whose answer the caller reads its own way (say, base::ReadPlainJSON as it is parsed,
  // so that no value is built): read is given the answer's bytes and says whether it took them;
  // nullopt when it did. Any other answer (one read did not take, an empty one, a kept one, which
  // read is not given) comes back as Get would give it, or fails as Get would; one request either
  // way.
  std::optional<base::Json> GetReading(
      std::string_view path, const std::function<bool(std::string_view answer)>& read) const;
  // A GET that ends at once when ctx ends, with ctx's error (base::Cancelled). Offline answers
  // are not used.
  base::Json Get(std::string_view path, const Query& query, const base::Context& ctx) const;
  // Without a body, an empty JSON object is sent.
  base::Json Post(std::string_view path,
                  const std::optional<base::Json>& body = std::nullopt) const;
  base::Json Delete(std::string_view path) const;

  // POSTs size bytes of reader as application/octet-stream, with no time limit but TCP
  // keep-alive probes (kUploadKeepAliveIdle), so a control plane that vanished ends it. A slow
  // upload goes on for as long as it takes; one on which no byte moved for UploadStall (the
  // control plane neither reads the body nor answers) ends with base::Error "POST <path>: the
  // upload stalled: no byte moved for <limit>". Any other transport failure is a ConnectError,
  // never a TimeoutError.
  base::Json Upload(std::string_view path, std::istream& reader, std::int64_t size) const;

  // Whether certificate verification is off.
  bool Insecure() const { return m_insecure; }

  // Removes OfflineDir with everything in it, when it is set; failures are ignored.
  void OfflineForget() const;

  std::string Base;   // scheme and host (and port), no trailing slash
  std::string Token;  // empty: requests go without Authorization
  std::string UserAgent;
  std::string OfflineDir;  // folder of kept answers; empty in the command line
  std::chrono::seconds UploadStall = kUploadStall;  // see Upload

 private:
  friend std::shared_ptr<Client> New(const config::Profile& profile, std::string userAgent,
                                     const base::Clock& clock);
  Client(const TLSSettings& tls, base::Duration timeout, base::Duration longTimeout);

  const HTTPClient& clientFor(std::string_view method, std::string_view path) const;
  HTTPHeaders headersFor(std::string_view contentType) const;
  [[noreturn]] static void throwUnexpectedShape(std::string_view method, std::string_view path);
  // While a decoding failure is being handled: "<method> <path>: answer is not JSON: <cause>".
  [[noreturn]] static void throwNotJSON(std::string_view method, std::string_view path);
  // The answer's bytes as a generic value; null for none.
  static base::Json decode(std::string_view method, std::string_view path, const RawJSON& raw);

  TLSSettings m_tls;
  HTTPClient m_http;  // keep-alive, for GET, HEAD and OPTIONS
  HTTPClient m_once;  // a fresh connection per request
  HTTPClient m_long;  // a fresh connection per request, with the long limit
  bool m_insecure = false;

  // Do's way for a GET of a kept path while OfflineDir is set (api/offline.h).
  base::Json getKept(std::string_view path, const Query& query) const;
  // Writes answer (nothing for an empty one) unless OfflineForget ran since forgets was read.
  void offlineSave(const std::filesystem::path& file, std::string_view path,
                   const std::string& answer, std::uint64_t forgets) const;

  // Kept answers are served without trying the network until `until` (zero: closed).
  struct offlineState {
    std::mutex mu;  // guards until; taken alone
    base::TimePoint until{};
    // Orders saves and forgets, so a forget wins over a save whose request it overtook;
    // guards forgets (the number of forgets so far); taken alone.
    std::mutex files;
    std::uint64_t forgets = 0;
    const base::Clock* clock = &base::SystemClock();
  };
  mutable offlineState m_offline;
};

// A client for the profile's control plane: TLSConfig (its error unchanged), Base from
// NormalizeBase of the profile's address, its token and insecure flag, the user agent given,
// no offline folder. The limits are fixed now. Shared by all tasks of a program. The clock
// times the offline window.
std::shared_ptr<Client> New(const config::Profile& profile, std::string userAgent,
                            const base::Clock& clock = base::SystemClock());

}  // namespace velx::api
