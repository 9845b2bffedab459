/*
 * Runs the `admin update` commands inside the test process against a fake control plane and
 * compares exit code, output, error text and recorded requests. Table cases go through RunCases;
 * the upload tests call Run directly because they need large files, a look at the live connection
 * or a misbehaving peer. The helpers read /proc/self, which covers both ends since client and
 * server share the process. In the long upload test each SaveProfile redirects the default
 * profile, and later steps inherit it.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/harness.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace velx::cmd {
namespace {

using testing::Case;
using testing::JsonReply;
using testing::Route;
using testing::W;
using testing::Want;
using Json = base::Json;

// Each test starts with a saved default profile whose token the upload test expects back as
// `Bearer tok_op`.
class UpdateTest : public testing::CommandTest {
 public:
  void SetUp() override {
    CommandTest::SetUp();
    SaveProfile("default", "tok_op", true, "op@example.test");
  }
};

const std::string kUpload = "/v1/admin/updates/upload";

// Labels are padded to the longest one shown, so the value column moves: values start at offset 21
// below `hub hub-a (primary):` and at 22 below `last control upgrade:`. Plain output has a tab
// instead, with no colon or padding.
TEST_F(UpdateTest, Status) {
  const Json running = Json::parse(R"({"current": {"control": "1.0.9",
      "hubs": [{"name": "hub-a", "role": "primary", "version": "1.0.9"},
               {"name": "hub-b", "role": "replica", "version": "1.0.8"}],
      "clients": "1.0.9", "previous": {}, "control_upgrade": {}}})");
  const Json staged = Json::parse(R"({"current": {"control": "1.0.9", "clients": "1.0.9",
      "previous": {"version": "1.0.8"}, "control_upgrade": {"state": "ok", "version": "1.0.9"}},
      "staged": {"version": "1.1.0", "components": {"pool": {"count": 37}, "hub": {},
                 "control": {"version": "1.1.0"}}}})");
  // There is no `current` object here, yet the control plane and clients rows are still printed,
  // with empty values. The line lists cli before desktop although the answer gives desktop first.
  const Json rollback = Json::parse(R"({"staged": {"version": "1.0.8", "rollback_of": "1.0.9",
      "components": {"desktop": {"version": "1.0.8"}, "cli": {"version": "1.0.8"},
                     "images": {"version": "2026.01"}}}})");
  auto status = [](const Json& answer) {
    return Route{"GET", "/v1/admin/updates", JsonReply(200, answer)};
  };
  const std::vector<Want> sent = {{"GET", "/v1/admin/updates"}};
  const Case cases[] = {
      {"nothing staged; empty records are not listed", {"admin", "update", "status"},
       {status(running)}, sent, 0,
       "control plane:       1.0.9\nhub hub-a (primary): 1.0.9\nhub hub-b (replica): 1.0.8\n"
       "clients under /dl:   1.0.9\nstaged:              nothing\n"},
      {"a staged bundle, an empty component left out", {"admin", "update", "status"},
       {status(staged)}, sent, 0,
       "control plane:        1.0.9\nclients under /dl:    1.0.9\nkept for a rollback:  1.0.8\n"
       "last control upgrade: ok 1.0.9\n"
       "staged:               1.1.0 (control 1.1.0, pool of 37 dependency packages)\n"},
      {"a staged rollback, plain", {"admin", "update", "status", "-o", "plain"}, {status(rollback)},
       sent, 0,
       "control plane\t\nclients under /dl\t\n"
       "staged\t1.0.8 (cli 1.0.8, desktop 1.0.8, images 2026.01), the ROLLBACK of 1.0.9\n"},
      {"json: the answer alone", {"admin", "update", "status", "-o", "json"}, {status(staged)},
       sent, 0, staged.dump(2) + "\n"},
      {"no argument allowed", {"admin", "update", "status", "x"}, {}, {}, 2, "", "",
       W("velx: unknown command \"x\" for \"velx admin update status\"\n") +
           testing::UsageHint()},
  };
  RunCases(cases);
}

TEST_F(UpdateTest, Requests) {
  auto post = [](const std::string& suffix, const Json& answer) {
    return Route{"POST", "/v1/admin/updates" + suffix, JsonReply(200, answer)};
  };
  auto sent = [](const std::string& suffix, const std::string& body) {
    return std::vector<Want>{{"POST", "/v1/admin/updates" + suffix, body}};
  };
  const Json hubs = Json::parse(R"({"hubs": [
      {"hub": "hub-b", "role": "replica", "before": "1.0.9", "after": "1.1.0"}]})");
  // The rows cover the RESULT column: ok true gives `ok`, ok false with level warn gives `note`,
  // ok false without a level gives `BLOCKS`. Without a top-level ok the command refuses.
  const Json checks = Json::parse(R"({"version": "1.1.0", "checks": [
      {"name": "version", "target": "control", "ok": true, "detail": "1.0.9 -> 1.1.0"},
      {"name": "disk", "target": "hub-b", "ok": false, "level": "warn", "detail": "81% full"},
      {"name": "replication", "target": "hub-b", "ok": false, "detail": "lag 900 s"}]})");
  const std::string table =
      "CHECK        WHERE    RESULT  DETAIL\n"
      "version      control  ok      1.0.9 -> 1.1.0\n"
      "disk         hub-b    note    81% full\n"
      "replication  hub-b    BLOCKS  lag 900 s\n";
  const std::string blocked = W(
      "velx: something is in the way of 1.1.0; --force on upgrade-hubs / upgrade-control "
      "overrides\n");
  const Route preflight{"GET", "/v1/admin/updates/preflight", JsonReply(200, checks)};
  const std::vector<Want> preflighted = {{"GET", "/v1/admin/updates/preflight"}};
  // The rows stay as they are, one of them still BLOCKS, but the top-level ok now gives exit code
  // 0: the verdict is not recomputed from the rows.
  Json clear = checks;
  clear["ok"] = true;
  // Optional arguments reach the body only when given: `fetch` alone sends {}, `fetch 1.0.84`
  // sends the version. Usage errors exit with 2 and send nothing. A refused preflight exits with 1
  // although the HTTP status is 200, after printing its table or JSON. For repair, started true
  // selects the control plane's message even if the target is hub-b; started false reports target
  // and version.
  const Case cases[] = {
      {"fetch the control plane's own version", {"admin", "update", "fetch"},
       {post("/fetch", {{"version", "1.0.9"}})}, sent("/fetch", "{}"), 0,
       W("bundle 1.0.9 fetched, verified and staged. Next: velx admin update publish-clients (and "
         "upgrade-hubs, upgrade-control when they are behind)\n"),
       "", "the control plane downloads the bundle (a few hundred MB)...\n"},
      {"fetch a version, json", {"admin", "update", "fetch", "1.0.84", "-o", "json"},
       {post("/fetch", {{"version", "1.0.84"}})}, sent("/fetch", R"({"version":"1.0.84"})"), 0,
       "{\n  \"version\": \"1.0.84\"\n}\n"},
      {"fetch takes one version", {"admin", "update", "fetch", "1", "2"}, {}, {}, 2, "", "",
       W("velx: accepts at most 1 arg(s), received 2\n") + testing::UsageHint()},
      {"preflight: the table, then the refusal", {"admin", "update", "preflight"}, {preflight},
       preflighted, 1, table, "", blocked},
      {"preflight fails in json too", {"admin", "update", "preflight", "-o", "json"}, {preflight},
       preflighted, 1, checks.dump(2) + "\n", "", blocked},
      {"preflight with ok true", {"admin", "update", "preflight"},
       {{"GET", "/v1/admin/updates/preflight", JsonReply(200, clear)}}, preflighted, 0, table},
      {"publish-clients", {"admin", "update", "publish-clients"},
       {post("/publish-clients", {{"version", "1.1.0"}, {"published", {"cli", "desktop"}}})},
       sent("/publish-clients", "{}"), 0, "clients 1.1.0 published under /dl (cli, desktop)\n"},
      {"upgrade-hubs alone", {"admin", "update", "upgrade-hubs"}, {post("/hubs", hubs)},
       sent("/hubs", "{}"), 0,
       "HUB    ROLE     BEFORE  AFTER\nhub-b  replica  1.0.9   1.1.0\n"},
      {"upgrade-hubs --hub --force", {"admin", "update", "upgrade-hubs", "--hub", "hub-b",
       "--force", "-o", "json"}, {post("/hubs", hubs)},
       sent("/hubs", R"({"force":true,"hub":"hub-b"})"), 0, hubs.dump(2) + "\n"},
      {"upgrade-control --force", {"admin", "update", "upgrade-control", "--force"},
       {post("/control", {{"version", "1.1.0"}})}, sent("/control", R"({"force":true})"), 0,
       W("the control plane is upgrading to 1.1.0; it restarts in a moment. Check with: velx "
         "admin update status\n")},
      {"rollback", {"admin", "update", "rollback"},
       {post("/rollback", {{"version", "1.0.8"}, {"rollback_of", "1.0.9"},
                           {"next", "velx admin update upgrade-hubs"}})},
       sent("/rollback", "{}"), 0,
       "1.0.8 is staged again as the rollback of 1.0.9. Next: velx admin update upgrade-hubs\n"},
      {"repair started, whatever the target", {"admin", "update", "repair"},
       {post("/repair", {{"started", true}, {"target", "hub-b"}})}, sent("/repair", "{}"), 0,
       W("the control plane's repair is running; it restarts in a moment. Check with: velx admin "
         "update status\n")},
      {"repair of a hub", {"admin", "update", "repair", "--hub", "hub-b"},
       {post("/repair", {{"started", false}, {"target", "hub-b"}, {"version", "1.1.0"}})},
       sent("/repair", R"({"hub":"hub-b"})"), 0, "hub-b repaired: 1.1.0\n"},
      {"discard", {"admin", "update", "discard"},
       {{"DELETE", "/v1/admin/updates", JsonReply(200, {{"ok", true}})}},
       {{"DELETE", "/v1/admin/updates"}}, 0, "staged bundle discarded\n"},
  };
  RunCases(cases);
}

// A figure of this process's memory from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
std::size_t memoryFigure(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For a line such as `VmRSS:    2048 kB`, stoull skips the blanks and stops at the unit, and
    // 2048 * 1024 gives 2097152 bytes. The colon keeps longer names from matching.
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// Starts the peak anew from what the process holds now, so a test measures its own peak and
// not the high-water mark earlier tests of the binary left.
std::size_t resetPeakMemory() {
  // On Linux, writing 5 here sets VmHWM back to the current resident size. The temporary stream is
  // flushed and closed when this statement ends, so the figures below are read after the reset.
  std::ofstream("/proc/self/clear_refs") << "5";
  // If the reset had no effect, VmHWM still holds the old peak, and the later comparison has to
  // start from that larger figure.
  return std::max(memoryFigure("VmRSS"), memoryFigure("VmHWM"));
}

std::size_t peakMemory() { return memoryFigure("VmHWM"); }

// The keep-alive idle time, in seconds, of this process's TCP socket connected to port: 0 when
// it sends no keep-alive probes, -1 when there is no such socket.
int keepAliveIdleTo(int port) {
  // The fake server's sockets are in this list too, but an accepted socket has the client's port
  // as its peer. Matching the peer port therefore picks the client's end. Files and listening
  // sockets fail getpeername and are passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    int on = 0;
    len = sizeof on;
    // TCP_KEEPIDLE has a system default even on sockets that never probe, so whether probing is on
    // must be settled before the idle time means anything.
    if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len) != 0 || on == 0) return 0;
    int idle = 0;
    len = sizeof idle;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    return idle;
  }
  return -1;
}

TEST_F(UpdateTest, UploadStreamsTheBundle) {
  constexpr std::int64_t kSize = std::int64_t{1} << 30;
  const std::string bundle = tmp / "velx-selfhosted-1.1.0.tar";
  {
    int fd = ::open(bundle.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Setting the length writes no data: where sparse files are supported, the 1 GiB takes almost
    // no disk space.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  const Json staged = Json::parse(R"({"version": "1.1.0", "components": {
      "pool": {"count": 37}, "cli": {"version": "1.1.0"}, "hub": {}, "control": {"v": 1}}})");
  cp().CountBody(kUpload, JsonReply(200, staged));

  // Taken after the server is set up and just before the run. A whole 1 GiB buffer on either side
  // would break the 400 MiB of growth allowed below.
  const std::size_t before = resetPeakMemory();
  // -q drops the closing summary but not the progress line. Sizes use decimal units, so 1073741824
  // bytes show as 1.1 GB.
  testing::Outcome o = Run({"-q", "admin", "update", "upload", bundle});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "uploading velx-selfhosted-1.1.0.tar (1.1 GB)...\n");
  EXPECT_EQ(o.out, "");
  std::vector<testing::RecordedRequest> sent = cp().Requests("POST", kUpload);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bodyBytes, static_cast<std::uint64_t>(kSize));
  EXPECT_EQ(sent[0].Header("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok_op");
  // Neither side held the bundle.
  EXPECT_LT(peakMemory(), before + (std::size_t{400} << 20));

  o = Run({"admin", "update", "upload", bundle, "-o", "json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, staged.dump(2) + "\n");
}

TEST_F(UpdateTest, UploadMessagesAndFailures) {
  const std::string bundle = tmp / "b.tar";
  testing::WriteFile(bundle, "tar bytes");
  const Json staged = Json::parse(R"({"version": "1.1.0", "components": {
      "pool": {"count": 37}, "cli": {"version": "1.1.0"}, "hub": {}, "control": {"v": 1}}})");
  // While the answer is awaited, the upload's connection probes that its peer is still there.
  std::atomic<int> idle{-2};
  // idle starts at -2, which keepAliveIdleTo never returns, so a handler that did not run is told
  // apart from a socket that was not found (-1). The handler runs while the client waits, when its
  // connection is still open.
  cp().Route("POST", kUpload, [&](const testing::RecordedRequest&) {
    idle = keepAliveIdleTo(cp().Port());
    return JsonReply(200, staged);
  });
  testing::Outcome o = Run({"admin", "update", "upload", bundle});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "uploading b.tar (9 B)...\n");
  // The names do not follow the answer's order. The empty hub record is left out, while control is
  // listed without having a version.
  EXPECT_EQ(o.out, W("bundle 1.1.0 verified and staged (control, cli, pool). Next: velx admin "
                     "update publish-clients, upgrade-hubs, upgrade-control\n"));
  EXPECT_EQ(idle, 60);
  // An ordinary request does not.
  cp().Route("DELETE", "/v1/admin/updates", [&](const testing::RecordedRequest&) {
    idle = keepAliveIdleTo(cp().Port());
    return JsonReply(200, {{"ok", true}});
  });
  ASSERT_EQ(Run({"admin", "update", "discard"}).code, 0);
  // 0 and not -1: the connection was found, with probing switched off.
  EXPECT_EQ(idle, 0);

  // A refusal is the control plane's error.
  testing::FakeControlPlane refusing;
  refusing.CountBody(kUpload, JsonReply(400, {{"detail", "bad signature"}}));
  SaveProfile("default", "tok_op", true, "op@example.test", refusing.Base());
  o = Run({"admin", "update", "upload", bundle});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "uploading b.tar (9 B)...\n" +
                       W("velx: API error 400 on /v1/admin/updates/upload: bad signature\n"));

  // A peer that drops the connection in the middle of the body.
  std::optional<testing::LoopbackPort> dropping(std::in_place, true);
  // The thread plays the server for one client. It holds only a copy of the descriptor number, so
  // the listener must stay open until the thread is done.
  std::thread dropper([listener = dropping->fd()] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    char buf[65536];
    std::size_t got = 0;
    // Stops after about 1 MiB, or earlier if the client goes away. The file is 64 MiB, so the
    // client still has data to send.
    while (got < (std::size_t{1} << 20)) {
      const ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Linger switched on with a time of 0 makes close discard queued data and send the reset.
    linger hard{1, 0};  // a reset, not an orderly close
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer);
  });
  const std::string big = tmp / "big.tar";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, std::int64_t{64} << 20), 0);
    ::close(fd);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(dropping->port());
  SaveProfile("default", "tok_op", true, "op@example.test", base);
  o = Run({"-o", "json", "admin", "update", "upload", big});
  // The join comes first because closing the listener could otherwise pull the descriptor away
  // from a thread still using it.
  dropper.join();
  dropping.reset();
  EXPECT_EQ(o.code, 1);
  // Only the start is compared, because a reset can surface on a write or on a read, with
  // different error texts.
  EXPECT_TRUE(o.err.starts_with(W("velx: cannot reach ") + base + ": ")) << o.err;

  // A control plane that takes the connection and then neither reads nor answers: the upload
  // ends once nothing moved for the stall limit (shortened here), not never.
  {
    // Nothing accepts on this port, but the kernel completes the handshake from the backlog. The
    // client therefore connects and sends until the socket buffers are full, and then no byte
    // moves.
    const testing::LoopbackPort silent(true);
    SaveProfile("default", "tok_op", true, "op@example.test",
                "http://127.0.0.1:" + std::to_string(silent.port()));
    settings.uploadStall = std::chrono::seconds(1);
    o = Run({"admin", "update", "upload", big});
  }
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "uploading big.tar (67.1 MB)...\n" +
                       W("velx: POST /v1/admin/updates/upload: the upload stalled: no byte moved "
                         "for 1s\n"));

  // A missing bundle is told before the token is looked at.
  SaveProfile("default", "", true, "op@example.test");
  // The token stays empty from here to the end of the test. Exit code 1 for a bad path and 3 for a
  // good one show which check comes first.
  const std::string missing = tmp / "nope.tar";
  o = Run({"admin", "update", "upload", missing});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, W("velx: open ") + missing + ": no such file or directory\n");
  o = Run({"admin", "update", "upload", bundle});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.err, W("velx: not logged in: run `velx auth login` first\n"));

  // Only a regular file is taken, and a FIFO with no writer does not hold the command in open;
  // both are told before the token is looked at.
  const std::string fifo = tmp / "fifo.tar";
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // this test and not fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero has no end and no length to announce, so sending it would never finish.
  for (const std::string& path : {std::string("/dev/zero"), fifo, std::string(tmp.path())}) {
    SCOPED_TRACE(path);
    o = Run({"admin", "update", "upload", path});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, W("velx: ") + path +
                         " is not a regular file: upload sends a release bundle file "
                         "(velx-selfhosted-VERSION.tar)\n");
  }
}

}  // namespace
}  // namespace velx::cmd
