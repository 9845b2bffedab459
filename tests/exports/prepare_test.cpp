// Preparing an export: the part planner, the checks and notes against a scripted store, the
// batches of fetches, and whole exports from s3rver read back by our bundle reader.
#include "exports/prepare.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <functional>
#include <optional>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "exports/bundle.h"
#include "exports/fixtures.h"
#include "exports/helpers.h"
#include "exports/readme.h"
#include "exports/source.h"
#include "exports/wrap.h"
#include "support/fake_control_plane.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"

namespace velx::exports {
namespace {

using testing::Blockgen;
using testing::ErrorOf;
using testing::ToHex;
using testing::Unhex;
using velx::testing::FakeControlPlane;
using velx::testing::RecordedRequest;
using velx::testing::Reply;
using velx::testing::TempDir;

constexpr std::int64_t kMiB = 1 << 20;

// The size is given both for the object and for the planned block, so a case that wants seal
// overhead has to add it to size itself.
std::vector<planned> blocksOf(int n, std::int64_t size) {
  std::vector<planned> out;
  for (int i = 0; i < n; ++i) out.push_back({{BlockName(i), size, ""}, static_cast<std::uint32_t>(i), size});
  return out;
}

std::vector<std::size_t> partSizes(const std::vector<std::vector<planned>>& parts) {
  std::vector<std::size_t> out;
  for (const auto& p : parts) out.push_back(p.size());
  return out;
}

// The three budgets each hold back 4 MiB of the asked size: 67,108,864 - 4,194,304 = 62,914,560.
// Cases below that give a part size of 64 MiB are cut to that budget, not to the full 64 MiB.
TEST(PreparePlan, CutsPartsToTheirBudget) {
  EXPECT_EQ(partBudget(64 * kMiB), 62'914'560);
  EXPECT_EQ(partBudget(100'000'000'000), 99'995'805'696);
  EXPECT_EQ(partBudget(80 * kMiB), 76 * kMiB);

  struct Case {
    const char* label;
    int blocks;
    std::int64_t size;
    std::int64_t partSize;
    bool archive;
    std::vector<std::size_t> want;
  };
  // A block in a folder part costs its size plus 256 bytes. 59 blocks of 1 MiB come to 59 *
  // 1,048,832 = 61,881,088 and fit; a 60th makes 62,929,920, which is over 62,914,560. At 448
  // bytes a block in a zip, 59 come to 61,892,416 and 60 to 62,941,440, so the cut falls at the
  // same place.
  const Case cases[] = {
      {"one part when no size is given", 200, kMiB, 0, false, {200}},
      {"folder parts of 64 MiB hold 59 blocks of 1 MiB", 120, kMiB, 64 * kMiB, false, {59, 59, 2}},
      {"zip parts count 448 bytes a block", 60, kMiB, 64 * kMiB, true, {59, 1}},
      {"sealed blocks cost 16 bytes more", 60, kMiB + kSealOverhead, 64 * kMiB, false, {59, 1}},
      {"a block that fills the budget alone", 3, 62'914'560 - 256, 64 * kMiB, false, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto parts = planParts(blocksOf(c.blocks, c.size), c.partSize, c.archive);
    EXPECT_EQ(partSizes(parts), c.want);
    // The counter runs on across parts, so a block lost, repeated or moved at a cut fails here
    // even when the part sizes are right.
    std::uint32_t next = 0;  // the blocks stay in their order
    for (const auto& p : parts) {
      for (const planned& b : p) EXPECT_EQ(b.block, next++);
    }
  }
  // One byte over the budget alone refuses the block.
  EXPECT_EQ(ErrorOf([] { planParts(blocksOf(1, 62'914'560 - 255), 64 * kMiB, false); }),
            "block 00000000 (62914305 bytes) does not fit in a part of 67108864 bytes");
}

// A value that is no number gives 0 and does not throw, so a caller cannot tell it from a real 0.
// Text counts when the whole of it is a decimal number: "12a" gives 0, not 12.
TEST(PreparePlan, JsonIntReadsTextNumbers) {
  struct Case {
    const char* json;
    std::int64_t want;
  };
  // Fractions are cut toward zero: -2.5 gives -2, where rounding down would give -3. The last case
  // is a value a double cannot hold exactly, so whole numbers must not pass through one.
  for (const Case& c : {Case{"4096", 4096}, Case{"-3", -3}, Case{"4096.9", 4096}, Case{"-2.5", -2},
                        Case{"\"4096\"", 4096}, Case{"\"0x10\"", 0}, Case{"\"12a\"", 0},
                        Case{"\"\"", 0}, Case{"true", 0}, Case{"null", 0}, Case{"[1]", 0},
                        Case{"9223372036854775807", INT64_MAX}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(jsonInt(base::ParseJSON(c.json)), c.want);
  }
}

// An object store scripted in memory behind the fake control plane: one listing page of every
// object under the asked prefix, and objects with their headers. Fetches can be held to watch
// batches.
class ScriptedStore {
 public:
  struct Object {
    // Shared, so that dozens of keys can serve the same large body while the test process holds it
    // once.
    std::shared_ptr<const std::string> bytes;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::int64_t> listedSize;  // what the listing says; unset: the bytes' size
  };

  // Both routes capture this, so the store has to stay where it was built for as long as its
  // server answers. The first route serves objects, the second the listing.
  ScriptedStore() {
    m_server.Route("GET", "/bucket/**", [this](const RecordedRequest& r) { return get(r); });
    m_server.Route("GET", "/bucket", [this](const RecordedRequest& r) { return list(r); });
  }

  void Put(const std::string& key, std::string bytes,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    Put(key, std::make_shared<const std::string>(std::move(bytes)), std::move(headers));
  }
  void Put(const std::string& key, std::shared_ptr<const std::string> bytes,
           std::vector<std::pair<std::string, std::string>> headers = {},
           std::optional<std::int64_t> listedSize = std::nullopt) {
    std::lock_guard lock(m_mu);
    // Putting a key again replaces its bytes, headers and listed size together; a test uses this
    // to change a block between two runs.
    m_objects[key] = {std::move(bytes), std::move(headers), listedSize};
  }
  // Block 0 with the s3backer metadata of a volume of blocks of blockSize and size bytes.
  void PutBlockZero(const std::string& prefix, std::int64_t blockSize, std::int64_t size,
                    const std::string& encoding = "", std::string bytes = "zero") {
    std::vector<std::pair<std::string, std::string>> h = {
        {"x-amz-meta-s3backer-blocksize", std::to_string(blockSize)},
        {"x-amz-meta-s3backer-filesize", std::to_string(size)}};
    // Left out when empty, so the block is served with no encoding at all. Prepare looks at this
    // header to tell whether a volume without a key check is encrypted.
    if (!encoding.empty()) h.emplace_back("Content-Encoding", encoding);
    Put(prefix + "00000000", std::move(bytes), h);
  }

  std::shared_ptr<const S3> Client() const { return NewS3(m_server.Base(), "", "AK", "SK"); }
  FakeControlPlane& server() { return m_server; }

  // Every block fetch waits here before it is answered; see below.
  std::function<void(const std::string& key)> hold;

 private:
  // The keys go into the XML unescaped, so tests must use keys without markup characters. The map
  // keeps them sorted, the order in which S3 lists keys.
  Reply list(const RecordedRequest& r) {
    const std::string prefix = r.Query("prefix");
    std::string xml = "<ListBucketResult><IsTruncated>false</IsTruncated>";
    std::lock_guard lock(m_mu);
    for (const auto& [key, o] : m_objects) {
      if (!base::HasPrefix(key, prefix)) continue;
      // A listed size that differs from the real one is how tests play a store whose listing and
      // bodies disagree.
      const std::int64_t size = o.listedSize.value_or(static_cast<std::int64_t>(o.bytes->size()));
      xml += "<Contents><Key>" + key + "</Key><Size>" + std::to_string(size) +
             "</Size><ETag>\"etag-" + key + "\"</ETag></Contents>";
    }
    return Reply{200, xml + "</ListBucketResult>", {{"Content-Type", "application/xml"}}};
  }
  Reply get(const RecordedRequest& r) {
    const std::string key = r.path.substr(std::string("/bucket/").size());
    Object o;
    {
      std::lock_guard lock(m_mu);
      const auto it = m_objects.find(key);
      // An absent key is answered here, before hold is called, so lookups of control files that do
      // not exist never reach a test's hold.
      if (it == m_objects.end()) return Reply{404, "<Error><Message>no</Message></Error>", {}};
      // Copied so that the lock is released before hold runs. A fetch waiting in hold with the
      // lock taken would stop the rest of its batch from getting here, and the batch could never
      // fill.
      o = it->second;
    }
    if (hold) hold(key);
    Reply reply{200, "", o.headers};
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    reply.headers.emplace_back("ETag", "\"etag-" + key + "\"");
    reply.largeBody = o.bytes;
    return reply;
  }

  FakeControlPlane m_server;
  std::mutex m_mu;  // guards m_objects
  std::map<std::string, Object> m_objects;
};

// Describes a run that succeeds on a volume that was never encrypted. Such a volume needs Plain or
// a recipient, so Plain is set here and cases about encryption turn it off. The prefix is left
// unset, which makes Prepare read under "vol/".
PrepareOptions optionsFor(const ScriptedStore& store, const std::string& out) {
  PrepareOptions o;
  o.S3 = store.Client();
  o.Bucket = "bucket";
  o.Volume = "vol";
  o.Out = out;
  o.Plain = true;
  o.Tool = "velx test";
  return o;
}

// extra is placed straight before the closing brace, so it must be empty or begin with a comma.
// The device size, 40960, is ten blocks of 4096; size_bytes is a different 40000 so that a test
// can see which of the two was used.
std::string volumeManifest(const std::string& extra) {
  return R"({"velx_volume_manifest": 1, "block_bytes": 4096, "device_size_bytes": 40960,
 "size_bytes": 40000, "presentation_type": "iscsi", "encryption_salt_prefix": "vol/")" + extra +
         "}";
}

// Each case fills a fresh store, then adjusts options that would otherwise succeed, so one fault
// is tested at a time. Messages are compared whole. A null change leaves the options as they are.
TEST(Prepare, RefusesWhatItCannotExport) {
  TempDir tmp;
  const std::string keycheck = R"({"v":1,"salt":"00c0ffee","verifier":"ab12"})";
  const std::string publicKey = GenerateKeypair().PublicText;
  struct Case {
    const char* label;
    std::function<void(ScriptedStore&)> fill;
    std::function<void(PrepareOptions&)> change;
    std::string want;
  };
  // A sound volume of ten blocks with two of them stored, for the cases whose fault lies in the
  // options.
  auto blocks = [](ScriptedStore& s) {
    s.PutBlockZero("vol/", 4096, 40960);
    s.Put("vol/00000003", "three");
  };
  const Case cases[] = {
      {"no store", blocks, [](PrepareOptions& o) { o.S3 = nullptr; },
       "store, bucket and output directory are required"},
      {"no bucket", blocks, [](PrepareOptions& o) { o.Bucket.clear(); },
       "store, bucket and output directory are required"},
      {"no output", blocks, [](PrepareOptions& o) { o.Out.clear(); },
       "store, bucket and output directory are required"},
      {"no volume", blocks, [](PrepareOptions& o) { o.Volume.clear(); }, "volume name is required"},
      {"parts of 16 MiB", blocks, [](PrepareOptions& o) { o.PartSize = 16 * kMiB; },
       "part size must be at least 64 MiB"},
      {"nothing under the prefix", [](ScriptedStore& s) { s.Put("other/00000000", "x"); }, nullptr,
       "no blocks under bucket/vol/: not a volume, or an empty one"},
      {"only other objects",
       [](ScriptedStore& s) {
         // Block names use lower-case hex digits, so this upper-case name is not taken as block
         // 10. The control file beside it does not make a volume either.
         s.Put("vol/0000000A", "x");
         s.Put("vol/.velx-control/manifest.json", volumeManifest(""));
       },
       nullptr, "no blocks under bucket/vol/: not a volume, or an empty one"},
      {"no block 0 and no volume manifest", [](ScriptedStore& s) { s.Put("vol/00000001", "x"); },
       nullptr,
       "cannot tell the volume's geometry: block 0 carries no s3backer metadata and there is no "
       "volume manifest"},
      {"block 0 without metadata", [](ScriptedStore& s) { s.Put("vol/00000000", "x"); }, nullptr,
       "cannot tell the volume's geometry: block 0 carries no s3backer metadata and there is no "
       "volume manifest"},
      {"a volume manifest without its marker gives no geometry",
       [](ScriptedStore& s) {
         // The manifest gives both sizes but lacks velx_volume_manifest, so its numbers are not
         // used. Block 0 is missing too, which leaves no other source for the geometry.
         s.Put("vol/00000001", "x");
         s.Put("vol/.velx-control/manifest.json", R"({"block_bytes": 4096, "device_size_bytes": 40960})");
       },
       nullptr,
       "cannot tell the volume's geometry: block 0 carries no s3backer metadata and there is no "
       "volume manifest"},
      {"a block beyond the device",
       [](ScriptedStore& s) {
         // 40961 bytes round up to 11 blocks, numbered 0 to 10. Block 0x0b is 11, the first number
         // past the end.
         s.PutBlockZero("vol/", 4096, 40961);
         s.Put("vol/0000000b", "x");
       },
       nullptr, "block 0000000b lies beyond the volume's 11 blocks; the geometry is wrong"},
      {"a volume never encrypted, neither sealed nor plain", blocks,
       [](PrepareOptions& o) { o.Plain = false; },
       "this volume is not encrypted: whoever holds the media could read it. Give --recipient "
       "<public key> (the customer runs `velx export keygen` and sends the public key), or "
       "--plain to export it readable as it is"},
      {"a recipient for a volume with a key check, plain or not",
       [&](ScriptedStore& s) {
         // Adds the key check to the sound volume. Plain stays set from optionsFor, so this also
         // shows that the recipient is refused before Plain could matter.
         blocks(s);
         s.Put("vol/.velx-control/keycheck.json", keycheck);
       },
       [&](PrepareOptions& o) { o.Recipient = publicKey; },
       "this volume is encrypted with the customer's own key and leaves the hub as that "
       "ciphertext; --recipient is for a volume that was never encrypted"},
      {"a recipient for a volume whose block 0 is encrypted",
       [](ScriptedStore& s) { s.PutBlockZero("vol/", 4096, 40960, "deflate, Encrypt-AES128-CBC"); },
       [&](PrepareOptions& o) {
         // There is no key check here: the content encoding of block 0 alone marks the volume as
         // encrypted. Its capitals and the space after the comma must not hide that.
         o.Recipient = publicKey;
         o.Plain = false;
       },
       "this volume is encrypted with the customer's own key and leaves the hub as that "
       "ciphertext; --recipient is for a volume that was never encrypted"},
      {"a bad recipient", blocks, [](PrepareOptions& o) { o.Recipient = "velx-export-pub-v1.x"; },
       ErrorOf([] { ParsePublic("velx-export-pub-v1.x"); })},
      {"a block larger than a part",
       [](ScriptedStore& s) {
         s.PutBlockZero("vol/", 4096, 40960);
         // The body is one byte and the listing says 73,400,320, so the refusal can come only from
         // the listed size, before the block is fetched.
         s.Put("vol/00000001", std::make_shared<const std::string>("x"), {}, 70 * kMiB);
       },
       [](PrepareOptions& o) { o.PartSize = 64 * kMiB; },
       "block 00000001 (73400320 bytes) does not fit in a part of 67108864 bytes"},
      // Listed sizes that would overflow the plan's sums are refused before any sum is taken.
      {"a listed size of 2^63-1",
       [](ScriptedStore& s) {
         s.PutBlockZero("vol/", 4096, 40960);
         // Two such sizes, because adding them would overflow a signed 64-bit sum. The message
         // names the first in key order.
         s.Put("vol/00000001", std::make_shared<const std::string>("x"), {}, INT64_MAX);
         s.Put("vol/00000002", std::make_shared<const std::string>("x"), {}, INT64_MAX);
       },
       nullptr,
       "the store lists vol/00000001 at 9223372036854775807 bytes; a block object holds 0 to "
       "134217728 bytes"},
      {"a listed size of -2^63",
       [](ScriptedStore& s) {
         s.PutBlockZero("vol/", 4096, 40960);
         s.Put("vol/00000002", std::make_shared<const std::string>("x"), {}, INT64_MIN);
       },
       nullptr,
       "the store lists vol/00000002 at -9223372036854775808 bytes; a block object holds 0 to "
       "134217728 bytes"},
      {"a listed size just past the bound",
       [](ScriptedStore& s) {
         s.PutBlockZero("vol/", 4096, 40960);
         // One past the largest size allowed, 134,217,728. The bound is checked even though no
         // part size is set and the volume would go into a single part.
         s.Put("vol/00000002", std::make_shared<const std::string>("x"), {}, kMaxObjectBytes + 1);
       },
       nullptr,
       "the store lists vol/00000002 at 134217729 bytes; a block object holds 0 to 134217728 "
       "bytes"},
      {"block 0 served longer than listed, for its geometry",
       [](ScriptedStore& s) {
         // The headers give a valid geometry, but the body is 1 MiB where 4 bytes were listed. The
         // read made for the geometry is held to the listed size as well, so the run stops there.
         s.Put("vol/00000000", std::make_shared<const std::string>(std::size_t{1} << 20, 'z'),
               {{"x-amz-meta-s3backer-blocksize", "4096"},
                {"x-amz-meta-s3backer-filesize", "40960"}},
               4);
       },
       nullptr, "reading vol/00000000: the object is larger than 4 bytes"},
      {"a listing the store refuses", [](ScriptedStore& s) {
         // Registers GET /bucket a second time, over the listing route of the constructor. The
         // case relies on the later route being the one that answers.
         s.server().Route("GET", "/bucket", Reply{403, "<Error><Message>Access Denied</Message></Error>", {}});
       },
       nullptr, "GET /bucket: HTTP 403 Access Denied"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedStore store;
    c.fill(store);
    // A folder of its own for each case, so the check below cannot be upset by what an earlier
    // case left.
    const std::string out = tmp / std::to_string(n++);
    PrepareOptions o = optionsFor(store, out);
    if (c.change) c.change(o);
    EXPECT_EQ(ErrorOf([&] { Prepare(base::Context(), o); }), c.want);
    EXPECT_FALSE(std::filesystem::exists(out));  // stopped before any part
  }
}

// Reads the part folder's manifest.
Manifest manifestIn(const std::string& part) {
  // Reads from a folder, so it does not work on a zip part.
  return ParseManifest(velx::testing::ReadFile(part + "/velx-export.json"));
}

// Each case is an export that succeeds. Its check gets the returned result and the lines logged on
// the way, since ignored control files are reported in the log and not by an error.
TEST(Prepare, TakesGeometryAndSchemeFromTheVolume) {
  TempDir tmp;
  const std::string keycheck = R"({"v":1,"salt":"00c0ffee","verifier":"ab12cd34"})";
  const exports::GeneratedKey recipient = GenerateKeypair();
  struct Case {
    const char* label;
    std::function<void(ScriptedStore&)> fill;
    std::function<void(PrepareOptions&)> change;
    std::function<void(const PrepareResult&, const std::vector<std::string>&)> check;
  };
  const Case cases[] = {
      {"block 0's metadata",
       [](ScriptedStore& s) {
         // 5000 / 512 is 9.77, so the volume has 10 blocks and block 9, stored below, is the last
         // and partly filled one.
         s.PutBlockZero("vol/", 512, 5000);
         s.Put("vol/00000009", "nine");
       },
       nullptr,
       [](const PrepareResult& r, const std::vector<std::string>&) {
         EXPECT_EQ(r.manifest.Blocks.BlockBytes, 512);
         EXPECT_EQ(r.manifest.Blocks.SizeBytes, 5000);
         EXPECT_EQ(r.manifest.Blocks.NumBlocks, 10);
         EXPECT_EQ(r.manifest.Encryption.Scheme, "none");
         EXPECT_EQ(r.manifest.Volume.Prefix, "vol/");
       }},
      {"the volume manifest without block 0, and a salt prefix given",
       [&](ScriptedStore& s) {
         // Without block 0 the geometry comes from the volume manifest, and the exported size is
         // its device_size_bytes, 40960, not its size_bytes. The customer encryption it declares
         // is enough to choose the volume-key scheme.
         s.Put("vol/00000002", "two");
         s.Put("vol/.velx-control/manifest.json", volumeManifest(R"(, "encryption": "customer")"));
       },
       [](PrepareOptions& o) {
         // Must win over the "vol/" that the volume manifest gives as its salt prefix.
         o.SaltPrefix = "other/";
         o.Plain = false;
       },
       [](const PrepareResult& r, const std::vector<std::string>& lines) {
         const Manifest& m = r.manifest;
         EXPECT_EQ(m.Blocks.BlockBytes, 4096);
         EXPECT_EQ(m.Blocks.SizeBytes, 40960);
         EXPECT_EQ(m.Volume.SizeBytes, 40000);
         EXPECT_EQ(m.Volume.DeviceSizeBytes, 40960);
         EXPECT_EQ(m.Volume.PresentationType, "iscsi");
         EXPECT_EQ(m.Volume.EncryptSaltPrefix, "other/");
         EXPECT_EQ(m.Encryption.Scheme, "volume-key");
         EXPECT_EQ(m.Encryption.Cipher, "AES-128-CBC");
         EXPECT_EQ(velx::testing::ReadFile(r.Dirs.at(0) + "/control/manifest.json"),
                   volumeManifest(R"(, "encryption": "customer")"));
         EXPECT_EQ(lines.size(), 2u);  // the summary and the part
       }},
      {"an unreadable volume manifest and key check are noted and ignored",
       [](ScriptedStore& s) {
         s.PutBlockZero("vol/", 4096, 40960);
         // This manifest has no marker and the key check below has no verifier. Had either been
         // believed, the block size would be 8192 or the scheme volume-key; the checks show that
         // neither was, and that no control folder was written.
         s.Put("vol/.velx-control/manifest.json", R"({"block_bytes": 8192, "encryption": "customer"})");
         s.Put("vol/.velx-control/keycheck.json", R"({"v":1,"salt":"00"})");
       },
       nullptr,
       [](const PrepareResult& r, const std::vector<std::string>& lines) {
         EXPECT_EQ(r.manifest.Blocks.BlockBytes, 4096);
         EXPECT_EQ(r.manifest.Encryption.Scheme, "none");
         EXPECT_EQ(r.manifest.Volume.VolumeManifest, "");
         EXPECT_FALSE(std::filesystem::exists(r.Dirs.at(0) + "/control"));
         // Stops the case before the two lines are indexed, as a shorter log would be read past
         // its end.
         ASSERT_GE(lines.size(), 2u);
         EXPECT_EQ(lines[0],
                   "note: .velx-control/manifest.json is not a readable volume manifest; ignored");
         EXPECT_EQ(lines[1], "note: .velx-control/keycheck.json is not a readable key check; ignored");
       }},
      {"control files too large to embed are noted and ignored",
       [](ScriptedStore& s) {
         s.PutBlockZero("vol/", 4096, 40960);
         // Spaces after the closing brace leave the JSON valid, so it is the length alone, just
         // over kControlFileMax, that gets these two files ignored.
         const std::string pad(kControlFileMax, ' ');
         s.Put("vol/.velx-control/manifest.json", R"({"velx_volume_manifest": 1})" + pad);
         s.Put("vol/.velx-control/keycheck.json", R"({"v":1,"salt":"00","verifier":"ab12"})" + pad);
       },
       nullptr,
       [](const PrepareResult& r, const std::vector<std::string>& lines) {
         EXPECT_EQ(r.manifest.Volume.VolumeManifest, "");
         EXPECT_EQ(r.manifest.Encryption.KeyCheck, "");
         ASSERT_GE(lines.size(), 2u);
         EXPECT_EQ(lines[0],
                   "note: .velx-control/manifest.json is not a readable volume manifest; ignored");
         EXPECT_EQ(lines[1], "note: .velx-control/keycheck.json is not a readable key check; ignored");
       }},
      {"a key check",
       [&](ScriptedStore& s) {
         // Block 0 carries no encoding here, so the key check alone makes the scheme volume-key.
         s.PutBlockZero("vol/", 4096, 40960);
         s.Put("vol/.velx-control/keycheck.json", keycheck);
       },
       [](PrepareOptions& o) { o.Plain = false; },
       [&](const PrepareResult& r, const std::vector<std::string>&) {
         EXPECT_EQ(r.manifest.Encryption.Scheme, "volume-key");
         // The fingerprint is taken from the verifier in the key check, not from its salt.
         EXPECT_EQ(r.manifest.Encryption.KeyFingerprint, KeyFingerprint("ab12cd34"));
         EXPECT_EQ(velx::testing::ReadFile(r.Dirs.at(0) + "/control/keycheck.json"), keycheck);
       }},
      {"an encrypted block 0",
       [](ScriptedStore& s) { s.PutBlockZero("vol/", 4096, 40960, "zstd,encrypt-aes128-cbc"); },
       [](PrepareOptions& o) { o.Plain = false; },
       [](const PrepareResult& r, const std::vector<std::string>&) {
         // The encoding tells that the volume is encrypted but not with which key. Without a key
         // check the fingerprint stays empty.
         EXPECT_EQ(r.manifest.Encryption.Scheme, "volume-key");
         EXPECT_EQ(r.manifest.Encryption.KeyFingerprint, "");
       }},
      {"sealed to a recipient, from the bucket's root",
       [](ScriptedStore& s) {
         s.PutBlockZero("", 4096, 40960, "deflate");
         // The expected index has no HMAC for this block: the value belongs to the bytes before
         // sealing, and they are stored sealed.
         s.Put("00000004", "four", {{"x-amz-meta-s3backer-hmac", "\"abc\""}});
       },
       [&](PrepareOptions& o) {
         // An empty prefix that is set means the bucket's root. Left unset, it would become "vol/"
         // and no block would be found.
         o.Prefix = "";
         o.Plain = false;
         o.Recipient = recipient.PublicText;
       },
       [&](const PrepareResult& r, const std::vector<std::string>&) {
         const Manifest& m = r.manifest;
         EXPECT_EQ(m.Volume.Prefix, "");
         EXPECT_EQ(m.Encryption.Scheme, "recipient");
         EXPECT_EQ(m.Encryption.Recipient, PublicKeyText(ParsePublic(recipient.PublicText)));
         // "zero" and "four" are 4 bytes each, and sealing adds its overhead once to each block.
         // The totals count stored bytes, not the plain ones.
         EXPECT_EQ(m.Blocks.Bytes, 4 + 4 + 2 * kSealOverhead);
         EXPECT_EQ(m.Parts.at(0).Bytes, m.Blocks.Bytes);
         const Opener opener = NewOpener(recipient.KeyFile, m.Encryption);
         std::vector<IndexEntry> index;
         for (const std::string& line :
              base::Split(velx::testing::ReadFile(r.Dirs.at(0) + "/index.jsonl"), "\n")) {
           // The index ends with a newline, so the split leaves an empty last piece that must not
           // be parsed.
           if (!line.empty()) index.push_back(ParseIndexEntry(line));
         }
         ASSERT_EQ(index.size(), 2u);
         // Sealing moves the block's own encoding to InnerEncoding. ContentEncoding describes the
         // stored bytes, and those are no longer plain deflate data.
         EXPECT_EQ(index[0].InnerEncoding, "deflate");
         EXPECT_EQ(index[0].ContentEncoding, "");
         EXPECT_EQ(index[1].HMAC, "");
         EXPECT_EQ(index[1].Size, 4 + kSealOverhead);
         // The opener is given the block's number along with the sealed bytes, here 4 for block
         // 00000004.
         EXPECT_EQ(opener.Open(4, velx::testing::ReadFile(r.Dirs.at(0) + "/blocks/00000004")),
                   "four");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedStore store;
    c.fill(store);
    PrepareOptions o = optionsFor(store, tmp / std::to_string(n++));
    std::vector<std::string> lines;
    o.Log = [&](const std::string& line) { lines.push_back(line); };
    if (c.change) c.change(o);
    const PrepareResult r = Prepare(base::Context(), o);
    ASSERT_EQ(r.Dirs.size(), 1u);
    // The manifest written into the part has to agree with the one Prepare returns, which the
    // case's check then examines.
    EXPECT_EQ(manifestIn(r.Dirs[0]).Encryption.Scheme, r.manifest.Encryption.Scheme);
    c.check(r, lines);
  }
}

// Shows that the order of the answers does not reach the output. The store answers each batch
// backwards, yet progress and index must run from block 0 to 9. Ten blocks fetched four at a time
// make batches of 4, 4 and 2.
TEST(Prepare, FetchesInBatchesAndWritesInOrder) {
  TempDir tmp;
  ScriptedStore store;
  store.PutBlockZero("vol/", 4096, 40960, "", "block-0");
  for (int i = 1; i < 10; ++i) store.Put("vol/" + BlockName(i), "block-" + std::to_string(i));

  // Each fetch waits until its whole batch is in flight, then they answer in reverse order.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  int answered = 0;
  std::vector<int> batches;  // how many were in flight together
  std::vector<std::string> answers;
  bool geometryDone = false;
  store.hold = [&](const std::string& key) {
    std::unique_lock lock(mu);
    // This store has no control files and absent keys skip hold, so the first call here is that
    // geometry fetch. It is let through, as it belongs to no batch and would wait for partners
    // that do not come.
    if (!geometryDone) {  // the first fetch of block 0 asks the geometry
      geometryDone = true;
      return;
    }
    const int block = std::stoi(key.substr(4), nullptr, 16);
    // Blocks 0 to 7 fill two batches of four; 8 and 9 make up the last one.
    const int size = block < 8 ? 4 : 2;
    ++inFlight;
    // A batch is recorded when it is full, so fetches made one at a time would leave this list
    // short.
    if (inFlight == size) batches.push_back(inFlight);
    cv.notify_all();
    // The time limit turns a wrong batch size into failed comparisons below rather than a test
    // that hangs.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return inFlight == size; });
    // Highest first: block k of the batch answers after the ones above it.
    const int last = (block / 4) * 4 + size - 1;
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return answered == last - block; });
    answers.push_back(key);
    // The counters are cleared by the last to answer. By then the whole batch has passed both
    // waits, so no thread can miss its condition through the reset.
    if (++answered == size) {
      answered = 0;
      inFlight = 0;
    }
    cv.notify_all();
  };

  PrepareOptions o = optionsFor(store, tmp / "out");
  o.Parallel = 4;
  std::vector<std::int64_t> progress;
  o.Progress = [&](std::int64_t done, std::int64_t blocks, std::int64_t bytes) {
    EXPECT_EQ(blocks, 10);
    // "block-0" to "block-9" are 7 bytes each, 70 in all. The totals are known from the listing
    // and stay the same in every call.
    EXPECT_EQ(bytes, 70);
    progress.push_back(done);
  };
  const PrepareResult r = Prepare(base::Context(), o);
  EXPECT_EQ(batches, (std::vector<int>{4, 4, 2}));
  EXPECT_EQ(answers, (std::vector<std::string>{"vol/00000003", "vol/00000002", "vol/00000001",
                                               "vol/00000000", "vol/00000007", "vol/00000006",
                                               "vol/00000005", "vol/00000004", "vol/00000009",
                                               "vol/00000008"}));
  EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  std::vector<std::uint32_t> written;
  for (const std::string& line :
       base::Split(velx::testing::ReadFile(r.Dirs.at(0) + "/index.jsonl"), "\n")) {
    if (!line.empty()) written.push_back(ParseIndexEntry(line).Block);
  }
  EXPECT_EQ(written, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// 60 blocks of 1 MiB in parts of 64 MiB: 59 in the first part, one in the second.
TEST(Prepare, WritesPartsOfTheirBudgetAndStopsAtAShortBlock) {
  TempDir tmp;
  ScriptedStore store;
  const auto mib = std::make_shared<const std::string>(kMiB, '\x5a');
  // The sixty blocks hold the same bytes. Blocks 1 to 59 share this buffer; block 0 takes a copy,
  // since PutBlockZero wants a string.
  store.PutBlockZero("vol/", kMiB, 64 * kMiB, "", *mib);
  for (int i = 1; i < 60; ++i) store.Put("vol/" + BlockName(i), mib);

  PrepareOptions o = optionsFor(store, tmp / "folders");
  o.PartSize = 64 * kMiB;
  std::int64_t lastProgress = 0;
  o.Progress = [&](std::int64_t done, std::int64_t, std::int64_t) { lastProgress = done; };
  const PrepareResult r = Prepare(base::Context(), o);
  ASSERT_EQ(r.Dirs.size(), 2u);
  EXPECT_EQ(lastProgress, 60);
  EXPECT_EQ(r.manifest.Parts.at(0).Blocks, 59);
  EXPECT_EQ(r.manifest.Parts.at(0).LastBlock, 58u);
  EXPECT_EQ(r.manifest.Parts.at(1).Blocks, 1);
  EXPECT_EQ(r.manifest.Parts.at(1).FirstBlock, 59u);
  EXPECT_EQ(r.manifest.Blocks.Bytes, 60 * kMiB);
  Manifest first = manifestIn(r.Dirs[0]);
  Manifest second = manifestIn(r.Dirs[1]);
  EXPECT_EQ(first.Part, 1);
  EXPECT_EQ(second.Part, 2);
  // The part number is the one field in which the manifests of the two parts may differ. With it
  // cleared they must equal each other and the returned manifest, whose Part is 0.
  first.Part = second.Part = 0;
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, r.manifest);
  {
    // Given the parent folder, the reader finds both parts by itself. The braces end the bundle's
    // life before the store is changed for the second run.
    Bundle bundle = OpenBundle({tmp / "folders"});
    EXPECT_EQ(bundle.Blocks().size(), 60u);
    const VerifyReport report = bundle.Verify();
    EXPECT_TRUE(report.bad.empty());
    EXPECT_EQ(report.parts, 2);
  }

  // The last block reads shorter than listed: the zip being written goes, the first stays.
  store.Put("vol/" + BlockName(59), std::make_shared<const std::string>(kMiB - 1, 'x'), {}, kMiB);
  o.Out = tmp / "zips";
  o.Archive = true;
  EXPECT_EQ(ErrorOf([&] { Prepare(base::Context(), o); }),
            "block 0000003b: listed as 1048576 bytes, read 1048575");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "zips")) {
    left.push_back(e.path().filename().string());
  }
  ASSERT_EQ(left.size(), 1u);
  // The file that stays still says "of02": a part's name holds the planned total, so it shows that
  // the export is incomplete.
  EXPECT_TRUE(base::HasSuffix(left[0], "-part01of02.zip")) << left[0];
}

// One Prepare of the volume vol of a store, run by this test binary again as a child of its
// own (the test PrepareInChild.Run below), so its peak memory is its own: the child's standard
// output (its outcome) and its peak resident size in bytes.
std::pair<std::string, std::int64_t> preparedInChild(ScriptedStore& store,
                                                     const std::string& out, int parallel) {
  const std::string filter = "--gtest_filter=PrepareInChild.Run";
  std::vector<std::string> env;
  // Freed memory is given back at once, not kept in the address sanitizer's quarantine, so the
  // peak is what the run held.
  std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("ASAN_OPTIONS=")) {
      // Options already in the environment are appended to ours instead of being lost.
      asan += std::string(":") + (*e + std::strlen("ASAN_OPTIONS="));
    } else {
      env.emplace_back(*e);
    }
  }
  env.push_back(asan);
  // The child splits this at spaces, so the output path must not contain any. The order has to
  // match the reads in PrepareInChild.Run.
  env.push_back("VELX_PREPARE_CHILD=" + store.server().Base() + " " + std::to_string(parallel) +
                " " + out);
  // These arrays point into the strings of env, so nothing may be added to env from here on: a
  // reallocation could move the characters.
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  argv = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program. The copy made onto descriptor 1
  // does not carry the flag, so the child keeps just its standard output.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t child = -1;
  EXPECT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output;
  char buf[4096];
  // The pipe is emptied before the wait. A child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest peak among
  // the children waited for so far and mix up the runs.
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The test framework prints around this line. The label is 9 characters long: for "outcome:
  // done" the text starts at at + 9 and ends at the newline. Without the label the whole output is
  // returned, so that a failed comparison shows what the child said.
  const std::size_t at = output.find("outcome: ");
  const std::string outcome =
      at == std::string::npos ? output : output.substr(at + 9, output.find('\n', at) - at - 9);
  // Linux gives ru_maxrss in KiB, hence the factor.
  return {outcome, static_cast<std::int64_t>(usage.ru_maxrss) * 1024};
}

// The child's side of preparedInChild; skipped in an ordinary run.
TEST(PrepareInChild, Run) {
  // The variable's presence turns this test into the child's program; the parent selects it with a
  // test filter.
  const char* given = std::getenv("VELX_PREPARE_CHILD");
  if (given == nullptr) GTEST_SKIP() << "run by preparedInChild only";
  std::istringstream words(given);
  std::string endpoint, out;
  int parallel = 0;
  words >> endpoint >> parallel >> out;
  PrepareOptions o;
  o.S3 = NewS3(endpoint, "", "AK", "SK");
  o.Bucket = "bucket";
  o.Volume = "vol";
  o.Out = out;
  o.Plain = true;
  o.Parallel = parallel;
  // An error from Prepare becomes the outcome and does not fail this test. The child then exits
  // with 0 even when the refusal is the expected result, and the parent can require that exit
  // code.
  std::string outcome = "done";
  try {
    Prepare(base::Context(), o);
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  std::cout << "outcome: " << outcome << "\n" << std::flush;
}

// Blocks listed at 4,096 bytes but served as 64 MiB each, fetched 32 at once: no more than a
// listed size and a byte is read of any (whole bodies of two batches were held before, 4 GiB
// here), and an honest listing holds one batch at a time, not the next one too.
TEST(Prepare, ReadsNoMoreThanListedAndHoldsOneBatch) {
  TempDir tmp;
  ScriptedStore small;
  small.PutBlockZero("vol/", 4096, 4096 * 2, "", std::string(4096, 's'));
  // The peak of a run over two small blocks stands for what the process needs anyway: the binary,
  // the libraries and any sanitizer. The hostile run is measured against it.
  const auto [smallOutcome, baseline] = preparedInChild(small, tmp / "small", 1);
  EXPECT_EQ(smallOutcome, "done");

  ScriptedStore hostile;
  hostile.PutBlockZero("vol/", 4096, 4096 * 64, "", std::string(4096, 'z'));
  const auto huge = std::make_shared<const std::string>(std::size_t{64} << 20, 'h');
  // Blocks 1 to 63 share one body. With 32 fetches at once the first batch holds 31 of them, which
  // read whole would be 31 * 64 MiB = 1984 MiB, far beyond the 256 MiB allowed below.
  for (int i = 1; i < 64; ++i) hostile.Put("vol/" + BlockName(i), huge, {}, 4096);
  const auto [outcome, peak] = preparedInChild(hostile, tmp / "hostile", 32);
  // Any of the 31 fetches may notice the excess first, but the error names the lowest block, so
  // the message does not depend on timing.
  EXPECT_EQ(outcome, "block 00000001: listed as 4096 bytes, the store sends more");
  EXPECT_LT(peak - baseline, std::int64_t{256} << 20) << peak << " over " << baseline;

  // 24 blocks of 8 MiB, 8 at once (one batch is 64 MiB), beside the same one at a time.
  ScriptedStore honest;
  const auto eight = std::make_shared<const std::string>(8 * kMiB, 'm');
  honest.PutBlockZero("vol/", 8 * kMiB, 24 * 8 * kMiB, "", *eight);
  for (int i = 1; i < 24; ++i) honest.Put("vol/" + BlockName(i), eight);
  // Measured on the same volume, so that everything but the number of blocks held at once cancels
  // out in the difference.
  const auto [oneOutcome, onePeak] = preparedInChild(honest, tmp / "one", 1);
  EXPECT_EQ(oneOutcome, "done");
  const auto [honestOutcome, honestPeak] = preparedInChild(honest, tmp / "honest", 8);
  EXPECT_EQ(honestOutcome, "done");
  // Seven blocks more than a run that fetches one at a time, not fifteen.
  EXPECT_LT(honestPeak - onePeak, std::int64_t{80} << 20) << honestPeak << " over " << onePeak;
}

// A second run into the folder of a run that was killed (two whole parts and an empty third)
// would write its own parts beside them and end well: the folder is refused, its parts named,
// and nothing is written.
TEST(Prepare, RefusesAFolderHoldingPartsOfAnotherExport) {
  TempDir tmp;
  ScriptedStore store;
  store.PutBlockZero("vol/", 4096, 40960);
  const std::string out = tmp / "out";
  const std::vector<std::string> dead = {"VELX-EXPORT-vol-0123abcd-part01of03",
                                         "VELX-EXPORT-vol-0123abcd-part02of03",
                                         "VELX-EXPORT-vol-0123abcd-part03of03"};
  for (const std::string& part : dead) std::filesystem::create_directories(out + "/" + part);
  // The third folder gets no file. It must still be named in the refusal, so a part is recognized
  // by its name and not by its contents.
  velx::testing::WriteFile(out + "/" + dead[0] + "/index.jsonl", "{}\n");
  velx::testing::WriteFile(out + "/" + dead[1] + "/index.jsonl", "{}\n");
  // This file must neither be named in the refusal nor be touched.
  velx::testing::WriteFile(out + "/notes.txt", "the operator's own file\n");
  PrepareOptions o = optionsFor(store, out);
  EXPECT_EQ(ErrorOf([&] { Prepare(base::Context(), o); }),
            out + " already holds parts of another export (" + base::Join(dead, ", ") +
                "); prepare into a folder without them");
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    (void)e;
    ++entries;
  }
  // The three part folders and notes.txt, so the refused run added nothing.
  EXPECT_EQ(entries, 4u);

  // A zip part of a finished export counts the same; a folder of other files does not.
  const std::string zips = tmp / "zips";
  std::filesystem::create_directories(zips);
  // Two bytes are no valid zip, so this part too is recognized by its name.
  velx::testing::WriteFile(zips + "/VELX-EXPORT-vol-89abcdef-part01of01.zip", "PK");
  o.Out = zips;
  o.Archive = true;
  EXPECT_EQ(ErrorOf([&] { Prepare(base::Context(), o); }),
            zips + " already holds parts of another export "
                   "(VELX-EXPORT-vol-89abcdef-part01of01.zip); prepare into a folder without them");
  std::filesystem::remove(zips + "/VELX-EXPORT-vol-89abcdef-part01of01.zip");
  velx::testing::WriteFile(zips + "/notes.txt", "kept\n");
  // With the old part gone the same options succeed. The folder exists and is not empty, so
  // neither of these is what was refused before.
  EXPECT_EQ(Prepare(base::Context(), o).Dirs.size(), 1u);
}

// Takes blocks that are really compressed and encrypted through a real S3 server, an export and
// the bundle reader, and decodes one at the end. It does so as a zip and as a folder, which must
// carry the same contents.
TEST(Prepare, ExportsAVolumeFromS3rver) {
  TempDir tmp;
  velx::testing::S3rver server("tenant");
  const std::string keyFile = "volume key\n";
  const int kBlocks = 1000;
  const std::int64_t blockBytes = 4096;
  base::Json wanted = base::Json::array();
  for (int i = 0; i < kBlocks; ++i) {
    // The layers are in the order applied: deflate first, then encryption. Reading has to undo
    // them in reverse.
    wanted.push_back({{"block", i}, {"zeros", blockBytes}, {"layers", "deflate,encrypt-AES-128-CBC"}});
  }
  // The key file ends in a newline while the key check is made for the key without it, so the
  // newline is not part of the key.
  const base::Json made = Blockgen({{{"kind", "volume"},
                                     {"key_file", ToHex(keyFile)},
                                     {"bucket", "tenant"},
                                     {"salt_prefix", "vol/"},
                                     {"blocks", wanted}},
                                    {{"kind", "keycheck"},
                                     {"key", ToHex("volume key")},
                                     {"salt", "00c0ffee"},
                                     {"label", std::string(edition::kKeyCheckLabel)}}});
  ASSERT_EQ(made.size(), 2u);
  // 1024 blocks of 4096 bytes, 4 MiB. The last 24 are never stored, so the number exported and the
  // number in the volume differ and cannot be confused.
  const std::string size = std::to_string(blockBytes * (kBlocks + 24));
  std::map<std::uint32_t, std::string> hmacs;
  for (const base::Json& b : made[0]["blocks"]) {
    const std::uint32_t n = b["block"];
    hmacs[n] = b["hmac"];
    server.Put("vol/" + BlockName(n), Unhex(b["stored"]),
               {{"s3backer-hmac", "\"" + b["hmac"].get<std::string>() + "\""},
                {"s3backer-blocksize", std::to_string(blockBytes)},
                {"s3backer-filesize", size}},
               b["content_encoding"].get<std::string>());
  }
  // It gives no sizes, so the geometry has to come from the metadata of block 0.
  const std::string volManifest = R"({"velx_volume_manifest": 1, "presentation_type": "nfs"})";
  const std::string keycheck = made[1]["json"];
  server.Put("vol/.velx-control/manifest.json", volManifest);
  server.Put("vol/.velx-control/keycheck.json", keycheck);
  // This and the next two lie under "vol/" but are neither blocks nor known control files, so they
  // make the 3 skipped objects. "volume2/" does not begin with "vol/" and is not counted. With the
  // two control files the prefix holds 1005 keys, more than the 1000 that S3 lists in one answer.
  server.Put("vol/0000000A", "upper case");
  server.Put("vol/deeper/00000001", "deeper");
  server.Put("vol/.velx-control/other.json", "{}");
  server.Put("volume2/00000000", "another volume");

  for (const bool archive : {true, false}) {
    SCOPED_TRACE(archive ? "zip parts" : "folder parts");
    // Neither Plain nor Recipient is set: the key check shows that the volume is encrypted, and it
    // leaves as the ciphertext it is.
    PrepareOptions o;
    o.S3 = NewS3(server.Endpoint(), "", "S3RVER", "S3RVER");
    o.Bucket = "tenant";
    o.Volume = "vol";
    o.Out = tmp / (archive ? "zips" : "folders");
    o.Archive = archive;
    o.Parallel = 8;
    o.Label = "ticket 7";
    o.Tool = "velx test";
    const PrepareResult r = Prepare(base::Context(), o);
    const Manifest& m = r.manifest;
    EXPECT_EQ(m.Blocks.Exported, kBlocks);
    EXPECT_EQ(m.SkippedObjects, 3);
    EXPECT_EQ(m.Blocks.BlockBytes, blockBytes);
    EXPECT_EQ(m.Blocks.NumBlocks, kBlocks + 24);
    EXPECT_EQ(m.Encryption.Scheme, "volume-key");
    EXPECT_EQ(m.Encryption.KeyFingerprint, made[1]["fingerprint"]);
    EXPECT_EQ(m.Volume.PresentationType, "nfs");
    EXPECT_EQ(m.Label, "ticket 7");
    ASSERT_EQ(r.Dirs.size(), 1u);
    EXPECT_EQ(archive, base::HasSuffix(r.Dirs[0], ".zip"));
    if (archive) {
      EXPECT_EQ(testing::Peer("unzip", {"-tq", r.Dirs[0]}).exitCode, 0);
    }

    Bundle bundle = OpenBundle({r.Dirs[0]});
    EXPECT_TRUE(bundle.Verify().bad.empty());
    const Part& part = bundle.Parts.at(1);
    EXPECT_EQ(part.Manifest.Part, 1);
    EXPECT_EQ(part.src->ReadFile("control/manifest.json"), volManifest);
    EXPECT_EQ(part.src->ReadFile("control/keycheck.json"), keycheck);
    EXPECT_EQ(part.src->ReadFile("README.txt"), Readme(part.Manifest));
    ASSERT_EQ(part.Entries.size(), static_cast<std::size_t>(kBlocks));
    // Blocks 0 to 999 are stored without a gap, so an entry's position in the index equals its
    // block number.
    const IndexEntry& e = part.Entries[7];
    EXPECT_EQ(e.Key, "00000007");
    EXPECT_EQ(e.HMAC, hmacs[7]);
    EXPECT_EQ(e.ContentEncoding, "deflate,encrypt-AES-128-CBC");
    EXPECT_EQ(e.S3BackerBlocksize, blockBytes);
    // The length of an MD5 in hex, so the quotes around the header's value are gone.
    EXPECT_EQ(e.ETag.size(), 32u);
    // The volume key opens what was exported.
    const Decoder decoder = bundle.NewDecoder(keyFile);
    // The block decrypts and inflates back to its 4096 zero bytes, so the stored bytes, their
    // encoding and the salt prefix all came through the export intact.
    EXPECT_EQ(bundle.ReadBlock(7, decoder).bytes, std::string(blockBytes, '\0'));
  }
}

}  // namespace
}  // namespace velx::exports
