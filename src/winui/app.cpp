/*
 * Carries calls from the page to the host and their answers back. A call arrives on the window
 * thread, moves to a detached thread that splits its arguments and looks its name up in a table,
 * and is answered by a script queued for the window thread. Arguments and answers travel as raw
 * JSON text, so each handler must return valid JSON, "null" when it has nothing to say. The
 * connection and the tray state are atomic shared pointers, as tasks run side by side. A count of
 * running tasks keeps the object alive until the last one has ended.
 */
#include "winui/app.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "agentsock/socket_path.h"
#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "platform/constants.h"
#include "platform/host.h"
#include "platform/net.h"

namespace velx::winui {
namespace {

using std::chrono::seconds;

constexpr seconds kDefaultRPCLimit(60);

const base::JsonWriteOptions kMarshal{.escapeHTML = true};

// Parses the whole text only to learn whether it can stand in a script as written; the parsed
// value is dropped.
bool validJSON(std::string_view text) {
  if (text.empty()) return false;
  try {
    base::ParseJSON(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The time limit of an rpc call: the third argument when it is a JSON number above 0, else 60 s.
base::Duration rpcLimit(const std::vector<std::string>& args) {
  if (args.size() < 3) return kDefaultRPCLimit;
  double secs = 0;
  try {
    base::Json v = base::ParseJSON(args[2]);
    if (!v.is_number()) return kDefaultRPCLimit;
    secs = v.get<double>();
  } catch (const std::exception&) {
    return kDefaultRPCLimit;
  }
  // Written as a negation so that a NaN would also fall back to the default, along with zero and
  // negative numbers.
  if (!(secs > 0)) return kDefaultRPCLimit;
  // A limit beyond what a duration holds waits as long as one can.
  double nanos = std::trunc(secs * 1e9);
  // The test is >= because the maximum of a 64-bit count rounds up to 2^63 as a double, which the
  // cast below could not represent. A limit of 2.5 passes it and becomes 2500000000.
  if (nanos >= static_cast<double>(std::numeric_limits<base::Duration::rep>::max())) {
    return base::Duration::max();
  }
  return base::Duration(static_cast<base::Duration::rep>(nanos));
}

std::string refusalJSON(const agentError& e) {
  base::OrderedJson obj = {{"code", e.code}, {"message", e.what()}};
  if (e.status != 0) obj["status"] = e.status;
  if (e.data) obj["data"] = *e.data;
  return base::WriteJSON(obj, kMarshal);
}

}  // namespace

// The default launcher reads m_settings, which works because m_settings is declared before
// m_launcher and members are initialised in declaration order.
app::app(Options options, std::shared_ptr<WindowLayer> window, Settings settings,
         std::shared_ptr<Launcher> launcher)
    : m_opts(std::move(options)),
      m_window(std::move(window)),
      m_settings(std::move(settings)),
      m_launcher(launcher ? std::move(launcher) : SystemLauncher(m_settings.busLimit)) {}

app::~app() {
  // Cancelling and closing come before the wait, since tasks may be blocked on either; waiting
  // first could last as long as their own time limits.
  m_life.cancel();
  // The connection's reader reports to this object: it ends before the object does.
  closeConnection();
  std::unique_lock lock(m_tasksMu);
  m_idle.wait(lock, [this] { return m_running == 0; });
}

void app::runTask(std::function<void()> fn) {
  {
    std::lock_guard lock(m_tasksMu);
    // Counted before the thread starts, so the destructor cannot see 0 while a task is about to
    // run. If the thread cannot be created, the catch below takes the count back.
    ++m_running;
  }
  try {
    std::thread([this, fn = std::move(fn)] {
      fn();
      taskEnded();
    }).detach();
  } catch (...) {
    taskEnded();
    throw;
  }
}

void app::taskEnded() {
  // The last touch of this object: the destructor may run as soon as the lock is released.
  std::lock_guard lock(m_tasksMu);
  --m_running;
  m_idle.notify_all();
}

void app::invoke(std::int64_t id, std::string name, std::string argsJSON) {
  try {
    // The task owns its copies of the strings, as this function returns before they are read.
    runTask([this, id, name = std::move(name), argsJSON = std::move(argsJSON)] {
      runCall(id, name, argsJSON);
    });
  } catch (const std::exception&) {
    // No task could be started: the call is answered from here, so it still settles.
    settle(id, "", std::current_exception());
  }
}

void app::runCall(std::int64_t id, const std::string& name, const std::string& argsJSON) {
  // A failing call only rejects the page's promise; nothing may leave the task.
  try {
    std::optional<std::vector<std::string>> args = rawArray(argsJSON);
    if (!args) {
      settle(id, "", std::make_exception_ptr(base::Error("bad arguments")));
    } else {
      std::string answer;
      std::exception_ptr error;
      // The inner try covers only the handler, so its failure becomes the answer. A failure inside
      // settle goes to the outer catch instead and does not lead to a second answer; leaving the
      // thread, it would end the process.
      try {
        answer = handle(name, *args);
      } catch (...) {
        error = std::current_exception();
      }
      settle(id, answer, error);
    }
  } catch (...) {
  }
}

std::string app::handle(std::string_view name, const std::vector<std::string>& args) {
  using Args = std::vector<std::string>;
  using Handler = std::string (*)(app&, const Args&);
  static constexpr std::string_view kNull = "null";
  // The size must match the number of entries: a larger one would leave a slot with an empty name
  // and a null handler, which a call with an empty name would then reach. The lambdas capture
  // nothing, so they convert to plain function pointers and get the app as an argument.
  static constexpr std::array<std::pair<std::string_view, Handler>, 15> kCalls = {{
      {"rpc", [](app& a, const Args& list) { return a.rpc(list); }},
      {"connect", [](app& a, const Args&) { return a.connect(); }},
      {"openPath",
       [](app& a, const Args& list) {
         openFolder(a.launcher(), argString(list, 0));
         return std::string(kNull);
       }},
      {"revealPath",
       [](app& a, const Args& list) {
         revealInExplorer(a.launcher(), argString(list, 0));
         return std::string(kNull);
       }},
      {"openURL",
       [](app& a, const Args& list) {
         openURL(a.launcher(), argString(list, 0));
         return std::string(kNull);
       }},
      {"copy",
       [](app& a, const Args& list) {
         copyText(a.window(), argString(list, 0), a.m_settings.clipboardWait);
         return std::string(kNull);
       }},
      {"version", [](app& a, const Args&) { return jsString(a.m_opts.Version); }},
      {"info", [](app& a, const Args&) { return a.info(); }},
      {"keyInfo", [](app&, const Args& list) { return keyInfo(argString(list, 0)); }},
      {"copyKey",
       [](app& a, const Args& list) {
         copyKey(a.window(), argString(list, 0), a.m_settings.clipboardWait);
         return std::string(kNull);
       }},
      {"lanAddress",
       [](app&, const Args&) { return jsString(lanAddress(platform::InterfaceAddresses)); }},
      {"pickFolder",
       [](app& a, const Args&) {
         // This is the context the destructor cancels before it waits for the tasks, so a pending
         // choice can learn that the app is ending.
         return jsString(pickFolder(a.m_life.ctx, a.launcher(), a.m_settings.pickFolderLimit));
       }},
      {"trayState", [](app& a, const Args& list) { return a.setTrayState(list); }},
      {"runInstaller",
       [](app& a, const Args& list) {
         runInstaller(a.launcher(), argString(list, 0));
         return std::string(kNull);
       }},
      {"quit", [](app& a, const Args&) { return a.quit(); }},
  }};
  for (const auto& [callName, handler] : kCalls) {
    if (callName == name) return handler(*this, args);
  }
  throw base::Errorf("unknown bridge call %s", name);
}

std::string app::rpc(const std::vector<std::string>& args) {
  std::string method = argString(args, 0);
  if (method.empty()) throw base::Error("rpc needs a method");
  // Passed on as the page wrote it, without decoding: the arguments "status", {"a":1} and 5 call
  // status with {"a":1} and a limit of 5 seconds.
  std::string params = args.size() >= 2 ? args[1] : std::string();
  base::Duration limit = rpcLimit(args);
  // The local shared pointer keeps the connection alive through the call, even if setConnection
  // replaces it meanwhile.
  std::shared_ptr<AgentCaller> cli = connection();
  if (!cli) throw base::Error("the Vellumix background service is not connected");
  return cli->call(method, params, limit);
}

void app::closeConnection() {
  if (std::shared_ptr<AgentCaller> cli = connection()) cli->close();
}

std::string app::info() const {
  std::string hostname;
  try {
    // A host without a readable name still gets its info: the field is then "".
    hostname = platform::Hostname();
  } catch (const std::exception&) {
  }
  return mustJSON({{"version", m_opts.Version},
                   {"product", edition::ProductName()},
                   {"self_hosted", edition::SelfHosted()},
                   {"hostname", hostname},
                   {"socket", agentsock::SocketPath().string()},
                   {"enroll", m_opts.Enroll},
                   {"os", platform::PlatformOS()},
                   {"key_dir", edition::ConfigDirName()},
                   {"command", edition::CommandName()}});
}

std::string app::setTrayState(const std::vector<std::string>& args) {
  if (args.empty()) throw base::Error("trayState needs the state");
  // Decoding comes first, so if it throws, the previous state stays. The store precedes
  // stateChanged so that the tray finds the new state; readers holding the old one keep it, as a
  // state is replaced whole and not modified.
  m_trayState.store(std::make_shared<const TrayState>(decodeTrayState(args[0])));
  if (m_tray) m_tray->stateChanged();
  return "null";
}

std::string app::quit() {
  WindowLayer* w = m_window.get();
  tray* t = m_tray.get();
  // Handlers run on a task, so the quitting itself is handed to the window thread. Without a tray,
  // the window is told directly.
  w->dispatch([w, t] { t ? t->quit() : w->quit(); });
  return "null";
}

void app::settle(std::int64_t id, std::string_view value, const std::exception_ptr& error) {
  std::string script;
  if (error) {
    const agentError* refusal = base::As<agentError>(error);
    std::string answer = refusal ? refusalJSON(*refusal) : jsString(base::Message(error));
    // For call 7 failing with "rpc needs a method" the script is window.__velxSettle(7,false,"rpc
    // needs a method"); a refusal puts its object in place of the string.
    script = base::Sprintf("window.__velxSettle(%d,false,%s)", id, answer);
  } else if (!validJSON(value)) {
    // The value goes into the script verbatim, so unreadable text would break the script and leave
    // the page's promise pending. It becomes a rejection instead.
    script = base::Sprintf("window.__velxSettle(%d,false,%s)", id,
                           jsString("the agent's answer was not readable"));
  } else {
    script = base::Sprintf("window.__velxSettle(%d,true,%s)", id, value);
  }
  WindowLayer* w = m_window.get();
  w->dispatch([w, script = std::move(script)] { w->evaluate(script); });
}

void app::emit(std::string_view name, std::string_view payload) {
  std::string script = base::Join(
      {"window.__velxEmit(", jsString(name), ",", validJSON(payload) ? payload : "null", ")"}, "");
  WindowLayer* w = m_window.get();
  w->dispatch([w, script = std::move(script)] { w->evaluate(script); });
}

std::string argString(const std::vector<std::string>& args, std::size_t i) {
  if (i >= args.size()) return "";
  try {
    base::Json v = base::ParseJSON(args[i]);
    return v.is_string() ? v.get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

std::string jsString(std::string_view text) {
  return base::WriteJSON(base::Json(std::string(text)), kMarshal);
}

std::string mustJSON(const base::OrderedJson& value) {
  try {
    return base::WriteJSON(value, kMarshal);
  } catch (const std::exception&) {
    return "null";
  }
}

// Validates with the parser, then scans the text itself, so that elements keep their exact
// spelling. For [ "a,b", {"x":[1,2]} ,3] the results are "a,b" with its quotes, {"x":[1,2]} and 3.
// The scan can assume closed strings and balanced brackets only because the parser accepted the
// text.
std::optional<std::vector<std::string>> rawArray(std::string_view text) {
  try {
    if (!base::ParseJSON(text).is_array()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The text is a valid array: split it at the commas outside strings and nested values.
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::string> out;
  std::size_t pos = text.find('[') + 1;
  std::size_t start = pos;
  int depth = 0;
  bool inString = false;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++pos;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      std::size_t b = start, e = pos;
      while (b < e && isBlank(text[b])) ++b;
      while (e > b && isBlank(text[e - 1])) --e;
      // In a valid array only an empty one leaves an empty piece, so [] and [ ] give no elements.
      if (e > b) out.emplace_back(text.substr(b, e - b));
      if (c == ']') break;
      start = pos + 1;
    }
  }
  return out;
}

}  // namespace velx::winui
