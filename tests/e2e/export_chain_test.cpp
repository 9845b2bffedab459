// An export end to end, as its users run it, in both editions: a tree of files, links and
// sparse files becomes an ext4 image (mke2fs -d); its blocks, as blockgen.py stores them, are
// three volumes in s3rver (plain; the volume's key with deflate, AES and a key check; zstd
// alone, sealed by prepare to a key from keygen). The operator prepares folder parts and zip
// parts, the zips are served behind a listing over HTTPS, the customer downloads them, verifies,
// opens the image and extracts the tree. Then a volume real s3backer wrote over FUSE.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "edition/edition.h"
#include "exports/fixtures.h"
#include "support/child_process.h"
#include "support/ext4_images.h"
#include "support/fake_control_plane.h"
#include "support/link_server.h"
#include "support/run_program.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velx::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::Edition;
using testing::ProgramOptions;
using testing::ProgramResult;
using testing::ReadFile;
using testing::TempDir;
using Args = std::vector<std::string>;

constexpr std::int64_t kObjectBytes = 1 << 20;
const std::string kPassword = "a volume password\n";

// A tree as Describe gives it, long contents stood for by their size and hash, so a difference
// prints as a line rather than megabytes.
std::map<std::string, std::string> described(const std::string& root) {
  std::map<std::string, std::string> tree = testing::Describe(root);
  for (auto& [path, what] : tree) {
    if (what.size() > 200) {
      what = what.substr(0, 100) + "... " + std::to_string(what.size()) + " bytes, hash " +
             std::to_string(std::hash<std::string>{}(what));
    }
  }
  return tree;
}

std::string sha256Of(const std::string& path) {
  ProgramResult r = testing::RunProgram("/usr/bin/sha256sum", {path});
  EXPECT_EQ(r.exitCode, 0) << r;
  return r.out.substr(0, 64);
}

// What every edition's run shares: the tree, its image, and the three volumes in s3rver.
struct Volumes {
  TempDir tmp;
  std::string tree;
  std::string image;
  std::unique_ptr<testing::S3rver> store;

  Volumes() {
    testing::Tree t(tmp / "tree");
    t.Dir("docs", 1400000000).Dir("docs/notes", 1300000000).Dir("bin").Dir("data");
    t.File("docs/readme.txt", "read me first\n", 0644, 1200000000)
        .File("docs/notes/todo.md", "- restore\n", 0600)
        .File("bin/tool", testing::Noise(300000, 1), 0755)
        .File("empty", "")
        .Sparse("sparse.img", 9 << 20, {{0, "head"}, {4 << 20, "middle"}, {(9 << 20) - 3, "end"}})
        .File("data/big.bin", testing::Noise(70 << 20, 2), 0644, 1100000000);
    t.Link("latest", "docs/readme.txt").Link("abs", "/etc/hostname").Link("dangling", "nowhere");
    t.Finish();
    tree = t.root();
    image = tmp / "volume.img";
    testing::ImageOptions options;
    options.size = "100M";
    testing::MakeImage(tree, image, options);

    store = std::make_unique<testing::S3rver>("tenant");
    const std::string bytes = ReadFile(image);
    const std::string size = std::to_string(bytes.size());
    std::vector<std::pair<std::uint32_t, std::string>> blocks;
    for (std::size_t off = 0; off < bytes.size(); off += kObjectBytes) {
      std::string block = bytes.substr(off, kObjectBytes);
      if (block.find_first_not_of('\0') == std::string::npos) continue;
      blocks.emplace_back(static_cast<std::uint32_t>(off / kObjectBytes), std::move(block));
    }
    auto meta = [&](std::map<std::string, std::string> more = {}) {
      more["s3backer-blocksize"] = std::to_string(kObjectBytes);
      more["s3backer-filesize"] = size;
      return more;
    };
    for (const auto& [n, block] : blocks) store->Put("plain/" + blockName(n), block, meta());
    encoded("locked", "deflate,encrypt-AES-128-CBC", blocks, meta);
    encoded("sealed", "zstd", blocks, meta);
    const Json check = exports::testing::Blockgen(
        {{{"kind", "keycheck"}, {"key", exports::testing::ToHex(base::TrimSuffix(kPassword, "\n"))},
          {"salt", "00c0ffee"}, {"label", std::string(edition::kKeyCheckLabel)}}})[0];
    store->Put("locked/.velx-control/keycheck.json", check["json"].get<std::string>());
  }

