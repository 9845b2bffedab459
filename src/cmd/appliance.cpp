// The `appliance` family: the container in the engine on some computer that serves one
// volume. Most commands print what the dashboard shows for it (the block that starts it, the
// mount commands, the removal and clean-up steps); move brings it to this computer, update
// has the desktop agent re-create appliances with the current image, disconnect cuts one off
// from its hub and flush asks one to upload what it buffers.
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/hardware.h"
#include "cmd/helpers.h"
#include "cmd/localagent.h"
#include "cmd/status.h"
#include "cmd/validate.h"
#include "cmd/volume_lookup.h"
#include "cmd/volume_settings.h"
#include "cmd/volumekey.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

using Json = base::Json;

constexpr std::string_view kUnknownMethod = "unknown method";

// This computer's word: the appliances this build starts run on it.
std::string here() { return hostOS(""); }

// Whether an agent failure means no agent that can do the work here.
bool noUsableAgent(const std::exception& e) {
  // The first test works by identity and survives wrapping; the second finds the words anywhere in
  // the message. Callers let other failures through, so work that the agent began and failed at is
  // not mistaken for a missing agent.
  return base::Is(e, errNoAgent) || base::Contains(e.what(), kUnknownMethod);
}

// The OS of the computer a block is for: --os, else the answer to a question at a terminal,
// else this computer.
std::string askOS(app& a, const std::string& os, const std::string& volumeText) {
  // Without a terminal hostOS gets the empty text, which stands for this computer. The question
  // goes to the error stream, so it does not mix with the block on standard output. A typed answer
  // is checked by hostOS just as the flag is.
  if (!os.empty() || !isTerminal(a.in)) return hostOS(os);
  *a.errOut << base::Sprintf(
      "Which computer will run the appliance for %s? linux / macos / windows [Enter = this one, "
      "%s]: ",
      volumeText, here());
  a.errOut->flush();
  const std::string answer(base::TrimSpace(a.in.ReadLine().text));
  return answer.empty() ? here() : hostOS(answer);
}

struct chosenOS {
  std::string word;
  std::string reason;
};

// The OS of the computer that runs v's appliance, for its mount commands and removal steps:
// --os, else the one recorded at its deployment, else this computer.
chosenOS applianceOS(const velx::api::Client& client, const volume& v, const std::string& os) {
  if (!os.empty()) return {hostOS(os), "--os"};
  try {
    const Json answer = client.Get(volPath(v, "/appliance"));
    const std::string recorded = displayText(answer, "recorded_host_os");
    if (!recorded.empty() && asMap(answer)["recorded_host_os"].is_string()) {
      return {hostOS(recorded), "recorded when its appliance was deployed"};
    }
  } catch (const std::exception&) {
    // No answer, or a recorded word this build does not know: this computer's.
  }
  return {here(), "this computer; no appliance deployed yet"};
}

// Written straight to standard output in table format, so --quiet keeps it: it says which
// computer the lines after it are for.
void sayApplianceOS(app& a, const chosenOS& os, const std::string& name) {
  // The leading # lets the line be pasted into a shell along with the commands after it. Other
  // formats omit it, since it is not part of the answer they print.
  if (printerOf(a).Format != output::kTable) return;
  output::WriteChecked(
      *a.out, base::Sprintf("# For the %s computer that runs the appliance for %s (%s; --os "
                            "linux|macos|windows for another).\n",
                            base::ToUpper(os.word), name, os.reason));
}

// The host ports the engine's other containers hold, for a token request on this computer.
void addTakenPorts(const volume& v, Json& body) {
  // The volume's own container is named to the probe so that the ports it holds itself do not
  // count as taken. An empty list adds no key, because it can also mean that the ports could not
  // be learnt.
  const std::vector<int> ports = takenPortsProbe(displayText(v.Appliance, "container"));
  if (!ports.empty()) body["taken_ports"] = ports;
}

// The hardware check for an appliance of size bytes: its figures go with the token request,
// and its budget line is given back for the block.
std::string checkHardware(std::int64_t size, Json& body) {
  hardwareChecked checked = hardwareCheck(size);
  body["hardware"] = std::move(checked.hardware);
  return checked.budget;
}

