#include "agent/core/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/core/agent.h"
#include "agentsock/socket_path.h"
#include "base/build_info.h"
#include "base/files.h"
#include "base/format.h"
#include "base/url.h"
#include "cli/simple_flags.h"
#include "edition/edition.h"
#include "paths/move.h"
#include "paths/paths.h"
#include "platform/constants.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/net.h"
#include "platform/self.h"

namespace velx::agent {
namespace {

using steady = std::chrono::steady_clock;

// The variable's value; empty when unset.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string envOr(const char* name, std::string fallback) {
  std::string v = env(name);
  return v.empty() ? std::move(fallback) : v;
}

// A file beside the program when it exists there.
std::optional<std::filesystem::path> besideSelf(const std::filesystem::path& name) {
  std::filesystem::path dir = platform::SelfDir();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path p = dir / name;
  if (!std::filesystem::exists(p, ec)) return std::nullopt;
  return p;
}

std::string defaultLimactl() {
  const std::string exe = std::string("limactl") + std::string(platform::kExeSuffix);
  if (auto p = besideSelf(std::filesystem::path("lima") / "bin" / exe)) return p->string();
  // The same folder name in both editions: the bundled tools are shared.
  return (platform::LocalAppDataDir(edition::AgentSocketDir()) / "Velx" / "lima" / "bin" / exe)
      .string();
}

std::string defaultVMYaml() {
  if (auto p = besideSelf("velx-vm-windows.yaml")) return p->string();
  return std::string(edition::HostedDownloadBase()) + "/dl/client/vm/velx-vm-windows.yaml";
}

std::string versionLine() { return base::Sprintf("velx-agent %s\n", base::BuildVersion()); }

// A context that ends at the first SIGINT or SIGTERM. The two signals are blocked in this thread
// and in every thread started after it, and read by a watcher of their own; letting go of the
// watch gives them back their default handling.
class SignalStop {
 public:
  SignalStop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &m_old);
    m_signals.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    m_wake.reset(::eventfd(0, EFD_CLOEXEC));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    m_ctx = ctx;
    m_watch = std::thread([sig = m_signals.get(), wake = m_wake.get(), cancel = cancel] {
      pollfd p[2] = {{sig, POLLIN, 0}, {wake, POLLIN, 0}};
      for (;;) {
        if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
        if (p[0].revents & POLLIN) cancel();
        return;
      }
    });
  }

  ~SignalStop() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake.get(), &one, sizeof one);
    m_watch.join();
    ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }

  const base::Context& ctx() const { return m_ctx; }

 private:
  sigset_t m_old{};
  platform::Fd m_signals;
  platform::Fd m_wake;
  base::Context m_ctx;
  std::thread m_watch;
};

struct FlagValues {
  std::string api, caCert, limactl, helper, vmYaml, setEngineDir;
  bool stopSafely = false, endPrograms = false, forwardPorts = false, version = false;
};

// Defines the flags with their defaults and reads them; the exit code when the program ends here.
std::optional<int> parseFlags(const std::vector<std::string>& args, FlagValues& v,
                              bool& engineDirGiven) {
  cli::SimpleFlags flags("velx-agent");
  flags.String(
      &v.api, "api",
      envOr("VELX_API_BASE", edition::SelfHosted() ? "" : std::string(edition::HostedAPIBase())),
      "control plane base URL");
  flags.String(&v.caCert, "ca-cert", env("VELX_CA_CERT"), "PEM file with a self-hosted Velx's CA");
  flags.String(&v.limactl, "limactl", envOr("VELLUMIX_LIMACTL", defaultLimactl()),
               "the bundled limactl");
  flags.String(&v.helper, "helper", env("VELLUMIX_HELPER"), "the root mount helper (Linux)");
  flags.String(&v.vmYaml, "vm-yaml", envOr("VELX_VM_YAML_URL", defaultVMYaml()),
               "the Velx VM definition");
  flags.Bool(&v.stopSafely, "stop-safely", false,
             "stop every appliance patiently and the VM, then exit (the unit's ExecStop)");
  flags.Bool(&v.endPrograms, "end-programs", false,
             "Windows, with --stop-safely: then end the app and the resident agent of this user "
             "(the installer, before it removes the files)");
  flags.Bool(&v.forwardPorts, "forward-ports", false,
             "Windows: give every port the VM's appliances publish its forward, then exit");
  flags.Bool(&v.version, "version", false, "print the version");
  flags.String(&v.setEngineDir, "set-engine-dir", "",
               "record the engine folder (Lima's home) for this user and exit; \"default\" "
               "returns to ~/.lima (the Windows installer's choice)");
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (auto code = flags.Parse(rest, std::cerr)) return code;
  engineDirGiven = flags.Changed("set-engine-dir");
  return std::nullopt;
}

