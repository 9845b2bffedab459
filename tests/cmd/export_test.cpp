// The export family: keygen's files and outputs, prepare's checks and its run against s3rver
// and scripted stores, download's checks, rows, next steps and JSON, and the progress
// throttle.
#include "cmd/export.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cmd/harness.h"
#include "exports/format.h"
#include "exports/wrap.h"
#include "support/link_server.h"
#include "support/s3rver.h"
#include "support/test_ca.h"

namespace velx::cmd {
namespace {

namespace fs = std::filesystem;
using velx::testing::Args;
using velx::testing::FakeControlPlane;
using velx::testing::Outcome;
using velx::testing::RecordedRequest;
using velx::testing::Reply;
using velx::testing::W;

const std::string kKeys = velx::testing::kSelfHosted ? ".velx-selfhosted" : ".velx";

class ExportTest : public velx::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    env.Unset("VELX_EXPORT_S3_ACCESS_KEY").Unset("VELX_EXPORT_S3_SECRET_KEY");
  }
  void Credentials() {
    env.Set("VELX_EXPORT_S3_ACCESS_KEY", "S3RVER").Set("VELX_EXPORT_S3_SECRET_KEY", "S3RVER");
  }
  std::string home() const { return tmp / "home"; }
};

fs::perms modeOf(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST_F(ExportTest, KeygenWritesAPrivateKeyOnce) {
  Outcome first = Run({"export", "keygen"});
  ASSERT_EQ(first.code, 0) << first.err;
  // The public key on standard output, the note on standard error.
  ASSERT_TRUE(base::HasSuffix(first.out, "\n"));
  const std::string publicKey = first.out.substr(0, first.out.size() - 1);
  EXPECT_NO_THROW(exports::ParsePublic(publicKey));
  const std::string prefix = "private key written to ";
  ASSERT_TRUE(base::HasPrefix(first.err, prefix)) << first.err;
  const std::string path = first.err.substr(prefix.size(), first.err.find(" -- ") - prefix.size());
  EXPECT_EQ(first.err, prefix + path +
                           " -- keep it; an export sealed to this public key opens only with it\n");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(home()) / kKeys);
  EXPECT_TRUE(base::HasPrefix(fs::path(path).filename().string(), "export-"));
  EXPECT_EQ(modeOf(path), fs::perms(0600));
  EXPECT_EQ(modeOf(fs::path(path).parent_path()), fs::perms(0700));
  const exports::KeyPair pair = exports::ParsePrivate(velx::testing::ReadFile(path));
  EXPECT_EQ(exports::PublicKeyText(pair.Public), publicKey);

  // Twice in one second the second run finds the file; nothing is overwritten.
  for (int i = 0; i < 3; ++i) {
    Outcome a = Run({"export", "keygen", "-q"});
    Outcome b = Run({"export", "keygen", "-q"});
    if (b.code == 0) continue;  // a second went by between the two
    EXPECT_EQ(b.code, 1);
    EXPECT_TRUE(base::HasSuffix(b.err, " exists; choose another --out rather than overwrite a key\n"))
        << b.err;
    EXPECT_EQ(b.out, "");
    break;
  }
  const std::string mine = tmp / "mine.key";
  EXPECT_EQ(Run({"export", "keygen", "--out", mine, "-q"}).code, 0);
  const std::string kept = velx::testing::ReadFile(mine);
  Outcome again = Run({"export", "keygen", "--out", mine});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, W("velx: ") + mine + " exists; choose another --out rather than overwrite a key\n");
  EXPECT_EQ(velx::testing::ReadFile(mine), kept);
}