void runStatus(app& a, const std::string& text, const std::string& os) {
  std::shared_ptr<velx::api::Client> client = a.api();
  velx::api::Query query;
  if (!os.empty()) query["os"] = {hostOS(os)};
  const volume v = resolveVolume(*client, text);
  const Json raw = client->Get(volPath(v, "/appliance"), query);
  const output::Printer& printer = printerOf(a);
  if (printer.Format != output::kTable) {
    printStatus(a, raw, false);
    return;
  }
  Json answer = asMap(raw);
  Json state = answer["state"];
  const Json identity = answer["identity"];
  // statusLines is handed the state and not the whole answer, so the identity has to travel inside
  // it. A state that is no object, such as null, is passed on unchanged.
  if (state.is_object()) state["identity"] = identity;
  std::vector<output::Pair> rows = {{"Volume", v.Name}};
  for (output::Pair& row : statusLines(Json{{"appliance", state}, {"sync", state}}, false)) {
    rows.push_back(std::move(row));
  }
  std::vector<std::string> parts;
  // Missing parts are left out: container c1 with port 2049 and nothing else gives "container c1,
  // port 2049". With no part and no recorded host there is no Identity row.
  for (const char* key : {"container", "image", "port", "share", "mount"}) {
    const Json value = asMap(identity)[key];
    if (!value.is_null()) parts.push_back(std::string(key) + " " + output::Str(value));
  }
  if (std::string host = displayText(answer, "recorded_host_os"); !host.empty()) {
    parts.push_back("host " + host);
  }
  if (!parts.empty()) rows.emplace_back("Identity", base::Join(parts, ", "));
  printer.PrintKV(rows, raw);
}

struct deployOptions {
  std::string os;
  // Zero stands for not given: no cache_mb is sent, and the hardware check counts with the
  // volume's size.
  std::int64_t cacheMB = 0;
  bool rebuild = false;
  bool force = false;
  bool skipHardwareCheck = false;
};

void runDeploy(app& a, const std::string& text, const deployOptions& o) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const std::string os = askOS(a, o.os, text);
  if (o.cacheMB < 0) {
    throw exitError(2,
                    "--cache-mb wants a size in MB (0 = match the volume; the dashboard offers "
                    "1024, 2048, 4096, 8192, 16384)");
  }
  const volume v = resolveVolume(*client, text);
  Json body = {{"host_os", os}, {"rebuild", o.rebuild}};
  // force and cache_mb are left out unless given, which leaves their defaults to the control
  // plane; rebuild is in the body either way.
  if (o.force) body["force"] = true;
  if (o.cacheMB > 0) body["cache_mb"] = o.cacheMB;
  std::string budget;
  // Ports and hardware figures describe this computer, so they are sent only for a block of the
  // same OS. Equal words do not prove the same computer: a block made on one Linux machine may be
  // meant for another, which is what --skip-hardware-check is for.
  if (os == here()) {
    addTakenPorts(v, body);
    if (!o.skipHardwareCheck) {
      constexpr std::int64_t kMiB = std::int64_t{1} << 20;
      // The largest count of MB whose bytes still fit: 9223372036854775807 / 1048576 =
      // 8796093022207. Without this cap a huge --cache-mb would overflow the signed product below,
      // which is undefined behaviour.
      constexpr std::int64_t kMostMB = std::numeric_limits<std::int64_t>::max() / kMiB;
      // 4096 MB becomes 4294967296 bytes. The cap touches the check alone; body keeps the number
      // as typed.
      const std::int64_t size = o.cacheMB > 0 ? std::min(o.cacheMB, kMostMB) * kMiB
                                              : static_cast<std::int64_t>(v.SizeBytes);
      budget = checkHardware(size, body);
    }
  }
  mintAndPrintBlock(a, *client, v, os, body, budget);
}

