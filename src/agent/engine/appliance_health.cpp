// Appliance health: the container's state and log inside the engine, whether it fails, the watch
// after a start, the failure sentences, and the clearing of a container before a rebuild.
#include "agent/engine/appliance_health.h"

#include <array>
#include <chrono>

#include "agent/engine/engine.h"
#include "agent/engine/retired.h"
#include "base/format.h"
#include "base/number.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

constexpr std::string_view kReady = "appliance ready";
constexpr std::string_view kFail = "[velx] FAIL";
constexpr std::string_view kPrefix = "[velx]";
constexpr std::string_view kExecFormat = "exec format error";

// The pieces and their order must match what readContainerState takes apart; a field added here
// makes that reader reject the output, as it wants exactly four.
constexpr std::string_view kStateTemplate =
    "{{.State.Status}}|{{.State.Restarting}}|{{.RestartCount}}|{{.State.ExitCode}}";

// How many log lines each test reads.
constexpr std::string_view kLoopLines = "300";
// A ready line with five or more lines after it is no longer seen by this test.
constexpr std::string_view kReadyLines = "5";
constexpr std::string_view kArchLines = "30";
constexpr std::string_view kReasonLines = "40";

constexpr std::array<std::string_view, 8> kErrorWords = {
    "error", "fail", "conflict", "denied", "refused", "cannot", "not found", "no such"};

std::vector<std::string> trimmedLines(std::string_view text) {
  return base::Split(base::TrimSpace(text), "\n");
}

// The decimal number, or 0 when the text does not read as one.
std::int64_t numberOr0(std::string_view text) { return base::ParseInt(text).value_or(0); }

}  // namespace

// An exit with code 0 is a stop rather than a failure, so "exited" alone is not enough; an
// unreadable state is never failing.
bool applianceState::failingOutright() const {
  return Readable && (Restarting || Status == "restarting" || Status == "dead" ||
                      (Status == "exited" && ExitCode != 0));
}

// The last line is used so that warnings printed ahead of it do no harm. "running|false|3|0" gives
// status running, three restarts, code 0 and Readable true; "running|false|3" has three pieces and
// gives a state that is not Readable.
applianceState readContainerState(std::string_view output) {
  const std::vector<std::string> pieces =
      base::Split(base::TrimSpace(lastLine(output)), "|");
  if (pieces.size() != 4 || pieces[0].empty()) return {};
  return {pieces[0], pieces[1] == "true", numberOr0(pieces[2]), numberOr0(pieces[3]), true};
}

// Compares positions, with -1 for a line never seen. FAIL at 4 and ready at 2 gives true; a
// further ready at 6 gives false, since a later attempt succeeded.
bool failAfterReady(std::string_view log) {
  const std::vector<std::string> lines = base::Split(log, "\n");
  std::ptrdiff_t lastFail = -1, lastReady = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (base::Contains(lines[i], kFail)) lastFail = static_cast<std::ptrdiff_t>(i);
    if (base::Contains(lines[i], kReady)) lastReady = static_cast<std::ptrdiff_t>(i);
  }
  return lastFail >= 0 && lastFail > lastReady;
}

std::string restartsText(std::int64_t count) {
  if (count == 1) return "once";
  return std::to_string(count < 1 ? 0 : count) + " times";
}

// A plain substring test: "failover" counts as "fail", so a hit helps to choose a line and is no
// proof of an error.
bool errorish(std::string_view text) {
  const std::string lower = base::ToLower(text);
  for (std::string_view word : kErrorWords) {
    if (base::Contains(lower, word)) return true;
  }
  return false;
}

// The whole log is scanned with one test before a weaker one is tried, so an old FAIL line wins
// over a newer error-ish one. "[velx] FAIL: no key" followed by "retrying" gives "FAIL: no key".
std::string applianceLogReason(std::string_view log) {
  const std::vector<std::string> lines = trimmedLines(log);
  // From the last line towards the first, the first trimmed non-empty line that fits.
  auto fromEnd = [&lines](auto fits) -> std::string {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string line(base::TrimSpace(*it));
      if (!line.empty() && fits(line)) return line;
    }
    return "";
  };
  std::string found = fromEnd([](const std::string& l) { return base::Contains(l, "FAIL"); });
  if (found.empty()) found = fromEnd([](const std::string& l) { return errorish(l); });
  if (found.empty()) found = fromEnd([](const std::string&) { return true; });
  if (found.empty()) return "its log is empty";
  if (base::HasPrefix(found, kPrefix)) found = base::TrimSpace(found.substr(kPrefix.size()));
  return found;
}

