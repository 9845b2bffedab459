// The app with its real window and notification-area item, under a private X display and a
// private session bus whose panel, notification service and file manager are fakes.
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/process.h"
#include "support/desktop_bus.h"
#include "support/fake_bin.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "winui/desktop.h"
#include "winui/desktop_linux.h"
#include "winui/fake_window.h"
#include "winui/hostactions.h"
#include "support/x_windows.h"

// GTK, WebKit, fontconfig and the indicator's libraries keep caches for the life of the
// process that the leak checker would report at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libdbusmenu\n"
         "leak:libayatana\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace velx::winui {
namespace {

using namespace std::chrono_literals;
using velx::testing::FakeDesktopBus;
using velx::testing::ScopedEnv;
using velx::testing::TempDir;

constexpr auto kPatience = 10s;

// One display, one bus and one window thread for the whole process: GLib keeps its session bus
// connection and WebKit its main thread for the process's life.
struct desktopWorld {
  velx::testing::Xvfb display;
  FakeDesktopBus bus;
  std::mutex mu;  // guards jobs
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::thread windowThread{[this] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }};
  void post(std::function<void()> job) {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
    cv.notify_all();
  }
};

desktopWorld& world() {
  // Never ended: the display and the bus go with the process.
  static desktopWorld* w = [] {
    auto* made = new desktopWorld;
    made->windowThread.detach();
    return made;
  }();
  return *w;
}

bool waitMapped(const std::string& title, bool want) {
  return velx::testing::WaitMapped(title, want, kPatience);
}

// The real window, recording the scripts the app evaluates in it.
class recordingWindow : public testing::ForwardingWindow {
 public:
  explicit recordingWindow(std::unique_ptr<WindowLayer> w) : ForwardingWindow(std::move(w)) {}
  void evaluate(std::string_view script) override {
    {
      std::lock_guard lock(m_mu);
      m_scripts.emplace_back(script);
      m_changed.notify_all();
    }
    ForwardingWindow::evaluate(script);
  }

