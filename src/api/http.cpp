#include "api/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "api/curl_api.h"
#include "base/duration.h"
#include "base/memory.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"

namespace velx::api {

namespace {

constexpr long kMaxRedirects = 10;

bool hasHeader(const HTTPHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::EqualFold(h.first, name); });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "scheme://authority" in lower case: the key under which idle connections wait.
std::string originOf(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string origin(url.substr(0, end));
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

// The host of an address and "host:port", the scheme's port when none is written.
struct hostAndPort {
  std::string host, both;
};
hostAndPort hostPort(const std::string& url) {
  try {
    const base::URL u = base::ParseURL(url);
    std::string port = u.Port();
    if (port.empty()) port = u.Scheme == "http" ? "80" : "443";
    return {u.Hostname(), u.Hostname() + ":" + port};
  } catch (const std::exception&) {
    return {url, url};
  }
}

// What the operating system said, in lower case as the rest of a sentence ("connection
// refused").
std::string osReason(long err) {
  std::string text = err != 0 ? std::strerror(static_cast<int>(err)) : "no reason given";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A failure of the transfer in the program's own words, for the kinds a user meets; the
// library's own text only for the rare others.
std::string transportReason(const CurlFunctions& curl, CURL* h, CURLcode rc, const std::string& url,
                            const std::string& libraryText) {
  long osErr = 0;
  curl.easyGetinfo(h, CURLINFO_OS_ERRNO, &osErr);
  const hostAndPort target = hostPort(url);
  const std::string& where = target.both;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return "cannot connect to " + where + ": " + osReason(osErr);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "cannot find the host " + target.host;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "cannot find the proxy's host";
    case CURLE_SSL_CONNECT_ERROR:
      if (base::Contains(libraryText, "wrong version number") ||
          base::Contains(libraryText, "packet length too long")) {
        return where + " does not speak HTTPS";
      }
      return "the TLS handshake with " + where + " failed";
    case CURLE_GOT_NOTHING:
      return where + " closed the connection without an answer";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "the connection to " + where + " broke: " + osReason(osErr);
    default:
      return libraryText;
  }
}

bool followsRedirects(std::string_view method) { return method == "GET" || method == "HEAD"; }

CURLcode addExtraRoots(CURL*, void* sslctx, void* data) {
  const auto* roots = static_cast<const CertPool*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* cert : roots->certs()) X509_STORE_add_cert(store, cert);
  // A certificate that the system's roots already hold is refused as a duplicate; that is fine.
  ERR_clear_error();
  return CURLE_OK;
}

// One request on one easy handle: what the callbacks fill in.
struct Transfer {
  const HTTPRequest* request = nullptr;
  bool follow = false;
  HTTPAnswer answer;
  long blockStatus = 0;
  bool blockHasLocation = false;
  // The final answer's headers are complete: later failures are failures to read its body.
  bool headersDone = false;
  std::int64_t streamLeft = 0;
  std::size_t bodyBytes = 0;  // of the final answer, kept or given to the sink
  // When the final answer's headers completed or the last byte of its body came.
  std::chrono::steady_clock::time_point lastByte{};
};

// Room for the final answer's body as its Content-Length announces it, so that a large body is
// not copied each time it outgrows its string. Never past the answer's limit (or kMaxReserved
// without one): a length is only what the peer claims. Room not written costs no memory but
// for the part mapped in ahead, at most kMaxPrefaulted, so that an answer claiming a length it
// never sends cannot make a program serving many requests hold each one's whole reserve.
constexpr std::size_t kMaxReserved = std::size_t{64} << 20;
constexpr std::size_t kMaxPrefaulted = std::size_t{8} << 20;
void reserveBody(Transfer& t) {
  const std::string header = t.answer.Header("Content-Length");
  const std::string_view claimed = trimBlanks(header);
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(claimed.data(), claimed.data() + claimed.size(), length);
  if (claimed.empty() || ec != std::errc() || end != claimed.data() + claimed.size()) return;
  const std::size_t limit = t.request->maxAnswer != 0 ? t.request->maxAnswer : kMaxReserved;
  t.answer.body.reserve(std::min(length, limit));
  base::Prefault(t.answer.body.data(), std::min(t.answer.body.capacity(), kMaxPrefaulted));
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->answer.headers.clear();
    t->blockHasLocation = false;
    t->headersDone = false;
    std::size_t sp = line.find(' ');
    t->blockStatus =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  std::string_view text = trimBlanks(line);
  if (text.empty()) {
    const bool informational = t->blockStatus >= 100 && t->blockStatus < 200;
    const bool followed =
        t->follow && t->blockStatus >= 300 && t->blockStatus < 400 && t->blockHasLocation;
    if (!informational && !followed) {
      t->headersDone = true;
      t->lastByte = std::chrono::steady_clock::now();
      if (!t->request->bodySink && t->request->method != "HEAD") reserveBody(*t);
      if (t->request->headersSink &&
          !t->request->headersSink(t->blockStatus, t->answer.headers)) {
        t->answer.stopped = true;
        return 0;
      }
    }
    return n;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trimBlanks(text.substr(0, colon)));
  if (base::EqualFold(name, "Location")) t->blockHasLocation = true;
  t->answer.headers.emplace_back(std::move(name), std::string(trimBlanks(text.substr(colon + 1))));
  return n;
}

// Returning less than was given stops the transfer; Do() tells this from a failure by `cut` and
// `stopped`.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->lastByte = std::chrono::steady_clock::now();
  const std::size_t limit = t->request->maxAnswer;
  std::size_t take = n;
  if (limit != 0 && t->bodyBytes + n > limit) {
    take = limit - t->bodyBytes;
    t->answer.cut = true;
  }
  if (t->request->bodySink) {
    if (!t->request->bodySink(t->blockStatus, std::string_view(data, take))) {
      t->answer.stopped = true;
      return 0;
    }
  } else {
    t->answer.body.append(data, take);
  }
  t->bodyBytes += take;
  return take;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::int64_t want = std::min<std::int64_t>(t->streamLeft, size * count);
  if (want == 0) return 0;
  t->request->stream->read(buffer, want);
  const std::int64_t got = t->request->stream->gcount();
  if (got <= 0) return CURL_READFUNC_ABORT;  // the stream ended before its declared size
  t->streamLeft -= got;
  return static_cast<std::size_t>(got);
}

