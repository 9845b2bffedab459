// GETs per second against the local fake control plane: one keep-alive api::Client shared by 1
// and 8 threads, beside bare libcurl on one reused handle per thread. The difference in time per
// GET is the client's own overhead (headers, address parsing and writing, the pool hand-over,
// the answer checks and decoding); "new_conns_per_1k" counts the TCP connections the server
// accepted per thousand GETs, so it shows whether connections are reused: the server closes a
// connection after a thousand requests, so about one per thousand means full reuse.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "api/client.h"
#include "support/fake_control_plane.h"

namespace {

using velx::testing::FakeControlPlane;

constexpr const char* kPath = "/v1/ping";

// Lives to the end of the program: the benchmarks' threads may use it until then.
FakeControlPlane& server() {
  static FakeControlPlane* s = [] {
    auto* fake = new FakeControlPlane();
    fake->Route("GET", kPath, velx::testing::JsonReply(200, {{"ok", true}}));
    return fake;
  }();
  return *s;
}

std::shared_ptr<velx::api::Client> client() {
  static const std::shared_ptr<velx::api::Client> c = [] {
    velx::config::Profile profile;
    profile.APIBase = server().Base();
    profile.Token = "bench-token";
    return velx::api::New(profile, "velx-cli/bench (linux-amd64)");
  }();
  return c;
}

// Connections the server accepted during one run, per thousand GETs of all threads.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    server().ClearRequests();
    m_before = server().Connections();
  }

  void Report(benchmark::State& state) const {
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) return;
    const double gets = static_cast<double>(state.iterations()) * state.threads();
    state.counters["new_conns_per_1k"] =
        static_cast<double>(server().Connections() - m_before) * 1000.0 / gets;
  }

 private:
  std::size_t m_before = 0;
};

void BM_ClientGet(benchmark::State& state) {
  auto c = client();
  ConnectionCounter counter(state);
  for (auto _ : state) benchmark::DoNotOptimize(c->Get(kPath));
  counter.Report(state);
}
BENCHMARK(BM_ClientGet)->Threads(1)->Threads(8)->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The same GET with bare libcurl: one easy handle per thread, reused.
void BM_BareCurlGet(benchmark::State& state) {
  const std::string url = server().Base() + kPath;
  ConnectionCounter counter(state);
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* header : {"Accept: application/json", "User-Agent: velx-cli/bench",
                             "X-Velx-Edition: hosted", "Authorization: Bearer bench-token"}) {
    headers = curl_slist_append(headers, header);
  }
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("GET failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  counter.Report(state);
}
BENCHMARK(BM_BareCurlGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
