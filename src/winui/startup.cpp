/*
 * Runs the desktop program from its command line to its exit. Main turns the arguments into
 * Options and passes them to Run, which first tries to hand over to an instance already running.
 * Otherwise Run loads the page, creates a hidden window, connects the app, the tray icon and the
 * page's calls to it, and blocks in the window's loop. Links from later starts are queued onto
 * that loop by dispatch, and after it ends the parts are shut down in a fixed order.
 */
#include "winui/desktop.h"

#include <cmath>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "agentsock/socket_path.h"
#include "base/build_info.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/simple_flags.h"
#include "edition/edition.h"
#include "winui/desktop_linux.h"

namespace velx::winui {
namespace {

// In bytes. A longer link is dropped whole before anything is queued, so it does not bring the
// window forward either.
constexpr std::size_t kMaxHandOver = 4096;

// Cuts the fraction off: at 110 dpi, 1180 becomes 1352.08 and then 1352.
int scaled(int size, double scale) { return static_cast<int>(std::trunc(size * scale)); }

// Queues empty work for the window thread every interval until stopped, so work queued while
// the loop was held up never waits long.
class waker {
 public:
  // The thread keeps a reference to w and uses this object's m_cv, so the window must outlive the
  // waker.
  waker(WindowLayer& w, std::chrono::milliseconds interval)
      : m_thread([&w, interval, this](std::stop_token stop) {
          std::mutex mu;
          std::unique_lock lock(mu);
          while (!m_cv.wait_for(lock, stop, interval, [] { return false; })) {
            // The predicate is always false, so wait_for returns false on a stop as well as on a
            // timeout; only this test tells them apart and ends the thread.
            if (stop.stop_requested()) return;
            w.dispatch([] {});
          }
        }) {}

