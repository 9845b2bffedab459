#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include <unistd.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "edition/edition.h"
#include "platform/credential_store.h"
#include "platform/file_lock.h"
#include "platform/folders.h"

namespace velx::config {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::OrderedJson;

constexpr std::string_view kDefault = "default";

bool isDefault(std::string_view name) { return name.empty() || name == kDefault; }

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An address from the environment is checked as one given on the command line: a user part
// (which would carry a password into every request's error and report) or another scheme is
// refused, with any password masked.
std::string envAddress(const char* name, std::string_view value) {
  if (std::optional<std::string> address = base::ServiceAddress(value)) return *address;
  throw base::Error(base::NotAServiceAddress(name, value));
}

std::string cutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::unique_ptr<platform::CredentialStore> credentialStore() {
  return platform::NewCredentialStore(edition::AgentSocketDir());
}

// Reading follows Go's decoder: null leaves a field unset, a value of another type fails.
[[noreturn]] void wrongType(const Json& value, std::string_view key, std::string_view type) {
  throw base::Error(base::Sprintf("json: cannot unmarshal %s into field %s of type %s",
                                  value.type_name(), key, type));
}

std::string textOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) wrongType(*it, key, "string");
  return it->get<std::string>();
}

std::optional<bool> flagOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) wrongType(*it, key, "bool");
  return it->get<bool>();
}

Profile readProfile(const Json& obj) {
  Profile p;
  p.APIBase = textOf(obj, "api_base");
  p.Token = textOf(obj, "token");
  p.DownloadBase = textOf(obj, "download_base");
  p.CACert = textOf(obj, "ca_cert");
  p.Insecure = flagOf(obj, "insecure").value_or(false);
  p.UpdateKey = textOf(obj, "update_pubkey");
  p.Email = textOf(obj, "email");
  p.Operator = flagOf(obj, "operator");
  return p;
}

File readFile(const Json& root) {
  if (!root.is_object()) wrongType(root, "(the file)", "object");
  File file;
  static_cast<Profile&>(file) = readProfile(root);
  file.Current = textOf(root, "current_profile");
  auto profiles = root.find("profiles");
  if (profiles == root.end() || profiles->is_null()) return file;
  if (!profiles->is_object()) wrongType(*profiles, "profiles", "object");
  for (const auto& [name, value] : profiles->items()) {
    if (value.is_null()) {
      file.Profiles[name] = Profile{};
      continue;
    }
    if (!value.is_object()) wrongType(value, "profiles." + name, "object");
    file.Profiles[name] = readProfile(value);
  }
  return file;
}

// The file on disk with the legacy `token` keys as its tokens; nullopt when it is missing or
// holds only blanks.
std::optional<File> readDisk() {
  fs::path path = Path();
  base::CheckKeptFolder(Dir(), false);
  std::optional<std::string> text = base::ReadKeptFileIfExists(path, kFileLimit);
  if (!text || base::TrimSpace(*text).empty()) return std::nullopt;
  try {
    return readFile(base::ParseJSON(*text));
  } catch (const base::Error& e) {
    throw base::Errorf("%s is not valid JSON: %w", path.string(), e);
  }
}

// Calls visit with the credential-store account and the profile of every profile of file, the
// top level first. A profiles entry named "" or "default" is never reached (Get gives the top
// level for those names), so it keeps no entry of its own that would clash with the top
// level's.
template <class F, class V>
void forEachProfile(F& file, V&& visit) {
  visit(std::string(kDefault), file);
  for (auto& [name, profile] : file.Profiles) {
    if (!isDefault(name)) visit(name, profile);
  }
}

// The accounts of the profiles that the file on disk names: none without a file, only the top
// level's when the file cannot be read.
std::set<std::string> accountsOnDisk() {
  std::optional<File> file;
  try {
    file = readDisk();
    if (!file && !fs::exists(Path())) return {};
  } catch (const std::exception&) {
  }
  std::set<std::string> accounts{std::string(kDefault)};
  if (file) {
    forEachProfile(*file,
                   [&](const std::string& account, const Profile&) { accounts.insert(account); });
  }
  return accounts;
}

// What the credential store held per account when the file was loaded (nullopt: no entry); an
// account the store did not answer for is missing.
using storedTokens = std::map<std::string, std::optional<std::string>>;

// Puts the profile's credential-store entry, when it has one, in place of the file's token, and
// notes in stored (when given) what the store answered.
void takeStoredToken(platform::CredentialStore& store, const std::string& account,
                     Profile& profile, storedTokens* stored = nullptr) {
  try {
    std::optional<std::string> token = store.Read(edition::ProfileKeyringService(), account);
    if (stored) (*stored)[account] = token;
    if (token) profile.Token = *token;
  } catch (const std::exception&) {
    // A store that does not answer has no entry: the file's own token key stands.
  }
}

