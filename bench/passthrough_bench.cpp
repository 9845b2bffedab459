// Peak memory of one pass-through GET whose answer is a large JSON list of small numbers (the
// shape that costs a decoded value the most per byte): the agent serves its real socket, a
// client reads the reply and lets it go as it comes, and the growth of the process's peak
// resident memory over the call is reported beside the answer's size. The control plane runs in
// a child process, so its own copies of the answer stay out of the figures.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/core/agent.h"
#include "base/context.h"
#include "platform/net.h"
#include "support/fake_control_plane.h"

namespace {

using namespace velx;

constexpr std::size_t kAnswerBytes = 60'000'000;

class savedSignIn : public agent::TokenStore {
 public:
  explicit savedSignIn(std::string api) : m_api(std::move(api)) {}
  void Clear() override {}
  agent::SavedToken Load() override { return {"tok", 1, "a@example.com", "t", false, m_api, "", ""}; }
  void Save(const agent::SavedToken&) override {}

 private:
  std::string m_api;
};

std::string g_api;  // the child's control plane

// The process's resident memory now and at its peak, in KiB (VmRSS, VmHWM).
long statusKiB(const char* key) {
  long value = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, key, n) == 0) value = std::atol(line + n + 1);
    }
    std::fclose(f);
  }
  return value;
}

// Lets the peak start again from the memory resident now.
void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

void BM_LargePassThroughAnswerPeakRSS(benchmark::State& state) {
  char templ[] = "/tmp/velx-bench-XXXXXX";
  const std::string dir = ::mkdtemp(templ);
  const std::string socket = dir + "/a.sock";
  ::setenv("VELX_AGENT_SOCKET", socket.c_str(), 1);
  ::setenv("VELLUMIX_DATA_DIR", dir.c_str(), 1);
  auto a = agent::New(std::make_shared<savedSignIn>(g_api), agent::Logger(), agent::Options{});
  a->Restore();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving([&a, ctx = ctx, &socket] { a->Serve(ctx, socket); });
  platform::Fd conn;
  while (!conn) {
    try {
      conn = platform::UnixConnect(socket, std::chrono::seconds(2));
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"history.show","params":{"volume_id":1}})"
      "\n";
  long growth = 0, replyBytes = 0;
  for (auto _ : state) {
    const long before = statusKiB("VmRSS:");
    resetPeak();
    if (::send(conn.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) std::abort();
    char buf[1 << 16];
    replyBytes = 0;
    for (;;) {
      ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) std::abort();
      replyBytes += n;
      if (buf[n - 1] == '\n') break;
    }
    growth = statusKiB("VmHWM:") - before;
  }
  state.counters["answer_MB"] = static_cast<double>(kAnswerBytes) / 1e6;
  state.counters["reply_MB"] = static_cast<double>(replyBytes) / 1e6;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(growth) * 1024 / 1e6;
  state.counters["growth_per_answer_byte"] =
      static_cast<double>(growth) * 1024 / static_cast<double>(kAnswerBytes);

  conn.reset();
  cancel();
  serving.join();
  a.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LargePassThroughAnswerPeakRSS)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The control plane of the run: answers every history GET with the large list until killed.
[[noreturn]] void serveControlPlane(int report) {
  std::string body = "[";
  for (std::size_t i = 0; body.size() < kAnswerBytes - 2; ++i) {
    if (i > 0) body += ',';
    body += static_cast<char>('0' + i % 10);
  }
  body += ']';
  testing::FakeControlPlane cp;
  cp.Route("GET", "/v1/volumes/*/history", testing::Reply{200, std::move(body), {}, {}});
  const std::string base = cp.Base() + "\n";
  if (::write(report, base.data(), base.size()) < 0) std::_Exit(1);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ready[0]);
    serveControlPlane(ready[1]);
  }
  ::close(ready[1]);
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') g_api += c;
  ::close(ready[0]);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
