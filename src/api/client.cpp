/*
 * Sends requests to the control plane and turns what comes back into JSON, text or a thrown error.
 * Apart from Upload, which streams through a client of its own, requests meet in DoInto: it builds
 * the address and headers, picks one of three HTTP clients by method and path, follows redirects
 * where allowed, and checks status and size before handing over the raw body. Parsing comes after
 * that, so a refusal is reported as such even when its body is not JSON. Some bodyless reads are
 * answered through getKept instead when an offline folder is set.
 */
#include "api/client.h"

#include <array>
#include <cstdlib>
#include <utility>

#include <time.h>

#include "api/offline.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "edition/edition.h"

namespace velx::api {

namespace {

using std::chrono::seconds;

constexpr base::Duration kDefaultTimeout = seconds(30);
constexpr base::Duration kDefaultLongTimeout = seconds(300);
constexpr const char* kTimeoutVariable = "VELX_API_TIMEOUT";

// The array size must equal the number of entries: a larger one would leave an empty suffix, which
// ends every path and would make every POST a long call.
constexpr std::array<std::string_view, 6> kLongSuffixes = {
    "/grow",
    "/shrink",
    "/admin/updates/hubs",
    "/admin/updates/control",
    "/admin/updates/rollback",
    "/admin/updates/repair",
};

// Redirects a read follows within the control plane's origin.
constexpr int kMaxRedirects = 10;

// Unset and empty look the same to callers. The view points into the environment, so it must be
// used before the variable is changed.
std::string_view timeoutVariable() {
  const char* value = std::getenv(kTimeoutVariable);
  return value ? value : "";
}

// Time since boot, sleep included: a request that was out while the computer slept shows the
// whole wait, which is how a time-out tells a sleep from a slow answer.
base::Duration elapsedClock() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Rounds up, so 300 microseconds become 1 ms and not 0, which Upload uses to mean no limit at all.
std::chrono::milliseconds toMillis(base::Duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

HTTPSettings transport(const TLSSettings& tls, bool keepAlive, base::Duration limit) {
  HTTPSettings s;
  s.tls = tls;
  s.keepAlive = keepAlive;
  // Redirects are followed here, one at a time, so that none leaves the control plane.
  s.followRedirects = false;
  s.timeout = toMillis(limit);
  return s;
}

// The base carries no trailing slash (NormalizeBase), so the path must start with one. A caller
// that passes a query must not also write one into the path, as a second '?' would be added.
std::string address(const std::string& base, std::string_view path, const Query& query) {
  std::string url = base + std::string(path);
  if (!query.empty()) {
    url += '?';
    url += base::EncodeQuery(query);
  }
  // A bad address fails here, before anything is sent, with the parser's error. What goes out
  // is the parsed address written back, so a path's blanks and the like go out escaped.
  return base::ParseURL(url).String();
}

// "scheme://host:port" of an address, in lower case; the port is the scheme's when not written.
std::string originOf(const std::string& url) {
  const base::URL u = base::ParseURL(url);
  std::string port = u.Port();
  // Filling in the port makes an address with an explicit 443 equal to the same https address
  // without it, while a step down from https to http still differs.
  if (port.empty()) port = u.Scheme == "http" ? "80" : "443";
  return base::ToLower(u.Scheme + "://" + u.Hostname() + ":" + port);
}

std::string redirectDetail(const HTTPAnswer& answer) {
  const std::string where =
      answer.redirectURL.empty() ? answer.Header("Location") : answer.redirectURL;
  if (where.empty()) return "the answer was a redirect without a location";
  return base::Sprintf("the answer was a redirect to %s, which is not followed", where);
}

// A refusal for a status of 300 or above; redirects that reach here were not followed.
void checkStatus(const HTTPAnswer& answer, std::string_view path) {
  // The redirect case comes first and does not read the body; from 400 on, the body supplies both
  // the detail and the front-door verdict.
  const int status = static_cast<int>(answer.status);
  if (status >= 300 && status < 400) {
    throw Error(status, redirectDetail(answer), std::string(path), false);
  }
  if (status >= 400) {
    throw Error(status, detailOf(answer.body), std::string(path), isFrontDoor(status, answer.body));
  }
}

bool blank(std::string_view body) { return base::TrimSpace(body).empty(); }

}  // namespace

std::string NormalizeBase(std::string_view base) {
  std::string_view s = base::TrimSpace(base);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || base::Contains(s, "://")) return std::string(s);
  return "https://" + std::string(s);
}

// The insecure flag is copied before the early return, so it holds with or without a CA file. A CA
// file that is named but cannot be used is an error, never silently ignored.
TLSSettings TLSConfig(const config::Profile& profile) {
  TLSSettings tls;
  tls.insecure = profile.Insecure;
  if (profile.CACert.empty()) return tls;
  std::string pem;
  try {
    pem = base::ReadFile(profile.CACert);
  } catch (const std::exception&) {
    throw base::Errorf("ca_cert: %w", std::current_exception());
  }
  auto roots = CertPool::FromPEM(pem);
  if (roots->size() == 0) {
    throw base::Errorf("ca_cert %s: no PEM certificates found", profile.CACert);
  }
  tls.extraRoots = std::move(roots);
  return tls;
}

// "45s" gives 45 seconds; "0s", "-5s" and text that does not parse all give the default 30.
base::Duration Timeout() {
  const std::string_view value = timeoutVariable();
  if (value.empty()) return kDefaultTimeout;
  try {
    const base::Duration d = base::ParseDuration(value);
    if (d > base::Duration::zero()) return d;
  } catch (const std::exception&) {
  }
  return kDefaultTimeout;
}

// A set variable replaces the long limit too: with "45s" both limits are 45 seconds. A value that
// is set but unusable gives 30 seconds here, not 300, because only an empty one selects the long
// default.
base::Duration longLimit() { return timeoutVariable().empty() ? kDefaultLongTimeout : Timeout(); }

// The query is cut off before the suffix is compared, so a path ending in "/grow?x=1" is long,
// while one ending in "/grow/" is not.
bool longCall(std::string_view method, std::string_view path) {
  if (method != "POST") return false;
  path = path.substr(0, path.find('?'));
  for (std::string_view suffix : kLongSuffixes) {
    if (base::HasSuffix(path, suffix)) return true;
  }
  return false;
}

base::Duration limitFor(std::string_view method, std::string_view path) {
  return longCall(method, path) ? longLimit() : Timeout();
}

// Only m_http keeps connections open. The other two start anew each time, since a write sent on an
// idle connection that the peer has just closed would leave it unclear whether it was carried out.
Client::Client(const TLSSettings& tls, base::Duration timeout, base::Duration longTimeout)
    : m_tls(tls),
      m_http(transport(tls, true, timeout)),
      m_once(transport(tls, false, timeout)),
      m_long(transport(tls, false, longTimeout)),
      m_insecure(tls.insecure) {}

// The limits are read from the environment once, here, and stay fixed in the client's transports.
// The clock is kept by address and must outlive the client.
std::shared_ptr<Client> New(const config::Profile& profile, std::string userAgent,
                            const base::Clock& clock) {
  const TLSSettings tls = TLSConfig(profile);
  std::shared_ptr<Client> client(new Client(tls, Timeout(), longLimit()));
  client->m_offline.clock = &clock;
  client->Base = NormalizeBase(profile.APIBase);
  client->Token = profile.Token;
  client->UserAgent = std::move(userAgent);
  return client;
}

// The choice has to agree with limitFor, which supplies the limit named in a time-out error.
const HTTPClient& Client::clientFor(std::string_view method, std::string_view path) const {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return m_http;
  if (longCall(method, path)) return m_long;
  return m_once;
}

HTTPHeaders Client::headersFor(std::string_view contentType) const {
  HTTPHeaders headers = {
      {"Accept", "application/json"},
      {"User-Agent", UserAgent},
      {"X-Velx-Edition", std::string(edition::Edition())},
  };
  if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
  if (!Token.empty()) headers.emplace_back("Authorization", "Bearer " + Token);
  return headers;
}

namespace {

// A body cut at the limit is not a broken answer but an oversized one: it says so.
void checkWhole(const HTTPAnswer& answer, std::string_view method, std::string_view path) {
  // Has to run before the body is parsed, or a cut answer would be reported as invalid JSON.
  if (!answer.cut) return;
  throw base::Errorf("%s %s: the answer is too large (more than %d MiB)", method, path,
                     kMaxAnswerBytes >> 20);
}

}  // namespace

// Call this and throwNotJSON only from inside a catch block: both wrap the exception being handled
// as the cause.
void Client::throwUnexpectedShape(std::string_view method, std::string_view path) {
  throw base::Errorf("%s %s: unexpected answer shape: %w", method, path, std::current_exception());
}

void Client::throwNotJSON(std::string_view method, std::string_view path) {
  throw base::Errorf("%s %s: answer is not JSON: %w", method, path, std::current_exception());
}

// A blank body leaves out untouched, so callers pass in an empty RawJSON and read empty bytes as
// no answer. With a null out, status and size are still checked.
void Client::DoInto(std::string_view method, std::string_view path, const Query& query,
                    const std::optional<base::Json>& body, RawJSON* out,
                    const base::Context& ctx) const {
  HTTPRequest request;
  request.method = std::string(method);
  request.url = address(Base, path, query);
  request.maxAnswer = kMaxAnswerBytes;
  if (body) request.body = base::WriteJSON(*body, {.escapeHTML = true});
  request.headers = headersFor(body ? "application/json" : "");
  request.context = ctx;

  // Taken once, before the loop, so the wait reported by a time-out includes the redirects already
  // followed.
  const base::Duration start = elapsedClock();
  HTTPAnswer answer;
  // A read follows redirects within the control plane's own origin (scheme, host and port); one
  // that points anywhere else is refused, so no other host's answer passes for the control
  // plane's. Other requests never follow: their redirect is a refusal (checkStatus).
  const bool follows = method == "GET" || method == "HEAD";
  for (int hops = 0;; ++hops) {
    try {
      answer = clientFor(method, path).Do(request);
    } catch (const TransportTimeout&) {
      throw TimeoutError(request.method, std::string(path), elapsedClock() - start,
                         limitFor(method, path));
    } catch (const TransportFailure&) {
      throw ConnectError(Base, std::current_exception());
    }
    // Hops 0 to 9 may follow, which allows eleven requests in all; the eleventh answer, if again a
    // redirect, leaves the loop and is refused by checkStatus.
    if (!follows || answer.status < 300 || answer.status >= 400 || answer.redirectURL.empty() ||
        hops == kMaxRedirects) {
      break;
    }
    bool sameOrigin = false;
    try {
      // An address that does not parse leaves sameOrigin false and is refused. The check must
      // precede the change of request.url, because the next request carries the same headers, the
      // bearer token among them.
      sameOrigin = originOf(answer.redirectURL) == originOf(request.url);
    } catch (const std::exception&) {
    }
    if (!sameOrigin) {
      throw base::Error(base::Sprintf("the control plane redirected to another host: %s",
                                      answer.redirectURL));
    }
    request.url = answer.redirectURL;
  }

  // Status goes before size, so an oversized error page is still reported by its status.
  checkStatus(answer, path);
  checkWhole(answer, method, path);
  if (out == nullptr || blank(answer.body)) return;
  out->bytes = std::move(answer.body);
}

base::Json Client::Do(std::string_view method, std::string_view path, const Query& query,
                      const std::optional<base::Json>& body) const {
  // Only a GET without a body may be answered from what is kept; everything else goes to the
  // network.
  if (method == "GET" && !body && !OfflineDir.empty() && OfflineKept(path)) {
    return getKept(path, query);
  }
  RawJSON raw;
  DoInto(method, path, query, body, &raw);
  return decode(method, path, raw);
}

base::Json Client::decode(std::string_view method, std::string_view path, const RawJSON& raw) {
  // No body becomes a JSON null, not an error.
  if (raw.bytes.empty()) return nullptr;
  try {
    return base::ParseJSON(raw.bytes);
  } catch (const std::exception&) {
    throwNotJSON(method, path);
  }
}

std::string Client::DoText(std::string_view method, std::string_view path, const Query& query,
                           const std::optional<base::Json>& body) const {
  std::string text;
  if (method == "GET" && !body && !OfflineDir.empty() && OfflineKept(path)) {
    // A kept answer may come from its file, marked as such: it is a value already.
    text = base::WriteJSON(getKept(path, query));
  } else {
    RawJSON raw;
    DoInto(method, path, query, body, &raw);
    if (raw.bytes.empty()) return "";
    try {
      text = base::RewriteJSON(raw.bytes);
    } catch (const std::exception&) {
      throwNotJSON(method, path);
    }
  }
  // A JSON null and an empty body thus give the same result, an empty string.
  if (text == "null") text.clear();
  return text;
}

base::Json Client::Get(std::string_view path, const Query& query) const {
  return Do("GET", path, query);
}

// The reader sees the raw bytes first; when it returns true the result is nullopt, and when it
// returns false the same bytes are parsed into a value. A kept answer bypasses the reader, so
// callers must handle a value in either case.
std::optional<base::Json> Client::GetReading(
    std::string_view path, const std::function<bool(std::string_view answer)>& read) const {
  if (!OfflineDir.empty() && OfflineKept(path)) return getKept(path, {});
  RawJSON raw;
  DoInto("GET", path, {}, std::nullopt, &raw);
  if (!raw.bytes.empty() && read(raw.bytes)) return std::nullopt;
  return decode("GET", path, raw);
}

// This overload never uses kept answers, even with an offline folder set.
base::Json Client::Get(std::string_view path, const Query& query,
                       const base::Context& ctx) const {
  RawJSON raw;
  DoInto("GET", path, query, std::nullopt, &raw, ctx);
  return decode("GET", path, raw);
}

base::Json Client::Post(std::string_view path, const std::optional<base::Json>& body) const {
  // Without a body an empty object is sent, so a POST made here always carries JSON.
  return Do("POST", path, {}, body ? *body : base::Json::object());
}

base::Json Client::Delete(std::string_view path) const { return Do("DELETE", path); }

// The stream is borrowed and must stay valid until this returns. It is sent once: a redirect is
// not followed but ends as a refusal in checkStatus.
base::Json Client::Upload(std::string_view path, std::istream& reader, std::int64_t size) const {
  HTTPRequest request;
  request.method = "POST";
  request.url = address(Base, path, {});
  request.maxAnswer = kMaxAnswerBytes;
  request.headers = headersFor("application/octet-stream");
  request.stream = &reader;
  request.streamSize = size;

  // No time limit: the control plane is silent while it verifies a large bundle. Keep-alive
  // probes still end the upload when the peer has gone.
  HTTPSettings settings = transport(m_tls, false, base::Duration::zero());
  settings.tcpKeepAliveIdle = kUploadKeepAliveIdle;
  // With no overall limit, this is what ends an upload that stops moving, and why a time-out below
  // is reported as a stall.
  settings.stallTimeout = UploadStall;
  const HTTPClient client(settings);
  HTTPAnswer answer;
  try {
    answer = client.Do(request);
  } catch (const TransportTimeout&) {
    throw base::Error(base::Sprintf("POST %s: the upload stalled: no byte moved for %s", path,
                                    base::FormatDuration(UploadStall)));
  } catch (const TransportFailure&) {
    throw ConnectError(Base, std::current_exception());
  }

  checkStatus(answer, path);
  checkWhole(answer, "POST", path);
  if (blank(answer.body)) return nullptr;
  try {
    return base::ParseJSON(answer.body);
  } catch (const std::exception&) {
    throwNotJSON("POST", path);
  }
}

}  // namespace velx::api
