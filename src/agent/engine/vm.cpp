// The engine's runner, its status and the edition split of its appliances.
#include "agent/engine/engine.h"

#include <map>
#include <utility>

#include <re2/re2.h>

#include "base/duration.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "edition/edition.h"
#include "hw/hw.h"
#include "platform/constants.h"
#include "platform/process.h"

namespace velx::agent {
namespace {

// Entries with this prefix are left out of limactl's environment by runEnvFrom.
constexpr std::string_view kForwarder = "LIMA_SSH_PORT_FORWARDER=";

// Both placeholders take the limactl command the user should type.
const std::string kStockVM =
    "the VM named velx on this computer is not the Velx VM: it has no docker in it, so it was not "
    "made from Vellumix's definition (a `limactl start velx` by hand makes a stock Lima VM). "
    "Nothing of yours is in it: stop it and delete it (`%s stop velx`, then `%s delete velx`), and "
    "press Set up the engine";
// The placeholder takes the disk figures from engineDiskLine, or a general hint when there are
// none.
const std::string kDiskIO =
    "the engine is not answering: its shell fails with an I/O error (%s). Free space on the disk "
    "where the engine lives, then Stop safely and Start the engine, and try again";

// The "NAME=value" arguments that follow a "-e": container environment entries, whose values
// must reach no log and no error text.
std::vector<std::string> envArguments(const std::vector<std::string>& args) {
  // Recognises the two-word form, "-e" and then the entry, so environment entries have to be
  // passed that way to be masked.
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == "-e") out.push_back(args[i]);
  }
  return out;
}

// entry with its value written "***".
std::string masked(const std::string& entry) {
  // "TOKEN=abc" becomes "TOKEN=***"; an entry without "=" gets "=***" added to its whole text.
  const std::size_t eq = entry.find('=');
  return (eq == std::string::npos ? entry : entry.substr(0, eq)) + "=***";
}

// text with every container environment entry of args masked.
std::string maskEnv(std::string text, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    const std::size_t eq = e.find('=');
    // Entries with no value are skipped: they hold nothing to hide, and replacing "A=" would turn
    // an unrelated "A=1" into "A=***1".
    if (eq != std::string::npos && eq + 1 < e.size()) text = base::ReplaceAll(text, e, masked(e));
  }
  return text;
}

std::string nameOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// Whether the text of a VELX_API_URL names a control plane other than the hosted one.
bool selfHostedURL(std::string_view url) {
  // Parsed once, on the first call. An empty URL counts as the hosted control plane.
  static const std::string hostedHost = base::ParseURL(edition::HostedAPIBase()).Hostname();
  return !url.empty() && !base::Contains(url, hostedHost);
}

// The Go-style text of a %.0f figure.
std::string wholeFigure(double v, std::string_view unit) {
  return base::Sprintf("%.0f ", v) + std::string(unit);
}

}  // namespace

// Used for error texts, so they can show the command without the values of its environment
// entries.
std::string argsText(const std::vector<std::string>& args) {
  std::vector<std::string> shown = args;
  for (std::size_t i = 1; i < shown.size(); ++i) {
    if (args[i - 1] == "-e") shown[i] = masked(args[i]);
  }
  return base::Join(shown, " ");
}

std::vector<std::string> shellCall(std::vector<std::string> cmd) {
  // The instance name must come before the command. Without an explicit working folder, limactl
  // shell tries to enter the caller's current folder, which need not exist in the engine.
  std::vector<std::string> args = {"shell", "--workdir", "/", "velx"};
  args.insert(args.end(), std::make_move_iterator(cmd.begin()), std::make_move_iterator(cmd.end()));
  return args;
}

// The whole name must match, so "velx-" alone, blanks and shell characters are refused. A match
// cannot begin with "-", so docker cannot read it as an option.
bool isApplianceName(std::string_view name) {
  static const RE2 re(R"(velx-[A-Za-z0-9_.-]+)");
  return RE2::FullMatch(name, re);
}

std::vector<std::filesystem::path> enginePathDirs(const std::string& limactlPath) {
  const std::filesystem::path p(limactlPath);
  if (!p.is_absolute()) return {};
  // Three levels up from the program: /opt/velx/lima/bin/limactl gives /opt/velx/qemu. A bare
  // command name has no such folder, hence the check above.
  return {p.parent_path().parent_path().parent_path() / "qemu"};
}

