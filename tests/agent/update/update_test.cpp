/*
 * Tests the agent's self-update from version comparison to the saved installer. The fixture builds
 * an agent whose feed and packages come from a fake control plane and whose cache folder lies in
 * the test's home. A test sets options, publishes a feed and perhaps a package, then calls
 * updateCheck, which reports what the feed says, or updateDownload, which also fetches the
 * package, compares its checksum and saves it. Failures are compared by their exact text, and the
 * cache folder is inspected for leftovers.
 */
#include "agent/update/update.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include "agent/core/agent.h"
#include "agent/server/rpc.h"
#include "rig/agent_home.h"
#include "base/build_info.h"
#include "base/format.h"
#include "edition/edition.h"
#include "platform/constants.h"
#include "rig/serving_agent.h"
#include "support/fake_control_plane.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;
using velx::testing::FakeControlPlane;
using velx::testing::Reply;

TEST(Versions, ReadAndCompared) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Missing numbers count as zero, so "1.0" and "1.0.0" are equal, and numbers compare as numbers:
  // 1.10 is over 1.9. A release is newer than its own pre-release, but two pre-releases of the
  // same numbers are not ranked. A side without a leading number, such as "dev" or "", makes the
  // answer false. "1.x.5" reads as 1, which is below 1.0.9.
  const Case cases[] = {
      {"1.0.90", "dev", false},
      {"v1.0.90", "1.0.89", true},
      {"1.0.89", "1.0.89", false},
      {"1.0.89", "1.0.89-rc1", true},
      {"1.0.89-rc2", "1.0.89-rc1", false},
      {"1.1", "1.0.99", true},
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},
      {"1.0.89-rc1", "1.0.89", false},
      {"", "1.0", false},
      {"2.0", "", false},
      {"x", "1.0", false},
      {"1.0", "unknown", false},
      {" v2.0 ", "1.9", true},
      {"1.10", "1.9", true},
      {"1.x.5", "1.0.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " over " + c.current);
    EXPECT_EQ(newerVersion(c.candidate, c.current), c.newer);
  }

  struct Parts {
    const char* text;
    std::vector<std::int64_t> numbers;
    const char* preRelease;
  };
  // Reading stops at the first piece that is not a number or does not fit in 64 bits:
  // 9223372036854775807 is the largest that does, and one more leaves just the {1} before it. One
  // leading "v" is dropped, not two. The pre-release text starts after the first "-", "+" or "~",
  // so "rc.1+meta" stays in one piece.
  const Parts parts[] = {
      {"1.x.5", {1}, ""},
      {"v1.2.3-rc.1+meta", {1, 2, 3}, "rc.1+meta"},
      {"2.0~beta", {2, 0}, "beta"},
      {"1.2+build", {1, 2}, "build"},
      {"9223372036854775807.1", {9223372036854775807, 1}, ""},
      {"1.9223372036854775808.3", {1}, ""},
      {"1..2", {1}, ""},
      {"vv1", {}, ""},
      {"-rc1", {}, "rc1"},
  };
  for (const Parts& p : parts) {
    SCOPED_TRACE(p.text);
    const VersionText v = versionParts(p.text);
    EXPECT_EQ(v.numbers, p.numbers);
    EXPECT_EQ(v.preRelease, p.preRelease);
  }
}

// Gives the checksum as 64 lower-case hex digits, the form the mismatch message uses.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return base::Sprintf("%x",
                       std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// An agent whose download base is the fake's /dl (unless a test says otherwise), with the
// user's cache folder in the test's home.
class Update : public testing::AgentHome {
 protected:
  // The base fixture goes first, since the lines after it work on its environment and folder. The
  // base ends in "/" on purpose: downloadBase has to drop it.
  void SetUp() override {
    AgentHome::SetUp();
    env.Set("XDG_CACHE_HOME", tmp / "cache");
    options.DownloadBase = server.Base() + "/dl/";
  }

  // Built on first use, so a test must change options before its first call of agent(); later
  // calls return the same agent.
  Agent& agent() {
    if (!m_agent) m_agent = New(std::make_shared<testing::memoryStore>(), Logger(), options);
    return *m_agent;
  }

