/*
 * Drives HTTPClient against local servers and checks what goes over the wire, what comes back and
 * which error type a failure gets. The usual test registers routes, builds settings, sends
 * requests with Do and then compares the answer with the server's own record, so both ends are
 * seen. Connection reuse is read from two counters together: connections the server accepted and
 * connections the client still holds idle. A route has to be registered before the request that
 * needs it. Tests of time limits pair a server delay with a client limit, and the gap between the
 * two numbers is what keeps them steady on a slow machine.
 */
#include "api/http.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/errors.h"
#include "replies.h"
#include "stalling_server.h"
#include "support/fake_control_plane.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velx::api {
namespace {

using std::chrono::milliseconds;
using testing::answer;
using testing::FakeControlPlane;
using testing::Reply;

// Stream, sink, context and limits keep the defaults of HTTPRequest; a test that needs one sets it
// on the returned value before calling Do.
HTTPRequest request(std::string method, std::string url, std::optional<std::string> body = {},
                    HTTPHeaders headers = {}) {
  HTTPRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

HTTPRequest get(std::string url) { return request("GET", std::move(url)); }

Reply ok() { return answer(200, "{}"); }

// The timeout is always assigned, so a call without one sets zero instead of keeping whatever
// HTTPSettings starts with. Tests that want its own defaults, such as those for the pool, build an
// HTTPSettings directly.
HTTPSettings settings(bool keepAlive = true, milliseconds timeout = {}) {
  HTTPSettings s;
  s.keepAlive = keepAlive;
  s.timeout = timeout;
  return s;
}

HTTPSettings withTLS(TLSSettings tls) {
  HTTPSettings s;
  s.tls = std::move(tls);
  return s;
}

// Blocks route handlers until `count` requests wait in them at once, so a test holds that many
// connections open together.
class Gate {
 public:
  explicit Gate(int count) : m_left(count) {}
  void Arrive() {
    std::unique_lock lock(m_mutex);
    // With a count of 4, the first three arrivals leave 3, 2 and 1 and wait; the fourth reaches 0
    // and wakes them all. Later arrivals take the count below zero and pass straight through,
    // hence the comparison with <= rather than ==.
    if (--m_left <= 0) m_open.notify_all();
    // Waiting releases the mutex, without which no other handler could arrive. The predicate
    // absorbs spurious wake-ups, and the ten seconds turn a missing request into a wrong
    // connection count instead of a test that hangs.
    m_open.wait_for(lock, std::chrono::seconds(10), [&] { return m_left <= 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_open;
  // Arrivals still needed before the gate opens; read and written only under m_mutex once the gate
  // is in use.
  int m_left;
};

TEST(HTTPClientTest, KeepAliveReusesOneConnectionAcrossThreads) {
  FakeControlPlane server;
  server.Route("GET", "/v1/ping", ok());
  HTTPClient client(settings());
  EXPECT_EQ(client.Do(get(server.Base() + "/v1/ping")).status, 200);
  // Each thread is joined before the next one starts, so the requests never overlap and one
  // connection is enough. Connections kept per thread would raise the server's count to 3.
  std::thread([&] { EXPECT_EQ(client.Do(get(server.Base() + "/v1/ping")).status, 200); }).join();
  std::thread([&] { EXPECT_EQ(client.Do(get(server.Base() + "/v1/ping")).status, 200); }).join();
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(client.IdleConnections(), 1u);
}

TEST(HTTPClientTest, WithoutKeepAliveEveryRequestOpensItsOwnConnection) {
  FakeControlPlane server;
  server.Route("*", "/v1/x", ok());
  HTTPClient client(settings(false));
  for (const char* method : {"POST", "GET", "DELETE"}) {
    client.Do(request(method, server.Base() + "/v1/x"));
  }
  EXPECT_EQ(server.Connections(), 3u);
  EXPECT_EQ(client.IdleConnections(), 0u);
}

TEST(HTTPClientTest, IdleConnectionsStayWithinTheirLimits) {
  FakeControlPlane a;
  FakeControlPlane b;
  // Each gate's count must equal the number of threads later sent to that server; with fewer
  // threads the handlers would sit out the full ten seconds.
  Gate gateA(4);
  Gate gateB(2);
  // No answer leaves before all four requests have arrived, so no thread can pick up a connection
  // that another has finished with, and four must be opened.
  a.Route("GET", "/held", [&](const testing::RecordedRequest&) {
    gateA.Arrive();
    return ok();
  });
  b.Route("GET", "/held", [&](const testing::RecordedRequest&) {
    gateB.Arrive();
    return ok();
  });
  a.Route("GET", "/v1/x", ok());
  HTTPSettings limits;
  limits.pool.maxIdle = 3;
  limits.pool.maxIdlePerHost = 2;
  HTTPClient client(limits);
  auto together = [&](const FakeControlPlane& server, int count) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      // The captured references stay valid because all the threads are joined before the lambda
      // returns.
      threads.emplace_back([&] { client.Do(get(server.Base() + "/held")); });
    }
    for (auto& t : threads) t.join();
  };

  // Four connections to one host at once: two of them stay idle afterwards.
  together(a, 4);
  EXPECT_EQ(a.Connections(), 4u);
  // maxIdlePerHost is 2, so two of the four connections are closed on their return although
  // maxIdle would have allowed a third.
  EXPECT_EQ(client.IdleConnections(), 2u);

  // Two more to another host: one too many in all, so the oldest idle one is closed and the
  // first host's other one is still there for reuse.
  together(b, 2);
  EXPECT_EQ(client.IdleConnections(), 3u);
  // The return to the first host proves which connection was dropped: had both of its idle ones
  // been closed, this request would open a fifth.
  client.Do(get(a.Base() + "/v1/x"));
  EXPECT_EQ(a.Connections(), 4u);
}

TEST(HTTPClientTest, IdleConnectionsAreClosedWhenTheirTimeRunsOut) {
  FakeControlPlane server;
  server.Route("GET", "/v1/x", ok());
  HTTPSettings shortIdle;
  shortIdle.pool.idleTimeout = milliseconds(20);
  HTTPClient client(shortIdle);
  client.Do(get(server.Base() + "/v1/x"));
  // Idle connections are closed in the background some time after their 20 ms, so the count is
  // polled. The loop normally ends within a few rounds; the deadline only bounds a run in which
  // nothing is ever closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client.IdleConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(client.IdleConnections(), 0u);
  client.Do(get(server.Base() + "/v1/x"));
  // The first connection is gone, so the second request had to open another. Reuse would leave the
  // count at 1.
  EXPECT_EQ(server.Connections(), 2u);
}

// A client's end does not wait for its reaper, which may then be closing connections whose
// time ran out while the client closes the others: each is closed once, and the reaper touches
// nothing of the client once it has gone (the sanitizers watch both).
TEST(HTTPClientTest, AClientEndsWithoutWaitingForItsReaper) {
  FakeControlPlane server;
  server.Route("GET", "/v1/x", ok());
  HTTPSettings shortIdle;
  shortIdle.pool.idleTimeout = milliseconds(1);
  for (int i = 0; i < 40; ++i) {
    // Declared inside the loop so that each round also destroys its client, which is the moment
    // under test.
    HTTPClient client(shortIdle);
    client.Do(get(server.Base() + "/v1/x"));
    // Odd rounds wait as long as the idle time, so the client ends just as its connection expires;
    // even rounds end it at once, usually before that. Both orders of closing get exercised.
    if (i % 2 == 1) std::this_thread::sleep_for(milliseconds(1));
  }
  // Gives reapers that outlived their clients time to finish while the test is still running and
  // the sanitizers can see what they touch.
  std::this_thread::sleep_for(milliseconds(20));
  // One connection for each of the 40 clients, since separate clients share no pool.
  EXPECT_EQ(server.Connections(), 40u);
}

TEST(HTTPClientTest, RequestShapeOnTheWire) {
  FakeControlPlane server;
  server.Route("*", "/v1/**", ok());
  HTTPClient client(settings(false));

  // Without a body the POST must still declare a length of 0, and it must not claim a content
  // type.
  client.Do(request("POST", server.Base() + "/v1/empty"));
  client.Do(request("DELETE", server.Base() + "/v1/with-body", R"({"a":1})",
                    {{"Content-Type", "application/json"}}));
  std::istringstream stream("0123456789");
  HTTPRequest upload = request("POST", server.Base() + "/v1/stream");
  // The request holds only a pointer to the stream, so the stream has to stay alive until Do
  // returns.
  upload.stream = &stream;
  upload.streamSize = 10;
  client.Do(upload);
  // The dot segments must arrive as written. A client that tidied the path would ask for /v1/b/c,
  // a different resource to a server that compares paths literally.
  client.Do(get(server.Base() + "/v1/a/../b/./c"));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  EXPECT_EQ(requests[0].Header("Content-Length"), "0");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, R"({"a":1})");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].body, "0123456789");
  EXPECT_EQ(requests[2].target, "/v1/stream");
  EXPECT_EQ(requests[3].target, "/v1/a/../b/./c");
  // An Expect header would ask the server for an interim go-ahead before the body is sent, which
  // can cost an extra wait; none of the four shapes may carry it.
  for (const auto& r : requests) EXPECT_FALSE(r.HasHeader("Expect")) << r.target;
}

