// Extract from an ext4 image file beside `debugfs -R 'rdump / <dir>'` of the same image, in one
// run: 6,000 small files in 60 folders and three files of 32 MiB, made by mke2fs -d. ratio is
// rdump's time over ours (at least 1.0 is the target); peak_rss_mib is this process's peak
// resident memory while extracting (its high-water mark reset first), rdump_rss_mib debugfs's
// as GNU time reports it.
//
// Then the commands on the same image exported as three zip parts of 256 KiB blocks: `velx
// export extract` straight from the parts (the block device and its 128-block cache) beside
// `velx export open` of the parts followed by rdump of the image, all as processes under GNU
// time. ratio is open and rdump's time over extract's (at least 1.0 is the target);
// extract_rss_mib, open_rss_mib and rdump_rss_mib are each program's peak resident memory.
//
// Last, `velx export extract` of about 1 GiB of files (the small ones above and three of 320
// MiB) from three zip parts of zstd-compressed 1 MiB blocks, beside `cp -r` of the same files on
// the same file system. ratio is cp's time over extract's (at least 1.0 is the target).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/reader_at.h"
#include "exports/extract.h"
#include "exports/format.h"
#include "exports/helpers.h"
#include "support/ext4_images.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// This process's peak resident memory since the last resetPeak, in MiB.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

constexpr std::int64_t kBlock = 256 << 10;

// Runs a shell command under GNU time; its seconds, and its peak memory in MiB through rss.
double timed(const std::string& command, const std::string& rssFile, double& rss) {
  const std::string line = "/usr/bin/time -f %M -o " + rssFile + " " + command + " >/dev/null 2>&1";
  const auto start = steady::now();
  if (std::system(line.c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
  const double took = seconds(steady::now() - start);
  rss = std::max(rss, std::stod(velx::testing::ReadFile(rssFile)) / 1024.0);
  return took;
}

// `velx export extract` of the parts (names each after a space) into to, under GNU time; its
// seconds are also the iteration's time.
double timedExtract(benchmark::State& state, const std::string& parts, const std::string& to,
                    const std::string& rssFile, double& rss) {
  const double took = timed(std::string(VELX_BENCH_VELX) + " export extract" + parts + " --to " +
                                to + " -q",
                            rssFile, rss);
  state.SetIterationTime(took);
  return took;
}

// 6,000 small files in 60 folders and three large files (32 MiB, unless said) in an image of
// imageSize made by mke2fs -d. The tree the image was made from is kept when asked for.
std::string benchImage(const velx::testing::TempDir& tmp, std::size_t big = 32 << 20,
                       const std::string& imageSize = "256M", bool keepTree = false) {
  velx::testing::Tree tree(tmp / "tree");
  for (int d = 0; d < 60; ++d) {
    const std::string dir = "d" + std::to_string(d);
    tree.Dir(dir);
    for (int f = 0; f < 100; ++f) {
      tree.File(dir + "/f" + std::to_string(f), velx::testing::Noise(512 + (f * 97 % 8) * 1024, d * 100 + f));
    }
  }
  for (int b = 0; b < 3; ++b) tree.File("big" + std::to_string(b), velx::testing::Noise(big, 9000 + b));
  tree.Finish();
  velx::testing::ImageOptions o;
  o.size = imageSize;
  const std::string image = tmp / "img";
  velx::testing::MakeImage(tree.root(), image, o);
  if (!keepTree) fs::remove_all(tree.root());
  return image;
}

// Writes the image as three zip parts of blocks of blockBytes (zstd-compressed when asked),
// reading it a part at a time; the parts' names, each after a space.
std::string writeParts(const velx::testing::TempDir& tmp, const std::string& image,
                       std::int64_t blockBytes, bool zstd) {
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(image));
  const std::int64_t blocks = (size + blockBytes - 1) / blockBytes;
  const std::int64_t per = (blocks + 2) / 3;
  const velx::exports::Manifest m =
      velx::exports::testing::TestManifest("0123456789abcdef", blockBytes, size, 3);
  std::ifstream in(image, std::ios::binary);
  std::string parts;
  for (int p = 0; p < 3; ++p) {
    std::vector<velx::exports::testing::StoredBlock> stored;
    for (std::int64_t n = p * per; n < std::min(blocks, (p + 1) * per); ++n) {
      std::string block(static_cast<std::size_t>(std::min(blockBytes, size - n * blockBytes)), '\0');
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      if (block.find_first_not_of('\0') == std::string::npos) continue;
      if (zstd) {
        std::string frame(ZSTD_compressBound(block.size()), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), block.data(), block.size(), 1));
        stored.push_back({static_cast<std::uint32_t>(n), std::move(frame), "zstd"});
      } else {
        stored.push_back({static_cast<std::uint32_t>(n), std::move(block), ""});
      }
    }
    const std::string zip = tmp / ("part" + std::to_string(p + 1) + ".zip");
    velx::exports::testing::WriteTestPart(zip, m, p + 1, stored);
    parts += " " + zip;
  }
  return parts;
}

