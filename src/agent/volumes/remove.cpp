// Volume removal, appliance restart and orphaned appliances, and the ownership test they share
// with the engine's appliance work.
#include <set>

#include "agent/engine/engine.h"
#include "agent/volumes/volumes.h"
#include "api/client.h"
#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

// The id goes into the path unchecked, so a caller tests it first: volumesRemove refuses an id
// below 1 before it builds any path.
std::string volumePath(std::int64_t id) { return "/v1/volumes/" + std::to_string(id); }

// A container name from the control plane; one that is not an appliance's counts as none.
std::string applianceName(const base::Json& obj, std::string_view member, std::string_view key) {
  std::string name = base::JsonText(base::ObjectOrEmpty(obj, member), key);
  return isApplianceName(name) ? name : "";
}

}  // namespace

// Two questions in turn: does a container of exactly this name exist here, stopped ones included
// (-a), and does its bucket match the account's. A failed look answers no, so volumesRemove then
// neither stops nor removes anything.
bool Volumes::ownedHere(const base::Context& ctx, const std::string& container) {
  if (container.empty()) return false;
  try {
    // The anchors keep docker's filter from matching part of a name: ^velx-a$ does not list
    // velx-a2. The comparison below then turns an empty listing into a no.
    const std::string listed(base::TrimSpace(a.engine->look(
        ctx, shellCall({"docker", "ps", "-a", "--filter", "name=^" + container + "$", "--format",
                        "{{.Names}}"}))));
    if (listed != container) return false;
  } catch (const std::exception&) {
    return false;
  }
  // The account's bucket is fetched after the container was found, so the control plane is not
  // asked about a container that is not here.
  return ownedBy(ctx, container, accountBucket(ctx));
}

// The order matters: the resize guard, the drive, the appliance's stop, the deletion at the
// control plane, and the container's removal last. Until the deletion has gone through the
// container is merely stopped, so a failed deletion can start it again.
base::OrderedJson Volumes::volumesRemove(const base::Context& ctx, const base::Json& params) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(-32001, "not signed in");
  const std::int64_t id = base::JsonInt(params, "volume_id");
  if (id < 1) throw paramError("volume_id is required");
  const bool force = base::JsonFlag(params, "force");

  // Neither look stops the removal: without the container no appliance is stopped or removed,
  // without the name no drive is taken off.
  std::string container;
  try {
    container = applianceName(s->Client->Get(volumePath(id) + "/appliance", {{"os", {"windows"}}}),
                              "identity", "container");
  } catch (const std::exception&) {
  }
  std::optional<base::Json> status;
  std::string name;
  try {
    status = s->Client->Get(volumePath(id) + "/status");
    name = base::JsonText(base::ObjectOrEmpty(*status, "volume"), "name");
  } catch (const std::exception&) {
  }
  // A null status, left by a failed look above, makes the guard ask the appliance itself. With
  // force set the guard lets the removal pass.
  if (auto refusal = resizeRefusal(ctx, params, name, container, status ? &*status : nullptr,
                                   "Deleting it")) {
    throw *refusal;
  }

  if (!name.empty()) {
    try {
      (void)mountDetach(ctx, {{"volume_id", id}, {"name", name}});
    } catch (const std::exception&) {
    }
  }
  // Asked once, before the stop, and reused for the restart after a failure, the removal and the
  // idle check. When the appliance is not this account's or not here, the volume is still deleted
  // at the control plane.
  const bool owned = ownedHere(ctx, container);
  if (owned) {
    a.Publish("appliance.progress",
              {{"volume_id", id},
               {"message", "stopping the appliance " + container +
                               " (its last writes reach the vault first)"}});
    // docker grants the appliance 3600 seconds to end by itself before it kills it; the limited
    // context puts its own bound on how long this request waits. A failed or timed-out stop does
    // not hold up the deletion.
    auto [limited, cancel] = base::WithTimeout(ctx, a.settings.removalStopTimeout);
    try {
      (void)a.engine->limactl(limited, shellCall({"docker", "stop", "-t", "3600", container}));
    } catch (const std::exception&) {
    }
  }

  base::Json result;
  try {
    result = force ? s->Client->Do("DELETE", volumePath(id), {{"force", {"true"}}})
                   : s->Client->Delete(volumePath(id));
  } catch (const std::exception&) {
    // Undoes the stop above. A failed start is swallowed, so the caller gets the deletion's own
    // error through the rethrow below.
    if (owned) {
      try {
        (void)a.engine->limactl(ctx, shellCall({"docker", "start", container}));
      } catch (const std::exception&) {
      }
    }
    // The volume stays, so its remembered drive comes back.
    if (!name.empty()) a.engine->remountLater(ctx);
    throw;
  }
  // Comes after the deletion, because the failure path above still needs the remembered drive.
  if (!name.empty()) forgetMount(0, name);

  base::OrderedJson answer = {
      {"volume_id", id}, {"deleted", true}, {"result", result}, {"appliance_removed", false}};
  if (owned) {
    // Without -f docker refuses to remove a running container, so one whose stop failed stays and
    // is told in the note. The request succeeds either way, as the volume itself is gone.
    try {
      (void)a.engine->limactl(ctx, shellCall({"docker", "rm", container}));
      answer["appliance_removed"] = true;
    } catch (const std::exception& e) {
      answer["note"] = base::Sprintf(
          "the volume is deleted; its appliance %s could not be removed here: %v", container, e);
    }
  }
  a.PublishMounts();
  if (owned) {
    // An unknown list (nullopt) is not taken for an empty one: armIdle is called when the engine
    // could list its appliances and found none.
    const std::optional<std::vector<std::string>> here = a.engine->appliancesHere(ctx);
    if (here && here->empty()) a.engine->armIdle();
  }
  return answer;
}