  // Whether a script holding part was evaluated, once one was (or after kPatience).
  bool waitScript(const std::string& part) {
    std::unique_lock lock(m_mu);
    return m_changed.wait_for(lock, kPatience, [&] {
      for (const std::string& s : m_scripts) {
        if (s.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_changed;
  std::vector<std::string> m_scripts;
};

// A page that asks the host for its version once it runs, so the test knows it is there.
constexpr const char* kPage =
    "<!doctype html><html><head><title>t</title></head><body>"
    "<script>window.__velxInvoke(1, 'version', '[]');</script></body></html>";

class testDesktop : public LinuxDesktop {
 public:
  explicit testDesktop(Settings s) : LinuxDesktop(std::move(s)) {}
  std::string page() override { return kPage; }
  std::unique_ptr<WindowLayer> createWindow(const WindowOptions& options) override {
    auto w = std::make_unique<recordingWindow>(LinuxDesktop::createWindow(options));
    window = w.get();
    made.set_value();
    return w;
  }
  recordingWindow* window = nullptr;
  std::promise<void> made;
};

// One start of the app, run on the window thread.
class appRun {
 public:
  explicit appRun(bool tray) : m_desktop(Settings{}) {
    std::future<void> made = m_desktop.made.get_future();
    world().post([this, tray] {
      Options o{.Version = "1.2.3", .Enroll = "", .Debug = false, .StartHidden = tray};
      m_exit.set_value(winui::Run(o, m_desktop));
    });
    EXPECT_EQ(made.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(window().waitScript("window.__velxSettle(1,true,\"1.2.3\")"));
  }
  // A start the test left running (a failed check) is ended, so nothing outlives the test.
  ~appRun() {
    if (!m_result.valid() || m_result.wait_for(0s) == std::future_status::ready) return;
    recordingWindow* w = &window();
    w->dispatch([w] { w->quit(); });
    m_result.wait();
  }

  recordingWindow& window() { return *m_desktop.window; }
  // Runs a script in the page, as the page's own code would.
  void page(const std::string& script) {
    recordingWindow* w = &window();
    w->dispatch([w, script] { w->evaluate(script); });
  }
  // Closes the window as its close button does.
  void close() {
    recordingWindow* w = &window();
    w->dispatch([w] { w->close(); });
  }
  // The exit code, once the app ended (-1 when it did not within kPatience).
  int exitCode() {
    if (m_result.wait_for(kPatience) != std::future_status::ready) return -1;
    return m_result.get();
  }

 private:
  testDesktop m_desktop;
  std::promise<int> m_exit;
  std::future<int> m_result = m_exit.get_future();
};

class TrayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    env.Set("VELX_AGENT_SOCKET", dir / "app/agent.sock")
        .Set("XDG_DATA_HOME", dir / "data")
        .Set("XDG_CONFIG_HOME", dir / "config")
        .Set("PATH", bin.PathWithFirst(std::getenv("PATH")));
    bin.Add("xdg-open");
    world().bus.setWatcher(true);
    world().bus.setFileManager(true);
  }

  // The labels of the panel's menu, once they are want (or after kPatience).
  std::vector<std::string> waitMenu(const std::vector<std::string>& want) {
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + kPatience;
    do {
      got.clear();
      for (const FakeDesktopBus::MenuEntry& e : world().bus.menu()) {
        got.push_back(e.separator ? "-" : e.label + (e.enabled ? "" : " (off)"));
      }
      if (got == want) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return got;
  }

  TempDir dir;
  ScopedEnv env;
  velx::testing::FakeBin bin;
};

TEST_F(TrayWindowTest, TheItemCarriesTheMenuOfThePagesStateAndComesBackWithThePanel) {
  std::size_t before = world().bus.waitItems(0, 0ms);
  appRun run(false);
  ASSERT_GT(world().bus.waitItems(before + 1), before);
  EXPECT_EQ(waitMenu({"Open Vellumix", "-", "Background service not connected (off)", "-",
                      "Quit Vellumix"}),
            (std::vector<std::string>{"Open Vellumix", "-", "Background service not connected (off)",
                                      "-", "Quit Vellumix"}));

  run.page(R"(window.__velxInvoke(2, "trayState", JSON.stringify([{connected: true,
      signedIn: true, engineKnown: true, engine: "Running",
      mounts: [{name: "a&b_c", mountpoint: "/mnt/x"}]}])))");
  const std::vector<std::string> signedIn = {
      "Open Vellumix", "Open a&b__c (/mnt/x)", "-",
      "Engine running \u00b7 1 volume mounted (off)", "Stop safely\u2026", "-", "Driftglass",
      "New volume\u2026", "-", "Quit Vellumix"};
  EXPECT_EQ(waitMenu(signedIn), signedIn);

  // The panel ends and starts again: the item registers with it again, and closing hides.
  std::size_t registered = world().bus.waitItems(0, 0ms);
  world().bus.setWatcher(false);
  std::this_thread::sleep_for(500ms);
  world().bus.setWatcher(true);
  EXPECT_GT(world().bus.waitItems(registered + 1), registered);
  // The app answers the panel in order: once it shows the menu, it has the panel's answer.
  EXPECT_EQ(waitMenu(signedIn), signedIn);
  run.close();
  EXPECT_FALSE(waitMapped("Vellumix", false));
  world().bus.click("Quit Vellumix");
  EXPECT_EQ(run.exitCode(), 0);
}

TEST_F(TrayWindowTest, ClosingHidesTheWindowWithOneHintPerAppFolder) {
  std::size_t before = world().bus.notifications().size();
  {
    appRun run(false);
    ASSERT_TRUE(waitMapped("Vellumix", true));
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      run.close();
      EXPECT_FALSE(waitMapped("Vellumix", false));
      world().bus.click("Open Vellumix");
      EXPECT_TRUE(waitMapped("Vellumix", true));
    }
    world().bus.click("Quit Vellumix");
    EXPECT_EQ(run.exitCode(), 0);
  }
  // A second start with the same app folder hides without a hint. It ends from the page, not
  // from the menu: when the item library saw the panel before it had its connection to the
  // bus, it keeps the first start's item, and with it the menu's path, on this process's
  // connection.
  {
    appRun run(false);
    ASSERT_TRUE(waitMapped("Vellumix", true));
    run.close();
    EXPECT_FALSE(waitMapped("Vellumix", false));
    run.page(R"(window.__velxInvoke(2, "quit", "[]"))");
    EXPECT_EQ(run.exitCode(), 0);
  }
  std::vector<FakeDesktopBus::Notification> notes = world().bus.notifications();
  ASSERT_EQ(notes.size(), before + 1);
  EXPECT_EQ(notes.back().summary, "Vellumix is still running");
  EXPECT_EQ(notes.back().body,
            "Your volumes stay mounted. Open Vellumix from this icon; Quit Vellumix is in its menu.");
  EXPECT_EQ(notes.back().icon, dir / "app/icons/vellumix.svg");
  std::string marker = dir / "app/tray-hint-shown";
  EXPECT_EQ(base::ReadFile(marker), "shown\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TrayWindowTest, AHiddenStartComesUpWithTheMenusChoices) {
  std::size_t before = world().bus.waitItems(0, 0ms);
  appRun run(true);
  EXPECT_GT(world().bus.waitItems(before + 1), before);
  EXPECT_FALSE(waitMapped("Vellumix", false));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waitMapped("Vellumix", false));

