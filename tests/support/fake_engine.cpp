/*
 * Answers limactl command lines from an in-memory model of one virtual machine and the Docker
 * engine inside it. The constructor registers a handler with the runner; answer sends machine
 * commands to lima and commands for the inside to shell, which passes them on to dockerCmd or
 * rootScript. Many commands change the model, so later listings and inspections show their effect.
 * A std::nullopt that reaches the runner means that no branch knew the command. The handler holds
 * mu for the whole call, so the methods beneath it take no lock.
 */
#include "support/fake_engine.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/errors.h"
#include "base/quote.h"
#include "support/temp_dir.h"

namespace velx::testing {
namespace {

using Result = std::optional<platform::ProcessResult>;

// compare() stops at the end of a shorter s, so a prefix longer than the text gives false and no
// range error.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// `docker ps --filter name=<value>`: Docker reads the value as a regular expression; the agent
// only anchors a prefix with "^" (and a whole name with "^" and "$"), and a value without them
// matches anywhere in the name.
bool nameFilter(const std::string& name, const std::string& value) {
  // "^velx-a$" matches just that name, "^velx-" matches any name that begins so, and "velx"
  // matches anywhere. Other characters with a meaning in regular expressions are taken literally.
  // The size check keeps a lone "^" out of this branch.
  if (startsWith(value, "^") && value.size() > 1 && value.back() == '$')
    return name == value.substr(1, value.size() - 2);
  if (startsWith(value, "^")) return startsWith(name, value.substr(1));
  return name.find(value) != std::string::npos;
}

// Docker's status text of a container, as docker ps writes it.
std::string statusText(const FakeContainer& c) {
  // Tested before the state, so a restarting container is shown as such whatever its state says.
  if (c.restarting) return "Restarting (" + std::to_string(c.exitCode) + ") 5 seconds ago";
  if (c.state == "running") return "Up 2 hours";
  if (c.state == "paused") return "Up 2 hours (Paused)";
  if (c.state == "created") return "Created";
  return "Exited (" + std::to_string(c.exitCode) + ") 3 minutes ago";
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string noSuchContainer(const std::string& name) {
  return "Error response from daemon: No such container: " + name + "\n";
}

// A `docker exec` in a container that is missing or not running fails as Docker's does.
std::optional<platform::ProcessResult> execRefused(const FakeContainer* c,
                                                   const std::string& name) {
  // Here std::nullopt means that the exec may go ahead, not that the command is unknown. Callers
  // return the result if there is one and carry on otherwise.
  if (!c) return FakeRunner::Exit(1, "", noSuchContainer(name));
  // A paused container is refused too, since its state is not "running".
  if (c->state != "running") {
    return FakeRunner::Exit(1, "", "Error response from daemon: container " + c->imageID +
                                       " is not running\n");
  }
  return std::nullopt;
}

std::string decodeBase64(const std::string& text) {
  // Four characters make three bytes: "YQ==" first decodes to three bytes, and the loop below
  // drops one for each "=", which leaves "a". Text that is not valid base64 gives an empty string.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that stand for the "=" fill.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

}  // namespace

FakeContainer ApplianceContainer(const std::string& name, const std::string& apiURL,
                                 const std::string& bucket) {
  FakeContainer c;
  c.name = name;
  c.imageID = "sha256:1111";
  c.image = "vellumix/appliance:latest";
  c.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "VELX_ENROLL_TOKEN=enrol-secret", "VELX_CACHE_FIT=1", "VELX_CACHE_BLOCKS=4096",
           "VELX_MAX_DIRTY=512"};
  // Without a URL the variable is missing altogether, not set to an empty value.
  if (!apiURL.empty()) c.env.push_back("VELX_API_URL=" + apiURL);
  // The bucket is written both here and in enrolment.json below; a test that changes one of them
  // has to change the other to keep them in agreement.
  c.labels = {{"io.vellumix.bucket", bucket}};
  c.mounts = {{"volume", name + "-state", "/var/lib/velx"}};
  c.appliance.files = {
      {"/var/lib/velx/status", "OFFLINE_SINCE_EPOCH=0\n"},
      {"/var/lib/velx/enrolment.json",
       nlohmann::json{{"storage", {{"bucket", bucket}}}}.dump() + "\n"},
  };
  // The same line that run() and the log countdown add when a container counts as ready.
  c.stdoutLines = {"appliance ready"};
  return c;
}

// The handler captures this, so the engine must stay in place for as long as the runner can call
// it.
FakeEngine::FakeEngine(FakeRunner& runner) {
  runner.Handle("limactl", [this](const base::Context&, const RunCall& call) -> Result {
    std::lock_guard lock(mu);
    // A missing program cannot start, so this is an exception and not an exit code.
    if (!installed) {
      throw base::Error("exec: " + base::Quote(call.program) +
                        ": executable file not found in $PATH");
    }
    return answer(call);
  });
}

// The pointer leads into containers and must not be kept across a command that adds or removes
// one.
FakeContainer* FakeEngine::find(const std::string& name) {
  for (FakeContainer& c : containers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Result FakeEngine::answer(const RunCall& call) {
  const std::vector<std::string>& a = call.args;
  if (a == std::vector<std::string>{"--version"}) return FakeRunner::Exit(0, limactlVersion + "\n");
  if (a == std::vector<std::string>{"list", "--json"}) return FakeRunner::Exit(0, listJSON());
  // An empty result from lima means that the command is not one of its own, and the shell form is
  // tried next.
  if (auto r = lima(a)) return r;
  const std::vector<std::string> shellPrefix = {"shell", "--workdir", "/", "velx"};
  // The command must be longer than the prefix, since shell() reads its first word without a
  // check.
  if (a.size() > shellPrefix.size() && std::equal(shellPrefix.begin(), shellPrefix.end(), a.begin()))
    return shell({a.begin() + static_cast<std::ptrdiff_t>(shellPrefix.size()), a.end()});
  return std::nullopt;
}

Result FakeEngine::lima(const std::vector<std::string>& a) {
  using Args = std::vector<std::string>;
  // A missing instance gives empty output and exit code 0, so a caller has to look at the text.
  if (a == Args{"list", "--format", "{{.Name}} {{.Status}}"}) {
    return FakeRunner::Exit(0, instance.exists ? "velx " + instance.status + "\n" : "");
  }
  // Stopping a missing or stopped instance succeeds as well.
  if (a == Args{"stop", "-f", "velx"}) {
    if (instance.exists) instance.status = "Stopped";
    return FakeRunner::Exit(0);
  }
  if (a == Args{"start", "velx", "--tty=false"}) {
    std::optional<std::string> failure;
    // Each queued failure is used for one start; once the queue is empty, startAlwaysFails applies
    // if it is set. An empty string in the queue still makes the start fail, but leaves nothing in
    // the log.
    if (!startFailures.empty()) {
      failure = startFailures.front();
      startFailures.pop_front();
    } else if (!startAlwaysFails.empty()) {
      failure = startAlwaysFails;
    }
    if (!failure) {
      instance.status = "Running";
      return FakeRunner::Exit(0);
    }
    // The cause goes into the host agent's log alone, as a JSON line. The error output below is
    // general, so a caller that wants the reason must read the log.
    if (!failure->empty() && !hostAgentLog.empty()) {
      nlohmann::json line = {{"level", "info"},
                             {"msg", "qemu[stderr]: " + *failure},
                             {"time", "2026-01-01T00:00:00Z"}};
      std::string log;
      // The log is read whole and written back with one more line; one that cannot be read counts
      // as empty.
      try {
        log = ReadFile(hostAgentLog);
      } catch (const std::exception&) {
      }
      WriteFile(hostAgentLog, log + line.dump() + "\n");
    }
    return FakeRunner::Exit(1, "",
                            "time=\"2026-01-01T00:00:00Z\" level=fatal msg=\"exiting, "
                            "status={Running:false Degraded:false Exiting:true}\"\n");
  }
  if (a.size() >= 2 && a[0] == "create") {
    // Moves on by one word, not two, because the other arguments of create need not come in pairs.
    // The memory is given in GiB and kept in bytes.
    for (std::size_t i = 1; i + 1 < a.size(); ++i) {
      if (a[i] == "--cpus") instance.cpus = std::stoi(a[i + 1]);
      if (a[i] == "--memory") instance.memory = std::stoll(a[i + 1]) * kGiB;
    }
    instance.exists = true;
    // A new instance is not running yet; it takes a start before shell commands work.
    instance.status = "Stopped";
    return FakeRunner::Exit(0);
  }
  if (a.size() >= 3 && a[0] == "edit" && a[1] == "velx" && a[2] == "--tty=false") {
    // Here everything after the fixed words is flag and value in turn. An unknown flag makes the
    // whole command unknown, though the pairs before it have been applied by then.
    for (std::size_t i = 3; i + 1 < a.size(); i += 2) {
      if (a[i] == "--cpus") {
        instance.cpus = std::stoi(a[i + 1]);
      } else if (a[i] == "--memory") {
        instance.memory = std::stoll(a[i + 1]) * kGiB;
      } else if (a[i] == "--set" && a[i + 1] == R"(.mounts[0]."9p".cache = "mmap")") {
        instance.cache9p = "mmap";
      } else {
        return std::nullopt;
      }
    }
    return FakeRunner::Exit(0);
  }
  return std::nullopt;
}

std::string FakeEngine::listJSON() {
  // A delayed shutdown moves on with each JSON listing. With listingsToStop at 2, two listings
  // still show the old status and the third shows "Stopped"; -1 then means that none is pending.
  // The listing with --format does not count.
  if (listingsToStop == 0) {
    instance.status = "Stopped";
    listingsToStop = -1;
  } else if (listingsToStop > 0) {
    --listingsToStop;
  }
  std::string out;
  // Other instances are listed first, one JSON object per line, and appear even when velx does not
  // exist.
  for (const std::string& line : otherListLines) out += line + "\n";
  if (!instance.exists) return out;
  // ordered_json keeps the keys in the order written here; the plain type would sort them.
  nlohmann::ordered_json j = {{"name", "velx"},
                              {"status", instance.status},
                              {"dir", instance.dir},
                              {"vmType", "qemu"},
                              {"arch", instance.arch},
                              {"cpus", instance.cpus},
                              {"memory", instance.memory},
                              {"disk", instance.disk},
                              {"config", {{"mounts", {{{"9p", {{"cache", instance.cache9p}}}}}}}}};
  std::string line = j.dump();
  // The same JSON with a blank after each colon and comma outside of strings, for readers that
  // must not depend on the spacing: {"name":"velx","cpus":4} becomes {"name": "velx", "cpus": 4}.
  if (spacedListLine) {
    std::string spaced;
    bool inText = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      spaced += c;
      // A quote after a backslash belongs to the text and does not end it.
      if (c == '"' && (i == 0 || line[i - 1] != '\\')) inText = !inText;
      if (!inText && (c == ':' || c == ',')) spaced += ' ';
    }
    line = spaced;
  }
  return out + line + "\n";
}

// Checks from the outside in: the instance must exist, then run, then be reachable, and only after
// that is the command looked at. A test that sets several faults therefore sees the outermost one.
Result FakeEngine::shell(const std::vector<std::string>& cmd) {
  if (!instance.exists) {
    return FakeRunner::Exit(1, "",
                            "time=\"2026-01-01T00:00:00Z\" level=fatal msg=\"instance \\\"velx\\\" "
                            "does not exist, run `limactl create velx` to create a new instance\"\n");
  }
  if (instance.status != "Running") {
    return FakeRunner::Exit(1, "",
                            "time=\"2026-01-01T00:00:00Z\" level=fatal msg=\"instance \\\"velx\\\" "
                            "is stopped, run `limactl start velx` to start the instance\"\n");
  }
  // Fails every command inside the machine while the listings still show it as running.
  if (!shellFault.empty()) return FakeRunner::Exit(1, "", shellFault + "\n");
  if (cmd[0] == "docker") {
    if (!docker) return FakeRunner::Exit(127, "", "sh: 1: docker: not found\n");
    return dockerCmd({cmd.begin() + 1, cmd.end()});
  }
  if (cmd.size() == 4 && cmd[0] == "sudo" && cmd[1] == "sh" && cmd[2] == "-c")
    return rootScript(cmd[3]);
  // With poweroffStopsAfter at 0 the machine stops at once, a positive number leaves the stop to
  // that many listings, and a negative one means that it never stops. The connection breaks in
  // each case, so the exit code does not tell whether the shutdown worked.
  if (cmd == std::vector<std::string>{"sudo", "systemctl", "poweroff"}) {
    if (poweroffStopsAfter == 0) {
      instance.status = "Stopped";
    } else if (poweroffStopsAfter > 0) {
      listingsToStop = poweroffStopsAfter;
    }
    return FakeRunner::Exit(255, "", "Connection to 127.0.0.1 closed by remote host.\n");
  }
  return std::nullopt;
}

Result FakeEngine::dockerCmd(const std::vector<std::string>& cmd) {
  if (cmd.empty()) return std::nullopt;
  // Goes by the first word alone: "image" fails every image command. It comes before the hook,
  // which therefore does not see these calls.
  if (std::find(failing.begin(), failing.end(), cmd[0]) != failing.end()) {
    return FakeRunner::Exit(1, "", "Error response from daemon: the fake daemon fails " + cmd[0] +
                                       "\n");
  }
  // Runs while mu is held and before the command is answered, so what the hook changes in the
  // engine already shows in this answer.
  if (onDocker) onDocker(cmd);
  using Args = std::vector<std::string>;
  if (cmd == Args{"version", "--format", "{{.Server.Version}}"})
    return FakeRunner::Exit(0, serverVersion + "\n");

  if (cmd[0] == "ps") {
    // Filters of one key match when any of their values does; all keys must match.
    bool all = false;
    std::vector<std::string> names;
    std::set<std::string> statuses;
    std::string format;
    for (std::size_t i = 1; i < cmd.size(); ++i) {
      if (cmd[i] == "-a") {
        all = true;
      } else if (cmd[i] == "--filter" && i + 1 < cmd.size() && startsWith(cmd[i + 1], "name=")) {
        // Takes the value along with its flag, so the loop does not read it as an option of its
        // own, and cuts off the five characters of "name=".
        names.push_back(cmd[++i].substr(5));
      } else if (cmd[i] == "--filter" && i + 1 < cmd.size() && startsWith(cmd[i + 1], "status=")) {
        statuses.insert(cmd[++i].substr(7));
      } else if (cmd[i] == "--format" && i + 1 < cmd.size()) {
        format = cmd[++i];
      } else {
        return std::nullopt;
      }
    }
    // Every container is listed only with its ports, as the deploy asks.
    const bool withPorts = format == "{{.Names}}\t{{.Ports}}";
    const bool withStatus = format == "{{.Names}}\t{{.Status}}\t{{.Image}}";
    const bool withStatusPorts = format == "{{.Names}}\t{{.Status}}\t{{.Ports}}";
    // A format other than these six counts as an unknown command, and so does a listing without a
    // name filter in any format but the one with names and ports.
    if ((names.empty() && !withPorts) ||
        (format != "{{.Names}}" && format != "{{.Ports}}" && format != "{{.Names}}\t{{.State}}" &&
         !withPorts && !withStatus && !withStatusPorts))
      return std::nullopt;
    std::string out;
    for (const FakeContainer& c : containers) {
      if (!(all || c.running())) continue;
      if (!names.empty() && std::none_of(names.begin(), names.end(), [&](const std::string& n) {
            return nameFilter(c.name, n);
          }))
        continue;
      if (!statuses.empty() && !statuses.contains(c.state)) continue;
      if (format == "{{.Names}}") {
        out += c.name + "\n";
        continue;
      }
      if (withStatus) {
        out += c.name + "\t" + statusText(c) + "\t" + c.image + "\n";
        continue;
      }
      if (format == "{{.Names}}\t{{.State}}") {
        out += c.name + "\t" + (c.restarting ? "restarting" : c.state) + "\n";
        continue;
      }
      // Docker's listing of the published ports: "127.0.0.1:1445->445/tcp, ...".
      std::string ports;
      for (const FakePort& p : c.ports) {
        if (!ports.empty()) ports += ", ";
        ports += p.hostIP + ":" + std::to_string(p.hostPort) + "->" +
                 std::to_string(p.containerPort) + "/" + p.proto;
      }
      // Three formats get this far: ports alone, name and ports, and name, status and ports. A
      // container that publishes nothing has an empty last column.
      if (withStatusPorts) out += c.name + "\t" + statusText(c) + "\t";
      out += (withPorts ? c.name + "\t" : "") + ports + "\n";
    }
    return FakeRunner::Exit(0, out);
  }

  // Must come before the general inspect -f below: with a single name this command has four words
  // too, and inspect() does not know its format. Containers that are found are printed even if
  // others are missing, but a single missing one makes the exit code 1.
  if (cmd.size() >= 3 && cmd[0] == "inspect" && cmd[1] == "-f" &&
      cmd[2] == "{{.Name}}|{{range .Config.Env}}{{.}}|{{end}}") {
    std::string out, err;
    for (std::size_t i = 3; i < cmd.size(); ++i) {
      const FakeContainer* c = find(cmd[i]);
      if (!c) {
        err += "Error: No such object: " + cmd[i] + "\n";
        continue;
      }
      out += "/" + c->name + "|";
      for (const std::string& e : c->env) out += e + "|";
      out += "\n";
    }
    return FakeRunner::Exit(err.empty() ? 0 : 1, out, err);
  }

  if (cmd.size() == 4 && cmd[0] == "inspect" && cmd[1] == "-f") return inspect(cmd[2], cmd[3]);
  // docker inspect of one container: Docker's JSON list of its record.
  if (cmd.size() == 2 && cmd[0] == "inspect") {
    const FakeContainer* c = find(cmd[1]);
    if (!c) return FakeRunner::Exit(1, "[]\n", "Error: No such object: " + cmd[1] + "\n");
    // A prepared text replaces the record of a container that exists; it does not make a missing
    // one appear.
    if (auto given = inspectOutputs.find(c->name); given != inspectOutputs.end())
      return FakeRunner::Exit(0, given->second);
    return FakeRunner::Exit(0, inspectJSON(*c));
  }
  if (cmd.size() == 3 && cmd[0] == "pull" && cmd[1] == "-q") return pull(cmd[2]);
  if (cmd.size() == 5 && cmd[0] == "image" && cmd[1] == "inspect" && cmd[2] == "-f" &&
      cmd[3] == "{{.Id}}") {
    for (const FakeImage& image : images) {
      // Accepts an id or a tag.
      if (image.id == cmd[4] || std::find(image.tags.begin(), image.tags.end(), cmd[4]) !=
                                    image.tags.end())
        return FakeRunner::Exit(0, image.id + "\n");
    }
    return FakeRunner::Exit(1, "", "Error response from daemon: No such image: " + cmd[4] + "\n");
  }
  if (cmd.size() == 4 && cmd[0] == "logs" && cmd[1] == "--tail") {
    FakeContainer* c = find(cmd[3]);
    if (!c) return FakeRunner::Exit(1, "", noSuchContainer(cmd[3]));
    // Each read of the log counts down. From 2, the first read finds no ready line, and the second
    // adds it and shows it at once. At 0 or below nothing is added here.
    if (c->logReadsUntilReady > 0 && --c->logReadsUntilReady == 0) {
      c->stdoutLines.push_back("appliance ready");
    }
    const std::size_t n = std::stoul(cmd[2]);
    const std::vector<std::string>& lines = c->stdoutLines;
    std::string out;
    // Starts at the last n lines: 5 lines and n = 2 start at index 3. The comparison keeps the
    // unsigned subtraction from wrapping round when there are fewer lines than asked for.
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
      out += lines[i] + "\n";
    return FakeRunner::Exit(0, out);
  }
  if (cmd == Args{"info", "-f", "{{.Architecture}}"}) return FakeRunner::Exit(0, dockerArch + "\n");
  if (cmd.size() == 5 && cmd[0] == "image" && cmd[1] == "inspect" && cmd[2] == "-f" &&
      cmd[3] == "{{.Architecture}}") {
    for (const FakeImage& image : images) {
      // Looked up by id alone, so a caller that has a tag must ask for its id first.
      if (image.id == cmd[4]) return FakeRunner::Exit(0, image.arch + "\n");
    }
    return FakeRunner::Exit(1, "", "Error response from daemon: No such image: " + cmd[4] + "\n");
  }
  // Removes a running container too. Its named volumes stay in volumes until a volume rm.
  if (cmd.size() == 3 && cmd[0] == "rm" && cmd[1] == "-f") {
    auto it = std::find_if(containers.begin(), containers.end(),
                           [&](const FakeContainer& c) { return c.name == cmd[2]; });
    if (it == containers.end()) return FakeRunner::Exit(1, "", noSuchContainer(cmd[2]));
    containers.erase(it);
    removed.push_back(cmd[2]);
    return FakeRunner::Exit(0, cmd[2] + "\n");
  }

  // docker rm without -f refuses a container that runs.
  if (cmd.size() == 2 && cmd[0] == "rm") {
    auto it = std::find_if(containers.begin(), containers.end(),
                           [&](const FakeContainer& c) { return c.name == cmd[1]; });
    if (it == containers.end()) return FakeRunner::Exit(1, "", noSuchContainer(cmd[1]));
    if (it->running()) {
      return FakeRunner::Exit(1, "",
                              "Error response from daemon: cannot remove container \"/" + cmd[1] +
                                  "\": container is running: stop the container before removing "
                                  "or force remove\n");
    }
    containers.erase(it);
    removed.push_back(cmd[1]);
    return FakeRunner::Exit(0, cmd[1] + "\n");
  }
  // docker volume rm refuses a volume that is missing or that a container mounts.
  if (cmd.size() == 3 && cmd[0] == "volume" && cmd[1] == "rm") {
    auto it = std::find(volumes.begin(), volumes.end(), cmd[2]);
    if (it == volumes.end()) {
      return FakeRunner::Exit(1, "", "Error response from daemon: get " + cmd[2] +
                                         ": no such volume\n");
    }
    // Containers in any state count, so a stopped one still keeps its volume from being removed.
    for (const FakeContainer& c : containers) {
      for (const FakeMount& m : c.mounts) {
        if (m.type == "volume" && m.source == cmd[2]) {
          return FakeRunner::Exit(1, "", "Error response from daemon: remove " + cmd[2] +
                                             ": volume is in use - [" + c.name + "]\n");
        }
      }
    }
    volumes.erase(it);
    removedVolumes.push_back(cmd[2]);
    return FakeRunner::Exit(0, cmd[2] + "\n");
  }

  // Must come before the plain run, whose parser does not know --rm and would refuse the command.
  if (cmd.size() > 1 && cmd[0] == "run" && cmd[1] == "--rm") return cacheRun(cmd);
  if (cmd[0] == "run") return run(cmd);
  if (cmd.size() == 5 && cmd[0] == "volume" && cmd[1] == "ls" && cmd[2] == "-q" &&
      cmd[3] == "--filter" && startsWith(cmd[4], "name=")) {
    std::string out;
    for (const std::string& v : volumes) {
      if (nameFilter(v, cmd[4].substr(5))) out += v + "\n";
    }
    return FakeRunner::Exit(0, out);
  }

  if (cmd.size() == 2 && cmd[0] == "start") {
    FakeContainer* c = find(cmd[1]);
    if (!c)
      return FakeRunner::Exit(1, "",
                              "Error response from daemon: No such container: " + cmd[1] + "\n");
    // Starting a container that already runs succeeds as well and is noted again.
    c->state = "running";
    started.push_back(cmd[1]);
    return FakeRunner::Exit(0, cmd[1] + "\n");
  }
  // The time given is checked to be a number but not waited for; the container stops at once and
  // keeps the exit code it had.
  if (cmd.size() == 4 && cmd[0] == "stop" && cmd[1] == "-t" && allDigits(cmd[2])) {
    FakeContainer* c = find(cmd[3]);
    if (!c)
      return FakeRunner::Exit(1, "",
                              "Error response from daemon: No such container: " + cmd[3] + "\n");
    c->state = "exited";
    stopped.push_back(cmd[3]);
    return FakeRunner::Exit(0, cmd[3] + "\n");
  }
  if (cmd.size() == 5 && cmd[0] == "exec" && cmd[2] == "sh" && cmd[3] == "-c" &&
      cmd[4] == "test -f /var/lib/velx/resize-running && echo RESIZING && cat "
                "/var/lib/velx/resize-phase") {
    const FakeContainer* c = find(cmd[1]);
    if (!c) return FakeRunner::Exit(1, "", noSuchContainer(cmd[1]));
    if (!c->running()) {
      return FakeRunner::Exit(1, "", "Error response from daemon: container " + c->imageID +
                                         " is not running\n");
    }
    // Follows the script's && chain. Without the marker file the test fails and nothing is
    // printed; with the marker but no phase file, RESIZING is already out when cat fails; with
    // both, the phase follows it.
    const auto& files = c->appliance.files;
    if (!files.contains("/var/lib/velx/resize-running")) return FakeRunner::Exit(1);
    auto phase = files.find("/var/lib/velx/resize-phase");
    if (phase == files.end()) {
      return FakeRunner::Exit(1, "RESIZING\n",
                              "cat: /var/lib/velx/resize-phase: No such file or directory\n");
    }
    return FakeRunner::Exit(0, "RESIZING\n" + phase->second);
  }
  if (cmd.size() == 4 && cmd[0] == "exec" && cmd[2] == "cat") {
    const FakeContainer* c = find(cmd[1]);
    if (!c) return FakeRunner::Exit(1, "", "Error response from daemon: No such container: " +
                                               cmd[1] + "\n");
    // Paused is asked for separately, as Docker refuses an exec in a paused container.
    if (!c->running() || c->state == "paused") {
      return FakeRunner::Exit(1, "", "Error response from daemon: container " + c->imageID +
                                         " is not running\n");
    }
    auto f = c->appliance.files.find(cmd[3]);
    if (f == c->appliance.files.end())
      return FakeRunner::Exit(1, "", "cat: " + cmd[3] + ": No such file or directory\n");
    return FakeRunner::Exit(0, f->second);
  }
  // The appliance's WireGuard key and its dispatch script's retire-status report.
  if (cmd.size() == 6 && cmd[0] == "exec" &&
      Args(cmd.begin() + 2, cmd.end()) == Args{"wg", "show", "wg0", "public-key"}) {
    const FakeContainer* c = find(cmd[1]);
    if (auto refused = execRefused(c, cmd[1])) return refused;
    // An empty key stands for an appliance without the wg0 interface.
    if (c->appliance.wgPublicKey.empty())
      return FakeRunner::Exit(1, "", "Unable to access interface: No such device\n");
    return FakeRunner::Exit(0, c->appliance.wgPublicKey + "\n");
  }
  if (cmd.size() == 5 && cmd[0] == "exec" && cmd[1] == "-e" &&
      startsWith(cmd[2], "SSH_ORIGINAL_COMMAND=retire-status ") &&
      cmd[4] == "/root/velx-remote-dispatch.sh") {
    // The name is the fourth word here, because -e and its value come before it.
    const FakeContainer* c = find(cmd[3]);
    if (auto refused = execRefused(c, cmd[3])) return refused;
    if (c->appliance.retireStatusFails)
      return FakeRunner::Exit(1, "", "retire-status: the cache cannot be read\n");
    std::string out;
    for (const auto& [key, value] : c->appliance.retireStatus) out += key + "=" + value + "\n";
    return FakeRunner::Exit(0, out);
  }
  return std::nullopt;
}

// Builds a container from the command line and touches no engine state. Anything it does not model
// gives std::nullopt, so that a new flag is noticed and not silently dropped.
std::optional<FakeContainer> ParseDockerRun(const std::vector<std::string>& cmd) {
  if (cmd.empty() || cmd[0] != "run") return std::nullopt;
  FakeContainer c;
  // Docker's own default when --restart is not given.
  c.restartPolicy = "no";
  std::size_t i = 1;
  // The first word without a leading dash is the image. Words after it, the container's own
  // command, are not looked at.
  for (; i < cmd.size() && startsWith(cmd[i], "-"); ++i) {
    if (cmd[i] == "-d" || cmd[i] == "--detach") continue;
    if (cmd[i] == "--privileged") {
      c.privileged = true;
      continue;
    }
    // A flag's value, given as "--flag value" or "--flag=value".
    std::string flag = cmd[i];
    std::string v;
    // Splits at the first "=", and for long flags alone: "--label=a=b" becomes the flag "--label"
    // with the value "a=b". A short flag takes the next word.
    if (const std::size_t eq = flag.find('='); startsWith(flag, "--") && eq != std::string::npos) {
      v = flag.substr(eq + 1);
      flag.resize(eq);
    } else if (i + 1 < cmd.size()) {
      v = cmd[++i];
    } else {
      return std::nullopt;
    }
    if (flag == "--name") {
      c.name = v;
    } else if (flag == "-e") {
      c.env.push_back(v);
    } else if (flag == "--label") {
      const std::size_t eq = v.find('=');
      // A label without "=" is kept with an empty value.
      c.labels[v.substr(0, eq)] = eq == std::string::npos ? "" : v.substr(eq + 1);
    } else if (flag == "--restart") {
      c.restartPolicy = v;
    } else if (flag == "--cap-add") {
      c.capAdd.push_back(v);
    } else if (flag == "--device") {
      c.devices.push_back(v);
    } else if (flag == "--pull") {
      // The image is there already.
    } else if (flag == "-v") {
      // source:destination[:options]; a source that is a path is a bind mount.
      const std::size_t colon = v.find(':');
      // A mount with just a destination, which Docker would give an unnamed volume, is not
      // modelled.
      if (colon == std::string::npos) return std::nullopt;
      const std::string source = v.substr(0, colon);
      const std::string rest = v.substr(colon + 1);
      const std::size_t options = rest.find(':');
      // "state:/data:ro" gives a volume named state, mounted read-only at /data. Without options,
      // or with any text other than exactly "ro", the mount is writable.
      c.mounts.push_back({startsWith(source, "/") ? "bind" : "volume", source,
                          rest.substr(0, options),
                          options == std::string::npos || rest.substr(options + 1) != "ro"});
    } else if (flag == "-p") {
      // [ip:]hostPort:containerPort[/proto]
      FakePort port;
      if (const std::size_t slash = v.find('/'); slash != std::string::npos) {
        port.proto = v.substr(slash + 1);
        v.resize(slash);
      }
      const std::size_t last = v.rfind(':');
      // A container port on its own, for which Docker would pick the host port, is not modelled.
      if (last == std::string::npos) return std::nullopt;
      port.containerPort = std::stoi(v.substr(last + 1));
      v.resize(last);
      // Docker publishes on all addresses when none is given.
      port.hostIP = "0.0.0.0";
      if (const std::size_t first = v.rfind(':'); first != std::string::npos) {
        port.hostIP = v.substr(0, first);
        // An IPv6 address comes in brackets.
        if (startsWith(port.hostIP, "[") && port.hostIP.back() == ']')
          port.hostIP = port.hostIP.substr(1, port.hostIP.size() - 2);
        v = v.substr(first + 1);
      }
      port.hostPort = std::stoi(v);
      c.ports.push_back(port);
    } else {
      return std::nullopt;
    }
  }
  // A name is required because the other commands find their container by it.
  if (i >= cmd.size() || c.name.empty()) return std::nullopt;
  c.image = cmd[i];
  // Made from the image's name alone; the engine's list of images is not consulted.
  c.imageID = "sha256:" + c.image;
  return c;
}

Result FakeEngine::run(const std::vector<std::string>& cmd) {
  std::optional<FakeContainer> c = ParseDockerRun(cmd);
  if (!c) return std::nullopt;
  // Refused before the call is noted, so runs holds no command that failed on a name in use.
  if (find(c->name)) {
    return FakeRunner::Exit(125, "",
                            "docker: Error response from daemon: Conflict. The container name \"/" +
                                c->name + "\" is already in use.\n");
  }
  runs.push_back(cmd);
  // Reports success but leaves no container behind, and creates no volumes either.
  if (!runCreates) return FakeRunner::Exit(0, runOutput);
  // Docker creates a named volume on first use. Bind mounts are paths of the host and are not
  // listed.
  for (const FakeMount& m : c->mounts) {
    if (m.type == "volume" && std::find(volumes.begin(), volumes.end(), m.source) == volumes.end())
      volumes.push_back(m.source);
  }
  // At 0 or below the container is ready from the start; otherwise the ready line appears after
  // that many reads of its log.
  c->logReadsUntilReady = runReadyAfterLogReads;
  if (c->logReadsUntilReady <= 0) c->stdoutLines.push_back("appliance ready");
  c->appliance = runAppliance;
  // Called last, so that a test's changes win over the defaults set above, and before the
  // container is in the list.
  if (runShapes) runShapes(*c);
  containers.push_back(std::move(*c));
  return FakeRunner::Exit(0, runOutput.empty() ? std::string(64, 'c') + "\n" : runOutput);
}

Result FakeEngine::pull(const std::string& image) {
  // Failed pulls count too.
  ++pulls[image];
  auto id = registry.find(image);
  if (id == registry.end()) {
    return FakeRunner::Exit(1, "", "Error response from daemon: manifest for " + image +
                                       " not found: manifest unknown: manifest unknown\n");
  }
  // A tag names one image at a time, so it is taken from its old holder first. If the registry now
  // has another id for "app:latest", the old image stays in the list without that tag. A repeated
  // pull of the same id does not add the tag twice.
  for (FakeImage& i : images) std::erase(i.tags, image);
  auto same = std::find_if(images.begin(), images.end(),
                           [&](const FakeImage& i) { return i.id == id->second; });
  // An image that is new to the engine is entered as amd64; one already known keeps its
  // architecture.
  if (same == images.end()) same = images.insert(images.end(), FakeImage{id->second, "amd64", {}});
  same->tags.push_back(image);
  return FakeRunner::Exit(0, image + "\n");
}

// The record docker inspect prints, with the keys the update reads.
std::string FakeEngine::inspectJSON(const FakeContainer& c) {
  // An explicit object, so that a container without labels prints {} and not null.
  nlohmann::json labels = nlohmann::json::object();
  for (const auto& [key, value] : c.labels) labels[key] = value;
  nlohmann::json bindings = nlohmann::json::object();
  for (const FakePort& p : c.ports) {
    // push_back turns the missing entry into a list, so a container port published on two host
    // ports gets two bindings under one key.
    bindings[std::to_string(p.containerPort) + "/" + p.proto].push_back(
        {{"HostIp", p.hostIP}, {"HostPort", std::to_string(p.hostPort)}});
  }
  nlohmann::json devices = nlohmann::json::array();
  for (const std::string& d : c.devices) {
    // A device without a colon has the same path on both sides: "/dev/fuse" is itself inside the
    // container as well.
    const std::size_t colon = d.find(':');
    devices.push_back({{"PathOnHost", d.substr(0, colon)},
                       {"PathInContainer", colon == std::string::npos ? d : d.substr(colon + 1)},
                       {"CgroupPermissions", "rwm"}});
  }
  nlohmann::json mounts = nlohmann::json::array();
  for (const FakeMount& m : c.mounts) {
    // For a volume the source is its data folder, and the volume's name is given separately. A
    // bind mount has no Name key, so a reader must allow for its absence.
    nlohmann::json j = {{"Type", m.type},
                        {"Source", m.type == "volume"
                                       ? "/var/lib/docker/volumes/" + m.source + "/_data"
                                       : m.source},
                        {"Destination", m.destination},
                        {"RW", m.rw}};
    if (m.type == "volume") j["Name"] = m.source;
    mounts.push_back(j);
  }
  const nlohmann::json record = {
      {"Id", std::string(64, 'c')},
      {"Name", "/" + c.name},
      {"Image", c.imageID},
      {"Config", {{"Image", c.image}, {"Env", c.env}, {"Labels", labels}}},
      {"HostConfig",
       {{"Privileged", c.privileged},
        {"CapAdd", c.capAdd.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.capAdd)},
        {"PortBindings", bindings},
        {"Devices", devices},
        {"RestartPolicy", {{"Name", c.restartPolicy}, {"MaximumRetryCount", 0}}}}},
      {"Mounts", mounts}};
  return nlohmann::json::array({record}).dump(4) + "\n";
}

// The throwaway container of the update's cache step, told by its script, answered from the
// state volume's write cache.
Result FakeEngine::cacheRun(const std::vector<std::string>& cmd) {
  // Compared as a whole with the last argument, so any change to the caller's script has to be
  // repeated here or the command becomes unknown.
  const std::string script =
      "set -e; [ -d /var/lib/velx/cache ] || exit 0; cd /var/lib/velx/cache; rm -f -- *.cache.new; "
      "for f in *.cache; do [ -e \"$f\" ] || continue; "
      "n=$(python3 /root/velx-cache-dirty.py \"$f\" 2>/dev/null || echo unknown); "
      "if [ \"$n\" = \"0\" ]; then rm -f -- \"$f\"; echo \"dropped $f\"; "
      "else echo \"KEPT $f: $n unuploaded block(s)\"; exit 0; fi; done";
  const std::string suffix = ":/var/lib/velx";
  // The word at index 6, the image, is left open, so any image may be used. The mount must have
  // some text before the suffix, as that is the volume's name.
  if (cmd.size() != 9 || cmd[2] != "--entrypoint" || cmd[3] != "sh" || cmd[4] != "-v" ||
      cmd[5].size() <= suffix.size() ||
      cmd[5].compare(cmd[5].size() - suffix.size(), suffix.size(), suffix) != 0 ||
      cmd[7] != "-c" || cmd[8] != script)
    return std::nullopt;
  const std::string volume = cmd[5].substr(0, cmd[5].size() - suffix.size());
  cacheRuns.push_back(volume);
  auto cache = caches.find(volume);
  // The script ends at once with exit code 0 and no output when there is no cache folder.
  if (cache == caches.end()) return FakeRunner::Exit(0);
  std::map<std::string, int>& files = cache->second;
  // Leftover .cache.new files go first and without a message, as the script's rm does.
  std::erase_if(files, [](const auto& f) {
    return f.first.size() > 10 && f.first.compare(f.first.size() - 10, 10, ".cache.new") == 0;
  });
  std::string out;
  // The map is sorted by name, which stands in for the order of the shell's pattern. With a.cache
  // at 0, b.cache at 3 and c.cache at 0, a is dropped, b is reported as kept, and c stays
  // untouched because the loop ends there.
  for (auto it = files.begin(); it != files.end();) {
    const std::string name = it->first;
    if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".cache") != 0) {
      ++it;
      continue;
    }
    if (it->second == 0) {
      out += "dropped " + name + "\n";
      it = files.erase(it);
      continue;
    }
    // A negative count stands for a cache whose blocks could not be counted. The exit code is
    // still 0, so a caller learns of a kept file from the text alone.
    out += "KEPT " + name + ": " + (it->second < 0 ? "unknown" : std::to_string(it->second)) +
           " unuploaded block(s)\n";
    break;
  }
  return FakeRunner::Exit(0, out);
}

