#include "winui/desktop_linux.h"

#include <cerrno>
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "agentsock/socket_path.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "platform/folders.h"
#include "platform/net.h"
#include "platform/self.h"
#include "platform/stream.h"
#include "winui/assets.h"

namespace velx::winui {
namespace {

using clock = std::chrono::steady_clock;

constexpr std::string_view kTag = "VLMX";
constexpr std::uint32_t kMaxLink = 4096;
constexpr const char* kHandOverSocket = "handover.sock";

// Reads exactly n bytes before deadline; false when the peer ended, failed or took too long.
bool recvExact(int fd, char* buf, std::size_t n, platform::Deadline deadline) {
  std::size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::recv(fd, buf + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

// One hand-over: the frame with link, then the answer; true when the answer was 1.
bool exchange(int fd, std::string_view link, platform::Deadline deadline) {
  std::string frame(kTag);
  auto len = static_cast<std::uint32_t>(link.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((len >> shift) & 0xff);
  frame += link;
  try {
    platform::SendAll(fd, frame, deadline, "hand-over");
  } catch (const std::exception&) {
    return false;
  }
  char answer = 0;
  return recvExact(fd, &answer, 1, deadline) && answer == 1;
}

// A connection to the first instance's hand-over socket, of this user; an empty Fd when none.
platform::Fd dialHandOver(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  try {
    platform::Fd fd = platform::UnixConnect(path, limit);
    if (platform::PeerIsThisUser(fd.get())) return fd;
  } catch (const std::exception&) {
  }
  return {};
}

// Serves one later start: a frame of at most kMaxLink bytes is taken and answered 1; a larger
// one is answered 0 unread.
void serveHandOver(int fd, const Desktop::HandOver& handler, std::chrono::milliseconds limit) {
  if (!platform::PeerIsThisUser(fd)) return;
  platform::Deadline deadline = clock::now() + limit;
  char head[8];
  if (!recvExact(fd, head, sizeof head, deadline)) return;
  if (std::string_view(head, 4) != kTag) return;
  std::uint32_t len = 0;
  for (int i = 4; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(head[i]);
  char answer = 0;
  if (len <= kMaxLink) {
    std::string link(len, '\0');
    if (len > 0 && !recvExact(fd, link.data(), len, deadline)) return;
    handler(std::move(link));
    answer = 1;
  }
  try {
    platform::SendAll(fd, std::string_view(&answer, 1), deadline, "hand-over");
  } catch (const std::exception&) {
  }
}

bool gtkReady() { return gtk_init_check(nullptr, nullptr); }

GdkMonitor* primaryMonitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  return m ? m : gdk_display_get_monitor(display, 0);
}

// The Exec= line's value in a desktop entry's text, or nullopt.
std::optional<std::string> execLine(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return std::nullopt;
}

// mimeapps.list with the scheme's default set under [Default Applications], other lines kept.
std::string withDefault(const std::string& text, const std::string& key,
                        const std::string& value) {
  std::istringstream in(text);
  std::string line, out;
  bool inSection = false, done = false;
  while (std::getline(in, line)) {
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty() && trimmed.front() == '[') {
      if (inSection && !done) {
        out += key + "=" + value + "\n";
        done = true;
      }
      inSection = trimmed == "[Default Applications]";
    } else if (inSection && !done) {
      std::size_t eq = line.find('=');
      if (eq != std::string::npos && base::TrimSpace(line.substr(0, eq)) == key) {
        out += key + "=" + value + "\n";
        done = true;
        continue;
      }
    }
    out += line + "\n";
  }
  if (!done) {
    if (!inSection) out += "[Default Applications]\n";
    out += key + "=" + value + "\n";
  }
  return out;
}

}  // namespace

std::string InstanceLockName() {
  return std::string(base::TrimPrefix(edition::SingleInstanceName(), "Local\\")) + ".lock";
}

std::string DesktopExec(const std::filesystem::path& program) {
  // An argument in double quotes escapes ", `, $ and \ with a backslash; a literal % is %%;
  // and the value itself, as a string of the entry, escapes each backslash once more.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out + " %u";
}

void WriteLinkHandler(const std::filesystem::path& program, const std::filesystem::path& dataHome,
                      const std::filesystem::path& configHome) {
  std::string scheme(edition::LinkScheme());
  std::filesystem::path entry = dataHome / "applications" / (scheme + ".desktop");
  std::string exec = DesktopExec(program);
  std::error_code ec;
  try {
    // A link or a FIFO at the name is no entry of ours: it is replaced below.
    if (std::optional<std::string> old = base::ReadKeptFileIfExists(entry, 1 << 20)) {
      std::optional<std::string> have = execLine(*old);
      if (have && base::EqualFold(*have, exec)) return;
    }
  } catch (const base::FileError&) {
  }
  base::MkdirAll(entry.parent_path(), 0700);
  base::WriteFileAtomic(entry,
                        base::Sprintf("[Desktop Entry]\nType=Application\nName=%s\nComment=URL:%s\n"
                                      "Exec=%s\nTerminal=false\nNoDisplay=true\n"
                                      "MimeType=x-scheme-handler/%s;\n",
                                      edition::ProductName(), edition::ProductName(), exec, scheme),
                        0600);
  std::filesystem::path list = configHome / "mimeapps.list";
  std::string text;
  if (std::filesystem::exists(list, ec)) text = base::ReadFileLimit(list, 1 << 20);
  base::MkdirAll(configHome, 0700);
  base::WriteFileAtomic(
      list, withDefault(text, "x-scheme-handler/" + scheme, scheme + ".desktop"), 0600);
}

LinuxDesktop::LinuxDesktop(Settings settings)
    : m_settings(std::move(settings)), m_appDir(agentsock::SocketPath().parent_path()) {}

LinuxDesktop::~LinuxDesktop() { stopHandOver(); }

bool LinuxDesktop::reachRunningInstance(const std::string& link, bool show) {
  try {
    base::MkdirAll(m_appDir, 0700);
  } catch (const std::exception&) {
  }
  platform::Fd lock(::open((m_appDir / InstanceLockName()).c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // A lock that cannot be made does not stop the start: this start counts as the first.
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
    m_lock = std::move(lock);
    return false;
  }
  std::filesystem::path socket = m_appDir / kHandOverSocket;
  platform::Fd fd;
  for (int i = 0; i < m_settings.handOverTries && !fd; ++i) {
    if (i > 0) std::this_thread::sleep_for(m_settings.handOverInterval);
    fd = dialHandOver(socket, m_settings.handOverInterval);
  }
  // No first instance answers: this start runs in full beside it.
  if (!fd) return false;
  if (!show && link.empty()) return true;
  if (exchange(fd.get(), link, clock::now() + m_settings.handOverExchange)) return true;
  // Not taken: the window comes up without the link.
  if (platform::Fd again = dialHandOver(socket, m_settings.handOverInterval)) {
    exchange(again.get(), "", clock::now() + m_settings.handOverExchange);
  }
  return true;
}

void LinuxDesktop::listenForHandOver(HandOver handler) {
  std::filesystem::path socket = m_appDir / kHandOverSocket;
  std::string path = socket.string();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // Only the holder of the instance lock gets here, so a socket file left there is stale.
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) return;
  m_listener = std::move(fd);
  int listener = m_listener.get();
  auto limit = m_settings.handOverExchange;
  m_handOver = std::jthread([listener, handler = std::move(handler), limit](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      platform::Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        // A passing shortage of descriptors or memory: wait a little and go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      try {
        serveHandOver(conn.get(), handler, limit);
      } catch (...) {
      }
    }
  });
}

void LinuxDesktop::stopHandOver() {
  if (!m_handOver.joinable()) return;
  m_handOver.request_stop();
  m_handOver.join();
  ::unlink((m_appDir / kHandOverSocket).c_str());
  m_listener.reset();
}

void LinuxDesktop::ensureLinkHandler() {
  std::string scheme(edition::LinkScheme());
  try {
    std::filesystem::path self = platform::SelfPath();
    WriteLinkHandler(self, platform::DataHomeDir(), platform::ConfigHomeDir());
    applog(base::Sprintf("link handler %s -> %s", scheme, self.string()));
  } catch (const std::exception& e) {
    applog(base::Sprintf("link handler %s: %v", scheme, e.what()));
  }
}

std::optional<int> LinuxDesktop::systemDPI() {
  if (!gtkReady()) return std::nullopt;
  GdkScreen* screen = gdk_screen_get_default();
  GdkMonitor* monitor = primaryMonitor();
  if (!screen || !monitor) return std::nullopt;
  double resolution = gdk_screen_get_resolution(screen);
  if (resolution <= 0) return std::nullopt;
  // GTK scales by the monitor's whole factor itself; only the font resolution above it counts.
  int factor = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return static_cast<int>(std::lround(resolution / factor));
}

std::optional<Size> LinuxDesktop::workArea() {
  if (!gtkReady()) return std::nullopt;
  GdkMonitor* monitor = primaryMonitor();
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return Size{area.width, area.height};
}

std::string LinuxDesktop::page() { return winui::page(); }

std::unique_ptr<WindowLayer> LinuxDesktop::createWindow(const WindowOptions& options) {
  return CreateWindowLayer(options);
}

bool LinuxDesktop::displayPresent() { return gtkReady(); }

std::unique_ptr<Indicator> LinuxDesktop::createIndicator() {
  return CreateIndicator(m_appDir, m_settings.trayRegisterWait);
}

void LinuxDesktop::messageBox(const std::string& text) {
  std::cerr << text << "\n" << std::flush;
  if (!gtkReady()) return;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(edition::ProductName()).c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace velx::winui
