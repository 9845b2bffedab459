/*
 * Follows a start of the app from window sizes and flags, through winui::Run, to the hand-over
 * between two instances. The early tests call plain functions or drive Run with a FakeDesktop,
 * whose fields choose where the start ends and record what the user would see. The hand-over tests
 * put a first instance on a thread over a fake window, or just hold its lock, then start the real
 * program or send a hand-made frame. The folder of VELX_AGENT_SOCKET ties them together: log, lock
 * and hand-over socket are looked for there, so it is set before Run.
 */
#include "winui/desktop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/fd.h"
#include "platform/net.h"
#include "support/fake_agent.h"
#include "support/other_user.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "winui/desktop_linux.h"
#include "winui/fake_window.h"

namespace velx::winui {
namespace {

using namespace std::chrono_literals;
using velx::testing::ScopedEnv;
using velx::testing::TempDir;
using velx::winui::testing::FakeWindow;
using velx::winui::testing::ForwardingWindow;

// At 144 dpi the scale is 144 / 96 = 1.5, so 1180 by 760 becomes 1770 by 1140. A work area of 1600
// by 1000 cuts that to 1600 by 1000, while the least size, 980 by 640 scaled to 1470 by 960, still
// fits and stays whole. At 120 dpi the scale is 1.25.
TEST(Startup, WindowSizesFollowTheDisplay) {
  struct Case {
    const char* label;
    std::optional<int> dpi;
    std::optional<Size> area;
    Size want, least;
  };
  for (const Case& c : {
           Case{"96 dpi", 96, Size{1920, 1040}, {1180, 760}, {980, 640}},
           Case{"144 dpi", 144, Size{3840, 2100}, {1770, 1140}, {1470, 960}},
           Case{"144 dpi, a smaller work area", 144, Size{1600, 1000}, {1600, 1000}, {1470, 960}},
           Case{"a work area of 200 pixels or less is no limit", 144, Size{200, 150},
                {1770, 1140}, {1470, 960}},
           Case{"no work area", 120, std::nullopt, {1475, 950}, {1225, 800}},
           Case{"1000 dpi counts as 96", 1000, std::nullopt, {1180, 760}, {980, 640}},
           Case{"below 96", 72, std::nullopt, {1180, 760}, {980, 640}},
           Case{"unknown", std::nullopt, std::nullopt, {1180, 760}, {980, 640}},
       }) {
    SCOPED_TRACE(c.label);
    double scale = systemScale(c.dpi);
    auto scaled = [&](int v) { return static_cast<int>(v * scale); };
    EXPECT_EQ(fitToWorkArea({scaled(1180), scaled(760)}, c.area), c.want);
    EXPECT_EQ(fitToWorkArea({scaled(980), scaled(640)}, c.area), c.least);
  }
}

TEST(Startup, TheCommandLine) {
  const std::string link = "vellumix-selfhosted://enroll?code=VELLUMIX-ABCDEFGH";
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    // errStart is compared as a prefix, so the text after the usage heading may change; an empty
    // errStart leaves err unchecked.
    std::string out, errStart;
    std::string enroll;
    bool tray = false;
  };
  // An explicit -enroll value wins over a link given as an argument, and an https address after an
  // empty -enroll leaves Enroll empty. Blanks before a link do not stop it from being recognised,
  // and they stay in Enroll.
  for (const Case& c : {
           Case{{"-version"}, 0, "Vellumix unknown\n", "", ""},
           Case{{"--version"}, 0, "Vellumix unknown\n", "", ""},
           Case{{"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of vellumix:\n", ""},
           Case{{"-h"}, 0, "", "Usage of vellumix:\n", ""},
           Case{{link}, std::nullopt, "", "", link},
           Case{{"-tray", "  " + link}, std::nullopt, "", "", "  " + link, true},
           Case{{"-enroll", "VELLUMIX-CODE", link}, std::nullopt, "", "", "VELLUMIX-CODE"},
           Case{{"-enroll=", "https://example.com"}, std::nullopt, "", "", ""},
       }) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{"vellumix"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    std::variant<Options, int> got = ParseCommandLine(args, out, err);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str().substr(0, c.errStart.size()), c.errStart);
    if (c.exit) {
      ASSERT_TRUE(std::holds_alternative<int>(got));
      EXPECT_EQ(std::get<int>(got), *c.exit);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Options>(got));
    EXPECT_EQ(std::get<Options>(got).Enroll, c.enroll);
    EXPECT_EQ(std::get<Options>(got).StartHidden, c.tray);
  }
}

// Replaces the platform side of Run. Tests set the fields to pick an outcome: tookOver ends the
// start early, pageFailure makes page() throw, a null window makes createWindow fail, and display
// is what displayPresent() answers. createIndicator returns null, so a run over this class has no
// tray icon.
class FakeDesktop : public Desktop {
 public:
  bool reachRunningInstance(const std::string&, bool) override { return tookOver; }
  void listenForHandOver(HandOver) override { listening = true; }
  void stopHandOver() override { listening = false; }
  void ensureLinkHandler() override {}
  std::optional<int> systemDPI() override { return std::nullopt; }
  std::optional<Size> workArea() override { return std::nullopt; }
  std::string page() override {
    if (!pageFailure.empty()) throw base::Error(pageFailure);
    return "<html></html>";
  }
  std::unique_ptr<WindowLayer> createWindow(const WindowOptions&) override {
    if (!window) return nullptr;
    // Run owns just the forwarding wrapper. The FakeWindow behind it is shared, so a test can
    // still read what it recorded after Run has returned.
    return std::make_unique<ForwardingWindow>(window);
  }
  bool displayPresent() override { return display; }
  std::unique_ptr<Indicator> createIndicator() override { return nullptr; }
  void messageBox(const std::string& text) override { boxes.push_back(text); }

