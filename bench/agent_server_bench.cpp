// Round trips through the agent's real socket server with agent.version, a local method with
// next to no work of its own: one connection with one request in flight, and 16 connections with
// 16 requests in flight each. Beside them the same clients run against a plain line-echo server
// on a Unix socket, the ceiling of any server on this machine in the same run. The two
// "BesideEcho" runs alternate the agent and the echo server in each iteration: "ratio" is the
// agent's rate over echo's (targets: at least 0.7 for 1 x 1 and 0.25 for 16 x 16), and
// "agent_threads" the most threads the agent's server had while it was driven (the process's
// threads less those it had before and the clients'; target: about the cores). The last run
// sends a million requests and reports how much the process's resident memory grew over them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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

// The threads of this process now.
long threadCount() {
  long threads = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atol(line + 8);
    }
    std::fclose(f);
  }
  return threads;
}

// The most threads of this process while fn runs, sampled every half millisecond.
long peakThreadsDuring(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), threadCount());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  fn();
  done = true;
  sampler.join();
  return peak.load() - 1;  // less the sampler
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// connections x inFlight against the agent and then the echo server, in each iteration.
void besideEcho(benchmark::State& state, int connections, int inFlight, long perConnection) {
  const std::string& agent = served().socket();
  const std::string& echo = echoed().socket();
  runConnections(connections, inFlight, perConnection, agent);  // warm: the agent's tasks exist
  double ours = 0, peer = 0;
  long threads = 0;
  for (auto _ : state) {
    // Echo's threads of the last iteration end once their connections close.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long before = threadCount();
    auto start = std::chrono::steady_clock::now();
    const long peak = peakThreadsDuring([&] { runConnections(connections, inFlight, perConnection, agent); });
    const double took = seconds(std::chrono::steady_clock::now() - start);
    threads = std::max(threads, peak - before - connections);
    state.SetIterationTime(took);
    ours += took;
    start = std::chrono::steady_clock::now();
    runConnections(connections, inFlight, perConnection, echo);
    peer += seconds(std::chrono::steady_clock::now() - start);
  }
  state.counters["ratio"] = peer / ours;
  state.counters["agent_threads"] = static_cast<double>(threads);
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  state.SetItemsProcessed(state.iterations() * connections * perConnection);
}

void BM_OneByOneBesideEcho(benchmark::State& state) { besideEcho(state, 1, 1, 5000); }
BENCHMARK(BM_OneByOneBesideEcho)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SixteenBySixteenBesideEcho(benchmark::State& state) { besideEcho(state, 16, 16, 4000); }
BENCHMARK(BM_SixteenBySixteenBesideEcho)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
