// The user folders that several programs share, one function per folder. Each function only
// computes a path: it creates nothing and never fails. An empty result means "not known" where
// a function says so; callers then apply their own fallback.
//
// Where a folder name depends on the edition, the caller passes the name
// (edition::AgentSocketDir()), so this package does not depend on the edition.
#pragma once

#include <filesystem>
#include <string_view>

namespace velx::platform {

// The user's home folder: $HOME when set and not empty, else the password database's entry
// for this user; empty when neither gives one. It stands in for Windows' USERPROFILE.
//
// Decision: without HOME the password database still names the user's home, so the folders
// below stay where the user's other runs keep them. Falling straight back to a relative folder
// would follow the working folder, scattering one user's profiles and tokens over every folder
// a command happens to run in; a relative folder is left for when no home is known at all.
std::filesystem::path HomeDir();

// The roaming application-data folder: APPDATA when set and not empty, else empty (the usual
// case on Linux; the command line's folder then falls back to ~/.velx).
std::filesystem::path RoamingAppDataDir();

// XDG_CONFIG_HOME when set and not empty, else HomeDir()/.config (".config", relative, when
// the home folder is unknown).
std::filesystem::path ConfigHomeDir();

// XDG_DATA_HOME when set and not empty, else HomeDir()/.local/share.
std::filesystem::path DataHomeDir();

// The user's cache folder: XDG_CACHE_HOME when set and not empty, else HomeDir()/.cache; the
// temporary folder when neither is known. It stands in for Windows' local application-data
// folder where a cache lives there.
std::filesystem::path UserCacheDir();

// The folder the agent saves the desktop app's installer into, and the only one the desktop
// app starts an installer from: UserCacheDir()/Vellumix (the same in both editions).
std::filesystem::path DesktopDownloadDir();

// The agent's data folder (DataDir): VELLUMIX_DATA_DIR when set and not empty,
// used unchanged; else DataHomeDir() joined with agentSocketDirName ("vellumix", or
// "vellumix-selfhosted").
std::filesystem::path AgentDataDir(std::string_view agentSocketDirName);

// The local application-data folder, for the folders derived from LOCALAPPDATA (the
// agent's per-user socket folder, its temporary folder, the default limactl path):
// LOCALAPPDATA when set and not empty, else AgentDataDir(agentSocketDirName).
std::filesystem::path LocalAppDataDir(std::string_view agentSocketDirName);

}  // namespace velx::platform
