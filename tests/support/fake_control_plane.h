// An HTTP(S) server on 127.0.0.1 that answers what each test scripts and records every request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velx::testing {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// What a route answers. A body without a Content-Type header is sent as application/json.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before answering
  // Sent in place of body and never copied: for answers of hundreds of megabytes.
  std::shared_ptr<const std::string> largeBody{};
  // largeBody goes out in pieces of chunkSize, each after chunkDelay (a body that trickles).
  std::size_t chunkSize = std::size_t{1} << 20;
  std::chrono::milliseconds chunkDelay{0};
  // largeBody: the connection closes after this many bytes, the rest of the declared length
  // unsent (a transfer that breaks off).
  std::size_t dropAfter = SIZE_MAX;
  // Set: at dropAfter the connection first stays silent, sending nothing, until this is true (a
  // peer that stalls).
  std::shared_ptr<const std::atomic<bool>> silentUntil{};
  // largeBody goes out in chunked encoding, with no Content-Length.
  bool chunked = false;
};

inline Reply JsonReply(int status, const nlohmann::json& body) {
  return Reply{status, body.dump(), {}, {}};
}

struct RecordedRequest {
  std::string method;
  std::string path;                               // decoded by the server
  std::string target;                             // exactly as the client sent it, query included
  std::multimap<std::string, std::string> query;  // decoded
  HeaderMap headers;
  std::string body;
  // The body's size; for a route of CountBody the only trace of the body that is kept.
  std::uint64_t bodyBytes = 0;
  std::string remoteAddr;
  int remotePort = 0;

  // The first value, or "" when absent.
  std::string Header(std::string_view name) const;
  std::string Query(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return headers.count(name) > 0; }
  // The body parsed as JSON; a parse failure throws.
  nlohmann::json Json() const;
};

using RouteHandler = std::function<Reply(const RecordedRequest&)>;

// Whether a request path matches a route pattern: segment by segment, where a "*" segment matches
// any one non-empty segment and a final "**" matches whatever is left (possibly nothing).
bool PathMatches(std::string_view pattern, std::string_view path);

class FakeControlPlane {
 public:
  enum class Scheme { kHttp, kHttps };

  // Listens on 127.0.0.1 and a free port before returning; HTTPS serves TestCA::Shared()'s
  // server certificate.
  explicit FakeControlPlane(Scheme scheme = Scheme::kHttp);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a final slash.
  std::string Base() const;
  int Port() const;

  // Answers requests of a method ("*" for any) whose path matches pattern (see PathMatches; the
  // raw path as sent is tried first, then the decoded one). The latest route that matches wins,
  // so a test can replace an answer. A request that no route models fails the running test (from
  // the server's thread: expect it with EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS) and is answered
  // with status 599. A handler that throws fails the test too and answers 500.
  void Route(std::string method, std::string pattern, Reply reply);
  void Route(std::string method, std::string pattern, RouteHandler handler);
  void ClearRoutes();
  // Answers POSTs to exactly path with reply, reading the body as it arrives and keeping only
  // its size (bodyBytes; body stays empty): for uploads too large to hold. It takes precedence
  // over Route for that path. Call it before the requests it answers are sent.
  void CountBody(const std::string& path, Reply reply);

  // Every request received so far, in arrival order (a copy; safe while the server runs).
  std::vector<RecordedRequest> Requests() const;
  // Those whose method and path match, as for routes.
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view pattern) const;
  void ClearRequests();
  // Waits until at least count requests have arrived, or the time runs out; says which.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // TCP connections accepted so far; a client that keeps its connection alive adds one.
  std::size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace velx::testing
