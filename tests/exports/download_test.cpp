// Downloading an export from a link, against an HTTPS fake whose authority the client trusts as
// a profile's ca_cert: finding the listing, checking it, and each part's attempts.
#include "exports/download.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "api/client.h"
#include "base/strings.h"
#include "exports/format.h"
#include "exports/helpers.h"
#include "support/link_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velx::exports {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using velx::testing::FakeControlPlane;
using velx::testing::LinkFault;
using velx::testing::LinkServer;
using velx::testing::RecordedRequest;
using velx::testing::Reply;
using velx::testing::TempDir;

// The two names sort in part order and the fixture relies on that: its map of parts iterates by
// name, so part 1 becomes row 0 of the listing and comes first in the report's Files.
const std::string kFile1 = "VELX-EXPORT-vol-0123abcd-part01of02.zip";
const std::string kFile2 = "VELX-EXPORT-vol-0123abcd-part02of02.zip";

// The fake's authority reaches the client through a profile's CACert and TLSConfig, the route a
// configured profile takes. Without it the handshake would fail, as the system does not know the
// test authority.
api::HTTPSettings trusting() {
  config::Profile profile;
  profile.CACert = velx::testing::TestCA::Shared().caFile();
  api::HTTPSettings s;
  s.tls = api::TLSConfig(profile);
  s.httpsOnly = true;
  return s;
}

// The product and the remainder bind before the addition, so byte i is seed plus (7i mod 251).
// With seed 'a' (97), byte 1 is 104 and byte 36 is 98, since 252 mod 251 is 1. The values repeat
// only after 251 bytes, so data resumed at a wrong offset such as 5 instead of 10 does not match
// by chance.
std::string bytesOf(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 7 % 251);
  return out;
}

// One HTTPS link: a folder of parts served under /link, its listing under /l/tok.
struct Link {
  // The order of these members matters: files is built from server and served, and dir from to, so
  // each must be declared after what it uses.
  TempDir served;
  TempDir to;
  FakeControlPlane server{FakeControlPlane::Scheme::kHttps};
  LinkServer files{server, served.path()};
  std::map<std::string, std::string> parts;  // name -> bytes
  // The waits asked for between attempts, in order. They are recorded and not slept, so a case
  // that backs off 2 and then 4 seconds costs no time.
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> log;
  DownloadSettings settings;
  std::string dir = to / "copy";  // made by the download

  std::string at(const std::string& name) const { return dir + "/" + name; }

  Link() {
    parts[kFile1] = bytesOf(3000, 'a');
    parts[kFile2] = bytesOf(1000, 'b');
    for (const auto& [name, bytes] : parts) velx::testing::WriteFile(served / name, bytes, 0644);
    // The callback holds this object's address, so a Link has to stay where it was built; the
    // tests create it in place and pass it by reference.
    settings.sleep = [this](const base::Context&, std::chrono::milliseconds d) { waits.push_back(d); };
  }

  // Builds a valid listing from the parts map; tests then damage one field of the result. An empty
  // url means the address of the file server, while any other text goes into the row as it stands,
  // so relative and http addresses can be tried. The sizes agree with the parts: 3000 + 1000 =
  // 4000 bytes.
  base::Json listing(const std::string& url1 = "", const std::string& url2 = "") const {
    base::Json rows = base::Json::array();
    int n = 1;
    for (const auto& [name, bytes] : parts) {
      base::Json row = {{"n", n}, {"file", name}, {"bytes", bytes.size()},
                        {"sha256", SHA256Hex(bytes)}};
      const std::string& url = n == 1 ? url1 : url2;
      row["url"] = url.empty() ? files.URL(name) : url;
      rows.push_back(row);
      ++n;
    }
    return {{"volume", "vol"},   {"export_id", "0123abcd01234567"}, {"scheme", "none"},
            {"size_bytes", 4096}, {"bytes", 4000}, {"expires_at", "2027-01-02T03:04:05Z"},
            {"parts", rows}};
  }
  void serveListing(const base::Json& l, const std::string& path = "/l/tok") {
    server.Route("GET", path, Reply{200, l.dump(), {}});
  }
  // Each run makes its own client but keeps the fixture's folder, log and waits, so a second run
  // on the same Link sees the files of the first and adds to its log.
  DownloadReport run(const std::string& path = "/l/tok") {
    const api::HTTPClient client(trusting());
    return Download(base::Context(), client, server.Base() + path, dir, nullptr,
                    [this](const std::string& line) { log.push_back(line); }, settings);
  }
  std::vector<RecordedRequest> partRequests(const std::string& name) const {
    return server.Requests("GET", "/link/" + name);
  }
};

