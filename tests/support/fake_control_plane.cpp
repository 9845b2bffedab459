/*
 * Runs an httplib server on a background thread and answers requests from a scripted route list.
 * Apart from the paths given to CountBody, requests fall through to the 404 error handler, which
 * passes them to Handle: it records the request, picks a route and lets Respond build the answer.
 * The test's thread and the server's workers share the routes and records under one mutex, and a
 * condition variable wakes WaitForRequests after a new record. The constructor returns once the
 * server runs; the destructor must stop it and join its thread before the shared state goes away.
 */
#include "support/fake_control_plane.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/strings.h"
#include "support/test_ca.h"

namespace velx::testing {

namespace {

// Maps ASCII letters and nothing else, so the order of header names does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Drops one leading slash, then cuts at every other one and keeps empty segments: "/a/b/" gives
// "a", "b" and "", while "" and "/" both give one empty segment. A trailing slash therefore counts
// in a match. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool MethodMatches(std::string_view pattern, std::string_view method) {
  return pattern == "*" || pattern == method;
}

// Counts accepted connections: the server hands each accepted socket to its task queue once.
class CountingQueue : public httplib::TaskQueue {
 public:
  // A worker stays with its connection until that closes, so idle kept-alive connections and
  // delayed answers take up these threads too. The counter is a reference into Impl, which must
  // outlive the queue.
  explicit CountingQueue(std::atomic<std::size_t>& count) : m_pool(32), m_count(count) {}
  void enqueue(std::function<void()> fn) override {
    // Counted before the handover, so a request that has been recorded has its connection in the
    // count already.
    ++m_count;
    m_pool.enqueue(std::move(fn));
  }
  void shutdown() override { m_pool.shutdown(); }

 private:
  httplib::ThreadPool m_pool;
  std::atomic<std::size_t>& m_count;
};

// Headers that the server adds to requests itself.
bool IsServerHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

// Compares lower-cased text, which makes "Content-Type" and "content-type" the same key. As the
// type is transparent, find() takes a string_view without building a string.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

std::string RecordedRequest::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::string RecordedRequest::Query(std::string_view name) const {
  // The query map has the default comparison, which cannot look up a string_view, hence the copy.
  // Unlike header names, query names are case-sensitive.
  auto it = query.find(std::string(name));
  return it == query.end() ? "" : it->second;
}

// An empty body throws too, and so does the record of a CountBody route, whose body is left empty.
nlohmann::json RecordedRequest::Json() const { return nlohmann::json::parse(body); }

bool PathMatches(std::string_view pattern, std::string_view path) {
  auto want = Segments(pattern);
  auto got = Segments(path);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "**" && i + 1 == want.size()) return true;
    if (i >= got.size()) return false;
    if (want[i] == "*" ? got[i].empty() : want[i] != got[i]) return false;
  }
  // Every pattern segment has matched by now; the path may still be longer, as "/v1/a" is for the
  // pattern "/v1".
  return want.size() == got.size();
}

// The mutex guards routes and requests. The scheme, server and port are set before the listening
// thread starts and are read without it.
struct FakeControlPlane::Impl {
  struct RouteEntry {
    std::string method;
    std::string pattern;
    Reply reply;
    RouteHandler handler;
  };

  Scheme scheme = Scheme::kHttp;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::atomic<std::size_t> connections{0};

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<RouteEntry> routes;
  std::vector<RecordedRequest> requests;

  static bool Matches(std::string_view method, std::string_view pattern, const RecordedRequest& r) {
    if (!MethodMatches(method, r.method)) return false;
    std::string_view raw = r.target;
    raw = raw.substr(0, raw.find('?'));
    return PathMatches(pattern, raw) || PathMatches(pattern, r.path);
  }

  RecordedRequest Record(const httplib::Request& req) const {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    rec.query.insert(req.params.begin(), req.params.end());
    for (const auto& [k, v] : req.headers)
      if (!IsServerHeader(k)) rec.headers.emplace(k, v);
    rec.body = req.body;
    // In a CountBody route the body has not been stored, so that caller overwrites this size with
    // its own count.
    rec.bodyBytes = req.body.size();
    rec.remoteAddr = req.remote_addr;
    rec.remotePort = req.remote_port;
    return rec;
  }