// Builds the environment for limactl: the given one with Lima's settings applied, the forwarder
// entry dropped and the program folders put at the front of PATH.
std::vector<std::string> runEnvFrom(const std::vector<std::string>& environment,
                                    const std::string& limactlPath) {
  std::vector<std::filesystem::path> dirs;
  if (std::filesystem::path(limactlPath).is_absolute()) {
    dirs.push_back(std::filesystem::path(limactlPath).parent_path());
  }
  for (auto& d : enginePathDirs(limactlPath)) dirs.push_back(std::move(d));

  std::string path;
  for (const std::string& e : environment) {
    if (base::HasPrefix(e, "PATH=")) path = e.substr(5);
  }
  const std::string sep(1, platform::kPathListSeparator);
  // Walks backwards because each folder is put in front, so limactl's own folder ends up first.
  // With PATH=/usr/bin and limactl in /opt/velx/lima/bin, the result is
  // /opt/velx/lima/bin:/opt/velx/qemu:/usr/bin.
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
    const std::string dir = d->string();
    // The separators around both sides make this match whole entries: /opt/a is not found in a
    // PATH that holds only /opt/ab.
    if (base::Contains(sep + path + sep, sep + dir + sep)) continue;
    // An empty PATH gets no separator: an empty entry would stand for the current folder.
    path = path.empty() ? dir : dir + sep + path;
  }

  std::vector<std::string> out;
  for (std::string& e : paths::WithLimaEnv(environment)) {
    // PATH is dropped in any letter case because the rebuilt one is appended below; keeping both
    // would leave it unclear which applies.
    if (base::EqualFold(nameOf(e), "PATH") || base::HasPrefix(e, kForwarder)) continue;
    out.push_back(std::move(e));
  }
  out.push_back("PATH=" + path);
  return out;
}

