// Moving an engine folder that holds a 1 GiB disk image whose every other MiB is zeros and
// 2,000 small files, beside its peer on the command line: `cp -a --sparse=always` followed by
// `sha256sum` of every source and copied file (the check a careful user would make). Each
// iteration moves the tree to the other of two folders and times the peer on the tree where the
// move left it; the benchmark's time is the move's, "peer_ms" the peer's and "ratio" the move's
// over the peer's (the target is at most 1.2). "du_MiB" and "peer_du_MiB" are the space the two
// copies occupy (the target is the same). Before each side the disk is synced, so neither pays
// for writing back what the other wrote.
//
//   build/bench/bench/engine_move_bench        BENCH_DIR=/some/ext4/folder to choose the disk
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "paths/move.h"
#include "paths/paths.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
constexpr int kImageMiB = 1024;
constexpr int kSmallFiles = 2000;
constexpr std::size_t kSmallBytes = 4096;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "engine_move_bench: %s\n", why.c_str());
  std::exit(1);
}

void writeFile(const fs::path& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) die("write");
  std::fclose(f);
}

// Runs argv and answers its standard output; a failure ends the benchmark.
std::string run(const std::vector<std::string>& argv) {
  velx::platform::ProcessOptions o;
  o.argv = argv;
  velx::platform::ProcessResult r = velx::platform::RunProcess(velx::base::Context(), o);
  if (!r.Ok()) die(argv[0] + " failed");
  return r.out;
}

double duMiB(const fs::path& dir) {
  return std::stod(run({"du", "-s", "--block-size=1", dir.string()})) / kMiB;
}

class bench {
 public:
  bench() {
    const char* where = std::getenv("BENCH_DIR");
    m_root = fs::path(where != nullptr ? where : fs::temp_directory_path().c_str()) /
             ("engine_move_bench." + std::to_string(::getpid()));
    fs::create_directories(m_root / "state");
    ::setenv("HOME", m_root.c_str(), 1);
    ::setenv("VELLUMIX_CONFIG_DIR", (m_root / "state").c_str(), 1);
    ::unsetenv("LIMA_HOME");
    make(m_root / "a");
    velx::paths::SetEngineDir(m_root / "a");
  }
  ~bench() {
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }

  fs::path current() const { return velx::paths::EngineDir(); }
  fs::path other() const { return current() == m_root / "a" ? m_root / "b" : m_root / "a"; }
  fs::path peer() const { return m_root / "peer"; }

 private:
  static void make(const fs::path& dir) {
    fs::create_directories(dir / "velx" / "_disks");
    std::mt19937_64 random(7);
    std::string chunk(kMiB, '\0');
    const fs::path image = dir / "velx" / "_disks" / "basedisk";
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) die("open " + image.string());
    for (int i = 0; i < kImageMiB; i += 2) {
      for (std::size_t at = 0; at < chunk.size(); at += 8) {
        std::uint64_t v = random();
        chunk.replace(at, 8, reinterpret_cast<const char*>(&v), 8);
      }
      if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(i) * kMiB) !=
          static_cast<ssize_t>(chunk.size())) {
        die("write " + image.string());
      }
    }
    if (::ftruncate(fd, static_cast<off_t>(kImageMiB) * kMiB) != 0) die("truncate");
    ::close(fd);
    for (int i = 0; i < kSmallFiles; ++i) {
      const fs::path sub = dir / "cache" / std::to_string(i % 20);
      fs::create_directories(sub);
      std::string data(kSmallBytes, '\0');
      for (char& c : data) c = static_cast<char>('a' + random() % 26);
      writeFile(sub / ("f" + std::to_string(i)), data);
    }
  }

  fs::path m_root;
};

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_EngineMoveBesideCpAndSha256sum(benchmark::State& state) {
  static bench b;
  double moveTotal = 0, peerTotal = 0, du = 0, peerDu = 0;
  for (auto _ : state) {
    const fs::path to = b.other();
    // Each side starts with nothing left to write back from the other.
    ::sync();
    auto start = steady::now();
    velx::paths::MoveEngineDir(velx::base::Context(), to, false, {});
    const double moved = seconds(steady::now() - start);
    state.SetIterationTime(moved);
    moveTotal += moved;
    du = duMiB(to);

    ::sync();
    start = steady::now();
    run({"cp", "-a", "--sparse=always", to.string(), b.peer().string()});
    run({"find", to.string(), b.peer().string(), "-type", "f", "-exec", "sha256sum", "{}", "+"});
    peerTotal += seconds(steady::now() - start);
    peerDu = duMiB(b.peer());
    fs::remove_all(b.peer());
  }
  state.counters["peer_ms"] = peerTotal / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = moveTotal / peerTotal;
  state.counters["du_MiB"] = du;
  state.counters["peer_du_MiB"] = peerDu;
}
BENCHMARK(BM_EngineMoveBesideCpAndSha256sum)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
