// The reading side of the export family: show, verify, open and extract over parts written by
// our own part writers, holding the blocks of ext4 images that mke2fs makes, plain, under a
// volume key (blocks from blockgen.py) or sealed to a recipient.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/strings.h"
// The tests' exports helpers come first: harness.h's kSelfHosted would shadow the runner's
// Edition::kSelfHosted.
#include "exports/fixtures.h"
#include "exports/helpers.h"
#include "cmd/harness.h"
#include "edition/edition.h"
#include "exports/bundle.h"
#include "exports/format.h"
#include "exports/readme.h"
#include "exports/s3backer.h"
#include "support/ext4_images.h"

namespace velx::cmd {
namespace {

namespace fs = std::filesystem;
using velx::testing::Args;
using velx::testing::Describe;
using velx::testing::Outcome;
using velx::testing::ReadFile;
using velx::testing::W;

// The folder under the home directory where key files are looked for, which differs between the
// editions.
const std::string kKeys = velx::testing::kSelfHosted ? ".velx-selfhosted" : ".velx";
// 65536 bytes. The image of 8388608 bytes thus has 128 blocks, fewer of which are exported because
// the empty ones are left out.
constexpr std::int64_t kBlock = 64 << 10;
// The newline belongs to the text: the same bytes go into the key files and to the block
// generator, so both sides start from one input.
const std::string kPassword = "correct horse battery staple\n";

// How an export of the test is made.
struct Spec {
  std::string scheme = "none";  // "none", "volume-key" (with a key check) or "recipient"
  std::string presentation;
  std::string label;
  std::string volume = "vol1";
  std::string id = "0123456789abcdef";
  int parts = 1;
  bool zip = false;
  bool keycheck = true;                      // a volume-key export carries its key check
  std::optional<std::string> recipientText;  // the fixture's recipient when not set

  // Each setter assigns and then yields the object through the comma operator, so calls can be
  // chained on a temporary Spec within one expression.
  Spec& Scheme(std::string v) { return scheme = std::move(v), *this; }
  Spec& Presentation(std::string v) { return presentation = std::move(v), *this; }
  Spec& Label(std::string v) { return label = std::move(v), *this; }
  Spec& Volume(std::string v) { return volume = std::move(v), *this; }
  Spec& ID(std::string v) { return id = std::move(v), *this; }
  Spec& Parts(int n) { return parts = n, *this; }
  Spec& Zip() { return zip = true, *this; }
  Spec& NoKeyCheck() { return keycheck = false, *this; }
  Spec& Recipient(std::string v) { return recipientText = std::move(v), *this; }
};

// Builds the inputs and runs the commands on them. A test makes an image from a tree of files,
// exports it as a Spec describes, and passes the part paths to an export command; the results are
// compared with the image's bytes or with the tree it was made from. The tree's path and the key's
// fingerprint are kept along the way, as expected values.
class ExportReadTest : public velx::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // With no interval between reports even these small exports print progress lines. Tests that
    // compare the whole of standard error set an hour instead, which keeps them away.
    settings.exportProgress = std::chrono::milliseconds(0);
  }

  std::string home() const { return tmp / "home"; }