TEST_F(ExportTest, KeygenOutputs) {
  Outcome json = Run({"export", "keygen", "--out", tmp / "k/j.key", "-o", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const base::Json j = base::ParseJSON(json.out);
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["private_key_file"], tmp / "k/j.key");
  EXPECT_NO_THROW(exports::ParsePublic(j["public_key"].get<std::string>()));
  EXPECT_TRUE(base::HasPrefix(json.out, "{\n  \"private_key_file\""));

  Outcome quiet = Run({"export", "keygen", "--out", tmp / "q.key", "-q"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1);
}

TEST_F(ExportTest, PrepareChecksItsFlagsInOrder) {
  const std::string publicKey = exports::GenerateKeypair().PublicText;
  const Args base = {"export", "prepare", "vol", "--endpoint", "http://127.0.0.1:9", "--bucket",
                     "t-000012", "--out", tmp / "out"};
  auto with = [&](Args extra) {
    Args a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::string credentials = W(
      "velx: set VELX_EXPORT_S3_ACCESS_KEY and VELX_EXPORT_S3_SECRET_KEY in the environment "
      "(never on the command line)\n");
  struct Case {
    const char* label;
    Args args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"a volume name", {"export", "prepare", "vol/x", "--endpoint", "http://h", "--bucket", "b", "--out", "o"},
       2, W("velx: volume \"vol/x\": letters, digits, - and _ only, 1 to 64 characters\n")},
      {"the three flags", {"export", "prepare", "vol", "--endpoint", "http://h", "--out", "o"}, 2,
       W("velx: --endpoint, --bucket and --out are required\n")},
      {"a bucket name", {"export", "prepare", "vol", "--endpoint", "http://h", "--bucket", "a.b", "--out", "o"},
       2, W("velx: bucket \"a.b\": letters, digits, - and _ only, 1 to 64 characters\n")},
      {"64MiB passes", with({"--part-size", "64MiB"}), 1, credentials},
      {"64MB is too little", with({"--part-size", "64MB"}), 2,
       W("velx: --part-size must be at least 64MB\n")},
      {"60MB too", with({"--part-size", " 60mb "}), 2, W("velx: --part-size must be at least 64MB\n")},
      {"a size without a unit", with({"--part-size", "10"}), 2,
       W("velx: --part-size: cannot read size \"10\" -- a number with a unit: 100GB, 2TB, 50GiB\n")},
      {"a size out of range", with({"--part-size", "10000PB"}), 2,
       W("velx: --part-size: size \"10000PB\" is out of range\n")},
      {"recipient and plain", with({"--recipient", publicKey, "--plain"}), 2,
       W("velx: --recipient and --plain exclude each other\n")},
      {"a bad recipient", with({"--recipient", "velx-export-pub-v1.x"}), 2,
       W("velx: --recipient: ") + [] {
         try {
           exports::ParsePublic("velx-export-pub-v1.x");
         } catch (const std::exception& e) {
           return std::string(e.what());
         }
         return std::string();
       }() + "\n"},
      {"parallel 0", with({"--parallel", "0"}), 2, W("velx: --parallel must be between 1 and 32\n")},
      {"parallel 33", with({"--parallel", "33"}), 2, W("velx: --parallel must be between 1 and 32\n")},
      {"parallel 1", with({"--parallel", "1"}), 1, credentials},
      {"parallel 32", with({"--parallel", "32"}), 1, credentials},
      {"a recipient alone reaches the environment", with({"--recipient", publicKey}), 1, credentials},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // The endpoint check comes after the three flags.
  Outcome endpoint = Run({"export", "prepare", "vol", "--endpoint", "ftp://h", "--bucket", "b", "--out", "o"});
  EXPECT_EQ(endpoint.code, 2);
  EXPECT_TRUE(base::Contains(endpoint.err, "endpoint")) << endpoint.err;
  EXPECT_FALSE(fs::exists(tmp / "out"));

  // An endpoint refused for its user information does not show its password.
  Outcome withPassword = Run({"export", "prepare", "vol", "--endpoint",
                              "https://root:s3cr3t@127.0.0.1:9000", "--bucket", "b", "--out", "o"});
  EXPECT_EQ(withPassword.code, 2);
  EXPECT_EQ(withPassword.err, W("velx: endpoint \"https://root:xxxxx@127.0.0.1:9000\": must be a "
                                "full http:// or https:// URL\n"));
}

// The store's own words reach the terminal with their control characters escaped, and an answer
// that is no listing is told as such, not as an empty volume.
TEST_F(ExportTest, PrepareTellsWhatAHostileStoreAnswered) {
  Credentials();
  const Args args = {"export", "prepare", "vol", "--endpoint", cp().Base(), "--bucket", "bucket",
                     "--out", tmp / "out", "--plain", "--yes", "-q"};
  cp().Route("GET", "/bucket",
             Reply{403, "<Error><Message>denied\x1b[2J\x1b]0;pwned\x07</Message></Error>", {}});
  Outcome denied = Run(args);
  EXPECT_EQ(denied.code, 1);
  EXPECT_EQ(denied.err, W("velx: GET /bucket: HTTP 403 denied\\x1b[2J\\x1b]0;pwned\\a\n"));

  cp().Route("GET", "/bucket", Reply{200, "<html><body>Welcome</body></html>",
                                     {{"Content-Type", "text/html"}}});
  Outcome html = Run(args);
  EXPECT_EQ(html.code, 1);
  EXPECT_EQ(html.err, W("velx: listing bucket/vol/: the store's answer is not a listing (it "
                        "begins \"<html><body>Welcome</body></html>\")\n"));
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

// A store scripted on a fake control plane: one block 0 of a plain volume (the listing's route
// comes last, as "/bucket/**" matches "/bucket" too).
void scriptStore(FakeControlPlane& store, const std::string& prefix) {
  store.Route("GET", "/bucket/**", Reply{200, "zero",
                                         {{"Content-Type", "application/octet-stream"},
                                          {"x-amz-meta-s3backer-blocksize", "4096"},
                                          {"x-amz-meta-s3backer-filesize", "8192"}}});
  store.Route("GET", "/bucket", Reply{200, "<ListBucketResult><Contents><Key>" + prefix +
                                                "00000000</Key><Size>4</Size></Contents>"
                                                "</ListBucketResult>", {}});
}

TEST_F(ExportTest, PreparePlainAsksFirst) {
  Credentials();
  scriptStore(cp(), "vol/");
  const Args args = {"export", "prepare", "vol", "--endpoint", cp().Base(), "--bucket", "bucket",
                     "--out", tmp / "out", "--plain"};
  Outcome refused = Run(args);
  EXPECT_EQ(refused.code, 5);
  EXPECT_EQ(refused.err, W("velx: Export volume vol readable to anyone holding the media? (add "
                           "--yes to confirm non-interactively)\n"));
  EXPECT_TRUE(cp().Requests().empty());

  Outcome yes = Run(args, "y\n", true);
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_TRUE(fs::exists(tmp / "out"));
  // Without --prefix the volume's own; with an empty one the bucket's root.
  EXPECT_EQ(cp().Requests("GET", "/bucket").at(0).target,
            "/bucket?list-type=2&max-keys=1000&prefix=vol%2F");
  cp().ClearRequests();
  scriptStore(cp(), "");
  Args root = args;
  root.insert(root.end(), {"--prefix", "", "--yes", "--out", tmp / "root"});
  EXPECT_EQ(Run(root).code, 0);
  EXPECT_EQ(cp().Requests("GET", "/bucket").at(0).target, "/bucket?list-type=2&max-keys=1000");
}

TEST_F(ExportTest, PrepareReachesAStoreNobodyTrustsOnlyWhenTold) {
  Credentials();
  FakeControlPlane store(FakeControlPlane::Scheme::kHttps);
  scriptStore(store, "vol/");
  const Args args = {"export", "prepare", "vol", "--endpoint", store.Base(), "--bucket", "bucket",
                     "--out", tmp / "out", "--plain", "--yes", "-q"};
  Outcome refused = Run(args);
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(base::Contains(refused.err, "certificate")) << refused.err;
  Args insecure = args;
  insecure.push_back("--insecure-store");
  Outcome done = Run(insecure);
  EXPECT_EQ(done.code, 0) << done.err;
}

TEST_F(ExportTest, PrepareFromS3rver) {
  Credentials();
  velx::testing::S3rver server("t-000012");
  server.Put("backups/00000000", "block zero", {{"s3backer-blocksize", "4096"},
                                               {"s3backer-filesize", "16384"}});
  server.Put("backups/00000003", "block three");
  const Args args = {"export", "prepare", "backups", "--endpoint", server.Endpoint(),
                     "--bucket", "t-000012", "--plain", "--yes"};
  struct Case {
    const char* label;
    std::string out;
    Args extra;
  };
  for (const Case& c : {Case{"folders", tmp / "folders", {"--label", "ticket-1"}},
                        Case{"zip files", tmp / "zips", {"--archive"}},
                        Case{"json", tmp / "json", {"-o", "json"}}}) {
    SCOPED_TRACE(c.label);
    Args a = args;
    a.insert(a.end(), {"--out", c.out});
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    Outcome o = Run(a);
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string& out = c.out;
    std::vector<std::string> parts;
    for (const auto& e : fs::directory_iterator(out)) parts.push_back(e.path().string());
    ASSERT_EQ(parts.size(), 1u);
    const std::string id = fs::path(parts[0]).filename().string().substr(20, 8);
    if (std::string(c.label) == "json") {
      const base::Json j = base::ParseJSON(o.out);
      EXPECT_EQ(j["blocks"], 2);
      EXPECT_EQ(j["bytes"], 21);
      EXPECT_EQ(j["parts"], base::Json::array({parts[0]}));
      EXPECT_EQ(j["scheme"], "none");
      EXPECT_EQ(j["volume"], "backups");
      EXPECT_TRUE(base::HasPrefix(j["export_id"].get<std::string>(), id));
      EXPECT_TRUE(base::HasPrefix(o.out, "{\n  \"blocks\": 2,"));
      continue;
    }
    const std::string exportID = o.out.substr(o.out.find("export id:") + 11, 16);
    EXPECT_TRUE(base::HasPrefix(exportID, id));
    const bool zip = std::string(c.label) == "zip files";
    EXPECT_EQ(o.out, "backups: 2 blocks of 4096 bytes (4 in the volume), 21 bytes, 1 part(s), "
                     "scheme none\n"
                     "part 1 of 1 written: " + parts[0] + " (2 blocks)\n"
                     "export id: " + exportID + "\n"
                     "volume:    backups\n"
                     "scheme:    none\n"
                     "blocks:    2\n"
                     "bytes:     21\n"
                     "parts:     1\n"
                     "part 1:    " + parts[0] + "\n" +
                     (zip ? W("each part is one zip file; `velx export verify <file>` checks it, "
                              "the customer's velx reads it without unpacking\n")
                          : W("write each part directory to its own medium, then `velx export "
                              "verify <medium>` before it ships\n")));
    EXPECT_EQ(o.err, "  2 / 2 blocks\n");
  }
}

TEST(ProgressThrottle, OneLinePerIntervalAndTheLast) {
  base::FakeClock clock;
  progressThrottle t(clock, std::chrono::seconds(5));
  std::vector<int> printed;
  for (int i = 1; i <= 30; ++i) {
    clock.Advance(std::chrono::seconds(1));
    if (t.Due(i == 30)) printed.push_back(i);
  }
  EXPECT_EQ(printed, (std::vector<int>{6, 12, 18, 24, 30}));
  progressThrottle quick(clock, std::chrono::seconds(5));
  EXPECT_FALSE(quick.Due(false));
  EXPECT_TRUE(quick.Due(true));
}

// A link serving two parts over HTTPS, trusted through --ca-cert.
struct LinkFixture {
  velx::testing::TempDir served;
  FakeControlPlane server{FakeControlPlane::Scheme::kHttps};
  velx::testing::LinkServer files{server, served.path()};
  std::string file = "VELX-EXPORT-backups-0123abcd-part01of01.zip";
  std::string volume = "backups";

  void Serve(const std::string& scheme, const std::string& presentation, bool expires) {
    const std::string bytes(5000, 'z');
    velx::testing::WriteFile(served / file, bytes, 0644);
    base::Json l = {{"volume", volume},
                    {"export_id", "0123abcd01234567"},
                    {"scheme", scheme},
                    {"size_bytes", 8192},
                    {"bytes", 5000},
                    {"parts", {{{"n", 1}, {"file", file}, {"bytes", 5000},
                                {"sha256", exports::SHA256Hex(bytes)}, {"url", files.URL(file)}}}}};
    if (!presentation.empty()) l["presentation_type"] = presentation;
    if (expires) l["expires_at"] = "2027-01-02T03:04:05Z";
    server.Route("GET", "/x/tok", Reply{200, l.dump(), {}});
  }
  std::string Link() const { return server.Base() + "/x/tok"; }
};

TEST_F(ExportTest, DownloadNeedsHTTPS) {
  for (const char* link : {"http://dl.example/x/tok", "HTTPS://dl.example/x/tok"}) {
    SCOPED_TRACE(link);
    Outcome o = Run({"export", "download", link});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, W("velx: the link must be https://\n"));
  }
}

TEST_F(ExportTest, DownloadSaysWhatComesNext) {
  SaveProfile();  // the profile whose trust the link's client takes (with --ca-cert)
  const std::string ca = velx::testing::TestCA::Shared().caFile();
  struct Case {
    const char* label;
    std::string scheme;
    std::string presentation;
    bool expires;
    std::vector<std::string> next;
  };
  const std::string to = tmp / "copy";
  const Case cases[] = {
      {"not encrypted", "none", "", false,
       {"the volume was not encrypted; no key is needed", W("velx export verify ") + to,
        W("velx export extract ") + to + " --to <folder>"}},
      {"sealed", "recipient", "nfs", true,
       {W("sealed to your export key from `velx export keygen`"), W("velx export verify ") + to,
        W("velx export extract ") + to + " --key ~/" + kKeys + "/export-<date>.key --to <folder>"}},
      {"the volume's key, an iSCSI disk", "volume-key", "iscsi", true,
       {"the volume is encrypted; only its key file (the one the appliance ran with) opens it",
        W("velx export verify ") + to,
        W("velx export open ") + to + " --key ~/" + kKeys + "/velx-backups.key --out " +
            "backups.img     # an iSCSI disk: the image, then attach it (--vhd for Windows)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LinkFixture link;
    link.Serve(c.scheme, c.presentation, c.expires);
    fs::remove_all(to);
    Outcome o = Run({"--ca-cert", ca, "export", "download", link.Link(), "--to", to});
    ASSERT_EQ(o.code, 0) << o.err;
    // Values stand one blank after the longest key, the next steps under each other.
    const std::size_t column = (c.expires ? std::string("link expires:") : "export id:").size() + 1;
    auto row = [&](const std::string& key, const std::string& value) {
      return key + ":" + std::string(column - key.size() - 1, ' ') + value + "\n";
    };
    EXPECT_TRUE(base::Contains(o.out, row("volume", "backups"))) << o.out;
    EXPECT_TRUE(base::Contains(o.out, row("parts", "1 (1 fetched, 0 already here), 5000 bytes")));
    EXPECT_EQ(base::Contains(o.out, "served as:"), !c.presentation.empty());
    if (!c.presentation.empty()) {
      EXPECT_TRUE(base::Contains(o.out, row("served as", c.presentation)));
    }
    if (c.expires) {
      EXPECT_TRUE(base::Contains(o.out, row("link expires", "2027-01-02T03:04:05Z")));
    } else {
      EXPECT_FALSE(base::Contains(o.out, "link expires"));
    }
    const std::vector<std::string>& next = c.next;
    EXPECT_TRUE(base::Contains(o.out, row("next", next[0]) + std::string(column, ' ') + next[1] +
                                          "\n" + std::string(column, ' ') + next[2] + "\n"))
        << o.out;
    EXPECT_EQ(velx::testing::ReadFile(to + "/" + link.file), std::string(5000, 'z'));
  }
}

// The listing's texts come from the link's server: their control characters are escaped, so
// a volume name cannot drive the terminal or forge the next steps' lines.
TEST_F(ExportTest, DownloadEscapesTheListingsTexts) {
  SaveProfile();
  LinkFixture link;
  link.volume = "back\x1b[2J\nups";
  link.Serve("volume-key", "iscsi\x1b]0;x\a", false);
  const std::string to = tmp / "copy";
  Outcome o = Run({"--ca-cert", velx::testing::TestCA::Shared().caFile(), "export", "download",
                   link.Link(), "--to", to});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(base::Contains(o.out, "\x1b")) << o.out;
  EXPECT_TRUE(base::Contains(o.out, "volume:    back\\x1b[2J\\nups\n")) << o.out;
  EXPECT_TRUE(base::Contains(o.out, "served as: iscsi\\x1b]0;x\\a\n")) << o.out;
  EXPECT_TRUE(base::Contains(o.out, "/velx-back\\x1b[2J\\nups.key --to <folder>\n")) << o.out;
}

TEST_F(ExportTest, DownloadJSONCarriesTheReportAndNoNotice) {
  SaveProfile();
  LinkFixture link;
  link.Serve("none", "", false);
  const std::string to = tmp / "copy";
  Outcome o = Run({"--ca-cert", velx::testing::TestCA::Shared().caFile(), "export", "download",
                   link.Link(), "--to", to, "-o", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const base::Json j = base::ParseJSON(o.out);
  EXPECT_EQ(j["listing"]["export_id"], "0123abcd01234567");
  EXPECT_EQ(j["listing"]["parts"][0]["url"], link.files.URL(link.file));
  EXPECT_EQ(j["files"], base::Json::array({to + "/" + link.file}));
  EXPECT_EQ(j["fetched"], 1);
  EXPECT_EQ(o.err, "  " + link.file + ": 5000 / 5000 bytes\n");

  // Run again: the part stays, its notice is silenced by the JSON output.
  Outcome again = Run({"--ca-cert", velx::testing::TestCA::Shared().caFile(), "export",
                       "download", link.Link(), "--to", to, "-o", "json"});
  EXPECT_EQ(base::ParseJSON(again.out)["kept"], 1);
  EXPECT_EQ(again.err, "");

}

}  // namespace
}  // namespace velx::cmd
