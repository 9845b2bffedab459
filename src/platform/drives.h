// The drive letters of this computer as Windows keeps them: which letters are in use, the remote
// name of a network drive, a drive's DOS device, the user's persistent drive mappings (the
// sub-keys of Network under HKEY_CURRENT_USER) and the system folder. The volumes on this
// computer are read back from here, never kept in memory.
//
// Other systems have no drive letters, mappings, Network key or system folder: their Drives
// answers that nothing is there, so no drive is ever listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velx::platform {

// The result codes of a remote-name query that callers tell apart.
inline constexpr int kDriveConnected = 0;         // NO_ERROR
inline constexpr int kDriveMoreData = 234;        // ERROR_MORE_DATA: connected, long name
inline constexpr int kDriveRemembered = 1201;     // ERROR_CONNECTION_UNAVAIL: remembered, offline
inline constexpr int kDriveNotConnected = 2250;   // ERROR_NOT_CONNECTED

// What the remote-name query of a drive answers: its result code, and the remote name (two
// backslashes, the server, a backslash, the share) when the code is kDriveConnected.
struct DriveConnection {
  int code = kDriveNotConnected;
  std::string remote;
};

// One persistent mapping of the Network key: its RemotePath and UserName values ("" when absent).
struct DriveMapping {
  std::string remotePath;
  std::string userName;
};

class Drives {
 public:
  virtual ~Drives() = default;
  // The letters in use, one bit each from A (bit 0) to Z (bit 25).
  virtual std::uint32_t LogicalDrives() = 0;
  // The remote name of the drive ("X:").
  virtual DriveConnection Connection(std::string_view drive) = 0;
  // The first DOS device name of the drive ("X:"); "" when there is none.
  virtual std::string DosDevice(std::string_view drive) = 0;
  // The names of the Network key's sub-keys; nullopt when the key cannot be opened or listed.
  virtual std::optional<std::vector<std::string>> NetworkKeys() = 0;
  // The values of one sub-key; nullopt when it cannot be opened for reading.
  virtual std::optional<DriveMapping> NetworkKey(std::string_view name) = 0;
  // The system folder; empty when there is none.
  virtual std::filesystem::path SystemDir() = 0;
};

// This computer's drives.
std::shared_ptr<Drives> SystemDrives();

}  // namespace velx::platform
