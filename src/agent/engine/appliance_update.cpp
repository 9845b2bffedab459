// The appliances' image check and update. The update makes a container again in an order that
// loses no write: its drive taken away, the container stopped once its last writes reached the
// vault, removed, its write cache handed back when nothing in it waits to upload, run again with
// its own settings and the current image, waited for, and its drive mounted again.
#include "agent/engine/appliance_update.h"

#include <charconv>
#include <limits>
#include <set>

#include <re2/re2.h>

#include "agent/engine/engine.h"
#include "api/client.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time.h"

namespace velx::agent {
namespace {

// Environment entries a container made again does not carry over: the first run's enrolment
// token, the image's PATH and the cache sizes the first run worked out.
constexpr std::string_view kDroppedEnv[] = {
    "VELX_ENROLL_TOKEN=", "PATH=", "VELX_CACHE_FIT=", "VELX_CACHE_BLOCKS=", "VELX_MAX_DIRTY="};
constexpr std::string_view kKeptLabels = "io.vellumix.";
constexpr std::string_view kStateDir = "/var/lib/velx";
// The log lines read for readiness, and what they say then.
constexpr std::string_view kReadyLines = "50";
constexpr std::string_view kReady = "appliance ready";

// Run in a throwaway container of the appliance's image on its state volume: drops the
// unfinished cache files, then each cache file that holds no block left to upload, and stops at
// the first one that does ("KEPT <file>: <n> unuploaded block(s)").
constexpr std::string_view kCacheScript =
    "set -e; [ -d /var/lib/velx/cache ] || exit 0; cd /var/lib/velx/cache; rm -f -- *.cache.new; "
    "for f in *.cache; do [ -e \"$f\" ] || continue; "
    "n=$(python3 /root/velx-cache-dirty.py \"$f\" 2>/dev/null || echo unknown); "
    "if [ \"$n\" = \"0\" ]; then rm -f -- \"$f\"; echo \"dropped $f\"; "
    "else echo \"KEPT $f: $n unuploaded block(s)\"; exit 0; fi; done";

// The reading of an inspect record with its types checked: a member that is there must have the
// type Docker gives it (null counts as absent, as Docker writes an empty list or map); any other
// value makes the whole record unreadable.
struct UnreadableRecord {};

const base::Json* present(const base::Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The reference points into the record or at a shared empty object, so it holds no longer than the
// record does. listAt works the same way.
const base::Json& objectAt(const base::Json& object, const char* key) {
  static const base::Json empty = base::Json::object();
  const base::Json* v = present(object, key);
  if (v == nullptr) return empty;
  if (!v->is_object()) throw UnreadableRecord{};
  return *v;
}

const base::Json& listAt(const base::Json& object, const char* key) {
  static const base::Json empty = base::Json::array();
  const base::Json* v = present(object, key);
  if (v == nullptr) return empty;
  if (!v->is_array()) throw UnreadableRecord{};
  return *v;
}

// No conversion is made: a port written as the number 445 instead of the text "445" makes the
// record unreadable. Null passes as an absent member but not as an element of a list of texts.
std::string textOf(const base::Json& v) {
  if (!v.is_string()) throw UnreadableRecord{};
  return v.get<std::string>();
}

std::string textAt(const base::Json& object, const char* key) {
  const base::Json* v = present(object, key);
  return v == nullptr ? "" : textOf(*v);
}

bool flagAt(const base::Json& object, const char* key) {
  const base::Json* v = present(object, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) throw UnreadableRecord{};
  return v->get<bool>();
}

std::vector<std::string> textsAt(const base::Json& object, const char* key) {
  std::vector<std::string> out;
  for (const base::Json& v : listAt(object, key)) out.push_back(textOf(v));
  return out;
}

// An element of a record's list, which must be an object.
const base::Json& element(const base::Json& v) {
  if (!v.is_object()) throw UnreadableRecord{};
  return v;
}

// A decimal integer, the whole text with an optional sign; 0 otherwise.
std::int64_t decimalOrZero(std::string_view text) {
  if (base::HasPrefix(text, "+")) text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "12" gives 12, while "12MB", an empty text or a number beyond
  // 64 bits gives 0.
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

std::string volumePath(std::int64_t id) { return "/v1/volumes/" + std::to_string(id); }

}  // namespace

base::OrderedJson applianceImage::ToJSON() const {
  base::OrderedJson j = {{"container", Container},
                         {"image", Image},
                         {"image_id", ImageID},
                         {"latest_id", LatestID},
                         {"behind", Behind}};
  if (VolumeID != 0) j["volume_id"] = VolumeID;
  if (!Name.empty()) j["name"] = Name;
  return j;
}

base::OrderedJson applianceImageCheck::ToJSON() const {
  base::OrderedJson list = base::OrderedJson::array();
  for (const applianceImage& image : Appliances) list.push_back(image.ToJSON());
  base::OrderedJson j = {{"appliances", list}, {"behind", Behind}};
  if (!Error.empty()) j["error"] = Error;
  j["checked_at"] = CheckedAt;
  return j;
}

// All or nothing: one member read here with a wrong type gives nullopt, so that a container is
// never removed and made again from settings read in part.
std::optional<containerConfig> readContainerConfig(std::string_view inspect) {
  base::Json list;
  try {
    list = base::ParseJSON(inspect);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!list.is_array() || list.size() != 1 || !list[0].is_object()) return std::nullopt;
  const base::Json& r = list[0];
  containerConfig c;
  try {
    const base::Json& config = objectAt(r, "Config");
    const base::Json& host = objectAt(r, "HostConfig");
    c.Name = textAt(r, "Name");
    c.Image = textAt(config, "Image");
    c.Env = textsAt(config, "Env");
    for (const auto& [key, value] : objectAt(config, "Labels").items()) {
      c.Labels[key] = textOf(value);
    }
    c.Privileged = flagAt(host, "Privileged");
    c.CapAdd = textsAt(host, "CapAdd");
    for (const auto& [port, bindings] : objectAt(host, "PortBindings").items()) {
      // The port is entered before its bindings are looked at, so one that is exposed but not
      // published stays in the map with an empty list and adds no -p later.
      std::vector<containerConfig::PortBinding>& out = c.PortBindings[port];
      if (bindings.is_null()) continue;
      if (!bindings.is_array()) throw UnreadableRecord{};
      for (const base::Json& b : bindings) {
        out.push_back({textAt(element(b), "HostIp"), textAt(element(b), "HostPort")});
      }
    }
    for (const base::Json& d : listAt(host, "Devices")) {
      c.Devices.push_back(
          {textAt(element(d), "PathOnHost"), textAt(element(d), "PathInContainer")});
    }
    c.RestartPolicy = textAt(objectAt(host, "RestartPolicy"), "Name");
    // Taken from the record's own Mounts, next to HostConfig rather than in it: there a volume has
    // its Name, which runArgsFrom needs to attach the same volume again.
    for (const base::Json& m : listAt(r, "Mounts")) {
      const base::Json& o = element(m);
      c.Mounts.push_back({textAt(o, "Type"), textAt(o, "Source"), textAt(o, "Name"),
                          textAt(o, "Destination"), flagAt(o, "RW")});
    }
  } catch (const UnreadableRecord&) {
    return std::nullopt;
  }
  return c;
}

// "registry:5000/velx/app:1.2" passes; "--privileged", "a b" and an empty text do not. Both the
// image check and the update ask this before they use the name in a command.
bool isImageReference(std::string_view text) {
  // [registry[:port]/]path[:tag][@digest], the path's components in lower case, as Docker's
  // reference grammar has it; nothing else, so no option or shell word passes for an image.
  static const RE2 re(
      R"((?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*)"
      R"((?::[0-9]+)?/)?)"
      R"([a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*)"
      R"((?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?)"
      R"((?:@[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,})?)");
  return text.size() <= 512 && RE2::FullMatch(text, re);
}

// Turns the record into the arguments after "docker". Docker takes what follows the image as the
// command to run in the container, so the image must come last. With --pull always the run fetches
// the image that the name points to now.
std::vector<std::string> runArgsFrom(const containerConfig& c) {
  std::string name = c.Name;
  // Docker records the name as "/velx-7", but --name takes it without the slash.
  if (base::HasPrefix(name, "/")) name.erase(0, 1);
  std::vector<std::string> args = {"run", "-d", "--name", name, "--pull", "always"};
  for (const auto& [key, value] : c.Labels) {
    if (base::HasPrefix(key, kKeptLabels)) args.insert(args.end(), {"--label", key + "=" + value});
  }
  if (!c.RestartPolicy.empty() && c.RestartPolicy != "no") {
    args.insert(args.end(), {"--restart", c.RestartPolicy});
  }
  // A privileged container already has the capabilities and the host's devices, so the single
  // grants are left out.
  if (c.Privileged) {
    args.push_back("--privileged");
  } else {
    for (const std::string& cap : c.CapAdd) args.insert(args.end(), {"--cap-add", cap});
    for (const containerConfig::device& d : c.Devices) {
      args.insert(args.end(), {"--device", d.PathOnHost + ":" + d.PathInContainer});
    }
  }
  for (const auto& [port, bindings] : c.PortBindings) {
    for (const containerConfig::PortBinding& b : bindings) {
      // Docker reads an IPv6 address whole only in brackets.
      std::string ip = b.HostIp;
      if (base::Contains(ip, ":")) ip = "[" + ip + "]";
      args.insert(args.end(), {"-p", (ip.empty() ? "" : ip + ":") + b.HostPort + ":" + port});
    }
  }
  // A bind goes by its path on the host and a volume by its name, so the new container finds the
  // old one's state. Mounts of other types are not carried over.
  for (const containerConfig::mount& m : c.Mounts) {
    if (m.Type == "bind") {
      args.insert(args.end(), {"-v", m.Source + ":" + m.Destination + (m.RW ? "" : ":ro")});
    } else if (m.Type == "volume") {
      args.insert(args.end(), {"-v", m.Name + ":" + m.Destination});
    }
  }
  for (const std::string& entry : c.Env) {
    bool dropped = false;
    // The prefixes end in "=", so "PATH=" does not take PATHEXT= with it.
    for (std::string_view prefix : kDroppedEnv) dropped = dropped || base::HasPrefix(entry, prefix);
    if (!dropped) args.insert(args.end(), {"-e", entry});
  }
  args.push_back(c.Image);
  return args;
}

void Engine::keepImageCheck(const agent::applianceImageCheck& check) {
  std::lock_guard lock(imageMu);
  lastImageCheck = check;
}

// Gives a copy made under the lock, so a reader keeps a whole check while a new one is stored;
// empty until a first check has been kept.
std::optional<agent::applianceImageCheck> Engine::imageChecked() const {
  std::lock_guard lock(imageMu);
  return lastImageCheck;
}

// Pulls each image name once and compares the id it then points to with the id the container was
// made from. A failed listing goes to unchecked and a failed pull to Error, and in both cases the
// check is still kept and returned. Containers go on with their old image until they are made
// again.
agent::applianceImageCheck Engine::imageCheck(const base::Context& ctx, std::string* unchecked) {
  agent::applianceImageCheck check;
  check.CheckedAt = base::FormatRFC3339(a.clock.Now());
  std::string listing;
  try {
    listing = look(ctx, shellCall({"docker", "ps", "-a", "--filter", "name=^velx-", "--format",
                                   "{{.Names}}"}));
  } catch (const std::exception& e) {
    if (unchecked) *unchecked = whyUnlisted(ctx, e);
    keepImageCheck(check);
    return check;
  }
  const std::string bucket = a.volumes->accountBucket(ctx);
  const std::map<std::string, base::Json> byContainer = volumesByContainer();
  // The id each image name points to, pulled once per check; "" after a failed pull.
  std::map<std::string, std::string> latest;
  for (const std::string& name : base::Fields(listing)) {
    // Containers of other accounts are passed over, so they are neither reported nor updated.
    if (!a.volumes->ownedBy(ctx, name, bucket)) continue;
    std::string ids;
    try {
      ids = std::string(base::TrimSpace(look(
          ctx, shellCall({"docker", "inspect", "-f", "{{.Image}}|{{.Config.Image}}", name}))));
    } catch (const std::exception&) {
      continue;
    }
    const std::vector<std::string> parts = base::SplitN(ids, "|", 2);
    // An image name that is no plain reference is neither pulled nor made again.
    if (parts.size() != 2 || !isImageReference(parts[1])) continue;
    applianceImage entry;
    entry.Container = name;
    entry.Image = parts[1];
    entry.ImageID = parts[0];
    if (const auto it = byContainer.find(name); it != byContainer.end()) {
      entry.VolumeID = base::JsonInt(it->second, "id");
      entry.Name = base::JsonText(it->second, "name");
    }
    // Two containers on one image cause one pull. A failed pull is remembered as well, so it is
    // not tried again within this check; of several failures Error keeps the last.
    auto known = latest.find(entry.Image);
    if (known == latest.end()) {
      std::string id;
      try {
        limactl(ctx, shellCall({"docker", "pull", "-q", entry.Image}));
        try {
          id = std::string(base::TrimSpace(look(
              ctx, shellCall({"docker", "image", "inspect", "-f", "{{.Id}}", entry.Image}))));
        } catch (const std::exception&) {
        }
      } catch (const std::exception& e) {
        check.Error = base::Sprintf("could not pull %s: %v", entry.Image, lastLine(e.what()));
      }
      known = latest.emplace(entry.Image, id).first;
    }
    entry.LatestID = known->second;
    // With no latest id the comparison cannot be made, and the container does not count as behind.
    entry.Behind = !entry.LatestID.empty() && entry.LatestID != entry.ImageID;
    if (entry.Behind) ++check.Behind;
    check.Appliances.push_back(std::move(entry));
  }
  keepImageCheck(check);
  return check;
}

// Prefers a cause the user can act on: an engine that does not exist or does not run explains the
// failed listing better than the command's message. If the status cannot be read either, the
// failure's own text is given.
std::string Engine::whyUnlisted(const base::Context& ctx, const std::exception& failed) {
  const vmInfo v = status(ctx);
  if (!v.Unread && !v.Exists) return "the engine is not set up on this computer";
  if (!v.Unread && v.Status != "Running") {
    return base::Sprintf("the engine is not running (%s); start it and try again",
                         v.Status.empty() ? "no state" : base::EscapeControls(outsideText(v.Status)));
  }
  return failed.what();
}

base::OrderedJson Engine::applianceImageCheck(const base::Context& ctx) {
  return imageCheck(ctx).ToJSON();
}

// Does nothing without a session. The result is logged when something is behind and kept by
// imageCheck, but no container is made again here.
void Engine::appliancesCheckAtStart(const base::Context& ctx) {
  if (!a.current()) return;
  const agent::applianceImageCheck check = imageCheck(ctx);
  if (check.Behind > 0) {
    a.log.Printf(
        "%d appliance(s) run an older image; Update appliances in the app makes them "
        "again",
        check.Behind);
  }
}

// Copies the volumes into the map, so they outlive the list. If two volumes name one container,
// the first in the server's order stays, because emplace does not overwrite.
std::map<std::string, base::Json> Engine::volumesByContainer() {
  std::map<std::string, base::Json> out;
  const base::Json list = volumesList();
  for (const base::Json& v : list) {
    const std::string container = base::JsonText(base::JsonMember(v, "appliance"), "container");
    if (!container.empty()) out.emplace(container, v);
  }
  return out;
}

// No session, a failed request and an answer that is no list all give an empty array, so a caller
// cannot tell them from an account without volumes.
base::Json Engine::volumesList() {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) return base::Json::array();
  try {
    base::Json list = s->Client->Get("/v1/volumes");
    return list.is_array() ? list : base::Json::array();
  } catch (const std::exception&) {
    return base::Json::array();
  }
}

// Gives the reason to wait, or "" when none is known; that includes having no session, no volume
// id or no answer from the server.
std::string Engine::uploadInProgress(std::int64_t volumeID, const std::string& name) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s || volumeID < 1) return "";
  base::Json status;
  try {
    status = s->Client->Get(volumePath(volumeID) + "/status");
  } catch (const std::exception&) {
    return "";
  }
  const base::Json& sync = base::JsonMember(status, "sync");
  const base::Json& local = base::JsonMember(sync, "local");
  const std::string dirty = base::JsonText(local, "DIRTY_BLOCKS");
  // When the appliance reports no usable block count, or 0, the active flag can still say that an
  // upload runs.
  if (dirty.empty() || dirty == "0" || dirty == "unknown") {
    if (!base::JsonFlag(sync, "active")) return "";
    return base::Sprintf("%s is uploading; try again when nothing waits to upload", name);
  }
  // Numbers of an appliance's report; a product too large to count is as large as any.
  std::int64_t bytes = 0;
  // 4096 blocks of 65536 bytes are 268435456 bytes, shown as 256 MB. The multiplication is checked
  // because signed overflow is undefined in C++.
  if (__builtin_mul_overflow(decimalOrZero(dirty),
                             decimalOrZero(base::JsonText(local, "BLOCK_BYTES")), &bytes)) {
    bytes = std::numeric_limits<std::int64_t>::max();
  }
  return base::Sprintf("%s still has %d MB to upload; try again when nothing waits to upload", name,
                       bytes / 1048576);
}

