// A fake of the engine behind the engine tool: the Lima instance `velx` and, behind
// `limactl shell --workdir / velx`, a model of its Docker (containers, volumes, images) with the
// appliance containers' own files. It answers the runs of a FakeRunner's `limactl`.
//
// Commands match by their exact argument texts, as the agent writes them (Go templates such as
// {{.Names}} are fixed strings here). Each engine or volume feature models the commands it runs;
// any other command line fails the test through the FakeRunner.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/fake_runner.h"

namespace velx::testing {

inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// The Lima instance `velx`.
struct FakeInstance {
  bool exists = true;
  std::string status = "Running";  // Running, Stopped, Broken, Starting, ...
  std::string arch = "x86_64";
  int cpus = 2;
  std::int64_t memory = 4 * kGiB;
  std::int64_t disk = 100 * kGiB;
  std::string dir;               // the instance folder Lima reports
  std::string cache9p = "mmap";  // the 9p cache mode of its mounts
};

// What an appliance container holds of its own, for the agent's `docker exec` lines.
struct FakeAppliance {
  // Files by absolute path: /var/lib/velx/status (KEY=VALUE lines), retired, resize-running,
  // resize-phase, enrolment.json, ...
  std::map<std::string, std::string> files;
  // The write cache under /var/lib/velx/cache: file name ("a.cache", "b.cache.new") to the
  // number of its blocks not yet uploaded.
  std::map<std::string, int> cache;
  std::string wgPublicKey;  // `wg show wg0 public-key`
  // What the dispatch script's `retire-status` prints: KEY=VALUE lines (DIRTY_BLOCKS, COHERENT).
  std::map<std::string, std::string> retireStatus;
  bool retireStatusFails = false;  // the script exits 1 instead
};

struct FakeMount {
  std::string type = "volume";  // volume or bind
  std::string source;           // the volume's name or the host folder
  std::string destination;
  bool rw = true;  // false: mounted read-only (":ro")
};

struct FakePort {
  std::string hostIP = "127.0.0.1";
  int hostPort = 0;
  int containerPort = 0;
  std::string proto = "tcp";
};

struct FakeContainer {
  std::string name;  // without Docker's leading "/"
  std::string state = "running";  // running, exited, created, paused
  bool restarting = false;
  int restartCount = 0;
  int exitCode = 0;
  std::string imageID;  // sha256:...
  std::string image;    // the configured image reference
  std::vector<std::string> env;  // NAME=value entries
  std::map<std::string, std::string> labels;
  std::vector<FakeMount> mounts;
  std::vector<FakePort> ports;
  std::vector<std::string> devices;
  std::vector<std::string> capAdd;
  bool privileged = false;
  std::string restartPolicy = "unless-stopped";
  std::vector<std::string> stdoutLines, stderrLines;
  // Reads of its log (docker logs) left before "appliance ready" joins it; 0: none pending.
  int logReadsUntilReady = 0;
  FakeAppliance appliance;

  // Listed by `docker ps` without -a. Its status text there ("Up 2 hours", "Exited (1) 3 minutes
  // ago", ...) is made from state, restarting and exitCode.
  bool running() const { return state == "running" || state == "paused" || restarting; }
};

// An appliance container named name serving the control plane at apiURL ("" leaves
// VELX_API_URL out), running, with its state volume "<name>-state" mounted at /var/lib/velx,
// the label io.vellumix.bucket and enrolment.json naming bucket, a status file, the first-run
// environment entries, and the log line "appliance ready".
FakeContainer ApplianceContainer(const std::string& name, const std::string& apiURL,
                                 const std::string& bucket = "bkt-1");

// A path of the engine's own file system (under /etc/velx): a file with its content, or a
// folder, empty or not.
struct FakeEngineFile {
  bool folder = false;
  bool folderEmpty = true;
  std::string content;
};

// The container a `docker run` argument list (from "run" on) makes: -d, --name, -e, --label,
// --restart, --privileged, --cap-add, --device, --pull (each flag's value given after it or with
// "="), -v (a source beginning "/" is a bind mount), -p ([ip:]host:container[/proto]; no ip is
// 0.0.0.0), then the image (imageID "sha256:<image>"); the arguments after it are the
// container's command. nullopt for another flag or without a name or an image. Running, restart
// policy "no" unless given.
std::optional<FakeContainer> ParseDockerRun(const std::vector<std::string>& cmd);

struct FakeImage {
  std::string id;  // sha256:...
  std::string arch = "amd64";
  std::vector<std::string> tags;
};

class FakeEngine {
 public:
  // Answers runner's `limactl` from now on.
  explicit FakeEngine(FakeRunner& runner);