// Docker often ends a failed command with a usage hint, which would hide the cause if the last
// line were taken. "Error: no such container" followed by "See 'docker run --help'" gives the
// first of the two.
std::string errorLine(std::string_view output) {
  const std::vector<std::string> lines = trimmedLines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = base::TrimSpace(*it);
    if (line.empty() || base::HasPrefix(line, "See '") || base::HasPrefix(line, "Run '")) continue;
    if (errorish(line)) return std::string(line);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = base::TrimSpace(*it);
    if (!line.empty() && !base::HasPrefix(line, "See '")) return std::string(line);
  }
  return lastLine(output);
}

std::string processorName(std::string_view arch) {
  const std::string lower = base::ToLower(arch);
  if (lower == "amd64" || lower == "x86_64") return "Intel/AMD (x86-64)";
  if (lower == "arm64" || lower == "aarch64") return "ARM (arm64)";
  return std::string(arch);
}

// The name is checked before it goes into a command. A failed read comes back as a state that is
// not Readable, so callers must test that before they use the other fields.
applianceState Engine::containerState(const base::Context& ctx, const std::string& container) {
  if (!isApplianceName(container)) return {};
  try {
    return readContainerState(look(
        ctx, shellCall({"docker", "inspect", "-f", std::string(kStateTemplate), container})));
  } catch (const std::exception&) {
    return {};
  }
}

// Catches a container that Docker reports as running between two failed attempts: it must have
// restarted at least once, and its log must show a failure after the last ready line. States that
// fail outright are left to the caller's own test, which spares a log read.
bool Engine::loopFailing(const base::Context& ctx, const std::string& container,
                         const applianceState& state) {
  if (!state.Readable || state.RestartCount == 0 || state.failingOutright()) return false;
  try {
    return failAfterReady(look(
        ctx, shellCall({"docker", "logs", "--tail", std::string(kLoopLines), container})));
  } catch (const std::exception&) {
    return false;
  }
}

// One look without waiting; a container that cannot be read gives no failure.
std::optional<localError> Engine::applianceFailure(const base::Context& ctx,
                                                   const std::string& container) {
  const applianceState state = containerState(ctx, container);
  if (state.failingOutright() || loopFailing(ctx, container, state)) {
    return applianceFailureError(ctx, container);
  }
  return std::nullopt;
}

