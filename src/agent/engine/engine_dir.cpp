// The engine folder's disk facts and its move to another folder.
#include <filesystem>
#include <optional>

#include "agent/engine/engine.h"
#include "base/format.h"
#include "base/strings.h"
#include "hw/hw.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

// The room a moved engine folder needs beyond its size, so that it can go on growing.
constexpr std::int64_t kMoveHeadroomBytes = std::int64_t{4} << 30;

// Whether dir exists and is not empty (a folder that cannot be listed counts as holding
// something).
bool folderHoldsAnything(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return bool(ec);
  const bool empty = fs::is_empty(dir, ec);
  return ec || !empty;
}

}  // namespace

base::OrderedJson engineDisk::ToJSON() const {
  return {{"path", Path},           {"chosen", Chosen},       {"free_bytes", FreeBytes},
          {"total_bytes", TotalBytes}, {"need_bytes", NeedBytes}, {"enough", Enough},
          {"used_bytes", UsedBytes}};
}

engineDisk Engine::engineDiskFor(std::int64_t need) {
  engineDisk d;
  const fs::path dir = paths::EngineDir();
  d.Path = dir.string();
  d.Chosen = paths::EngineDirChosen();
  d.NeedBytes = need;
  paths::DiskFreeSpace space;
  try {
    space = diskFree(dir);
  } catch (const std::exception&) {
    return d;
  }
  d.FreeBytes = static_cast<std::int64_t>(space.available);
  d.TotalBytes = static_cast<std::int64_t>(space.total);
  d.Enough = d.FreeBytes >= need;
  d.UsedBytes = dirAllocated(dir);
  return d;
}

base::OrderedJson Engine::engineDiskStatus(std::int64_t needBytes) {
  return engineDiskFor(needBytes).ToJSON();
}

base::OrderedJson Engine::vmMoveDir(const base::Context& ctx, const base::Json& params) {
  // Checked before the lock, which a move of another caller may hold for hours.
  const std::string target(base::TrimSpace(base::JsonText(params, "path")));
  if (!target.empty() && !fs::path(target).is_absolute()) {
    throw paramError("path must be an absolute folder path");
  }
  std::lock_guard lifecycle(lifecycleMu);
  const vmInfo before = status(ctx);
  const bool running = before.Status == "Running";
  if (running && !base::JsonFlag(params, "stop")) {
    throw localError(
        "the engine is running: Stop safely first (Account & engine), then Move\u2026 again");
  }
  const fs::path current = paths::EngineDir();
  // An engine whose state cannot be read may be running, and its folder may hold its disk and
  // data not yet uploaded: moving it as if there were no engine would leave them behind.
  if (before.Unread && folderHoldsAnything(current)) {
    throw localError(
        "the engine's state could not be read, so nothing was moved: try again in a moment");
  }
  const std::int64_t size = dirAllocated(current);
  if (!target.empty() && !paths::SameDir(target, current)) {
    std::optional<paths::DiskFreeSpace> space;
    try {
      space = diskFree(target);
    } catch (const std::exception&) {
      // A drive that cannot be asked is not refused here; the copy finds out.
    }
    if (space && static_cast<std::int64_t>(space->available) < size + kMoveHeadroomBytes) {
      throw localError(
          hw::MoveRoomRefusal(target, static_cast<std::int64_t>(space->available), size));
    }
    try {
      paths::CheckEngineDirTarget(target);
    } catch (const std::exception& e) {
      throw localError(e.what());
    }
  }

  if (running) {
    refuseWhileOthersRun(ctx,
                         "the engine also runs %s for %s on this computer, so its folder was not "
                         "moved: stop them in that app first (Stop safely there), then move");
    a.Publish("vm.progress",
              {{"step", "move"}, {"message", "stopping the engine safely before the move"}});
    try {
      vmStopLocked(ctx, true, false);
    } catch (const std::exception& e) {
      throw localError(
          base::Sprintf("the engine did not stop, so nothing was moved: %s", e.what()));
    }
    if (status(ctx).Status == "Running") {
      throw localError(
          "the engine is still running after a safe stop, so nothing was moved: try again, or "
          "Stop safely first");
    }
  }

  a.Publish("vm.progress", {{"step", "move"},
                            {"message", base::Sprintf("moving the engine folder to %s (%s)", target,
                                                      hw::SizeText(size))}});
  const auto progress = [this](std::int64_t copied, std::int64_t total) {
    a.Publish("vm.progress",
              {{"step", "move"},
               {"message", base::Sprintf("moving the engine folder: %s of %s", hw::SizeText(copied),
                                         hw::SizeText(total))}});
  };
  fs::path moved;
  try {
    moved = paths::MoveEngineDir(ctx, target, !before.Exists, progress,
                                 {.clock = &a.clock, .copyFile = moveCopy});
  } catch (const std::exception& e) {
    if (running) {
      a.Publish("vm.progress",
                {{"step", "move"},
                 {"message", "the move failed; starting the engine again where it was"}});
      try {
        vmStartLocked(ctx);
      } catch (const std::exception& again) {
        a.log.Printf("move: the engine did not start again where it was: %v", again);
      }
    }
    throw localError(e.what());
  }
  a.Publish("vm.changed", {{"engine_dir", moved.string()}});

  if (running) {
    a.Publish("vm.progress",
              {{"step", "move"}, {"message", "starting the engine from " + moved.string()}});
    try {
      vmStartLocked(ctx);
    } catch (const std::exception& e) {
      throw localError(
          base::Sprintf("the engine folder is %s, but the engine did not start again: %s",
                        moved.string(), e.what()));
    }
  }
  return engineDiskStatus(kEngineDirNeedBytes);
}

}  // namespace velx::agent