// The old appliance's drain after its retirement was asked for: returns once nothing is left to
// upload and it stopped serving; a refusal, or no end within the deadline, ends the command.
void waitForDrain(app& a, const velx::api::Client& client, const volume& v) {
  const output::Printer& printer = printerOf(a);
  // A steady clock is not moved by changes to the system time, so these neither shorten nor
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + a.settings.moveDeadline;
  for (;;) {
    std::optional<Json> answer;
    try {
      // Reading this address reports on the retirement; retireOther's POST to the same address
      // starts it and must come first.
      answer = asMap(client.Get(volPath(v, "/appliance/retire")));
    } catch (const std::exception&) {
      // A failed read is no answer yet; the deadline still ends the wait.
    }
    if (answer) {
      // A refusal is final, so it is tested before the figures. The throw also keeps retireOther
      // from reaching its disconnect.
      if (std::string refused = displayText(*answer, "refused"); !refused.empty()) {
        throw base::Error(base::Sprintf("the move stopped; %s stays on the other computer: %s",
                                        v.Name, refused));
      }
      // Kept as raw JSON so that a missing count stays distinct from zero: an unknown number of
      // blocks must not end the wait.
      const Json dirty = (*answer)["dirty_blocks"];
      const bool answering = (*answer)["answering"] == true;
      // A missing answering or retired counts as not yet, a missing mounted as not mounted. With
      // retired true and 0 dirty blocks but mounted true the wait goes on, because the share is
      // still up.
      if (answering && (*answer)["retired"] == true && (*answer)["mounted"] != true &&
          dirty.is_number() && dirty.get<double>() == 0) {
        return;
      }
      if (answering && dirty.is_number() && dirty.get<double>() > 0) {
        printer.Notice("still %d blocks to upload there (its share stays up until nothing is left)",
                       base::JsonInt(*answer, "dirty_blocks"));
      }
    }
    // Tested after the read, so at least one read takes place whatever the deadline, and a drain
    // found finished late still succeeds. A sleep and a read may pass between tests, so the wait
    // can run a little over.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw base::Error(base::Sprintf(
          "the appliance on the other computer has not finished stopping after an hour; try "
          "again later, or remove it there and run: velx appliance deploy %s --rebuild",
          v.Name));
    }
    std::this_thread::sleep_for(a.settings.movePoll);
  }
}

// Retires the appliance on the other computer, waits for its drain and disconnects it; with
// --force, one whose computer does not answer is disconnected at once.
void retireOther(app& a, const velx::api::Client& client, const volume& v, bool force) {
  const output::Printer& printer = printerOf(a);
  printer.Notice(
      "asking the appliance on the other computer to stop (its last writes reach the vault "
      "first)…");
  // Stays true under --force when the old appliance accepts the request: force does not cut short
  // a drain that can still finish.
  bool drain = true;
  try {
    client.Post(volPath(v, "/appliance/retire"), Json::object());
  } catch (const velx::api::Error& e) {
    // Only status 502 is read as a computer that does not answer. Other failures are rethrown even
    // with --force, since they do not show that the old appliance is out of reach.
    if (e.Status != 502) throw;
    if (!force) {
      throw exitError(
          5, "the computer that runs " + v.Name +
                 " does not answer (off, asleep or offline), so its last writes cannot be "
                 "confirmed in the vault; the volume stays there. Start that computer and move "
                 "again, or --force to take it over and give up what it had not uploaded");
    }
    printer.Notice(
        "it does not answer (off, asleep or gone): --force, disconnecting it as it is; what it "
        "had not uploaded is given up");
    drain = false;
  }
  // waitForDrain returns only when nothing is left to upload and throws otherwise, so the
  // disconnect follows either a finished drain or a --force that gave the rest up. Disconnecting
  // sooner would lose writes the old appliance still buffers.
  if (drain) waitForDrain(a, client, v);
  client.Post(volPath(v, "/appliance/disconnect"), Json::object());
  printer.Notice("the old appliance is disconnected; this computer takes over");
}