  void Keep(const RecordedRequest& rec) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(rec);
    }
    arrived.notify_all();
  }

  // Runs on a worker thread. The request is recorded before any delay or handler, so
  // WaitForRequests can return while the answer is still on its way.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = Record(req);
    // Answers go out exactly as scripted: httplib would otherwise cut a body down to the
    // request's Range itself. The request object is the server's own, not a constant.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::optional<RouteEntry> route;
    {
      std::lock_guard lock(mutex);
      requests.push_back(rec);
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (Matches(it->method, it->pattern, rec)) {
          // A copy, so that the handler runs without the lock: it may call Route or Requests
          // itself, and ClearRoutes cannot pull the route away from under it.
          route = *it;
          break;
        }
      }
    }
    arrived.notify_all();

    if (!route) {
      ADD_FAILURE() << "FakeControlPlane: no route models " << rec.method << " " << rec.path
                    << (rec.target != rec.path ? " (sent as " + rec.target + ")" : "");
      res.status = 599;
      res.set_content("no route models this request", "text/plain");
      return;
    }

    Reply reply;
    if (route->handler) {
      // Caught here so that the exception shows up as a test failure that names the request.
      try {
        reply = route->handler(rec);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "FakeControlPlane: the handler of " << rec.method << " " << rec.path
                      << " threw: " << e.what();
        reply = Reply{500, "handler failed", {{"Content-Type", "text/plain"}}, {}};
      }
    } else {
      reply = route->reply;
    }
    Respond(reply, res);
  }

  static void Respond(const Reply& reply, httplib::Response& res) {
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    std::optional<std::string> contentType;
    for (const auto& [k, v] : reply.headers) {
      // Held back because httplib's content setters take the type as an argument; setting it here
      // as well would send it twice. If it is given more than once, the last one counts.
      if (base::EqualFold(k, "Content-Type"))
        contentType = v;
      else
        res.set_header(k, v);
    }
    // chunkDelay, dropAfter and silentUntil have no effect on a chunked answer.
    if (reply.largeBody && reply.chunked) {
      // httplib calls the provider after Respond has returned, with an offset that grows by what
      // was written. The captured shared_ptr keeps the body alive until then.
      res.set_chunked_content_provider(
          contentType.value_or("application/octet-stream"),
          [body = reply.largeBody, chunk = reply.chunkSize](std::size_t offset,
                                                             httplib::DataSink& sink) {
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            return sink.write(body->data() + offset, std::min(chunk, body->size() - offset));
          });
      return;
    }
    if (reply.largeBody) {
      // Declares the full size even when dropAfter cuts the body short. With 10 bytes, chunkSize 4
      // and dropAfter 6, the calls write 4 bytes, then 2, and the call at offset 6 ends the
      // transfer.
      res.set_content_provider(reply.largeBody->size(),
                               contentType.value_or("application/octet-stream"),
                               [body = reply.largeBody, chunk = reply.chunkSize,
                                delay = reply.chunkDelay, drop = reply.dropAfter,
                                silent = reply.silentUntil](std::size_t offset, std::size_t length,
                                                            httplib::DataSink& sink) {
                                 if (offset >= drop) {
                                   // Holds this worker until the test sets the flag. The
                                   // destructor waits for the workers, so the flag has to be true
                                   // before the server is destroyed.
                                   while (silent && !*silent) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   }
                                   // Returning false makes httplib give up the transfer and close
                                   // the connection.
                                   return false;
                                 }
                                 if (delay.count() > 0) std::this_thread::sleep_for(delay);
                                 return sink.write(body->data() + offset,
                                                   std::min({length, chunk, drop - offset}));
                               });
      return;
    }
    if (!reply.body.empty() || contentType)
      res.set_content(reply.body, contentType.value_or("application/json"));
  }
};