  static std::string blockName(std::uint32_t n) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x", n);
    return name;
  }

  // The blocks as blockgen.py stores them with these layers, read from the image and written
  // back as files.
  void encoded(const std::string& volume, const std::string& layers,
               const std::vector<std::pair<std::uint32_t, std::string>>& blocks,
               const std::function<std::map<std::string, std::string>(
                   std::map<std::string, std::string>)>& meta) {
    const std::string dir = tmp / ("stored-" + volume);
    fs::create_directories(dir);
    Json jobs = Json::array();
    for (const auto& [n, block] : blocks) {
      jobs.push_back({{"block", n}, {"plain_file", image}, {"offset", n * kObjectBytes},
                      {"size", kObjectBytes}, {"layers", layers}});
    }
    const Json r = exports::testing::Blockgen({{{"kind", "volume"},
                                                {"key_file", exports::testing::ToHex(kPassword)},
                                                {"bucket", "tenant"},
                                                {"salt_prefix", volume + "/"},
                                                {"out_dir", dir},
                                                {"blocks", jobs}}});
    ASSERT_EQ(r.size(), 1u);
    for (const Json& b : r[0]["blocks"]) {
      std::map<std::string, std::string> more;
      const std::string hmac = b["hmac"];
      if (!hmac.empty()) more["s3backer-hmac"] = "\"" + hmac + "\"";
      store->Put(volume + "/" + blockName(b["block"]), ReadFile(b["stored_file"]), meta(more),
                 b["content_encoding"].get<std::string>());
    }
    fs::remove_all(dir);
  }
};

class ExportChainTest : public ::testing::TestWithParam<Edition> {
 protected:
  static void SetUpTestSuite() { volumes = new Volumes(); }
  static void TearDownTestSuite() {
    delete volumes;
    volumes = nullptr;
  }

  bool selfHosted() const { return GetParam() == Edition::kSelfHosted; }
  std::string word() const { return selfHosted() ? "velx-sh" : "velx"; }

  ProgramResult velx(const Args& args) {
    ProgramOptions options;
    options.home = home.path();
    options.env = {{"VELLUMIX_DATA_DIR", home / "data"},
                   {"VELX_EXPORT_S3_ACCESS_KEY", "S3RVER"},
                   {"VELX_EXPORT_S3_SECRET_KEY", "S3RVER"}};
    options.timeLimit = std::chrono::minutes(10);
    return testing::RunProgram(testing::ProgramPath(GetParam(), word()), args, options);
  }
  // A command that must succeed; its standard output.
  std::string ok(const Args& args) {
    ProgramResult r = velx(args);
    EXPECT_EQ(r.exitCode, 0) << base::Join(args, " ") << "\n" << r;
    return r.out;
  }
  // prepare of a volume: the part paths it printed.
  std::vector<std::string> prepare(const std::string& volume, Args more) {
    Args args = {"export", "prepare", volume, "--endpoint", volumes->store->Endpoint(),
                 "--bucket", "tenant", "--out", tmp / ("out/" + volume), "--part-size", "64MiB",
                 "-o", "json"};
    args.insert(args.end(), more.begin(), more.end());
    const Json r = Json::parse(ok(args));
    prepared[volume] = r;
    return r["parts"].get<std::vector<std::string>>();
  }

  static Volumes* volumes;
  TempDir home;
  TempDir tmp;
  std::map<std::string, Json> prepared;
};

Volumes* ExportChainTest::volumes = nullptr;