int setEngineDir(const std::string& value) {
  const std::string dir = paths::CleanEngineDir(value);
  if (!dir.empty() && !std::filesystem::path(dir).is_absolute()) {
    std::cerr << "velx-agent: --set-engine-dir wants an absolute folder path\n";
    return 2;
  }
  try {
    paths::SetEngineDir(dir);
  } catch (const std::exception& e) {
    std::cerr << "velx-agent: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int stopSafely(Agent& a, const base::Context& ctx, bool endPrograms) {
  bool failed = false;
  try {
    a.engine->vmStop(ctx, true, false);
  } catch (const std::exception& e) {
    a.log.Printf("stop-safely: %s", e.what());
    failed = true;
  }
  // The installer removes the files next, so the programs are ended even after a failed stop.
  if (endPrograms) {
    a.log.Printf("ended %d Vellumix program(s) for the installer", a.ender->EndPrograms(ctx));
    if (int n = a.ender->EndEnginePrograms(ctx); n > 0) {
      a.log.Printf(
          "the engine had not stopped by itself: ended %d of its program(s) for the "
          "installer",
          n);
    }
  }
  return failed ? 1 : 0;
}

// Ends the resident agent at once: request and background tasks still running are not waited
// for, and must not meet the program's objects being destroyed under them.
[[noreturn]] void exitNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

bool AnotherAnswers(const std::filesystem::path& path, const Settings& settings,
                    const Logger& log) {
  platform::Fd fd;
  try {
    fd = platform::UnixConnect(path, settings.probeDialTimeout);
  } catch (const std::exception&) {
    return false;
  }
  if (!platform::PeerIsThisUser(fd.get())) {
    std::optional<uid_t> uid = platform::PeerUID(fd.get());
    log.Printf("%s is served by %s, not by an agent of this user", path.string(),
               uid ? base::Sprintf("user %d", *uid) : std::string("an unknown user"));
    return false;
  }
  const auto deadline = steady::now() + settings.probeTimeout;
  auto waitFor = [&](short events) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
      if (left.count() <= 0) return false;
      pollfd p{fd.get(), events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  };
  std::string_view request =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"agent.version\",\"params\":{}}\n";
  while (!request.empty()) {
    if (!waitFor(POLLOUT)) return false;
    ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string line;
  char buf[4096];
  for (;;) {
    if (!waitFor(POLLIN)) return false;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      break;
    }
  }
  try {
    const base::Json answer = base::ParseJSON(line);
    return answer.is_object() && answer.contains("result") && !answer.contains("error");
  } catch (const std::exception&) {
    return false;
  }
}

std::filesystem::path startLockPath(const std::filesystem::path& socket) {
  return socket.string() + ".lock";
}

int Main(const std::vector<std::string>& args) {
  // Before any flag is read, so that --version works with flags this build does not know.
  if (args.size() > 1 && args[1] == "--version") {
    std::cout << versionLine() << std::flush;
    return 0;
  }
  FlagValues f;
  bool engineDirGiven = false;
  if (auto code = parseFlags(args, f, engineDirGiven)) return *code;
  if (f.version) {
    std::cout << versionLine() << std::flush;
    return 0;
  }
  if (engineDirGiven) return setEngineDir(f.setEngineDir);
  // The control plane's address, from --api or VELX_API_BASE, is checked as the command line
  // checks its own: a user part would carry a password into every error and report.
  if (!f.api.empty()) {
    std::optional<std::string> address = base::ServiceAddress(f.api);
    if (!address) {
      std::cerr << "velx-agent: " << base::NotAServiceAddress("--api", f.api) << "\n";
      return 2;
    }
    f.api = *address;
  }

  // Replies and events go out with MSG_NOSIGNAL; a closed standard error must not end us either.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread starts, so that every thread leaves the stop signals to the watch.
  auto stop = std::make_unique<SignalStop>();

  Logger log = NewAgentLogger();
  // Before anything in them is read: a folder others can write is made private, one another
  // user owns ends the start.
  try {
    for (const std::filesystem::path& dir : {paths::ConfigDir(), paths::DataDir()}) {
      base::CheckKeptFolder(dir, false, [&log](std::string_view line) { log.Print(line); });
    }
  } catch (const std::exception& e) {
    log.Print(e.what());
    return 1;
  }
  paths::RemoveLeftEngineCopy();
  std::shared_ptr<KeyringStore> store = NewKeyringStore();
  store->Log = [log](std::string_view line) { log.Print(line); };
  Options opts;
  opts.APIBase = f.api;
  opts.CACert = f.caCert;
  opts.Insecure = false;
  opts.UserAgent = std::string("velx-agent/") + std::string(base::BuildVersion());
  opts.Limactl = f.limactl;
  opts.Helper = f.helper;
  opts.VMYaml = f.vmYaml;
  std::unique_ptr<Agent> a;
  try {
    a = New(store, log, opts);
  } catch (const std::exception& e) {
    log.Print(e.what());
    return 1;
  }
  try {
    a->Restore();
  } catch (const std::exception& e) {
    log.Printf("no saved token: %s", e.what());
  }

  const base::Context& ctx = stop->ctx();
  if (f.stopSafely) return stopSafely(*a, ctx, f.endPrograms);
  if (f.forwardPorts) {
    try {
      a->engine->ForwardPorts(ctx);
    } catch (const std::exception& e) {
      log.Printf("forward-ports: %s", e.what());
      return 1;
    }
    return 0;
  }

  const std::filesystem::path socket = agentsock::SocketPath();
  std::optional<Listener> listener;
  try {
    // Agents started at once take turns from the probe through listening, so the one that
    // listens last never removes the socket of one that already serves.
    base::MkdirAll(socket.parent_path().empty() ? "." : socket.parent_path(), 0700);
    platform::FileLock turn(startLockPath(socket), a->settings.startLockTimeout);
    if (AnotherAnswers(socket, a->settings, log)) {
      log.Printf("another Vellumix agent answers on %s; this one exits", socket.string());
      return 0;
    }
    listener.emplace(Server::Listen(socket));
  } catch (const std::exception& e) {
    log.Print(e.what());
    exitNow(1);
  }
  std::thread([&a, ctx] {
    try {
      a->background->Background(ctx);
    } catch (const std::exception& e) {
      a->log.Printf("background: %s", e.what());
    } catch (...) {
      a->log.Print("background: unknown failure");
    }
  }).detach();
  try {
    a->Serve(ctx, std::move(*listener));
  } catch (const std::exception& e) {
    log.Print(e.what());
    exitNow(1);
  }
  // A report being made or sent when the stop came gets a little time to go out.
  a->reports->Wait(a->settings.reportWait);
  exitNow(0);
}

}  // namespace velx::agent
