/*
 * Gathers the capacity of this computer and its engine, decides whether one more appliance may
 * start here, and prints the control plane's answers as shell text. hardwareCheck reads the
 * figures through hardwareFacts, which asks the local agent first and falls back on direct probes,
 * then passes them through the engine's admission and the disk check. What comes out is an object
 * and a budget line for the token request that mintAndPrintBlock posts. The printers put
 * explanations behind # and leave commands bare, so a whole block can be pasted into a shell. The
 * replaceable function objects defined here are shared by all callers.
 */
#include "cmd/hardware.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/helpers.h"
#include "cmd/localagent.h"
#include "edition/edition.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

// Both endings start with a space because they are appended directly to a refusal's finished
// sentence.
constexpr const char* kOtherComputer =
    " (the block for another computer of the same kind: --skip-hardware-check)";
constexpr const char* kOtherComputerOrMove =
    " (velx engine move <folder> moves it; the block for another computer of the same kind: "
    "--skip-hardware-check)";

// A whole number of GiB in bytes, held at the largest figure rather than overflowing.
std::int64_t gibBytes(std::int64_t gib) {
  // The limit is applied before the multiplication because signed overflow is undefined in C++. A
  // count above kMax gives kMax * kGiB, and one below -kMax gives the negative of that.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / hw::kGiB;
  return (gib > kMax ? kMax : gib < -kMax ? -kMax : gib) * hw::kGiB;
}

// hwFacts from an hw.status answer; every number is read as an integer, anything else as 0.
hwFacts agentFacts(const base::Json& answer) {
  hwFacts f;
  f.source = "agent";
  base::Json status = asMap(answer);
  const base::Json host = asMap(status["host"]);
  const base::Json vm = asMap(status["vm"]);
  const base::Json disk = asMap(status["disk"]);
  f.hostCPUs = base::JsonInt(host, "cpus");
  f.hostMem = gibBytes(base::JsonInt(host, "mem_gib"));
  f.vmExists = base::JsonFlag(vm, "exists");
  f.vmCPUs = base::JsonInt(vm, "cpus");
  f.vmMem = gibBytes(base::JsonInt(vm, "mem_gib"));
  f.running = base::JsonInt(status, "running");
  // The drive counts as known only with a non-empty path and a total above zero. Free space of 0
  // on such a drive is a real figure, a full disk, while a missing total leaves diskKnown unset
  // and the disk check is skipped.
  auto path = disk.find("path");
  if (path != disk.end() && path->is_string() && !path->get<std::string>().empty() &&
      base::JsonInt(disk, "total_bytes") > 0) {
    f.diskPath = path->get<std::string>();
    f.diskFree = base::JsonInt(disk, "free_bytes");
    f.diskKnown = true;
  }
  return f;
}

hwFacts localFacts() {
  hwFacts f;
  const hw::Host h = hostProbe();
  f.hostCPUs = h.CPUs;
  f.hostMem = h.MemBytes;
  f.commitAvail = h.CommitAvail;
  f.commitTotal = h.CommitTotal;
  f.source = "host only";
  const hw::EngineFacts engine = hw::ProbeEngine("");
  // Without an engine the VM fields keep their defaults and the source stays "host only".
  if (engine.exists) {
    f.vmExists = true;
    f.vmCPUs = engine.cpus;
    f.vmMem = engine.memory;
    f.running = engine.appliances;
    f.source = "limactl";
  }
  // The path is set before the drive is measured and remains if that fails, so readers must test
  // diskKnown and not whether the path is empty.
  f.diskPath = paths::EngineDir().string();
  try {
    const paths::DiskFreeSpace space = diskFreeOf(f.diskPath);
    if (space.total > 0) {
      f.diskFree = static_cast<std::int64_t>(space.available);
      f.diskKnown = true;
    }
  } catch (const std::exception&) {
    // An unmeasured drive is checked by nobody.
  }
  return f;
}