// The request's time limit: the client's, clipped to what is left before the context's
// deadline (rounded up, so the limit never runs out before the deadline has passed).
std::chrono::milliseconds limitOf(std::chrono::milliseconds clientLimit, const base::Context& ctx) {
  if (!ctx.Deadline()) return clientLimit;
  const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining()),
                             std::chrono::milliseconds(1));
  return clientLimit.count() == 0 ? left : std::min(clientLimit, left);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slistFreeAll(l); }
};

// Runs the transfer set up on h until it ends, or until ctx ends: then it is abandoned with
// CURLE_ABORTED_BY_CALLBACK. The multi handle's poll is woken the moment ctx ends, whatever
// the transfer is waiting for.
// When headerLimit is set and the answer's headers are not complete (t.headersDone) by then, the
// transfer is abandoned and *headersLate set. When idleLimit is set and, after the headers, no
// byte of the body comes for that long (since t.lastByte), it is abandoned and *idle set.
CURLcode perform(const CurlFunctions& curl, CURL* h, CURLM* multi, const base::Context& ctx,
                 std::chrono::milliseconds headerLimit, std::chrono::milliseconds idleLimit,
                 const Transfer& t, bool* headersLate, bool* idle) {
  const bool* headersDone = &t.headersDone;
  const auto headerDeadline = std::chrono::steady_clock::now() + headerLimit;
  if (curl.multiAddHandle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  {
    const base::CancelRegistration wake = ctx.OnCancel([&curl, multi] { curl.multiWakeup(multi); });
    for (bool done = false; !done;) {
      int running = 0;
      if (curl.multiPerform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl.multiInfoRead(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || ctx.Done()) break;
      int wait = 1000;
      if (headerLimit.count() > 0 && !*headersDone) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            headerDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          *headersLate = true;
          break;
        }
        wait = static_cast<int>(std::min<long long>(wait, left.count()));
      }
      if (idleLimit.count() > 0 && *headersDone) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            t.lastByte + idleLimit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          *idle = true;
          break;
        }
        wait = static_cast<int>(std::min<long long>(wait, left.count()));
      }
      // libcurl shortens the wait to its own next timer (time limits, retries).
      curl.multiPoll(multi, nullptr, 0, wait, nullptr);
    }
  }  // no wake-up after this point: the registration is gone
  curl.multiRemoveHandle(multi, h);
  return result;
}

// An easy handle and the multi handle that runs its transfers. The multi handle keeps the
// connection of the last transfer for the next one.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

Handle newHandle(const CurlFunctions& curl, bool keep) {
  Handle h{curl.easyInit(), curl.multiInit()};
  // A pooled handle keeps one connection (its own cache of one).
  if (h.multi != nullptr && keep) curl.multiSetopt(h.multi, CURLMOPT_MAXCONNECTS, 1L);
  return h;
}

