/*
 * Decides when the engine's network connection is renewed, and keeps the counts of running long
 * methods that hold such a renewal off. The background task asks reachDue and, when it says yes,
 * runs reachCheck, which measures, loads the stored record, lets reachDecide choose, and then
 * clears the warning, shows advice or renews. Measuring and deciding are separate: reachDecide is
 * a pure function of the measurement, the time, the record and the ladder. The record is a file,
 * so the back-off outlives the process, while reachDue's two times do not.
 */
#include "agent/engine/engine_reach.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "agent/engine/engine.h"
#include "agent/server/kept_files.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "paths/paths.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// The long-running local methods.
constexpr std::array<std::string_view, 15> kBusySet = {
    "appliance.deploy",   "appliance.move",     "appliance.update", "appliance.stop",
    "appliance.remove",   "appliance.restart",  "volumes.resize",   "volumes.remove",
    "volumes.free_space", "vm.prepare",         "vm.start",         "vm.stop",
    "vm.move_dir",        "vm.set_size",        "engine.stop_safely",
};

bool busyMethod(std::string_view method) {
  return std::find(kBusySet.begin(), kBusySet.end(), method) != kBusySet.end();
}

// The repair record holds a small JSON object; anything much larger is not one.
constexpr std::size_t kReachRecordLimit = 4096;

// The probe's limit for the whole HTTP request inside the engine, in seconds: written into the
// script, and named by the cause of a probe that ran out of it.
constexpr int kProbeSeconds = 8;

// What may not stand in an address that goes into the probe's shell script.
constexpr std::string_view kUnsafeInScript = "'\"` $;&|<>\\";

// Whether the output holds "VELX-RC-<code>" as a whole number.
bool curlStatus(std::string_view out, std::string_view code) {
  const std::string marker = "VELX-RC-" + std::string(code);
  // A hit followed by another digit is only the start of a longer number, so the search goes on
  // one character later. For code "2", the output "VELX-RC-28" is passed over, while "VELX-RC-2"
  // at the end or before a line break matches.
  for (std::size_t at = out.find(marker); at != std::string_view::npos;
       at = out.find(marker, at + 1)) {
    const std::size_t end = at + marker.size();
    if (end == out.size() || !std::isdigit(static_cast<unsigned char>(out[end]))) return true;
  }
  return false;
}

}  // namespace

// The engine's status record counts as running only when it says so.
bool engineRunning(EngineServices& engine, const base::Context& ctx) {
  // A vmStatus that throws, as the default EngineServices one does, ends as not running, so
  // reachMeasure stops before it probes.
  try {
    return base::JsonText(base::Json(engine.vmStatus(ctx)), "status") == "Running";
  } catch (const std::exception&) {
    return false;
  }
}

ApplianceNames appliancesOf(EngineServices& engine, const base::Context& ctx) {
  try {
    // The false leaves stopped appliances out: only running ones make a check worthwhile or keep
    // the engine up.
    return engine.engineAppliances(ctx, false);
  } catch (const std::exception&) {
    return {};
  }
}

void busyOps::begin(std::string_view method) {
  if (!busyMethod(method)) return;
  std::lock_guard lock(mu);
  // The map's transparent comparison finds a string_view directly; a string is built only for a
  // name's first running call.
  auto it = n.find(method);
  if (it == n.end()) it = n.emplace(std::string(method), 0).first;
  ++it->second;
}

void busyOps::end(std::string_view method) {
  if (!busyMethod(method)) return;
  std::lock_guard lock(mu);
  auto it = n.find(method);
  // An end without a matching begin is ignored, so a count cannot go below zero. With two calls
  // running, the first end leaves 1 and the name stays; the second erases it.
  if (it == n.end()) return;
  if (--it->second < 1) n.erase(it);
}

std::vector<std::string> busyOps::names() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  // Each name appears once however many calls of it run, in the map's alphabetical order.
  for (const auto& [name, count] : n) out.push_back(name);
  return out;
}

