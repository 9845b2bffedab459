// The real window layer under a private X display: the assembled page in WebKit, answered by
// the app through the bridge.
#include "winui/window.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "winui/app.h"
#include "winui/assets.h"

// GTK, WebKit and fontconfig keep caches for the life of the process that the leak checker
// would report at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace velx::winui {
namespace {

using namespace std::chrono_literals;

// Answers `calls` overlapping calls only once all of them arrived, the last one first; each
// answer is the call's own parameters.
class ReverseCaller : public AgentCaller {
 public:
  explicit ReverseCaller(int calls) : m_calls(calls), m_turn(calls - 1) {}
  std::string call(std::string_view, std::string_view params, base::Duration) override {
    int n = static_cast<int>(base::JsonInt(base::ParseJSON(params), "n"));
    std::unique_lock lock(m_mu);
    ++m_arrived;
    m_changed.notify_all();
    if (!m_changed.wait_for(lock, 20s, [&] { return m_arrived == m_calls && m_turn == n; })) {
      throw base::Error("the calls did not all arrive");
    }
    --m_turn;
    m_changed.notify_all();
    return std::string(params);
  }

 private:
  const int m_calls;
  std::mutex m_mu;
  std::condition_variable m_changed;
  int m_arrived = 0;
  int m_turn;
};

// The page without the shell's script, which would draw and connect at once: these tests drive
// the bridge themselves.
std::string pageWithoutShell() {
  std::vector<PageFile> files(EmbeddedFiles().begin(), EmbeddedFiles().end());
  for (PageFile& f : files) {
    if (f.name == "main.js") f.text = "";
  }
  return page(files);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The browser keeps its own files (shader caches and the like) under the test's home.
    m_env.Set("HOME", m_home.path())
        .Set("XDG_CACHE_HOME", m_home / ".cache")
        .Set("XDG_DATA_HOME", m_home / ".local/share")
        .Set("XDG_CONFIG_HOME", m_home / ".config");
  }

  // One display for the whole process: GTK keeps its connection to the first one it opened.
  static void SetUpTestSuite() { s_display = new velx::testing::Xvfb(); }
  static void TearDownTestSuite() {
    delete s_display;
    s_display = nullptr;
  }

  std::filesystem::path dataDir() const { return m_home / "app/WebView2"; }

  // Shows the built page with `script` run after the page's own scripts, answers its calls
  // through an app over the real layer, and gives what the script reported through the host
  // call "test.report" (failing the test when nothing came within 60 s).
  base::Json runPage(bool debug, const std::string& script,
                     std::shared_ptr<AgentCaller> caller = nullptr) {
    std::unique_ptr<WindowLayer> layer = CreateWindowLayer(
        {.title = "Vellumix", .width = 900, .height = 640, .dataDir = dataDir(), .debug = debug});
    if (!layer) {
      ADD_FAILURE() << "no window could be made";
      return nullptr;
    }
    EXPECT_EQ(DeveloperExtrasEnabled(*layer), debug);
    std::shared_ptr<WindowLayer> window(std::move(layer));
    std::string report;
    {
      app a(Options{.Version = "9.8.7", .Enroll = ""}, window);
      a.setConnection(std::move(caller));
      window->bind([&](std::int64_t id, std::string name, std::string args) {
        if (name != "test.report") return a.invoke(id, std::move(name), std::move(args));
        report = std::move(args);
        window->quit();
      });
      std::string html = pageWithoutShell();
      html.insert(html.rfind("</body>"), "<script>\n" + script + "\n</script>\n");
      window->navigate(html);

      std::mutex mu;
      std::condition_variable stop;
      bool done = false;
      std::thread watchdog([&] {
        std::unique_lock lock(mu);
        if (!stop.wait_for(lock, 60s, [&] { return done; })) {
          window->dispatch([&] { window->quit(); });
        }
      });
      window->run();
      {
        std::lock_guard lock(mu);
        done = true;
      }
      stop.notify_all();
      watchdog.join();
    }  // the app waits for its calls, before the window goes on the window thread
    if (report.empty()) {
      ADD_FAILURE() << "the page reported nothing";
      return nullptr;
    }
    return base::ParseJSON(report);
  }