TEST_P(ExportChainTest, FromTheStoreToTheFilesAgain) {
  const std::string image = volumes->image;
  const auto tree = described(volumes->tree);
  const std::string exportKey = home / "keys/export.key";
  const std::string publicKey(base::TrimSuffix(ok({"export", "keygen", "--out", exportKey}), "\n"));
  const std::string password = tmp / "password";
  testing::WriteFile(password, kPassword);

  // The operator: folder parts of one volume, zip parts of the other two.
  const std::vector<std::string> folders = prepare("plain", {"--plain", "--yes"});
  ASSERT_EQ(folders.size(), 2u);
  const std::vector<std::string> locked = prepare("locked", {"--archive"});
  const std::vector<std::string> sealed = prepare("sealed", {"--archive", "--recipient", publicKey});
  ASSERT_EQ(locked.size(), 2u);
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_EQ(prepared["plain"]["scheme"], "none");
  EXPECT_EQ(prepared["locked"]["scheme"], "volume-key");
  EXPECT_EQ(prepared["sealed"]["scheme"], "recipient");

  // The zips behind a link over HTTPS, which the customer's profile trusts.
  testing::FakeControlPlane server(testing::FakeControlPlane::Scheme::kHttps);
  testing::LinkServer files(server, tmp / "out", "/files");
  for (const std::string volume : {"locked", "sealed"}) {
    const Json& p = prepared[volume];
    Json listing = {{"volume", volume}, {"export_id", p["export_id"]}, {"scheme", p["scheme"]},
                    {"size_bytes", fs::file_size(image)}, {"bytes", p["bytes"]},
                    {"parts", Json::array()}};
    int n = 0;
    for (const std::string& part : p["parts"].get<std::vector<std::string>>()) {
      const std::string name = fs::path(part).filename();
      listing["parts"].push_back({{"n", ++n}, {"file", name}, {"bytes", fs::file_size(part)},
                                  {"sha256", sha256Of(part)},
                                  {"url", files.URL(volume + "/" + name)}});
    }
    server.Route("GET", "/x/" + volume, testing::Reply{200, listing.dump(), {}});
  }
  ok({"config", "set", "api_base", "https://api.example.test"});
  ok({"config", "set", "ca_cert", testing::TestCA::Shared().caFile()});
  const std::string got = tmp / "got";
  for (const std::string volume : {"locked", "sealed"}) {
    ok({"export", "download", server.Base() + "/x/" + volume, "--to", got + "/" + volume});
  }

  // Every checksum, from folders, a folder of part folders and the downloads.
  for (const Args& paths : {Args{folders[0], folders[1]}, Args{tmp / "out/plain"},
                            Args{got + "/locked"}, Args{got + "/sealed"}}) {
    Args args = {"export", "verify"};
    args.insert(args.end(), paths.begin(), paths.end());
    EXPECT_TRUE(base::Contains(ok(args), " bytes: every checksum matches\n"));
  }

  // The image, byte for byte, from each volume; a VHD that qemu-img reads as one.
  const std::string bytes = ReadFile(image);
  const std::string out = tmp / "images";
  fs::create_directories(out);
  ok({"export", "open", folders[0], folders[1], "--out", out + "/plain.img"});
  EXPECT_TRUE(ReadFile(out + "/plain.img") == bytes);
  const std::string accepted =
      ok({"export", "open", got + "/locked", "--key", password, "--out", out + "/locked.img"});
  EXPECT_TRUE(base::HasPrefix(accepted, "key " + password + " accepted\n")) << accepted;
  EXPECT_TRUE(ReadFile(out + "/locked.img") == bytes);
  ok({"export", "open", got + "/sealed", "--key", exportKey, "--vhd", "--out", out + "/sealed.vhd"});
  const std::string vhd = ReadFile(out + "/sealed.vhd");
  // The image, zeros up to whole cylinders of the footer's geometry, the footer: qemu sizes the
  // disk by that geometry and sees all of it.
  ASSERT_GE(vhd.size(), bytes.size() + 512);
  EXPECT_TRUE(vhd.compare(0, bytes.size(), bytes) == 0);
  EXPECT_EQ(vhd.find_first_not_of('\0', bytes.size()), vhd.size() - 512);
  ProgramResult info = testing::RunProgram(
      "/usr/bin/qemu-img", {"info", "-f", "vpc", "--output", "json", out + "/sealed.vhd"});
  ASSERT_EQ(info.exitCode, 0) << info;
  EXPECT_EQ(Json::parse(info.out)["format"], "vpc");
  EXPECT_EQ(Json::parse(info.out)["virtual-size"], vhd.size() - 512);

  // The files again: from the zip parts, from the folders, from an image.
  const std::vector<Args> sources = {{got + "/locked", "--key", password},
                                     {got + "/sealed", "--key", exportKey},
                                     {tmp / "out/plain"},
                                     {"--image", out + "/plain.img"}};
  for (const Args& source : sources) {
    SCOPED_TRACE(source[0]);
    const std::string to = tmp / ("files" + std::to_string(&source - sources.data()));
    Args args = {"export", "extract", "--to", to};
    args.insert(args.end(), source.begin(), source.end());
    const std::string done = ok(args);
    EXPECT_TRUE(base::Contains(done, to + ": 6 files, 4 directories, 3 symlinks, ")) << done;
    EXPECT_EQ(described(to), tree);
  }
}

