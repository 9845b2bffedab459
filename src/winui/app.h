// The desktop app's host side of the page bridge: every page call arrives through invoke, runs
// on a task of its own and is answered by a script evaluated in the page; events reach the page
// the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "winui/agent_caller.h"
#include "winui/hostactions.h"
#include "winui/settings.h"
#include "winui/tray.h"
#include "winui/tray_state.h"
#include "winui/window.h"

namespace velx::winui {

// The start's settings.
struct Options {
  std::string Version;  // the build's version
  std::string Enroll;   // an enrolment code or link given at start; "" when none
  bool Debug = false;   // the browser's developer tools and default context menus
  bool StartHidden = false;
};

// The one application object of a start.
class app {
 public:
  // launcher null: the system's (SystemLauncher).
  app(Options options, std::shared_ptr<WindowLayer> window, Settings settings = {},
      std::shared_ptr<Launcher> launcher = nullptr);
  // Waits for the calls still running (a connect waiting for the agent gives up at once); their
  // answers are dropped once the window's loop ended.
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // The host function's body, on the window thread: starts a task that decodes argsJSON (a
  // JSON array), runs handle and settles the call, and returns at once.
  void invoke(std::int64_t id, std::string name, std::string argsJSON);

  // Runs the call name with its arguments (each as raw JSON text). Gives the answer as JSON
  // text; throws the failure, whose sentence (or agentError) the page receives.
  std::string handle(std::string_view name, const std::vector<std::string>& args);

  // Answers call id in the page: with error when it is set, else with value (JSON text, which
  // must be valid JSON to reach the page). The script is queued for the window thread.
  void settle(std::int64_t id, std::string_view value, const std::exception_ptr& error = nullptr);

  // Sends the page the event name; payload is raw JSON, null when empty or not valid JSON.
  void emit(std::string_view name, std::string_view payload);

  // The agent connection rpc uses; null while there is none.
  std::shared_ptr<AgentCaller> connection() const { return m_cli.load(); }
  void setConnection(std::shared_ptr<AgentCaller> cli) { m_cli.store(std::move(cli)); }

  // The notification-area state the page last sent; null until it sends one.
  std::shared_ptr<const TrayState> trayState() const { return m_trayState.load(); }

  // Closes the agent connection, if any; its waiting calls fail. The agent keeps running.
  void closeConnection();

  const Options& options() const { return m_opts; }
  WindowLayer& window() { return *m_window; }
  Launcher& launcher() { return *m_launcher; }

  // The notification-area side, made by Run once the window exists (window thread); quit and
  // trayState go through it from then on. It lives as long as the app.
  void setTray(std::unique_ptr<tray> t) { m_tray = std::move(t); }
  tray* notificationArea() { return m_tray.get(); }

  // Runs fn on a task of its own, which the destructor waits for. fn must not throw.
  void runTask(std::function<void()> fn);

 private:
  std::string rpc(const std::vector<std::string>& args);
  std::string connect();
  std::string info() const;
  std::string setTrayState(const std::vector<std::string>& args);
  std::string quit();
  void runCall(std::int64_t id, const std::string& name, const std::string& argsJSON);
  void taskEnded();

  const Options m_opts;
  std::shared_ptr<WindowLayer> m_window;
  const Settings m_settings;
  std::shared_ptr<Launcher> m_launcher;
  base::CancelContext m_life = base::WithCancel(base::Context::Background());  // ends with the app
  std::mutex m_connMu;  // makes connecting one at a time
  std::atomic<std::shared_ptr<AgentCaller>> m_cli;
  std::atomic<std::shared_ptr<const TrayState>> m_trayState;

  // Guards m_running, the number of call tasks that have not ended; the destructor waits on
  // m_idle until it is 0.
  std::mutex m_tasksMu;
  std::condition_variable m_idle;
  std::size_t m_running = 0;

  // Set before the page can call, gone after the tasks ended (it is destroyed first).
  std::unique_ptr<tray> m_tray;
};

// Writes one line, "<local date and time> <message>", into app.log in the app folder (the
// agent's socket folder), making the folder (0700) and the file (0600); failures drop the line.
void applog(std::string_view message);

// The i-th argument as text: "" when there is no such argument or it is not a JSON string.
std::string argString(const std::vector<std::string>& args, std::size_t i);
// text as a JSON string literal.
std::string jsString(std::string_view text);
// value as JSON text; "null" when it cannot be encoded.
std::string mustJSON(const base::OrderedJson& value);

// The elements of a JSON array as raw JSON texts, exactly as written; nullopt when text is not
// a JSON array.
std::optional<std::vector<std::string>> rawArray(std::string_view text);

}  // namespace velx::winui
