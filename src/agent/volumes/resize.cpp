// Volume resize. The control plane and the volume's appliance do the resize itself; here the
// volume's iSCSI disk is taken off Windows first (a disk must not change size under Windows'
// feet), the appliance's progress is followed through the control plane's status answer and
// published as volumes.progress, and the drive is put back once the new size is reported.
#include "agent/engine/engine.h"
#include "agent/volumes/volumes.h"
#include "api/client.h"
#include "base/format.h"

namespace velx::agent {

base::OrderedJson Volumes::volumesResize(const base::Context& ctx, const base::Json& params) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(kCodeNotSignedIn, "not signed in");
  const std::int64_t id = base::JsonInt(params, "volume_id");
  const std::int64_t size = base::JsonInt(params, "size_bytes");
  if (id < 1 || size < 1) throw paramError("volume_id and size_bytes are required");

  const std::string path = "/v1/volumes/" + std::to_string(id);
  const base::Json status = s->Client->Get(path + "/status");
  const base::Json& volume = base::ObjectOrEmpty(status, "volume");
  const std::string name = base::JsonText(volume, "name");
  const std::int64_t current = base::JsonInt(volume, "size_bytes");
  if (size == current) {
    return {{"volume_id", id}, {"name", name}, {"size_bytes", current}, {"changed", false}};
  }

  const bool attached = !mountedFstype(name).empty();
  const std::string point = attached ? mountpointOf(name) : "";
  const std::string shown = point.empty() ? name : point;
  const std::string verb = size < current ? "shrink" : "grow";
  const std::string wanted = humanBytes(size);
  auto progress = [&](const std::string& message) {
    a.Publish("volumes.progress", {{"volume_id", id}, {"message", message}});
  };

  // A disk is cut only once Windows has let go of it, and never shorter than its partitions.
  const bool disk = base::JsonText(volume, "presentation_type") == "iscsi" && attached;
  if (disk && verb == "shrink") {
    if (std::optional<paramError> refusal = iscsiShrinkRefusal(name, point, size)) {
      throw *refusal;
    }
  }
  if (disk) {
    progress(base::Sprintf("disconnecting %s (%s) for the resize…", name, shown));
    mountDetach(ctx, {{"name", name}});
    a.PublishMounts();
  }
  // After a refused or failed resize the disk goes back as it was; its own failure is not told.
  auto reattach = [&] {
    if (!disk) return;
    std::exception_ptr ignored;
    try {
      if (attachTries(ctx, {{"volume_id", id}}, a.settings.resizeReattachTries,
                      a.settings.resizeRemountWait, ignored)) {
        a.PublishMounts();
      }
    } catch (const std::exception&) {  // the request was cancelled
    }
  };

  progress(base::Sprintf("%sing %s to %s…", verb, name, wanted));
  try {
    s->Client->Post(path + "/" + verb, base::Json{{"size_bytes", size}});
  } catch (const std::exception&) {
    reattach();
    throw;
  }

  // Every report of a running resize gives it another window.
  base::TimePoint end = a.clock.Now() + a.settings.resizeWindow;
  bool done = false;
  while (!done && a.clock.Now() < end) {
    if (!base::SleepFor(ctx, a.settings.resizePoll)) ctx.Check();
    base::Json now;
    try {
      now = s->Client->Get(path + "/status");
    } catch (const std::exception&) {
      continue;
    }
    const base::Json& local = base::ObjectOrEmpty(base::ObjectOrEmpty(now, "sync"), "local");
    bool running = base::JsonText(local, "RESIZE_RUNNING") == "yes";
    if (const base::Json& resize = base::ObjectOrEmpty(now, "resize"); !resize.empty()) {
      std::string text = base::JsonText(resize, "text");
      if (text.empty()) text = name + ": " + base::JsonText(resize, "phase");
      a.Publish("volumes.progress",
                {{"volume_id", id}, {"message", text}, {"resize", base::OrderedJson(resize)}});
      running = true;
    }
    if (running) {
      end = a.clock.Now() + a.settings.resizeWindow;
      continue;
    }
    const bool ours = base::JsonText(local, "RESIZE_TARGET_BYTES") == std::to_string(size);
    const std::string exit = base::JsonText(local, "RESIZE_EXIT");
    done = base::JsonInt(base::ObjectOrEmpty(now, "volume"), "size_bytes") == size || (ours && exit == "0");
    if (!done && ours && !exit.empty()) {
      reattach();
      throw localError(base::Sprintf("the appliance could not %s %s: %s", verb, name,
                                     base::JsonText(local, "RESIZE_LAST_LINE")));
    }
  }
  if (!done) {
    throw localError(base::Sprintf(
        "the appliance has not reported the %s of %s for 20 minutes; the volume's row shows its "
        "state, and Mount puts the drive back once it is %s",
        verb, name, wanted));
  }

  base::OrderedJson answer = {
      {"volume_id", id}, {"name", name}, {"size_bytes", size}, {"changed", true},
      {"remounted", false}};
  if (!attached) return answer;
  progress("putting the mount back…");
  try {
    mountDetach(ctx, {{"name", name}});
  } catch (const std::exception&) {
  }
  std::exception_ptr last;
  if (attachTries(ctx, {{"volume_id", id}}, a.settings.resizeRemountTries,
                  a.settings.resizeRemountWait, last)) {
    answer["remounted"] = true;
    a.PublishMounts();
    return answer;
  }
  throw localError(
      base::Sprintf("%s is now %s but could not be mounted again: %v", name, wanted, last));
}

}  // namespace velx::agent