  // The error text of a call, or "" when it succeeded.
  std::string failure(base::OrderedJson (*method)(const Host&, const base::Context&)) {
    // Takes updateCheck or updateDownload, which share a signature, so that one table can try both
    // against the same feed.
    try {
      method(agent(), base::Context());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  void feed(const Json& body) { feedText(body.dump()); }
  void feedText(std::string body) {
    // Routing the path again replaces the earlier answer, which lets one test publish several
    // feeds in turn.
    server.Route("GET", "/dl/desktop/windows/latest/latest.json",
                 Reply{200, std::move(body), {}, {}});
  }
  // A feed naming the package at path on the fake, with the given checksum.
  void feedFor(const std::string& version, const std::string& path, const std::string& sha) {
    // The second entry is a decoy: the answers must carry the address and checksum of the entry
    // for the running platform.
    feed({{"version", version},
          {"notes_url", "https://example.com/notes"},
          {"files",
           {{std::string(platform::PlatformText()),
             {{"url", server.Base() + path}, {"sha256", sha}}},
            {"other-os", {{"url", "https://example.com/x"}, {"sha256", "00"}}}}}});
  }
  void package(const std::string& path, std::string body) {
    server.Route("GET", path,
                 Reply{200, std::move(body), {{"Content-Type", "application/octet-stream"}}, {}});
  }

  fs::path cacheFolder() const { return fs::path(tmp / "cache") / "Vellumix"; }
  // A folder that does not exist yet gives an empty list. Names come in directory order, so a test
  // expecting more than one has to sort them, and names with a leading dot are included.
  std::vector<std::string> cacheEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(cacheFolder())) return names;
    for (const auto& e : fs::directory_iterator(cacheFolder())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  FakeControlPlane server;
  Options options;

 private:
  std::unique_ptr<Agent> m_agent;
};

TEST_F(Update, DownloadBaseByOptionEditionAndSession) {
  // A download base given in the options wins over everything else; just its trailing slash goes.
  EXPECT_EQ(downloadBase(agent()), server.Base() + "/dl");

  options.DownloadBase = "";
  // Both slashes at the end must go before "/dl" is added, or the address would hold an empty path
  // segment.
  options.APIBase = "https://cp.example//";
  auto a = New(std::make_shared<testing::memoryStore>(), Logger(), options);
  // The hosted edition has a fixed download address, so neither the configured address nor the
  // session matters there and the rest of the test does not apply.
  if (!edition::SelfHosted()) {
    EXPECT_EQ(downloadBase(*a), std::string(edition::HostedDownloadBase()) + "/dl");
    return;
  }
  EXPECT_EQ(downloadBase(*a), "https://cp.example/dl");

  // Signed in to a control plane whose address ends in "/": the feed is read below it.
  a->setSession({"tok", 5, "ann@example.com", "acme", false, server.Base() + "/", "", ""});
  // The session's address takes precedence over APIBase, which still names the other host.
  EXPECT_EQ(downloadBase(*a), server.Base() + "/dl");
  feedFor("1.0", "/p.msi", std::string(64, 'a'));
  const base::OrderedJson check = updateCheck(*a, base::Context());
  EXPECT_EQ(check["latest"], "1.0");
  // A check reads the feed and nothing more: one request, none for the package.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/dl/desktop/windows/latest/latest.json");
  // No UserAgent was set in the options, so the header reads as empty.
  EXPECT_EQ(server.Requests()[0].Header("User-Agent"), "");

  // Signed out and no address configured: no base at all.
  options.APIBase = "";
  auto none = New(std::make_shared<testing::memoryStore>(), Logger(), options);
  EXPECT_EQ(downloadBase(*none), "");
  try {
    // Without a base the call has to fail before any fetch, with a text that tells the user to
    // enroll.
    updateCheck(*none, base::Context());
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "this computer is not enrolled with a control plane yet (auth.enroll first)");
  }
}

TEST_F(Update, CheckAnswersFromTheFeed) {
  options.UserAgent = "velx-agent/test";
  // "ABCDEF" is far too short for a checksum, yet the check passes it on as it stands; its length
  // and digits matter to the download.
  feedFor("v1.0.90", "/p.msi", "ABCDEF");
  const std::string current(base::BuildVersion());
  const base::OrderedJson want = {{"current", current},
                                  {"os", platform::PlatformOS()},
                                  {"arch", platform::PlatformArch()},
                                  {"method", "msi"},
                                  {"latest", "v1.0.90"},
                                  {"available", newerVersion("v1.0.90", current)},
                                  {"notes_url", "https://example.com/notes"},
                                  {"url", server.Base() + "/p.msi"},
                                  {"sha256", "ABCDEF"}};
  EXPECT_EQ(updateCheck(agent(), base::Context()), want);
  EXPECT_EQ(server.Requests().at(0).Header("User-Agent"), "velx-agent/test");

  // No feed published: a note, not a failure.
  server.Route("GET", "/dl/desktop/windows/latest/latest.json", Reply{404, "", {}, {}});
  const base::OrderedJson none = {{"current", current},
                                  {"os", platform::PlatformOS()},
                                  {"arch", platform::PlatformArch()},
                                  {"method", "msi"},
                                  {"latest", current},
                                  {"available", false},
                                  {"note", "no Windows build is published yet"}};
  EXPECT_EQ(updateCheck(agent(), base::Context()), none);
  // The same missing feed is a failure for a download, which has no package to fetch.
  EXPECT_EQ(failure(updateDownload), "the manifest names no package with a checksum");
}

TEST_F(Update, FeedsThatCannotBeUsed) {
  const std::string platformName(platform::PlatformText());
  const std::string unreadable = "the Windows manifest is not readable";
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the error of update.check
  };
  // The version becomes part of the installer's file name, so one holding a slash is refused along
  // with the feed. The oversized body is otherwise a good feed: its 1,048,576 filler bytes plus
  // the JSON around them pass the limit, so size alone gets it refused.
  const Case cases[] = {
      {"not JSON", "<html>", unreadable},
      {"no version", R"({"files":{}})", unreadable},
      {"a version that is not a text", R"({"version":5})", unreadable},
      {"a version that names a folder", R"({"version":"../x"})", unreadable},
      {"a version holding a slash", R"({"version":"1/2"})", unreadable},
      {"over 1 MiB", R"({"version":"1.0","pad":")" + std::string(1 << 20, 'x') + "\"}", unreadable},
      {"files that are not an object", R"({"version":"1.0","files":[]})", unreadable},
      {"no entry for this platform",
       R"({"version":"1.0","files":{"windows-amd64":{"url":"https://x","sha256":"00"}}})",
       "no Windows installer for " + std::string(platform::PlatformArch()) + " in the manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feedText(c.body);
    // Both methods read the feed in the same way, so they must fail with the same text.
    EXPECT_EQ(failure(updateCheck), c.want);
    EXPECT_EQ(failure(updateDownload), c.want);
  }