// The two OS words other than os, joined by "|".
std::string otherOSes(std::string_view os) {
  // For windows the result is "linux|macos". A word outside the three would leave all of them in
  // the list.
  std::vector<std::string> others;
  for (const char* word : {"linux", "macos", "windows"}) {
    if (word != os) others.emplace_back(word);
  }
  return base::Join(others, "|");
}

std::string line(std::string_view text) { return std::string(text) + "\n"; }

}  // namespace

// defaultHardwareFacts looks up the other two objects at each call, so replacing one of them takes
// effect at once. Replacing this one bypasses the agent and both probes.
std::function<hwFacts()> hardwareFacts = defaultHardwareFacts;
std::function<hw::Host()> hostProbe = hw::Probe;
std::function<paths::DiskFreeSpace(const std::filesystem::path&)> diskFreeOf = paths::DiskFree;

std::optional<hw::Refusal> hwFacts::checkDisk(std::int64_t size) const {
  // A drive that could not be measured passes: no result means no objection, not that there is
  // room.
  if (!diskKnown) return std::nullopt;
  return hw::CheckDisk(diskPath, diskFree, hw::ApplianceDiskNeed(size, 0));
}

std::string hwFacts::diskNote() const {
  // The leading space lets budgetLine append the note directly; an unknown drive adds nothing.
  if (!diskKnown) return "";
  return base::Sprintf(" Engine disk: %s free at %s.", hw::GB(diskFree), diskPath);
}

std::string hwFacts::vmNote() const {
  if (!vmExists) return "";
  const hw::Size want = hw::WantedSize();
  // Integer division drops the fraction, so a VM with 7.5 GiB counts as 7. If the wanted size is
  // 8, it is then reported as due to change.
  const std::int64_t gib = vmMem / hw::kGiB;
  if (vmCPUs == want.cores && gib == want.gib) {
    return base::Sprintf(" (the Velx VM: %d cores, %d GB)", vmCPUs, gib);
  }
  // A VM of 2 cores and 4 GB with a wanted size of 4 and 8 reads "2 cores, 4 GB, set to 4 and 8 at
  // its next start".
  return base::Sprintf(" (the Velx VM: %d cores, %d GB, set to %d and %d at its next start)",
                       vmCPUs, gib, want.cores, want.gib);
}

// The line starts with # so that a shell ignores it inside the block. The engine figures are the
// wanted size; vmNote adds what the VM has now.
std::string hwFacts::budgetLine() const {
  const hw::Size want = hw::WantedSize();
  return base::Sprintf("# This computer: %d cores, %d GB; the engine: %d cores, %d GB%s; %d "
                       "running.%s",
                       hostCPUs, host().MemGiB(), want.cores, want.gib, vmNote(), running,
                       diskNote());
}

hwFacts defaultHardwareFacts() {
  std::optional<base::Json> answer;
  try {
    // An exception from the call switches to the local probes as a whole, so figures from the two
    // sources are never mixed.
    answer = localAgentCall("hw.status", nullptr, kHWStatusLimit);
  } catch (const std::exception&) {
    return localFacts();
  }
  return agentFacts(answer.value_or(base::Json::object()));
}

hardwareChecked hardwareCheck(std::int64_t size) {
  // The facts are taken once, so both checks, the request object and the budget line describe the
  // same moment.
  const hwFacts f = hardwareFacts();
  // Admission is tested before the disk, so when both would refuse, only this refusal is reported.
  if (std::optional<hw::Refusal> r = hw::Check(f.host(), f.vmCPUs, f.vmMem, f.running)) {
    throw base::Error(r->Message + kOtherComputer);
  }
  if (std::optional<hw::Refusal> r = f.checkDisk(size)) {
    throw base::Error(r->Message + kOtherComputerOrMove);
  }
  return {hw::Facts(f.host(), f.vmCPUs, f.vmMem, f.running), f.budgetLine()};
}

