#include "winui/hostactions.h"

#include <cstdlib>
#include <future>
#include <optional>

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "edition/edition.h"
#include "keycheck/keyfile.h"
#include "platform/detached.h"
#include "platform/fd.h"
#include "platform/folders.h"

namespace velx::winui {
namespace {

namespace fs = std::filesystem;

// The address the LAN probe "connects" to: the first host of TEST-NET-1, the discard port.
constexpr const char* kProbeAddress = "192.0.2.1";
constexpr std::uint16_t kProbePort = 9;

// Whether anything, a link included, is at path.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The extension of a path: from the last "." after the last "/", "" when there is none.
std::string_view extension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return path.substr(dot);
}

// The path cleaned lexically, with no trailing "/" but on the root.
std::string cleanPath(std::string_view text) {
  std::string clean = fs::path(text).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// Whether file lies below folder (both absolute and resolved), path elements compared exactly:
// names that differ only in letter case are different files here.
bool inside(const fs::path& folder, const fs::path& file) {
  auto f = folder.begin(), p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing "/" of the folder
    if (p == file.end() || *f != *p) return false;
  }
  return p != file.end();
}

// Whether only this user can put files into the folder: it is this user's, and neither its
// group nor others may write it.
bool PrivateFolder(const fs::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool privateIPv4(const in_addr& a) {
  std::uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

// The local address of a UDP socket pointed at the probe address, when it is an IPv4 address
// that is neither loopback nor link-local.
std::optional<std::string> probeLAN() {
  platform::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kProbePort);
  ::inet_pton(AF_INET, kProbeAddress, &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  std::uint32_t ip = ntohl(local.sin_addr.s_addr);
  if (ip == 0 || (ip >> 24) == 127 || (ip >> 16) == ((169u << 8) | 254u)) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// Whether the session names a display for a dialog to open on.
bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

class systemLauncher final : public Launcher {
 public:
  explicit systemLauncher(std::chrono::milliseconds busLimit) : m_busLimit(busLimit) {}

  void startDetached(const std::vector<std::string>& argv) override {
    const char* path = std::getenv("PATH");
    std::vector<std::string> args = argv;
    args[0] = platform::LookPath(argv[0], path ? path : "").string();
    platform::DetachedOptions options;
    options.argv = std::move(args);
    platform::StartDetached(options);
  }

  platform::ProcessResult run(const base::Context& ctx,
                              const std::vector<std::string>& argv) override {
    platform::ProcessOptions options;
    options.argv = argv;
    return platform::RunProcess(ctx, options);
  }

  bool showItem(const std::string& uri) override {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const char* uris[] = {uri.c_str(), nullptr};
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(m_busLimit.count()), nullptr, &error);
    g_object_unref(bus);
    if (error) g_error_free(error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  std::chrono::milliseconds m_busLimit;
};

}  // namespace

std::unique_ptr<Launcher> SystemLauncher(std::chrono::milliseconds busLimit) {
  return std::make_unique<systemLauncher>(busLimit);
}

void copyText(WindowLayer& window, const std::string& text, std::chrono::milliseconds wait) {
  if (text.find('\0') != std::string::npos) throw base::Error("that text cannot be copied");
  // A one-slot reply: the window thread never waits for the caller, and a late answer is
  // dropped with the slot.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> answer = done->get_future();
  WindowLayer* w = &window;
  window.dispatch([w, text, done] {
    w->setClipboard(text);
    done->set_value();
  });
  if (answer.wait_for(wait) != std::future_status::ready) {
    throw base::Error("the clipboard did not answer");
  }
}

fs::path keyPath(std::string_view owner) {
  // A NUL would cut the path short where the system reads it.
  if (owner.empty() || owner.find_first_of(std::string_view("\\/:*?\"<>|\0", 10)) !=
                           std::string_view::npos ||
      owner.find("..") != std::string_view::npos) {
    throw base::Error("not a volume name");
  }
  std::string dir = edition::KeyDir();
  if (dir.empty()) throw base::Error("$HOME is not defined");
  return fs::path(dir) / base::Sprintf("velx-%s.key", owner);
}

std::string keyInfo(std::string_view owner) {
  fs::path path = keyPath(owner);
  // Present exactly when the agent would read a key there: a regular file, not through a link.
  bool exists = keycheck::readKeyFile(path).has_value();
  return base::WriteJSON(base::OrderedJson{{"path", path.string()}, {"exists", exists}},
                         {.escapeHTML = true});
}

void copyKey(WindowLayer& window, std::string_view owner, std::chrono::milliseconds wait) {
  fs::path path = keyPath(owner);
  // The agent's reader: a link, a FIFO or a device at the name is refused at once.
  std::optional<std::string> key = keycheck::readKeyFile(path);
  if (!key) throw base::Errorf("the key file %s could not be read", path.string());
  copyText(window, std::string(base::TrimSpace(*key)), wait);
}

void openFolder(Launcher& launcher, std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) throw base::Error("nothing to open");
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    throw base::Errorf("%s cannot be opened: it is not there (is the volume mounted?)", p);
  }
  if (!fs::is_directory(st)) throw base::Errorf("%s is not a folder", p);
  // Absolute, so that a folder's name can never read as an option of the opener.
  launcher.startDetached({"xdg-open", fs::absolute(p).lexically_normal().string()});
}

void revealInExplorer(Launcher& launcher, std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.find('"') != std::string::npos || !present(p)) throw base::Errorf("%s is not there", p);
  fs::path item(cleanPath(fs::absolute(p).string()));
  if (launcher.showItem(fileURI(item))) return;
  launcher.startDetached({"xdg-open", item.parent_path().string()});
}

void openURL(Launcher& launcher, std::string_view address) {
  base::URL u;
  try {
    u = base::ParseURL(base::TrimSpace(address));
  } catch (const std::exception&) {
    throw base::Error("not a web address");
  }
  if ((u.Scheme != "http" && u.Scheme != "https") || u.Host.empty()) {
    throw base::Error("not a web address");
  }
  launcher.startDetached({"xdg-open", u.String()});
}

std::vector<fs::path> installerDirs() {
  // Not the temporary folder, which every local user can write into.
  std::error_code ec;
  fs::path resolved = fs::canonical(platform::DesktopDownloadDir(), ec);
  if (ec || !PrivateFolder(resolved)) return {};
  return {resolved};
}

void runInstaller(Launcher& launcher, std::string_view path) {
  std::string clean = cleanPath(base::TrimSpace(path));
  if (!fs::path(clean).is_absolute() || !base::EqualFold(extension(clean), ".msi") ||
      clean.find_first_of("\"%") != std::string::npos) {
    throw base::Error("that is not an installer Vellumix downloaded");
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(clean, ec);
  if (ec || !fs::is_regular_file(resolved, ec) ||
      !base::EqualFold(extension(resolved.string()), ".msi")) {
    throw base::Errorf("the installer %s is not there", clean);
  }
  bool ours = false;
  for (const fs::path& dir : installerDirs()) ours = ours || inside(dir, resolved);
  if (!ours) throw base::Error("that installer is not in Vellumix's download folder");
  try {
    launcher.startDetached({"msiexec", "/i", resolved.string()});
  } catch (const platform::ProgramNotFound&) {
    throw base::Error(platform::WindowsProgramMissing("installing the desktop update", "msiexec"));
  }
}

std::string chooseLANAddress(const std::vector<platform::NetInterface>& interfaces) {
  for (const platform::NetInterface& i : interfaces) {
    if (!i.up || i.loopback) continue;
    for (const platform::InterfaceAddress& a : i.addresses) {
      in_addr ip{};
      if (a.v6 || ::inet_pton(AF_INET, a.ip.c_str(), &ip) != 1) continue;
      if (privateIPv4(ip)) return a.ip;
    }
  }
  return "";
}

std::string lanAddress(platform::InterfaceLister list) {
  if (std::optional<std::string> probed = probeLAN()) return *probed;
  try {
    return chooseLANAddress(list());
  } catch (const std::exception&) {
    return "";
  }
}

std::string pickFolder(const base::Context& ctx, Launcher& launcher,
                       std::chrono::milliseconds limit) {
  // Without a display the dialog ends at once as a cancelled one does; say why instead.
  const std::string noDisplay = "the folder picker did not open: there is no display to show it on";
  if (!hasDisplay()) throw base::Error(noDisplay);
  base::CancelContext run = base::WithTimeout(ctx, limit);
  platform::ProcessResult r;
  try {
    r = launcher.run(run.ctx, {"zenity", "--file-selection", "--directory", "--title=Engine folder"});
  } catch (const std::exception& e) {
    throw base::Errorf("the folder picker did not open: %v", e.what());
  }
  // zenity answers a cancelled dialog with exit status 1 and nothing printed, and a display it
  // cannot open the same way but for its warning.
  if (r.exitCode == 1 && r.out.empty() && !run.ctx.Done()) {
    if (base::Contains(r.err, "cannot open display")) throw base::Error(noDisplay);
    return "";
  }
  if (!r.Ok() || run.ctx.Done()) {
    throw base::Errorf("the folder picker did not open: %v", platform::ExitText(r));
  }
  std::string out;
  for (char c : r.out) {
    if (c != '\r') out += c;
  }
  return std::string(base::TrimSpace(out));
}

std::string fileURI(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (unreserved || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace velx::winui