FakeControlPlane::FakeControlPlane(Scheme scheme) : m_impl(std::make_unique<Impl>()) {
  Impl& impl = *m_impl;
  impl.scheme = scheme;
  if (scheme == Scheme::kHttps) {
    const TestCA& ca = TestCA::Shared();
    impl.server =
        std::make_unique<httplib::SSLServer>(ca.serverFile().c_str(), ca.serverKeyFile().c_str());
  } else {
    impl.server = std::make_unique<httplib::Server>();
  }
  // An HTTPS server is not valid when its certificate or key cannot be loaded.
  if (!impl.server->is_valid()) throw std::runtime_error("FakeControlPlane: server not valid");

  // httplib owns the queue it gets here and deletes it. Capturing impl by reference is fine
  // because the unique_ptr keeps it at one address.
  impl.server->new_task_queue = [&impl] { return new CountingQueue(impl.connections); };
  impl.server->set_keep_alive_timeout(2);
  // Answer at once (no Nagle delay against the client's delayed acknowledgement) and keep a
  // connection open for many requests, as a real control plane does.
  impl.server->set_tcp_nodelay(true);
  impl.server->set_keep_alive_max_count(1000);
  // No route table of the server's own: every request reaches the 404 error handler with its
  // body read, and is answered there, so patterns never go through std::regex.
  impl.server->set_error_handler(httplib::Server::HandlerWithResponse(
      [&impl](const httplib::Request& req, httplib::Response& res) {
        // Errors that the server finds itself, such as a malformed request with status 400, keep
        // its own answer and are not recorded.
        if (res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
        impl.Handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));

  impl.port = impl.server->bind_to_any_port("127.0.0.1");
  // Thrown before the thread exists, so nothing has to be joined.
  if (impl.port <= 0) throw std::runtime_error("FakeControlPlane: cannot bind 127.0.0.1");
  // The socket listens from here on; the thread only starts accepting.
  impl.thread = std::thread([&impl] { impl.server->listen_after_bind(); });
  // stop() is ignored until the server runs, so wait for that before anyone may stop it.
  while (!impl.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind return. The join must come before m_impl is freed, as the thread
// and its workers use it.
FakeControlPlane::~FakeControlPlane() {
  m_impl->server->stop();
  if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::string FakeControlPlane::Base() const {
  return std::string(m_impl->scheme == Scheme::kHttps ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(m_impl->port);
}

int FakeControlPlane::Port() const { return m_impl->port; }

void FakeControlPlane::Route(std::string method, std::string pattern, Reply reply) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->routes.push_back({std::move(method), std::move(pattern), std::move(reply), nullptr});
}

void FakeControlPlane::Route(std::string method, std::string pattern, RouteHandler handler) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->routes.push_back({std::move(method), std::move(pattern), {}, std::move(handler)});
}

void FakeControlPlane::CountBody(const std::string& path, Reply reply) {
  // A literal path as the server's pattern: every character that means something there is
  // escaped.
  std::string pattern;
  // httplib reads the path as a regular expression, so "/a.b" is registered as "/a\.b" and does
  // not match "/axb".
  for (char ch : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) pattern += '\\';
    pattern += ch;
  }
  Impl& impl = *m_impl;
  // A handler with a content reader is called before the body is read. It goes into the server's
  // own table, which our mutex does not guard, and captures reply by value because it outlives
  // this call.
  impl.server->Post(pattern, [&impl, reply](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& read) {
    std::uint64_t bytes = 0;
    read([&bytes](const char*, std::size_t length) {
      bytes += length;
      return true;
    });
    RecordedRequest rec = impl.Record(req);
    rec.bodyBytes = bytes;
    // Recorded after the body has been read, so a waiter never sees a partial size.
    impl.Keep(rec);
    Impl::Respond(reply, res);
  });
}

// CountBody's paths stay in force, as they live in the server and not in this list.
void FakeControlPlane::ClearRoutes() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->routes.clear();
}

std::vector<RecordedRequest> FakeControlPlane::Requests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->requests;
}

std::vector<RecordedRequest> FakeControlPlane::Requests(std::string_view method,
                                                        std::string_view pattern) const {
  std::lock_guard lock(m_impl->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : m_impl->requests)
    if (Impl::Matches(method, pattern, r)) out.push_back(r);
  return out;
}

void FakeControlPlane::ClearRequests() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->requests.clear();
}

// Counts the records held now, so ClearRequests starts the count afresh. Requests that are already
// there make it return true at once.
bool FakeControlPlane::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->arrived.wait_for(lock, timeout, [&] { return m_impl->requests.size() >= count; });
}

std::size_t FakeControlPlane::Connections() const { return m_impl->connections.load(); }

}  // namespace velx::testing