void runMove(app& a, const std::string& text, bool force, bool skipHardwareCheck) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, text);
  const std::string os = here();
  // Comes before both ways of moving, so that a failure over the key leaves the old appliance
  // serving.
  ensureKeyHere(a, *client, v, os);
  // The agent carries out the whole move, while the way further down ends with a block that the
  // user must run. It is asked only when signed in to the same account, as it would otherwise act
  // for a different one.
  if (a.agentIsOurs(*client)) {
    try {
      const Json answer =
          localAgentCall("appliance.move", {{"volume_id", v.ID}, {"force", force}},
                         kApplianceMoveLimit)
              .value_or(Json::object());
      printerOf(a).Done(answer, "moved %s to this computer; its appliance runs here now", v.Name);
      return;
    } catch (const std::exception& e) {
      // An agent that cannot move appliances leads on to the control plane. Any other failure ends
      // the command, since the agent may have got partway and a second move must not start on top
      // of that.
      if (!noUsableAgent(e)) throw;
    }
  }
  // This computer is checked before the other one is told to stop: a refusal here must not
  // leave the volume served by no computer.
  Json body = {{"host_os", os}, {"rebuild", true}};
  std::string budget;
  if (!skipHardwareCheck) budget = checkHardware(static_cast<std::int64_t>(v.SizeBytes), body);
  const Json appliance = asMap(client->Get(volPath(v, "/appliance"), {{"os", {os}}}));
  // Decides between a takeover and a plain deployment. An appliance that exists but is not
  // connected is not asked to drain.
  if (base::JsonFlag(base::ObjectOrEmpty(appliance, "state"), "connected")) {
    retireOther(a, *client, v, force);
  } else {
    printerOf(a).Notice("no appliance is connected to %s: nothing to move, deploying here",
                        v.Name);
    body["rebuild"] = false;
  }
  // Probed after the drain, which can last long, so that the list is recent when the block is
  // made.
  addTakenPorts(v, body);
  // The enrolment token expires, so it is minted last; one made before the drain could be stale by
  // the time the old appliance is gone.
  mintAndPrintBlock(a, *client, v, os, body, budget);
}

void runUpdate(app& a, const cli::Args& args) {
  // Without a volume the parameters stay empty and no client is made, so this form needs no login
  // of the command line itself.
  Json params = Json::object();
  std::string named;  // the named volume's appliance, as "<volume>'s appliance <container>"
  if (!args.empty()) {
    std::shared_ptr<velx::api::Client> client = a.api();
    const volume v = resolveVolume(*client, args[0]);
    const std::string container = displayText(v.Appliance, "container");
    if (container.empty()) throw base::Error(v.Name + " has no appliance");
    params["container"] = container;
    named = v.Name + "'s appliance " + container;
  }
  Json answer;
  try {
    answer = localAgentCall("appliance.update", params, kApplianceUpdateLimit)
                 .value_or(Json::object());
  } catch (const std::exception& e) {
    // Unlike runMove, this command has no second way to do the work, so a missing agent becomes an
    // error that says what to run instead. The agent's own failures keep their text.
    if (!noUsableAgent(e)) throw;
    throw base::Error(
        "no Vellumix desktop app from 1.0.71 runs on this computer; on the computer running the "
        "appliance: velx appliance deploy <volume> --rebuild");
  }
  const std::vector<std::string> updated = listTexts(answer, "updated");
  const Json skipped = asList(asMap(answer)["skipped"]);
  // The agent takes a named container only when its check listed it: nothing done is then no
  // sign that it runs the current image.
  if (!named.empty() && updated.empty() && skipped.empty()) {
    throw base::Error("nothing was updated: " + named +
                      " is not among the appliances checked on this computer");
  }
  const output::Printer& printer = printerOf(a);
  if (printer.Format != output::kTable) {
    printer.PrintJSON(answer);
    return;
  }
  for (const std::string& container : updated) {
    printer.Notice("%s runs the current image now", container);
  }
  // Reached only when no volume was named, since a named one with both lists empty has thrown
  // above. One skipped entry is enough to suppress this line, as it would then be untrue.
  if (updated.empty() && skipped.empty()) {
    printer.Notice("every appliance on this computer runs the current image");
  }
  for (const Json& entry : skipped) {
    printer.Notice("%s skipped: %s", displayText(entry, "container"), displayText(entry, "reason"));
  }
}

// mount and remove: the OS line and the resize warning come before what the control plane
// answered.
void runMount(app& a, const std::string& text, const std::string& os) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, text);
  const chosenOS chosen = applianceOS(*client, v, os);
  if (v.PresentationType == "iscsi") {
    // The iSCSI request carries no OS; the chosen one serves just the heading line here.
    const Json answer = client->Get(volPath(v, "/iscsi"));
    sayApplianceOS(a, chosen, v.Name);
    warnIfResizing(a, &v, "mount");
    printIscsiFacts(a, answer);
    return;
  }
  // Requested before the heading is written, so that a failure does not leave a heading with no
  // commands under it.
  const Json answer = client->Get(volPath(v, "/mount"), {{"os", {chosen.word}}});
  sayApplianceOS(a, chosen, v.Name);
  warnIfResizing(a, &v, "mount");
  printCommands(a, answer);
}