void freeHandle(const CurlFunctions& curl, const Handle& h) {
  if (h.multi != nullptr) curl.multiCleanup(h.multi);
  if (h.easy != nullptr) curl.easyCleanup(h.easy);
}

}  // namespace

// ---- certificates ----

std::shared_ptr<const CertPool> CertPool::FromPEM(std::string_view pem) {
  std::shared_ptr<CertPool> pool(new CertPool());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return pool;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio, &name, &header, &der, &len)) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = der;
      if (X509* cert = d2i_X509(nullptr, &p, len)) pool->m_certs.push_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as "no start line"
  return pool;
}

CertPool::~CertPool() {
  for (X509* cert : m_certs) X509_free(cert);
}

// ---- failures ----

TransportFailure::TransportFailure(std::string method, std::string url, const std::string& reason,
                                   std::exception_ptr cause)
    : base::Error(method + " " + base::Quote(url) + ": " + reason, std::move(cause)),
      m_method(std::move(method)),
      m_url(std::move(url)),
      m_reason(reason) {}

CertificateFailure::CertificateFailure(long verifyResult, const std::string& reason)
    : base::Error("failed to verify certificate: " + reason), m_verifyResult(verifyResult) {}

bool CertificateFailure::UnknownAuthority() const noexcept {
  switch (m_verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

ReadFailure::ReadFailure(const std::string& method, const std::string& url,
                         const std::string& reason)
    : base::Error("reading the answer to " + method + " " + base::Quote(url) + ": " + reason) {}

bool LoopbackURL(std::string_view url) {
  const std::string origin = originOf(url);
  std::string_view host = origin;
  if (std::size_t scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
  }
  if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (base::HasPrefix(host, "[::1]")) return true;
  const std::string name(host.substr(0, host.find(':')));
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return base::EqualFold(name, "localhost");
}

std::string HTTPAnswer::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return "";
}

// ---- the idle-connection pool ----

// Every handle keeps the connection of its last request open (a cache of one). Idle handles
// wait here, keyed by the origin they are connected to, so that any thread's next request to
// that origin reuses the connection. libcurl does not support one connection cache used by
// concurrent threads through a share, so the handles themselves are passed around.
struct HTTPClient::Pool {
  explicit Pool(HTTPPoolLimits l) : m_state(std::make_shared<State>(l)) {}

  // The reaper is told to stop, not waited for: on a busy computer a thread just started can
  // wait milliseconds for a core before it sees that, time a short command would spend at its
  // end. It holds the state it shares with the pool, not the pool.
  ~Pool() {
    std::vector<IdleHandle> left;
    {
      std::lock_guard lock(m_state->mu);
      m_state->stop.request_stop();
      left.swap(m_state->idle);
    }
    for (const IdleHandle& h : left) freeHandle(Curl(), h.handle);
  }

  // An idle handle connected to origin, else a new one.
  Handle Take(const std::string& origin) {
    {
      std::lock_guard lock(m_state->mu);
      std::vector<IdleHandle>& idle = m_state->idle;
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin != origin) continue;
        Handle h = it->handle;
        idle.erase(std::next(it).base());
        return h;
      }
    }
    return newHandle(Curl(), true);
  }

  // Keeps h for reuse, unless its origin has its share of idle handles already; the oldest idle
  // handle goes when there are too many in all.
  void Give(Handle h, std::string origin) {
    std::optional<Handle> close;
    State& s = *m_state;
    {
      std::lock_guard lock(s.mu);
      const auto sameOrigin = std::count_if(
          s.idle.begin(), s.idle.end(), [&](const IdleHandle& i) { return i.origin == origin; });
      if (static_cast<std::size_t>(sameOrigin) >= s.limits.maxIdlePerHost) {
        close = h;
      } else {
        s.idle.push_back({h, std::move(origin), std::chrono::steady_clock::now()});
        if (s.idle.size() > s.limits.maxIdle) {
          close = s.idle.front().handle;
          s.idle.erase(s.idle.begin());
        }
        if (!m_reaping) {
          std::thread([state = m_state] { reap(*state); }).detach();
          m_reaping = true;
        }
        // The reaper waits for the oldest handle's time; a newer one never runs out earlier, so
        // it needs waking only when nothing was idle.
        if (s.idle.size() == 1) s.wake.notify_one();
      }
    }
    if (close) freeHandle(Curl(), *close);
  }

  std::size_t Idle() const {
    std::lock_guard lock(m_state->mu);
    return m_state->idle.size();
  }

 private:
  struct IdleHandle {
    Handle handle;
    std::string origin;
    std::chrono::steady_clock::time_point since;
  };

  struct State {
    explicit State(HTTPPoolLimits l) : limits(l) {}
    const HTTPPoolLimits limits;
    // Guards idle; taken alone, never while calling into libcurl.
    std::mutex mu;
    std::condition_variable_any wake;
    std::stop_source stop;         // the pool has ended
    std::vector<IdleHandle> idle;  // oldest first
  };

  // Closes idle connections as their time runs out, until the pool ends.
  static void reap(State& s) {
    const std::stop_token stop = s.stop.get_token();
    std::unique_lock lock(s.mu);
    while (!stop.stop_requested()) {
      if (s.idle.empty()) {
        s.wake.wait(lock, stop, [&] { return !s.idle.empty(); });
        continue;
      }
      const auto due = s.idle.front().since + s.limits.idleTimeout;
      if (s.wake.wait_until(lock, stop, due, [] { return false; })) continue;
      std::vector<Handle> expired;
      const auto now = std::chrono::steady_clock::now();
      while (!s.idle.empty() && s.idle.front().since + s.limits.idleTimeout <= now) {
        expired.push_back(s.idle.front().handle);
        s.idle.erase(s.idle.begin());
      }
      lock.unlock();
      for (const Handle& h : expired) freeHandle(Curl(), h);
      lock.lock();
    }
  }

  const std::shared_ptr<State> m_state;
  bool m_reaping = false;  // the reaper was started, with the first idle handle; under mu
};