// Knows a fixed set of formats, compared as exact text. A missing container is reported before the
// format is looked at, so an unknown format shows only for a container that exists.
Result FakeEngine::inspect(const std::string& format, const std::string& name) {
  const FakeContainer* c = find(name);
  if (!c) return FakeRunner::Exit(1, "", "Error: No such object: " + name + "\n");
  std::string out;
  if (format == "{{.State.Status}}|{{.State.Restarting}}|{{.RestartCount}}|{{.State.ExitCode}}") {
    out = (c->restarting ? "restarting" : c->state) + "|" + (c->restarting ? "true" : "false") +
          "|" + std::to_string(c->restartCount) + "|" + std::to_string(c->exitCode);
  } else if (format == "{{.Image}}") {
    out = c->imageID;
  } else if (format == "{{.Image}}|{{.Config.Image}}") {
    out = c->imageID + "|" + c->image;
  } else if (format == "{{json .HostConfig.PortBindings}}") {
    nlohmann::json bindings = nlohmann::json::object();
    for (const FakePort& p : c->ports) {
      bindings[std::to_string(p.containerPort) + "/" + p.proto].push_back(
          {{"HostIp", p.hostIP}, {"HostPort", std::to_string(p.hostPort)}});
    }
    out = bindings.dump();
  } else if (format == "{{range .Mounts}}{{.Source}}={{.Destination}} {{end}}") {
    // Docker names a volume's data folder as the mount's source.
    for (const FakeMount& m : c->mounts) {
      out += (m.type == "volume" ? "/var/lib/docker/volumes/" + m.source + "/_data" : m.source) +
             "=" + m.destination + " ";
    }
  } else if (format ==
             R"({{range .Mounts}}{{if eq .Destination "/var/lib/velx"}}{{.Name}}{{end}}{{end}})") {
    // A bind mount has no name.
    for (const FakeMount& m : c->mounts) {
      if (m.type == "volume" && m.destination == "/var/lib/velx") out += m.source;
    }
  } else if (format == R"({{index .Config.Labels "io.vellumix.bucket"}})") {
    auto label = c->labels.find("io.vellumix.bucket");
    // A missing label can thus be told from one with an empty value.
    out = label == c->labels.end() ? "<no value>" : label->second;
  } else {
    return std::nullopt;
  }
  return FakeRunner::Exit(0, out + "\n");
}

