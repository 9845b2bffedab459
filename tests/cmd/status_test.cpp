/*
 * Checks the text made from status documents at three levels: single formatters, the label and
 * value rows built from a document, and complete command runs. The first two call pure functions
 * on JSON tables. The command runs go through a fixture whose control plane answers from routes
 * set by the test, first the volume list, then the status under the id found there. The watch
 * tests send a real SIGINT to the test process, so the timing between request, signal and return
 * matters, and they compare screen passes after cutting the output at the clear sequence.
 */
#include "cmd/status.h"

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "cmd/harness.h"

namespace velx::cmd {
namespace {

using velx::testing::Case;
using velx::testing::JsonReply;
using velx::testing::Reply;
using velx::testing::W;
using velx::testing::Want;
using Json = base::Json;
using namespace std::chrono_literals;

TEST(FormattersTest, StoredRateAgo) {
  // The value is held as Json so that one table can feed null, numbers, strings, booleans and
  // arrays to three different formatters.
  struct Row {
    const char* label;
    std::function<std::string(const Json&)> f;
    Json value;
    const char* text;
  };
  // Units are decimal and chosen before rounding: 999'999 is still below a megabyte, so it rounds
  // to "1000 KB". Halves go up, as 2'500'000 gives 3 MB where rounding to even would give 2. A
  // small nonzero amount such as 400 shows as 1 KB, so "nothing" stays reserved for zero. Ages are
  // cut, not rounded, in seconds and minutes (3599 is 59 min), but hours carry one rounded
  // decimal, which is why 172'799 reads 48.0 h one second before days begin. Numeric strings are
  // accepted by stored, not by rate or ago.
  const Row rows[] = {
      {"stored", stored, nullptr, "not measured"},
      {"stored", stored, 0, "nothing"},
      {"stored", stored, 400, "1 KB"},
      {"stored", stored, 999'999, "1000 KB"},
      {"stored", stored, 1500, "2 KB"},
      {"stored", stored, 2'500'000, "3 MB"},
      {"stored", stored, 3'500'000, "4 MB"},
      {"stored", stored, 1e9, "1.0 GB"},
      {"stored", stored, 107'374'182'400, "107.4 GB"},
      {"stored", stored, " 12000 ", "12 KB"},
      {"stored", stored, " abc", " abc"},
      {"stored", stored, true, "yes"},
      {"stored", stored, Json::array({1, 2}), "1,2"},
      {"rate", rate, 0, "idle"},
      {"rate", rate, 1500, "2 KB/s"},
      {"rate", rate, "1500", ""},
      {"rate", rate, nullptr, ""},
      {"ago", ago, 59.9, "59 s"},
      {"ago", ago, 60, "1 min"},
      {"ago", ago, 3599, "59 min"},
      {"ago", ago, 3600, "1.0 h"},
      {"ago", ago, 172'799, "48.0 h"},
      {"ago", ago, 172'800, "2 days"},
      {"ago", ago, -5, "-5 s"},
      {"ago", ago, "60", ""},
  };
  for (const Row& r : rows) {
    // Labels repeat from row to row, so the input is added to tell which one failed.
    SCOPED_TRACE(std::string(r.label) + " " + r.value.dump());
    EXPECT_EQ(r.f(r.value), r.text);
  }
}

TEST(FormattersTest, LocalTimeIsThisComputersZone) {
  // The tests run two hours east of UTC; a time without a zone is UTC.
  const char* same[] = {"2025-03-04T15:05:00Z",       "2025-03-04T15:05:00",
                        "2025-03-04T15:05:00.123456", "2025-03-04 15:05:00",
                        "2025-03-04T15:05:00.5Z",     "2025-03-04T16:05:00+01:00"};
  // These spellings name one instant. The last has an offset: 16:05 at +01:00 is 15:05 UTC, which
  // is 17:05 here. Seconds and fractions are dropped.
  for (const char* t : same) {
    SCOPED_TRACE(t);
    EXPECT_EQ(localTime(t), "2025-03-04 17:05");
  }
  // Text that does not parse as a full date and time comes back unchanged, so an unexpected value
  // stays readable in the output. Month 13, a date alone and a time alone count as such.
  for (const char* t : {"", "yesterday", "2025-13-04T15:05:00Z", "2025-03-04", "15:05"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(localTime(t), t);
  }
  // Null has no text to hand back, so it becomes empty.
  EXPECT_EQ(localTime(nullptr), "");
  // A null element adds no text but keeps its place, hence the separator at the end.
  EXPECT_EQ(joinErrors(Json::array({"a", 2, nullptr})), "a; 2; ");
  // With no algorithm set the given level is ignored: 9 goes in and level 3 comes out. The level
  // is used for "zstd", while "off" and "lz4" stand alone.
  EXPECT_EQ(compressionLabel(nullptr, 9), "zstd level 3");
  EXPECT_EQ(compressionLabel("zstd", 9), "zstd level 9");
  EXPECT_EQ(compressionLabel("off", 9), "off");
  EXPECT_EQ(compressionLabel("lz4", nullptr), "lz4");
}

// The rows as the table prints them, one "Label: value" line each.
std::string rowsOf(const char* doc, bool withVolume = false) {
  std::string out;
  // Rows are appended in the order returned, because both order and repetition matter: a document
  // can produce two Sync rows with Write-back between them.
  for (const auto& [label, value] : statusLines(Json::parse(doc), withVolume)) {
    out += label + ": " + value + "\n";
  }
  return out;
}

TEST(StatusLinesTest, RowsOfEachSection) {
  // The expected rows are one string, so a missing, extra or reordered row fails the comparison
  // too.
  struct Row {
    const char* label;
    const char* doc;
    std::string rows;
  };
  // Sections of the wrong type are skipped, and "connected": "yes" does not count as true. Buffer
  // parts attach to the last row when that is Sync; after Write-back they need a new Sync row. A
  // buffer at 0% is shown next to an offline time but not beside a plain percentage. Missing
  // numbers leave visible traces: the busy case has a block count without bytes, giving "not
  // measured waiting", and no age, giving two spaces before "old". An age of 1000 s is 16 full
  // minutes. Resize prefers its text and otherwise lists the keys it knows.
  const Row rows[] = {
      {"nothing recognised", R"({"x": 1, "sync": [], "appliance": "up"})", ""},
      {"an appliance section stands even without parts", R"({"appliance": {"connected": "yes"}})",
       "Appliance: \n"},
      {"appliance counts and offline",
       R"({"appliance": {"connected": true, "appliances": 3, "online": false,
           "last_seen": "2025-03-04T15:05:00Z"}})",
       "Appliance: 3 connected, OFFLINE, last seen 2025-03-04 17:05\n"},
      {"not connected: no last seen",
       R"({"appliance": {"connected": false, "age_seconds": 30, "identity": {"name": "nas"}}})",
       "Appliance: nas: not connected\n"},
      {"a name without parts", R"({"appliance": {"identity": {"name": "nas"}}})",
       "Appliance: nas:\n"},
      {"offline for two minutes", R"({"sync": {"offline_seconds": 120, "buffer_percent": 0}})",
       "Offline: offline for 2 min, buffer 0% full\n"},
      {"an empty buffer without offline shows nothing",
       R"({"sync": {"buffer_percent": 0, "percent": 100}})", "Sync: 100% synced\n"},
      {"buffer parts join the last Sync row",
       R"({"sync": {"pending_bytes": 0, "active": false, "last_upload_bytes_per_sec": 0,
           "buffer_percent": 5, "buffer_bytes": 5000, "disk_low": true}})",
       "Sync: nothing waiting to upload · buffer 5% full (5 KB) · DISK LOW\n"},
      {"after Write-back they form a second Sync row",
       R"({"sync": {"never_measured": true, "active": true, "upload_bytes_per_sec": 0,
           "writeback": {"backlog_blocks": 0, "consistent_batches": true,
                         "last_consistent_at": "2025-03-04T15:05:00Z"},
           "buffer_percent": 1}})",
       "Sync: not measured yet · uploading at idle\n"
       "Write-back: synced, nothing waiting · last consistent point 2025-03-04 17:05\n"
       "Sync: buffer 1% full\n"},
      {"buffer parts alone make the Sync row",
       R"({"sync": {"disk_low": true, "disk_free_bytes": 0}})", "Sync: DISK LOW (nothing free)\n"},
      {"write-back states",
       R"({"sync": {"active": false, "last_upload_bytes_per_sec": 2000000, "pending_bytes": 1000,
           "writeback": {"backlog_blocks": 3, "backlog_bytes": 12000, "state": "uploading",
                         "oldest_unuploaded_seconds": 1000, "upload_bytes_per_sec": 0}}})",
       "Sync: 1 KB waiting to upload · last upload 2 MB/s\n"
       "Write-back: 12 KB waiting, oldest write 16 min old · uploading at idle\n"},
      {"busy write-back",
       R"({"sync": {"writeback": {"backlog_blocks": 1, "state": "busy", "catch_up_seconds": 5}}})",
       "Write-back: not measured waiting, oldest write  old · about 5 s to catch up · held while "
       "the volume is written\n"},
      {"an empty sync hides the appliance's errors",
       R"({"sync": {}, "appliance": {"errors": ["x"]}})", "Appliance: \n"},
      {"the appliance's errors when sync has none",
       R"({"sync": {"errors": [], "percent": 1}, "appliance": {"errors": ["x", "y"]}})",
       "Appliance: \nSync: 1% synced\nErrors: x; y\n"},
      {"resize with a text", R"({"resize": {"text": "growing", "STATE": "copy"}})",
       "Resize: growing\n"},
      {"resize without a text", R"({"resize": {"STATE": "copy", "progress": 40, "other": 1}})",
       "Resize: state copy, progress 40\n"},
      {"resize with nothing known", R"({"resize": {"other": 1}})", ""},
      {"storage, read-only and measured",
       R"({"composition": {"history_bytes": 2000000}, "offsite": {"archive_bytes": 0},
           "write_stop": {"message": ""},
           "sync": {"measured_at": "2025-03-04 15:05:00", "local": {"FS_USED_BYTES": 1}}})",
       "Storage: history 2 MB · archive nothing · in use on the volume 1 KB\n"
       "Measured: 2025-03-04 17:05\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(rowsOf(r.doc), r.rows);
  }
}

