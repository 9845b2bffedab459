// The resize guard: whether a resize runs on a volume's appliance and at which step, from the
// control plane's status answer or the appliance's marker files, and the refusal of an action that
// would interrupt it.
#include "agent/engine/engine.h"
#include "agent/volumes/volumes.h"
#include "base/format.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

// Prints RESIZING and the phase file while the marker of a running resize is there.
constexpr std::string_view kMarkerTest =
    "test -f /var/lib/velx/resize-running && echo RESIZING && cat /var/lib/velx/resize-phase";

}  // namespace

// Turns the output of kMarkerTest into the step shown to the user; empty means no resize.
// "RESIZING\n3\t7\tcopying" gives "step 3 of 7, copying".
std::string resizeStep(std::string_view output) {
  while (!output.empty() && (output.front() == '\r' || output.front() == '\n')) {
    output.remove_prefix(1);
  }
  const std::vector<std::string> lines = base::Split(base::ReplaceAll(output, "\r", ""), "\n");
  if (lines.empty() || base::TrimSpace(lines[0]) != "RESIZING") return "";
  if (lines.size() > 1) {
    const std::vector<std::string> f = base::Split(lines[1], "\t");
    if (f.size() >= 3 && !f[0].empty() && !f[1].empty()) {
      return base::Sprintf("step %s of %s, %s", f[0], f[1], f[2]);
    }
  }
  // The marker alone proves a resize, so a phase line that is absent or has fewer than three
  // fields still counts as one.
  return "running";
}

// The same answer from the control plane's status: its short text, else its phase, else "running"
// for a resize object with neither. An absent or empty object means no resize.
std::string resizeShort(const base::Json& status) {
  if (!status.is_object()) return "";
  auto resize = status.find("resize");
  if (resize == status.end() || !resize->is_object() || resize->empty()) return "";
  for (const char* key : {"short", "phase"}) {
    if (std::string text = base::JsonText(*resize, key); !text.empty()) return text;
  }
  return "running";
}

// Returns the refusal for the caller to throw, or nothing when the action may go on.
std::optional<localError> VolumesServices::resizeRefusal(const base::Context& ctx,
                                                         const base::Json& params,
                                                         const std::string& displayName,
                                                         const std::string& container,
                                                         const base::Json* status,
                                                         const std::string& action) {
  if (base::JsonFlag(params, "force")) return std::nullopt;
  std::string step = status ? resizeShort(*status) : "";
  // The appliance is asked when the status was not given or shows no resize, which costs a call
  // into its container.
  if (step.empty() && !container.empty()) step = resizeNow(ctx, container);
  if (step.empty()) return std::nullopt;
  const std::string& name = displayName.empty() ? container : displayName;
  if (action == "mount") {
    return localError(base::Sprintf(
        "%s is being resized (%s). It is offline until the resize finishes, so it cannot be "
        "mounted now; it comes back by itself, then Mount works again.",
        name, step));
  }
  // The action starts the second sentence, as in "Deleting it now would interrupt it"; "mount" is
  // the one value with its own wording.
  return localError(base::Sprintf(
      "%s is being resized (%s). %s now would interrupt it, and what has not been uploaded yet "
      "could be lost. Wait for the resize to finish; the volume's row shows how far it is.",
      name, step, action));
}

// Empty means no resize found, and a failed or timed-out call counts as that too, so an
// unreachable appliance does not block the action. Without the marker the test exits non-zero and
// prints nothing, which also ends in the empty answer.
std::string Volumes::resizeNow(const base::Context& ctx, const std::string& container) {
  if (!isApplianceName(container)) return "";
  auto [limited, cancel] = base::WithTimeout(ctx, a.settings.resizeNowTimeout);
  try {
    return resizeStep(a.engine->limactl(
        limited, shellCall({"docker", "exec", container, "sh", "-c", std::string(kMarkerTest)})));
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace velx::agent
