// The places on this computer that the command line and the agent share: the agent's state
// folder with its two records of the user's engine choices, the agent's data folder, and the
// engine folder (Lima's home) with the environment every limactl run gets.
//
// Both programs read and write the records, so the paths and formats here are the contract
// between them:
//   engine-dir    the absolute path of the chosen engine folder and "\n"; present only while a
//                 folder other than the default is chosen
//   engine-size   "<cores> <GiB>\n"; present only while a size was set by hand
// Both are 0600 files in the 0700 state folder, replaced whole through a temporary file and a
// rename. Reads never fail: a missing, unreadable (a link, a FIFO, another user's file) or
// malformed record reads as nothing recorded. Nothing is cached.
//
// Environment variables that are set but empty count as unset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velx::paths {

// The agent's state folder: VELLUMIX_CONFIG_DIR unchanged, else the edition's folder
// ("vellumix" or "vellumix-selfhosted") in XDG_CONFIG_HOME, else in ~/.config (the relative
// .config/vellumix when there is no home folder). The folder need not exist.
std::filesystem::path ConfigDir();

// The agent's data folder: VELLUMIX_DATA_DIR unchanged, else the edition's folder in
// XDG_DATA_HOME, else in ~/.local/share. Only computed; nothing is created.
std::filesystem::path DataDir();

// Lima's default home: LIMA_HOME, else ~/.lima.
std::filesystem::path DefaultEngineDir();

// The engine folder: the recorded one when engine-dir holds an absolute path, else the default.
std::filesystem::path EngineDir();

// Whether engine-dir holds anything but white space; whether it is absolute is not asked.
bool EngineDirChosen();

// Records dir as the engine folder; an empty dir removes the record (a missing record is no
// failure). The caller passes an absolute, cleaned path. OS failures are thrown unchanged.
void SetEngineDir(const std::filesystem::path& dir);

// The engine's Lima instance folder: EngineDir() joined with "velx".
std::filesystem::path InstanceDir();

// A folder as the user typed it, cleaned: blanks, surrounding quotes and trailing slashes and
// backslashes trimmed. Empty for an empty value, for "default" and for the default engine
// folder (compared without regard to case), which all mean "no folder chosen". A path made only
// of slashes stays "/".
std::string CleanEngineDir(std::string_view value);

struct EngineSizeRecord {
  std::int64_t cores = 0;
  std::int64_t gib = 0;  // memory in GiB
};

// The size set by hand: engine-size's two numbers when both are above 0 (text after the
// second is ignored); nullopt otherwise.
std::optional<EngineSizeRecord> EngineSize();

// Records a size set by hand; both 0 or less removes the record (back to the defaults).
// OS failures are thrown unchanged.
void SetEngineSize(std::int64_t cores, std::int64_t gib);

// "LIMA_HOME=<EngineDir()>", and "LIMA_CACHE_DIR=<EngineDir()>/_cache" while a folder is
// chosen, so Lima's download cache moves with a chosen folder and stays in Lima's own place
// otherwise.
std::vector<std::string> LimaEnv();

// environment ("NAME=value" entries) without the entries LimaEnv() sets (names compared
// exactly, letter case included), with LimaEnv() appended.
std::vector<std::string> WithLimaEnv(const std::vector<std::string>& environment);

struct DiskFreeSpace {
  std::uint64_t available = 0;  // bytes free to the caller
  std::uint64_t total = 0;      // bytes of the whole file system
};

// The space of the file system that holds path, or would hold it: a path that does not exist
// yet is answered for its nearest existing parent. The OS error of the query is thrown.
DiskFreeSpace DiskFree(const std::filesystem::path& path);

// Refuses an engine folder on a file system that cannot keep the engine's key file private:
// only file systems that keep owner-only modes pass (ext2/3/4, xfs, btrfs, tmpfs, zfs). An
// empty path passes, and so does one whose file system cannot be told.
void CheckEngineDirTarget(const std::filesystem::path& dir);

// Makes the engine folder private to the user, then its key file (_config/user) when that
// exists. Failure: "cannot make <path> private (chmod): <OS message>", naming the path that
// was being protected; the key file is not touched when the folder fails.
void ProtectEngineDir(const std::filesystem::path& dir);

}  // namespace velx::paths