// Must run between the removal of the old container and the start of the new one, while the
// appliance does not have the cache files open. Returns "" when nothing was kept and otherwise the
// reason; a failed command is such a reason too and does not stop the update.
std::string Engine::dropCacheFiles(const base::Context& ctx, const containerConfig& c) {
  std::string stateVolume;
  for (const containerConfig::mount& m : c.Mounts) {
    if (m.Type == "volume" && m.Destination == kStateDir) {
      stateVolume = m.Name;
      break;
    }
  }
  if (stateVolume.empty() || c.Image.empty()) return "no state volume";
  std::string output;
  try {
    // The sh entrypoint replaces the image's own start, so no appliance comes up in this
    // container, and --rm takes it away afterwards.
    output = limactl(ctx, shellCall({"docker", "run", "--rm", "--entrypoint", "sh", "-v",
                                     stateVolume + ":" + std::string(kStateDir), c.Image, "-c",
                                     std::string(kCacheScript)}));
  } catch (const std::exception& e) {
    return "could not look at it: " + lastLine(e.what());
  }
  for (const std::string& line : base::Split(output, "\n")) {
    // "KEPT a.cache: 3 unuploaded block(s)" gives "a.cache: 3 unuploaded block(s)"; the "dropped"
    // lines are passed over.
    if (base::HasPrefix(line, "KEPT ")) return line.substr(5);
  }
  return "";
}

