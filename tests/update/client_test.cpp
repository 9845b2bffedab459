// The release-feed client against a feed on a fake server: signed checksum lists, archives in
// both formats, and every refusal before anything could be installed.
#include "update/client.h"

#include <string>

#include <elf.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/fake_control_plane.h"
#include "support/release_feed.h"
#include "update/archive.h"

namespace velx::update {
namespace {

using testing::ArchiveEntry;
using testing::ArchiveKind;
using testing::FakeControlPlane;
using testing::MakeArchive;
using testing::Release;
using testing::Reply;
using testing::SigningKey;

// Bytes that pass the client's check for a linux-amd64 program; some cases below alter copies of
// them.
const std::string kProgram = testing::ProgramFile("new velx");

std::string tarGz(const std::vector<ArchiveEntry>& entries) {
  return MakeArchive(ArchiveKind::kTarGz, entries);
}

// A release of kProgram under a folder, in the given format and name.
Release release(ArchiveKind kind, const std::string& name) {
  // The program sits in a folder next to a README, so the client has to find it by its last path
  // component. The checksum list and signature stay unset: ServeRelease supplies valid ones.
  Release r;
  r.archiveName = name;
  r.archive = MakeArchive(kind, {{"velx-9.9.9/", "", 0755},
                                 {"velx-9.9.9/README", "read me", 0644},
                                 {"velx-9.9.9/velx", kProgram, 0755}});
  return r;
}

// Each test gets its own signing key and server; the client holds the public half of that key, so
// what ServeRelease signs with it verifies.
class FeedTest : public ::testing::Test {
 protected:
  Client client() const {
    // The extra slashes show that the base address is trimmed: requests still arrive at
    // /cli/latest.json.
    return Client{nullptr, feed.Base() + "//", key.PublicKeyText(), "velx-cli/1.0.0 (linux-amd64)"};
  }