// The certificate authority's two scripts: the write of the file and the test for a folder.
Result FakeEngine::caScript(const std::string& script) {
  const std::string writePrefix = "install -d -m 755 /etc/velx && { [ ! -d ";
  const std::string folderPrefix = "[ -d ";
  const std::string folderSuffix = " ] && echo VELX-CA-IS-A-DIRECTORY || true";
  // Takes the path from between the two fixed parts. The script ends in "|| true", so the exit
  // code is 0 either way and the answer lies in the output.
  if (startsWith(script, folderPrefix) && script.size() > folderSuffix.size() &&
      script.compare(script.size() - folderSuffix.size(), folderSuffix.size(), folderSuffix) == 0) {
    const std::string path = script.substr(
        folderPrefix.size(), script.size() - folderPrefix.size() - folderSuffix.size());
    auto it = engineFiles.find(path);
    return FakeRunner::Exit(0, it != engineFiles.end() && it->second.folder
                                   ? "VELX-CA-IS-A-DIRECTORY\n"
                                   : "");
  }
  if (!startsWith(script, writePrefix)) return std::nullopt;
  const std::string rest = script.substr(writePrefix.size());
  // The path runs up to the first blank and so cannot contain one. The rest of the script must
  // name the same path again, in the rmdir and after the final ">", or the script is not
  // recognised.
  const std::string path = rest.substr(0, rest.find(' '));
  const std::string middle = " ] || rmdir " + path + "; } && echo ";
  const std::string tail = " | base64 -d > " + path;
  if (rest.compare(path.size(), middle.size(), middle) != 0 || rest.size() < tail.size() ||
      rest.compare(rest.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  const std::string encoded = rest.substr(path.size() + middle.size(),
                                          rest.size() - path.size() - middle.size() - tail.size());
  // Follows the script's rmdir: an empty folder at the file's path gives way, while a full one
  // makes the script fail before anything is written.
  if (auto it = engineFiles.find(path); it != engineFiles.end() && it->second.folder) {
    if (!it->second.folderEmpty) {
      return FakeRunner::Exit(1, "",
                              "rmdir: failed to remove '" + path + "': Directory not empty\n");
    }
    engineFiles.erase(it);
  }
  // The script creates this folder, and it is marked as not empty because the file is about to lie
  // in it.
  engineFiles["/etc/velx"].folder = true;
  engineFiles["/etc/velx"].folderEmpty = false;
  engineFiles[path] = FakeEngineFile{false, true, decodeBase64(encoded)};
  return FakeRunner::Exit(0);
}

// for c in <names>; do echo "VELX-APPLIANCE $c"; docker exec "$c" cat /var/lib/velx/status
// 2>/dev/null; done; true: each name's marker line, then a running container's status file.
Result FakeEngine::statusScript(const std::string& script) {
  const std::string head = "for c in ";
  const std::string tail =
      "; do echo \"VELX-APPLIANCE $c\"; docker exec \"$c\" cat /var/lib/velx/status "
      "2>/dev/null; done; true";
  // The length check keeps head and tail from overlapping, so the subtraction for the names below
  // cannot wrap round.
  if (!startsWith(script, head) || script.size() < head.size() + tail.size() ||
      script.compare(script.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  statusScripts.push_back(script);
  std::string out;
  const std::string names = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::size_t start = 0;
  while (start < names.size()) {
    // The last name has no blank after it, so the end of the text is used. "a b" gives "a" from 0
    // to 1, then "b" from 2 to 3, and the next start of 4 ends the loop.
    const std::size_t blank = std::min(names.find(' ', start), names.size());
    const std::string name = names.substr(start, blank - start);
    start = blank + 1;
    // Two blanks in a row make no name, as in the shell.
    if (name.empty()) continue;
    // Printed before the container is looked up, so a marker with nothing after it tells that this
    // name has no readable status.
    out += "VELX-APPLIANCE " + name + "\n";
    const FakeContainer* c = find(name);
    if (c == nullptr || !c->running() || c->state == "paused") continue;
    if (auto f = c->appliance.files.find("/var/lib/velx/status"); f != c->appliance.files.end())
      out += f->second;
  }
  // Missing containers do not change the exit code, because the script throws away their errors
  // and ends in "true".
  return FakeRunner::Exit(0, out);
}

Result FakeEngine::rootScript(const std::string& script) {
  // The two parsers that check a script's fixed parts go first; those below go by a telltale piece
  // of text. The first match wins, so the order matters for a script that holds more than one of
  // these texts.
  if (auto r = caScript(script)) return r;
  if (auto r = statusScript(script)) return r;
  if (script.find("/etc/docker/daemon.json") != std::string::npos) {
    ++bridgeRuns;
    return FakeRunner::Exit(0, "moved\n");
  }
  if (script.find("VELX-NET-RENEWED") != std::string::npos) {
    ++renewals;
    // Changes the standing answer for later probes. Answers still queued in reachAnswers are used
    // up before it shows.
    if (renewHeals) reachesControlPlane = true;
    return FakeRunner::Exit(0, renewMarker + "\n");
  }
  if (script.find("VELX-RC-") != std::string::npos &&
      script.find("/v1/version") != std::string::npos) {
    bool reaches = reachesControlPlane;
    // Each probe takes one queued answer, and reachesControlPlane decides once the queue is empty.
    if (!reachAnswers.empty()) {
      reaches = reachAnswers.front();
      reachAnswers.pop_front();
    }
    // Both outcomes exit with 0, so a caller has to read the printed codes.
    return FakeRunner::Exit(0, reaches ? "VELX-HTTP-200 VELX-RC-0\n" : "VELX-HTTP-000 VELX-RC-7\n");
  }
  return std::nullopt;
}

}  // namespace velx::testing