// Answering true also uses up the turn: last moves to now, so a second call right after answers
// false. The first call ever only notes the start time, from which the first delay counts; later
// spans count from the previous due check, not from its end.
bool Engine::reachDue(base::TimePoint now) {
  bool running = false;
  {
    std::lock_guard lock(net.mu);
    running = net.running;
  }
  std::lock_guard lock(reach.mu);
  if (reach.started == base::TimePoint{}) {
    reach.started = now;
    return false;
  }
  // last stays untouched here, so a check that falls due while another runs is put off to a later
  // tick, not dropped.
  if (running) return false;
  const bool first = reach.last == base::TimePoint{};
  const base::TimePoint from = first ? reach.started : reach.last;
  const auto span = first ? a.settings.reachFirstDelay : a.settings.reachInterval;
  if (now - from < span) return false;
  reach.last = now;
  return true;
}

// The address ends up between single quotes in the script, so this must pass before
// reachProbeScript is called.
bool probeableAddress(std::string_view address) {
  if (!base::HasPrefix(address, "https://") && !base::HasPrefix(address, "http://")) return false;
  return address.find_first_of(kUnsafeInScript) == std::string_view::npos;
}

std::string reachProbeScript(std::string_view address) {
  // On an answered request the output reads like "VELX-HTTP-200 VELX-RC-0": the doubled percent
  // sign leaves one for curl, and the last echo reports curl's own exit status. Since echo runs
  // last, a failed curl does not make the script fail, and a missing curl exits 0 with its own
  // marker.
  return base::Sprintf(
      "if ! command -v curl >/dev/null 2>&1; then echo VELX-NO-CURL; exit 0; fi; "
      "curl -s -k -m %d -o /dev/null -w 'VELX-HTTP-%%{http_code}' '%s/v1/version' 2>/dev/null; "
      "echo \" VELX-RC-$?\"",
      kProbeSeconds, address);
}

std::string reachCause(std::string_view out) {
  if (!base::Contains(out, "VELX-RC-") || base::Contains(out, "VELX-NO-CURL")) return "";
  // Status 0 with HTTP code 000 means that no HTTP answer came, so it falls through to the general
  // cause. Any real code, even a 404 or 500, proves the server was reached.
  if (curlStatus(out, "0") && !base::Contains(out, "VELX-HTTP-000")) return "";
  if (curlStatus(out, "7")) return "the connection is refused";
  if (curlStatus(out, "28")) return base::Sprintf("no answer within %d seconds", kProbeSeconds);
  if (curlStatus(out, "6")) return "its name does not resolve inside the engine";
  return "the connection fails";
}

// An empty answer means either that the engine reaches the address or that the probe could not
// tell. Both count as reaching, so an inconclusive probe never leads to a renewal.
std::string Engine::engineCannotReach(const base::Context& ctx, const std::string& address) {
  if (!probeableAddress(address)) return "";
  // The root folder as the working directory exists in any engine, unlike the agent's own current
  // folder. The script is a single argument, which sh -c takes whole.
  const std::vector<std::string> args = {"shell", "--workdir", "/",  "velx",
                                         "sudo",  "sh",        "-c", reachProbeScript(address)};
  // This limit covers the entire tool run; the script's 8 seconds cover only the curl request.
  auto [limited, cancel] = base::WithTimeout(ctx, a.settings.reachProbeTimeout);
  std::string out;
  try {
    out = limactl(limited, args);
  } catch (const std::exception& e) {
    // What the run printed still counts when it failed; a run that printed nothing tells nothing.
    const auto* failed = base::As<LimactlFailed>(e);
    if (failed == nullptr) return "";
    out = failed->Output;
  }
  return reachCause(out);
}

