// The desktop app's start: the command line, the single-instance rule with the hand-over of a
// link to the instance already running, the link scheme, the window's size, the window and its
// loop. Run takes the operating system's side through the Desktop seam, so tests fake it.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "winui/app.h"
#include "winui/settings.h"
#include "winui/tray.h"
#include "winui/window.h"

namespace velx::winui {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

class Desktop {
 public:
  // Receives a link handed over by a later start (its bytes as sent, at most 4,096); runs on a
  // task of the desktop's and returns at once.
  using HandOver = std::function<void(std::string link)>;

  virtual ~Desktop() = default;

  // Takes the single-instance rule for this start, or hands link over to the instance that
  // holds it; true when that instance took over (this start then ends). show is false for a
  // start in the notification area.
  virtual bool reachRunningInstance(const std::string& link, bool show) = 0;
  // Lets later starts hand over to this one until stopHandOver.
  virtual void listenForHandOver(HandOver handler) = 0;
  virtual void stopHandOver() = 0;
  // Registers this program for the link scheme; failures are only logged.
  virtual void ensureLinkHandler() = 0;
  // The display's resolution in dots per inch as the program draws at it; nullopt when unknown.
  virtual std::optional<int> systemDPI() = 0;
  // The primary work area; nullopt when it cannot be read.
  virtual std::optional<Size> workArea() = 0;
  // The page the window shows; throws when it cannot be assembled.
  virtual std::string page() = 0;
  // nullptr when no window can be made.
  virtual std::unique_ptr<WindowLayer> createWindow(const WindowOptions& options) = 0;
  // Whether a display answers, so that a window that could not be made is told apart from a
  // missing display.
  virtual bool displayPresent() { return true; }
  // The notification-area item, made on the window thread once the window exists; nullptr when
  // there is none.
  virtual std::unique_ptr<Indicator> createIndicator() = 0;
  // A warning for the user with the product title as caption.
  virtual void messageBox(const std::string& text) = 0;
};

// The display's scale: dpi / 96 for a dpi from 96 to 960, else 1.
double systemScale(std::optional<int> dpi);

// Each side of wish cut to the work area's where that side is over 200 pixels and smaller.
Size fitToWorkArea(Size wish, std::optional<Size> workArea);

// Runs the app on this thread, which becomes the window thread; the process's exit code.
int Run(const Options& options, Desktop& desktop, const Settings& settings = {});

// The command line: the Options to run with, or the exit code to end with (after -version, -h
// or a refused flag, with what they print written to out or err).
std::variant<Options, int> ParseCommandLine(const std::vector<std::string>& args,
                                            std::ostream& out, std::ostream& err);

// The program's entry: args as main received them.
int Main(const std::vector<std::string>& args);

}  // namespace velx::winui
