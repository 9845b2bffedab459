// Facts about the file system that holds a path: its space and its type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velx::platform {

struct DiskSpace {
  std::uint64_t available = 0;  // bytes free to an unprivileged caller
  std::uint64_t total = 0;      // size of the file system in bytes
};

// The space of the file system that holds path (statvfs), which must exist. Failure:
// base::FileError "statfs <path>: <message>".
DiskSpace DiskSpaceOf(const std::filesystem::path& path);

// The type name of the file system that holds path, which must exist: the name the kernel's
// mount table gives its mount ("ext4", "vfat", "exfat", "fuseblk", "nfs4", "cifs"); when the
// table has no entry for the path's device (btrfs subvolumes, a hidden /proc), the name of its
// statfs magic number when it is a known one, else that number in hex ("0x1234abcd"). Failure:
// base::FileError "statfs <path>: <message>".
std::string FileSystemType(const std::filesystem::path& path);

// The file-system type of the device major:minor in a mount table in the form of
// /proc/self/mountinfo; empty when no line names that device.
std::string MountInfoType(std::string_view mountinfo, unsigned major, unsigned minor);

}  // namespace velx::platform