// Polls until the container fails, writes its ready line, cannot be read or the time runs out; the
// first of these gives an error, the others nullopt. A nullopt thus means that no failure was
// seen, not that the appliance is ready.
std::optional<localError> Engine::watchAppliance(const base::Context& ctx,
                                                 const std::string& container) {
  // A read that the context's end cut short is that end, not a container that cannot be read.
  auto unreadable = [&ctx](const applianceState& state) {
    if (state.Readable) return false;
    ctx.Check();
    return true;
  };
  // The baseline for restarts: a container that had restarted twice before the watch fails at a
  // count of three, while the old two are not held against it by that comparison.
  const applianceState first = containerState(ctx, container);
  if (unreadable(first)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + a.settings.applianceWatch;
  for (;;) {
    const applianceState state = containerState(ctx, container);
    if (unreadable(state)) return std::nullopt;
    if (state.failingOutright() || state.RestartCount > first.RestartCount ||
        loopFailing(ctx, container, state)) {
      return applianceFailureError(ctx, container);
    }
    if (state.Status == "running") {
      try {
        if (base::Contains(look(ctx, shellCall({"docker", "logs", "--tail",
                                                  std::string(kReadyLines), container})),
                           kReady)) {
          return std::nullopt;
        }
      } catch (const std::exception&) {
      }
    }
    // Tested at the end of a round, so even a watch of zero length makes one full round.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (!base::SleepFor(ctx, a.settings.appliancePoll)) ctx.Check();
  }
}

// These are the kernel's words for a program it cannot run, such as one for another processor. An
// unreadable log gives false, so existingAppliance then throws the failure instead of removing the
// container.
bool Engine::applianceWrongArch(const base::Context& ctx, const std::string& container) {
  if (!isApplianceName(container)) return false;
  try {
    return base::Contains(look(ctx, shellCall({"docker", "logs", "--tail",
                                                 std::string(kArchLines), container})),
                          kExecFormat);
  } catch (const std::exception&) {
    return false;
  }
}

// Words the failure from the log's last lines: without an exec format error it quotes the log's
// reason, otherwise it compares the image's processor with the engine's. It reads everything anew
// and returns the error without throwing it.
localError Engine::applianceFailureError(const base::Context& ctx, const std::string& container) {
  // Each read gives what it printed, also when it failed.
  auto read = [&](std::vector<std::string> docker) {
    docker.insert(docker.begin(), "docker");
    try {
      return look(ctx, shellCall(std::move(docker)));
    } catch (const LimactlFailed& e) {
      return e.Output;
    } catch (const std::exception&) {
      return std::string();
    }
  };
  const std::string log =
      isApplianceName(container) ? read({"logs", "--tail", std::string(kReasonLines), container})
                                 : "";

  if (!base::Contains(log, kExecFormat)) {
    const applianceState state = containerState(ctx, container);
    const std::string_view format =
        state.Status == "running" && state.RestartCount > 0
            ? "The appliance %s keeps stopping and starting again (it has been restarted %s); the "
              "last time it stopped: %s"
            : "The appliance %s stops as soon as it starts (it has been restarted %s): %s";
    return localError(base::Sprintf(format, container, restartsText(state.RestartCount),
                                    applianceLogReason(log)));
  }

  const std::string engineArch = lastLine(read({"info", "-f", "{{.Architecture}}"}));
  std::string imageArch;
  // The container's own image id is looked up, not the name it was started from, since that name
  // may point to a newer image by now.
  if (const std::string image = lastLine(read({"inspect", "-f", "{{.Image}}", container}));
      !image.empty()) {
    imageArch = lastLine(read({"image", "inspect", "-f", "{{.Architecture}}", image}));
  }
  // Both names are needed: an amd64 image on an arm64 engine reads as built for Intel/AMD (x86-64)
  // processors on an engine that is ARM (arm64). If either is missing, the general sentence below
  // is used.
  if (!engineArch.empty() && !imageArch.empty()) {
    const std::string engineName = processorName(engineArch);
    return localError(base::Sprintf(
        "The appliance %s cannot run on this computer: its image is built for %s processors and "
        "this computer's engine is %s. The Velx server has to offer an appliance image for %s "
        "(servers from 1.0.87 on carry both kinds); remove the appliance here (Remove) and deploy "
        "it again once the server is updated.",
        container, processorName(imageArch), engineName, engineName));
  }
  return localError(base::Sprintf(
      "The appliance %s cannot run on this computer: its image is built for another kind of "
      "processor than this computer's engine. The Velx server has to offer an appliance image for "
      "this kind of computer (servers from 1.0.87 on carry both kinds).",
      container));
}

// An invalid name, a failed listing or an absent container ends this quietly, with nothing
// removed.
void Engine::clearForRebuild(const base::Context& ctx, std::int64_t volumeID,
                             const std::string& container) {
  if (!isApplianceName(container)) return;
  std::string listed;
  try {
    listed = std::string(base::TrimSpace(
        look(ctx, shellCall({"docker", "ps", "-a", "--filter", "name=^" + container + "$",
                               "--format", "{{.Names}}\t{{.State}}"}))));
  } catch (const std::exception&) {
    return;
  }
  if (!base::HasPrefix(listed, container)) return;
  // A stopped container goes on to removal without a failure test. A running one must show a
  // failure first, so one whose state cannot be read stays.
  if (base::Contains(listed, "\trunning") && !applianceFailure(ctx, container)) return;

  if (const std::string bucket = a.volumes->accountBucket(ctx);
      !bucket.empty() && !a.volumes->ownedBy(ctx, container, bucket)) {
    throw localError(base::Sprintf(
        "an appliance named %s that belongs to another account is on this computer; it must be "
        "removed by that account before this volume can run here",
        container));
  }

  a.Publish("appliance.progress",
            {{"volume_id", volumeID},
             {"message", "removing the appliance " + container +
                             " that is not serving here (its state is kept)"}});
  forgetRetired(container);
  try {
    // The caught exception travels along as the cause of the new one, which carries the sentence
    // for the user.
    limactl(ctx, shellCall({"docker", "rm", "-f", container}));
  } catch (const std::exception& e) {
    throw localError(base::Sprintf(
        "the appliance %s on this computer could not be removed for the rebuild: %v", container,
        e.what()), std::current_exception());
  }
}

}  // namespace velx::agent
