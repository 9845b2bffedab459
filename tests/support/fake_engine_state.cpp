/*
 * Carries a FakeEngine's model between processes as a JSON file in the engine folder, beside an
 * append-only log of command runs. eachMember is the shared list of saved names: State walks it to
 * write a JSON object and SetState walks it to read one back, so the two stay in step. A change
 * from outside goes through UpdateFakeEngine, which takes the file lock, loads, edits and saves.
 * InstanceQemu stands apart and turns a pid file into a held process.
 */
#include "support/fake_engine_state.h"

#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/file_lock.h"

namespace velx::testing {

// Each member of the model by its own name; a member missing from the JSON keeps its default.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeInstance, exists, status, arch, cpus, memory,
                                                disk, dir, cache9p)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeAppliance, files, cache, wgPublicKey,
                                                retireStatus, retireStatusFails)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeMount, type, source, destination, rw)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakePort, hostIP, hostPort, containerPort, proto)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeContainer, name, state, restarting,
                                                restartCount, exitCode, imageID, image, env, labels,
                                                mounts, ports, devices, capAdd, privileged,
                                                restartPolicy, stdoutLines, stderrLines,
                                                logReadsUntilReady, appliance)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeEngineFile, folder, folderEmpty, content)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FakeImage, id, arch, tags)

namespace {

// Calls visit(name, member) for every public member of the engine's model (mu held by the
// caller); State and SetState add the private ones.
template <class Engine, class Visit>
void eachMember(Engine& e, Visit&& visit) {
// The member's own name becomes its JSON key through #m, so renaming a member also renames its
// key, and a state file with the old key then leaves the member at its default. A public member
// left out of this list is lost between a save and the next load.
#define VELX_MEMBER(m) visit(#m, e.m)
  VELX_MEMBER(hostAgentLog);
  VELX_MEMBER(startFailures);
  VELX_MEMBER(startAlwaysFails);
  VELX_MEMBER(poweroffStopsAfter);
  VELX_MEMBER(bridgeRuns);
  VELX_MEMBER(started);
  VELX_MEMBER(stopped);
  VELX_MEMBER(removed);
  VELX_MEMBER(removedVolumes);
  VELX_MEMBER(runCreates);
  VELX_MEMBER(runOutput);
  VELX_MEMBER(runReadyAfterLogReads);
  VELX_MEMBER(runAppliance);
  VELX_MEMBER(runs);
  VELX_MEMBER(installed);
  VELX_MEMBER(limactlVersion);
  VELX_MEMBER(instance);
  VELX_MEMBER(otherListLines);
  VELX_MEMBER(spacedListLine);
  VELX_MEMBER(docker);
  VELX_MEMBER(shellFault);
  VELX_MEMBER(serverVersion);
  VELX_MEMBER(dockerArch);
  VELX_MEMBER(containers);
  VELX_MEMBER(volumes);
  VELX_MEMBER(images);
  VELX_MEMBER(failing);
  VELX_MEMBER(engineFiles);
  VELX_MEMBER(reachesControlPlane);
  VELX_MEMBER(renewMarker);
  VELX_MEMBER(renewHeals);
  VELX_MEMBER(renewals);
  VELX_MEMBER(registry);
  VELX_MEMBER(pulls);
  VELX_MEMBER(caches);
  VELX_MEMBER(cacheRuns);
  VELX_MEMBER(inspectOutputs);
#undef VELX_MEMBER
}

}  // namespace

// Holds mu for the whole walk, so the object is one consistent snapshot. The caller must not hold
// mu already.
nlohmann::json FakeEngine::State() {
  std::lock_guard lock(mu);
  nlohmann::json state = nlohmann::json::object();
  const auto save = [&](const char* name, const auto& member) { state[name] = member; };
  eachMember(*this, save);
  save("listingsToStop", listingsToStop);
  return state;
}

// Overwrites just the members whose keys are present; the others keep the value they have in this
// object, which is the default only when the engine is fresh.
void FakeEngine::SetState(const nlohmann::json& state) {
  std::lock_guard lock(mu);
  const auto load = [&](const char* name, auto& member) {
    // get_to throws when the JSON type does not fit the member, and members visited earlier then
    // already have their new values.
    if (auto it = state.find(name); it != state.end()) it->get_to(member);
  };
  eachMember(*this, load);
  load("listingsToStop", listingsToStop);
}

std::filesystem::path FakeEngineStatePath(const std::filesystem::path& limaHome) {
  return limaHome / "fake-engine.json";
}