void BM_ExtractBesideRdump(benchmark::State& state) {
  velx::testing::TempDir tmp;
  const std::string image = benchImage(tmp);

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
    peer += timed("/usr/sbin/debugfs -R 'rdump / " + tmp / "peer" + "' " + image, tmp / "rss",
                  peerPeak);
  }
  state.counters["peer_ms"] = peer / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = peer / ours;
  state.counters["peak_rss_mib"] = peak;
  state.counters["rdump_rss_mib"] = peerPeak;
}
BENCHMARK(BM_ExtractBesideRdump)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExtractBesideOpenAndRdump(benchmark::State& state) {
  velx::testing::TempDir tmp;
  const std::string image = benchImage(tmp);

  // Three zip parts of a plain export, as our writers make them.
  const std::string parts = writeParts(tmp, image, kBlock, false);

  double ours = 0, theirs = 0, oursRSS = 0, openRSS = 0, rdumpRSS = 0;
  for (auto _ : state) {
    fs::remove_all(tmp / "ours");
    fs::remove_all(tmp / "theirs");
    fs::remove(tmp / "open.img");
    ours += timedExtract(state, parts, tmp / "ours", tmp / "rss", oursRSS);
    fs::create_directories(tmp / "theirs");
    theirs += timed(std::string(VELX_BENCH_VELX) + " export open" + parts + " --out " +
                        tmp / "open.img" + " -q",
                    tmp / "rss", openRSS);
    theirs += timed("/usr/sbin/debugfs -R 'rdump / " + tmp / "theirs" + "' " + tmp / "open.img",
                    tmp / "rss", rdumpRSS);
  }
  state.counters["theirs_ms"] = theirs / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = theirs / ours;
  state.counters["extract_rss_mib"] = oursRSS;
  state.counters["open_rss_mib"] = openRSS;
  state.counters["rdump_rss_mib"] = rdumpRSS;
}
BENCHMARK(BM_ExtractBesideOpenAndRdump)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExtractBesideCp(benchmark::State& state) {
  velx::testing::TempDir tmp;
  const std::string image = benchImage(tmp, 320 << 20, "1200M", true);
  const std::string parts = writeParts(tmp, image, 1 << 20, true);
  fs::remove(image);

  double ours = 0, peer = 0, oursRSS = 0, cpRSS = 0;
  for (auto _ : state) {
    fs::remove_all(tmp / "ours");
    fs::remove_all(tmp / "copy");
    ours += timedExtract(state, parts, tmp / "ours", tmp / "rss", oursRSS);
    peer += timed("cp -r " + tmp / "tree" + " " + tmp / "copy", tmp / "rss", cpRSS);
  }
  state.counters["peer_ms"] = peer / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = peer / ours;
  state.counters["extract_rss_mib"] = oursRSS;
  state.counters["cp_rss_mib"] = cpRSS;
}
BENCHMARK(BM_ExtractBesideCp)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