  run.page(R"(window.__velxInvoke(2, "trayState", JSON.stringify([{connected: true,
      signedIn: true, engineKnown: true, engine: "Stopped",
      mounts: [{name: "gone", mountpoint: "/nowhere/gone"}]}])))");
  waitMenu({"Open Vellumix", "Open gone (/nowhere/gone)", "-",
            "Engine stopped \u00b7 1 volume mounted (off)", "Start engine", "-", "Driftglass",
            "New volume\u2026", "-", "Quit Vellumix"});

  // A mount whose folder is gone tells the page, and leaves the window as it is.
  world().bus.click("Open gone (/nowhere/gone)");
  EXPECT_TRUE(run.window().waitScript(
      R"js(window.__velxEmit("host.message",{"message":"/nowhere/gone cannot be opened: it is )js"
      R"js(not there (is the volume mounted?)","error":true}))js"));
  EXPECT_FALSE(waitMapped("Vellumix", false));

  world().bus.click("Driftglass");
  EXPECT_TRUE(waitMapped("Vellumix", true));
  EXPECT_TRUE(run.window().waitScript(R"(window.__velxEmit("tray.action",{"action":"timetravel"}))"));
  world().bus.click("Start engine");
  EXPECT_TRUE(run.window().waitScript(R"(window.__velxEmit("tray.action",{"action":"engine-start"}))"));

  // The page's copy reaches the desktop's clipboard, where another program reads it.
  run.page(R"(window.__velxInvoke(3, "copy", JSON.stringify(["h\u00e9llo w\u00f6rld"])))");
  EXPECT_TRUE(run.window().waitScript("window.__velxSettle(3,true,null)"));
  platform::ProcessOptions xclip;
  xclip.argv = {"xclip", "-o", "-selection", "clipboard"};
  base::CancelContext limit = base::WithTimeout(base::Context::Background(), kPatience);
  EXPECT_EQ(platform::RunProcess(limit.ctx, xclip).out, "h\u00e9llo w\u00f6rld");

  run.page(R"(window.__velxInvoke(4, "quit", "[]"))");
  EXPECT_EQ(run.exitCode(), 0);
}

TEST_F(TrayWindowTest, WithoutAPanelTheWindowShowsAndClosingEndsTheApp) {
  world().bus.setWatcher(false);
  appRun run(true);
  EXPECT_TRUE(waitMapped("Vellumix", true));
  run.close();
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "app/tray-hint-shown"));
}

TEST_F(TrayWindowTest, RevealAsksTheFileManagerElseOpensTheFolderThatHoldsIt) {
  std::string file = dir / "shown.txt";
  velx::testing::WriteFile(file, "x");
  std::unique_ptr<Launcher> launcher = SystemLauncher(5s);
  revealInExplorer(*launcher, file);
  EXPECT_EQ(world().bus.shownItems(), std::vector<std::string>{"file://" + file});

  world().bus.setFileManager(false);
  revealInExplorer(*launcher, file);
  std::vector<velx::testing::FakeCall> calls;
  for (int i = 0; i < 500 && calls.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    calls = bin.Calls("xdg-open");
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{dir.path()});
  EXPECT_EQ(world().bus.shownItems().size(), 1u);
}

}  // namespace
}  // namespace velx::winui