// ---- the client ----

// libcurl is loaded by the first request, not here: a client that never sends one costs nothing.
HTTPClient::HTTPClient(HTTPSettings settings) : m_settings(std::move(settings)) {
  if (m_settings.keepAlive) m_pool = std::make_unique<Pool>(m_settings.pool);
}

HTTPClient::~HTTPClient() = default;

std::size_t HTTPClient::IdleConnections() const { return m_pool ? m_pool->Idle() : 0; }

HTTPAnswer HTTPClient::Do(const HTTPRequest& request) const {
  request.context.Check();
  const CurlFunctions& curl = Curl();
  const std::string origin = originOf(request.url);
  const Handle handle = m_pool ? m_pool->Take(origin) : newHandle(curl, false);

  // The handle goes back to the pool (or away) on every path.
  std::string returnOrigin = origin;
  auto release = [&](const Handle* used) {
    if (m_pool && used->easy != nullptr && used->multi != nullptr) {
      m_pool->Give(*used, returnOrigin);
    } else {
      freeHandle(curl, *used);
    }
  };
  std::unique_ptr<const Handle, decltype(release)> guard(&handle, release);
  if (handle.easy == nullptr || handle.multi == nullptr) {
    throw TransportFailure(request.method, request.url, "cannot start a transfer");
  }
  CURL* h = handle.easy;

  Transfer t;
  t.request = &request;
  t.follow = m_settings.followRedirects && followsRedirects(request.method);
  char errbuf[CURL_ERROR_SIZE] = {};

  curl.easyReset(h);
  curl.easySetopt(h, CURLOPT_URL, request.url.c_str());
  curl.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  // Proxies come from the environment, but never for this computer itself.
  if (m_settings.noProxy || LoopbackURL(origin)) curl.easySetopt(h, CURLOPT_PROXY, "");
  curl.easySetopt(h, CURLOPT_PROTOCOLS_STR, m_settings.httpsOnly ? "https" : "http,https");
  curl.easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                  m_settings.httpsRedirectsOnly || m_settings.httpsOnly ? "https" : "http,https");
  curl.easySetopt(h, CURLOPT_PATH_AS_IS, 1L);  // paths go out as the caller wrote them
  curl.easySetopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl.easySetopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl.easySetopt(h, CURLOPT_TIMEOUT_MS,
                  static_cast<long>(limitOf(m_settings.timeout, request.context).count()));
  if (m_settings.tcpKeepAliveIdle.count() > 0) {
    const long idle = static_cast<long>(m_settings.tcpKeepAliveIdle.count());
    curl.easySetopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl.easySetopt(h, CURLOPT_TCP_KEEPIDLE, idle);
    curl.easySetopt(h, CURLOPT_TCP_KEEPINTVL, idle);
  }
  if (m_settings.stallTimeout.count() > 0) {
    curl.easySetopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easySetopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_settings.stallTimeout.count()));
  }
  curl.easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl.easySetopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easySetopt(h, CURLOPT_HEADERDATA, &t);
  curl.easySetopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl.easySetopt(h, CURLOPT_WRITEDATA, &t);

  if (m_settings.tls.insecure) {
    curl.easySetopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl.easySetopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (m_settings.tls.extraRoots && m_settings.tls.extraRoots->size() > 0) {
    curl.easySetopt(h, CURLOPT_SSL_CTX_FUNCTION, addExtraRoots);
    curl.easySetopt(h, CURLOPT_SSL_CTX_DATA, m_settings.tls.extraRoots.get());
  }

  if (m_pool) {
    const auto idleSeconds =
        std::chrono::ceil<std::chrono::seconds>(m_settings.pool.idleTimeout).count();
    curl.easySetopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long>(1, idleSeconds)));
  } else {
    curl.easySetopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl.easySetopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  const bool hasBody = request.body.has_value() || request.stream != nullptr;
  if (request.method == "GET" && !hasBody) {
    curl.easySetopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl.easySetopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hasBody) curl.easySetopt(h, CURLOPT_POST, 1L);
    if (request.method != "POST" || !hasBody) {
      curl.easySetopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  if (request.body) {
    curl.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl.easySetopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.stream) {
    t.streamLeft = request.streamSize;
    curl.easySetopt(h, CURLOPT_READFUNCTION, onRead);
    curl.easySetopt(h, CURLOPT_READDATA, &t);
    curl.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.streamSize));
  } else if (request.method == "POST") {
    curl.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl.easySetopt(h, CURLOPT_POSTFIELDS, "");
  }
  if (t.follow) {
    curl.easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easySetopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  }

  // A line break in a value (a token pasted with its newline, say) would end the header and
  // let the rest of the value stand as headers of its own; refuse it without echoing the value.
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of("\r\n:", 0, 3) != std::string::npos ||
        value.find_first_of("\r\n\0", 0, 3) != std::string::npos) {
      throw base::Error("the " + name + " header of the request holds a line break");
    }
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    list = curl.slistAppend(list, (name + ": " + value).c_str());
  }
  // libcurl would add a form Content-Type to bodies and wait for "100 Continue" on large ones.
  if (!hasHeader(request.headers, "Content-Type")) list = curl.slistAppend(list, "Content-Type:");
  if (!hasHeader(request.headers, "Expect")) list = curl.slistAppend(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headerList(list);
  curl.easySetopt(h, CURLOPT_HTTPHEADER, list);

  bool headersLate = false;
  bool idle = false;
  const CURLcode rc = perform(curl, h, handle.multi, request.context, m_settings.headerTimeout,
                              request.idleTimeout, t, &headersLate, &idle);
  if (headersLate) {
    throw TransportTimeout(request.method, request.url,
                           "no answer within " + base::FormatDuration(m_settings.headerTimeout));
  }
  if (idle) {
    throw ReadFailure(request.method, request.url,
                      "no data for " + base::FormatDuration(request.idleTimeout));
  }

  char* effective = nullptr;
  if (curl.easyGetinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    returnOrigin = originOf(effective);
  }

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.answer.cut || t.answer.stopped))) {
    // Abandoned for the context, or cut short by its deadline: the context's error says why.
    if (request.context.Done()) std::rethrow_exception(request.context.Err());
    const std::string reason = transportReason(
        curl, h, rc, effective ? std::string(effective) : request.url,
        errbuf[0] ? std::string(errbuf) : curl.easyStrerror(rc));
    if (t.headersDone) throw ReadFailure(request.method, request.url, reason);
    // The effective address is the refused target once a redirect was taken.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL &&
        (m_settings.httpsRedirectsOnly || m_settings.httpsOnly) && effective &&
        request.url != effective) {
      throw TransportFailure(request.method, request.url,
                             std::string("redirected to ") + effective + ", which is not https");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw TransportTimeout(request.method, request.url, reason);
    }
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      long verify = 0;
      curl.easyGetinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
      CertificateFailure cert(verify,
                              verify != X509_V_OK ? X509_verify_cert_error_string(verify) : reason);
      const std::string text = cert.what();
      throw TransportFailure(request.method, request.url, text, std::make_exception_ptr(cert));
    }
    throw TransportFailure(request.method, request.url, reason);
  }

  curl.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &t.answer.status);
  t.answer.finalURL = effective ? effective : request.url;
  char* redirect = nullptr;
  if (curl.easyGetinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
    t.answer.redirectURL = redirect;
  }
  return std::move(t.answer);
}

}  // namespace velx::api
