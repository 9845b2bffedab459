// The command line's named connection profiles, kept in one JSON file ("config" in Dir()),
// and the resolution of the profile a run uses. The same code runs in the agent, which writes
// the profile of an enrolled computer, so both programs read and write one format.
//
// A profile's token is not kept in the file: it lives in the OS credential store, service
// edition::ProfileKeyringService(), account the profile's name ("default" for the top level).
// A `token` key of an older file is still read, and dropped by the next Save.
//
// The file's layout: JSON indented by two spaces, the top-level (default) profile's keys
// first, then current_profile and profiles (names sorted), each profile's keys in this order:
//   api_base (always), download_base, ca_cert, insecure, update_pubkey, email, operator
// (each left out when empty, false or unset); <, > and & written as \u003c, \u003e, \u0026;
// one newline at the end. Keys the format does not name are ignored when reading.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velx::config {

// One control-plane connection.
struct Profile {
  std::string APIBase;
  std::string Token;
  std::string DownloadBase;
  std::string CACert;
  bool Insecure = false;
  std::string UpdateKey;  // update_pubkey: key text or the path of a key file
  std::string Email;
  std::optional<bool> Operator;  // unset: not yet learned

  // The release-signing public key: update_pubkey trimmed; key text (a minisign key's base64
  // or a key file's comment line) as it is; anything else is a path whose content is returned,
  // or the value itself when the file cannot be read. Empty when update_pubkey is.
  std::string UpdatePubKey() const;

  bool operator==(const Profile&) const = default;
};

// The whole profiles file: the top-level profile is the "default" one.
struct File : Profile {
  std::string Current;                      // current_profile
  std::map<std::string, Profile> Profiles;  // profiles

  // "" or "default": the top-level profile, which always exists; else the named one.
  std::optional<Profile> Get(std::string_view name) const;
  // "" or "default" replaces the top-level profile's fields; else stores the named profile.
  void Set(std::string_view name, const Profile& profile);
  // "" or "default" empties the top-level profile's fields (current_profile and profiles
  // stay); else removes the named profile, and current_profile when it named it.
  void Delete(std::string_view name);

  bool operator==(const File&) const = default;
};

// The profile of one run.
struct Resolved : Profile {
  std::string Name;    // "default" for the top level
  std::string Source;  // where the token came from: "file", "none", "env", "flag", "console"
};

// The command line's folder: VELX_CONFIG_DIR; else "velx" ("velx-selfhosted") in the roaming
// application data; else ".velx" (".velx-selfhosted") in the home folder, which without HOME is
// the password database's (platform::HomeDir), or relative when no home is known at all. Other
// packages keep their files there too.
std::filesystem::path Dir();
// Dir() joined with "config".
std::filesystem::path Path();

// The profile file holds settings of a few profiles; a file far larger is refused unread.
inline constexpr std::size_t kFileLimit = 16 << 20;

// The file with each profile's token from the credential store, else from the file's legacy
// `token` key. A missing file, or one holding only blanks, is an empty File. A credential
// store that does not answer counts as having no entries.
File Load();

// Stores each profile's token in the credential store (an empty token removes the entry),
// removes the entries of profiles that the file on disk names and file no longer has, then
// writes the file (without tokens) through a temporary file of this writer's own and a
// rename. When the credential store fails, the file on disk is left as it was.
//
// Save alone does not lock: writers use Update.
void Save(const File& file);

// Under the writers' lock of Update: removes the credential-store entries of every profile the
// file names, then the file and the lock file. A missing file is no error.
void Remove();

// Whether the profiles file names a profile of this name ("" and "default" always exist); the
// credential store is not asked.
bool Saved(std::string_view name);

// Load, change and Save under an advisory lock ("config.lock" beside the file), so writers
// in other processes (the command line, the agent) never lose one another's profiles or
// tokens. Returns the File as saved; when change throws, nothing is saved. change must not
// call Update.
File Update(const std::function<void(File&)>& change);

// Where the self-hosted console profile's files lie: "/" on the control plane's own host.
inline const std::filesystem::path kConsoleRoot = "/";

// The self-hosted console profile of the control plane's own host, read from
// etc/velx-api/console-token, etc/velx-api/env and etc/velx-api/tls/ca.pem under root; none
// when the token or the address is missing.
std::optional<Profile> ConsoleProfile(const std::filesystem::path& root = kConsoleRoot);

// The profile of a run: name from the flag, VELX_PROFILE, current_profile, else "default";
// then the environment (VELX_API_BASE, VELX_TOKEN, VELX_CA_CERT, VELX_INSECURE,
// VELX_DOWNLOAD_BASE) over the file and the flags over both; the self-hosted edition falls
// back to the console profile and has no default address; the self-hosted edition refuses the
// hosted service. Only the chosen profile's token is asked of the credential store, and only when
// neither the flag nor VELX_TOKEN gives one.
Resolved Resolve(std::string_view profileFlag, std::string_view apiFlag, std::string_view tokenFlag,
                 std::string_view caFlag, bool insecureFlag,
                 const std::filesystem::path& consoleRoot = kConsoleRoot);

}  // namespace velx::config
