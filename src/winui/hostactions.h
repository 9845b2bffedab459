// What the host does for the page that the page cannot do itself: the clipboard, a volume's key
// file, opening a folder, showing a file in the file manager, opening a web address, starting
// the installer the agent downloaded, this computer's LAN address and asking for a folder. Each
// checks its input before it starts anything, starts outside programs without waiting for them
// (but the folder picker) and fails with one sentence, which the page shows as it stands.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/net.h"
#include "platform/process.h"
#include "winui/window.h"

namespace velx::winui {

// How the host actions reach other programs. Arguments are vectors, never a shell text.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts argv (argv[0] looked up on PATH) detached, never to be waited for or stopped. Throws
  // the start's failure.
  virtual void startDetached(const std::vector<std::string>& argv) = 0;
  // Runs argv (argv[0] looked up on PATH) to its end, standard output captured; ctx ends it.
  // Throws when it cannot start.
  virtual platform::ProcessResult run(const base::Context& ctx,
                                      const std::vector<std::string>& argv) = 0;
  // Asks the session's file manager to show the item at uri selected (FileManager1 on the
  // session bus); false when no file manager answered.
  virtual bool showItem(const std::string& uri) = 0;
};

// The launcher over platform::StartDetached, the process runner and the session bus; each call
// to the file manager waits at most busLimit.
std::unique_ptr<Launcher> SystemLauncher(std::chrono::milliseconds busLimit);

// Puts text on the clipboard from any thread: the work is queued for the window thread and
// waited for at most wait ("the clipboard did not answer"). A text holding a NUL cannot be
// copied.
void copyText(WindowLayer& window, const std::string& text, std::chrono::milliseconds wait);

// The key file of the volume owner: velx-<owner>.key in the edition's key folder of the home
// folder. An owner that could name another file is "not a volume name".
std::filesystem::path keyPath(std::string_view owner);

// keyInfo's answer, {"path": ..., "exists": ...}, as JSON. The file exists when the agent would
// read it (keycheck::readKeyFile): a regular file, not a link, a FIFO or a folder.
std::string keyInfo(std::string_view owner);

// Puts the key file's content, white space at both ends removed, on the clipboard; read as the
// agent reads it, so nothing but a regular file at the name is ever read or waited on.
void copyKey(WindowLayer& window, std::string_view owner, std::chrono::milliseconds wait);

// Opens the folder at path (white space at both ends removed) in the file manager.
void openFolder(Launcher& launcher, std::string_view path);

// Shows the file or folder at path selected in the file manager; without one on the session
// bus, opens the folder that holds it.
void revealInExplorer(Launcher& launcher, std::string_view path);

// Opens an http or https address in the default browser, in its normal written form.
void openURL(Launcher& launcher, std::string_view address);

// The folders an installer may be started from: the agent's download folder
// (platform::DesktopDownloadDir()), links resolved, while it is this user's and no one else can
// write it; none when it is missing, cannot be resolved or is not private.
std::vector<std::filesystem::path> installerDirs();

// Starts the package installer on a downloaded .msi that lies in one of installerDirs(), its
// path compared exactly.
void runInstaller(Launcher& launcher, std::string_view path);

// This computer's address on its network: the local address of a UDP socket "connected" to a
// documentation address (nothing is sent), else chooseLANAddress over list(); "" when none.
std::string lanAddress(platform::InterfaceLister list);

// The first IPv4 address in a private range of an interface that is up and not loopback, in
// the system's order; "" when none.
std::string chooseLANAddress(const std::vector<platform::NetInterface>& interfaces);

// Asks the user for a folder; "" when the user cancelled. The dialog is ended after limit.
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY, or one the dialog cannot open) it
// fails with "the folder picker did not open: there is no display to show it on".
std::string pickFolder(const base::Context& ctx, Launcher& launcher,
                       std::chrono::milliseconds limit);

// A file:// address of the absolute path, every byte but the unreserved ones and "/" escaped.
std::string fileURI(const std::filesystem::path& path);

}  // namespace velx::winui
