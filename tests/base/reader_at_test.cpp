/*
 * Writes a ten-byte file to a temporary directory and reads it back through FileReaderAt at
 * explicit offsets, checking the count, end flag and error of each read.
 */
#include "base/reader_at.h"

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace velx::base {
namespace {

TEST(FileReaderAtTest, ReadsAtOffsetsToTheEnd) {
  velx::testing::TempDir tmp;
  WriteFile(tmp / "f", "0123456789");
  FileReaderAt in(tmp / "f");
  EXPECT_EQ(in.Size(), 10);
  std::string buf(4, '\0');
  struct Case {
    std::int64_t offset;
    std::size_t n;
    bool end;
    std::string text;
  };
  // The end flag marks a short read: offset 6 fills the four-byte buffer exactly at the file's end
  // and leaves it false.
  for (const Case& c : {Case{2, 4, false, "2345"}, Case{6, 4, false, "6789"},
                        Case{8, 2, true, "89"}, Case{10, 0, true, ""}}) {
    ReadAtResult r = in.ReadAt(buf, c.offset);
    EXPECT_EQ(r.n, c.n) << c.offset;
    EXPECT_EQ(r.end, c.end) << c.offset;
    EXPECT_FALSE(r.error) << c.offset;
    EXPECT_EQ(buf.substr(0, r.n), c.text);
  }
  EXPECT_TRUE(in.ReadAt(buf, -1).error);
  EXPECT_THROW(FileReaderAt(tmp / "missing"), FileError);
}

}  // namespace
}  // namespace velx::base
