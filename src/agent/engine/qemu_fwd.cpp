// Port forwards through QEMU: the rules, the monitor exchange, the forwarding pass and the VM
// definition's port rules.
#include "agent/engine/qemu_fwd.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <system_error>

#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "agent/engine/engine.h"
#include "agent/server/rpc.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "platform/fd.h"
#include "platform/net.h"
#include "platform/stream.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// The SMB and iSCSI host ranges, forwarded to the same port in the engine; tested before NFS.
constexpr std::array<std::pair<int, int>, 2> kSameRanges = {{{1445, 1544}, {3260, 3359}}};
// The NFS host ports: one loopback address per offset.
constexpr int kNFSFirst = 2049;
constexpr int kNFSOffsets = 100;

// A line of QMP longer than this is no answer of QEMU's: the exchange fails on it.
constexpr std::size_t kQMPLineLimit = 1 << 20;

// What keeps Lima's forwarder off the SMB and iSCSI ranges.
constexpr std::string_view kIgnoreBlock =
    "- guestIP: \"0.0.0.0\"\n"
    "  guestPortRange: [1445, 1544]\n"
    "  ignore: true\n"
    "- guestIP: \"0.0.0.0\"\n"
    "  guestPortRange: [3260, 3359]\n"
    "  ignore: true\n";

// A VM definition is a few kilobytes; a bigger file is left alone.
constexpr std::size_t kLimaYamlLimit = 1 << 20;

constexpr std::string_view kNFSDevice = "\\Device\\MRxNfs\\;";

// A whole decimal number that fits an int; nullopt for any other text.
std::optional<int> decimal(std::string_view text) {
  int v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v);
  // Text left over after the number, as in "1445x", and a value too big for an int both give
  // nullopt.
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return v;
}

std::string withoutCR(std::string_view text) { return base::ReplaceAll(text, "\r", ""); }

// One QMP connection under one deadline; every failure is thrown.
class QmpConnection {
 public:
  // Members are set up in the order they are declared: the exchange's time starts only once the
  // connection stands. m_stop comes after m_fd, so it is destroyed first, while the descriptor
  // number its callback holds still belongs to this socket. The context is kept by reference and
  // must outlive the connection.
  QmpConnection(const base::Context& ctx, const fs::path& socket, const Settings& settings)
      : m_ctx(ctx),
        m_fd(connect(ctx, socket, settings.qmpConnect)),
        m_deadline(deadline(ctx, settings.qmpExchange)),
        // A stop ends every wait on the connection at once.
        m_stop(ctx.OnCancel([fd = m_fd.get()] { ::shutdown(fd, SHUT_RDWR); })),
        m_reader(m_fd.get(), kQMPLineLimit, "read unix " + socket.string()),
        m_writeWhat("write unix " + socket.string()) {}

  // The greeting: read, not examined.
  void greeting() { line(); }

  // Sends the message and answers the answer object.
  base::Json exchange(const base::OrderedJson& message) {
    // One request is under way at a time, so the next object that is no event must be its answer.
    // Sending a second message before reading would break that pairing.
    platform::SendAll(m_fd.get(), base::WriteJSON(message) + "\n", m_deadline, m_writeWhat);
    for (;;) {
      const std::string text = line();
      base::Json answer;
      try {
        answer = base::ParseJSON(text);
      } catch (const base::Error&) {
        continue;  // not JSON: noise between the answers
      }
      // QEMU may send events at any moment, also between a command and its answer. The skipping
      // cannot go on forever, as all reads share m_deadline.
      if (!answer.is_object() || answer.contains("event")) continue;
      if (answer.contains("error")) {
        throw localError("QEMU: " + outsideText(base::ToText(answer["error"])));
      }
      return answer;
    }
  }

 private:
  static platform::Fd connect(const base::Context& ctx, const fs::path& socket,
                              std::chrono::milliseconds limit) {
    ctx.Check();
    // Rounded up, and at least 1 ms below, so that a remainder of 0.4 ms does not become a limit
    // of zero.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining());
    return platform::UnixConnect(socket,
                                 std::max(std::min(limit, left), std::chrono::milliseconds(1)));
  }