void mintAndPrintBlock(app& a, const velx::api::Client& client, const volume& v,
                       std::string_view os, const base::Json& body, std::string_view budget) {
  base::Json answer;
  try {
    answer = client.Post(volPath(v, "/appliance/token"), body);
  } catch (const velx::api::Error& e) {
    if (e.Status == 409) throw base::Error(e.Detail);
    throw;
  }
  const output::Printer& printer = a.printer.value();
  if (printer.Format != output::kTable) {
    printer.PrintJSON(answer);
    return;
  }
  const base::Json token = asMap(answer);
  // CommandText is applied to the finished sentence here, after the volume name and OS words have
  // been filled in.
  std::string text = line(edition::CommandText(base::Sprintf(
      "# Appliance for %s on a %s computer (--os %s; for another OS: velx appliance deploy %s "
      "--os %s).",
      v.Name, base::ToUpper(os), os, v.Name, otherOSes(os))));
  if (!budget.empty()) text += line(budget);
  const std::string expires = displayText(token, "expires_at");
  // With an install section the block has two numbered stages, setting up the computer and then
  // running the appliance. Without one it has a single unnumbered heading.
  if (token.contains("install") && token["install"].is_object()) {
    const base::Json& install = token["install"];
    text += "#\n";
    text += line(base::Sprintf("# 1. Once per computer -- %s (already set up: skip):",
                               displayText(install, "title")));
    for (const std::string& note : listTexts(install, "notes")) text += line("#    " + note);
    for (const std::string& command : listTexts(install, "commands")) text += line(command);
    text += "#\n";
    text += line(base::Sprintf("# 2. Run this on that computer (token expires %s):", expires));
  } else {
    text += line(base::Sprintf("# Run this on that computer (token expires %s):", expires));
  }
  text += line(displayText(token, "run_command"));
  if (std::string password = displayText(token, "smb_password"); !password.empty()) {
    text += line("# SMB password for this share: " + password);
  }
  // The block is built completely and written in one call; the mount hint goes through Notice and
  // is not part of it.
  output::WriteChecked(*a.out, text);
  printer.Notice("# Then: velx appliance mount %s", v.Name);
}

void printCommands(app& a, const base::Json& answer) {
  const output::Printer& printer = a.printer.value();
  if (printer.Format != output::kTable) {
    printer.PrintJSON(answer);
    return;
  }
  const base::Json mount = asMap(answer);
  std::string text;
  // Notes come before all the commands, so the explanation is read before anything is run.
  for (const std::string& note : listTexts(mount, "notes")) text += line("# " + note);
  for (const std::string& command : listTexts(mount, "commands")) text += line(command);
  output::WriteChecked(*a.out, text);
}

void printSteps(app& a, const base::Json& answer) {
  const output::Printer& printer = a.printer.value();
  if (printer.Format != output::kTable) {
    printer.PrintJSON(answer);
    return;
  }
  std::string text;
  int number = 0;
  // Steps are numbered from 1 by their place in the list; no number is taken from the answer. A
  // step may carry a list of notes and a single note, and both are printed.
  for (const base::Json& element : asList(asMap(answer)["steps"])) {
    const base::Json step = asMap(element);
    text += line(base::Sprintf("# %d. %s", ++number, displayText(step, "title")));
    for (const std::string& note : listTexts(step, "notes")) text += line("#    " + note);
    if (std::string note = displayText(step, "note"); !note.empty()) text += line("#    " + note);
    if (std::string action = displayText(step, "action"); !action.empty()) {
      // CommandText works on the format before the action is filled in, so the control plane's
      // word is inserted unchanged. The line stays behind # because the step is an API call; an
      // action of cleanup would show "velx appliance cleanup <volume>".
      text += line(base::Sprintf(
          edition::CommandText("#    (this step is an API call: velx appliance %s <volume>)"),
          action));
    }
    for (const std::string& command : listTexts(step, "commands")) text += line(command);
  }
  output::WriteChecked(*a.out, text);
}

}  // namespace velx::cmd