  // Returns the message of the refusal, whether Latest or Fetch raised it. An accepted release
  // gives an empty string, which equals none of the expected messages and so fails the case.
  std::string fetchFailure(const Release& r) {
    feed.ClearRoutes();
    testing::ServeRelease(feed, r, key);
    try {
      Client c = client();
      c.Fetch(c.Latest());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  SigningKey key;
  FakeControlPlane feed;
};

TEST_F(FeedTest, FetchesTheSignedProgram) {
  struct Case {
    const char* label;
    Release r;
  };
  Release starred = release(ArchiveKind::kTarGz, "velx_9.9.9_linux_amd64.tar.gz");
  // sha256sum marks binary mode with a star before the name; the entry must be found despite it
  // and despite the unrelated line ahead.
  starred.sums = "0000  other.tar.gz\n" + testing::Sha256Hex(starred.archive) +
                 " *velx_9.9.9_linux_amd64.tar.gz\n";
  Release explicitURLs = release(ArchiveKind::kZip, "velx-9.9.9-linux-amd64.zip");
  explicitURLs.explicitURLs = true;
  Release upperSha = release(ArchiveKind::kTarGz, "velx-9.9.9.tgz");
  // The list keeps Sha256Hex's own spelling, so the two checksums must compare without regard to
  // case.
  upperSha.manifestSha = base::ToUpper(testing::Sha256Hex(upperSha.archive));
  const Case cases[] = {
      {"tar.gz under a folder", release(ArchiveKind::kTarGz, "velx-9.9.9-linux-amd64.tar.gz")},
      {"zip under a folder", release(ArchiveKind::kZip, "velx-9.9.9-linux-amd64.zip")},
      {"a starred entry among others", starred},
      {"sums_url and sig_url named", explicitURLs},
      {"latest.json's sha256 in upper case", upperSha},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    feed.ClearRoutes();
    // The server is shared by the cases, so the old record must go or the count and indexes below
    // would be off.
    feed.ClearRequests();
    testing::ServeRelease(feed, c.r, key);
    Client cl = client();
    Manifest m = cl.Latest();
    EXPECT_EQ(m.version, "9.9.9");
    EXPECT_EQ(m.notes_url, "https://example.test/notes");
    EXPECT_EQ(cl.Fetch(m), kProgram);
    auto requests = feed.Requests();
    // The order is part of the check: manifest, checksum list, signature, and the archive last.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/cli/latest.json");
    EXPECT_EQ(requests[1].path, "/cli/SHA256SUMS");
    EXPECT_EQ(requests[2].path, "/cli/SHA256SUMS.minisig");
    EXPECT_EQ(requests[3].path, "/cli/" + c.r.archiveName);
    EXPECT_EQ(requests[0].Header("User-Agent"), "velx-cli/1.0.0 (linux-amd64)");
  }
}

TEST_F(FeedTest, FollowsARedirectToTheArchive) {
  Release r = release(ArchiveKind::kTarGz, "velx-9.9.9.tar.gz");
  testing::ServeRelease(feed, r, key);
  // Replaces the route that ServeRelease set for the archive, so the bytes can come only from
  // /mirror.
  feed.Route("GET", "/cli/velx-9.9.9.tar.gz",
             Reply{302, "", {{"Location", feed.Base() + "/mirror/velx-9.9.9.tar.gz"}}, {}});
  feed.Route("GET", "/mirror/velx-9.9.9.tar.gz",
             Reply{200, r.archive, {{"Content-Type", "application/octet-stream"}}, {}});
  Client c = client();
  EXPECT_EQ(c.Fetch(c.Latest()), kProgram);
}

TEST_F(FeedTest, RefusesWhatTheSignedListDoesNotVouchFor) {
  SigningKey other;
  const std::string name = "velx-9.9.9-linux-amd64.tar.gz";
  // Starts from a release that would be accepted and applies one change, so a refusal has a single
  // cause.
  auto with = [&](const std::function<void(Release&)>& change) {
    Release r = release(ArchiveKind::kTarGz, name);
    change(r);
    return r;
  };
  struct Case {
    const char* label;
    Release r;
    std::string want;
  };
  // The expected texts also fix which check speaks. For the older signed release the list and
  // checksum are in order, but the feed claims cli-v10.0.0+b1; that is reduced to 10.0.0, which
  // the archive's name does not carry, so an old archive cannot pass under a newer number.
  const Case cases[] = {
      {"no build for this platform", with([](Release& r) { r.platform = "windows-amd64"; }),
       "no build of 9.9.9 for linux-amd64"},
      {"signed by another key", with([&](Release& r) {
         // The list is written out here because the signature has to cover exactly the bytes that
         // are served.
         r.sums = testing::Sha256Hex(r.archive) + "  " + name + "\n";
         r.signature = other.Sign(r.sums);
       }),
       "minisign: signature was made with a different key"},
      {"checksum list changed after signing", with([&](Release& r) {
         // Signs the list first and adds a line break afterwards: the key is the right one, but
         // the signed bytes no longer match.
         r.signature = key.Sign(r.sums = testing::Sha256Hex(r.archive) + "  " + name + "\n");
         r.sums += "\n";
       }),
       "minisign: signature does not match (the file is not what was released)"},
      {"no entry for the archive", with([](Release& r) { r.sums = "00  other.tar.gz\n"; }),
       "SHA256SUMS has no entry for " + name},
      {"archive fails its checksum",
       with([](Release& r) { r.sums = std::string(64, 'a') + "  " + r.archiveName + "\n"; }),
       "downloaded archive does not match its signed checksum; not installing it"},
      {"latest.json disagrees", with([](Release& r) { r.manifestSha = std::string(64, 'b'); }),
       "latest.json and the signed SHA256SUMS disagree about the archive checksum"},
      {"an older signed release", with([](Release& r) { r.version = "cli-v10.0.0+b1"; }),
       name + " is not a build of 10.0.0; not installing it"},
      {"program in other letter case", with([](Release& r) {
         // Names inside the archive are compared with case, so VELX is not velx.
         r.archive = tarGz({{"velx-9.9.9/VELX", kProgram}});
       }),
       name + " has no velx inside"},
      {"program only as a folder", with([](Release& r) {
         r.archive = tarGz({{"velx-9.9.9/velx/", ""}});
       }),
       name + " has no velx inside"},
      {"zip data named .ZIP", with([](Release& r) {
         // The reader is chosen by the archive's name, with case: .ZIP is not taken for .zip, and
         // the zip data then fails as an unknown format.
         r.archiveName = "velx-9.9.9.ZIP";
         r.archive = MakeArchive(ArchiveKind::kZip, {{"velx", kProgram}});
       }),
       "cannot read the archive velx-9.9.9.ZIP: Unrecognized archive format"},
      {"not gzip data", with([](Release& r) { r.archive = "plain bytes"; }),
       "cannot read the archive " + name + ": Unrecognized archive format"},
      {"cut short", with([](Release& r) { r.archive.resize(r.archive.size() / 2); }),
       "cannot read the archive " + name + ": truncated gzip input"},
      {"an empty program", with([](Release& r) {
         r.archive = tarGz({{"velx-9.9.9/velx", ""}});
       }),
       name + ": velx is empty; not installing it"},
      {"a script, not a program", with([](Release& r) {
         r.archive = tarGz({{"velx-9.9.9/velx", "#!/bin/sh\necho new velx\n"}});
       }),
       name + ": velx is not a program for linux-amd64; not installing it"},
      {"a program of another machine", with([](Release& r) {
         std::string arm = kProgram;
         // e_machine is a two-byte little-endian field at offset 18 of this ELF header; EM_AARCH64
         // is 183, so the low byte holds it all and the high byte is 0.
         arm[18] = static_cast<char>(EM_AARCH64);
         arm[19] = 0;
         r.archive = tarGz({{"velx-9.9.9/velx", arm}});
       }),
       name + ": velx is not a program for linux-amd64; not installing it"},
      {"a 32-bit program", with([](Release& r) {
         std::string narrow = kProgram;
         // The machine field is untouched, so the refusal comes from the class byte alone.
         narrow[EI_CLASS] = ELFCLASS32;
         r.archive = tarGz({{"velx-9.9.9/velx", narrow}});
       }),
       name + ": velx is not a program for linux-amd64; not installing it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fetchFailure(c.r), c.want);
  }
}

TEST_F(FeedTest, LatestRefusals) {
  struct Case {
    const char* label;
    Reply reply;
    std::string want;
  };
  const std::string url = feed.Base() + "/cli/latest.json";
  // An empty files object counts as missing. Offset 39 is zero-based and points at 1e999, which is
  // beyond what a double can hold. The leading v is dropped before a version is quoted in the
  // message.
  const Case cases[] = {
      {"not JSON", Reply{200, "{", {}, {}}, "latest.json: unexpected end of JSON input"},
      {"no files",
       testing::JsonReply(200, {{"version", "9.9.9"}, {"files", nlohmann::json::object()}}),
       "latest.json: no version or files"},
      {"no version", testing::JsonReply(200, {{"files", {{"linux-amd64", {{"url", "x"}}}}}}),
       "latest.json: no version or files"},
      {"version a number", testing::JsonReply(200, {{"version", 9}}),
       "latest.json: version is a number, not a text"},
      {"a number too large", Reply{200, R"({"version": "9.9.9", "files": {}, "n": 1e999})", {}, {}},
       "latest.json: invalid JSON at offset 39: the number is too large"},
      {"a version that does not fit",
       testing::JsonReply(200, {{"version", "v99999999999999999999999.0.0-rc1"},
                                {"files", {{"linux-amd64", {{"url", "x"}}}}}}),
       "latest.json: version \"99999999999999999999999.0.0-rc1\": 99999999999999999999999 is "
       "too large a number"},
      {"not found", Reply{404, "{}", {}, {}}, url + ": HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    feed.Route("GET", "/cli/latest.json", c.reply);
    try {
      client().Latest();
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(ClientTest, NothingListeningIsAFetchFailure) {
  std::string base;
  {
    // The server lives just long enough to yield an address; once it is gone nothing answers on
    // that port.
    FakeControlPlane gone;
    base = gone.Base();
  }
  try {
    Client{nullptr, base, "", ""}.Latest();
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    // Only the start is compared, because the reason after the colon depends on how the connection
    // failed.
    EXPECT_TRUE(base::HasPrefix(e.what(), "cannot fetch " + base + "/cli/latest.json: "))
        << e.what();
  }
}

TEST(ExtractTest, AProgramOverTheLimitIsRefusedNotCut) {
  // Zeros compress well: the archive stays small.
  const std::string big(kMaxProgramBytes + 1, '\0');
  const std::string archive = tarGz({{"velx-9.9.9/velx", big}});
  try {
    extractBinary(archive, "velx-9.9.9.tar.gz");
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "velx-9.9.9.tar.gz: velx is larger than 256 MiB; not installing it");
  }
}

TEST(SumEntryTest, FirstMatchingLineOfTwoFields) {
  // The first line of exactly two fields wins: bb is returned although cc names the same file. The
  // star is taken off the listed name, so asking for *two.zip finds nothing, and a missing name
  // gives an empty string.
  const std::string sums = "aa  one.zip\nbb *two.zip\ncc  two.zip\ndd two.zip extra\n\n";
  EXPECT_EQ(sumEntry(sums, "one.zip"), "aa");
  EXPECT_EQ(sumEntry(sums, "two.zip"), "bb");
  EXPECT_EQ(sumEntry(sums, "*two.zip"), "");
  EXPECT_EQ(sumEntry(sums, "three.zip"), "");
}

}  // namespace
}  // namespace velx::update