  static platform::Deadline deadline(const base::Context& ctx, std::chrono::milliseconds limit) {
    // The earlier of the two deadlines counts, so the caller's time is never exceeded by the
    // exchange's own limit.
    platform::Deadline d = steady::now() + limit;
    if (auto parent = ctx.Deadline()) d = std::min(d, *parent);
    return d;
  }

  std::string line() {
    platform::LineRead r = m_reader.Next(m_deadline);
    if (r.end == platform::LineEnd::kNewline) return std::move(r.text);
    // A stop shuts the socket down, which reads like a closed connection. Asking the context first
    // reports the stop as such and not as QEMU closing its monitor.
    m_ctx.Check();
    if (r.end == platform::LineEnd::kTooLong) {
      throw localError(
          base::Sprintf("QEMU: a line of its monitor is longer than %d bytes", kQMPLineLimit));
    }
    throw localError("QEMU closed its monitor connection");
  }

  const base::Context& m_ctx;
  platform::Fd m_fd;
  platform::Deadline m_deadline;
  base::CancelRegistration m_stop;
  platform::LineReader m_reader;
  std::string m_writeWhat;
};

}  // namespace

// Must keep the form that parseHostForwards builds, since forwardThese compares the two as texts.
std::string hostFwd::key() const { return IP + ":" + std::to_string(Port); }

std::vector<hostFwd> nfsForwards(int n) {
  const std::string ip = "127.20.49." + std::to_string(n + 1);
  return {{ip, 111, 111 + n}, {ip, 2049, 2049 + n}, {ip, 20048, 20048 + n}};
}

std::vector<hostFwd> forwardsFor(const std::vector<int>& ports) {
  std::vector<hostFwd> out;
  for (int p : ports) {
    const bool same = std::any_of(kSameRanges.begin(), kSameRanges.end(),
                                  [p](const auto& r) { return p >= r.first && p <= r.second; });
    if (same) {
      out.push_back({"127.0.0.1", p, p});
      continue;
    }
    if (p >= kNFSFirst && p < kNFSFirst + kNFSOffsets) {
      for (hostFwd& f : nfsForwards(p - kNFSFirst)) out.push_back(std::move(f));
    }
  }
  return out;
}

std::set<std::string> parseHostForwards(std::string_view usernet) {
  // Takes the listening address and port that follow the descriptor column. The guest's side is
  // not read, so a forward counts as present even if it leads to another guest port.
  static const RE2 row(R"(^\s*TCP\[HOST_FORWARD\]\s+\S+\s+(\S+)\s+(\d+)\s)");
  std::set<std::string> keys;
  for (const std::string& line : base::Split(withoutCR(usernet), "\n")) {
    std::string ip, port;
    if (RE2::PartialMatch(line, row, &ip, &port)) keys.insert(ip + ":" + port);
  }
  return keys;
}

// Answers gathered before a failure are kept beside the error, so entry i still belongs to command
// i; forwardThese uses this to tell which forwards were added.
QmpAnswers qmpMonitor(const base::Context& ctx, const fs::path& socket,
                      const std::vector<std::string>& commands, const Settings& settings) {
  QmpAnswers got;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(socket, ec))) {
    got.error = std::make_exception_ptr(localError("the Velx VM is not running"));
    return got;
  }
  try {
    QmpConnection qmp(ctx, socket, settings);
    qmp.greeting();
    // QEMU refuses other commands on a new connection until the capabilities are negotiated.
    qmp.exchange({{"execute", "qmp_capabilities"}});
    for (const std::string& command : commands) {
      const base::Json answer = qmp.exchange(
          {{"execute", "human-monitor-command"}, {"arguments", {{"command-line", command}}}});
      const auto ret = answer.find("return");
      got.answers.emplace_back(
          base::TrimSpace(ret == answer.end() ? std::string() : base::JsonText(*ret)));
    }
  } catch (const std::exception&) {
    // When the context has ended its own error is returned, whatever the socket reported as a
    // result.
    got.error = ctx.Done() ? ctx.Err() : std::current_exception();
  }
  return got;
}