TEST(StatusLinesTest, TheVolumesOwnRows) {
  // The null compression is deliberate input: a key that is present but null still yields a
  // Compression row with the default level, and 1e11 bytes come out as 100.0 GB. Encryption is
  // absent, which reads as unknown.
  const char* doc = R"({"volume": {"name": "photos", "id": 12, "presentation_type": "smb",
      "size_bytes": 1e11, "created_at": "2025-03-04T15:05:00Z", "compression": null,
      "writeback_profile": "vm", "reclaim": false}})";
  // The volume section is silent unless the caller asks for it, so the flag alone separates these
  // two results.
  EXPECT_EQ(rowsOf(doc), "");
  EXPECT_EQ(rowsOf(doc, true),
            W("Volume: photos (id 12), smb, 100.0 GB, created 2025-03-04 17:05, encryption "
              "unknown\n"
              "Compression: zstd level 3 (change: velx volume compression photos --set ... "
              "--level ...)\n"
              "Upload timing: vm profile (change: velx volume writeback photos --mode ...)\n"
              "Space reclaim: off (velx volume reclaim photos for the limits, --now on "
              "SMB/NFS)\n"));
  // Absent fields leave their punctuation behind, as in "(id )" and ", ,". Without the
  // compression, profile and reclaim keys their three rows disappear, unlike the null compression
  // above.
  EXPECT_EQ(rowsOf(R"({"volume": {"name": "a", "encryption": "none"}})", true),
            "Volume: a (id ), , not measured, created , encryption none\n");
}