  // A tree of files, a link and a folder, made into an 8 MiB ext4 image of 4 KiB blocks; the
  // large file comes last, so the export's last blocks are its data alone.
  std::string Image(const std::string& name = "vol.img", bool hostile = false) {
    velx::testing::Tree tree(tmp / (name + ".tree"));
    tree.Dir("docs", 1400000000);
    tree.File("docs/a.txt", "alpha\n", 0644, 1300000000).File("run.sh", "#!/bin/sh\n", 0755);
    tree.Link("latest", "docs/a.txt");
    std::string big;
    // The unsigned product wraps around at 32 bits. As the factor is odd no number comes twice, so
    // the roughly 3 MiB of digits are the same in each run and contain no repeated or empty
    // blocks.
    for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i * 2654435761u) + "\n";
    tree.File("zbig", big, 0600);
    if (hostile) {
      // A named pipe is an entry that cannot be copied out, and the escape character in its name
      // tests how names are printed.
      EXPECT_EQ(::mkfifo((tree.root() + "/fifo\x1b[1m").c_str(), 0644), 0);
    }
    tree.Finish();
    // Kept under the image's name, so a test can compare what was extracted with what went in.
    trees[name] = tree.root();
    const std::string image = tmp / name;
    velx::testing::MakeImage(tree.root(), image);
    return image;
  }

  // Writes the export of image's blocks (all-zero ones left out) as spec says, parts in equal
  // runs of blocks, and answers the part paths in order.
  std::vector<std::string> Export(const std::string& image, const Spec& spec,
                                  const std::string& name = "export") {
    const std::string bytes = ReadFile(image);
    // The manifest needs the image's size and the number of parts first; the block counts are
    // filled in below, when the blocks have been divided.
    exports::Manifest m = exports::testing::TestManifest(
        spec.id, kBlock, static_cast<std::int64_t>(bytes.size()), spec.parts);
    m.Volume.Name = spec.volume;
    m.Volume.Prefix = "vol1/";
    m.Volume.PresentationType = spec.presentation;
    m.Label = spec.label;
    m.Encryption.Scheme = spec.scheme;
    std::vector<std::pair<std::uint32_t, std::string>> plain;
    for (std::int64_t off = 0; off < static_cast<std::int64_t>(bytes.size()); off += kBlock) {
      std::string block = bytes.substr(off, kBlock);
      // A block of zeros is left out of the export, so a reader must take any number that is not
      // listed as a hole.
      if (block.find_first_not_of('\0') == std::string::npos) continue;
      // The block's number is its offset in units of kBlock: offset 131072 is block 2. It has to
      // be stored, because after leaving blocks out the position in the list no longer tells it.
      plain.emplace_back(static_cast<std::uint32_t>(off / kBlock), std::move(block));
    }
    std::vector<exports::testing::StoredBlock> stored;
    if (spec.scheme == "volume-key") {
      base::Json jobs = base::Json::array();
      for (const auto& [n, block] : plain) {
        jobs.push_back({{"block", n},
                        {"plain", exports::testing::ToHex(block)},
                        {"layers", "deflate,encrypt-AES-128-CBC"}});
      }
      // A single run of the generator answers both jobs in order: r[0] holds the stored blocks and
      // r[1] the key check with its fingerprint.
      const base::Json r = exports::testing::Blockgen(
          {{{"kind", "volume"}, {"key_file", exports::testing::ToHex(kPassword)},
            {"bucket", m.Volume.Bucket}, {"salt_prefix", m.Volume.Prefix}, {"blocks", jobs}},
           {{"kind", "keycheck"}, {"key", exports::testing::ToHex(kPassword)},
            {"salt", "00c0ffee"}, {"label", std::string(edition::kKeyCheckLabel)}}});
      for (const base::Json& b : r[0]["blocks"]) {
        stored.push_back({b["block"].get<std::uint32_t>(), exports::testing::Unhex(b["stored"]),
                          b["content_encoding"], b["hmac"]});
      }
      m.Encryption.Cipher = "AES-128-CBC";
      // Without the key check the manifest says nothing by which a key could be tested, so a
      // reader has to find out from a block.
      if (spec.keycheck) {
        m.Encryption.KeyCheck = r[1]["json"];
        m.Encryption.KeyFingerprint = r[1]["fingerprint"];
      }
      // Set even when the manifest does not carry it. Tests read it after exporting, so it belongs
      // to the latest export under a volume key.
      fingerprint = r[1]["fingerprint"];
    } else {
      // For the other schemes the blocks are handed on as they are, with no content encoding.
      for (const auto& [n, block] : plain) stored.push_back({n, block, ""});
      // An empty recipient text is a value of its own, a manifest that names no key; only an unset
      // one falls back to the fixture's.
      if (spec.scheme == "recipient") m.Encryption.Recipient = spec.recipientText.value_or(recipient);
    }
    m.Blocks.Exported = static_cast<std::int64_t>(stored.size());
    // Rounded up, so that the index i / per stays below the number of parts. Fifty blocks in three
    // parts give 17 each and 16 in the last; rounding down to 16 would send block 48 to a fourth
    // part.
    const std::size_t per = (stored.size() + spec.parts - 1) / spec.parts;
    std::vector<std::vector<exports::testing::StoredBlock>> split(spec.parts);
    for (std::size_t i = 0; i < stored.size(); ++i) split[i / per].push_back(stored[i]);
    // The whole manifest is completed before any part is written, since each part carries a copy
    // that describes all of them.
    for (int p = 0; p < spec.parts; ++p) {
      m.Parts[p].Dir = "part" + std::to_string(p + 1);
      m.Parts[p].Blocks = static_cast<std::int64_t>(split[p].size());
      if (spec.zip) m.Parts[p].File = m.Parts[p].Dir + ".zip";
    }
    const std::string dir = tmp / name;
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (int p = 0; p < spec.parts; ++p) {
      // Where names the part inside the export's folder, the zip file if there is one and the
      // directory otherwise.
      paths.push_back(dir + "/" + m.Parts[p].Where());
      // Parts are numbered from 1, while the vectors count from 0.
      exports::testing::WriteTestPart(paths.back(), m, p + 1, split[p]);
    }
    return paths;
  }

  // Puts the volume's key file where the commands look by default.
  std::string KeyFileAtHome() {
    // The name is built from the default volume name, vol1; a Spec with another volume does not
    // find this file.
    const std::string path = home() + "/" + kKeys + "/velx-vol1.key";
    fs::create_directories(fs::path(path).parent_path());
    velx::testing::WriteFile(path, kPassword);
    return path;
  }

  // Puts the command family in front, so the tests list only the subcommand and its arguments.
  Outcome Cmd(Args args) {
    args.insert(args.begin(), "export");
    return Run(args);
  }

  // From an image's name to the root of the tree it was made from.
  std::map<std::string, std::string> trees;
  // Stays empty until something has been exported under a volume key.
  std::string fingerprint;
  std::string recipient = "velx-export-pub-v1.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
};

