/*
 * Builds the `engine` command group and carries out its subcommands, which report on the local
 * engine's folder, move that folder and set the engine's size. A change is first put to the
 * desktop agent through askAgent; an empty optional means that no agent answered, and only then is
 * the work done in this process. An error answer therefore ends the command and does not lead to a
 * second attempt by the local route. A move finishes by printing the status afresh, and a size
 * stored locally is read back before it is reported, so the user sees the resulting state and not
 * the request.
 */
#include "cmd/engine.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/format.h"
#include "cmd/families.h"
#include "cmd/hardware.h"
#include "cmd/helpers.h"
#include "cmd/localagent.h"
#include "cmd/validate.h"
#include "hw/hw.h"
#include "output/output.h"
#include "paths/move.h"
#include "paths/paths.h"

namespace velx::cmd {
namespace {

namespace fs = std::filesystem;
using Json = base::Json;

// Room a moved engine folder needs on its new drive beyond what it occupies, to grow.
constexpr std::int64_t kMoveHeadroom = std::int64_t{4} << 30;

// How to stop the engine by hand, after the refusals of a move without the agent.
constexpr const char* kStopAdvice = " (Stop safely in the Vellumix app, or: limactl stop velx)";

constexpr const char* kSizeUsage = "velx engine size <cores> <gb>, or: velx engine size default";

// The agent's answer to method, or nullopt when no agent answers on this computer; any other
// failure, an error answer included, ends the command.
std::optional<Json> askAgent(std::string_view method, const Json& params,
                             std::chrono::milliseconds limit) {
  try {
    // An answer without a value becomes an empty object, so nullopt keeps a single meaning for the
    // callers: no agent, do the work here.
    return localAgentCall(method, params, limit).value_or(Json::object());
  } catch (const std::exception& e) {
    if (base::Is(e, errNoAgent)) return std::nullopt;
    throw;
  }
}

// The folder the user typed: "" for the default, else absolute against the working folder.
std::string targetOf(const std::string& arg) {
  // Only the exact word selects the default. Typed in /data, "./default" becomes "/data/default",
  // a folder of that name.
  if (arg == "default") return "";
  fs::path p(arg);
  // The path may be handed to the agent, a separate process with a working folder of its own, so a
  // relative one has to be resolved here.
  if (p.is_relative()) p = fs::absolute(p);
  // "/data/x/../engine/" normalises to "/data/engine/" and the loop then drops the slash. The size
  // test keeps the root "/" from shrinking to "", which would mean the default folder.
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The local route of a move. Everything that can refuse it comes before MoveEngineDir, so a
// refusal leaves the folder untouched: first a flag that cannot be honoured here, then a running
// engine, then too little room.
void moveWithoutAgent(app& a, const std::string& target, bool stop) {
  if (stop) {
    throw base::Error(std::string("--stop-safely needs the desktop agent on this computer (the "
                                  "Vellumix app); without it stop the engine first") +
                      kStopAdvice);
  }
  // A running engine would go on writing to the disk while it is being copied, so its state is
  // settled before anything is measured or moved.
  const hw::EngineFacts engine = hw::ProbeEngine("");
  if (engine.status == "Running") {
    throw base::Error(std::string("the engine is running: stop it first") + kStopAdvice);
  }
  const std::int64_t used = paths::DirAllocated(paths::EngineDir());
  // A return to the default folder has an empty target, for which no room is measured here.
  if (!target.empty()) {
    std::optional<paths::DiskFreeSpace> space;
    try {
      space = diskFreeOf(target);
    } catch (const std::exception&) {
      // A drive that cannot be measured is not refused here; the move itself still checks.
    }
    // With 20 GiB in use the target must have 24 GiB free. The comparison is strict, so exactly 24
    // GiB passes. An empty optional, left by a failed measurement, skips the refusal.
    if (space && static_cast<std::int64_t>(space->available) < used + kMoveHeadroom) {
      throw base::Error(
          hw::MoveRoomRefusal(target, static_cast<std::int64_t>(space->available), used));
    }
  }
  const output::Printer& printer = printerOf(a);
  const auto every = a.settings.engineMoveNotice;
  // Counting starts now and not at zero, so a move that ends within one interval prints no
  // progress line. The steady clock keeps the spacing right when the system time is changed.
  auto last = std::chrono::steady_clock::now();
  const fs::path now = paths::MoveEngineDir(
      base::Context::Background(), target, !engine.exists,
      [&](std::int64_t copied, std::int64_t total) {
        const auto t = std::chrono::steady_clock::now();
        if (t - last <= every) return;
        last = t;
        printer.Notice("moving the engine folder: %s of %s", hw::SizeText(copied),
                       hw::SizeText(total));
      });
  printer.Notice("the engine folder is %s", now.string());
}

// Tries the agent first and falls back to moveWithoutAgent, passing the same resolved target to
// both, so the two routes agree on which folder is meant.
void runMove(app& a, const std::string& arg, bool stop) {
  const std::string target = targetOf(arg);
  std::optional<Json> answer =
      askAgent("vm.move_dir", {{"path", target}, {"stop", stop}}, kVMMoveDirLimit);
  if (!answer) {
    moveWithoutAgent(a, target, stop);
  } else {
    printerOf(a).Notice("the engine folder is %s", base::JsonText(*answer, "path"));
  }
  // Reached after either route, and only on success, since a failure has already left by
  // exception. It looks the folder up again instead of reusing the target, which is "" for the
  // default.
  printEngineStatus(a);
}

// A whole decimal number, or nullopt.
std::optional<std::int64_t> wholeNumber(const std::string& text) {
  // from_chars skips no spaces and takes no plus sign, and it reports a number too large for 64
  // bits as an error. "4x" parses as 4 but stops before the end, so it is refused as well. A minus
  // sign does parse: "-2" gives -2, and the range is left to the caller.
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return n;
}

// Shows the wanted size, which a running engine may not have taken on yet. Whether a size is
// stored decides between "set by hand" and "the default unit", so a stored size equal to the unit
// still counts as set by hand.
void showSize(app& a) {
  const hw::Size want = hw::WantedSize();
  const bool byHand = paths::EngineSize().has_value();
  const output::Printer& printer = printerOf(a);
  if (printer.Format == output::kJSON) {
    printer.PrintJSON(
        base::OrderedJson{{"cpus", want.cores}, {"mem_gib", want.gib}, {"by_hand", byHand}});
    return;
  }
  printer.PrintKV({{"engine", base::Sprintf("%d cores, %d GB (%s)", want.cores, want.gib,
                                            byHand ? "set by hand" : "the default unit")}});
}

// The command admits at most two arguments: none shows the size, one must be "default", and two
// are cores and GB. That limit is what makes reading args[1] in the else branch valid.
void runSize(app& a, const std::vector<std::string>& args) {
  if (args.empty()) {
    showSize(a);
    return;
  }
  // Both stay 0 for "default", and that pair is what is sent to the agent or stored to return to
  // the unit.
  std::int64_t cores = 0;
  std::int64_t gib = 0;
  if (args.size() == 1) {
    if (args[0] != "default") throw exitError(2, kSizeUsage);
  } else {
    const std::optional<std::int64_t> c = wholeNumber(args[0]);
    const std::optional<std::int64_t> g = wholeNumber(args[1]);
    // Both numbers are checked before either is used, so a bad second argument changes nothing.
    if (!c || !g || *c < hw::kMinCores || *g < hw::kMinGiB) {
      throw exitError(2, base::Sprintf("cores and GB as whole numbers, at least %d and %d",
                                       hw::kMinCores, hw::kMinGiB));
    }
    cores = *c;
    gib = *g;
  }
  const output::Printer& printer = printerOf(a);
  if (std::optional<Json> answer =
          askAgent("vm.set_size", {{"cpus", cores}, {"mem_gib", gib}}, kVMSetSizeLimit)) {
    // The figures come from the agent's answer and not from the arguments, which are 0 and 0 for
    // "default" and would make a misleading message.
    const std::string c = output::Str(asMap(*answer)["engine_cpus"]);
    const std::string g = output::Str(asMap(*answer)["engine_mem_gib"]);
    if (base::JsonFlag(*answer, "vm_resizes_at_restart")) {
      printer.Notice("the engine is set to %v cores and %v GB, applied at its next start", c, g);
    } else {
      printer.Notice("the engine is %v cores and %v GB", c, g);
    }
    return;
  }
  // "default" skips this test because its zeros are no real size. For an explicit size the host
  // must keep its own reserve of cores and memory. The memory in the message is divided as a whole
  // number, so 15.9 GiB is shown as 15.
  if (cores > 0) {
    const hw::Host h = hostProbe();
    if (!hw::CanRun(h, cores, gib)) {
      throw base::Error(base::Sprintf(
          "this computer (%d cores, %d GB) cannot run an engine of %d cores and %d GB: the "
          "operating system keeps %d cores and %d GB",
          h.CPUs, h.MemBytes / hw::kGiB, cores, gib, hw::kCPUReserve, hw::OSReserveGiB));
    }
  }
  paths::SetEngineSize(cores, gib);
  // Read back after storing, so that "default" is reported with the unit's real figures and not as
  // 0 cores and 0 GB.
  const hw::Size now = hw::WantedSize();
  printer.Notice("the engine is %d cores and %d GB at its next start (limactl stop velx, then start)",
                 now.cores, now.gib);
}

constexpr const char* kGroupHelp =
    "The engine keeps its disk in the engine folder: your .lima folder unless you moved it.\n"
    "Every appliance's cache grows inside that disk, up to its volume's size, so the folder\n"
    "can be moved to a drive with more room.";

constexpr const char* kMoveHelp =
    "Moves the engine folder (the VM's disk, its configuration and Lima's keys) to <folder>,\n"
    "which is created, or must be empty.\n"
    "\n"
    "With --stop-safely the desktop agent first stops the engine safely (every volume\n"
    "unmounted after its last change reached the vault, the appliances' patient stop, then\n"
    "the VM), moves the folder and starts the engine again from there with the volumes\n"
    "mounted as before, as Move in the Vellumix app does. Without the flag a running engine\n"
    "is refused: stop it safely in the Vellumix app, or run limactl stop velx.\n"
    "\n"
    "Every file is read back and compared before the old folder is removed; a failure leaves\n"
    "everything as it was. The choice holds for the command line and the Vellumix app alike.\n"
    "\"default\" returns to your .lima folder.";

constexpr const char* kMoveExample =
    "  velx engine move D:\\VelxEngine\n"
    "  velx engine move D:\\VelxEngine --stop-safely\n"
    "  velx engine move /Volumes/External/velx-engine\n"
    "  velx engine move default";

constexpr const char* kSizeHelp =
    "The engine is one unit of 2 CPU cores and 4 GB of memory, whatever the number of\n"
    "appliances: their caches are files on the engine's disk, not memory. A computer with much\n"
    "metadata to serve can give it more; \"default\" returns to the unit.\n"
    "\n"
    "A running engine is restarted by itself: stopped safely so that every appliance's last\n"
    "writes reach the vault, set to the size, and started again (a pause of about a minute for\n"
    "its volumes). Without arguments, shows the size in use.";

}  // namespace

// Fills two parallel results, rows for people and a record for JSON, and prints one of them at the
// end. A fact added here needs an entry in both. Sizes are formatted text in the rows but plain
// byte counts in the record.
void printEngineStatus(app& a) {
  const fs::path path = paths::EngineDir();
  const bool chosen = paths::EngineDirChosen();
  const fs::path defaultPath = paths::DefaultEngineDir();
  base::OrderedJson record = {
      {"path", path.string()}, {"chosen", chosen}, {"default_path", defaultPath.string()}};
  std::vector<output::Pair> rows = {{"engine folder", path.string()}};
  if (chosen) rows.emplace_back("default folder", defaultPath.string());
  // The error_code form makes a missing or unreadable folder answer false instead of throwing. In
  // that case neither the row nor "used_bytes" appears, so a JSON reader must allow for the
  // missing field.
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    const std::int64_t used = paths::DirAllocated(path);
    rows.emplace_back("occupies", hw::GB(used));
    record["used_bytes"] = used;
  }
  try {
    const paths::DiskFreeSpace space = diskFreeOf(path);
    rows.emplace_back("disk", base::Sprintf("%s free of %s",
                                            hw::GB(static_cast<std::int64_t>(space.available)),
                                            hw::GB(static_cast<std::int64_t>(space.total))));
    record["free_bytes"] = space.available;
    record["total_bytes"] = space.total;
  } catch (const std::exception&) {
    // No disk row when the drive cannot be measured.
  }
  const hw::EngineFacts engine = hw::ProbeEngine("");
  rows.emplace_back("engine", engine.exists ? engine.status : "not set up");
  record["engine_exists"] = engine.exists;
  // The state is left empty when there is no engine; "engine_exists" tells that case apart, while
  // the row says "not set up".
  record["engine_status"] = engine.exists ? engine.status : "";
  const output::Printer& printer = printerOf(a);
  if (printer.Format == output::kJSON) {
    printer.PrintJSON(record);
    return;
  }
  printer.PrintKV(rows);
}

std::unique_ptr<cli::Command> newEngineCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "engine", "The engine folder on this computer and the disk it is on");
  group->long_help = kGroupHelp;

  group->AddCommand(leafCommand(
      "status", "The engine folder, what it occupies and what is free on its disk",
      "  velx engine status", cli::NoArgs(),
      [&a](cli::Command&, const cli::Args&) { printEngineStatus(a); }));

  // The flag parser writes through the raw pointer and the handler reads the value later. The
  // handler's copy of the shared pointer keeps the bool alive after this function returns.
  auto stop = std::make_shared<bool>(false);
  auto move = leafCommand("move <folder>", "Move the engine folder to another folder or drive",
                          kMoveExample, cli::ExactArgs(1),
                          [&a, stop](cli::Command&, const cli::Args& args) {
                            runMove(a, args[0], *stop);
                          });
  move->long_help = kMoveHelp;
  move->Flags().BoolVar(stop.get(), "stop-safely", cli::kNoShorthand, false,
                        "stop a running engine safely first, move, and start it again from the "
                        "new folder (needs the desktop agent)");
  group->AddCommand(std::move(move));

  auto size = leafCommand("size [<cores> <gb> | default]",
                          "The engine's size: 2 cores and 4 GB unless set larger here",
                          "  velx engine size\n  velx engine size 4 8\n  velx engine size default",
                          cli::RangeArgs(0, 2),
                          [&a](cli::Command&, const cli::Args& args) {
                            runSize(a, args);
                          });
  size->long_help = kSizeHelp;
  group->AddCommand(std::move(size));
  return group;
}

}  // namespace velx::cmd