  // The model. Set it before the code under test runs, or hold mu while changing it.
  //
  // The engine tool's own commands: create (the instance, Stopped, at the --cpus and --memory
  // given), start, stop -f, edit (--cpus, --memory in GiB, --set of the 9p cache) and
  // list --format "{{.Name}} {{.Status}}". A start takes the next of startFailures, then
  // startAlwaysFails when it is not empty, and fails with it as QEMU's error, adding the host
  // agent's log line "qemu[stderr]: <it>" to hostAgentLog (a path; "" keeps no log); an empty
  // entry fails with no QEMU line. A poweroff inside the engine stops the instance after
  // poweroffStopsAfter further status listings (0: at once; -1: never).
  std::string hostAgentLog;
  std::deque<std::string> startFailures;
  std::string startAlwaysFails;
  int poweroffStopsAfter = 0;
  int bridgeRuns = 0;                // the Docker bridge script's runs
  std::vector<std::string> started;  // docker start, in order
  std::vector<std::string> stopped;  // docker stop -t <grace>, in order
  std::vector<std::string> removed;  // docker rm and rm -f, in order
  std::vector<std::string> removedVolumes;  // docker volume rm, in order
  // docker run makes the container ParseDockerRun reads (runCreates false: it exits 0 without
  // one) with runAppliance as its own files, and prints runOutput (else a container id). Its
  // log says "appliance ready" after runReadyAfterLogReads reads (0: at once). A name in use
  // fails as Docker's conflict. runs holds each accepted run's arguments from "run" on.
  bool runCreates = true;
  std::string runOutput;
  int runReadyAfterLogReads = 0;
  FakeAppliance runAppliance;
  std::vector<std::vector<std::string>> runs;
  // When set, shapes each container a run makes, last (its state, exit code, log, ...).
  std::function<void(FakeContainer&)> runShapes;

  // The registry behind the image names: the id each name points to now. docker pull -q of a
  // name it has tags an image of that id with the name (pulls counts the pulls by name); of
  // another name it fails as Docker does.
  std::map<std::string, std::string> registry;
  std::map<std::string, int> pulls;
  // The write caches of the state volumes, for the throwaway container of the update (docker run
  // --rm --entrypoint sh -v <volume>:/var/lib/velx <image> -c <the cache script>): by volume, each
  // cache file ("a.cache", "b.cache.new") with its blocks not yet uploaded (-1: the count fails).
  // A volume missing here has no cache folder. cacheRuns holds the volumes it ran on.
  std::map<std::string, std::map<std::string, int>> caches;
  std::vector<std::string> cacheRuns;
  // What docker inspect <name> prints for these containers instead of their record.
  std::map<std::string, std::string> inspectOutputs;
  // When set, sees each docker command before it is answered, with mu held (a test moves its
  // clock there).
  std::function<void(const std::vector<std::string>&)> onDocker;

  std::mutex mu;
  bool installed = true;  // false: limactl cannot be started
  std::string limactlVersion = "limactl version 1.0.3";
  FakeInstance instance;
  // Lines `limactl list --json` prints before the instance's own (other instances).
  std::vector<std::string> otherListLines;
  // The instance's line written with a blank after each colon, as some Lima versions do.
  bool spacedListLine = false;

  // Inside the engine.
  bool docker = true;  // false: the shell answers "docker: not found"
  // When set, every shell call fails with this on standard error (exit 1): a broken engine.
  std::string shellFault;
  std::string serverVersion = "27.3.1";
  std::string dockerArch = "x86_64";
  std::vector<FakeContainer> containers;  // in `docker ps` order
  std::vector<std::string> volumes;
  std::vector<FakeImage> images;
  // Docker subcommands ("inspect", "ps", "version", ...) that fail with the daemon's error.
  std::vector<std::string> failing;

  // The engine's /etc/velx by path, for the root scripts that write the certificate authority's
  // file (install -d, an empty folder's rmdir, the base64 content decoded into the path) and test
  // whether a path is a folder.
  std::map<std::string, FakeEngineFile> engineFiles;

  // The engine's network, for the root scripts the agent runs with sudo sh -c, told apart by
  // their texts: the reach probe (its curl is answered while reachesControlPlane, else the
  // connection is refused) and the renewal (prints renewMarker; with renewHeals the engine
  // reaches the control plane afterwards). renewals counts the renewals.
  bool reachesControlPlane = true;
  // Answers of the next reach probes, before reachesControlPlane answers again: true reaches.
  std::deque<bool> reachAnswers;
  std::string renewMarker = "VELX-NET-RENEWED";
  bool renewHeals = false;
  int renewals = 0;

  // The status-file script of the appliance list, told by its shape, as the agent wrote it:
  // it prints each named container's marker line and a running one's /var/lib/velx/status.
  std::vector<std::string> statusScripts;

  // The container of that name, or null. Hold mu.
  FakeContainer* find(const std::string& name);

  // The whole model as JSON, and a model set from it (members it lacks keep their values), for a
  // program that keeps the model in a file between its runs (fake_engine_state.cpp, which lists
  // every member of the model: a member added here goes into its list too). Both take mu.
  nlohmann::json State();
  void SetState(const nlohmann::json& state);

 private:
  std::optional<platform::ProcessResult> answer(const RunCall& call);
  std::optional<platform::ProcessResult> shell(const std::vector<std::string>& cmd);
  std::optional<platform::ProcessResult> dockerCmd(const std::vector<std::string>& cmd);
  std::optional<platform::ProcessResult> rootScript(const std::string& script);
  std::optional<platform::ProcessResult> caScript(const std::string& script);
  std::optional<platform::ProcessResult> statusScript(const std::string& script);
  std::optional<platform::ProcessResult> cacheRun(const std::vector<std::string>& cmd);
  std::optional<platform::ProcessResult> pull(const std::string& image);
  std::string inspectJSON(const FakeContainer& c);
  std::optional<platform::ProcessResult> run(const std::vector<std::string>& cmd);
  std::optional<platform::ProcessResult> inspect(const std::string& format,
                                                 const std::string& name);
  std::string listJSON();
  std::optional<platform::ProcessResult> lima(const std::vector<std::string>& a);
  // Listings left before a poweroff takes the instance down; -1 none pending.
  int listingsToStop = -1;
};

}  // namespace velx::testing