TEST(Download, FindsTheListing) {
  struct Case {
    const char* label;
    std::function<void(Link&)> script;
    std::string path;
    std::vector<std::string> targets;  // every request's target, in order
    std::string err;                   // "" for success
  };
  const Case cases[] = {
      {"an HTML page after a redirect leads to listing.json beside the final address",
       [](Link& l) {
         // The redirect moves the base address: listing.json must be looked for under
         // /l/real/page, not under the /l/tok that was asked for. The listing is served only at
         // the first of these, so a client that kept the old address would find nothing.
         l.server.Route("GET", "/l/tok", Reply{302, "", {{"Location", "/l/real/page"}}});
         l.server.Route("GET", "/l/real/page", Reply{200, "<html>hi</html>", {{"Content-Type", "text/html"}}});
         l.serveListing(l.listing(), "/l/real/page/listing.json");
       },
       "/l/tok", {"/l/tok", "/l/real/page", "/l/real/page/listing.json"}, ""},
      {"a 404 on a token is tried again with a slash",
       [](Link& l) {
         l.server.Route("GET", "/l/tok", Reply{404, "", {}});
         l.serveListing(l.listing(), "/l/tok/");
       },
       "/l/tok", {"/l/tok", "/l/tok/"}, ""},
      {"a 404 on a link ending in a slash is not",
       [](Link& l) { l.server.Route("GET", "/l/tok/", Reply{404, "", {}}); }, "/l/tok/",
       {"/l/tok/"}, "this link is not valid any more: it expired, was removed, or was never one"},
      {"nor on a name with a dot",
       [](Link& l) { l.server.Route("GET", "/l/list.json", Reply{410, "", {}}); }, "/l/list.json",
       {"/l/list.json"}, "this link is not valid any more: it expired, was removed, or was never one"},
      {"another status",
       [](Link& l) { l.server.Route("GET", "/l/tok", Reply{503, "", {}}); }, "/l/tok", {"/l/tok"},
       "the link answered 503 Service Unavailable"},
      {"no listing beside the page either",
       [](Link& l) {
         l.server.Route("GET", "/l/tok", Reply{200, "<html/>", {{"Content-Type", "text/html"}}});
         // This answer is well-formed JSON whose parts is a string, so it shows that parsing alone
         // is not enough; the listing's types must fit too, or the user is sent to the browser.
         l.server.Route("GET", "/l/tok/listing.json", Reply{200, R"({"parts": "many"})", {}});
       },
       "/l/tok", {"/l/tok", "/l/tok/listing.json"},
       "the link did not answer with an export listing; open it in a browser to see what it says"},
      {"a listing without parts",
       [](Link& l) {
         base::Json j = l.listing();
         j["parts"] = base::Json::array();
         l.serveListing(j);
       },
       "/l/tok", {"/l/tok"}, "the link's listing names no parts"},
      {"a folder part name",
       [](Link& l) {
         base::Json j = l.listing();
         // The name lacks its .zip ending while the row's url still points at the real file, so
         // the refusal can only come from the check on the name.
         j["parts"][0]["file"] = "VELX-EXPORT-vol-0123abcd-part01of02";
         l.serveListing(j);
       },
       "/l/tok", {"/l/tok"},
       "the link's listing is malformed (part \"VELX-EXPORT-vol-0123abcd-part01of02\")"},
      {"a digest of 63 characters",
       [](Link& l) {
         base::Json j = l.listing();
         // A SHA-256 digest in hex has 64 characters, so one fewer must be refused. The damaged
         // row is the second, and no part is requested at all: the whole listing is checked before
         // the first download starts.
         j["parts"][1]["sha256"] = std::string(63, 'a');
         l.serveListing(j);
       },
       "/l/tok", {"/l/tok"}, "the link's listing is malformed (part \"" + kFile2 + "\")"},
      {"a part over http",
       [](Link& l) { l.serveListing(l.listing("http://127.0.0.1:1/x.zip")); }, "/l/tok",
       {"/l/tok"}, "the link's listing is malformed (part \"" + kFile1 + "\")"},
      {"relative addresses and names resolve against the listing's address",
       [](Link& l) { l.serveListing(l.listing("../link/" + kFile1, "/link/" + kFile2)); },
       "/l/tok", {"/l/tok", "/link/" + kFile1, "/link/" + kFile2}, ""},
  };
  // Each case gets a fresh Link, so routes and recorded requests cannot leak from one case into
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Link l;
    c.script(l);
    EXPECT_EQ(ErrorOf([&] { l.run(c.path); }), c.err.empty() ? "no error" : c.err);
    std::vector<std::string> targets;
    for (const RecordedRequest& r : l.server.Requests()) targets.push_back(r.target);
    // A successful run goes on to request the parts, so only as many targets as the case names are
    // compared. A failed run is compared in full, which proves that nothing was requested after
    // the refusal. Taking the smaller size keeps a run with too few requests from being padded
    // into a match.
    if (c.err.empty()) targets.resize(std::min(targets.size(), c.targets.size()));
    EXPECT_EQ(targets, c.targets);
    if (!c.err.empty()) {
      EXPECT_FALSE(fs::exists(l.at(kFile1)));
    }
  }
}