  bool tookOver = false;
  bool display = true;
  std::string pageFailure;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  bool listening = false;
  std::vector<std::string> boxes;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { env.Set("VELX_AGENT_SOCKET", dir / "a.sock"); }
  TempDir dir;
  ScopedEnv env;
  FakeDesktop desktop;
};

TEST_F(RunTest, FailuresBeforeTheLoopShowTheirBox) {
  struct Case {
    const char* label;
    std::function<void(FakeDesktop&)> arrange;
    int exit;
    std::vector<std::string> boxes;
  };
  for (const Case& c : {
           Case{"another instance took over", [](FakeDesktop& d) { d.tookOver = true; }, 0, {}},
           Case{"assembly", [](FakeDesktop& d) { d.pageFailure = "index.html is missing"; }, 1,
                {"Vellumix could not load its own pages: index.html is missing"}},
           Case{"no window", [](FakeDesktop& d) { d.window = nullptr; }, 1,
                {"Vellumix could not open its window: the WebKitGTK web view did not start. "
                 "Install the libwebkit2gtk-4.1-0 package and start Vellumix once more."}},
           Case{"no display",
                [](FakeDesktop& d) {
                  // A null window alone gives the advice to install WebKitGTK. The missing display
                  // turns the same failure into the no-display text, so this case needs both
                  // fields.
                  d.window = nullptr;
                  d.display = false;
                },
                1,
                {"Vellumix could not open its window: there is no display to show it on (no X "
                 "or Wayland display answers). Start it in a desktop session."}},
           Case{"bind", [](FakeDesktop& d) { d.window->bindFailure = "no channel"; }, 1,
                {"Vellumix could not set up its window: no channel"}},
       }) {
    SCOPED_TRACE(c.label);
    FakeDesktop d;
    c.arrange(d);
    EXPECT_EQ(winui::Run(Options{}, d), c.exit);
    EXPECT_EQ(d.boxes, c.boxes);
    // Two cases clear the window. In the others it exists, but the start must end before a page is
    // loaded into it.
    if (d.window) {
      EXPECT_EQ(d.window->navigated(), "");
    }
  }
  // Written by the cases whose window was null. The bind case runs after them, so this also needs
  // a later Run to keep what earlier ones logged.
  EXPECT_NE(base::ReadFile(dir / "app.log")
                .find(" the WebView2 window could not be created (data dir " + dir / "WebView2" + ")\n"),
            std::string::npos);
}

// With no icon to bring a hidden window back, Run has to show it by itself. Run occupies this
// thread, so a second one plays the page: it waits for the window, calls connect, waits for a
// script and only then quits, so that there is a connection for the end of Run to close.
TEST_F(RunTest, ATrayStartWithoutAnIconShowsTheWindowAndTheConnectionClosesAfterTheLoop) {
  velx::testing::FakeAgent agent;
  env.Set("VELX_AGENT_SOCKET", agent.Path());
  desktop.window->blockInRun = true;
  std::thread page([&] {
    // The page connects once the window shows, then quits.
    desktop.window->waitPresents(1);
    desktop.window->invoke(1, "connect", "[]");
    desktop.window->waitScripts(1);
    desktop.window->invoke(2, "quit", "[]");
  });
  EXPECT_EQ(winui::Run(Options{.Version = "", .Enroll = "", .Debug = false, .StartHidden = true},
                       desktop), 0);
  page.join();
  EXPECT_EQ(desktop.window->waitPresents(1), 1);
  EXPECT_EQ(desktop.window->navigated(), "<html></html>");
  EXPECT_TRUE(agent.WaitForClosed(1, 5s));
  EXPECT_FALSE(desktop.listening);
  EXPECT_NE(base::ReadFile(std::filesystem::path(agent.Path()).parent_path() / "app.log")
                .find(" window created (hidden at start: true)\n"),
            std::string::npos);
}

TEST(LinkHandler, WrittenOnceKeepingTheOtherDefaults) {
  TempDir dir;
  std::filesystem::path data = dir / "data", config = dir / "config";
  // The blank means the path has to be quoted in Exec, and the percent sign has to be doubled
  // there, since a single one starts a field code such as %u.
  std::filesystem::path program = dir / "my apps/100% vellumix";
  base::MkdirAll(config, 0700);
  base::WriteFileAtomic(config / "mimeapps.list",
                        "[Added Associations]\ntext/plain=editor.desktop;\n"
                        "[Default Applications]\nx-scheme-handler/vellumix=old.desktop\n"
                        "text/html=browser.desktop\n");
  WriteLinkHandler(program, data, config);
  std::filesystem::path entry = data / "applications/vellumix.desktop";
  std::string written = base::ReadFile(entry);
  EXPECT_EQ(written,
            "[Desktop Entry]\nType=Application\nName=Vellumix\nComment=URL:Vellumix\nExec=\"" +
                dir.path() + "/my apps/100%% vellumix\" %u\nTerminal=false\nNoDisplay=true\n"
                             "MimeType=x-scheme-handler/vellumix;\n");
  EXPECT_EQ(base::ReadFile(config / "mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n"
            "[Default Applications]\nx-scheme-handler/vellumix=vellumix.desktop\n"
            "text/html=browser.desktop\n");
  // An entry that names the program in other letter case is left as it is.
  std::string other = written;
  std::size_t exec = other.find("Exec=") + 5;
  for (std::size_t i = exec; other[i] != '\n'; ++i) {
    other[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(other[i])));
  }
  base::WriteFileAtomic(entry, other);
  // With this file gone, a second WriteLinkHandler that still wrote the defaults would show itself
  // by bringing it back.
  std::filesystem::remove(config / "mimeapps.list");
  WriteLinkHandler(program, data, config);
  EXPECT_EQ(base::ReadFile(entry), other);
  EXPECT_FALSE(std::filesystem::exists(config / "mimeapps.list"));

  // Two layers of escaping add up: quoting puts a backslash before a quote, dollar sign, backquote
  // or backslash, and the entry's string format then doubles each backslash. One backslash in the
  // path thus becomes two and then four, and a dollar sign ends up behind two.
  EXPECT_EQ(DesktopExec("/a \"b\"/$c\\d`e"), R"("/a \\"b\\"/\\$c\\\\d\\`e" %u)");
}

// A first instance run in this process over a fake window, for later starts to hand over to.
class HandOverTest : public ::testing::Test {
 protected:
  // Keeps the hand-over code of LinuxDesktop, which these tests are about, and replaces the calls
  // that need a display. The link handler is not replaced either, so SetUp has to point the XDG
  // folders away from the user's own.
  class firstDesktop : public LinuxDesktop {
   public:
    firstDesktop(std::shared_ptr<FakeWindow> w, Settings s)
        : LinuxDesktop(std::move(s)), m_w(std::move(w)) {}
    std::optional<int> systemDPI() override { return std::nullopt; }
    std::optional<Size> workArea() override { return std::nullopt; }
    std::string page() override { return "<html></html>"; }
    std::unique_ptr<WindowLayer> createWindow(const WindowOptions&) override {
      return std::make_unique<ForwardingWindow>(m_w);
    }
    std::unique_ptr<Indicator> createIndicator() override { return nullptr; }
    void messageBox(const std::string&) override {}

   private:
    std::shared_ptr<FakeWindow> m_w;
  };

  void SetUp() override {
    env.Set("VELX_AGENT_SOCKET", dir / "a.sock")
        .Set("XDG_DATA_HOME", dir / "data")
        .Set("XDG_CONFIG_HOME", dir / "config");
    window->blockInRun = true;
  }
  void startFirst() {
    first = std::thread([this] {
      firstDesktop d(window, Settings{});
      EXPECT_EQ(winui::Run(Options{}, d), 0);
    });
    // Polls up to 500 times 10 ms, about 5 seconds, because a second start made before the socket
    // exists could not reach this instance.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "handover.sock"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(window->waitPresents(1), 1);
  }
  void TearDown() override {
    // quit comes before join, because Run stays in its loop until then. A test that never called
    // startFirst has no thread to join.
    window->quit();
    if (first.joinable()) first.join();
  }
  velx::testing::ProgramResult second(std::vector<std::string> args) {
    velx::testing::ProgramOptions o;
    o.env = {{"VELX_AGENT_SOCKET", dir / "a.sock"}};
    o.timeLimit = 30s;
    return velx::testing::RunProgram(
        velx::testing::ProgramPath(velx::testing::Edition::kHosted, "vellumix"), args, o);
  }
  // The enroll.link events the page got.
  std::vector<std::string> links() {
    std::vector<std::string> out;
    for (const std::string& s : window->waitScripts(0)) {
      if (s.find("enroll.link") != std::string::npos) out.push_back(s);
    }
    return out;
  }

  TempDir dir;
  ScopedEnv env;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::thread first;
};

// Sends one hand-over frame as a later start would; the answer byte, or -1 when none came.
int sendFrame(const std::string& socket, const std::string& link) {
  platform::Fd fd = platform::UnixConnect(socket, 2000ms);
  // A frame is these four bytes, the link's length in four bytes with the highest first, and then
  // the link. For a 14-byte link the length bytes are 0, 0, 0 and 14.
  std::string frame = "VLMX";
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((link.size() >> shift) & 0xff);
  frame += link;
  // MSG_NOSIGNAL makes a write to a closed peer return an error; otherwise SIGPIPE would end the
  // test program.
  if (::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return -1;
  }
  char answer;
  return ::recv(fd.get(), &answer, 1, 0) == 1 ? answer : -1;
}

// One first instance serves the whole table, so presents and links are counted before each start
// and compared as differences. A link that cannot be used is dropped, yet the window still comes
// forward; only -tray without a link leaves it alone. The prefix has 11 characters, so the long
// link is 11 + 4086 = 4097 bytes.
TEST_F(HandOverTest, LaterStartsHandOverToTheFirst) {
  startFirst();
  const std::string link = "vellumix://enroll?code=VELLUMIX-ABCDEFGH";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int presents;  // more than before
    std::vector<std::string> links;
  };
  std::string event = R"(window.__velxEmit("enroll.link",{"link":")" + link + "\"})";
  for (const Case& c : {
           Case{"a link", {link}, 1, {event}},
           Case{"a tray start without a link changes nothing", {"-tray"}, 0, {}},
           Case{"a tray start with a link", {"-tray", link}, 1, {event}},
           Case{"no link brings the window forward", {}, 1, {}},
           Case{"4,097 bytes are not taken", {"vellumix://" + std::string(4097 - 11, 'a')}, 1, {}},
           Case{"invalid UTF-8", {"vellumix://\xff"}, 1, {}},
       }) {
    SCOPED_TRACE(c.label);
    int before = window->waitPresents(0, 0ms);
    std::size_t linksBefore = links().size();
    velx::testing::ProgramResult r = second(c.args);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(window->waitPresents(before + c.presents, 2s), before + c.presents);
    std::vector<std::string> got = links();
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(linksBefore), got.end()),
              c.links);
  }
  // What a program cannot pass in its arguments: blanks only, and a NUL.
  for (std::string frame : {std::string("  \t "), std::string("vellumix://a\0b", 14)}) {
    int before = window->waitPresents(0, 0ms);
    // The answer 1 means the hand-over was accepted, even though the link in it goes no further.
    // The length 14 given above keeps the NUL and the letter after it; without it the string would
    // end at the NUL.
    EXPECT_EQ(sendFrame(dir / "handover.sock", frame), 1);
    EXPECT_EQ(window->waitPresents(before + 1, 2s), before + 1);
  }
  EXPECT_EQ(links().size(), 2u);
}

TEST_F(HandOverTest, AnotherUserIsRefused) {
  if (auto why = velx::testing::AsOtherUser::Unavailable()) GTEST_SKIP() << *why;
  startFirst();
  // Opens the folder to everyone, so that its own mode cannot be what keeps the other user from
  // the socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string socket = dir / "handover.sock";
  velx::testing::AsOtherUser other([socket](const std::function<void()>&) {
    try {
      return sendFrame(socket, "vellumix://enroll?code=VELLUMIX-OTHERUSER") == 1 ? 1 : 0;
    } catch (...) {
      return 0;
    }
  });
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(links().size(), 0u);
  EXPECT_EQ(window->waitPresents(0, 0ms), 1);
}

TEST_F(HandOverTest, AFirstInstanceThatNeverListensLetsTheSecondRunInFull) {
  base::MkdirAll(dir.path(), 0700);
  // Holding the instance lock looks like a running first instance, while no socket exists to reach
  // it. O_CLOEXEC keeps the descriptor out of the program started next, and LOCK_NB makes a lock
  // that is already taken fail the test at once instead of blocking it.
  platform::Fd lock(::open((dir / InstanceLockName()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  velx::testing::ProgramResult r = second({"-tray"});
  // Run in full: with no display here it ends at the window.
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err,
            "Vellumix could not open its window: there is no display to show it on (no X or "
            "Wayland display answers). Start it in a desktop session.\n");
  EXPECT_NE(base::ReadFile(dir / "app.log").find("the WebView2 window could not be created (data dir " +
                                                  dir / "WebView2" + ")"),
            std::string::npos);
}

}  // namespace
}  // namespace velx::winui