// The result contains the ignore block, so a second run over it finds nothing to add, and
// limaLeavesAppliancePorts leaves a definition it has already rewritten alone.
std::string limaYamlForQEMU(std::string_view text) {
  static const RE2 rule(
      R"(- (?:guestPort:[ \t]*(\d+)|guestPortRange:[ \t]*\[[ \t]*(\d+)[ \t]*,[ \t]*\d+[ \t]*\])[ \t]*)");
  static const RE2 loopback(R"(  hostIP:[ \t]*"127\.0\.0\.\d+"[ \t]*)");
  const std::string lf = base::ReplaceAll(text, "\r\n", "\n");

  std::vector<std::string> lines = base::Split(lf, "\n");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string single, ranged;
    // Both lines must match whole: a rule whose next line is anything but a loopback hostIP stays
    // as it is.
    if (i + 1 < lines.size() && RE2::FullMatch(lines[i], rule, &single, &ranged) &&
        RE2::FullMatch(lines[i + 1], loopback)) {
      // A range is judged by its first port alone: [1440, 1549] goes because of 1440.
      const std::optional<int> port = decimal(single.empty() ? ranged : single);
      if (port && ((*port >= 1440 && *port <= 1549) || *port == 3260)) {
        ++i;  // both lines go
        continue;
      }
    }
    out += lines[i];
    // The last piece gets no line feed, so a text without one at its end stays that way.
    if (i + 1 < lines.size()) out += '\n';
  }

  if (base::Contains(out, kIgnoreBlock)) return out;
  constexpr std::string_view head = "portForwards:\n";
  for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    // The key counts only at the start of a line; the same words after an indent or inside a
    // longer key are passed over.
    if (at == 0 || out[at - 1] == '\n') {
      out.insert(at + head.size(), kIgnoreBlock);
      return out;
    }
  }
  // A last line without its line feed gets one, so the key starts a line of its own.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += head;
  out += kIgnoreBlock;
  return out;
}

std::string nfsRemoteFromDevice(std::string_view device) {
  if (!base::HasPrefix(device, kNFSDevice)) return "";
  const std::string_view rest = device.substr(kNFSDevice.size());
  // After the prefix, "Z:0" runs up to the first backslash, which opens the address; one more
  // backslash in front makes it a network path. A name that ends at that backslash has no address
  // and gives "".
  const std::size_t slash = rest.find('\\');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) return "";
  return "\\" + std::string(rest.substr(slash));
}

fs::path Engine::qmpSocket() { return paths::InstanceDir() / "qmp.sock"; }

// The second value is true when the set can be taken as it stands: QEMU answered, or no VM runs
// and so nothing is forwarded. Any other failure gives an empty set with false. The test reads
// qmpMonitor's message, so its wording "is not running" must be kept.
ForwardedPorts Engine::vmForwardedPorts(const base::Context& ctx) {
  const QmpAnswers got = qmpMonitor(ctx, qmpSocket(), {"info usernet"}, a.settings);
  if (got.error) {
    return {{}, base::Contains(base::Message(got.error), "is not running")};
  }
  ForwardedPorts out{{}, true};
  for (const std::string& key : parseHostForwards(base::Join(got.answers, "\n"))) {
    // The NFS forwards listen on addresses of their own and are left out here.
    if (!base::HasPrefix(key, "127.0.0.1:")) continue;
    if (auto port = decimal(std::string_view(key).substr(key.rfind(':') + 1)))
      out.ports.insert(*port);
  }
  return out;
}