OrderedJson writeProfile(const Profile& p) {
  OrderedJson obj = OrderedJson::object();
  obj["api_base"] = p.APIBase;
  if (!p.DownloadBase.empty()) obj["download_base"] = p.DownloadBase;
  if (!p.CACert.empty()) obj["ca_cert"] = p.CACert;
  if (p.Insecure) obj["insecure"] = true;
  if (!p.UpdateKey.empty()) obj["update_pubkey"] = p.UpdateKey;
  if (!p.Email.empty()) obj["email"] = p.Email;
  if (p.Operator) obj["operator"] = *p.Operator;
  return obj;
}

std::string encode(const File& file) {
  OrderedJson root = writeProfile(file);
  if (!file.Current.empty()) root["current_profile"] = file.Current;
  if (!file.Profiles.empty()) {
    OrderedJson profiles = OrderedJson::object();
    for (const auto& [name, profile] : file.Profiles) profiles[name] = writeProfile(profile);
    root["profiles"] = std::move(profiles);
  }
  return base::WriteJSON(root, {.indent = 2, .escapeHTML = true, .finalNewline = true});
}

// The host (with its port) of an address as the control-plane client will reach it: the
// client puts "https://" in front of an address without a scheme, so the test does too. An
// address that does not parse has no host to refuse.
std::string hostOf(const std::string& address) {
  try {
    return base::ParseURL(base::Contains(address, "://") ? address : "https://" + address).Host;
  } catch (const base::Error&) {
    return "";
  }
}

std::string trimQuotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return std::string(text);
}

File load(storedTokens* stored) {
  File file = readDisk().value_or(File{});
  auto store = credentialStore();
  forEachProfile(file, [&](const std::string& account, Profile& profile) {
    takeStoredToken(*store, account, profile, stored);
  });
  return file;
}

// Save, asking the store only where file differs from what it held (when that is known):
// a change to one profile writes one entry, not every profile's.
void save(const File& file, const storedTokens* stored) {
  base::CheckKeptFolder(Dir(), true);
  auto store = credentialStore();
  std::string_view service = edition::ProfileKeyringService();
  auto holds = [&](const std::string& account, const std::optional<std::string>& token) {
    if (!stored) return false;
    auto it = stored->find(account);
    return it != stored->end() && it->second == token;
  };
  std::set<std::string> stale = accountsOnDisk();
  forEachProfile(file, [&](const std::string& account, const Profile& profile) {
    stale.erase(account);
    if (profile.Token.empty()) {
      if (!holds(account, std::nullopt)) store->Delete(service, account);
    } else if (!holds(account, profile.Token)) {
      store->Write(service, account, profile.Token);
    }
  });
  // A profile that goes takes its entry with it, and with the entry whatever an interrupted
  // write of it left behind.
  for (const std::string& account : stale) store->Delete(service, account);
  base::WriteFileAtomic(Path(), encode(file), 0600);
}

fs::path lockPath() { return Dir() / "config.lock"; }

// The lock every writer of the file holds.
platform::FileLock writersLock() {
  base::CheckKeptFolder(Dir(), true);
  return platform::FileLock(lockPath());
}

}  // namespace

std::string Profile::UpdatePubKey() const {
  std::string value(base::TrimSpace(UpdateKey));
  if (value.empty()) return "";
  // Every minisign public key's base64 begins with "RW"; a key file opens with this comment.
  if (base::HasPrefix(value, "RW") || base::Contains(value, "untrusted comment:")) return value;
  try {
    return base::ReadFile(value);
  } catch (const std::exception&) {
    return value;
  }
}

std::optional<Profile> File::Get(std::string_view name) const {
  if (isDefault(name)) return static_cast<const Profile&>(*this);
  auto it = Profiles.find(std::string(name));
  if (it == Profiles.end()) return std::nullopt;
  return it->second;
}

void File::Set(std::string_view name, const Profile& profile) {
  if (isDefault(name)) {
    static_cast<Profile&>(*this) = profile;
    return;
  }
  Profiles[std::string(name)] = profile;
}

void File::Delete(std::string_view name) {
  if (isDefault(name)) {
    static_cast<Profile&>(*this) = Profile{};
    return;
  }
  Profiles.erase(std::string(name));
  if (Current == name) Current.clear();
}

fs::path Dir() {
  if (std::string dir = env("VELX_CONFIG_DIR"); !dir.empty()) return dir;
  if (fs::path appData = platform::RoamingAppDataDir(); !appData.empty()) {
    return appData / std::string(edition::ConfigDirName()).substr(1);
  }
  if (fs::path home = platform::HomeDir(); !home.empty()) return home / edition::ConfigDirName();
  return fs::path(edition::ConfigDirName());
}

fs::path Path() { return Dir() / "config"; }

File Load() { return load(nullptr); }

void Save(const File& file) { save(file, nullptr); }

void Remove() {
  std::error_code ec;
  if (!fs::exists(Dir(), ec)) return;  // nothing to remove, and no folder to make for the lock
  platform::FileLock lock = writersLock();
  auto store = credentialStore();
  for (const std::string& account : accountsOnDisk()) {
    store->Delete(edition::ProfileKeyringService(), account);
  }
  fs::path path = Path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw base::FileError("remove", path, errno);
  // Nothing of the profiles stays behind; a writer that waited goes on after, on a file of its
  // own.
  ::unlink(lockPath().c_str());
}