void runRemove(app& a, const std::string& text, const std::string& os) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, text);
  const chosenOS chosen = applianceOS(*client, v, os);
  // The steps are for the user to carry out and this command only fetches them, so it does not ask
  // for confirmation as runDisconnect does.
  const Json answer = client->Get(volPath(v, "/remove-steps"), {{"os", {chosen.word}}});
  sayApplianceOS(a, chosen, v.Name);
  warnIfResizing(a, &v, "Removing its appliance");
  printSteps(a, answer);
}

void runDisconnect(app& a, const std::string& text) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, text);
  // Asked after the lookup, so a mistyped volume fails first and the question shows the name that
  // was found. confirm throws unless the user agrees, which keeps the request below from being
  // sent.
  a.confirm(base::Sprintf("Disconnect the appliance serving %s? Unflushed writes on it are lost.",
                          v.Name));
  const Json answer = client->Post(volPath(v, "/appliance/disconnect"), Json::object());
  printerOf(a).Done(answer, "disconnected %s appliance(s) from %s",
                    displayText(answer, "disconnected"), v.Name);
}

void runFlush(app& a, const std::string& text) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, text);
  // Nothing polls afterwards, unlike in waitForDrain: the printed rows tell how the request was
  // taken, not that the upload has finished.
  const Json answer = client->Post(volPath(v, "/flush"), Json::object());
  printerOf(a).PrintKV(kvFromMap(asMap(answer), {"STARTED", "REASON"}), answer);
}

void runCleanup(app& a, const std::string& osFlag, const std::string& namesFlag) {
  const std::string os = hostOS(osFlag);
  checkCleanupNames(namesFlag);
  // No token is demanded, because someone whose account is closed cannot log in and still needs
  // these steps.
  std::shared_ptr<velx::api::Client> client = a.api(true);
  std::string names = namesFlag;
  // Names made of spaces count as not given. The deleted volumes that then replace them belong to
  // an account, hence the token test inside.
  if (base::TrimSpace(names).empty()) {
    if (client->Token.empty()) {
      throw exitError(2,
                      "--names <volume,...> is required when not logged in (the names the "
                      "appliances served)");
    }
    std::vector<std::string> deleted;
    for (const Json& item : deletedVolumes(*client)) {
      if (std::string name = displayText(item, "name"); !name.empty()) deleted.push_back(name);
    }
    const output::Printer& printer = printerOf(a);
    // Having nothing to clear is a normal end, and no request with empty names is sent.
    if (deleted.empty()) {
      printer.Notice(
          "no deleted volumes on this account; pass --names <volume,...> for appliances of "
          "volumes that are gone for good");
      return;
    }
    // Joined in the form that --names takes: deleted volumes backups and shares become
    // "backups,shares", so one request below serves both sources.
    names = base::Join(deleted, ",");
    printer.Notice("# for your deleted volumes: %s", names);
  }
  printSteps(a, client->Get("/v1/cleanup", {{"os", {os}}, {"names", {names}}}));
}

constexpr std::string_view kFamilyLongHelp =
    "An appliance is a container inside the Velx VM on your computer (Linux, macOS\n"
    "or Windows) that connects to the hub and presents a volume over NFS, SMB or\n"
    "iSCSI. These commands print the exact steps the dashboard shows.";

// The last example pipes standard output into jq, so anything printed there besides the JSON
// answer would break it.
constexpr std::string_view kFamilyExamples =
    "  velx appliance status backups\n"
    "  velx appliance deploy backups --os windows\n"
    "  velx appliance deploy backups --rebuild\n"
    "  velx appliance move backups\n"
    "  velx appliance update\n"
    "  velx appliance mount backups --os windows\n"
    "  velx appliance disconnect backups --yes\n"
    "  velx appliance cleanup --names backups,shares\n"
    "  # hands-off on Linux or macOS:\n"
    "  velx appliance deploy backups --os linux -o json | jq -r .run_command | sh";