base::OrderedJson Volumes::applianceRestart(const base::Context& ctx, const base::Json& params) {
  const std::string container = base::JsonText(params, "container");
  if (!isApplianceName(container)) throw paramError("container must be a velx-* name");
  // Ownership is settled before the drive is unmounted or the container stopped.
  a.engine->mustOwn(ctx, container);
  const std::string name = base::JsonText(params, "name");
  // No status was fetched here, so the null makes the guard read the appliance's own marker files.
  if (auto refusal =
          resizeRefusal(ctx, params, name, container, nullptr, "Restarting its appliance")) {
    throw *refusal;
  }

  // Noted before the detach, after which mountpointOf could no longer tell that there was a drive
  // to put back.
  const bool hadDrive = !name.empty() && !mountpointOf(name).empty();
  if (hadDrive) {
    a.Publish("appliance.progress", {{"container", container}, {"message", "unmounting " + name}});
    (void)mountDetach(ctx, {{"name", name}});
  }
  a.Publish("appliance.progress",
            {{"container", container},
             {"message", "restarting " + container + " (waiting for its uploads)"}});
  (void)a.engine->limactl(ctx, shellCall({"docker", "stop", "-t", "3600", container}));
  (void)a.engine->limactl(ctx, shellCall({"docker", "start", container}));

  base::OrderedJson answer = {{"restarted", container}, {"remounted", false}};
  const std::int64_t id = base::JsonInt(params, "volume_id");
  // A remount needs both a drive that was mounted before and the volume's id, which mountAttach
  // requires; otherwise the answer keeps remounted false.
  if (!hadDrive || id < 1) return answer;
  // An administrator step the user declined (or that failed) is not asked again.
  std::exception_ptr last;
  if (attachTries(ctx, {{"volume_id", id}}, a.settings.restartRemountTries,
                  a.settings.restartRemountWait, last)) {
    answer["remounted"] = true;
    return answer;
  }
  throw localError(base::Sprintf("%s restarted, but %s could not be mounted again: %v", container,
                                 name, last));
}

