// Giving a volume's cache on this computer back: the appliance uploads everything it still holds,
// the drive comes off, the control plane frees the cache, and once the appliance has the volume
// mounted again the drive goes back.
#include "agent/volumes/volumes.h"
#include "api/client.h"
#include "base/format.h"

namespace velx::agent {

base::OrderedJson Volumes::volumesFreeSpace(const base::Context& ctx, const base::Json& params) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(kCodeNotSignedIn, "not signed in");
  const std::int64_t id = base::JsonInt(params, "volume_id");
  if (id < 1) throw paramError("volume_id is required");

  const std::string path = "/v1/volumes/" + std::to_string(id);
  const base::Json status = s->Client->Get(path + "/status");
  const std::string name = base::JsonText(base::ObjectOrEmpty(status, "volume"), "name");
  if (auto refusal = resizeRefusal(ctx, params, name, "", &status, "Freeing up space")) {
    throw *refusal;
  }
  const bool attached = !mountedFstype(name).empty();
  auto progress = [&](const std::string& message) {
    a.Publish("volumes.progress", {{"volume_id", id}, {"message", message}});
  };
  // The appliance's own report; "" when the status cannot be read.
  auto reported = [&](const char* key) {
    try {
      return base::JsonText(base::ObjectOrEmpty(base::ObjectOrEmpty(s->Client->Get(path + "/status"), "sync"), "local"),
                            key);
    } catch (const std::exception&) {
      return std::string();
    }
  };

  progress("uploading what " + name + " still holds");
  s->Client->Post(path + "/flush", base::Json::object());
  const base::TimePoint uploadEnd = a.clock.Now() + a.settings.uploadWindow;
  for (;;) {
    const std::string dirty = reported("DIRTY_BLOCKS");
    if (dirty == "0") break;
    if (!dirty.empty() && dirty != "unknown") progress(dirty + " blocks still to upload");
    if (a.clock.Now() > uploadEnd) {
      throw localError(
          base::Sprintf("%s still has blocks to upload after an hour; try again later", name));
    }
    if (!base::SleepFor(ctx, a.settings.freeSpacePoll)) ctx.Check();
  }

  if (attached) {
    try {
      mountDetach(ctx, {{"name", name}});
    } catch (const std::exception&) {
    }
  }
  progress("giving " + name + "'s cache back to this computer");
  base::Json freed;
  try {
    freed = s->Client->Post(path + "/free-space", base::Json::object());
  } catch (const std::exception&) {
    // The wanted drives come back on a task of their own.
    if (attached) a.engine->remountLater(ctx);
    throw;
  }
  base::OrderedJson answer = {{"volume_id", id},
                              {"name", name},
                              {"freed_bytes", base::JsonInt(freed, "cache_used_bytes")},
                              {"remounted", false}};

  // An appliance slow to mount its volume again only delays the drive.
  const base::TimePoint mountEnd = a.clock.Now() + a.settings.remountWindowAfterFree;
  do {
    if (!base::SleepFor(ctx, a.settings.freeSpacePoll)) ctx.Check();
  } while (reported("MOUNTED") != "yes" && a.clock.Now() <= mountEnd);

  if (!attached) return answer;
  std::exception_ptr last;
  if (attachTries(ctx, {{"volume_id", id}}, a.settings.freeSpaceRemountTries,
                  a.settings.freeSpaceRemountWait, last)) {
    answer["remounted"] = true;
    a.PublishMounts();
    return answer;
  }
  throw localError(
      base::Sprintf("%s gave its cache back but could not be mounted again: %v", name, last));
}

}  // namespace velx::agent
