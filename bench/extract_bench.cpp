// Extract from an ext4 image file beside `debugfs -R 'rdump / <dir>'` of the same image, in one
// run: 6,000 small files in 60 folders and three files of 32 MiB, made by mke2fs -d. ratio is
// rdump's time over ours (at least 1.0 is the target); peak_rss_mib is this process's peak
// resident memory while extracting (its high-water mark reset first), rdump_rss_mib debugfs's
// as GNU time reports it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/reader_at.h"
#include "exports/extract.h"
#include "support/ext4_images.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s.replace(i, std::min<std::size_t>(8, n - i), reinterpret_cast<const char*>(&x), std::min<std::size_t>(8, n - i));
  }
  return s;
}

// This process's peak resident memory since the last resetPeak, in MiB.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_ExtractBesideRdump(benchmark::State& state) {
  velx::testing::TempDir tmp;
  velx::testing::Tree tree(tmp / "tree");
  for (int d = 0; d < 60; ++d) {
    const std::string dir = "d" + std::to_string(d);
    tree.Dir(dir);
    for (int f = 0; f < 100; ++f) {
      tree.File(dir + "/f" + std::to_string(f), bytes(512 + (f * 97 % 8) * 1024, d * 100 + f));
    }
  }
  for (int b = 0; b < 3; ++b) tree.File("big" + std::to_string(b), bytes(32 << 20, 9000 + b));
  tree.Finish();
  velx::testing::ImageOptions o;
  o.size = "256M";
  const std::string image = tmp / "img";
  velx::testing::MakeImage(tree.root(), image, o);
  fs::remove_all(tree.root());

  double ours = 0, peer = 0, peak = 0, peerPeak = 0;
  for (auto _ : state) {
    fs::remove_all(tmp / "ours");
    fs::remove_all(tmp / "peer");
    const velx::base::FileReaderAt source(image);
    resetPeak();
    const auto start = steady::now();
    const auto report = velx::exports::Extract(source, source.Size(), tmp / "ours", nullptr, nullptr);
    const double took = seconds(steady::now() - start);
    peak = std::max(peak, peakMiB());
    if (report.files != 6003 || !report.skipped.empty()) {
      std::cerr << "extract copied " << report.files << " files\n";
      std::exit(1);
    }
    state.SetIterationTime(took);
    ours += took;
    fs::create_directories(tmp / "peer");
    const std::string command = "/usr/bin/time -f %M -o " + tmp / "rss" + " /usr/sbin/debugfs -R 'rdump / " +
                                tmp / "peer" + "' " + image + " 2>/dev/null";
    const auto peerStart = steady::now();
    if (std::system(command.c_str()) != 0) std::exit(1);
    peer += seconds(steady::now() - peerStart);
    peerPeak = std::max(peerPeak, std::stod(velx::testing::ReadFile(tmp / "rss")) / 1024.0);
  }
  state.counters["peer_ms"] = peer / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = peer / ours;
  state.counters["peak_rss_mib"] = peak;
  state.counters["rdump_rss_mib"] = peerPeak;
}
BENCHMARK(BM_ExtractBesideRdump)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