// Lists this account's containers that no listed volume names, and named ones the engine reports
// as retired. With volumes naming velx-a and docker listing velx-a and velx-b, velx-b gets a row,
// and velx-a gets one only if it was retired.
base::OrderedJson Volumes::applianceOrphans(const base::Context& ctx, const base::Json&) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(-32001, "not signed in");
  const base::Json listed = s->Client->Get("/v1/volumes");
  std::set<std::string> named;
  bool anyVolume = false;
  if (listed.is_array()) {
    for (const base::Json& v : listed) {
      anyVolume = true;
      if (std::string c = applianceName(v, "appliance", "container"); !c.empty()) named.insert(c);
    }
  }
  base::OrderedJson rows = base::OrderedJson::array();
  // Volumes without one usable container name between them cannot tell a serving appliance from an
  // orphan, so nothing is reported. With no volumes at all, each container this account owns
  // counts as an orphan.
  if (anyVolume && named.empty()) return rows;

  std::string out;
  try {
    out = a.engine->look(ctx, shellCall({"docker", "ps", "-a", "--filter", "name=^velx-",
                                            "--format", "{{.Names}}\t{{.Status}}\t{{.Ports}}"}));
  } catch (const std::exception&) {
    return rows;
  }
  // Fetched once for all lines. If it comes back empty, ownedBy answers no for each container and
  // the list stays empty.
  const std::string bucket = accountBucket(ctx);
  for (const std::string& line : base::Split(base::TrimSpace(out), "\n")) {
    // Two fields are enough: a stopped container has no ports, and when it is the last line the
    // trim above also cuts its trailing tab.
    const std::vector<std::string> f = base::SplitN(line, "\t", 3);
    if (f.size() < 2 || !isApplianceName(f[0]) || !ownedBy(ctx, f[0], bucket)) continue;
    base::OrderedJson row = {{"container", f[0]}, {"status", f[1]}};
    if (f.size() == 3) row["ports"] = f[2];
    if (named.contains(f[0])) {
      // A container that still serves a listed volume is no orphan; one whose volume moved away
      // is.
      const std::optional<std::string> when = a.engine->applianceRetired(ctx, f[0]);
      if (!when) continue;
      row["status"] = "moved to another computer on " + *when + "; serves nothing here";
      row["moved"] = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// An empty answer means unknown, whether not signed in or the request failed; ownedBy takes it as
// not owned.
std::string Volumes::accountBucket(const base::Context&) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s || !s->Client) return "";
  try {
    return base::JsonText(s->Client->Get("/v1/account"), "bucket");
  } catch (const std::exception&) {
    return "";
  }
}

// The empty bucket is refused first, since an enrolment that names no bucket would otherwise
// compare equal to it.
bool Volumes::ownedBy(const base::Context& ctx, const std::string& container,
                      const std::string& bucket) {
  if (bucket.empty() || !isApplianceName(container)) return false;
  try {
    const std::string label(base::TrimSpace(a.engine->look(
        ctx, shellCall({"docker", "inspect", "-f", R"({{index .Config.Labels "io.vellumix.bucket"}})",
                          container}))));
    // A label that is present decides alone, for or against. The enrolment is read when there is
    // no label or the look failed.
    if (!label.empty() && label != "<no value>") return label == bucket;
  } catch (const std::exception&) {
  }
  // Without the label, the appliance's own enrolment names its bucket.
  try {
    // docker exec needs a running container, so a stopped one without the label counts as not
    // owned.
    const base::Json enrolment = base::ParseJSON(a.engine->look(
        ctx, shellCall({"docker", "exec", container, "cat", "/var/lib/velx/enrolment.json"})));
    if (!enrolment.is_object() || !enrolment.contains("storage")) return false;
    return base::TrimSpace(base::JsonText(enrolment["storage"], "bucket")) == bucket;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velx::agent
