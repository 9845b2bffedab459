// Opening an export, each beside its peer on the same generated input in one run:
//   Verify of 1 GiB in one zip part, then in eight, beside one `openssl dgst -sha256` of the
//   same files (ratio is openssl's time over ours: at least 0.9 is the target for one part, and
//   3 for eight parts on 8 cores, the parts hashed at once);
//   WriteImage of 1,024 zstd-compressed 1 MiB blocks (1 GiB) beside `zstd -d` of the same frames
//   (ratio is zstd's time over ours: at least 1.0 is the target);
//   Prepare with zip parts of a generated volume in s3rver (256 incompressible blocks of 1 MiB,
//   plain) beside `rclone copy` and `aws s3 cp --recursive` of the same objects, all fetching 8
//   at once (vs_rclone is rclone's time over ours: at least 0.8 is the target; vs_aws the same
//   for the AWS command line). AWS_CA_BUNDLE is taken from both peers: the SDK under rclone
//   refuses to start with it when it talks plain HTTP;
//   Download of a 1 GiB part from the loopback HTTPS link beside `curl -so` of it and
//   `openssl dgst -sha256` of the file (the same work; ratio is their time over ours: at least
//   0.9 is the target).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "exports/bundle.h"
#include "exports/download.h"
#include "exports/helpers.h"
#include "exports/prepare.h"
#include "exports/s3.h"
#include "exports/vhd.h"
#include "support/fake_control_plane.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace velx::exports;
using steady = std::chrono::steady_clock;

constexpr std::int64_t kBlock = 1 << 20;
constexpr int kPrepareBlocks = 256;
constexpr int kParallel = 8;

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

double peerSeconds(const std::string& command) {
  const auto start = steady::now();
  if (std::system(command.c_str()) != 0) {
    std::cerr << command << " failed\n";
    std::exit(1);
  }
  return seconds(steady::now() - start);
}

// Incompressible bytes (xorshift), or text that compresses about four to one.
std::string block(std::uint32_t n, bool text) {
  std::string out;
  out.reserve(kBlock);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ n;
  while (static_cast<std::int64_t>(out.size()) < kBlock) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (text) {
      out += std::to_string(x % 100000) + (x % 7 ? " " : "\n");
    } else {
      out.append(reinterpret_cast<const char*>(&x), 8);
    }
  }
  out.resize(kBlock);
  return out;
}

