// A deploy over a volume whose appliance record already names a container: what that container
// is on this computer decides between answering at once, starting it, making it again with its
// state kept, refusing, and going on with the deploy.
#include "agent/engine/engine.h"
#include "agent/engine/engine_reach.h"
#include "agent/engine/net_watch.h"
#include "base/format.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

// A kind of computer of the record that is this one's: Windows, or not recorded.
bool windowsKind(std::string_view kind) { return kind.empty() || kind == "windows"; }

}  // namespace

// Takes the recorded container through a fixed series of tests and ends in one of three ways:
// answered with answer filled in, startOver once the container has been removed, or goOn for a
// deploy without it. Refusals are thrown as localError. rebuild is in and out: it is set to true
// in places but never to false, so a caller's true stays.
ExistingOutcome Engine::existingAppliance(const base::Context& ctx, const Session& s,
                                          std::int64_t volumeID, const base::Json& record,
                                          const std::string& container, bool& rebuild,
                                          base::OrderedJson& answer) {
  const base::Json& identity = base::JsonMember(record, "identity");
  const auto progress = [&](const std::string& message) {
    a.Publish("appliance.progress", {{"volume_id", volumeID}, {"message", message}});
  };
  // Without -v Docker leaves the named volumes in place, which is what lets the messages below say
  // that the state is kept.
  const auto remove = [&] { limactl(ctx, shellCall({"docker", "rm", "-f", container})); };

  std::string listed;
  bool here = false;
  try {
    // Docker's name filter is a regular expression, so the anchors keep velx-1 from also finding
    // velx-12. A listing that fails leaves here false, and the deploy goes on as for an absent
    // container.
    listed = std::string(base::TrimSpace(
        look(ctx, shellCall({"docker", "ps", "-a", "--filter", "name=^" + container + "$",
                             "--format", "{{.Names}}\t{{.State}}"}))));
    here = base::HasPrefix(listed, container);
  } catch (const std::exception&) {
  }

  bool goOnAsRebuild = false;
  if (here) {
    const bool running = base::Contains(listed, "\trunning");
    const std::string bucket = a.volumes->accountBucket(ctx);
    if (bucket.empty()) {
      if (!storageRegistered(ctx)) {
        throw localError(base::Sprintf(
            "This volume cannot start yet: the Velx server at %s has no storage set up for it. "
            "Ask your Velx administrator to add storage (a hub) to the server. Nothing needs "
            "doing on this computer: the volume starts by itself once the storage is there.",
            hostOf(s.APIBase)));
      }
      // The reach is probed a second time before refusing, so one failed probe followed by a good
      // one does not stop the deploy.
      if (!engineCannotReach(ctx, s.APIBase).empty()) {
        if (const std::string reason = engineCannotReach(ctx, s.APIBase); !reason.empty()) {
          throw engineLANAdviceGeneric(hostOf(s.APIBase), reason,
                                       !engineAppliances(ctx, false).others.empty());
        }
      }
      progress("the appliance " + container + " never reached the server: making it again");
      remove();
      return ExistingOutcome::startOver;
    }

    // A matching name does not prove whose container it is, so this stands before the start and
    // the removals that follow.
    if (!a.volumes->ownedBy(ctx, container, bucket)) {
      throw localError(base::Sprintf(
          "an appliance named %s that belongs to another account is on this computer; it must be "
          "removed by that account before this volume can run here",
          container));
    }
    if (const std::optional<std::string> when = applianceRetired(ctx, container)) {
      throw localError(base::Sprintf(
          "the appliance %s on this computer was moved to another computer on %s and serves "
          "nothing here: remove it (Remove), or bring the volume back here with Rebuild",
          container, *when));
    }
    bool broken = caMountBroken(ctx, container);
    const PortDrift drift = appliancePortsDrift(ctx, container, identity);
    const bool moved = drift != PortDrift{};
    // Docker fixes published ports when it creates a container, so a plain start would bring the
    // old ones back. A running container is left alone and the user told to stop it; a stopped one
    // is removed to be made again.
    if (moved && !broken) {
      if (running) {
        throw localError(base::Sprintf(
            "%s still uses the ports it was started with (%s); the server now gives it %s. Stop "
            "it, then start it again: it comes back on the new ports, with its data and its "
            "cache kept.",
            container, drift.startedWith, drift.nowGiven));
      }
      progress(base::Sprintf(
          "making the appliance %s again on its new ports (%s; it was started with %s); its "
          "state is kept",
          container, drift.nowGiven, drift.startedWith));
      remove();
      return ExistingOutcome::startOver;
    }
    if (!broken && !running) {
      progress("starting the existing appliance " + container);
      try {
        limactl(ctx, shellCall({"docker", "start", container}));
      } catch (const std::exception&) {
        // With no certificate mount the start failed for another reason, and that failure goes out
        // unchanged.
        if (caMountSource(ctx, container).empty()) throw;
        broken = true;
      }
      // Only the start's own failure says the certificate mount is broken.
      if (!broken) remountLater(ctx);
    }
    if (broken) {
      progress("making the appliance " + container +
               " again (it could not read the server's certificate); its state is kept");
      remove();
      // Unlike the other removals this one does not return startOver: it falls through to the
      // state volume test with rebuild already true and ends in goOn.
      rebuild = true;
      goOnAsRebuild = true;
    }
    if (!goOnAsRebuild) {
      const std::optional<localError> failed = watchAppliance(ctx, container);
      // No failure also covers a watch that ran out or a state that could not be read, so this
      // answer does not promise a ready appliance.
      if (!failed) {
        answer = {{"volume_id", volumeID},
                  {"identity", base::OrderedJson(identity)},
                  {"output", "already deployed"}};
        return ExistingOutcome::answered;
      }
      // Starting a container built for another processor again cannot help, so it is made anew;
      // other failures reach the user as they are.
      if (!applianceWrongArch(ctx, container)) throw *failed;
      progress("making the appliance " + container +
               " again with an image for this computer's processor; its state is kept");
      remove();
      return ExistingOutcome::startOver;
    }
  }

  // The container is not here, or was just removed for its certificate mount.
  const std::string kind = base::JsonText(record, "recorded_host_os");
  const base::Json& state = base::JsonMember(record, "state");
  const bool silent = base::JsonFlag(state, "connected") && !base::JsonFlag(state, "online");
  const std::string stateVolume = base::JsonText(identity, "state_volume");
  if (isApplianceName(stateVolume) && windowsKind(kind)) {
    try {
      const std::string volumes(base::TrimSpace(look(
          ctx, shellCall({"docker", "volume", "ls", "-q", "--filter",
                          "name=^" + stateVolume + "$"}))));
      // The whole output must equal the name: an empty listing means the volume is not here and
      // leaves rebuild as it was.
      if (volumes == stateVolume) {
        progress("reinstalling " + container + " on this computer (its state is still here)");
        rebuild = true;
      }
    } catch (const std::exception&) {
    }
  }
  if (!rebuild && silent && windowsKind(kind)) {
    progress("rebuilding " + container +
             " on this computer (the appliance recorded for it is not reporting and nothing of "
             "it is left here)");
    rebuild = true;
  }
  // A rebuild asked for by the caller or found possible above is not refused here; without one, a
  // silent appliance on another kind of computer stops the deploy.
  if (!rebuild && silent && !windowsKind(kind)) throw applianceElsewhereSilent(kind);
  return ExistingOutcome::goOn;
}

}  // namespace velx::agent
