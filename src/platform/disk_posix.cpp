/*
 * Asks the kernel for the space and the type of the file system under a path. The type is looked
 * up by device number in this process's mount table first, and the statfs magic number serves only
 * when that yields nothing. The order matters because one magic number can cover several types:
 * ext2 and ext3 share 0xEF53 with ext4.
 */
#include "platform/disk.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace velx::platform {
namespace {

// Names of statfs magic numbers, for file systems the mount table does not show.
struct Magic {
  unsigned long number;
  std::string_view name;
};
constexpr Magic kMagics[] = {
    {0xEF53, "ext4"},      {0x58465342, "xfs"},      {0x9123683E, "btrfs"}, {0x01021994, "tmpfs"},
    {0x2FC12FC1, "zfs"},   {0x4D44, "vfat"},         {0x2011BAB0, "exfat"}, {0x5346544E, "ntfs"},
    {0x7366746E, "ntfs3"}, {0x65735546, "fuse"},     {0x6969, "nfs"},       {0xFF534D42, "cifs"},
    {0xFE534D42, "smb2"},  {0x794C7630, "overlay"},  {0x9FA0, "proc"},      {0x62656572, "sysfs"},
    {0x1373, "devtmpfs"},  {0x73717368, "squashfs"}, {0x9660, "iso9660"},   {0x15013346, "udf"},
    {0xF2F52010, "f2fs"},
};

std::string magicName(unsigned long number) {
  for (const Magic& m : kMagics) {
    if (m.number == number) return std::string(m.name);
  }
  return base::Sprintf("0x%x", number);
}

}  // namespace

DiskSpace DiskSpaceOf(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throw base::FileError("statfs", path, errno);
  // Block counts are in units of f_frsize, with f_bsize standing in when that is 0. With a unit of
  // 4096, 1000 available blocks make 4096000 bytes.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * unit,
                   static_cast<std::uint64_t>(st.f_blocks) * unit};
}

std::string MountInfoType(std::string_view mountinfo, unsigned major, unsigned minor) {
  const std::string device = base::Sprintf("%d:%d", major, minor);
  for (const std::string& line : base::Split(mountinfo, "\n")) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    // Paths are octal-escaped, so fields never hold blanks.
    const std::vector<std::string> fields = base::Fields(line);
    // Comparing the whole field keeps 8:1 from matching 8:10. The size test comes first, so blank
    // or short lines are never indexed.
    if (fields.size() < 3 || fields[2] != device) continue;
    // The optional fields vary in number, so the type is found by the lone dash, which can stand
    // at index 6 at the earliest. In "36 35 8:1 / /data rw shared:1 - ext4 /dev/sda1 rw" the dash
    // is field 7 and the type field 8. The first matching line wins.
    for (std::size_t i = 6; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-") return fields[i + 1];
    }
  }
  return {};
}

std::string FileSystemType(const std::filesystem::path& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) throw base::FileError("statfs", path, errno);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Stays empty when the table is absent or reading it throws; the magic number then answers
    // instead of an error.
    std::optional<std::string> table;
    try {
      table = base::ReadFileIfExists("/proc/self/mountinfo");
    } catch (const std::exception&) {
    }
    if (table) {
      std::string name = MountInfoType(*table, major(st.st_dev), minor(st.st_dev));
      if (!name.empty()) return name;
    }
  }
  return magicName(static_cast<unsigned long>(fs.f_type));
}

}  // namespace velx::platform