localError engineLANAdviceGeneric(std::string_view host, std::string_view cause,
                                  bool otherEdition) {
  if (!otherEdition) {
    return localError(base::Sprintf(
        "The engine on this computer cannot reach the Velx server at %s (%s), although this "
        "computer itself can. Stop safely and Start the engine (Account & engine), then mount "
        "again. If a VPN or a firewall was turned on since, it must let the engine through.",
        host, cause));
  }
  const std::string_view other = edition::OtherProductName();
  return localError(base::Sprintf(
      "The engine on this computer cannot reach the Velx server at %s (%s), although this "
      "computer itself can, and %s's volumes keep the engine running. Stop safely in %s, then "
      "Start the engine here (Account & engine) and mount again. If a VPN or a firewall was "
      "turned on since, it must let the engine through.",
      host, cause, other, other));
}

void Engine::showReachAdvice(const base::Context& ctx, const Session& s, const std::string& cause) {
  const bool others = !appliancesOf(*this, ctx).others.empty();
  netSet(ctx, engineLANAdviceGeneric(hostOf(s.APIBase), cause, others).what(), true);
}

// Each step runs only if the one before leaves something to check, and the fields not reached keep
// their defaults. hostReaches is therefore meaningful only with a non-empty cause, and reachDecide
// looks at the cause first.
ReachMeasurement Engine::reachMeasure(const base::Context& ctx, const Session* s) {
  ReachMeasurement m;
  if (s == nullptr) return m;
  m.signedIn = true;
  m.engineRunning = engineRunning(*this, ctx);
  if (!m.engineRunning) return m;
  m.appliances = appliancesOf(*this, ctx).mine.size();
  if (m.appliances == 0) return m;
  m.cause = engineCannotReach(ctx, s->APIBase);
  if (!m.cause.empty()) m.hostReaches = hostReaches(s);
  return m;
}

std::chrono::milliseconds reachWait(std::int64_t repairs, const ReachLadder& ladder) {
  // Clamping keeps the index within the three entries: a count of 0 or 1 takes index 0, 2 takes
  // index 1, and 5 takes index 2.
  return ladder[static_cast<std::size_t>(std::clamp<std::int64_t>(repairs, 1, 3) - 1)];
}

ReachDecision reachDecide(const ReachMeasurement& m, base::TimePoint now, const reachRecord& rec,
                          const ReachLadder& ladder) {
  if (!m.signedIn || !m.engineRunning || m.appliances == 0) return ReachDecision::notApplicable;
  if (m.cause.empty()) return ReachDecision::reaches;
  if (!m.hostReaches) return ReachDecision::hostCutOff;
  if (rec.Repairs <= 0) return ReachDecision::renew;
  // The comparison is strict, so a renewal is allowed at the exact end of the wait. With a second
  // entry of 6 hours and two repairs, 5 hours since the last one backs off and 6 hours renews.
  return now - rec.Last < reachWait(rec.Repairs, ladder) ? ReachDecision::backOff
                                                         : ReachDecision::renew;
}

fs::path reachRecordFile() { return paths::ConfigDir() / "engine-reach-repairs.json"; }

reachRecord loadReachRecord() {
  reachRecord rec;
  const base::Json doc = readKeptJSON(reachRecordFile(), kReachRecordLimit).value_or(nullptr);
  rec.Repairs = base::JsonInt(doc, "repairs");
  try {
    // A time that does not parse leaves Last at zero but keeps the count already read, so the
    // ladder position survives.
    rec.Last = base::ParseRFC3339(base::JsonText(doc, "last"));
  } catch (const std::exception&) {
  }
  return rec;
}

void saveReachRecord(const reachRecord& rec) {
  const fs::path path = reachRecordFile();
  if (rec.Repairs < 1) {
    try {
      removeKept(path);
    } catch (const std::exception&) {
    }
    return;
  }
  const base::OrderedJson doc = {{"repairs", rec.Repairs},
                                 {"last", base::FormatRFC3339NanoLocal(rec.Last)}};
  writeKeptQuietly(path, base::WriteJSON(doc, {.finalNewline = true}));
}