constexpr std::string_view kDeployLongHelp =
    "The block holds the one-time install step for the chosen OS (the Velx VM:\n"
    "Lima from the download site, the VM definition for that OS, the unit that\n"
    "starts it when you sign in) and the command that runs the appliance with a\n"
    "fresh single-use enrolment token, which expires.\n"
    "\n"
    "The OS is --os; without it you are asked at a terminal, and otherwise it is\n"
    "this computer's. A block for the wrong OS does not work there.\n"
    "\n"
    "--rebuild re-enrols an appliance whose computer was rebuilt, keeping the\n"
    "volume's identity.";

constexpr std::string_view kMoveLongHelp =
    "The appliance on the other computer uploads what it still holds, stops\n"
    "serving and retires; once nothing is left it is disconnected, and the block\n"
    "printed here starts the appliance on this computer with the volume's\n"
    "identity. An appliance that does not answer stops the move; --force takes the\n"
    "volume over anyway and gives up what it had not uploaded. The retired\n"
    "appliance is then listed on the old computer among the appliances to remove.";

constexpr std::string_view kUpdateLongHelp =
    "The desktop app's agent does it in a safe order: unmount, stop once the last\n"
    "writes reach the vault, remove, run with the current image, mount again.\n"
    "On a computer without the desktop app: velx appliance deploy <volume> --rebuild";

constexpr std::string_view kMountLongHelp =
    "The commands are for the computer that runs the appliance. Its OS is --os,\n"
    "else the one recorded when the appliance was deployed, else this computer's.";

constexpr std::string_view kCleanupLongHelp =
    "Nothing on the server side can touch your computer: after a volume is deleted\n"
    "or an account closed, the containers, their state and (on Linux) the Velx VM\n"
    "stay behind. These steps clear them. --names works without a login.";

// mount and remove use the next text instead, because applianceOS tries the recorded OS before
// this computer's.
constexpr std::string_view kOSHelp = "linux, macos or windows (default: this computer)";
constexpr std::string_view kRecordedOSHelp =
    "linux, macos or windows (default: the OS the appliance was deployed on, else this "
    "computer)";

// A command of one volume with an --os flag.
std::unique_ptr<cli::Command> withOS(std::string use, std::string shortHelp,
                                     std::string_view help, std::string_view longHelp,
                                     void (*run)(app&, const std::string&, const std::string&),
                                     app& a) {
  // The flag parser writes through a raw pointer after this function has returned, so the string
  // cannot be a local. The command's action holds a share of it and reads it when run, by which
  // time the flags are parsed. a is captured by reference and must outlive the command.
  auto os = std::make_shared<std::string>();
  auto c = leafCommand(std::move(use), std::move(shortHelp), "", cli::ExactArgs(1),
                       [&a, os, run](cli::Command&, const cli::Args& args) {
                         run(a, args[0], *os);
                       });
  c->long_help = std::string(longHelp);
  c->Flags().StringVar(os.get(), "os", cli::kNoShorthand, "", std::string(help));
  return c;
}

std::unique_ptr<cli::Command> deployCmd(app& a) {
  // One shared struct backs the flags below, kept alive by the action as in withOS. The defaults
  // given to the flags repeat those of the struct and should be changed together.
  auto o = std::make_shared<deployOptions>();
  auto c = leafCommand(
      "deploy <volume>", "Mint an enrolment token and print the command that starts the appliance",
      "", cli::ExactArgs(1),
      [&a, o](cli::Command&, const cli::Args& args) { runDeploy(a, args[0], *o); });
  c->long_help = std::string(kDeployLongHelp);
  cli::FlagSet& f = c->Flags();
  f.StringVar(&o->os, "os", cli::kNoShorthand, "",
              "linux, macos or windows (default: asked at a terminal, else this computer)");
  f.IntVar(&o->cacheMB, "cache-mb", cli::kNoShorthand, 0,
           "local write cache size in MB (default: the dashboard's default)");
  f.BoolVar(&o->rebuild, "rebuild", cli::kNoShorthand, false,
            "re-enrol an appliance after its computer was rebuilt");
  f.BoolVar(&o->force, "force", cli::kNoShorthand, false,
            "with --rebuild: rebuild although the volume is being resized");
  f.BoolVar(&o->skipHardwareCheck, "skip-hardware-check", cli::kNoShorthand, false,
            "do not check this computer's cores and memory (the block is for another computer "
            "of the same kind)");
  return c;
}