// The name photos and id 12 tie the members together: the command is given the name, finds the id
// in kVolumes, and must then ask for the path in kStatus. Changing the id means changing that path
// and the routes as well.
class VolumeStatusTest : public velx::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Saved after the base set-up, so commands start signed in. A test that needs another state
    // saves over it.
    SaveProfile();
  }
  const Json kVolumes = Json::parse(R"([{"id": 12, "name": "photos"}])");
  const Want kList{"GET", "/v1/volumes"};
  const Want kStatus{"GET", "/v1/volumes/12/status"};
};

TEST_F(VolumeStatusTest, PrintsEachFormat) {
  // One document feeds the table, plain and json cases, so the three golden files have to be
  // updated together when it changes.
  const std::string doc = velx::testing::Golden("volume_status/full.json");
  const std::vector<velx::testing::Route> routes = {
      {"GET", "/v1/volumes", JsonReply(200, kVolumes)},
      {"GET", "/v1/volumes/12/status", Reply{200, doc}}};
  // Keys come out sorted, although the document lists b first. Null leaves nothing after the tab,
  // an array of plain values is joined on one line, and an array holding an object is spread out
  // by index.
  const std::string plain =
      "a.x\t\n"
      "b\t1,2\n"
      "c.0.k\t1\n"
      "c.1\tv\n";
  // Each row gives the label, arguments, routes, expected requests, exit code, output, golden file
  // and error text. Rows with no routes and no requests are refused with code 2 before the control
  // plane is asked; a 404 on the status ends with code 4 after both requests.
  const Case cases[] = {
      {"table",
       {"volume", "status", "photos"},
       routes,
       {kList, kStatus},
       0,
       "",
       "volume_status/full.table"},
      {"plain",
       {"volume", "status", "photos", "-o", "plain"},
       routes,
       {kList, kStatus},
       0,
       "",
       "volume_status/full.plain"},
      // The control plane's document, indented and otherwise as it came.
      {"json",
       {"volume", "status", "photos", "-o", "json"},
       routes,
       {kList, kStatus},
       0,
       "",
       "volume_status/full.json"},
      {"plain sorts flattened keys",
       {"volume", "status", "photos", "-o", "plain"},
       {{"GET", "/v1/volumes", JsonReply(200, kVolumes)},
        {"GET", "/v1/volumes/12/status",
         Reply{200, R"({"b": [1, 2], "a": {"x": null}, "c": [{"k": 1}, "v"]})"}}},
       {kList, kStatus},
       0,
       plain},
      {"a document that is no object",
       {"volume", "status", "photos"},
       {{"GET", "/v1/volumes", JsonReply(200, kVolumes)},
        {"GET", "/v1/volumes/12/status", Reply{200, "[1]"}}},
       {kList, kStatus},
       0,
       ""},
      {"a failed status request",
       {"volume", "status", "photos"},
       {{"GET", "/v1/volumes", JsonReply(200, kVolumes)},
        {"GET", "/v1/volumes/12/status", JsonReply(404, {{"detail", "no status yet"}})}},
       {kList, kStatus},
       4,
       "",
       "",
       W("velx: not found: no status yet\n")},
      {"--watch with json asks nothing",
       {"volume", "status", "photos", "--watch", "-o", "json"},
       {},
       {},
       2,
       "",
       "",
       W("velx: --watch prints for a terminal; use a loop with -o json for scripts\n")},
      {"one volume only",
       {"volume", "status", "a", "b"},
       {},
       {},
       2,
       "",
       "",
       W("velx: accepts 1 arg(s), received 2\n") + velx::testing::UsageHint()},
      {"a bad interval",
       {"volume", "status", "a", "--every", "soon"},
       {},
       {},
       2,
       "",
       "",
       W("velx: invalid argument \"soon\" for \"--every\" flag: time: invalid duration "
         "\"soon\"\n") +
           velx::testing::UsageHint()},
  };
  RunCases(cases);
}