TEST(Download, ReportsWhatItDid) {
  Link l;
  const std::string link = l.server.Base() + "/l/tok";
  // A file name as the listing's url: resolved against the listing's address.
  base::Json j = l.listing("../link/" + kFile1);
  // With a null url the part's file name takes its place and is resolved against the listing's
  // address: /l/tok plus the name gives /l/ plus the name. That is why the second part is served
  // under /l/ here and not under /link/.
  j["parts"][1]["url"] = nullptr;
  l.server.Route("GET", "/l/" + kFile2, [&](const RecordedRequest&) {
    return Reply{200, l.parts[kFile2], {}};
  });
  l.serveListing(j);
  const DownloadReport r = l.run();
  EXPECT_EQ(r.Fetched, 2);
  EXPECT_EQ(r.Kept, 0);
  EXPECT_EQ(r.Bytes, 4000);
  EXPECT_EQ(r.Dir, l.dir);
  EXPECT_EQ(r.Files, (std::vector<std::string>{l.at(kFile1), l.at(kFile2)}));
  // The report carries the addresses after resolution, not the relative text or null that the
  // listing held.
  EXPECT_EQ(r.listing.Parts.at(0).URL, l.files.URL(kFile1));
  EXPECT_EQ(r.listing.Parts.at(1).URL, l.server.Base() + "/l/" + kFile2);
  for (const auto& [name, bytes] : l.parts) {
    EXPECT_EQ(velx::testing::ReadFile(l.at(name)), bytes);
    EXPECT_EQ(fs::status(l.at(name)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
  }
  EXPECT_EQ(fs::status(l.dir).permissions() & fs::perms::all, fs::perms(0755));
  const base::OrderedJson json = r.ToJson();
  EXPECT_EQ(json["listing"]["parts"][0]["url"], l.files.URL(kFile1));
  EXPECT_EQ(json["fetched"], 2);
  // No wait was recorded, so both parts came on their first attempt.
  EXPECT_TRUE(l.waits.empty());

  // Again: both stay (a digest in upper case matches too), and nothing is asked for.
  l.server.ClearRequests();
  j["parts"][0]["sha256"] = base::ToUpper(j["parts"][0]["sha256"].get<std::string>());
  l.serveListing(j);
  const DownloadReport again = l.run();
  EXPECT_EQ(again.Kept, 2);
  EXPECT_EQ(again.Fetched, 0);
  // The single request is the listing itself. ClearRequests has to come before the run, or the
  // requests of the first download would be counted as well.
  EXPECT_EQ(l.server.Requests().size(), 1u);
  EXPECT_EQ(l.log.back(), kFile2 + ": already here, checksum matches");

  // A part of the right length with other bytes is fetched again, not kept.
  l.server.ClearRequests();
  // The replacement keeps the length of 1000 bytes, so a check on size alone would wrongly keep
  // it; only the digest tells the two apart.
  velx::testing::WriteFile(l.at(kFile2), std::string(l.parts[kFile2].size(), 'x'), 0644);
  const DownloadReport third = l.run();
  EXPECT_EQ(third.Kept, 1);
  EXPECT_EQ(third.Fetched, 1);
  EXPECT_EQ(l.server.Requests("GET", "/l/" + kFile2).size(), 1u);
  EXPECT_EQ(velx::testing::ReadFile(l.at(kFile2)), l.parts[kFile2]);
}

TEST(Download, ResumesRestartsAndGivesUp) {
  const std::string expired = "this link is not valid any more: it expired or was removed";
  struct Case {
    const char* label;
    // The dash is needed because an empty string would mean something else: a part file that
    // exists and holds no bytes.
    std::string partial;  // the .part file of part 1 before the run; "-" for none
    LinkFault fault;
    std::vector<std::string> ranges;  // the Range header of every request for part 1
    std::string err;                  // "" for success
    std::vector<std::chrono::milliseconds> waits;
    bool partialLeft = false;
    std::string logged = "";  // a line the log must hold
    std::chrono::milliseconds idle{60000};  // the settings' idle limit
  };
  using std::chrono::milliseconds;
  // These are the true first 10 bytes of part 1, so a resumed download ends with the right digest.
  // The part's last byte is number 2999, hence the range bytes=10-2999 in the cases below.
  const std::string first10 = bytesOf(3000, 'a').substr(0, 10);
  const Case cases[] = {
      {"a 206 from byte 10 appends to a 10-byte part", first10, {}, {"bytes=10-2999"}, "", {}, false,
       kFile1 + ": resuming at 10 bytes"},
      {"a 200 starts over", first10, LinkFault{.ignoreRange = true}, {"bytes=10-2999"}, "", {}, false,
       kFile1 + ": the server does not resume; starting over"},
      {"a 206 from elsewhere fails", first10, LinkFault{.resumeFrom = 5},
       {"bytes=10-2999", "bytes=10-2999", "bytes=10-2999"},
       kFile1 + ": the server resumed at the wrong place (bytes 5-2999/3000)",
       {milliseconds(2000), milliseconds(4000)}, true},
      {"a longer part file is removed first", std::string(3001, 'x'), {}, {""}, "", {}, false},
      {"wrong bytes every time", "-", LinkFault{.wrongBytes = true}, {"", "", ""},
       kFile1 + ": checksum mismatch after download; the file was removed", {}, false,
       kFile1 + ": checksum mismatch -- fetching again"},
      {"a body cut short is resumed", "-", LinkFault{.cutAfter = 1000}, {"", "bytes=1000-2999", "bytes=2000-2999"},
       "", {}, false},
      {"what arrived before the connection broke is kept and resumed from", "-",
       LinkFault{.dropAfter = 1000}, {"", "bytes=1000-2999", "bytes=2000-2999"}, "",
       {milliseconds(2000), milliseconds(4000)}, false},
      {"403", "-", LinkFault{.status = 403}, {"", "", ""}, kFile1 + ": " + expired,
       {milliseconds(2000), milliseconds(4000)}, false, kFile1 + ": " + expired + " -- retrying"},
      {"404", "-", LinkFault{.status = 404}, {"", "", ""}, kFile1 + ": " + expired,
       {milliseconds(2000), milliseconds(4000)}},
      {"410", first10, LinkFault{.status = 410}, {"bytes=10-2999", "bytes=10-2999", "bytes=10-2999"},
       kFile1 + ": " + expired, {milliseconds(2000), milliseconds(4000)}, true},
      {"416 removes the part file", first10, LinkFault{.status = 416}, {"bytes=10-2999", "", ""},
       kFile1 + ": the partial file did not match the server's; removed, try again",
       {milliseconds(2000), milliseconds(4000)}, false},
      // Only the listed bytes are taken: a longer answer is a broken one, refused by its length
      // before a byte is written, or by its bytes when it gives none.
      {"an answer longer than the part", "-", LinkFault{.extraBytes = 1 << 20}, {"", "", ""},
       kFile1 + ": the server sends more than the 3000 bytes listed for this part",
       {milliseconds(2000), milliseconds(4000)}, false},
      {"a longer answer without its length", "-", LinkFault{.extraBytes = 1 << 20, .chunked = true},
       {"", "", ""}, kFile1 + ": the server sends more than the 3000 bytes listed for this part",
       {milliseconds(2000), milliseconds(4000)}, true},
      {"a longer answer to a resumed request", first10, LinkFault{.extraBytes = 10},
       {"bytes=10-2999", "bytes=10-2999", "bytes=10-2999"},
       kFile1 + ": the server sends more than the 3000 bytes listed for this part",
       {milliseconds(2000), milliseconds(4000)}, true},
      // A stalled answer ends after the idle limit, and the attempts resume from what came.
      {"an answer that stalls", "-", LinkFault{.stallAfter = 1000},
       {"", "bytes=1000-2999", "bytes=2000-2999"}, "", {milliseconds(2000), milliseconds(4000)},
       false, "", milliseconds(500)},
  };
  // A case pairs a fault with the exact requests, waits and leftovers it should cause. A part gets
  // three attempts, and waits of 2000 and 4000 ms lie between them when a request failed. A short
  // body or a digest mismatch goes on to its next attempt without a wait.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Link l;
    l.serveListing(l.listing());
    if (c.partial != "-") {
      fs::create_directories(l.dir);
      velx::testing::WriteFile(l.at(kFile1 + ".part"), c.partial, 0644);
    }
    // The fault is set for part 1 only, so part 2 downloads normally and adds no waits to the list
    // compared below.
    l.files.Fault(kFile1, c.fault);
    l.settings.idleLimit = c.idle;
    // The cut body fault ends after a third of the part, so three attempts complete it.
    EXPECT_EQ(ErrorOf([&] { l.run(); }), c.err.empty() ? "no error" : c.err);
    // A request without a Range header shows up as an empty string, so the list tells a fresh
    // start from a resume attempt by attempt.
    std::vector<std::string> ranges;
    for (const RecordedRequest& r : l.partRequests(kFile1)) ranges.push_back(r.Header("Range"));
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(l.waits, c.waits);
    EXPECT_EQ(fs::exists(l.at(kFile1 + ".part")), c.partialLeft);
    if (c.err.empty()) {
      EXPECT_EQ(velx::testing::ReadFile(l.at(kFile1)), l.parts[kFile1]);
    }
    if (!c.logged.empty()) {
      EXPECT_NE(std::find(l.log.begin(), l.log.end(), c.logged), l.log.end())
          << base::Join(l.log, "\n");
    }
  }
}

TEST(Download, RefusesAPlantedPartLink) {
  Link l;
  l.serveListing(l.listing());
  TempDir elsewhere;
  velx::testing::WriteFile(elsewhere / "victim", "keep", 0644);
  fs::create_directories(l.dir);
  // The link sits at the name the download opens for its partial data. Following it would write
  // the part's bytes into a file outside the folder. The expected message is the text of ELOOP,
  // the error open gives for a symlink when told not to follow one.
  fs::create_symlink(elsewhere / "victim", l.at(kFile1 + ".part"));
  EXPECT_EQ(ErrorOf([&] { l.run(); }),
            kFile1 + ": open " + kFile1 + ".part: too many levels of symbolic links");
  EXPECT_EQ(velx::testing::ReadFile(elsewhere / "victim"), "keep");
}

// A progress callback that throws while the body streams (standard error gone, say) stops that
// request; what reached the disk stays and the next attempt completes the part.
TEST(Download, AProgressFailureMidBodyIsARequestFailure) {
  Link l;
  l.serveListing(l.listing());
  // Part 1 is exactly three buffers of 1000 bytes, so nothing is left over to be written after the
  // body has ended, and the callback's throw at 3000 of 3000 falls inside the request.
  l.settings.bufferBytes = 1000;  // the last write of the part is made inside the transfer
  const api::HTTPClient client(trusting());
  const DownloadProgress failing = [](const std::string&, std::int64_t have, std::int64_t want) {
    if (have == want) throw base::Error("write error: the output could not be written");
  };
  EXPECT_EQ(ErrorOf([&] {
              Download(base::Context(), client, l.server.Base() + "/l/tok", l.dir, failing,
                       [&](const std::string& line) { l.log.push_back(line); }, l.settings);
            }),
            "no error");
  EXPECT_EQ(velx::testing::ReadFile(l.at(kFile1)), l.parts[kFile1]);
  // One request is enough although the log shows a retry: all 3000 bytes were on disk when the
  // callback threw, so the next attempt completes the part without asking the server again.
  EXPECT_EQ(l.partRequests(kFile1).size(), 1u);
  EXPECT_EQ(l.log.at(0), kFile1 + ": write error: the output could not be written -- retrying");
}

TEST(Download, DecodesListingsStrictly) {
  // Unknown keys, a null url and absent fields are all accepted here. What is refused below is a
  // top level that is not an object, or a known field of the wrong type, including a fraction
  // where a whole number belongs.
  EXPECT_TRUE(decodeListing(R"({"volume":"v","parts":[{"n":1,"url":null}],"extra":{}})"));
  for (const char* bad : {"[]", "<html>", R"({"volume":1})", R"({"bytes":"12"})",
                          R"({"bytes":1.5})", R"({"parts":{}})", R"({"parts":[{"n":"1"}]})"}) {
    EXPECT_FALSE(decodeListing(bad)) << bad;
  }
}

TEST(Download, ResolvesReferences) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  // The last slash of the base decides what is replaced: /a/b/ keeps b as a folder, while /a/b
  // drops it. A reference starting with two slashes replaces host and port, the base's own query
  // is dropped, and %20 stays encoded. An http address is returned unchanged, as refusing it is
  // left to the listing check.
  for (const Case& c : {
           Case{"https://h/a/b/", "p.zip", "https://h/a/b/p.zip"},
           Case{"https://h/a/b", "p.zip", "https://h/a/p.zip"},
           Case{"https://h/a/b/", "../c/p.zip", "https://h/a/c/p.zip"},
           Case{"https://h/a/b/", "/p.zip?x=1", "https://h/p.zip?x=1"},
           Case{"https://h:8443/a/", "//other/p.zip", "https://other/p.zip"},
           Case{"https://h/a/", "http://x/p.zip", "http://x/p.zip"},
           Case{"https://h/a/?t=1", "p%20q.zip", "https://h/a/p%20q.zip"},
       }) {
    EXPECT_EQ(resolveReference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
  }
}

}  // namespace
}  // namespace velx::exports