std::filesystem::path FakeEngineLockPath(const std::filesystem::path& limaHome) {
  return limaHome / "fake-engine.lock";
}

bool LoadFakeEngine(FakeEngine& engine, const std::filesystem::path& limaHome) {
  const std::optional<std::string> text = base::ReadFileIfExists(FakeEngineStatePath(limaHome));
  if (!text) {
    // Locked in this branch alone: SetState below takes mu itself, so holding it across that call
    // would lock it twice.
    std::lock_guard lock(engine.mu);
    engine.instance.exists = false;
    return false;
  }
  // An empty or malformed file is not treated as a missing one: parse throws and the engine stays
  // unchanged.
  engine.SetState(nlohmann::json::parse(*text));
  return true;
}

void SaveFakeEngine(FakeEngine& engine, const std::filesystem::path& limaHome) {
  base::WriteFileAtomic(FakeEngineStatePath(limaHome), engine.State().dump(2) + "\n", 0600,
                        base::Sync::No);
}

void UpdateFakeEngine(const std::filesystem::path& limaHome,
                      const std::function<void(FakeEngine&)>& change) {
  // The lock file lives in this folder, so the folder has to exist before the lock is taken.
  base::MkdirAll(limaHome);
  // Declared first, so it is released last, after the save. Without it a run between the load and
  // the save would have its changes overwritten.
  platform::FileLock lock(FakeEngineLockPath(limaHome));
  FakeRunner runner;
  FakeEngine engine(runner);
  LoadFakeEngine(engine, limaHome);
  // Called without mu held. If change throws, the save is skipped and the state file stays as it
  // was.
  change(engine);
  SaveFakeEngine(engine, limaHome);
}

// Takes no file lock: the state file is replaced in one step, so this reads the model from before
// or after a save, not a mixture.
nlohmann::json FakeEngineState(const std::filesystem::path& limaHome) {
  FakeRunner runner;
  FakeEngine engine(runner);
  LoadFakeEngine(engine, limaHome);
  return engine.State();
}

std::optional<platform::HeldProcess> InstanceQemu(const std::filesystem::path& instanceDir) {
  std::optional<std::string> text;
  int pid = 0;
  try {
    text = base::ReadFileIfExists(instanceDir / "qemu.pid");
    // A file holding "1234" and a newline gives 1234. Text with no leading number, such as an
    // empty file, makes stoi throw and ends in nullopt; a missing file leaves pid at 0, which is
    // not opened below.
    if (text) pid = std::stoi(std::string(base::TrimSpace(*text)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<platform::HeldProcess> held;
  if (pid > 0) held = platform::HeldProcess::Open(pid);
  // The program is read only while the held process runs.
  const std::optional<std::filesystem::path> program = held ? held->ProgramPath() : std::nullopt;
  // A pid can outlive its process and be reused, so the number alone proves nothing: the held
  // process must also be running a program with exactly this file name.
  if (!program || program->filename() != "qemu-system-x86_64") return std::nullopt;
  return held;
}

std::string FakeLimactlCall::line() const { return base::Join(args, " "); }

void RecordFakeLimactlCall(const std::filesystem::path& limaHome, const FakeLimactlCall& call) {
  // One write in append mode: a reader never sees half a line.
  std::ofstream out(limaHome / "fake-limactl.calls", std::ios::app);
  // The newline is joined to the text before the stream gets it. Arguments list and --json give
  // {"args":["list","--json"],"modelled":true}.
  out << nlohmann::json{{"args", call.args}, {"modelled", call.modelled}}.dump() + "\n";
  out.flush();
  // Tested after the flush, since a buffered write can fail as late as that; a file that could not
  // be opened also ends here.
  if (!out) throw base::Error("cannot record the run in " + limaHome.string());
}

std::vector<FakeLimactlCall> FakeLimactlCalls(const std::filesystem::path& limaHome) {
  std::vector<FakeLimactlCall> calls;
  const std::string text = base::ReadFileIfExists(limaHome / "fake-limactl.calls").value_or("");
  for (const std::string& line : base::Split(text, "\n")) {
    // The newline that ends the last record leaves an empty piece after the split. A missing file
    // reads as empty text and so gives no calls.
    if (line.empty()) continue;
    const nlohmann::json j = nlohmann::json::parse(line);
    calls.push_back({j.at("args").get<std::vector<std::string>>(), j.at("modelled").get<bool>()});
  }
  return calls;
}

}  // namespace velx::testing