std::unique_ptr<cli::Command> moveCmd(app& a) {
  auto force = std::make_shared<bool>(false);
  auto skip = std::make_shared<bool>(false);
  auto c = leafCommand(
      "move <volume>",
      "Bring the volume's appliance to this computer: the old one drains and retires first", "",
      cli::ExactArgs(1), [&a, force, skip](cli::Command&, const cli::Args& args) {
        // Both values are bool, so the compiler would not notice a swap: force comes first, then
        // the skipped check.
        runMove(a, args[0], *force, *skip);
      });
  c->long_help = std::string(kMoveLongHelp);
  cli::FlagSet& f = c->Flags();
  f.BoolVar(skip.get(), "skip-hardware-check", cli::kNoShorthand, false,
            "do not check this computer's cores and memory");
  f.BoolVar(force.get(), "force", cli::kNoShorthand, false,
            "take the volume over even when the computer that runs it does not answer (what it "
            "had not uploaded is given up)");
  return c;
}

std::unique_ptr<cli::Command> cleanupCmd(app& a) {
  auto os = std::make_shared<std::string>();
  auto names = std::make_shared<std::string>();
  // Takes no volume argument, unlike its neighbours: the volumes are already deleted, so their
  // names come from a flag or the account's list.
  auto c = leafCommand(
      "cleanup",
      "Print the steps that clear leftover appliances after a volume or account was deleted", "",
      cli::NoArgs(), [&a, os, names](cli::Command&, const cli::Args&) {
        runCleanup(a, *os, *names);
      });
  c->long_help = std::string(kCleanupLongHelp);
  cli::FlagSet& f = c->Flags();
  f.StringVar(os.get(), "os", cli::kNoShorthand, "", std::string(kOSHelp));
  f.StringVar(names.get(), "names", cli::kNoShorthand, "",
              "comma-separated volume names the appliances served");
  return c;
}

}  // namespace

// Assembles the family and hands ownership to the caller. The actions keep a reference to a and
// make no client until one of them runs, so building the tree needs neither a login nor the
// network.
std::unique_ptr<cli::Command> newApplianceCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "appliance", "The appliance that serves a volume on your computer");
  group->aliases = {"app"};
  group->long_help = std::string(kFamilyLongHelp);
  group->example = std::string(kFamilyExamples);
  group->AddCommand(withOS("status <volume>",
                           "Show the appliance's identity and whether it is online", kOSHelp, "",
                           runStatus, a));
  group->AddCommand(deployCmd(a));
  group->AddCommand(moveCmd(a));
  // Built apart from withOS because its volume is optional and the work is always on this
  // computer. The whole argument list is passed on, so that runUpdate can tell one named appliance
  // from all of them.
  auto update = leafCommand(
      "update [volume]",
      "Make the appliances on this computer run the current image (the desktop app's agent does "
      "it)",
      "", cli::MaximumNArgs(1), [&a](cli::Command&, const cli::Args& args) { runUpdate(a, args); });
  update->long_help = std::string(kUpdateLongHelp);
  group->AddCommand(std::move(update));
  group->AddCommand(withOS("mount <volume>",
                           "Print the commands that mount the volume on the computer running its "
                           "appliance",
                           kRecordedOSHelp, kMountLongHelp, runMount, a));
  group->AddCommand(withOS("remove <volume>",
                           "Print the steps that remove the appliance from its computer",
                           kRecordedOSHelp, "", runRemove, a));
  group->AddCommand(leafCommand(
      "disconnect <volume>",
      "Cut the appliance off from the hub (it must be re-deployed to serve again)", "",
      cli::ExactArgs(1), [&a](cli::Command&, const cli::Args& args) { runDisconnect(a, args[0]); }));
  group->AddCommand(leafCommand(
      "flush <volume>", "Ask the appliance to push every buffered write to the hub now", "",
      cli::ExactArgs(1), [&a](cli::Command&, const cli::Args& args) { runFlush(a, args[0]); }));
  group->AddCommand(cleanupCmd(a));
  return group;
}

}  // namespace velx::cmd
