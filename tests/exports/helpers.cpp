#include "exports/helpers.h"

#include <gtest/gtest.h>

#include "exports/source.h"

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