// 1 GiB of blocks in as many zip parts as the argument says.
void BM_VerifyBesideOpenssl(benchmark::State& state) {
  velx::testing::TempDir tmp;
  const int parts = static_cast<int>(state.range(0));
  const int blocks = 1024;
  const int perPart = blocks / parts;
  const Manifest m = testing::TestManifest("0123456789abcdef", kBlock, blocks * kBlock, parts);
  std::vector<fs::path> zips;
  std::string files;
  for (int p = 0; p < parts; ++p) {
    std::vector<testing::StoredBlock> stored;
    for (int n = p * perPart; n < (p + 1) * perPart; ++n) {
      stored.push_back({static_cast<std::uint32_t>(n), block(n, false), ""});
    }
    zips.push_back(tmp / ("part" + std::to_string(p + 1) + ".zip"));
    testing::WriteTestPart(zips.back(), m, p + 1, stored);
    files += " " + zips.back().string();
  }
  Bundle b = OpenBundle(zips);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto start = steady::now();
    const VerifyReport r = b.Verify();
    const double took = seconds(steady::now() - start);
    if (!r.bad.empty()) std::exit(1);
    state.SetIterationTime(took);
    ours += took;
    peer += peerSeconds("openssl dgst -sha256" + files + " >/dev/null");
  }
  state.counters["peer_ms"] = peer / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = peer / ours;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blocks * kBlock);
}
BENCHMARK(BM_VerifyBesideOpenssl)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WriteImageBesideZstd(benchmark::State& state) {
  velx::testing::TempDir tmp;
  const int blocks = 1024;
  const Manifest m = testing::TestManifest("0123456789abcdef", kBlock, blocks * kBlock, 1);
  std::vector<testing::StoredBlock> stored;
  std::string frames;
  for (int n = 0; n < blocks; ++n) {
    const std::string plain = block(n, true);
    std::string frame(ZSTD_compressBound(plain.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 3));
    frames += frame;
    stored.push_back({static_cast<std::uint32_t>(n), std::move(frame), "zstd"});
  }
  testing::WriteTestPart(tmp / "part", m, 1, stored);
  stored.clear();
  velx::base::WriteFile(tmp / "frames.zst", frames);
  Bundle b = OpenBundle({tmp / "part"});
  const Decoder d = b.NewDecoder(std::nullopt);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto start = steady::now();
    WriteImage(b, d, tmp / "disk.img", false);
    const double took = seconds(steady::now() - start);
    state.SetIterationTime(took);
    ours += took;
    // zstd writes its output to the same file system and flushes it, as the image is.
    peer += peerSeconds("zstd -q -d -f -o " + (tmp / "peer.img") + " " + (tmp / "frames.zst") +
                        " && sync " + (tmp / "peer.img"));
  }
  state.counters["peer_ms"] = peer / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = peer / ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blocks * kBlock);
}
BENCHMARK(BM_WriteImageBesideZstd)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PrepareBesideRcloneAndAws(benchmark::State& state) {
  velx::testing::TempDir tmp;
  velx::testing::S3rver server("tenant");
  for (int n = 0; n < kPrepareBlocks; ++n) {
    server.Put("vol/" + BlockName(n), block(n, false),
               n == 0 ? std::map<std::string, std::string>{{"s3backer-blocksize", "1048576"},
                                                           {"s3backer-filesize",
                                                            std::to_string(kPrepareBlocks * kBlock)}}
                      : std::map<std::string, std::string>{});
  }
  const std::string endpoint = server.Endpoint();
  const std::string rcloneEnv =
      "env -u AWS_CA_BUNDLE RCLONE_CONFIG_S3_TYPE=s3 RCLONE_CONFIG_S3_PROVIDER=Other RCLONE_CONFIG_S3_ENDPOINT=" +
      endpoint + " RCLONE_CONFIG_S3_ACCESS_KEY_ID=S3RVER RCLONE_CONFIG_S3_SECRET_ACCESS_KEY=S3RVER ";
  velx::testing::WriteFile(tmp / "aws.conf",
                           "[default]\nregion = us-east-1\ns3 =\n  max_concurrent_requests = " +
                               std::to_string(kParallel) + "\n");
  const std::string awsEnv = "env -u AWS_CA_BUNDLE AWS_CONFIG_FILE=" + (tmp / "aws.conf") +
                             " AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER ";
  double ours = 0, rclone = 0, aws = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string out = tmp / ("ours" + std::to_string(run));
    PrepareOptions o;
    o.S3 = NewS3(endpoint, "", "S3RVER", "S3RVER");
    o.Bucket = "tenant";
    o.Volume = "vol";
    o.Out = out;
    o.Plain = true;
    o.Archive = true;
    o.Parallel = kParallel;
    const auto start = steady::now();
    Prepare(velx::base::Context(), o);
    const double took = seconds(steady::now() - start);
    state.SetIterationTime(took);
    ours += took;
    const std::string n = std::to_string(run++);
    rclone += peerSeconds(rcloneEnv + "rclone copy --transfers " + std::to_string(kParallel) +
                          " --checkers " + std::to_string(kParallel) + " s3:tenant/vol " +
                          (tmp / ("rclone" + n)));
    aws += peerSeconds(awsEnv + "/usr/bin/aws --endpoint-url " + endpoint +
                       " s3 cp --quiet --recursive s3://tenant/vol/ " + (tmp / ("aws" + n)));
    fs::remove_all(out);
    fs::remove_all(tmp / ("rclone" + n));
    fs::remove_all(tmp / ("aws" + n));
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["rclone_ms"] = rclone / iterations * 1000;
  state.counters["aws_ms"] = aws / iterations * 1000;
  state.counters["vs_rclone"] = rclone / ours;
  state.counters["vs_aws"] = aws / ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPrepareBlocks * kBlock);
}
BENCHMARK(BM_PrepareBesideRcloneAndAws)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DownloadBesideCurl(benchmark::State& state) {
  velx::testing::TempDir tmp;
  constexpr std::int64_t kPart = std::int64_t{1} << 30;
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(kPart);
  for (std::uint32_t n = 0; static_cast<std::int64_t>(bytes->size()) < kPart; ++n) {
    *bytes += block(n, false);
  }
  const std::string file = "VELX-EXPORT-vol-0123abcd-part01of01.zip";
  const std::string digest = SHA256Hex(*bytes);
  velx::testing::FakeControlPlane server(velx::testing::FakeControlPlane::Scheme::kHttps);
  velx::testing::Reply part{200, "", {{"Content-Type", "application/zip"}}};
  part.largeBody = bytes;
  server.Route("GET", "/link/" + file, part);
  const velx::base::Json listing = {
      {"volume", "vol"}, {"export_id", "0123abcd01234567"}, {"scheme", "none"},
      {"bytes", kPart},
      {"parts", {{{"n", 1}, {"file", file}, {"bytes", kPart}, {"sha256", digest},
                  {"url", server.Base() + "/link/" + file}}}}};
  server.Route("GET", "/l/tok", velx::testing::Reply{200, listing.dump(), {}});
  const std::string ca = velx::testing::TestCA::Shared().caFile();
  velx::api::HTTPSettings settings;
  settings.tls.extraRoots = velx::api::CertPool::FromPEM(velx::testing::TestCA::Shared().caPem());
  settings.httpsOnly = true;
  settings.headerTimeout = std::chrono::seconds(60);
  const velx::api::HTTPClient client(settings);
  double ours = 0, peer = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string to = tmp / ("ours" + std::to_string(run++));
    const auto start = steady::now();
    Download(velx::base::Context(), client, server.Base() + "/l/tok", to, nullptr, nullptr);
    const double took = seconds(steady::now() - start);
    state.SetIterationTime(took);
    ours += took;
    fs::remove_all(to);
    const std::string out = tmp / "curl.zip";
    peer += peerSeconds("curl -so " + out + " --cacert " + ca + " " + server.Base() + "/link/" +
                        file + " && openssl dgst -sha256 " + out + " >/dev/null");
    fs::remove(out);
  }
  state.counters["peer_ms"] = peer / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = peer / ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPart);
}
BENCHMARK(BM_DownloadBesideCurl)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