TEST(HTTPClientTest, AHeaderValueWithALineBreakIsRefusedBeforeSending) {
  FakeControlPlane server;
  HTTPClient client(settings(false));
  // Both CRLF and a bare LF are tried, since some servers accept either as the end of a header
  // line and would then read the rest of the value as a header of its own.
  for (const std::string value : {"abc\r\nX-Injected: 1", "abc\nX-Injected: 1"}) {
    try {
      client.Do(request("GET", server.Base() + "/v1/account", std::nullopt,
                        {{"Authorization", "Bearer " + value}}));
      ADD_FAILURE() << "sent a header holding a line break";
    } catch (const base::Error& e) {
      // The whole message is compared, which also fixes that it names the header but never repeats
      // its value, here a bearer token.
      EXPECT_STREQ(e.what(), "the Authorization header of the request holds a line break");
    }
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HTTPClientTest, AStreamShorterThanDeclaredIsATransportFailure) {
  FakeControlPlane server;
  server.Route("POST", "/v1/stream", ok());
  HTTPClient client(settings(false));
  std::istringstream stream("short");
  HTTPRequest upload = request("POST", server.Base() + "/v1/stream");
  upload.stream = &stream;
  // The stream holds 5 bytes, so 95 of those promised never come and the request cannot be
  // completed; this must surface as an error even though the route would answer 200.
  upload.streamSize = 100;
  EXPECT_THROW(client.Do(upload), TransportFailure);
}

TEST(HTTPClientTest, AnswerIsCutAtItsLimit) {
  FakeControlPlane server;
  server.Route("GET", "/big",
               answer(200, std::string(100000, 'x'), {{"Content-Type", "text/plain"}}));
  HTTPClient client(settings());
  HTTPRequest request = get(server.Base() + "/big");
  request.maxAnswer = 1000;
  HTTPAnswer answer = client.Do(request);
  EXPECT_EQ(answer.status, 200);
  // Reaching the limit is not a failure: Do returns normally with the first 1000 bytes, and the
  // flag is the caller's only sign here that the rest is missing.
  EXPECT_TRUE(answer.cut);
  EXPECT_EQ(answer.body, std::string(1000, 'x'));

  // The limit now equals the body's size exactly. Nothing is lost, so the flag must stay off: it
  // marks dropped bytes, not a limit that was reached.
  request.maxAnswer = 100000;
  answer = client.Do(request);
  EXPECT_FALSE(answer.cut);
  EXPECT_EQ(answer.body.size(), 100000u);
}

TEST(HTTPClientTest, ABodySinkTakesTheBodyAsItArrivesAndMayStopIt) {
  FakeControlPlane server;
  std::string big(3'000'000, 'x');
  // Puts a varying letter at every 4096th byte, 'a' at 0, 'o' at 4096 (4096 % 26 is 14) and 'c' at
  // 8192, so chunks that are lost, repeated or swapped are likely to show in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  server.Route("GET", "/big", answer(200, big, {{"Content-Type", "text/plain"}}));
  server.Route("GET", "/gone", answer(404, "not here", {{"Content-Type", "text/plain"}}));
  HTTPClient client(settings(false));

  struct Case {
    const char* name;
    std::string path;
    // Copied into maxAnswer; 0 sets no limit, as the first case shows by receiving all 3,000,000
    // bytes.
    std::size_t limit;
    std::size_t stopAfter;  // the sink says stop once it holds this many bytes; 0: never
    long status;
    // Not looked at when the sink stops the transfer, because the size of the chunks that arrive
    // by then is not fixed.
    std::string want;
    bool cut, stopped;
  };
  const Case cases[] = {
      {"whole", "/big", 0, 0, 200, big, false, false},
      {"cut at the limit", "/big", 100'000, 0, 200, big.substr(0, 100'000), true, false},
      {"stopped by the sink", "/big", 0, 1, 200, "", false, true},
      {"another status", "/gone", 0, 0, 404, "not here", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest r = get(server.Base() + c.path);
    r.maxAnswer = c.limit;
    std::string got;
    long status = 0;
    // The sink gets the status along with each chunk, so it can tell an error page from the
    // content it wants. It writes to locals by reference, which is sound because it runs only
    // during Do.
    r.bodySink = [&](long s, std::string_view chunk) {
      status = s;
      got += chunk;
      return c.stopAfter == 0 || got.size() < c.stopAfter;
    };
    HTTPAnswer a = client.Do(r);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(status, c.status);
    // With a sink set, the answer's own body stays empty, for the 404 as well: whoever sets a sink
    // must take error texts from it too.
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.cut, c.cut);
    EXPECT_EQ(a.stopped, c.stopped);
    if (c.stopped) {
      EXPECT_GT(got.size(), 0u);
      // The sink says stop at the first non-empty chunk. Something must have arrived, but well
      // short of all of it, or the stop had no effect.
      EXPECT_LT(got.size(), big.size());
    } else {
      // Compared inside EXPECT_TRUE so that a mismatch prints only the size, not two strings of up
      // to 3 MB.
      EXPECT_TRUE(got == c.want) << got.size();
    }
  }
}