// A container can be skipped, with its reason in the answer, up to the moment it is removed. After
// that there is nothing to go back to, so a failed run ends the whole update with an error.
base::OrderedJson Engine::applianceUpdate(const base::Context& ctx, const base::Json& params) {
  std::string unchecked;
  const agent::applianceImageCheck check = imageCheck(ctx, &unchecked);
  // Empty lists would read as "all current" when nothing was looked at.
  if (!unchecked.empty()) throw localError("nothing could be checked: " + unchecked);
  // One failed pull ends the update before a container is touched.
  if (!check.Error.empty()) throw localError(check.Error);
  const std::map<std::string, base::Json> byContainer = volumesByContainer();
  const std::string only = base::JsonText(params, "container");

  base::OrderedJson updated = base::OrderedJson::array();
  base::OrderedJson skipped = base::OrderedJson::array();
  base::OrderedJson cacheKept = base::OrderedJson::array();
  for (const applianceImage& entry : check.Appliances) {
    // Without a named container those behind are taken; a named one is made again even if its
    // image is current.
    if (only.empty() ? !entry.Behind : entry.Container != only) continue;
    const std::string& c = entry.Container;
    const auto it = byContainer.find(c);
    const std::string volume = it == byContainer.end() ? "" : base::JsonText(it->second, "name");
    const auto progress = [&](const std::string& message) {
      a.Publish("appliance.progress", {{"container", c}, {"message", message}});
    };
    const auto skip = [&](const std::string& reason) {
      skipped.push_back({{"container", c}, {"reason", reason}});
    };

    if (std::optional<localError> refusal = a.volumes->resizeRefusal(
            ctx, base::Json::object(), volume, c, nullptr, "Updating its appliance")) {
      skip(refusal->what());
      continue;
    }
    // Asked before the drive is taken away, so a volume with waiting uploads stays in use as it
    // was.
    if (const std::string reason = uploadInProgress(entry.VolumeID, volume); !reason.empty()) {
      skip(reason);
      continue;
    }
    std::optional<containerConfig> config;
    try {
      // Read while the container still exists: Docker's record goes with it, and config serves
      // both the new run and the clearing of the cache.
      config = readContainerConfig(look(ctx, shellCall({"docker", "inspect", c})));
    } catch (const std::exception& e) {
      skip(e.what());
      continue;
    }
    // A record that names another container or an image that is no plain reference is not the
    // container's own: nothing is stopped or removed over it.
    if (!config || base::TrimPrefix(config->Name, "/") != c || !isImageReference(config->Image)) {
      skip("its settings could not be read");
      continue;
    }
    const std::vector<std::string> args = runArgsFrom(*config);

    // Remembers whether this update took the drive away, so that a volume that was not mounted
    // before is not mounted at the end.
    bool detached = false;
    if (!volume.empty() && !a.volumes->mountedFstype(volume).empty()) {
      progress("unmounting " + volume);
      try {
        a.volumes->mountDetach(ctx, base::Json{{"name", volume}});
      } catch (const std::exception& e) {
        skip(e.what());
        continue;
      }
      detached = true;
    }

    progress("updating " + c + ": stopping it (its last writes reach the vault first)");
    try {
      // Two limits apply: Docker kills the container once the grace is over, and the context's
      // timeout ends a stop command that itself hangs. The cast is there because -t is given in
      // whole seconds.
      auto [limited, cancel] = base::WithTimeout(ctx, a.settings.updateStopLimit);
      const auto grace =
          std::chrono::duration_cast<std::chrono::seconds>(a.settings.updateStopGrace);
      limactl(limited, shellCall({"docker", "stop", "-t", std::to_string(grace.count()), c}));
    } catch (const std::exception&) {
      // The removal tells whether it stopped.
    }
    try {
      // Without -f Docker refuses to remove a running container, so one that did not stop is
      // skipped rather than killed with writes still on their way.
      limactl(ctx, shellCall({"docker", "rm", c}));
    } catch (const std::exception& e) {
      skip(e.what());
      continue;
    }

    progress("updating " + c +
             ": its write cache is given back to this computer (reads come from the vault until "
             "cached again)");
    // A kept cache is logged and reported but does not stop the update.
    if (const std::string kept = dropCacheFiles(ctx, *config); !kept.empty()) {
      a.log.Printf("appliance update: %s keeps its write cache: %s", c, kept);
      progress("updating " + c + ": its write cache is kept (" + kept + ")");
      cacheKept.push_back({{"container", c}, {"reason", kept}});
    }

    std::vector<std::string> run = {"docker"};
    run.insert(run.end(), args.begin(), args.end());
    try {
      limactl(ctx, shellCall(run));
    } catch (const std::exception& e) {
      a.log.Printf("appliance update: %s could not be made again: %v (the run: docker %s)", c, e,
                   argsText(args));
      // The container is gone by now, so this cannot be a skip. Containers later in the list are
      // left as they are.
      throw localError(base::Sprintf(
          "%s was removed but could not be made again with the current image: %v. Rebuild it "
          "from the volume's row.",
          c, lastLine(e.what())));
    }

    progress("updating " + c + ": waiting for it to be ready");
    // The result of the wait goes to the log alone: a container that is slow to be ready still
    // counts as updated.
    const bool ready = becomesReady(ctx, c);
    updated.push_back(c);
    a.log.Printf("appliance update: %s runs the current image (ready: %v)", c, ready);
    if (detached) mountAgain(ctx, entry.VolumeID);
  }
  a.Publish("volumes.changed", base::OrderedJson(volumesList()));
  return {{"updated", updated}, {"skipped", skipped}, {"cache_kept", cacheKept}};
}