// The lines of text, a "\n" after each.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::int64_t SizeOf(const std::string& path) { return static_cast<std::int64_t>(fs::file_size(path)); }

TEST_F(ExportReadTest, ShowDescribesTheExport) {
  const std::string image = Image();
  const std::vector<std::string> three = Export(image, Spec().Parts(3));
  // How many blocks are not empty is up to mke2fs, so the expected counts are taken from the
  // manifest.
  const exports::Manifest m = exports::ParseManifest(ReadFile(three[0] + "/velx-export.json"));
  // Takes an index from 0, while the printed part numbers start at 1.
  const auto blocks = [&](int p) { return std::to_string(m.Parts[p].Blocks); };

  // One part of three: the other two are missing.
  Outcome o = Cmd({"show", three[0]});
  ASSERT_EQ(o.code, 0) << o.err;
  // Parts that were not given still show their block counts, because the manifest in any one part
  // lists them all.
  EXPECT_EQ(o.out, Lines({
                       "volume:     vol1",
                       "export id:  0123456789abcdef",
                       "written:    2026-12-26T23:00:00Z by velx test",
                       "size:       8388608 bytes in 65536-byte blocks, " +
                           std::to_string(m.Blocks.Exported) + " blocks exported",
                       "opens with: NOT ENCRYPTED -- anyone holding the files can read it",
                       "parts:      1: " + three[0] + " (" + blocks(0) + " blocks)",
                       "            2: missing (" + blocks(1) + " blocks)",
                       "            3: missing (" + blocks(2) + " blocks)",
                   }));
  EXPECT_EQ(o.err, "");

  // JSON: the manifest itself, as the part holds it.
  o = Cmd({"show", three[1], "-o", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  // A byte comparison: the text is passed through, neither reformatted nor escaped.
  EXPECT_EQ(o.out, ReadFile(three[1] + "/velx-export.json"));

  // The other schemes, the label and the presentation; texts from the export are escaped.
  struct Case {
    const char* label;
    Spec spec;
    std::vector<std::string> rows;  // in plain format, key and value apart by a tab
  };
  // Control characters and direction marks become visible escapes, so a label cannot move the
  // cursor or make "gpj.exe" read backwards. The row for the volume key stops before the
  // fingerprint, which is known only after the export.
  const Case cases[] = {
      {"a volume key with its fingerprint",
       Spec().Scheme("volume-key").Presentation("nfs").Label("ticket-4711"),
       {"label\tticket-4711", "served as\tnfs", "opens with\tthe volume's own key file (fingerprint "}},
      {"a recipient", Spec().Scheme("recipient"), {"opens with\texport key " + recipient}},
      {"control characters and direction overrides from the export",
       Spec().Label("job\x1b]0;owned\x07 \u202egpj.exe\u202c").Volume("v\u009b2J\u2067"),
       {"volume\tv\\u009b2J\\u2067", "label\tjob\\x1b]0;owned\\a \\u202egpj.exe\\u202c"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has a folder of its own, so the parts of different exports do not lie side by
    // side.
    const std::vector<std::string> parts =
        Export(image, c.spec, "case" + std::to_string(n++));
    o = Cmd({"show", parts[0], "-o", "plain"});
    ASSERT_EQ(o.code, 0) << o.err;
    for (const std::string& row : c.rows) {
      // The newline in front ties the row to the start of a line, the first line included. The end
      // is left open, which is what allows the shortened fingerprint row.
      EXPECT_NE(("\n" + o.out).find("\n" + row), std::string::npos) << o.out;
    }
    if (c.spec.scheme == "volume-key") {
      EXPECT_NE(o.out.find("(fingerprint " + fingerprint + ")\n"), std::string::npos);
    }
    EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  }
}

TEST_F(ExportReadTest, VerifyReportsProblemsAndMissingParts) {
  const std::string image = Image();
  const std::vector<std::string> two = Export(image, Spec().Parts(2));
  exports::VerifyReport want;
  {
    // The bundle lives only in this block, so the part is closed again before the commands read it
    // and the test damages it. The expected counts come straight from the library the command
    // uses.
    exports::Bundle b = exports::OpenBundle({two[0]});
    want = b.Verify();
  }
  Outcome o = Cmd({"verify", two[0]});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, base::Sprintf("%d files, %d bytes: every checksum matches (parts [2] not given)\n",
                                 want.files, want.bytes));
  // Progress lines on standard error, whatever the output.
  EXPECT_TRUE(base::HasPrefix(o.err, "  1 files, ")) << o.err;
  EXPECT_TRUE(base::HasSuffix(o.err, " bytes checked\n")) << o.err;
  // Quiet removes the result line but not the progress, which goes to standard error.
  o = Cmd({"verify", two[0], two[1], "-q"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err, "");

  // A damaged block: JSON prints the report, and both formats end in the problem.
  const std::string block = two[0] + "/blocks/00000000";
  std::string bytes = ReadFile(block);
  // One flipped bit leaves the size as it was, so only the checksum can reveal the damage.
  bytes[100] ^= 1;
  velx::testing::WriteFile(block, bytes);
  const std::string problem = "part 1: blocks/00000000: checksum mismatch (damaged or altered)";
  o = Cmd({"verify", two[0], "-o", "json"});
  EXPECT_EQ(o.code, 1);
  const base::Json report = base::ParseJSON(o.out);
  EXPECT_EQ(report["bad"], base::Json::array({problem}));
  // A part that was not given is reported next to the damage but is not counted as a problem: the
  // message speaks of one.
  EXPECT_EQ(report["missing_parts"], base::Json::array({2}));
  EXPECT_TRUE(base::HasSuffix(o.err, W("velx: 1 problem(s):\n  ") + problem + "\n")) << o.err;
  // From here on the whole of standard error is compared, so no progress line may come in between.
  settings.exportProgress = std::chrono::hours(1);
  o = Cmd({"verify", two[0]});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, W("velx: 1 problem(s):\n  ") + problem + "\n");
}

TEST_F(ExportReadTest, KeysAreChosenByTheScheme) {
  const std::string image = Image();
  const std::vector<std::string> plain = Export(image, Spec(), "plain");
  // Five exports of the same image that differ only in how they are locked and in what their
  // manifests say about the key.
  const std::vector<std::string> locked = Export(image, Spec().Scheme("volume-key"), "locked");
  const std::vector<std::string> sealed = Export(image, Spec().Scheme("recipient"), "sealed");
  const std::vector<std::string> unchecked =
      Export(image, Spec().Scheme("volume-key").NoKeyCheck(), "unchecked");
  const std::vector<std::string> unnamed =
      Export(image, Spec().Scheme("recipient").Recipient(""), "unnamed");
  const std::string out = tmp / "out.img";
  const std::string atHome = home() + "/" + kKeys + "/velx-vol1.key";
  const std::string wrong = tmp / "wrong.key";
  velx::testing::WriteFile(wrong, "not the password\n");
  const std::string right = tmp / "right.key";
  velx::testing::WriteFile(right, kPassword);
  // A folder in place of a key file exists but cannot be read as one, which gives an error of
  // reading and not a wrong key.
  fs::create_directories(tmp / "a-folder");
  const std::string done = out + ": 8388608 bytes, ";

  struct Case {
    const char* label;
    Args args;
    int code;
    std::string outStart;  // standard output begins so
    std::string err;       // standard error ends so
    bool keyAtHome = false;
  };
  // A plain export ignores --key altogether, even a path that does not exist. Where a key is
  // needed but not given, a volume key is looked for at home first, while a recipient's key must
  // be named. Exit code 2 means no key was given, 4 that it could not be read, 1 that it does not
  // fit. An empty expected text matches anything.
  const Case cases[] = {
      {"a plain export reads no key", {"open", plain[0], "--key", tmp / "nothing-here", "--out", out},
       0, done, ""},
      {"a volume key, none at home", {"open", locked[0], "--out", out}, 2, "",
       W("velx: --key is required: the volume's key file (not found at ") + atHome + ")\n"},
      {"a volume key from home", {"open", locked[0], "--out", out}, 0,
       "key " + atHome + " accepted\n" + done, "", true},
      {"a recipient without --key", {"open", sealed[0], "--out", out}, 2, "",
       W("velx: --key is required: the export key from `velx export keygen` for ") + recipient + "\n"},
      {"a key file that cannot be read", {"open", locked[0], "--key", tmp / "a-folder", "--out", out},
       4, "", "is a directory\n"},
      {"a wrong key", {"open", locked[0], "--key", wrong, "--out", out}, 1, "",
       W("velx: this is not the key volume vol1 was written with (the volume's key has fingerprint ") +
           fingerprint + ")\n"},
      {"the right key", {"open", locked[0], "--key", right, "--out", out}, 0,
       "key " + right + " accepted\n" + done, ""},
      {"a recipient whose manifest does not name its key", {"open", unnamed[0], "--out", out}, 2, "",
       W("velx: --key is required: the export key from `velx export keygen` for this export (its "
         "manifest does not name the public key)\n")},
      // Without a key check a key is known to be right only by a block's signature: the first
      // block is tried before the key is called accepted, and before anything is written.
      {"a wrong key and no key check", {"open", unchecked[0], "--key", wrong, "--out", out}, 1, "",
       "incorrect block signature: this is not the key the volume was written with\n"},
      {"the right key and no key check", {"open", unchecked[0], "--key", right, "--out", out}, 0,
       "key " + right + " accepted\n" + done, ""},
      {"extract takes it too", {"extract", locked[0], "--key", right, "--to", tmp / "x", "-q"}, 0, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both files may be left from the row before. An old image would look like output of a failed
    // command, and an old key would be found by the row that expects none.
    fs::remove(out);
    fs::remove(atHome);
    if (c.keyAtHome) KeyFileAtHome();
    settings.exportProgress = std::chrono::hours(1);
    Outcome o = Cmd(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_TRUE(base::HasPrefix(o.out, c.outStart)) << o.out;
    EXPECT_TRUE(base::HasSuffix(o.err, c.err)) << o.err;
    // A failed command must leave no image behind and must not have called a key accepted before
    // it was proved.
    if (c.code != 0) {
      EXPECT_FALSE(fs::exists(out));
      EXPECT_EQ(o.out.find("accepted"), std::string::npos) << o.out;
    } else if (c.args[0] == "open") {
      // Compared inside EXPECT_TRUE, so that a difference does not print two strings of 8 MiB.
      EXPECT_TRUE(ReadFile(out) == ReadFile(image));
    }
  }
  // The extract row wrote this folder; its description must equal that of the tree behind the
  // image.
  EXPECT_EQ(Describe(tmp / "x"), Describe(trees["vol.img"]));

  // A volume name that is no plain file name has no key file at home.
  const std::vector<std::string> odd = Export(image, Spec().Scheme("volume-key").Volume("../v\x1b"), "odd");
  // The message names the path with the escape character made visible, since the volume's name
  // comes from the export.
  Outcome o = Cmd({"open", odd[0], "--out", out});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, W("velx: --key is required: the volume's key file (not found at ") + home() + "/" +
                       kKeys + "/velx-../v\\x1b.key)\n");
}

TEST_F(ExportReadTest, OpenWritesTheImage) {
  const std::string image = Image();
  const std::vector<std::string> three = Export(image, Spec().Parts(3).Zip());
  const std::vector<std::string> disk = Export(image, Spec().Presentation("iscsi"), "disk");
  const std::string out = tmp / "out.img";
  // Opened through the library with all three parts just to learn the number of exported blocks,
  // and closed again before the commands use the files.
  exports::Bundle whole = exports::OpenBundle({three[0], three[1], three[2]});
  const std::int64_t exported = whole.Manifest.Blocks.Exported;
  whole.Close();
  // The export has already left out the empty blocks, so none of those written can turn out to be
  // zero.
  const std::string zeros = "0 were zero";

  // The output path is asked for before anything is written.
  Outcome o = Cmd({"open", three[0]});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, W("velx: --out is required\n"));

  o = Cmd({"open", three[0], three[1], three[2], "--out", out});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, base::Sprintf("%s: 8388608 bytes, %d blocks written, %s\n", out, exported, zeros));
  EXPECT_EQ(ReadFile(out), ReadFile(image));
  // The first progress line counts the first block, as there is no interval to wait for.
  EXPECT_TRUE(base::HasPrefix(o.err, base::Sprintf("  1 / %d blocks\n", exported))) << o.err;

  // The same path is used again and again: an existing image is replaced without asking.
  o = Cmd({"open", three[0], three[1], three[2], "--out", out, "--vhd"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, base::Sprintf("%s: 8388608 bytes, %d blocks written, %s (fixed VHD footer added)\n",
                                 out, exported, zeros));
  // 240.94 cylinders of 4 heads and 17 sectors, padded with zeros to 241, then the footer.
  EXPECT_EQ(SizeOf(out), 241 * 4 * 17 * 512 + 512);
  // The image has 16384 sectors and a cylinder 68, so 241 cylinders make 16388 sectors or 8390656
  // bytes. The image fills the first 8388608, then come 2048 bytes of padding, and the footer
  // starts at 8390656 with its fixed mark.
  EXPECT_EQ(ReadFile(out).substr(0, 8388608), ReadFile(image));
  EXPECT_EQ(ReadFile(out).substr(241 * 4 * 17 * 512, 8), "conectix");

  // A part not given: refused, then written with holes where it belongs.
  o = Cmd({"open", three[0], three[2], "--out", out});
  // Holes would look like valid empty space in the image, so going on without a part needs an
  // explicit flag, and the result line repeats which part was left out.
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            W("velx: part(s) [2] of this export were not given; the image would have holes where their "
              "blocks belong (--allow-missing to write it anyway)\n"));
  o = Cmd({"open", three[0], three[2], "--out", out, "--allow-missing"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(base::HasSuffix(o.out, "; parts [2] were NOT given, their blocks are holes\n")) << o.out;

  // An iSCSI disk: how to attach the image follows the done message.
  const std::string attach =
      "this was an iSCSI disk; the filesystem on it is the one you formatted it with. To attach "
      "the image:\n" +
      exports::MountInstructions(out, false);
  o = Cmd({"open", disk[0], "--out", out});
  ASSERT_EQ(o.code, 0) << o.err;
  // The instructions depend on the kind of image: the second argument is false for a raw one and
  // true for a VHD.
  EXPECT_TRUE(base::HasSuffix(o.out, " were zero\n" + attach)) << o.out;
  o = Cmd({"open", disk[0], "--out", out, "--vhd"});
  EXPECT_TRUE(base::HasSuffix(o.out, exports::MountInstructions(out, true))) << o.out;

  // JSON: the image report alone.
  o = Cmd({"open", disk[0], "--out", out, "-o", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const base::Json report = base::ParseJSON(o.out);
  // Comparing the whole object also rules out further members. The number of blocks written is
  // taken over from the report, as it depends on the image.
  EXPECT_EQ(report, (base::Json{{"image", out},
                                {"size_bytes", 8388608},
                                {"blocks_written", report["blocks_written"]},
                                {"zero_blocks", 0}}));
  // Checked on the text, because a comparison of parsed objects says nothing about the order.
  EXPECT_TRUE(base::HasPrefix(o.out, "{\n  \"image\""));
}

TEST_F(ExportReadTest, ExtractChecksWhatItIsGiven) {
  const std::string image = Image();
  const std::vector<std::string> one = Export(image, Spec());
  const std::vector<std::string> disk = Export(image, Spec().Presentation("iscsi"), "disk");
  // Same blocks but another id, with a volume name holding a terminal sequence that the error
  // message has to show in escaped form.
  const std::vector<std::string> other =
      Export(image, Spec().ID("fedcba9876543210").Volume("v\x1b]0;owned\a"), "other");
  const std::string file = tmp / "notes.txt";
  velx::testing::WriteFile(file, "x");
  fs::create_directories(tmp / "a-folder");
  // Never created by the test, so its existence after a row would mean that a refused command had
  // begun to write.
  const std::string to = tmp / "to";
  struct Case {
    const char* label;
    Args args;
    int code;
    std::string err;
  };
  // The exit codes separate the causes: 2 for arguments that make no sense, 4 for paths that
  // cannot be read, 1 for parts that do not belong together, and 5 for a disk whose file system is
  // not read. The last message offers a complete open command, its output file named after the
  // volume.
  const Case cases[] = {
      {"no --to", {"extract", one[0]}, 2, W("velx: --to is required\n")},
      {"nothing to read", {"extract", "--to", to}, 2,
       W("velx: give the export directory (or --image)\n")},
      {"an image and a path", {"extract", one[0], "--image", image, "--to", to}, 2,
       W("velx: --image and an export directory exclude each other\n")},
      {"a file that is no zip", {"extract", file, "--to", to}, 2,
       W("velx: ") + file + " is not a directory or an export zip file\n"},
      {"a path that is not there", {"extract", tmp / "gone", "--to", to}, 4,
       W("velx: stat ") + tmp / "gone" + ": no such file or directory\n"},
      {"an image that is not there", {"extract", "--image", tmp / "gone.img", "--to", to}, 4,
       W("velx: open ") + tmp / "gone.img" + ": no such file or directory\n"},
      {"an image that is a folder", {"extract", "--image", tmp / "a-folder", "--to", to}, 4,
       W("velx: read ") + tmp / "a-folder" + ": is a directory\n"},
      {"show checks the same", {"show", file}, 2,
       W("velx: ") + file + " is not a directory or an export zip file\n"},
      {"a part of another export, whose volume's name would drive a terminal",
       {"extract", one[0], other[0], "--to", to}, 1,
       W("velx: ") + other[0] +
           " belongs to a different export (fedcba9876543210 of volume v\\x1b]0;owned\\a) than " +
           one[0] + " (0123456789abcdef of vol1)\n"},
      {"an iSCSI disk", {"extract", disk[0], "--to", to}, 5,
       W("velx: volume vol1 was an iSCSI disk: the filesystem on it is the one you formatted it "
         "with, which velx does not read. Write the disk image instead:\n  velx export open ") +
           disk[0] + " --out vol1.img\nand attach it:\n" +
           exports::MountInstructions("vol1.img", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome o = Cmd(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(fs::exists(to));
  }
  // A help text that quotes a command keeps its quotes; the value is named by its type.
  const Outcome help = Cmd({"extract", "--help"});
  EXPECT_NE(help.out.find("--image string "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find(W("read an image from `velx export open` instead of the export\n")),
            std::string::npos)
      << help.out;
}

TEST_F(ExportReadTest, ExtractCopiesTheFilesOut) {
  // The tree with the named pipe, so that one entry has to be skipped in each full extraction.
  const std::string image = Image("vol.img", true);
  const std::vector<std::string> three = Export(image, Spec().Parts(3).Zip());
  const std::vector<std::string> folders = Export(image, Spec().Parts(3), "folders");
  auto want = Describe(trees["vol.img"]);
  // The pipe is expected to stay behind; everything else must match in full.
  want.erase("/fifo\x1b[1m");
  const std::string skip = "/fifo\\x1b[1m: not a file, directory or symlink";

  // Two parts of three: refused unless told.
  Outcome o = Cmd({"extract", three[0], three[1], "--to", tmp / "part"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, W("velx: part(s) [3] of this export were not given; files on them would come "
                     "out damaged (--allow-missing to go on anyway)\n"));
  // An entry skipped makes the exit code 1, after the rest came out.
  const std::string incomplete = W("velx: 1 entry was skipped; every other entry came out\n");
  // Two causes meet here: the flag lets the command go on without part 3, and the skipped pipe
  // still makes it end with 1.
  o = Cmd({"extract", three[0], three[1], "--to", tmp / "part", "--allow-missing", "-q"});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_TRUE(base::HasSuffix(o.err, incomplete)) << o.err;
  // The small file comes out whole because the large one was added last and fills the final
  // blocks, so the part left out holds only its data.
  EXPECT_TRUE(fs::exists(tmp / "part/docs/a.txt"));

  // From the zip parts, the folders and an image: the notice comes as the walk meets the entry,
  // before the done message lists it again.
  const std::string image2 = tmp / "again.img";
  // ASSERT, because the third source below reads this image. Open copies blocks and not entries,
  // so the pipe is no trouble to it.
  ASSERT_EQ(Cmd({"open", folders[0], folders[1], folders[2], "--out", image2}).code, 0);
  // The folder "folders" is given as a whole: the parts inside it are found without being listed.
  const std::vector<Args> sources = {{three[0], three[1], three[2]},
                                     {tmp / "folders"},
                                     {"--image", image2}};
  for (const Args& source : sources) {
    SCOPED_TRACE(source[0]);
    // The source's position in the vector, found by pointer distance, names the target: to0, to1
    // and to2. This works because the loop variable is a reference; a copy would lie outside the
    // vector.
    const std::string to = tmp / ("to" + std::to_string(&source - sources.data()));
    Args args = {"extract", "--to", to};
    args.insert(args.end(), source.begin(), source.end());
    o = Cmd(args);
    ASSERT_EQ(o.code, 1) << o.err;
    EXPECT_TRUE(base::HasSuffix(o.err, incomplete)) << o.err;
    // The bytes are 6 for "alpha\n", 10 for "#!/bin/sh\n" and the size of the large file. The skip
    // line appears twice, once as a notice and once in the closing list.
    EXPECT_EQ(o.out, skip + "\n" +
                         base::Sprintf("%s: 3 files, 1 directories, 1 symlinks, %d bytes; 1 skipped:\n  %s\n",
                                       to, 6 + 10 + SizeOf(trees["vol.img"] + "/zbig"), skip));
    EXPECT_TRUE(base::HasPrefix(o.err, "  1 files, ")) << o.err;
    EXPECT_EQ(Describe(to), want);
  }

  // Quiet and JSON silence the notices, not the progress lines.
  o = Cmd({"extract", folders[0], folders[1], folders[2], "--to", tmp / "quiet", "-q"});
  // Silence does not change the result: the skipped entry still shows in the exit code and on
  // standard error.
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(base::HasPrefix(o.err, "  1 files, ")) << o.err;
  EXPECT_TRUE(base::HasSuffix(o.err, incomplete)) << o.err;
  o = Cmd({"extract", folders[0], folders[1], folders[2], "--to", tmp / "json", "-o", "json"});
  EXPECT_EQ(o.code, 1);
  const base::Json report = base::ParseJSON(o.out);
  // After parsing, the name holds the real escape character. The JSON report carries it as data,
  // unlike the text output, which shows \x1b.
  EXPECT_EQ(report["skipped"], base::Json::array({"/fifo\x1b[1m: not a file, directory or symlink"}));
  EXPECT_EQ(report["files"], 3);
  EXPECT_TRUE(base::HasPrefix(o.err, "  1 files, ")) << o.err;
}

}  // namespace
}  // namespace velx::cmd