TEST(HTTPClientTest, FailuresAreClassified) {
  // A time limit that runs out before the headers is a time-out.
  FakeControlPlane slow;
  slow.Route("GET", "/slow", answer(200, "{}", {}, milliseconds(700)));
  // 200 ms against a delay of 700 ms. The same client is used again below, where its limit runs
  // out during the body instead.
  HTTPClient limited(settings(true, milliseconds(200)));
  try {
    limited.Do(get(slow.Base() + "/slow"));
    ADD_FAILURE() << "no failure";
  } catch (const TransportTimeout& e) {
    EXPECT_EQ(e.method(), "GET");
    EXPECT_EQ(e.url(), slow.Base() + "/slow");
  }

  // One that runs out while the body is read is a read failure.
  testing::StallingServer stalling;
  EXPECT_THROW(limited.Do(get(stalling.Base() + "/v1/x")), ReadFailure);

  // A refused connection is neither.
  int port = 0;
  {
    // Starting and ending a server yields a port that was free a moment ago and on which nothing
    // listens any more, so the connection is refused.
    FakeControlPlane gone;
    port = gone.Port();
  }
  HTTPClient client(settings());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/x";
  try {
    client.Do(get(url));
    ADD_FAILURE() << "no failure";
  } catch (const TransportTimeout&) {
    ADD_FAILURE() << "a refused connection reported as a time-out";
  } catch (const TransportFailure& e) {
    // Only the start of the message is fixed, the method and the quoted address; the reason behind
    // it is left open.
    EXPECT_TRUE(std::string(e.what()).starts_with("GET \"" + url + "\": ")) << e.what();
  }
}