  // An entry without an address or a whole checksum names no package.
  const std::string noPackage = "the manifest names no package with a checksum";
  // The three entries lack an address, are one digit short at 63, and have 64 characters that are
  // not hex digits. The check still succeeds on each, because it reports without judging the
  // package; the download refuses them.
  for (const Json& entry : {Json{{"sha256", std::string(64, 'a')}},
                            Json{{"url", "https://x/p"}, {"sha256", std::string(63, 'a')}},
                            Json{{"url", "https://x/p"}, {"sha256", std::string(64, 'g')}}}) {
    SCOPED_TRACE(entry.dump());
    feed({{"version", "1.0"}, {"files", {{platformName, entry}}}});
    EXPECT_EQ(failure(updateCheck), "");
    EXPECT_EQ(failure(updateDownload), noPackage);
  }
  EXPECT_EQ(server.Requests("GET", "/p").size(), 0u);
}

TEST_F(Update, DownloadSavesTheCheckedPackageOnly) {
  // Three MiB of a pattern that repeats every 251 bytes: 0, 138, 25 and so on. As 251 shares no
  // factor with a power of two, a block of such a size that is lost, doubled or moved changes the
  // content.
  std::string pkg(3 << 20, '\0');
  for (std::size_t i = 0; i < pkg.size(); ++i) pkg[i] = static_cast<char>(i * 7919 % 251);
  package("/pkg/p.msi", pkg);

  // An older version than the agent's is still fetched; the checksum is read in any case.
  std::string upper = sha256Hex(pkg);
  // An upper-case checksum in the feed must match the digest all the same.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  feedFor("0.1.0", "/pkg/p.msi", upper);
  const fs::path saved = cacheFolder() / "Vellumix-0.1.0-x64.msi";
  const base::OrderedJson want = {
      {"path", saved.string()}, {"version", "0.1.0"}, {"bytes", pkg.size()}};
  EXPECT_EQ(updateDownload(agent(), base::Context()), want);
  // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of bytes.
  EXPECT_TRUE(velx::testing::ReadFile(saved) == pkg);
  EXPECT_EQ(fs::status(saved).permissions(), fs::perms(0644));
  // The desktop app starts an installer only from a folder no one else can write.
  EXPECT_EQ(fs::status(cacheFolder()).permissions(), fs::perms(0700));
  // The finished package is the sole entry: the working folder of the download is gone.
  EXPECT_EQ(cacheEntries(), std::vector<std::string>{"Vellumix-0.1.0-x64.msi"});

  // A second download replaces it, narrows a folder others were let into, and takes away what
  // an earlier agent killed part-way left (a download of a process still running is left alone).
  fs::permissions(cacheFolder(), fs::perms(0777));
  // The number in the name is the process that owns the download. 999999999 lies above the highest
  // process number Linux gives out, so its owner must be dead, while process 1 is always running.
  const std::string left = ".download-999999999-Ab12Cd", running = ".download-1-Zz99Yy";
  for (const std::string& name : {left, running}) {
    fs::create_directories(cacheFolder() / name);
    velx::testing::WriteFile((cacheFolder() / name / "package").string(), "part");
  }
  EXPECT_EQ(updateDownload(agent(), base::Context()), want);
  std::vector<std::string> names = cacheEntries();
  // "." sorts before "V", which puts the kept working folder first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{running, "Vellumix-0.1.0-x64.msi"}));
  EXPECT_EQ(fs::status(cacheFolder()).permissions(), fs::perms(0700));
  // Both entries are cleared by hand, because each case below expects an empty folder after its
  // failure.
  fs::remove_all(cacheFolder() / running);
  fs::remove(saved);

  struct Case {
    const char* name;
    std::string url;  // of the package
    std::string want;
  };
  // A well-formed checksum of 64 digits, so the feed is accepted and each case fails at the fetch
  // or at the comparison after it.
  const std::string wrong = std::string(64, 'e');
  // The fake speaks plain http, and its own address is fetched when the feed names it directly.
  // The same address reached through a redirect is refused, and so is http on a foreign host. A
  // mismatch shows the first 12 digits of the computed checksum, then of the wanted one.
  const Case cases[] = {
      {"a package that does not match", server.Base() + "/pkg/p.msi",
       "the downloaded package does not match the manifest's checksum (" +
           sha256Hex(pkg).substr(0, 12) + " != eeeeeeeeeeee)"},
      {"a package that is not there", server.Base() + "/pkg/gone.msi",
       server.Base() + "/pkg/gone.msi: HTTP 404"},
      {"http on another host", "http://example.invalid/p.msi",
       "cannot fetch http://example.invalid/p.msi: only https addresses are fetched"},
      {"a redirect to http", server.Base() + "/pkg/moved.msi",
       "cannot fetch " + server.Base() + "/pkg/moved.msi: GET \"" + server.Base() +
           "/pkg/moved.msi\": redirected to " + server.Base() + "/pkg/p.msi, which is not https"},
  };
  server.Route("GET", "/pkg/gone.msi", Reply{404, "", {}, {}});
  // The relative Location is resolved against the address that was asked for, as the full address
  // in the expected message shows.
  server.Route("GET", "/pkg/moved.msi", Reply{302, "", {{"Location", "/pkg/p.msi"}}, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed({{"version", "2.0"},
          {"files",
           {{std::string(platform::PlatformText()), {{"url", c.url}, {"sha256", wrong}}}}}});
    EXPECT_EQ(failure(updateDownload), c.want);
    EXPECT_EQ(cacheEntries(), std::vector<std::string>{});
  }
}

TEST_F(Update, AFetchEndsWithItsContext) {
  // The answer comes after 2 seconds and the cancel after 100 milliseconds. Ending within 1500
  // therefore shows that the wait itself was broken off, not that the reply arrived first.
  server.Route("GET", "/dl/desktop/windows/latest/latest.json",
               Reply{200, "{}", {}, std::chrono::seconds(2)});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The init capture is needed because C++17 lambdas cannot capture a structured binding by name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(updateCheck(agent(), ctx), base::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The checks above do not leave the test when they fail, so this join is reached; destroying a
  // thread that was not joined would end the whole program.
  canceller.join();
}

TEST_F(Update, MethodsAnswerThroughTheTable) {
  // Valid JSON, but an array instead of an object, so it counts as unreadable.
  feedText("[]");
  Request req{"2.0", 1, "update.check", Json::object()};
  // The request goes through the agent's dispatcher and the reply encoder, where an ordinary
  // exception becomes the JSON-RPC internal error -32603 with its text as the message.
  EXPECT_EQ(
      base::ParseJSON(encodeResponse(agent().Handle(base::Context(), nullptr, req))),
      Json({{"jsonrpc", "2.0"},
            {"id", 1},
            {"error", {{"code", -32603}, {"message", "the Windows manifest is not readable"}}}}));
  req.method = "update.download";
  EXPECT_EQ(base::ParseJSON(
                encodeResponse(agent().Handle(base::Context(), nullptr, req)))["error"]["message"],
            "the Windows manifest is not readable");
}

}  // namespace
}  // namespace velx::agent