std::string lastLine(std::string_view text) {
  // Trimmed first, so a final line feed does not make the last line empty: "a\nb\n" gives "b".
  text = base::TrimSpace(text);
  const std::size_t nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::string outsideText(std::string_view text) {
  if (text.size() <= kOutsideTextLimit) return std::string(text);
  // Steps back over UTF-8 continuation bytes, so the cut falls before a whole character and not
  // inside one. The ellipsis is added on top of the limit.
  std::size_t end = kOutsideTextLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// Text passes through as it is, and null gives empty text, which ToJSON then leaves out. Numbers
// are taken as bytes: 4294967296 gives "4 GiB", and from 1024 GiB on the unit changes, so
// 2199023255552 gives "2 TiB".
std::string humanBytes(const base::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (!value.is_number()) return base::ToText(value);
  const double gib = value.get<double>() / static_cast<double>(std::int64_t{1} << 30);
  if (gib >= 1024) return wholeFigure(gib / 1024, "TiB");
  return wholeFigure(gib, "GiB");
}

// Fills the texts about sharing the engine with the other edition. Earlier values are cleared
// first, so a repeated call leaves nothing stale. With no other appliances both texts stay empty;
// otherwise StopSays is set when this app has appliances running, and Held when it has none.
void vmInfo::shared(const std::vector<std::string>& mine, const std::vector<std::string>& others) {
  Mine = static_cast<std::int64_t>(mine.size());
  Others.clear();
  OtherProduct.clear();
  StopSays.clear();
  Held.clear();
  if (others.empty()) return;
  for (const std::string& o : others) Others.emplace_back(base::TrimPrefix(o, "velx-"));
  OtherProduct = std::string(edition::OtherProductName());
  const std::string names = base::Join(Others, ", ");
  if (!mine.empty()) {
    StopSays = base::Sprintf(
        "This app's volumes are unmounted after their last change has reached the vault, then "
        "they stop. The engine stays up for %s of %s. Nothing is lost.",
        names, OtherProduct);
    return;
  }
  Held = base::Sprintf(
      "The engine runs for %s of %s; no volume of this app runs on it. To restart the engine "
      "itself: Stop safely in %s.",
      names, OtherProduct, OtherProduct);
}

base::OrderedJson vmInfo::ToJSON() const {
  // These two members are present in each answer, and the retired sweep reads them. The rest are
  // left out when empty or zero, so a reader must take a missing member as "none or not known".
  base::OrderedJson j = {{"exists", Exists}, {"status", Status}};
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&j](const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("arch", Arch);
  number("cpus", CPUs);
  text("memory", Memory);
  number("mem_bytes", MemBytes);
  text("disk", Disk);
  number("disk_bytes", DiskBytes);
  text("dir", Dir);
  text("docker", Docker);
  text("limactl", Limactl);
  text("note", Note);
  text("warning", Warning);
  number("mine", Mine);
  if (!Others.empty()) j["others"] = Others;
  text("other_product", OtherProduct);
  text("stop_says", StopSays);
  text("held", Held);
  return j;
}

Engine::Engine(Host& host) : idle(host.clock), a(host) {}

std::shared_ptr<EngineServices> NewEngine(Host& host) { return std::make_shared<Engine>(host); }


std::vector<std::string> Engine::runEnv() const {
  return runEnvFrom(platform::Environ(), a.options.Limactl);
}

std::string Engine::netWarning() {
  // The text is copied out under the lock, so the caller holds no reference to shared state.
  std::lock_guard lock(net.mu);
  return net.warning;
}

// Gives empty text when the disk cannot be read, and engineFault then uses its general hint.
std::string Engine::engineDiskLine() const {
  const std::filesystem::path dir = paths::EngineDir();
  paths::DiskFreeSpace space;
  try {
    space = diskFree(dir);
  } catch (const std::exception&) {
    return "";
  }
  // Keeps the division below from dividing by zero.
  if (space.total < 1) return "";
  // Whole-number division rounds down: 500 total with 50 available gives 450 * 100 / 500 = 90.
  const std::uint64_t used = (space.total - space.available) * 100 / space.total;
  return base::Sprintf("%s free of %s on the disk where the engine lives (%s), %d%% used",
                       hw::GB(static_cast<std::int64_t>(space.available)),
                       hw::GB(static_cast<std::int64_t>(space.total)), dir.string(), used);
}

// Recognises two failures by the words a shell prints and turns them into advice for the user.
// Other text gives nullopt, and limactl then reports the failure in its ordinary form.
std::optional<engineFaultError> Engine::engineFault(std::string_view text) const {
  std::string message;
  if (base::Contains(text, "docker: command not found") ||
      base::Contains(text, "docker: not found")) {
    message = base::Sprintf(kStockVM, "limactl", "limactl");
  } else if (base::Contains(text, "/bin/bash: Input/output error") ||
             base::Contains(text, "/bin/sh: Input/output error")) {
    std::string disk = engineDiskLine();
    if (disk.empty()) disk = "a full disk is the usual cause";
    message = base::Sprintf(kDiskIO, disk);
  } else {
    return std::nullopt;
  }
  return engineFaultError(std::make_exception_ptr(localError(message)));
}

platform::ProcessOptions Engine::limactlRun(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  // Without a configured path the bare command name is used, which leaves finding it to the PATH
  // lookup.
  o.argv.push_back(a.options.Limactl.empty() ? "limactl" : a.options.Limactl);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // The child starts from an empty environment and gets just what runEnv returns. Otherwise
  // entries that runEnvFrom dropped would still be inherited.
  o.clearEnv = true;
  for (const std::string& e : runEnv()) {
    const std::size_t eq = e.find('=');
    if (eq != std::string::npos) o.envChanges[e.substr(0, eq)] = e.substr(eq + 1);
  }
  o.grace = a.settings.limactlGrace;
  o.outputLimit = a.settings.engineAnswerLimit;
  return o;
}

// Runs one limactl command and returns its standard output. Every failure handled here, including
// an exception from the runner, leaves as LimactlFailed; unless the answer was cut, it carries the
// output read so far.
std::string Engine::limactl(const base::Context& ctx, const std::vector<std::string>& args) {
  const platform::ProcessOptions o = limactlRun(args);

  platform::ProcessResult r;
  std::string detail;
  try {
    r = a.run(ctx, o);
    // A cut answer is a failure even when the process succeeded, so it falls through to the check
    // below.
    if (r.Ok() && !r.outputCut) return r.out;
    detail = std::string(base::TrimSpace(r.err));
    // A process that failed without writing an error is described by how it ended.
    if (detail.empty()) detail = platform::ExitText(r);
  } catch (const std::exception& e) {
    detail = e.what();
  }
  if (r.outputCut) {
    // Nothing of a cut answer is kept: a part of it could be read as the whole.
    throw LimactlFailed("", std::make_exception_ptr(localError(base::Sprintf(
                                "limactl %s: the engine's answer is too long (more than %d bytes)",
                                argsText(args), o.outputLimit))));
  }
  // Masking comes before the text is shortened: a cut through the middle of an entry would leave
  // part of its value that no longer matches the entry.
  detail = maskEnv(std::move(detail), envArguments(args));
  // Limited to shell calls, as those run a command inside the engine, where the messages
  // engineFault looks for arise.
  if (!args.empty() && args[0] == "shell") {
    if (auto fault = engineFault(detail)) {
      throw LimactlFailed(std::move(r.out), std::make_exception_ptr(*fault));
    }
  }
  throw LimactlFailed(std::move(r.out),
                      std::make_exception_ptr(localError(base::Sprintf(
                          "limactl %s: %s", argsText(args), outsideText(lastLine(detail))))));
}

// limactl with a time limit, for questions that should not hold up the caller when the engine
// hangs.
std::string Engine::look(const base::Context& ctx, const std::vector<std::string>& args) {
  auto [limited, cancel] = base::WithTimeout(ctx, a.settings.engineLookLimit);
  try {
    return limactl(limited, args);
  } catch (const LimactlFailed& e) {
    // The original failure stands if the caller's own context ended or the limit was not reached.
    // Otherwise the limit is the cause and the message names it.
    if (ctx.Done() || !limited.Done()) throw;
    throw LimactlFailed(e.Output, std::make_exception_ptr(localError(base::Sprintf(
                                      "limactl %s: no answer within %s", argsText(args),
                                      base::FormatDuration(a.settings.engineLookLimit)))));
  }
}

// Lists the appliances in the engine and splits them by edition in two steps: docker ps for the
// names, then docker inspect for the control plane address in each container's environment.
ApplianceNames Engine::engineAppliances(const base::Context& ctx, bool includeStopped) {
  std::vector<std::string> ps = {"docker", "ps"};
  if (includeStopped) ps.push_back("-a");
  ps.insert(ps.end(), {"--filter", "name=^velx-", "--format", "{{.Names}}"});
  std::vector<std::string> names;
  try {
    // A name that is not an appliance's is no container of ours: it never reaches a Docker
    // command, and it is counted for neither edition.
    for (const std::string& line : base::Split(look(ctx, shellCall(ps)), "\n")) {
      std::string name(base::TrimSpace(line));
      if (isApplianceName(name)) names.push_back(std::move(name));
    }
  } catch (const std::exception&) {
    return {};
  }
  // docker inspect needs at least one name, so an empty list ends here.
  if (names.empty()) return {};

  // The inspected containers, each with whether it serves the self-hosted edition.
  std::map<std::string, bool> inspected;
  std::vector<std::string> inspect = {"docker", "inspect", "-f",
                                      "{{.Name}}|{{range .Config.Env}}{{.}}|{{end}}"};
  inspect.insert(inspect.end(), names.begin(), names.end());
  try {
    for (const std::string& line : base::Split(look(ctx, shellCall(inspect)), "\n")) {
      std::vector<std::string> pieces = base::Split(line, "|");
      std::string name(base::TrimPrefix(pieces[0], "/"));
      if (!isApplianceName(name)) continue;
      bool selfHosted = false;
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (base::HasPrefix(pieces[i], "VELX_API_URL=") &&
            selfHostedURL(std::string_view(pieces[i]).substr(13))) {
          selfHosted = true;
        }
      }
      inspected[name] = selfHosted;
    }
  } catch (const std::exception&) {
    // Partial results are discarded, so the split does not depend on how far the reading got.
    inspected.clear();
  }

  ApplianceNames split;
  for (std::string& name : names) {
    auto it = inspected.find(name);
    // A container that could not be inspected counts as this edition's. The others are this
    // edition's when their control plane is of the same kind as this build.
    const bool mine = it == inspected.end() || it->second == edition::SelfHosted();
    (mine ? split.mine : split.others).push_back(std::move(name));
  }
  return split;
}

// Gathers the engine's state in steps that may each fail: a missing version or docker answer
// leaves its field empty, while a failed listing ends the method early.
vmInfo Engine::status(const base::Context& ctx) {
  vmInfo v;
  v.Warning = netWarning();
  try {
    v.Limactl = std::string(
        base::TrimPrefix(base::TrimSpace(look(ctx, {"--version"})), "limactl version "));
  } catch (const std::exception&) {
  }
  std::string list;
  try {
    list = look(ctx, {"list", "--json"});
  } catch (const std::exception&) {
    // Sets a failed listing apart from an engine that does not exist, since Exists is false in
    // both cases.
    v.Unread = true;
    return v;
  }
  for (const std::string& line : base::Split(list, "\n")) {
    // A cheap test on the text, so lines about other machines are not parsed. The name is checked
    // again after parsing, because the same text could also stand deeper inside another machine's
    // entry.
    if (!base::Contains(line, R"("name":"velx")") && !base::Contains(line, R"("name": "velx")"))
      continue;
    base::Json j;
    try {
      j = base::ParseJSON(line);
    } catch (const std::exception&) {
      continue;
    }
    if (!j.is_object() || !j.contains("name") || j["name"] != "velx") continue;
    v.Exists = true;
    v.Status = base::JsonText(j, "status");
    v.Arch = base::JsonText(j, "arch");
    v.Dir = base::JsonText(j, "dir");
    v.CPUs = base::JsonInt(j, "cpus");
    // Memory and disk are kept twice: as text to show, and below as bytes, which vmSetSize
    // compares with the wanted size.
    v.Memory = humanBytes(j.value("memory", base::Json()));
    v.Disk = humanBytes(j.value("disk", base::Json()));
    v.MemBytes = base::JsonInt(j, "memory");
    v.DiskBytes = base::JsonInt(j, "disk");
  }
  // The remaining questions go to docker inside the engine. An engine that was not found has an
  // empty status and also leaves here.
  if (v.Status != "Running") return v;
  try {
    v.Docker = std::string(base::TrimSpace(
        look(ctx, shellCall({"docker", "version", "--format", "{{.Server.Version}}"}))));
  } catch (const std::exception&) {
  }
  ApplianceNames split = engineAppliances(ctx, false);
  v.shared(split.mine, split.others);
  return v;
}

base::OrderedJson Engine::vmStatus(const base::Context& ctx) { return status(ctx).ToJSON(); }

// The format must hold two %s: first the container names, then the other product's name.
void Engine::refuseWhileOthersRun(const base::Context& ctx, const std::string& format) {
  const ApplianceNames split = engineAppliances(ctx, false);
  if (split.others.empty()) return;
  throw localError(
      base::Sprintf(format, base::Join(split.others, ", "), edition::OtherProductName()));
}

// Checks the wanted size, records it, and restarts the engine if it is running at a different
// size. Both values 0 mean the default, which skips the limits below.
base::OrderedJson Engine::vmSetSize(const base::Context& ctx, const base::Json& params) {
  const std::int64_t cores = base::JsonInt(params, "cpus");
  const std::int64_t gib = base::JsonInt(params, "mem_gib");
  // The last test refuses a lone zero: 4 cores with 0 GiB compares false with true and throws.
  if (cores < 0 || gib < 0 || (cores == 0) != (gib == 0)) {
    throw paramError("cpus and mem_gib: both positive, or both 0 for the default");
  }
  if (cores > 0) {
    if (cores < hw::kMinCores || gib < hw::kMinGiB) {
      throw localError(base::Sprintf("the engine is never smaller than %d cores and %d GB",
                                     hw::kMinCores, hw::kMinGiB));
    }
    hw::Host host = probeHost();
    if (host.CommitAvail > 0) host = withEngineMemory(host, status(ctx));
    if (!hw::CanRun(host, cores, gib)) {
      throw localError(base::Sprintf(
          "this computer (%d cores, %d GB) cannot run an engine of %d cores and %d GB: the "
          "operating system keeps %d cores and %d GB",
          host.CPUs, host.MemGiB(), cores, gib, hw::kCPUReserve, hw::OSReserveGiB));
    }
  }
  try {
    // Recorded before any restart, so the size is kept for the next start even when the restart is
    // refused below.
    paths::SetEngineSize(cores, gib);
  } catch (const std::exception& e) {
    throw localError(base::Sprintf("cannot record the engine size: %v", e));
  }

  // Read back instead of using the parameters, because 0 and 0 stand for a default that has to be
  // worked out.
  const hw::Size want = hw::WantedSize();
  const vmInfo v = status(ctx);
  if (v.Status == "Running" && (v.CPUs != want.cores || v.MemBytes / hw::kGiB != want.gib)) {
    // Has to come before the stop: it throws while the other edition's appliances run, so they are
    // not interrupted.
    refuseWhileOthersRun(ctx,
                         "the size is recorded and applies at the engine's next start: the engine "
                         "also runs %s for %s on this computer and was not restarted");
    a.Publish("vm.progress",
              {{"step", "resize"},
               {"message", base::Sprintf("setting the engine to %d cores and %d GB: stopping it "
                                         "safely first",
                                         want.cores, want.gib)}});
    // The stop and the start each take the lifecycle lock; another engine operation may run
    // between them.
    vmStop(ctx, true, false);
    vmPrepare(ctx, base::Json::object());
  }
  // Asked after a possible restart, so the answer describes the engine as it is now.
  return hwStatusFor(ctx, "", 0).ToJSON();
}

}  // namespace velx::agent