 private:
  // Declared before m_thread, which waits on it as soon as it is constructed.
  std::condition_variable_any m_cv;
  std::jthread m_thread;  // last: stopped and joined first
};

// A link handed over by a later start, on the window thread: the window comes forward, and the
// page hears of a link that is one.
void onCopyData(app& a, std::string link) {
  std::string text(base::TrimSpace(link));
  // Comes before the link is checked, so a later start without a link still brings the window
  // forward.
  a.notificationArea()->show();
  if (text.empty() || !base::ValidUTF8(text) || text.find('\0') != std::string::npos) return;
  a.emit("enroll.link", mustJSON({{"link", text}}));
}

}  // namespace

// Accepts 96 to 960 dpi, which gives 1.0 to 10.0, for example 1.5 for 144. A missing value or one
// outside the range gives 1.0.
double systemScale(std::optional<int> dpi) {
  if (!dpi || *dpi < 96 || *dpi > 960) return 1.0;
  return *dpi / 96.0;
}

// Shrinks each side on its own and never enlarges: 1180 by 760 in an area of 1024 by 700 becomes
// 1024 by 700. A side of 200 or less is not believed and leaves the wish as it is.
Size fitToWorkArea(Size wish, std::optional<Size> area) {
  if (!area) return wish;
  if (area->width > 200 && area->width < wish.width) wish.width = area->width;
  if (area->height > 200 && area->height < wish.height) wish.height = area->height;
  return wish;
}

// Drops the message when anything fails, so callers can log from error paths without a handler of
// their own.
void applog(std::string_view message) {
  try {
    std::filesystem::path dir = agentsock::SocketPath().parent_path();
    base::MkdirAll(dir, 0700);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = base::Sprintf("%s %s\n", stamp, message);
    int fd = ::open((dir / "app.log").c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // The whole line goes out in one write to a file opened for appending, so each message lands
    // at the end of the file even when several threads log.
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  } catch (...) {
  }
}

// Returns 0 after a hand-over or a normal end of the loop, and 1 when the page, the window or the
// page's calls could not be set up.
int Run(const Options& options, Desktop& desktop, const Settings& settings) {
  // Comes first, so a start that reaches a running instance creates no window and no second
  // connection.
  if (desktop.reachRunningInstance(options.Enroll, !options.StartHidden)) return 0;
  desktop.ensureLinkHandler();

  std::string html;
  try {
    html = desktop.page();
  } catch (const std::exception& e) {
    desktop.messageBox(std::string("Vellumix could not load its own pages: ") + e.what());
    return 1;
  }

  double scale = systemScale(desktop.systemDPI());
  std::optional<Size> area = desktop.workArea();
  Size size = fitToWorkArea({scaled(1180, scale), scaled(760, scale)}, area);

  std::filesystem::path dataDir = agentsock::SocketPath().parent_path() / "WebView2";
  // Made hidden, and shown below unless it starts in the notification area with an icon there.
  std::shared_ptr<WindowLayer> window =
      desktop.createWindow({.title = std::string(edition::ProductName()),
                            .width = size.width,
                            .height = size.height,
                            .dataDir = dataDir,
                            .debug = options.Debug,
                            .hidden = true});
  if (!window) {
    applog(base::Sprintf("the WebView2 window could not be created (data dir %s)",
                         dataDir.string()));
    desktop.messageBox(
        desktop.displayPresent()
            ? "Vellumix could not open its window: the WebKitGTK web view did not start. Install "
              "the libwebkit2gtk-4.1-0 package and start Vellumix once more."
            : "Vellumix could not open its window: there is no display to show it on (no X or "
              "Wayland display answers). Start it in a desktop session.");
    return 1;
  }
  applog(base::Sprintf("window created (hidden at start: %v)", options.StartHidden));
  auto a = std::make_unique<app>(options, window, settings);
  a->setTray(std::make_unique<tray>(*a, desktop.createIndicator(),
                                    agentsock::SocketPath().parent_path()));
  tray& icon = *a->notificationArea();

  // Without an icon, nothing else could bring a window hidden at start up.
  if (!options.StartHidden || !icon.added()) window->present();

  // Fitted to the same area as the opening size, so the minimum never exceeds it: in an area 900
  // wide both become 900.
  Size least = fitToWorkArea({scaled(980, scale), scaled(640, scale)}, area);
  window->setMinimumSize(least.width, least.height);

  // Done before navigate, so that the page finds the function when its scripts first run.
  try {
    app* self = a.get();
    window->bind([self](std::int64_t id, std::string name, std::string argsJSON) {
      self->invoke(id, std::move(name), std::move(argsJSON));
    });
  } catch (const std::exception& e) {
    desktop.messageBox(std::string("Vellumix could not set up its window: ") + e.what());
    icon.remove();
    return 1;
  }
  // The link is only queued here and handled on the window thread. The callback holds plain
  // pointers to the app and the window, so stopHandOver must run before either is destroyed.
  desktop.listenForHandOver([self = a.get(), w = window.get()](std::string link) {
    if (link.size() > kMaxHandOver) return;
    w->dispatch([self, link = std::move(link)]() mutable { onCopyData(*self, std::move(link)); });
  });
  window->navigate(html);
  {
    // The inner block ends the waker, joining its thread, as soon as the loop returns and before
    // the teardown below.
    waker wake(*window, settings.wakerInterval);
    window->run();
  }
  desktop.stopHandOver();
  a->closeConnection();
  icon.remove();
  return 0;
}

// Gives an exit code when the program should end at once, after a parse that returned one or after
// printing the version, and Options when it should run.
std::variant<Options, int> ParseCommandLine(const std::vector<std::string>& args,
                                            std::ostream& out, std::ostream& err) {
  cli::SimpleFlags flags("vellumix");
  bool version = false, tray = false;
  std::string enroll;
  flags.Bool(&version, "version", false, "print the version");
  flags.String(&enroll, "enroll", "", "sign this computer in with an enrolment code or link");
  flags.Bool(&tray, "tray", false, "start in the notification area, with no window shown");
  // Skips the program's name; the test for empty keeps begin() + 1 from passing the end.
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  if (std::optional<int> code = flags.Parse(rest, err)) return *code;
  if (version) {
    out << "Vellumix " << base::BuildVersion() << "\n" << std::flush;
    return 0;
  }
  // Takes a bare link as the first argument too, but only when -enroll gave nothing and EnrolLink
  // accepts it; otherwise the argument is ignored.
  if (enroll.empty() && !flags.Args().empty() && edition::EnrolLink(flags.Args()[0])) {
    enroll = flags.Args()[0];
  }
  const char* debug = std::getenv("VELLUMIX_DEBUG");
  // Any non-empty value of VELLUMIX_DEBUG turns debugging on, even "0".
  return Options{.Version = std::string(base::BuildVersion()),
                 .Enroll = enroll,
                 .Debug = debug && *debug,
                 .StartHidden = tray};
}

int Main(const std::vector<std::string>& args) {
  std::variant<Options, int> parsed = ParseCommandLine(args, std::cout, std::cerr);
  // Returns before the desktop object exists, so printing the version needs no display.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  Settings settings;
  LinuxDesktop desktop(settings);
  return Run(std::get<Options>(parsed), desktop, settings);
}

}  // namespace velx::winui