TEST(HTTPClientTest, RedirectsAreFollowedForGetAndHeadOnly) {
  FakeControlPlane server;
  FakeControlPlane other;
  server.Route("*", "/from", answer(302, "", {{"Location", "/to"}}));
  server.Route("*", "/to", answer(200, R"({"here":true})"));
  server.Route("GET", "/away", answer(302, "", {{"Location", other.Base() + "/to"}}));
  server.Route("GET", "/loop", answer(302, "", {{"Location", "/loop"}}));
  other.Route("GET", "/to", ok());
  HTTPClient client(settings());
  const HTTPHeaders auth = {{"Authorization", "Bearer secret"}};

  HTTPAnswer answer = client.Do(request("GET", server.Base() + "/from", {}, auth));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"here":true})");
  // The redirect stays on the same origin, so the token goes along.
  EXPECT_EQ(server.Requests("GET", "/to").at(0).Header("Authorization"), "Bearer secret");

  answer = client.Do(request("POST", server.Base() + "/from", "{}", auth));
  EXPECT_EQ(answer.status, 302);
  // The relative Location "/to" is resolved against the request's address, so callers get a full
  // URL they can use directly. The POST itself is not repeated, and the 302 is returned as an
  // ordinary answer.
  EXPECT_EQ(answer.redirectURL, server.Base() + "/to");
  EXPECT_TRUE(server.Requests("POST", "/to").empty());

  // Another port is another origin: the token stays behind.
  answer = client.Do(request("GET", server.Base() + "/away", {}, auth));
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(other.Requests("GET", "/to").at(0).HasHeader("Authorization"));

  EXPECT_THROW(client.Do(get(server.Base() + "/loop")), TransportFailure);
  // The first request plus ten followed redirects make 11; the redirect in the eleventh answer
  // exceeds the limit and becomes the failure.
  EXPECT_EQ(server.Requests("GET", "/loop").size(), 11u);
}

