// Round trips through the agent's real socket server with agent.version, a local method with
// next to no work of its own: one connection with one request in flight, and 16 connections with
// 16 requests in flight each. Beside them the same clients run against a plain line-echo server
// on a Unix socket, the ceiling of any server on this machine in the same run. The last run
// sends a million requests and reports how much the process's resident memory grew over them.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/core/agent.h"
#include "base/context.h"
#include "platform/net.h"

namespace {

using namespace velx;

class nothingSaved : public agent::TokenStore {
 public:
  void Clear() override {}
  agent::SavedToken Load() override { return {}; }
  void Save(const agent::SavedToken&) override {}
};

// A connection to the socket at path; -1 when none can be made.
int tryDial(const std::string& path) {
  try {
    return platform::UnixConnect(path, std::chrono::seconds(2)).release();
  } catch (const std::exception&) {
    return -1;
  }
}

bool accepts(const std::string& path) {
  int fd = tryDial(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int dial(const std::string& path) {
  int fd = tryDial(path);
  if (fd < 0) std::abort();
  return fd;
}

// One agent serving a socket in a temporary folder for the whole run.
class servedAgent {
 public:
  servedAgent() {
    char templ[] = "/tmp/velx-bench-XXXXXX";
    m_dir = ::mkdtemp(templ);
    m_socket = m_dir + "/a.sock";
    ::setenv("VELX_AGENT_SOCKET", m_socket.c_str(), 1);
    m_agent = agent::New(std::make_shared<nothingSaved>(), agent::Logger(), agent::Options{});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    m_stop = cancel;
    m_thread = std::thread([this, ctx = ctx] { m_agent->Serve(ctx, m_socket); });
    // The socket's file comes before the agent listens on it: wait for a connection to succeed.
    while (!accepts(m_socket)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~servedAgent() {
    m_stop();
    m_thread.join();
    m_agent.reset();
    std::filesystem::remove_all(m_dir);
  }
  const std::string& socket() const { return m_socket; }

 private:
  std::string m_dir, m_socket;
  std::unique_ptr<agent::Agent> m_agent;
  base::Canceller m_stop;
  std::thread m_thread;
};

servedAgent& served() {
  static servedAgent a;
  return a;
}

// A line-echo server in the plainest form: a thread per connection that reads what comes and
// writes back every whole line at once.
class echoServer {
 public:
  echoServer() {
    char templ[] = "/tmp/velx-bench-XXXXXX";
    m_dir = ::mkdtemp(templ);
    m_socket = m_dir + "/echo.sock";
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_socket.c_str(), m_socket.size() + 1);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, SOMAXCONN) != 0) {
      std::abort();
    }
    std::thread([fd = m_listener] {
      for (;;) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) return;
        std::thread(echo, conn).detach();
      }
    }).detach();
  }
  const std::string& socket() const { return m_socket; }

 private:
  static void echo(int fd) {
    std::string pending;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t end = pending.rfind('\n');
      if (end == std::string::npos) continue;
      if (::send(fd, pending.data(), end + 1, MSG_NOSIGNAL) != static_cast<ssize_t>(end + 1)) break;
      pending.erase(0, end + 1);
    }
    ::close(fd);
  }

  std::string m_dir, m_socket;
  int m_listener = -1;
};

echoServer& echoed() {
  static echoServer e;
  return e;
}

const std::string kRequest = R"({"jsonrpc":"2.0","id":1,"method":"agent.version"})"
                             "\n";

// Replies received by every connection of the run so far.
std::atomic<long> answered{0};

// Sends `total` requests on one connection, keeping `inFlight` of them unanswered at a time.
void drive(const std::string& socket, int inFlight, long total) {
  int fd = dial(socket);
  long sent = 0, got = 0;
  auto sendSome = [&](long n) {
    std::string data;
    for (long i = 0; i < n; ++i) data += kRequest;
    for (std::size_t off = 0; off < data.size();) {
      ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) std::abort();
      off += static_cast<std::size_t>(w);
    }
    sent += n;
  };
  sendSome(std::min<long>(inFlight, total));
  char buf[65536];
  while (got < total) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) std::abort();
    long lines = 0;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    got += lines;
    answered += lines;
    long more = std::min(lines, total - sent);
    if (more > 0) sendSome(more);
  }
  ::close(fd);
}

void runConnections(int connections, int inFlight, long perConnection,
                    const std::string& socket = served().socket()) {
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] { drive(socket, inFlight, perConnection); });
  }
  for (auto& t : clients) t.join();
}

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_OneConnectionOneInFlight(benchmark::State& state) {
  constexpr long kPerIteration = 1000;
  for (auto _ : state) runConnections(1, 1, kPerIteration);
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(BM_OneConnectionOneInFlight)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EchoServerOneConnectionOneInFlight(benchmark::State& state) {
  constexpr long kPerIteration = 1000;
  for (auto _ : state) runConnections(1, 1, kPerIteration, echoed().socket());
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(BM_EchoServerOneConnectionOneInFlight)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixteenConnectionsSixteenInFlight(benchmark::State& state) {
  constexpr long kPerConnection = 2000;
  for (auto _ : state) runConnections(16, 16, kPerConnection);
  state.SetItemsProcessed(state.iterations() * 16 * kPerConnection);
}
BENCHMARK(BM_SixteenConnectionsSixteenInFlight)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EchoServerSixteenConnectionsSixteenInFlight(benchmark::State& state) {
  constexpr long kPerConnection = 2000;
  for (auto _ : state) runConnections(16, 16, kPerConnection, echoed().socket());
  state.SetItemsProcessed(state.iterations() * 16 * kPerConnection);
}
BENCHMARK(BM_EchoServerSixteenConnectionsSixteenInFlight)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A million requests over the same 16 connections, 16 in flight on each. Resident memory is
// taken once the first 100,000 are answered (buffers, tasks and rings at their working size) and
// again at the end; the two should be about the same.
void BM_MillionRequestsMemory(benchmark::State& state) {
  constexpr long kPerConnection = 1'000'000 / 16;
  long warm = 0;
  for (auto _ : state) {
    answered = 0;
    std::thread clients([] { runConnections(16, 16, kPerConnection); });
    while (answered.load() < 100'000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    warm = residentKiB();
    clients.join();
  }
  state.SetItemsProcessed(state.iterations() * 16 * kPerConnection);
  state.counters["rss_at_100k_KiB"] = static_cast<double>(warm);
  state.counters["rss_growth_KiB"] = static_cast<double>(residentKiB() - warm);
}
BENCHMARK(BM_MillionRequestsMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
