// The desktop app's operating-system side on Linux:
// - single instance: an flock on "<name>.lock" in the app folder, held for the process's life;
// - hand-over: the first instance listens on handover.sock in the app folder (0600, peers of
//   other users refused); a later start connects and sends one frame, "VLMX", the link's length
//   as 4 bytes big-endian, then the link's bytes; the answer is one byte, 1 when taken;
// - the link scheme: an XDG desktop entry and the default handler in mimeapps.list;
// - the display's resolution and work area, the window and warnings through GTK.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/fd.h"
#include "winui/desktop.h"

namespace velx::winui {

class LinuxDesktop : public Desktop {
 public:
  explicit LinuxDesktop(Settings settings);
  ~LinuxDesktop() override;

  bool reachRunningInstance(const std::string& link, bool show) override;
  void listenForHandOver(HandOver handler) override;
  void stopHandOver() override;
  void ensureLinkHandler() override;
  std::optional<int> systemDPI() override;
  std::optional<Size> workArea() override;
  std::string page() override;
  std::unique_ptr<WindowLayer> createWindow(const WindowOptions& options) override;
  bool displayPresent() override;
  std::unique_ptr<Indicator> createIndicator() override;
  // The text on standard error, and in a dialog when there is a display.
  void messageBox(const std::string& text) override;

 private:
  Settings m_settings;
  std::filesystem::path m_appDir;
  platform::Fd m_lock;  // held for life by the first instance
  platform::Fd m_listener;
  std::jthread m_handOver;
};

// The single-instance lock file's name: the edition's single-instance name without its
// "Local\" part, and ".lock".
std::string InstanceLockName();

// The desktop entry's Exec= value for program, quoted by the Desktop Entry rules, with " %u".
std::string DesktopExec(const std::filesystem::path& program);

// Registers program for the edition's link scheme: <scheme>.desktop in dataHome/applications and
// the scheme's default in configHome/mimeapps.list (other lines kept), unless the entry's Exec=
// already names it (letter case ignored). Throws the failure.
void WriteLinkHandler(const std::filesystem::path& program, const std::filesystem::path& dataHome,
                      const std::filesystem::path& configHome);

}  // namespace velx::winui