  velx::testing::TempDir m_home;
  velx::testing::ScopedEnv m_env;
  static velx::testing::Xvfb* s_display;
};

velx::testing::Xvfb* WindowTest::s_display = nullptr;

// Calls body (an async function's statements that fill r) and reports r, or the failure.
std::string reporting(const std::string& body) {
  return "(async function () {\n  var r = {};\n  try {\n" + body +
         "\n  } catch (e) { r.error = String(e && e.message || e); }\n"
         "  window.__velxInvoke(0, 'test.report', JSON.stringify(r));\n})();";
}

TEST_F(WindowTest, ThePageIsAnsweredThroughTheBridge) {
  constexpr int kCalls = 50;
  base::Json r = runPage(false, reporting(R"JS(
    var settles = {};
    var settle = window.__velxSettle;
    window.__velxSettle = function (id, ok, value) {
      settles[id] = (settles[id] || 0) + 1;
      return settle(id, ok, value);
    };
    r.version = await velx.version();
    r.info = await velx.info();
    var calls = [];
    for (var n = 0; n < 50; n++) calls.push(velx.rpc("echo", { n: n }, 30));
    r.echoes = (await Promise.all(calls)).map(function (v) { return v.n; });
    r.settles = settles;
    r.bridgeFirst = document.scripts[0].textContent.indexOf("window.velx") >= 0;
    r.backgrounds = ["light", "dark", "lucid"].map(function (scheme) {
      document.documentElement.className = scheme;
      return getComputedStyle(document.body).backgroundColor;
    });)JS"),
                         std::make_shared<ReverseCaller>(kCalls));
  ASSERT_TRUE(r.is_object());
  EXPECT_FALSE(r.contains("error")) << r["error"];
  EXPECT_EQ(r["version"], "9.8.7");
  EXPECT_EQ(r["info"]["version"], "9.8.7");
  EXPECT_EQ(r["info"]["os"], "linux");
  EXPECT_EQ(r["info"]["product"], "Vellumix");
  EXPECT_TRUE(r["bridgeFirst"].get<bool>());
  // WebKit reads the stylesheet's palettes as the test browser does.
  EXPECT_EQ(r["backgrounds"],
            (base::Json{"rgb(253, 246, 227)", "rgb(0, 43, 54)", "rgb(255, 255, 255)"}));
  ASSERT_EQ(r["echoes"].size(), static_cast<std::size_t>(kCalls));
  for (int n = 0; n < kCalls; ++n) EXPECT_EQ(r["echoes"][n], n);
  // version, info and the rpc calls: each settled once.
  ASSERT_EQ(r["settles"].size(), static_cast<std::size_t>(2 + kCalls));
  for (const auto& [id, count] : r["settles"].items()) EXPECT_EQ(count, 1) << "call " << id;
  EXPECT_TRUE(std::filesystem::is_directory(dataDir()));
}

TEST_F(WindowTest, LocalStorageIsKeptAndThePageStaysItsOwn) {
  // The window also stays on its page: a document from elsewhere would get the host function.
  base::Json first = runPage(true, reporting(R"JS(
    r.before = localStorage.getItem("vx-scheme");
    localStorage.setItem("vx-scheme", "amber");
    r.opened = window.open("https://elsewhere.invalid/") !== null;
    window.location.href = "https://elsewhere.invalid/";
    await new Promise(function (done) { setTimeout(done, 300); });
    r.location = window.location.href;)JS"));
  EXPECT_EQ(first, (base::Json{{"before", nullptr},
                               {"opened", false},
                               {"location", "https://app.vellumix.invalid/"}}));
  EXPECT_TRUE(std::filesystem::is_directory(dataDir()));

  base::Json second = runPage(false, reporting(R"JS(
    r.after = localStorage.getItem("vx-scheme");)JS"));
  EXPECT_EQ(second, (base::Json{{"after", "amber"}}));
}

}  // namespace
}  // namespace velx::winui
