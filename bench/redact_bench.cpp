// Redaction of report texts: 8 MiB through redact and through a name redactor, for a text that
// looks like agent logs and for texts built to make regular expressions slow (unclosed PEM
// headers, endless runs of key characters, secret names without end). The patterns run in
// linear time, so each should stay well under a second per 8 MiB in a release build. The
// diagnostics.redact cases run the whole method, name pattern built anew per call, with many
// names over a report-sized text and a few names over the longest text a request can carry:
// each call well under a second.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/diagnostics/known_names.h"
#include "agent/diagnostics/redact.h"
#include "base/json.h"

namespace {

constexpr std::size_t kSize = 8 << 20;

std::string repeatTo(const std::string& unit) {
  std::string out;
  out.reserve(kSize + unit.size());
  while (out.size() < kSize) out += unit;
  return out;
}

const std::string& logText() {
  static const std::string text = repeatTo(
      "velx-agent: 2026/01/02 03:04:05 vm.start: limactl start velx: exit status 1\n"
      "velx-agent: 2026/01/02 03:04:06 GET /v1/volumes/17 Authorization: Bearer velx_Ab3xYz.q\n"
      "mount photos on X: for anna.berg@example.com from /home/anna/Vellumix failed\n"
      "docker ps: velx-photos-2024 Up 3 hours ghcr.io/velx/appliance:1.4\n"
      "CHAP user: velx CHAP pass: Zq8Jr2Lw fingerprint "
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
      "copy ~/Documents/taxes/2025.pdf to /mnt/velx/photos/2025/img_001.jpg, token=abc next\n");
  return text;
}

const std::vector<std::string> kNames = [] {
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.push_back("volume" + std::to_string(i) + "-data");
  names.push_back("photos");
  names.push_back("velx-photos-2024");
  return names;
}();

void BM_Redact(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(velx::agent::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NameRedactor(benchmark::State& state, const std::string& text) {
  velx::agent::nameRedactor r = velx::agent::newNameRedactor(kNames);
  for (auto _ : state) benchmark::DoNotOptimize(r.apply(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const std::string kUnclosedPEM = repeatTo("-----BEGIN RSA PRIVATE KEY-----\nMIIE\n");
const std::string kKeyRun = repeatTo("A");
const std::string kNamesWithoutEnd = repeatTo("token password= secret:");
const std::string kDelimiters = repeatTo("photo,");

BENCHMARK_CAPTURE(BM_Redact, log_8MiB, logText())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Redact, unclosed_pem_8MiB, kUnclosedPEM)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Redact, key_characters_8MiB, kKeyRun)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Redact, secret_names_8MiB, kNamesWithoutEnd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NameRedactor, log_8MiB, logText())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NameRedactor, delimiters_8MiB, kDelimiters)->Unit(benchmark::kMillisecond);

// Names as a computer with many volumes knows them, and a log that mentions every tenth one.
std::vector<std::string> manyNames(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("archive-" + std::to_string(i) + "-data");
  return names;
}

std::string mentioning(const std::vector<std::string>& names, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; i = (i + 10) % names.size()) {
    out += "velx-agent: 2026/01/02 03:04:05 mount " + names[i] +
           " on X: from /mnt/velx/" + names[i] + "/docs failed: volume busy\n";
  }
  return out;
}

void BM_DiagnosticsRedact(benchmark::State& state, int names, std::size_t size) {
  const std::vector<std::string> known = manyNames(names);
  const velx::base::Json params = {{"text", mentioning(known, size)}};
  for (auto _ : state) benchmark::DoNotOptimize(velx::agent::diagnosticsRedact(known, params));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK_CAPTURE(BM_DiagnosticsRedact, names_2000_text_100KB, 2000, 100 * 1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DiagnosticsRedact, names_20_text_8MiB, 20, kSize)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
