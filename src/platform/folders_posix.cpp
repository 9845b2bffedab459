/*
 * Works out the user's folders from environment variables, with fallbacks that chain from one
 * function to the next: LocalAppDataDir falls back to AgentDataDir, that to DataHomeDir, then to
 * HomeDir and at last the password database. A variable set to an empty string counts as unset. No
 * result is cached, so a changed variable shows in the next call.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/folders.h"

namespace velx::platform {
namespace {

// The variable's value, empty when unset.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::filesystem::path passwdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the starting size of 16384.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    // ERANGE means the buffer was too small. From 16384 it doubles up to 2097152, and a failure at
    // that size gives up.
    if (buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  if (!found || !found->pw_dir) return {};
  // pw_dir points into buf, so it is copied into the returned path before buf goes.
  return found->pw_dir;
}

}  // namespace

std::filesystem::path HomeDir() {
  if (auto home = envText("HOME"); !home.empty()) return home;
  return passwdHome();
}

std::filesystem::path RoamingAppDataDir() { return envText("APPDATA"); }

std::filesystem::path ConfigHomeDir() {
  if (auto dir = envText("XDG_CONFIG_HOME"); !dir.empty()) return dir;
  return HomeDir() / ".config";
}

std::filesystem::path DataHomeDir() {
  if (auto dir = envText("XDG_DATA_HOME"); !dir.empty()) return dir;
  return HomeDir() / ".local" / "share";
}

std::filesystem::path UserCacheDir() {
  if (auto dir = envText("XDG_CACHE_HOME"); !dir.empty()) return dir;
  if (auto home = HomeDir(); !home.empty()) return home / ".cache";
  std::error_code ec;
  // The error_code form does not throw when the temporary folder is missing or unusable.
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

std::filesystem::path DesktopDownloadDir() { return UserCacheDir() / "Vellumix"; }

std::filesystem::path AgentDataDir(std::string_view agentSocketDirName) {
  if (auto dir = envText("VELLUMIX_DATA_DIR"); !dir.empty()) return dir;
  // An absolute name would replace the data folder instead of being joined to it.
  return DataHomeDir() / agentSocketDirName;
}

std::filesystem::path LocalAppDataDir(std::string_view agentSocketDirName) {
  if (auto dir = envText("LOCALAPPDATA"); !dir.empty()) return dir;
  return AgentDataDir(agentSocketDirName);
}

}  // namespace velx::platform