TEST_F(VolumeStatusTest, NotSignedIn) {
  // Replaces the profile from SetUp with one that has no sign-in.
  SaveProfile("default", "");
  velx::testing::Outcome o = Run({"volume", "status", "photos"});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.err, W("velx: not logged in: run `velx auth login` first\n"));
  // The sign-in check has to come before the volume name is looked up.
  EXPECT_TRUE(cp().Requests().empty());
}

TEST_F(VolumeStatusTest, HelpShowsTheInterval) {
  velx::testing::Outcome o = Run({"volume", "status", "--help"});
  EXPECT_EQ(o.code, 0);
  // The whole line is matched, so a change to the flag's text or to the 2s default shows up here.
  EXPECT_NE(o.out.find("      --every duration   redraw interval with --watch (default 2s)\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(W("  velx volume status backups --watch --every 5s\n")), std::string::npos);
}

// The passes of a watch: the text after each screen clear, with the header's time of day as
// HH:MM:SS.
std::vector<std::string> passes(const std::string& out) {
  // A clear, A, clear, B splits into "", "A", "B"; the first piece is whatever was printed before
  // the first clear.
  std::vector<std::string> got = base::Split(out, "\033[2J\033[H");
  EXPECT_EQ(got.front(), "") << "every pass begins with the screen clear";
  // Removed so that the number of entries equals the number of passes.
  got.erase(got.begin());
  // The two spaces before and the newline after tie the match to the end of the header line.
  static const RE2 clock("  [0-9]{2}:[0-9]{2}:[0-9]{2}\n");
  for (std::string& p : got) {
    // Replace changes the first match and returns false when there is none, so a pass without a
    // clock fails here.
    EXPECT_TRUE(RE2::Replace(&p, clock, "  HH:MM:SS\n")) << p;
  }
  return got;
}

// Adds nothing to the fixture; it gives the watch tests a suite name of their own.
class WatchTest : public VolumeStatusTest {};

// A Ctrl-C while a request is out ends the watch at once: the request is abandoned, not
// waited for (the control plane here answers only once the command has returned).
TEST_F(WatchTest, RedrawsUntilInterruptedAlsoDuringARequest) {
  cp().Route("GET", "/v1/volumes", JsonReply(200, kVolumes));
  std::promise<void> returned;
  // Shared, because the handler captures a copy and a plain future cannot be copied.
  std::shared_future<void> hasReturned = returned.get_future().share();
  // Atomic because the handler runs on another thread than the test, which is blocked inside Run.
  std::atomic<int> calls = 0;
  cp().Route("GET", "/v1/volumes/12/status", [&, hasReturned](const velx::testing::RecordedRequest&) {
    const int call = ++calls;
    // A failed pass must not end the watch; the next call shows that it went on.
    if (call == 1) return JsonReply(500, {{"detail", "boom\x1b[2J"}});
    if (call == 2) return JsonReply(200, {{"sync", {{"percent", 50}}}});
    ::kill(::getpid(), SIGINT);
    // If the command waited for this answer, Run could not return, the promise would stay unset,
    // and the wait would time out after 60 s and fail.
    EXPECT_EQ(hasReturned.wait_for(60s), std::future_status::ready);
    return JsonReply(200, {{"sync", {{"percent", 99}}}});
  });
  velx::testing::Outcome o = Run({"volume", "status", "photos", "--watch", "--every", "1s"});
  // Releases the handler still waiting on the third call, so it has to come right after Run.
  returned.set_value();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string header =
      W("velx volume status photos  (every 1s, Ctrl-C to stop)  HH:MM:SS\n\n");
  // The refusal's detail comes from outside: its escape sequence is shown, not obeyed.
  std::vector<std::string> want = {
      header + "error: API error 500 on /v1/volumes/12/status: boom\\x1b[2J\n",
      header + "Sync: 50% synced\n\n"};
  // Two passes for three status calls: the abandoned one leaves no cleared screen behind.
  EXPECT_EQ(passes(o.out), want);
  // One volume list and three status calls, so the name is resolved once and not on each redraw.
  EXPECT_EQ(cp().Requests().size(), 4u);
}

TEST_F(WatchTest, ShortIntervalsBecomeTwoSeconds) {
  cp().Route("GET", "/v1/volumes", JsonReply(200, kVolumes));
  cp().Route("GET", "/v1/volumes/12/status", JsonReply(200, {{"sync", {{"percent", 50}}}}));
  // Run blocks this thread until the watch ends, so the signal has to come from another one.
  std::thread interrupter([&] {
    // The second request is the first status call; the one before it is the volume list.
    ASSERT_TRUE(cp().WaitForRequests(2));
    std::this_thread::sleep_for(200ms);  // the loop is waiting by now
    ::kill(::getpid(), SIGINT);
  });
  velx::testing::Outcome o =
      Run({"volume", "status", "photos", "--watch", "--every", "500ms", "-o", "plain"});
  // Joined before the checks, since destroying a joinable thread terminates the program.
  interrupter.join();
  EXPECT_EQ(o.code, 0) << o.err;
  // The header shows the interval in use, not the 500ms asked for. One second is kept as given in
  // the test above, so the replacement applies to shorter values.
  std::vector<std::string> want = {
      W("velx volume status photos  (every 2s, Ctrl-C to stop)  HH:MM:SS\n\nsync.percent\t50\n\n")};
  EXPECT_EQ(passes(o.out), want);
}

TEST_F(WatchTest, AnInterruptWhileWaitingEndsAtOnce) {
  cp().Route("GET", "/v1/volumes", JsonReply(200, kVolumes));
  cp().Route("GET", "/v1/volumes/12/status", JsonReply(200, {{"sync", {{"percent", 50}}}}));
  std::thread interrupter([&] {
    ASSERT_TRUE(cp().WaitForRequests(2));
    std::this_thread::sleep_for(200ms);  // the loop is waiting by now
    ::kill(::getpid(), SIGINT);
  });
  auto start = std::chrono::steady_clock::now();
  // With an hour between passes, a return within the 60 s checked below can only come from the
  // interrupt.
  velx::testing::Outcome o = Run({"volume", "status", "photos", "--watch", "--every", "1h"});
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(o.code, 0) << o.err;
  // The interrupt must not cause a last redraw.
  EXPECT_EQ(passes(o.out).size(), 1u);
  EXPECT_TRUE(base::HasSuffix(o.out, "Sync: 50% synced\n\n")) << o.out;
  // The interrupt is the process's own again once the loop is left.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  // A null new action makes sigaction report the current one without changing it. A handler left
  // installed would keep a later Ctrl-C from ending the process.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace velx::cmd