TEST(HTTPClientTest, ARedirectIsTheAnswerWhenFollowingIsOff) {
  FakeControlPlane server;
  server.Route("GET", "/from", answer(307, "", {{"Location", "/to"}}));
  server.Route("GET", "/to", ok());
  HTTPSettings s = settings(false);
  s.followRedirects = false;
  const HTTPAnswer answer = HTTPClient(s).Do(get(server.Base() + "/from"));
  EXPECT_EQ(answer.status, 307);
  EXPECT_EQ(answer.redirectURL, server.Base() + "/to");
  EXPECT_TRUE(server.Requests("GET", "/to").empty());
}

TEST(HTTPClientTest, HTTPSRedirectsOnlyRefusesARedirectToHTTP) {
  FakeControlPlane server;
  server.Route("GET", "/from", answer(302, "", {{"Location", "/to"}}));
  server.Route("GET", "/to", ok());
  HTTPSettings s = settings(false);
  // Restricts redirects only: the first request goes out over plain http and is answered, and the
  // refusal comes when its Location is examined. httpsOnly, tested further down, refuses the first
  // request as well.
  s.httpsRedirectsOnly = true;
  try {
    HTTPClient(s).Do(get(server.Base() + "/from"));
    ADD_FAILURE() << "no failure";
  } catch (const TransportFailure& e) {
    EXPECT_EQ(e.what(), "GET \"" + server.Base() + "/from\": redirected to " + server.Base() +
                            "/to, which is not https");
  }
  EXPECT_TRUE(server.Requests("GET", "/to").empty());
  // The same redirect succeeds under default settings, so the failure above comes from the option
  // and not from the route.
  EXPECT_EQ(HTTPClient(settings(false)).Do(get(server.Base() + "/from")).status, 200);
}

