// A zip entry above 4 GiB. It writes and reads that much, so it runs only in the long tests.
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "exports/source.h"
#include "exports/helpers.h"
#include "support/temp_dir.h"

namespace velx::exports {
namespace {

TEST(Long, EntryAboveFourGiB) {
  velx::testing::TempDir tmp;
  constexpr std::uint64_t kSize = (std::uint64_t{4} << 30) + 4097;
  // The input is a sparse file, mapped: nothing of it is held in memory for long.
  const std::string input = tmp / "input";
  int fd = ::open(input.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, "tail", 4, kSize - 4), 4);
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::string_view bytes(static_cast<const char*>(map), kSize);

  const std::string zip = tmp / "big.zip";
  auto w = newZipPartWriter(zip);
  w->WriteFile("blocks/00000000", "first");
  std::string digest = w->WriteFile("blocks/00000001", bytes);
  w->WriteFile("index.jsonl", "after the big one\n");  // its offset is past 4 GiB
  w->Close();
  ::munmap(map, kSize);
  ::close(fd);
  ::unlink(input.c_str());

  testing::ExpectPeersAccept(zip);

  auto src = openZipSource(zip);
  EXPECT_EQ(src->ReadFile("index.jsonl"), "after the big one\n");
  EXPECT_EQ(src->ReadFile("blocks/00000000"), "first");
  SHA256Stream sum;
  std::uint64_t total = 0;
  auto in = src->Open("blocks/00000001");
  std::string buf(1 << 20, '\0');
  for (std::size_t n; (n = in->Read(buf.data(), buf.size())) > 0; total += n) {
    sum.Update(std::string_view(buf.data(), n));
  }
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(sum.Hex(), digest);
  src->Close();
}

}  // namespace
}  // namespace velx::exports
