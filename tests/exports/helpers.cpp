/*
 * Builds export parts for the tests, runs installed zip tools on them and turns thrown errors into
 * text. WriteZip passes ready bytes to a part writer, while WriteTestPart derives the index,
 * manifest and sums from the blocks it writes. ErrorInBoundedChild hands ErrorInChild a limit to
 * set, and ErrorInChild runs that and the tested function under ErrorOf in a forked process, with
 * the text coming back through a pipe. SetZipEntrySize rewrites a finished zip, so it has to come
 * after the writer's Close.
 */
#include "exports/helpers.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/strings.h"

#include "exports/source.h"
#include "support/temp_dir.h"

namespace velx::exports::testing {

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::string ReadAll(Reader& in) {
  std::string out;
  char buf[333];
  for (std::size_t n; (n = in.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

Files PartFiles() {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  // The second block is given its length, 10 (four raw bytes and " block"), because a plain C
  // string would end at its leading zero byte.
  return {{"blocks/00000000", big},
          {"blocks/0000002a", std::string("\0\x01\xff\x80 block", 10)},
          {"blocks/00000100", ""},
          {"index.jsonl", "{\"key\":\"00000000\"}\n{\"key\":\"0000002a\"}\n"},
          {"control/manifest.json", "{\"velx_volume_manifest\":1}"},
          {"velx-export.json", "{\n  \"velx_export\": 1\n}\n"},
          {"README.txt", "VELX EXPORT\n"},
          {"SHA256SUMS", "sums\n"}};
}

void WriteZip(const std::string& path, const Files& files) {
  auto w = newZipPartWriter(path);
  for (const auto& [name, bytes] : files) w->WriteFile(name, bytes);
  w->Close();
}

velx::testing::ProgramResult Peer(const std::string& program, const std::vector<std::string>& args) {
  velx::testing::ProgramOptions options;
  // Long enough for the zip above 4 GiB that the long test passes through these programs.
  options.timeLimit = std::chrono::minutes(20);
  return velx::testing::RunProgram("/usr/bin/" + program, args, options);
}

void ExpectPeersAccept(const std::string& zip) {
  velx::testing::ProgramResult r = Peer("unzip", {"-tqq", zip});
  EXPECT_EQ(r.exitCode, 0) << r;
  r = Peer("python3", {"-m", "zipfile", "-t", zip});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Done testing\n") << r;  // it names a damaged entry, if any, before that
  EXPECT_EQ(r.err, "") << r;
  r = Peer("bsdtar", {"-tvf", zip});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "") << r;
}

}  // namespace velx::exports::testing

namespace velx::exports::testing {

Manifest TestManifest(std::string exportID, std::int64_t blockBytes, std::int64_t sizeBytes,
                      int parts) {
  Manifest m;
  m.ExportID = std::move(exportID);
  m.CreatedAt = "2026-12-26T23:00:00Z";
  m.Tool = "velx test";
  m.Volume.Name = "vol1";
  m.Volume.Bucket = "bucket";
  m.Blocks.BlockBytes = blockBytes;
  m.Blocks.SizeBytes = sizeBytes;
  // Rounds up, so a partly filled last block counts: 40961 bytes in blocks of 4096 give 45056 /
  // 4096 = 11. blockBytes must not be 0.
  m.Blocks.NumBlocks = (sizeBytes + blockBytes - 1) / blockBytes;
  m.Encryption.Scheme = "none";
  for (int n = 1; n <= parts; ++n) {
    PartInfo p;
    p.N = n;
    p.Dir = PartDirName(m.Volume.Name, m.ExportID, n, parts);
    m.Parts.push_back(p);
  }
  return m;
}

void WriteTestPart(const std::string& path, Manifest manifest, int n,
                   const std::vector<StoredBlock>& blocks) {
  std::unique_ptr<partWriter> w = base::HasSuffix(path, ".zip") ? newZipPartWriter(path)
                                                                : newDirPartWriter(path);
  // Collects the digest WriteFile returns for each file. The sums file is therefore written last
  // and has no line for itself.
  std::map<std::string, std::string> sums;
  std::string index;
  for (const StoredBlock& b : blocks) {
    IndexEntry e;
    e.Key = BlockName(b.block);
    e.Block = b.block;
    e.Size = static_cast<std::int64_t>(b.stored.size());
    e.ContentEncoding = b.contentEncoding;
    e.HMAC = b.hmac;
    e.SHA256 = w->WriteFile(std::string(kBlocksDir) + e.Key, b.stored);
    sums[std::string(kBlocksDir) + e.Key] = e.SHA256;
    index += WriteIndexEntry(e);
  }
  sums[std::string(kIndexFile)] = w->WriteFile(kIndexFile, index);
  manifest.Part = n;
  sums[std::string(kManifestFile)] = w->WriteFile(kManifestFile, WriteManifest(manifest));
  w->WriteFile(kSumsFile, WriteSums(sums));
  w->Close();
}

// The count includes the descriptor the iteration itself holds open, so compare two counts rather
// than reading one as exact.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string ErrorInBoundedChild(const std::function<void()>& f, std::size_t extra) {
  return ErrorInChild(f, [extra] {
    std::size_t pages = 0;
    // The first number in statm is the address space in pages. It is read after the fork, so the
    // limit starts from what the child really has.
    std::ifstream("/proc/self/statm") >> pages;
    const rlimit limit{pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + extra,
                       RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) throw std::runtime_error("no limit");
  });
}

std::string ErrorInChild(const std::function<void()>& f, const std::function<void()>& limit) {
  int pipe[2];
  if (::pipe(pipe) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    const std::string text = ErrorOf([&] {
      limit();
      f();
    });
    // _exit skips the exit handlers and stream buffers inherited from the parent, which would
    // otherwise run or be flushed a second time.
    [[maybe_unused]] ssize_t n = ::write(pipe[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting, so a text larger than the pipe holds cannot leave both
  // processes stuck. After a failed fork this ends at once and "no child" is answered below.
  for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "no child";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  return WIFSIGNALED(status) ? "the child ended by signal " + std::to_string(WTERMSIG(status))
                             : "the child exited with " + std::to_string(WEXITSTATUS(status));
}

void SetZipEntrySize(const std::string& path, const std::string& name, std::uint32_t size) {
  std::string zip = velx::testing::ReadFile(path);
  const std::string signature("PK\x01\x02", 4);
  bool found = false;
  for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
    auto get16 = [&](std::size_t off) {
      return static_cast<std::size_t>(static_cast<unsigned char>(zip[at + off]) |
                                      static_cast<unsigned char>(zip[at + off + 1]) << 8);
    };
    // In a central directory header the name's length is at offset 28 and the name at 46.
    // Comparing both keeps "a" from matching "ab".
    if (zip.compare(at + 46, get16(28), name) != 0 || get16(28) != name.size()) continue;
    for (std::size_t off : {20u, 24u}) {  // compressed and uncompressed size
      // Little-endian: 0x01020304 is stored as 04 03 02 01.
      for (int i = 0; i < 4; ++i) zip[at + off + i] = static_cast<char>(size >> (8 * i));
    }
    found = true;
  }
  ASSERT_TRUE(found) << name;
  velx::testing::WriteFile(path, zip, 0644);
}

}  // namespace velx::exports::testing