void Engine::forwardThese(const base::Context& ctx, const std::vector<hostFwd>& wanted) {
  if (wanted.empty()) return;
  std::exception_ptr result;
  {
    // Held over both exchanges, so two callers cannot both find a forward missing and add it
    // twice.
    std::lock_guard lock(forwardMu);
    const QmpAnswers listed = qmpMonitor(ctx, qmpSocket(), {"info usernet"}, a.settings);
    if (listed.error) std::rethrow_exception(listed.error);
    std::set<std::string> present = parseHostForwards(base::Join(listed.answers, "\n"));

    std::vector<const hostFwd*> queued;
    std::vector<std::string> commands;
    for (const hostFwd& f : wanted) {
      if (present.contains(f.key()) || !base::HasPrefix(f.IP, "127.")) continue;
      // Recorded at once, so a repeat later in wanted is not queued again. queued points into
      // wanted, which outlives it.
      present.insert(f.key());
      queued.push_back(&f);
      commands.push_back(base::Sprintf("hostfwd_add net0 tcp:%s:%d-:%d", f.IP, f.Port, f.Guest));
    }
    if (queued.empty()) return;

    const QmpAnswers added = qmpMonitor(ctx, qmpSocket(), commands, a.settings);
    for (std::size_t i = 0; i < queued.size(); ++i) {
      const hostFwd& f = *queued[i];
      const std::string key = f.key();
      // Fewer answers than commands means the exchange broke off here. The remaining forwards are
      // unknown, and the error is kept unless an earlier refusal is already held.
      if (i >= added.answers.size()) {
        if (!result) result = added.error;
        break;
      }
      // QEMU's refusal is logged and returned at most kOutsideTextLimit long.
      const std::string answer = outsideText(added.answers[i]);
      // hostfwd_add prints nothing on success, so any text is a refusal. The other forwards are
      // still gone through, and the first refusal is thrown after the lock is released.
      if (!answer.empty()) {
        // A refusal is logged once per forward; a later success erases the key, so a new refusal
        // is logged again.
        if (refusalsLogged.insert(key).second) {
          a.log.Printf(
              "engine: QEMU could not forward %s (%s); the VM's older forward stays in "
              "use until its next start",
              key, answer);
        }
        if (!result) {
          result = std::make_exception_ptr(localError(base::Sprintf("%s: %s", key, answer)));
        }
        continue;
      }
      refusalsLogged.erase(key);
      if (f.Port == f.Guest) {
        a.log.Printf("engine: port %d reaches the VM through QEMU's forward", f.Port);
      } else {
        a.log.Printf("engine: %s reaches the VM's port %d through QEMU's forward", key, f.Guest);
      }
    }
  }
  if (result) std::rethrow_exception(result);
}

void Engine::forwardPort(const base::Context& ctx, const std::string& port) {
  const std::optional<int> p = decimal(port);
  if (!p) return;
  try {
    forwardThese(ctx, forwardsFor({*p}));
  } catch (const std::exception&) {
    // The caller waits for the port itself.
  }
}

// Unlike forwardPort, this passes a failure of forwardThese on to its caller.
void Engine::ForwardPorts(const base::Context& ctx) {
  try {
    // A cheap probe, closed at once, which spares the slower limactl call when no QEMU listens.
    platform::UnixConnect(qmpSocket(), a.settings.qmpProbe);
  } catch (const std::exception&) {
    return;  // no QEMU answers: the engine is not running
  }
  std::string listing;
  {
    auto [limited, cancel] = base::WithTimeout(ctx, a.settings.forwardListTimeout);
    listing = limactl(limited, {"shell", "--workdir", "/", "velx", "docker", "ps", "--filter",
                                "name=^velx-", "--format", "{{.Ports}}"});
  }
  static const RE2 published(R"(:(\d+)->)");
  std::vector<int> ports;
  re2::StringPiece rest(listing);
  std::string digits;
  while (RE2::FindAndConsume(&rest, published, &digits)) {
    const std::optional<int> p = decimal(digits);
    if (p && std::find(ports.begin(), ports.end(), *p) == ports.end()) ports.push_back(*p);
  }
  forwardThese(ctx, forwardsFor(ports));
}

void Engine::limaLeavesAppliancePorts() {
  const fs::path path = paths::InstanceDir() / "lima.yaml";
  std::string text;
  struct stat st {};
  try {
    text = base::ReadKeptFile(path, kLimaYamlLimit);
    // The mode is needed for the rewrite below, so without it the file is left alone.
    if (::stat(path.c_str(), &st) != 0) return;
  } catch (const std::exception&) {
    return;
  }
  const std::string lf = base::ReplaceAll(text, "\r\n", "\n");
  const std::string rewritten = limaYamlForQEMU(lf);
  // Compared with the LF form, so a definition that differs only in its CR LF line ends is not
  // rewritten.
  if (rewritten == lf) return;
  // Replaced whole, keeping its mode: a full disk or a crash leaves the user's definition as it
  // was, and the start stops rather than going on with the old forwards.
  try {
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    base::WriteFileAtomic(path, rewritten, st.st_mode & 07777);
  } catch (const std::exception& e) {
    a.log.Printf("engine: could not take the appliance ports out of the VM's forwards: %v", e);
    throw base::Wrap("could not take the appliance ports out of the VM's forwards", e);
  }
  a.log.Print("engine: the VM's SMB and iSCSI ports are forwarded by QEMU from this start on");
}

}  // namespace velx::agent