File Update(const std::function<void(File&)>& change) {
  platform::FileLock lock = writersLock();
  storedTokens stored;
  File file = load(&stored);
  change(file);
  save(file, &stored);
  return file;
}

std::optional<Profile> ConsoleProfile(const fs::path& root) {
  fs::path dir = root / "etc" / "velx-api";
  std::optional<std::string> token, envFile;
  try {
    token = base::ReadFileIfExists(dir / "console-token");
    envFile = base::ReadFileIfExists(dir / "env");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!token || base::TrimSpace(*token).empty() || !envFile) return std::nullopt;
  std::string address;
  for (const std::string& line : base::Split(*envFile, "\n")) {
    std::string_view trimmed = base::TrimSpace(line);
    constexpr std::string_view kKey = "VELX_WEB_BASE_URL=";
    if (base::HasPrefix(trimmed, kKey))
      address = trimQuotes(base::TrimSpace(trimmed.substr(kKey.size())));
  }
  if (address.empty()) return std::nullopt;
  Profile p;
  p.APIBase = address;
  p.Token = std::string(base::TrimSpace(*token));
  fs::path ca = dir / "tls" / "ca.pem";
  std::error_code ec;
  if (fs::exists(ca, ec)) p.CACert = ca.string();
  return p;
}

bool Saved(std::string_view name) { return readDisk().value_or(File{}).Get(name).has_value(); }

Resolved Resolve(std::string_view profileFlag, std::string_view apiFlag, std::string_view tokenFlag,
                 std::string_view caFlag, bool insecureFlag, const fs::path& consoleRoot) {
  // Load, but only the profile in use asks the credential store for its token: each call may
  // wait for a store that does not answer.
  File file = readDisk().value_or(File{});
  std::string name(profileFlag);
  if (name.empty()) name = env("VELX_PROFILE");
  if (name.empty()) name = file.Current;
  if (name.empty()) name = kDefault;
  std::optional<Profile> profile = file.Get(name);
  if (!profile) {
    throw base::Errorf("no profile named %q in %s (see `velx config profiles`)", name,
                       Path().string());
  }
  // A token given on the command line or in VELX_TOKEN wins over the stored one, so the store
  // (which may load its library and wait on the session bus) is not asked at all.
  const std::string envToken = env("VELX_TOKEN");
  if (tokenFlag.empty() && envToken.empty()) {
    takeStoredToken(*credentialStore(), isDefault(name) ? std::string(kDefault) : name, *profile);
  }

  Resolved r;
  static_cast<Profile&>(r) = *profile;
  r.Name = name;
  r.Source = r.Token.empty() ? "none" : "file";

  if (std::string v = env("VELX_API_BASE"); !v.empty()) r.APIBase = envAddress("VELX_API_BASE", v);
  if (!envToken.empty()) {
    r.Token = envToken;
    r.Source = "env";
  }
  if (std::string v = env("VELX_CA_CERT"); !v.empty()) r.CACert = v;
  if (std::string v = env("VELX_INSECURE"); v == "1" || base::EqualFold(v, "true")) {
    r.Insecure = true;
  }
  if (std::string v = env("VELX_DOWNLOAD_BASE"); !v.empty()) {
    r.DownloadBase = envAddress("VELX_DOWNLOAD_BASE", v);
  }

  if (!apiFlag.empty()) r.APIBase = apiFlag;
  if (!tokenFlag.empty()) {
    r.Token = tokenFlag;
    r.Source = "flag";
  }
  if (!caFlag.empty()) r.CACert = caFlag;
  if (insecureFlag) r.Insecure = true;

  if (edition::SelfHosted() && r.Token.empty() && r.APIBase.empty()) {
    if (std::optional<Profile> console = ConsoleProfile(consoleRoot)) {
      r.APIBase = console->APIBase;
      r.Token = console->Token;
      r.CACert = console->CACert;
      r.Source = "console";
    }
  }

  if (r.APIBase.empty()) {
    if (edition::SelfHosted()) {
      throw base::Error(
          "no control plane configured: pass --api https://<your control plane> (or `velx auth "
          "login --api ...`); this is the self-hosted edition and has no default");
    }
    r.APIBase = edition::HostedAPIBase();
  }
  r.APIBase = cutTrailingSlashes(r.APIBase);
  if (std::string host = hostOf(r.APIBase); edition::RefusesHost(host)) {
    throw base::Error(host +
                      " is the hosted service; this is the self-hosted velx and does not talk to "
                      "it (install the velx from " +
                      std::string(edition::HostedDomain()) + " for that)");
  }

  if (r.DownloadBase.empty()) {
    r.DownloadBase =
        edition::SelfHosted() ? r.APIBase + "/dl" : std::string(edition::HostedDownloadBase());
  }
  r.DownloadBase = cutTrailingSlashes(r.DownloadBase);
  return r;
}

}  // namespace velx::config
