// `velx volume list -o json` of 500 and of 10,000 volumes from the local fake, the built hosted
// program run as a process of its own, beside its peer on the command line: `curl -s` of the same
// GET with the same token. Each iteration times both from start to exit; the benchmark's time is
// velx's, "peer_ms" the peer's and "ratio" velx's over the peer's (the targets are at most 1.3 for
// 500 and 2 for 10,000). After the timed runs, one more of each runs under GNU time: "rss_mib" is
// velx's peak resident memory, "peer_rss_mib" curl's, "answer_mib" the size of the answer and
// "rss_limit_mib" four times that plus 16 MiB (the target for 10,000).
//
//   build/bench/bench/volume_list_bench
//
// VELX_BENCH_PROGRAM names another build of the program to time instead (an older one, say).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/context.h"
#include "base/json.h"
#include "platform/process.h"
#include "support/fake_control_plane.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr const char* kToken = "tok_bench";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "volume_list_bench: %s\n", why.c_str());
  std::exit(1);
}

velx::base::Json volumes(int count) {
  velx::base::Json list = velx::base::Json::array();
  for (int i = 1; i <= count; ++i) {
    list.push_back({{"id", i},
                    {"name", "volume-" + std::to_string(i)},
                    {"size_bytes", 107374182400.0 * (i % 7 + 1)},
                    {"presentation_type", i % 3 == 0 ? "nfs" : "smb"},
                    {"encryption", i % 2 == 0 ? velx::base::Json("customer") : nullptr},
                    {"nbd_device", "/dev/nbd" + std::to_string(i % 16)},
                    {"created_at", "2026-01-02T03:04:05Z"},
                    {"storage_target_id", nullptr},
                    {"appliance", {{"state", "running"}, {"container", "velx-v" + std::to_string(i)}}},
                    {"resize", nullptr}});
  }
  return list;
}

// The fake serving the list, and a home folder of the run's own.
class bench {
 public:
  explicit bench(int count) {
    char templ[] = "/tmp/velx-volume-list-bench-XXXXXX";
    if (!::mkdtemp(templ)) die("mkdtemp");
    m_dir = templ;
    velx::testing::Reply reply = velx::testing::JsonReply(200, volumes(count));
    m_answerBytes = reply.body.size();
    m_server.Route("GET", "/v1/volumes", reply);
  }
  ~bench() {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // One run of the program; its standard output must be the list.
  void run(std::vector<std::string> argv, bool withEnv) {
    velx::platform::ProcessOptions o;
    o.argv = std::move(argv);
    if (withEnv) {
      o.clearEnv = true;
      o.envChanges = {{"HOME", m_dir.string()},
                      {"VELX_CONFIG_DIR", (m_dir / ".velx").string()},
                      {"VELLUMIX_DATA_DIR", (m_dir / "data").string()},
                      {"VELX_AGENT_SOCKET", (m_dir / "no-agent.sock").string()},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_dir / "no-bus").string()},
                      {"VELX_API_BASE", m_server.Base()},
                      {"VELX_TOKEN", kToken},
                      {"PATH", "/usr/bin:/bin"}};
    }
    velx::platform::ProcessResult r = velx::platform::RunProcess(velx::base::Context(), o);
    if (!r.Ok() || r.out.size() < 1000) die(o.argv[0] + " failed: " + r.err);
  }

  // The peak resident memory of one more run, in MiB, as GNU time reports it.
  double peakMiB(std::vector<std::string> argv, bool withEnv) {
    const std::string report = (m_dir / "rss").string();
    argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
    run(std::move(argv), withEnv);
    std::ifstream in(report);
    double kib = 0;
    in >> kib;
    return kib / 1024;
  }

  std::string url() const { return m_server.Base() + "/v1/volumes"; }
  double answerMiB() const { return static_cast<double>(m_answerBytes) / (1 << 20); }

 private:
  fs::path m_dir;
  velx::testing::FakeControlPlane m_server;
  std::size_t m_answerBytes = 0;
};

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_VolumeListJSONBesideCurl(benchmark::State& state) {
  static std::map<int, std::unique_ptr<bench>> benches;
  auto& made = benches[static_cast<int>(state.range(0))];
  if (!made) made = std::make_unique<bench>(static_cast<int>(state.range(0)));
  bench& b = *made;
  const char* program = std::getenv("VELX_BENCH_PROGRAM");
  const std::vector<std::string> velx = {program && *program ? program : VELX_BENCH_VELX, "volume",
                                         "list", "-o", "json"};
  const std::vector<std::string> curl = {"curl", "-s", "-H",
                                         std::string("Authorization: Bearer ") + kToken, b.url()};
  double velxTotal = 0, peerTotal = 0;
  for (auto _ : state) {
    auto start = steady::now();
    b.run(velx, true);
    const double took = seconds(steady::now() - start);
    state.SetIterationTime(took);
    velxTotal += took;
    start = steady::now();
    b.run(curl, false);
    peerTotal += seconds(steady::now() - start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["peer_ms"] = peerTotal / n * 1000;
  state.counters["ratio"] = velxTotal / peerTotal;
  state.counters["rss_mib"] = b.peakMiB(velx, true);
  state.counters["peer_rss_mib"] = b.peakMiB(curl, false);
  state.counters["answer_mib"] = b.answerMiB();
  state.counters["rss_limit_mib"] = 4 * b.answerMiB() + 16;
}
BENCHMARK(BM_VolumeListJSONBesideCurl)
    ->Arg(500)
    ->Arg(10000)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