void Engine::reachCheck(const base::Context& ctx) {
  const CheckFlight flight(net, a.clock);
  // The flight lives until the function returns, so it spans the probes, the renewal and the
  // settling wait.
  if (!flight.taken()) return;

  // Holding the shared pointer keeps this session alive for the whole check, even if the agent's
  // current one changes. It may be null, but then reachDecide answers notApplicable, so the later
  // dereferences are never reached.
  const std::shared_ptr<const Session> s = a.current();
  const ReachMeasurement m = reachMeasure(ctx, s.get());
  reachRecord rec = loadReachRecord();
  const base::TimePoint now = a.clock.Now();
  // A renewal dated ahead of the clock counts as made now, so a clock that was wrong cannot hold
  // off the next renewal for good.
  if (rec.Repairs > 0 && rec.Last > now) {
    rec.Last = now;
    // Saving at once lets the wait run from this moment; otherwise each later check would move the
    // date again.
    saveReachRecord(rec);
  }

  switch (reachDecide(m, now, rec, a.settings.reachBackoff)) {
    case ReachDecision::notApplicable:
      netSet(ctx, "", false);
      return;
    case ReachDecision::reaches:
      // The record outlasts a success for a while, so a connection lost again soon after a repair
      // continues up the ladder instead of starting over.
      if (rec.Repairs > 0 && now - rec.Last >= a.settings.reachForgetAfter) saveReachRecord({});
      netSet(ctx, "", true);
      return;
    case ReachDecision::hostCutOff:
      // Neither renewal nor advice fits here, and a warning set earlier stays as it is.
      return;
    case ReachDecision::backOff:
      showReachAdvice(ctx, *s, m.cause);
      return;
    case ReachDecision::renew:
      break;
  }

  const std::string host = hostOf(s->APIBase);
  // The record is not touched on this path, so waiting for a busy method costs no step on the
  // ladder.
  if (const std::vector<std::string> busy = a.busyWith(ctx); !busy.empty()) {
    a.log.Printf("engine reach: the engine cannot reach %s (%s); no repair while %v runs", host,
                 m.cause, busy);
    showReachAdvice(ctx, *s, m.cause);
    return;
  }
  const reachRecord renewed{rec.Repairs + 1, now};
  // Saved before the renewal starts, so an attempt that fails or is cut off by the agent's end
  // still counts and the back-off holds.
  saveReachRecord(renewed);
  a.Publish(
      "vm.progress",
      {{"step", "network"},
       {"message", base::Sprintf("The engine on this computer cannot reach the Velx server at "
                                 "%s: renewing the engine's network connection.",
                                 host)}});
  std::string answer;
  try {
    // The answer goes only into the log; whether the repair worked is judged by the second probe
    // below.
    answer = engineNetRenew(ctx);
  } catch (const std::exception&) {
  }
  a.log.Printf("engine reach: the engine cannot reach %s (%s), this computer can; repair %d: %q",
               host, m.cause, renewed.Repairs, answer);
  // A wait that does not complete ends the check without a second probe, with the repair already
  // recorded.
  if (!base::SleepFor(ctx, a.settings.netSettle)) return;

  const std::string still = engineCannotReach(ctx, s->APIBase);
  if (!still.empty()) {
    a.log.Printf(
        "engine reach: still cut off from %s (%s) after repair %d; the next repair is %s "
        "away at the earliest",
        host, still, renewed.Repairs,
        base::FormatDuration(reachWait(renewed.Repairs, a.settings.reachBackoff)));
    // The advice names the cause found after the renewal, which may differ from the one that led
    // to it.
    showReachAdvice(ctx, *s, still);
    return;
  }
  a.log.Printf("engine reach: the engine reaches %s again", host);
  netSet(ctx, "", false);
  a.Publish("vm.progress",
            {{"step", "network"},
             {"message", base::Sprintf("The engine reaches the Velx server at %s again.", host)}});
}

}  // namespace velx::agent