// A container just made has an empty log, so a ready line is from this start and not an earlier
// one. It sleeps before the first read, and a log that cannot be read counts as not ready yet.
bool Engine::becomesReady(const base::Context& ctx, const std::string& container) {
  const auto start = a.clock.Steady();
  while (a.clock.Steady() - start < a.settings.updateReadyWait) {
    if (!base::SleepFor(ctx, a.settings.updateReadyPoll)) ctx.Check();
    try {
      const std::string log = look(
          ctx, shellCall({"docker", "logs", "--tail", std::string(kReadyLines), container}));
      if (base::Contains(log, kReady)) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

// Tries up to reattachTries times, with a wait after a failure that may pass. When the tries are
// used up it returns without an error, and the volume stays unmounted.
void Engine::mountAgain(const base::Context& ctx, std::int64_t volumeID) {
  for (int i = 0; i < a.settings.reattachTries; ++i) {
    try {
      a.volumes->mountAttach(ctx, base::Json{{"volume_id", volumeID}});
      a.PublishMounts();
      return;
    } catch (const std::exception& e) {
      // The user declined the administrator step, or it failed: not asked again. Otherwise
      // the appliance may still be coming up.
      if (base::As<adminStepError>(e)) return;
    }
    if (!base::SleepFor(ctx, a.settings.reattachWait)) ctx.Check();
  }
}

}  // namespace velx::agent