INSTANTIATE_TEST_SUITE_P(Editions, ExportChainTest,
                         ::testing::Values(Edition::kHosted, Edition::kSelfHosted),
                         [](const ::testing::TestParamInfo<Edition>& p) {
                           return p.param == Edition::kHosted ? "hosted" : "selfhosted";
                         });

// Whether this process may mount a FUSE file system here.
bool canMountFUSE() {
  if (::geteuid() != 0) return false;
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  for (std::string line; std::getline(in, line);) {
    if (base::Contains(line, " " + dir + " ")) return true;
  }
  return false;
}

TEST(ExportOfS3Backer, AVolumeWrittenThroughFUSEOpensWithItsPassword) {
  if (!canMountFUSE()) GTEST_SKIP() << "mounting s3backer needs root and /dev/fuse (CI has both)";
  TempDir tmp;
  testing::S3rver store("tenant");
  testing::Tree t(tmp / "tree");
  t.Dir("etc").File("etc/motd", "welcome\n").File("blob", testing::Noise(2 << 20, 3), 0600);
  t.Sparse("holes", 3 << 20, {{1 << 20, "one"}}).Link("motd", "etc/motd");
  t.Finish();
  const std::string image = tmp / "disk.img";
  testing::ImageOptions imageOptions;
  imageOptions.size = "16M";
  testing::MakeImage(t.root(), image, imageOptions);
  const std::string password = tmp / "password";
  testing::WriteFile(password, kPassword);

  // s3backer in the foreground, so its end after the unmount says every block is stored. The
  // volume key scheme takes 32 bytes of PBKDF2 output (s3backer's default is the cipher's 16).
  const std::string mnt = tmp / "mnt";
  fs::create_directories(mnt);
  const pid_t pid = testing::SpawnQuiet(
      {"s3backer", "-f", "--baseURL=" + store.Endpoint() + "/", "--accessId=S3RVER",
       "--accessKey=S3RVER", "--prefix=disk/", "--blockSize=4k", "--size=16M", "--encrypt",
       "--keyLength=32", "--passwordFile=" + password, "--compress", "--quiet", "tenant", mnt},
      -1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!mounted(mnt) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(mounted(mnt)) << "s3backer did not mount";
  {
    std::ofstream file(mnt + "/file", std::ios::binary | std::ios::in | std::ios::out);
    const std::string bytes = ReadFile(image);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.flush();
    ASSERT_TRUE(file.good());
  }
  ASSERT_EQ(::umount(mnt.c_str()), 0) << std::strerror(errno);
  int status = 0;
  ASSERT_TRUE(testing::WaitChild(pid, std::chrono::seconds(60), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ProgramOptions options;
  options.home = tmp / "home";
  fs::create_directories(options.home);
  options.env = {{"VELX_EXPORT_S3_ACCESS_KEY", "S3RVER"}, {"VELX_EXPORT_S3_SECRET_KEY", "S3RVER"}};
  options.timeLimit = std::chrono::minutes(5);
  auto velx = [&](const Args& args) {
    ProgramResult r = testing::RunProgram(testing::ProgramPath(Edition::kHosted, "velx"), args, options);
    EXPECT_EQ(r.exitCode, 0) << base::Join(args, " ") << "\n" << r;
    return r.out;
  };
  const Json r = Json::parse(velx({"export", "prepare", "disk", "--endpoint", store.Endpoint(),
                                   "--bucket", "tenant", "--out", tmp / "out", "--archive", "-o",
                                   "json"}));
  EXPECT_EQ(r["scheme"], "volume-key");
  velx({"export", "open", tmp / "out", "--key", password, "--out", tmp / "again.img"});
  EXPECT_TRUE(ReadFile(tmp / "again.img") == ReadFile(image));
  velx({"export", "extract", tmp / "out", "--key", password, "--to", tmp / "files"});
  EXPECT_EQ(described(tmp / "files"), described(t.root()));
}

}  // namespace
}  // namespace velx::e2e
