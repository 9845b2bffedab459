#include "support/fake_engine.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/quote.h"

namespace velx::testing {
namespace {

using Result = std::optional<platform::ProcessResult>;

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// `docker ps --filter name=<value>`: Docker reads the value as a regular expression; the agent
// only anchors a prefix with "^", and a value without it matches anywhere in the name.
bool nameFilter(const std::string& name, const std::string& value) {
  if (startsWith(value, "^")) return startsWith(name, value.substr(1));
  return name.find(value) != std::string::npos;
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
  if (!apiURL.empty()) c.env.push_back("VELX_API_URL=" + apiURL);
  c.labels = {{"io.vellumix.bucket", bucket}};
  c.mounts = {{"volume", name + "-state", "/var/lib/velx"}};
  c.appliance.files = {
      {"/var/lib/velx/status", "OFFLINE_SINCE_EPOCH=0\n"},
      {"/var/lib/velx/enrolment.json",
       nlohmann::json{{"storage", {{"bucket", bucket}}}}.dump() + "\n"},
  };
  c.stdoutLines = {"appliance ready"};
  return c;
}

FakeEngine::FakeEngine(FakeRunner& runner) {
  runner.Handle("limactl", [this](const base::Context&, const RunCall& call) -> Result {
    std::lock_guard lock(mu);
    if (!installed) {
      throw base::Error("exec: " + base::Quote(call.program) +
                        ": executable file not found in $PATH");
    }
    return answer(call);
  });
}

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
  const std::vector<std::string> shellPrefix = {"shell", "--workdir", "/", "velx"};
  if (a.size() > shellPrefix.size() && std::equal(shellPrefix.begin(), shellPrefix.end(), a.begin()))
    return shell({a.begin() + static_cast<std::ptrdiff_t>(shellPrefix.size()), a.end()});
  return std::nullopt;
}

std::string FakeEngine::listJSON() const {
  std::string out;
  for (const std::string& line : otherListLines) out += line + "\n";
  if (!instance.exists) return out;
  nlohmann::ordered_json j = {{"name", "velx"},        {"status", instance.status},
                              {"dir", instance.dir},   {"vmType", "qemu"},
                              {"arch", instance.arch}, {"cpus", instance.cpus},
                              {"memory", instance.memory}, {"disk", instance.disk}};
  std::string line = j.dump();
  if (spacedListLine) {
    std::string spaced;
    bool inText = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      spaced += c;
      if (c == '"' && (i == 0 || line[i - 1] != '\\')) inText = !inText;
      if (!inText && (c == ':' || c == ',')) spaced += ' ';
    }
    line = spaced;
  }
  return out + line + "\n";
}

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
  if (!shellFault.empty()) return FakeRunner::Exit(1, "", shellFault + "\n");
  if (cmd[0] == "docker") {
    if (!docker) return FakeRunner::Exit(127, "", "sh: 1: docker: not found\n");
    return dockerCmd({cmd.begin() + 1, cmd.end()});
  }
  if (cmd.size() == 4 && cmd[0] == "sudo" && cmd[1] == "sh" && cmd[2] == "-c")
    return rootScript(cmd[3]);
  return std::nullopt;
}

Result FakeEngine::dockerCmd(const std::vector<std::string>& cmd) {
  if (cmd.empty()) return std::nullopt;
  if (std::find(failing.begin(), failing.end(), cmd[0]) != failing.end()) {
    return FakeRunner::Exit(1, "", "Error response from daemon: the fake daemon fails " + cmd[0] +
                                       "\n");
  }
  using Args = std::vector<std::string>;
  if (cmd == Args{"version", "--format", "{{.Server.Version}}"})
    return FakeRunner::Exit(0, serverVersion + "\n");

  if (cmd[0] == "ps") {
    Args rest(cmd.begin() + 1, cmd.end());
    const bool all = !rest.empty() && rest[0] == "-a";
    if (all) rest.erase(rest.begin());
    if (rest.size() != 4 || rest[0] != "--filter" || !startsWith(rest[1], "name=") ||
        rest[2] != "--format" || (rest[3] != "{{.Names}}" && rest[3] != "{{.Ports}}"))
      return std::nullopt;
    std::string out;
    for (const FakeContainer& c : containers) {
      if (!(all || c.running()) || !nameFilter(c.name, rest[1].substr(5))) continue;
      if (rest[3] == "{{.Names}}") {
        out += c.name + "\n";
        continue;
      }
      // Docker's listing of the published ports: "127.0.0.1:1445->445/tcp, ...".
      std::string ports;
      for (const FakePort& p : c.ports) {
        if (!ports.empty()) ports += ", ";
        ports += p.hostIP + ":" + std::to_string(p.hostPort) + "->" +
                 std::to_string(p.containerPort) + "/" + p.proto;
      }
      out += ports + "\n";
    }
    return FakeRunner::Exit(0, out);
  }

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

  if (cmd.size() == 4 && cmd[0] == "exec" && cmd[2] == "cat") {
    const FakeContainer* c = find(cmd[1]);
    if (!c) return FakeRunner::Exit(1, "", "Error response from daemon: No such container: " +
                                               cmd[1] + "\n");
    if (!c->running() || c->state == "paused") {
      return FakeRunner::Exit(1, "", "Error response from daemon: container " + c->imageID +
                                         " is not running\n");
    }
    auto f = c->appliance.files.find(cmd[3]);
    if (f == c->appliance.files.end())
      return FakeRunner::Exit(1, "", "cat: " + cmd[3] + ": No such file or directory\n");
    return FakeRunner::Exit(0, f->second);
  }
  return std::nullopt;
}

Result FakeEngine::rootScript(const std::string& script) {
  if (script.find("VELX-NET-RENEWED") != std::string::npos) {
    ++renewals;
    if (renewHeals) reachesControlPlane = true;
    return FakeRunner::Exit(0, renewMarker + "\n");
  }
  if (script.find("VELX-RC-") != std::string::npos &&
      script.find("/v1/version") != std::string::npos) {
    return FakeRunner::Exit(
        0, reachesControlPlane ? "VELX-HTTP-200 VELX-RC-0\n" : "VELX-HTTP-000 VELX-RC-7\n");
  }
  return std::nullopt;
}

}  // namespace velx::testing