TEST(HTTPClientTest, TheHeaderLimitEndsOnlyALateAnswer) {
  FakeControlPlane server;
  server.Route("GET", "/late", Reply{200, "late", {}, milliseconds(600)});
  Reply trickle{200, "", {{"Content-Type", "application/octet-stream"}}};
  trickle.largeBody = std::make_shared<const std::string>(4000, 'x');
  trickle.chunkSize = 1000;
  trickle.chunkDelay = milliseconds(100);  // 400 ms for the body in all
  server.Route("GET", "/trickle", trickle);
  HTTPSettings s = settings(false);
  // The late answer takes 600 ms to begin and exceeds this. The trickled body needs about four
  // times the limit, yet passes, because the clock stops once the headers are in.
  s.headerTimeout = milliseconds(100);
  HTTPClient client(s);
  EXPECT_THROW(client.Do(get(server.Base() + "/late")), TransportTimeout);
  const HTTPAnswer answer = client.Do(get(server.Base() + "/trickle"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, std::string(4000, 'x'));
}

// A body that stops coming ends the request after the idle limit, keeping what came; one that
// trickles more often than that is read to its end.
TEST(HTTPClientTest, TheIdleLimitEndsOnlyAStalledBody) {
  FakeControlPlane server;
  // Shared between the test and the server's reply, so the flag lives as long as either still uses
  // it. Setting it at the end of the stall releases the silent connection.
  auto stallsEnd = std::make_shared<std::atomic<bool>>(false);
  Reply stalled{200, "", {{"Content-Type", "application/octet-stream"}}};
  stalled.largeBody = std::make_shared<const std::string>(4000, 'x');
  // 1000 of the 4000 bytes are sent before the server falls silent, which leaves a body that has
  // begun but never finishes.
  stalled.dropAfter = 1000;
  stalled.silentUntil = stallsEnd;
  server.Route("GET", "/stalled", stalled);
  Reply trickle{200, "", {{"Content-Type", "application/octet-stream"}}};
  trickle.largeBody = std::make_shared<const std::string>(4000, 'x');
  trickle.chunkSize = 1000;
  trickle.chunkDelay = milliseconds(50);
  server.Route("GET", "/trickle", trickle);
  HTTPClient client(settings(false));
  HTTPRequest request = get(server.Base() + "/stalled");
  request.idleTimeout = milliseconds(300);
  std::size_t got = 0;
  request.bodySink = [&](long, std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  try {
    client.Do(request);
    ADD_FAILURE() << "no failure";
  } catch (const ReadFailure& e) {
    EXPECT_EQ(e.what(), "reading the answer to GET \"" + server.Base() + "/stalled\": no data for 300ms");
  }
  // The bytes that came before the stall reached the sink although Do threw, so a caller could
  // keep them.
  EXPECT_EQ(got, 1000u);
  *stallsEnd = true;
  // Replaces the whole request, sink included, so this time the body is collected in the answer.
  request = get(server.Base() + "/trickle");
  // Chunks come 50 ms apart, far inside this limit; the wide margin keeps a busy machine from
  // looking like a stall.
  request.idleTimeout = milliseconds(2000);
  EXPECT_EQ(client.Do(request).body, std::string(4000, 'x'));
}

TEST(HTTPClientTest, TellsTheFinalAddress) {
  FakeControlPlane server;
  server.Route("GET", "/from", answer(302, "", {{"Location", "/to"}}));
  server.Route("GET", "/to", ok());
  HTTPClient client(settings(false));
  EXPECT_EQ(client.Do(get(server.Base() + "/from")).finalURL, server.Base() + "/to");
  // The field is filled without a redirect too, and then holds the address that was asked for.
  EXPECT_EQ(client.Do(get(server.Base() + "/to")).finalURL, server.Base() + "/to");
}

TEST(HTTPClientTest, AnHTTPSOnlyClientRefusesHTTPAlsoOnRedirects) {
  FakeControlPlane plain;
  FakeControlPlane server(FakeControlPlane::Scheme::kHttps);
  plain.Route("GET", "/to", ok());
  server.Route("GET", "/from", answer(302, "", {{"Location", plain.Base() + "/to"}}));
  HTTPSettings s = settings(false);
  // The client must trust the test server's certificate, or the handshake would fail first and the
  // redirect would never be seen.
  s.tls.extraRoots = CertPool::FromPEM(testing::TestCA::Shared().caPem());
  s.httpsOnly = true;
  HTTPClient client(s);
  try {
    client.Do(get(server.Base() + "/from"));
    ADD_FAILURE() << "no failure";
  } catch (const TransportFailure& e) {
    EXPECT_EQ(e.what(), "GET \"" + server.Base() + "/from\": redirected to " + plain.Base() +
                            "/to, which is not https");
  }
  EXPECT_THROW(client.Do(get(plain.Base() + "/to")), TransportFailure);
  // Covers both attempts: neither the redirect nor the direct request got as far as the plain
  // server.
  EXPECT_TRUE(plain.Requests().empty());
}

TEST(HTTPClientTest, LoopbackAddresses) {
  // The whole 127.x.x.x range counts, as do localhost in any letter case and the IPv6 loopback;
  // scheme, port and user information make no difference.
  for (const char* url : {"http://127.0.0.1:8/x", "https://127.9.0.1", "http://LocalHost:80/",
                          "http://[::1]:9/", "http://u:p@127.0.0.1/"}) {
    EXPECT_TRUE(LoopbackURL(url)) << url;
  }
  for (const char* url : {"http://128.0.0.1/", "http://localhost.example/", "http://[::2]/",
                          "http://127.0.0.1@example.com/", "example.com"}) {
    EXPECT_FALSE(LoopbackURL(url)) << url;
  }
}

TEST(HTTPClientTest, ProxiesComeFromTheEnvironmentButNotForThisComputer) {
  // The proxy's address is known only once it listens; its threads read no environment.
  testing::ScopedEnv env;
  FakeControlPlane proxy;
  // Both spellings of the exemption list are cleared, since a value inherited from the machine
  // could send the first request around the proxy.
  env.Set("http_proxy", proxy.Base()).Unset("no_proxy").Unset("NO_PROXY");
  proxy.Route("GET", "**", ok());
  FakeControlPlane direct;
  direct.Route("GET", "/v1/x", ok());
  HTTPClient client(settings());

  EXPECT_EQ(client.Do(get("http://api.vellumix.example/v1/x")).status, 200);
  auto viaProxy = proxy.Requests();
  ASSERT_EQ(viaProxy.size(), 1u);
  // A proxy is sent the full URL as its target, where an origin server gets only the path. The
  // host name need not resolve, because the proxy answers for it.
  EXPECT_EQ(viaProxy[0].target, "http://api.vellumix.example/v1/x");

  EXPECT_EQ(client.Do(get(direct.Base() + "/v1/x")).status, 200);
  EXPECT_EQ(direct.Requests().size(), 1u);
  // Still 1: the request to the local server went straight there although http_proxy was set.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(HTTPClientTest, NoProxyGoesDirectWhateverTheEnvironmentSays) {
  testing::ScopedEnv env;
  FakeControlPlane proxy;
  env.Set("https_proxy", proxy.Base()).Set("http_proxy", proxy.Base()).Unset("no_proxy");
  env.Unset("NO_PROXY");
  HTTPSettings s = settings();
  s.noProxy = true;
  HTTPClient client(s);
  // A name that no resolver knows: through the proxy it would be answered (with a failure).
  EXPECT_THROW(client.Do(get("http://no-such-host.invalid/v1/x")), TransportFailure);
  EXPECT_TRUE(proxy.Requests().empty());
}

// The request's context ends the transfer with the context's own error, whether it is
// cancelled while the answer is awaited, its deadline passes first, or it had ended already.
TEST(HTTPClientTest, TheRequestContextEndsTheTransferWithItsOwnError) {
  FakeControlPlane server;
  Reply slow = ok();
  // The server's 5 s and the client's 20 s both lie beyond the 3 s bound checked below, so only
  // the context can have ended a transfer that passes.
  slow.delay = std::chrono::seconds(5);
  server.Route("GET", "/slow", slow);
  HTTPClient client(settings(false, std::chrono::seconds(20)));

  struct Case {
    const char* name;
    // A function rather than a ready context, so that a deadline starts counting when its case
    // runs and not when the table is built.
    std::function<base::CancelContext()> make;
    bool cancelSoon;
    const base::Sentinel* want;
    std::size_t requests;  // that reach the server
  };
  const Case cases[] = {
      {"cancelled", [] { return base::WithCancel({}); }, true, &base::kContextCanceled, 1},
      {"deadline", [] { return base::WithTimeout({}, milliseconds(300)); }, false,
       &base::kContextDeadlineExceeded, 1},
      {"ended before",
       [] {
         auto c = base::WithCancel({});
         c.cancel();
         return c;
       },
       false, &base::kContextCanceled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is emptied for each case, so the count at the end belongs to that case alone.
    server.ClearRequests();
    auto [ctx, cancel] = c.make();
    HTTPRequest r = get(server.Base() + "/slow");
    r.context = ctx;
    // Declared outside the branch because a jthread joins when it is destroyed: inside, the cancel
    // would be over before Do began. Here it runs during the transfer and is joined at the end of
    // the round.
    std::jthread canceller;
    if (c.cancelSoon) {
      canceller = std::jthread([cancel = cancel] {
        std::this_thread::sleep_for(milliseconds(300));
        cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    try {
      client.Do(r);
      ADD_FAILURE() << "no failure";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, *c.want)) << e.what();
      // The context's error must not arrive wrapped in a TransportFailure, so callers can tell
      // their own cancellation from network trouble.
      EXPECT_EQ(base::As<TransportFailure>(e), nullptr);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // A context that ended beforehand gives 0: Do must look at it before sending anything.
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
}

// Gives each test its own HTTPS server with one route, so the tests differ only in the TLS
// settings of their client.
class HTTPSClientTest : public ::testing::Test {
 protected:
  HTTPSClientTest() : server(FakeControlPlane::Scheme::kHttps) {
    server.Route("GET", "/v1/x", ok());
  }
  FakeControlPlane server;
};

TEST_F(HTTPSClientTest, ExtraRootIsTrustedBesideTheSystemRoots) {
  auto roots = CertPool::FromPEM(testing::TestCA::Shared().caPem());
  ASSERT_EQ(roots->size(), 1u);
  // The second member turns verification off; it stays false here, so the 200 depends on the extra
  // root.
  HTTPClient client(withTLS({roots, false}));
  EXPECT_EQ(client.Do(get(server.Base() + "/v1/x")).status, 200);
}

TEST_F(HTTPSClientTest, AnUntrustedCertificateIsRecognisable) {
  // Another certificate as the extra root does not make the server's trusted.
  HTTPClient client(withTLS({CertPool::FromPEM(testing::TestCA::Shared().leafPem()), false}));
  try {
    client.Do(get(server.Base() + "/v1/x"));
    ADD_FAILURE() << "no failure";
  } catch (const TransportFailure& e) {
    // The certificate error is looked up through the caught failure, so code that handles only
    // TransportFailure still works and code that cares can ask for the detail.
    const auto* cert = base::As<CertificateFailure>(e);
    ASSERT_NE(cert, nullptr) << e.what();
    EXPECT_TRUE(cert->UnknownAuthority());
    EXPECT_TRUE(std::string(e.what()).find("failed to verify certificate: ") != std::string::npos);
  }
}

TEST_F(HTTPSClientTest, VerificationOffAcceptsAnyCertificate) {
  // No root is supplied at all, which shows that the pointer may be null and that the certificate
  // is accepted only because verification is off.
  HTTPClient client(withTLS({nullptr, true}));
  EXPECT_EQ(client.Do(get(server.Base() + "/v1/x")).status, 200);
}

TEST(CertPoolTest, TakesEveryCertificateBlockAndNothingElse) {
  const auto& ca = testing::TestCA::Shared();
  // Three CERTIFICATE blocks among loose text and a private key. Only the CA's and the leaf's
  // count, giving 2; the last block is well formed as PEM but is skipped without an error.
  const std::string text =
      "junk before\n" + ca.caPem() + ca.serverKeyPem() + "\nbetween\n" + ca.leafPem() +
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(CertPool::FromPEM(text)->size(), 2u);
  // Input without a certificate yields an empty pool rather than a null pointer or an exception,
  // so a caller who needs at least one has to check size().
  EXPECT_EQ(CertPool::FromPEM("")->size(), 0u);
  EXPECT_EQ(CertPool::FromPEM(ca.serverKeyPem())->size(), 0u);
}

}  // namespace
}  // namespace velx::api
