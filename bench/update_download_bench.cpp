// update.download of a 256 MiB package from the local fake, through the built self-hosted agent
// running as a process of its own, beside its peer on the command line: `curl -s -o FILE URL`
// followed by `sha256sum FILE`. Each iteration times both; the benchmark's time is the agent's,
// "peer_ms" the peer's and "ratio" the agent's over the peer's (the target is at most 1.2).
// "rss_growth_MiB" is the agent's peak resident memory over the run less its resident memory
// before the first download (the target is below 16).
//
//   build/bench/bench/update_download_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/constants.h"
#include "platform/fd.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/fake_control_plane.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velx::testing::FakeControlPlane;
using velx::testing::Reply;
using steady = std::chrono::steady_clock;

constexpr std::size_t kPackageBytes = std::size_t{256} << 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "update_download_bench: %s\n", why.c_str());
  std::exit(1);
}

std::shared_ptr<const std::string> makePackage() {
  auto pkg = std::make_shared<std::string>(kPackageBytes, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= pkg->size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(pkg->data() + i, &v, 8);
  }
  return pkg;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return velx::base::Sprintf(
      "%x", std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A kilobyte figure of /proc/<pid>/status ("VmRSS", "VmHWM").
long statusKiB(pid_t pid, const std::string& key) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) die("cannot read the agent's status");
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, (key + ":").c_str(), key.size() + 1) == 0) {
      value = std::atol(line + key.size() + 1);
    }
  }
  std::fclose(f);
  return value;
}

// The fake serving the feed and the package, and the agent serving its socket, for the run.
class bench {
 public:
  bench() {
    char templ[] = "/tmp/velx-update-bench-XXXXXX";
    if (!::mkdtemp(templ)) die("mkdtemp");
    m_dir = templ;
    m_package = makePackage();
    m_server.Route("GET", "/dl/desktop/windows/latest/latest.json",
                   velx::testing::JsonReply(
                       200, {{"version", "9.9.9"},
                             {"files",
                              {{std::string(velx::platform::PlatformText()),
                                {{"url", packageURL()}, {"sha256", sha256Hex(*m_package)}}}}}}));
    Reply pkg;
    pkg.headers = {{"Content-Type", "application/octet-stream"}};
    pkg.largeBody = m_package;
    m_server.Route("GET", "/pkg/Vellumix.msi", pkg);
    startAgent();
  }

  ~bench() {
    ::kill(m_agent, SIGTERM);
    ::waitpid(m_agent, nullptr, 0);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  std::string packageURL() const { return m_server.Base() + "/pkg/Vellumix.msi"; }
  pid_t agentPid() const { return m_agent; }
  const fs::path& dir() const { return m_dir; }

  // One update.download; its answer's bytes must be the package's.
  void download() {
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"update.download","params":{}})"
                                "\n";
    velx::platform::Fd fd = velx::platform::UnixConnect(socket(), std::chrono::seconds(5));
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      die("cannot send to the agent");
    }
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) die("the agent closed the connection");
      line.append(buf, static_cast<std::size_t>(n));
    }
    const velx::base::Json reply = velx::base::ParseJSON(line.substr(0, line.find('\n')));
    if (velx::base::JsonInt(reply["result"], "bytes") != static_cast<std::int64_t>(kPackageBytes)) {
      die("update.download answered " + line);
    }
  }

 private:
  fs::path socket() const { return m_dir / "a.sock"; }

  void startAgent() {
    const std::string program = VELX_BENCH_AGENT;
    std::vector<std::string> env = {
        "HOME=" + (m_dir / "home").string(),
        "XDG_CACHE_HOME=" + (m_dir / "cache").string(),
        "VELLUMIX_DATA_DIR=" + (m_dir / "data").string(),
        "VELLUMIX_CONFIG_DIR=" + (m_dir / "state").string(),
        "VELX_AGENT_SOCKET=" + socket().string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (m_dir / "no-bus").string(),
        "PATH=/usr/bin:/bin",
    };
    std::vector<std::string> args = {program, "--api", m_server.Base()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&m_agent, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      die("cannot start " + program);
    }
    const auto until = steady::now() + std::chrono::seconds(20);
    while (steady::now() < until) {
      try {
        velx::platform::UnixConnect(socket(), std::chrono::milliseconds(100));
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    die("the agent did not serve its socket");
  }

  fs::path m_dir;
  std::shared_ptr<const std::string> m_package;
  FakeControlPlane m_server;
  pid_t m_agent = -1;
};

bench& served() {
  static bench b;
  return b;
}

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// curl -s -o FILE URL, then sha256sum FILE.
double peerSeconds() {
  const std::string file = (served().dir() / "peer.msi").string();
  const auto start = steady::now();
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"curl", "-s", "-o", file, served().packageURL()},
        std::vector<std::string>{"sha256sum", file}}) {
    velx::platform::ProcessOptions o;
    o.argv = argv;
    if (!velx::platform::RunProcess(velx::base::Context(), o).Ok()) die(argv[0] + " failed");
  }
  const double took = seconds(steady::now() - start);
  fs::remove(file);
  return took;
}

void BM_UpdateDownloadBesideCurlAndSha256sum(benchmark::State& state) {
  bench& b = served();
  const long rssBefore = statusKiB(b.agentPid(), "VmRSS");
  double agentTotal = 0, peerTotal = 0;
  for (auto _ : state) {
    const auto start = steady::now();
    b.download();
    const double agent = seconds(steady::now() - start);
    state.SetIterationTime(agent);
    agentTotal += agent;
    peerTotal += peerSeconds();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["peer_ms"] = peerTotal / n * 1000;
  state.counters["ratio"] = agentTotal / peerTotal;
  state.counters["rss_growth_MiB"] =
      static_cast<double>(statusKiB(b.agentPid(), "VmHWM") - rssBefore) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_UpdateDownloadBesideCurlAndSha256sum)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
