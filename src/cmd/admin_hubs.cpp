// `admin hubs`: the hub fleet. The hub and replication tables, the resolver of hub arguments,
// bringing hosts in (the first hub by bootstrap, further hubs by add and build from the
// primary), the per-hub actions and decommissioning. The control plane and the primary do the
// work; this sends the requests, asks before what is risky, and prints answers and next steps.
//
// Paste blocks, keys, removal steps and the seed line are the control plane's text and are
// written byte for byte; only the step formats written here go through the edition's wording,
// before their placeholders are filled.
#include "cmd/admin.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/shell.h"
#include "base/strings.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "edition/edition.h"

namespace velx::cmd {
namespace {

constexpr std::string_view kHubs = "/v1/admin/hubs";
// The management login on every hub host.
constexpr std::string_view kMgmtUser = "vorlane";

std::string hubsPath(std::string_view suffix) { return std::string(kHubs) + std::string(suffix); }

// A value put into a command printed for pasting: one shell word (a name such as "b; touch x"
// stays one argument and runs nothing), its control characters escaped for the terminal.
std::string word(std::string_view value) { return base::EscapeControls(base::ShellQuote(value)); }

bool isNumber(const base::Json& item, std::string_view key) {
  auto member = item.find(key);
  return member != item.end() && member->is_number();
}

bool isPrimary(const base::Json& item) {
  auto role = item.find("role");
  return role != item.end() && role->is_string() &&
         role->get_ref<const std::string&>() == "primary";
}

// A flag that must not be empty: exit 2 with message.
std::string required(const cli::Command& c, std::string_view flag, std::string_view message) {
  std::string value = c.GetString(flag);
  if (value.empty()) throw exitError(2, std::string(message));
  return value;
}

std::string requiredAddress(const cli::Command& c) {
  std::string address = required(c, "address", "--address is required");
  checkHostAddress(address);
  return address;
}

// A hub table: its rows, and the primaries that serve nobody, in list order.
struct hubRows {
  std::vector<output::Row> rows;
  std::vector<std::string> servingNobody;
};

hubRows adminHubRows(const base::Json& answer) {
  hubRows out;
  for (const base::Json& element : listOf(answer, "hubs")) {
    const base::Json hub = asMap(element);
    std::string build = displayText(hub, "hub_version");
    if (!build.empty()) {
      if (!displayText(hub, "hardware_ack").empty()) build += " (hw accepted)";
    } else {
      build = displayText(hub, "onboard_state");
    }

    auto healthOK = hub.find("last_health_ok");
    std::string health = healthOK == hub.end() || !healthOK->is_boolean() ? "unknown"
                         : healthOK->get<bool>()                          ? "ok"
                                                                          : "FAIL";
    if (base::JsonFlag(hub, "pass_failing")) health += ", replication STALLED";
    auto retiring = hub.find("retiring");
    if (retiring != hub.end() && retiring->is_object() && !retiring->empty()) {
      health = "being retired: " + displayText(*retiring, "step");
    }

    std::string serving = "-";
    if (isPrimary(hub) && isNumber(hub, "wg_peers")) {
      serving = base::Sprintf("%d/%d", base::JsonInt(hub, "wg_peers_recent"), base::JsonInt(hub, "wg_peers"));
      if (base::JsonFlag(hub, "serving_nobody")) {
        serving += " NOBODY";
        out.servingNobody.push_back(displayText(hub, "name"));
      }
    }

    std::string freeSpace;
    if (isNumber(hub, "disk_free_kb")) {
      freeSpace = output::Bytes(hub.at("disk_free_kb").get<double>() * 1024);
    }

    out.rows.push_back({displayText(hub, "id"), displayText(hub, "name"),
                        displayText(hub, "address"), displayText(hub, "role"), build, health,
                        serving, displayText(hub, "enabled"), displayText(hub, "lag_s"),
                        freeSpace});
  }
  return out;
}

// A replication table: its rows, and the failing passes as {hub name, detail}, in list order.
struct replRows {
  std::vector<output::Row> rows;
  std::vector<std::pair<std::string, std::string>> failing;
};

replRows replicationRows(const base::Json& answer) {
  replRows out;
  for (const base::Json& element : listOf(answer, "hubs")) {
    const base::Json hub = asMap(element);
    const std::string name = displayText(hub, "name");
    if (isPrimary(hub)) {
      out.rows.push_back({name, "primary", "-", "-", "-", "-", "-", "-", "-"});
      continue;
    }
    auto ifNumber = [&hub](std::string_view key, const std::function<std::string()>& text) {
      return isNumber(hub, key) ? text() : std::string();
    };
    std::string lastPass;
    if (base::JsonFlag(hub, "pass_failing")) {
      const std::string detail = displayText(hub, "last_pass_detail");
      lastPass = "FAILED: " + detail;
      out.failing.emplace_back(name, detail);
    } else {
      lastPass = displayText(hub, "last_pass_result");
      if (lastPass.empty()) lastPass = "unknown";
      if (lastPass == "accepted") {
        lastPass =
            "accepted; a pass is running (lag counts from the last completed pass until it "
            "reports)";
      }
    }
    out.rows.push_back({
        name,
        displayText(hub, "role"),
        isNumber(hub, "lag_s") ? base::Sprintf("%d", base::JsonInt(hub, "lag_s")) : "never",
        base::JsonFlag(hub, "lag_is_true") ? "yes" : "no",
        ifNumber("pending_bytes", [&] { return output::Bytes(hub.at("pending_bytes")); }),
        ifNumber("speed_bps", [&] { return output::Bytes(hub.at("speed_bps")) + "/s"; }),
        ifNumber("eta_s", [&] { return base::Sprintf("%ds", base::JsonInt(hub, "eta_s")); }),
        ifNumber("repl_pct", [&] { return base::Sprintf("%d%%", base::JsonInt(hub, "repl_pct")); }),
        lastPass,
    });
  }
  return out;
}

void runList(app& a) {
  adminClient client(a);
  const base::Json answer = client.Get(kHubs);
  const hubRows table = adminHubRows(answer);
  printList(
      a,
      {"id", "name", "address", "role", "build", "health", "serving", "enabled", "lag s", "free"},
      table.rows, answer, "no hubs; start with `velx admin hubs bootstrap --address <host>`");
  const output::Printer& p = printerOf(a);
  if (p.Format != output::kTable) return;
  for (const std::string& name : table.servingNobody) {
    p.Notice(
        "%s is primary and no peer has shaken hands in 3 minutes: appliances cannot reach "
        "it -- check inbound UDP 51820 into that host",
        name);
  }
}

void runReplication(app& a) {
  adminClient client(a);
  const base::Json answer = client.Get(hubsPath("/replication"));
  const replRows table = replicationRows(answer);
  printList(a,
            {"name", "role", "lag s", "measured", "pending", "speed", "eta", "data", "last pass"},
            table.rows, answer);
  const output::Printer& p = printerOf(a);
  if (p.Format != output::kTable) return;
  for (const auto& [name, detail] : table.failing) {
    p.Notice("%s", base::EscapeControls(name + ": " + detail));
    if (base::Contains(detail, "delete guard")) {
      p.Notice("  if the primary really shrank: velx admin hubs accept-deletions %s", word(name));
    }
  }
}

// The fingerprint the control plane reads at address and port.
std::string scannedFingerprint(const adminClient& client, const std::string& address,
                               std::int64_t port) {
  const base::Json answer = client.Post(hubsPath("/scan"), {{"address", address}, {"port", port}});
  return displayText(answer, "fingerprint");
}

void runScan(app& a, const cli::Command& c) {
  adminClient client(a);
  const std::string address = requiredAddress(c);
  const base::Json answer =
      client.Post(hubsPath("/scan"), {{"address", address}, {"port", c.GetInt("port")}});
  printRecord(a, answer, {"fingerprint"});
}

void runAdd(app& a, const cli::Command& c) {
  adminClient client(a);
  const std::string name = c.GetString("name");
  const std::string address = c.GetString("address");
  if (name.empty() || address.empty()) {
    throw exitError(2, "--name and --address are required");
  }
  checkHostAddress(address);
  const std::int64_t port = c.GetInt("port");
  std::string fingerprint = c.GetString("fingerprint");
  if (fingerprint.empty()) {
    // The control plane reads the key; the operator's yes pins it.
    fingerprint = scannedFingerprint(client, address, port);
    a.confirm(base::Sprintf("Trust %s with SSH key %s?", address, fingerprint));
  }
  const base::Json answer = client.Post(
      kHubs, {{"name", name}, {"address", address}, {"port", port}, {"fingerprint", fingerprint}});
  const std::string id = displayText(answer, "id");
  if (displayText(answer, "role") == "primary") {
    printDone(a, answer,
              "added hub %s (id %s) as the primary. If %s is not built yet: `velx admin hubs "
              "bootstrap --address %s`; if it is: `velx admin hubs poll %s`",
              name, id, word(address), word(address), word(name));
    return;
  }
  printDone(a, answer,
            "added hub %s (id %s). If %s has not run the block from `velx admin hubs onboard-key "
            "--address %s` yet, do that first (the primary cannot log in without it). Then: `velx "
            "admin hubs build %s`",
            name, id, address, word(address), word(name));
}

void runPreflight(app& a, const cli::Command& c) {
  adminClient client(a);
  const std::string address = required(c, "address", "--address is required");
  textResult(a, client.Post(hubsPath("/preflight"),
                            {{"address", address}, {"rebuild", c.GetBool("rebuild")}}));
}

void runOnboardKey(app& a, const cli::Command& c) {
  adminClient client(a);
  std::string address = c.GetString("address");
  if (!address.empty()) checkHostAddress(address);
  const base::Json answer = client.Get(hubsPath("/onboard-key"));
  const output::Printer& p = printerOf(a);
  if (p.Format != output::kTable) {
    p.PrintJSON(answer);
    return;
  }
  const std::string pubkey = displayText(answer, "pubkey");
  const std::string prep = displayText(answer, "prep_command");
  if (c.GetBool("key-only")) {
    printBlock(a, pubkey + "\n");
    return;
  }
  if (prep.empty()) {
    printBlock(a, pubkey + "\n");
    p.Notice(
        "the control plane returned no paste block (API older than CLI 1.0.17); authorise "
        "this key on the new machine as vorlane and give vorlane passwordless sudo");
    return;
  }
  if (address.empty()) address = "<address>";
  printBlock(a, base::Sprintf("# 1. On %s (the NEW machine), as %s, paste this as one block:\n"
                              "%s\n\n",
                              address, kMgmtUser, prep) +
                    base::Sprintf(
                        edition::CommandText(
                            "# 2. DNS for %s must point at it and UDP 51820 must reach it. Then, "
                            "from here:\n"
                            "velx admin hubs add --name %s --address %s   # pins its host key "
                            "(confirm the fingerprint)\n"
                            "velx admin hubs preflight --address %s            # --rebuild if it "
                            "ran Velx before\n"
                            "velx admin hubs build %s                          # the primary "
                            "installs it; build-status follows\n"),
                        address, "<name>", address, address, "<name>"));
}

void runBuild(app& a, const cli::Command& c, const std::string& hub) {
  adminClient client(a);
  const std::int64_t id = resolveHub(client, hub);
  const base::Json answer =
      client.Post(idPath(kHubs, id, "/build"),
                  {{"rebuild", c.GetBool("rebuild")}, {"force", c.GetBool("force")}});
  printDone(a, answer,
            "build of %s started from the primary; follow with `velx admin hubs build-status %s`",
            hub, word(hub));
}

const std::vector<std::string> kBuildKeys = {"state", "step", "total", "phase"};

void runBuildStatus(app& a, const std::string& hub) {
  adminClient client(a);
  const base::Json answer = client.Get(idPath(kHubs, resolveHub(client, hub), "/build"));
  printRecord(a, answer, kBuildKeys);
  const base::Json record = asMap(answer);
  const base::Json seed = asMap(record.value("seed", base::Json()));
  if (base::JsonFlag(seed, "running")) printBlock(a, "seed: " + displayText(seed, "text") + "\n");

  const output::Printer& p = printerOf(a);
  const std::string state = displayText(record, "state");
  if (state == "ok") {
    p.Notice("built and enabled; `velx admin hubs list` shows its lag");
  } else if (state == "none") {
    p.Notice("no build known for %s; `velx admin hubs build %s` starts one", hub, word(hub));
  } else if (state == "failed" &&
             base::HasPrefix(displayText(record, "phase"), "failed: verify:")) {
    p.Notice(
        "the build is NOT done: %s could not take over as built. The checks that failed are "
        "in the phase above. Fix them on the machine, then `velx admin hubs build %s "
        "--rebuild`",
        hub, word(hub));
  } else if (state == "failed") {
    p.Notice(
        "the log above says why. Cannot log in: run the block from `velx admin hubs "
        "onboard-key` on the machine; already runs a hub: `velx admin hubs build %s "
        "--rebuild`; then build again",
        word(hub));
  } else if (state == "running") {
    p.Notice("still building; run this again");
  }
}

void runSetAddress(app& a, const cli::Command& c, const std::string& hub,
                   const std::string& address) {
  adminClient client(a);
  checkHostAddress(address);
  const std::int64_t id = resolveHub(client, hub);
  std::string fingerprint = c.GetString("fingerprint");
  if (fingerprint.empty()) {
    // The hub list carries no port, so the new address is scanned on the SSH default.
    fingerprint = scannedFingerprint(client, address, 22);
    a.confirm(base::Sprintf("Move %s to %s, whose SSH key is %s?", hub, address, fingerprint));
  }
  const base::Json answer = client.Post(idPath(kHubs, id, "/address"),
                                        {{"address", address}, {"fingerprint", fingerprint}});
  printDone(a, answer, "%s moved to %s and re-pinned", hub, address);
}

// The sentence that says whether a finished bootstrap registered its hub.
std::string registeredNote(const base::Json& build, const std::string& address) {
  const base::Json hub = asMap(asMap(build).value("hub", base::Json()));
  const std::string name = displayText(hub, "name");
  if (!name.empty()) {
    return base::Sprintf(edition::CommandText("Registered as the %s `%s` (id %s) -- nothing to "
                                              "add: `velx admin hubs list`, `velx admin hubs poll "
                                              "%s`."),
                         base::EscapeControls(displayText(hub, "role")), base::EscapeControls(name),
                         base::EscapeControls(displayText(hub, "id")), word(name));
  }
  return base::Sprintf(
      edition::CommandText("Not registered: a primary is already registered, and a bootstrap "
                           "builds a FIRST hub. A further hub is built from the primary instead: "
                           "`velx admin hubs add --name <name> --address %s` then `velx admin "
                           "hubs build <name>`."),
      word(address));
}

void runBootstrapStart(app& a, const adminClient& client, const cli::Command& c,
                       const std::string& address) {
  const base::Json answer = client.Post(
      hubsPath("/bootstrap"),
      {{"address", address}, {"rebuild", c.GetBool("rebuild")}, {"name", c.GetString("name")}});
  std::string name = base::EscapeControls(displayText(answer, "name"));
  if (name.empty()) name = "<name>";
  printDone(a, answer,
            "bootstrap build started on %s; when it finishes the hub registers itself as the "
            "primary, %s. Follow with `velx admin hubs bootstrap-status --address %s`",
            address, name, address);
}

void runBootstrap(app& a, const cli::Command& c) {
  adminClient client(a);
  const std::string address = requiredAddress(c);
  if (c.GetBool("start")) {
    runBootstrapStart(a, client, c, address);
    return;
  }
  const base::Json answer =
      client.Get(hubsPath("/bootstrap"),
                 queryOf({{"address", address}, {"rebuild", c.GetBool("rebuild") ? "true" : ""}}));
  const output::Printer& p = printerOf(a);
  if (p.Format != output::kTable) {
    p.PrintJSON(answer);
    return;
  }
  const base::Json record = asMap(answer);
  auto resolves = record.find("resolves");
  if (resolves != record.end() && resolves->is_boolean() && !resolves->get<bool>()) {
    throw exitError(2, base::Sprintf("%s does not resolve -- check the spelling; a key minted for "
                                     "the wrong name is one the build cannot use",
                                     address));
  }
  const base::Json build = asMap(record.value("build", base::Json()));
  const std::string state = displayText(build, "state");
  const std::string prep = displayText(record, "prep_command");
  if (prep.empty()) {
    if (state != "ok") {
      throw exitError(1, base::Sprintf("the control plane returned no provisioning key for %s -- "
                                       "an API older than CLI 1.0.15? use the dashboard's "
                                       "first-hub page",
                                       address));
    }
    p.Notice(
        "%s is built; its provisioning key was revoked there and deleted here. %s To "
        "reinstall it from scratch: `velx admin hubs bootstrap --address %s --rebuild`",
        address, registeredNote(build, address), address);
    return;
  }
  std::string block =
      base::Sprintf("# 1. On %s, as %s, paste this as one block:\n%s\n\n", address, kMgmtUser,
                    prep) +
      base::Sprintf(edition::CommandText(
                        "# 2. Then, from here (the control plane logs in with that key, installs "
                        "the hub, revokes the key\n"
                        "#    and registers the hub as the primary under the name you give):\n"
                        "velx admin hubs bootstrap --address %s --start --name <name>\n"
                        "velx admin hubs bootstrap-status --address %s\n\n"),
                    address, address) +
      edition::CommandText(
          "# 3. When the status is ok the hub is registered as the primary -- nothing to add:\n"
          "velx admin hubs list\n");
  const std::string byHand = displayText(record, "command");
  if (!byHand.empty()) {
    block += base::Sprintf(
        "\n# By hand instead of 2, from a checkout of the repo on your own "
        "machine (your key on %s):\n%s\n",
        address, byHand);
  }
  printBlock(a, block);
  if (state == "running" || state == "failed") {
    p.Notice("a build for %s is %s: `velx admin hubs bootstrap-status --address %s`", address,
             state, address);
  }
}

void runBootstrapStatus(app& a, const cli::Command& c) {
  adminClient client(a);
  const std::string address = requiredAddress(c);
  const base::Json answer = client.Get(hubsPath("/bootstrap/") + seg(address));
  printRecord(a, answer, kBuildKeys);
  const output::Printer& p = printerOf(a);
  const std::string state = displayText(answer, "state");
  if (state == "none") {
    p.Notice("no build known for %s; start with `velx admin hubs bootstrap --address %s`", address,
             address);
  } else if (state == "failed") {
    p.Notice(
        "the log above says why; fix it and run `velx admin hubs bootstrap --address %s "
        "--start` again (the key stays until the build succeeds), or `bootstrap-forget` to "
        "start over",
        address);
  } else if (state == "ok") {
    p.Notice("built. %s", registeredNote(answer, address));
  }
}

void runBootstrapForget(app& a, const cli::Command& c) {
  adminClient client(a);
  const std::string address = requiredAddress(c);
  const base::Json answer = client.Delete(hubsPath("/bootstrap/") + seg(address));
  printDone(a, answer, "forgot bootstrap of %s", address);
}

// One member of the family of per-hub actions: POST /v1/admin/hubs/{id}/{action}.
struct hubAction {
  std::string use;
  std::string shortHelp;
  std::string example;
  std::string action;
  // One %s: the hub argument as typed.
  std::string done;
  // Runs before the client is made: the member's question, after its own required flags.
  std::function<void(const cli::Command&, const std::string& hub)> ask = {};
  // The body; JSON null when unset.
  std::function<base::Json(const cli::Command&)> body = {};
};

void runHubAction(app& a, const hubAction& m, const cli::Command& c, const std::string& hub) {
  if (m.ask) m.ask(c, hub);
  adminClient client(a);
  const std::int64_t id = resolveHub(client, hub);
  const base::Json answer = client.Post(idPath(kHubs, id, "/" + m.action),
                                        m.body ? m.body(c) : base::Json(nullptr));
  if (answer.is_object()) {
    auto output = answer.find("output");
    if (output != answer.end() && !output->is_null()) {
      textResult(a, answer);
      return;
    }
  }
  const std::string detail = displayText(answer, "detail");
  if (m.action == "poll" && !detail.empty()) {
    printDone(a, answer, "polled %s: %s", hub, detail);
    return;
  }
  printDone(a, answer, m.done, hub);
}

std::unique_ptr<cli::Command> postHubAction(app& a, hubAction m) {
  std::string use = m.use, shortHelp = m.shortHelp, example = m.example;
  return leafCommand(std::move(use), std::move(shortHelp), std::move(example), cli::ExactArgs(1),
                     [&a, m = std::move(m)](cli::Command& c, const cli::Args& args) {
                       runHubAction(a, m, c, args[0]);
                     });
}

// A question asked before anything else; the hub argument fills its one %s.
std::function<void(const cli::Command&, const std::string&)> asking(app& a, std::string question) {
  return [&a, question = std::move(question)](const cli::Command&, const std::string& hub) {
    a.confirm(base::Sprintf(question, hub));
  };
}

void runRemove(app& a, const cli::Command& c, const std::string& hub) {
  adminClient client(a);
  const listedItem found = findHub(client, hub);
  // The question names the hub that was matched, so an argument that is one hub's name and
  // another's id ("12") shows which of them goes.
  std::vector<std::string> facts{base::Sprintf("id %d", found.id)};
  for (std::string_view key : {"name", "address"}) {
    const std::string value = displayText(found.item, key);
    if (!value.empty() && value != hub) facts.push_back(base::EscapeControls(value));
  }
  a.confirm(base::Sprintf("Remove hub %s (%s)?", hub, base::Join(facts, ", ")));
  const base::Json answer = client.Do(
      "DELETE", idPath(kHubs, found.id),
      queryOf({{"force", c.GetBool("force") ? "1" : ""}, {"wipe", c.GetBool("wipe") ? "1" : ""}}));
  const output::Printer& p = printerOf(a);
  if (p.Format != output::kTable) {
    p.PrintJSON(answer);
    return;
  }
  std::string steps;
  for (const std::string& step : listTexts(answer, "steps")) steps += step + "\n";
  printBlock(a, steps);
}

// A leaf whose positional arguments, if any, are ignored.
std::unique_ptr<cli::Command> leaf(std::string use, std::string shortHelp, std::string example,
                                   std::function<void(const cli::Command&)> run) {
  return leafCommand(std::move(use), std::move(shortHelp), std::move(example), cli::ArbitraryArgs(),
                     [run = std::move(run)](cli::Command& c, const cli::Args&) { run(c); });
}

}  // namespace

listedItem findHub(const apiClient& client, std::string_view text) {
  const base::Json hubs = listOf(client.Get(kHubs), "hubs");
  std::vector<std::string> known;
  for (const base::Json& hub : hubs) {
    // An entry without a name names nothing the operator could type.
    if (std::string name = displayText(hub, "name"); !name.empty()) {
      known.push_back(base::EscapeControls(name));
    }
  }
  const lookup fleet{
      "hub",
      [text](const base::Json& hub) {
        return displayText(hub, "name") == text || displayText(hub, "address") == text ||
                       displayText(hub, "id") == text
                   ? matchKind::kExact
                   : matchKind::kNone;
      },
      [](const base::Json& hub) { return displayText(hub, "name"); },
      base::Sprintf("no hub %q (known: %s)", text, base::Join(known, ", "))};
  return findListed(hubs, text, fleet);
}

std::int64_t resolveHub(const apiClient& client, std::string_view text) {
  return findHub(client, text).id;
}

std::unique_ptr<cli::Command> newAdminHubsCmd(app& a) {
  auto group =
      std::make_unique<cli::Command>("hubs", "Add, build, promote, demote and remove hubs");
  group->aliases = {"hub"};
  group->long_help =
      "A hub is a Debian host running the storage tier. The first hub is built\n"
      "with \"bootstrap\"; further hubs are added (\"add\" after \"scan\") and built\n"
      "from the primary (\"build\"). One hub is primary; \"promote\" makes another\n"
      "one primary, \"demote\" turns an old primary into a replica.";

  group->AddCommand(leaf("list", "List hubs with role and health",
                         "  velx admin hubs list\n  velx admin hubs list -o json",
                         [&a](const cli::Command&) { runList(a); }));

  auto replication =
      leaf("replication", "Show replication lag between the primary and each replica",
           "  velx admin hubs replication", [&a](const cli::Command&) { runReplication(a); });
  replication->long_help =
      "One row per hub. \"lag s\" is what a promotion would lose right now;\n"
      "\"last pass\" is the verdict of the replica's most recent data pass. A pass\n"
      "the hub REFUSED (its delete guard: the primary shrank by more than a\n"
      "quarter) leaves the lag growing until an operator accepts it:\n"
      "\"velx admin hubs accept-deletions <hub>\".";
  group->AddCommand(std::move(replication));

  auto scan = leaf("scan", "Fetch a host's SSH key fingerprint before adding it",
                   "  velx admin hubs scan --address hub-e.example.com",
                   [&a](const cli::Command& c) { runScan(a, c); });
  scan->Flags().String("address", cli::kNoShorthand, "", "hostname or IP (required)");
  scan->Flags().Int("port", cli::kNoShorthand, 22, "SSH port");
  group->AddCommand(std::move(scan));

  auto add = leaf("add", "Register a hub host (scan first; the fingerprint must match)",
                  "  velx admin hubs add --name hub-e --address hub-e.example.com "
                  "--fingerprint SHA256:...\n"
                  "  # or let the CLI scan and confirm in one go:\n"
                  "  velx admin hubs add --name hub-e --address hub-e.example.com",
                  [&a](const cli::Command& c) { runAdd(a, c); });
  add->Flags().String("name", cli::kNoShorthand, "", "short name, e.g. hub-e (required)");
  add->Flags().String("address", cli::kNoShorthand, "", "hostname or IP (required)");
  add->Flags().Int("port", cli::kNoShorthand, 22, "SSH port");
  add->Flags().String("fingerprint", cli::kNoShorthand, "",
                      "expected SSH host key fingerprint (from scan)");
  group->AddCommand(std::move(add));

  auto preflight = leaf("preflight", "Check a host before building it (network, packages, ports)",
                        "  velx admin hubs preflight --address hub-e.example.com",
                        [&a](const cli::Command& c) { runPreflight(a, c); });
  preflight->Flags().String("address", cli::kNoShorthand, "", "hostname or IP (required)");
  preflight->Flags().Bool("rebuild", cli::kNoShorthand, false, "preflight for a rebuild");
  group->AddCommand(std::move(preflight));

  auto onboardKey =
      leaf("onboard-key", "Print the block a new hub must run before it can be built",
           "  velx admin hubs onboard-key                                # the block to paste on "
           "the new machine\n"
           "  velx admin hubs onboard-key --address hub-e.example.com    # same, with the next "
           "steps filled in\n"
           "  velx admin hubs onboard-key --key-only",
           [&a](const cli::Command& c) { runOnboardKey(a, c); });
  onboardKey->long_help =
      "A hub after the first is built by the serving primary, over ssh, with its\n"
      "own onboarding key. The new machine has to authorise that key first:\n"
      "this prints the block to paste there as the management user (sudo, the\n"
      "primary's onboarding key, this control plane's management key, ssh\n"
      "keys-only: root and password login off), then the commands that follow. --key-only prints "
      "the bare\n"
      "onboarding key. The key changes after a failover; this reads it live\n"
      "from whichever hub is serving.";
  onboardKey->Flags().String("address", cli::kNoShorthand, "",
                             "the new machine, to fill the next steps in");
  onboardKey->Flags().Bool("key-only", cli::kNoShorthand, false,
                           "print only the onboarding public key");
  group->AddCommand(std::move(onboardKey));

  auto build = leafCommand(
      "build <hub>", "Build (or rebuild) a hub from the primary",
      "  velx admin hubs build hub-e\n"
      "  velx admin hubs build hub-e --rebuild   # the machine ran Velx "
      "before\n"
      "  velx admin hubs build hub-e --force     # skip the preflight",
      cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) { runBuild(a, c, args[0]); });
  build->long_help =
      "The primary preflights the machine (can it log in with its onboarding\n"
      "key, sudo, DNS, UDP 51820, disk) and refuses to start on a FAIL, naming\n"
      "it: a machine that has not run the block from \"onboard-key\" is the usual\n"
      "one. Then it installs the hub, detached; \"build-status\" follows it.";
  build->Flags().Bool("rebuild", cli::kNoShorthand, false, "rebuild a hub that was built before");
  build->Flags().Bool("force", cli::kNoShorthand, false, "skip the primary's preflight");
  group->AddCommand(std::move(build));

  group->AddCommand(
      leafCommand("build-status <hub>", "Show a running or finished build",
                  "  velx admin hubs build-status hub-e", cli::ExactArgs(1),
                  [&a](cli::Command&, const cli::Args& args) { runBuildStatus(a, args[0]); }));

  auto promote = postHubAction(
      a, {"promote <hub>", "Make a replica the primary (planned failover or DR)",
          "  velx admin hubs promote hub-d\n"
          "  velx admin hubs promote hub-d --accept-lag 120   # DR: accept up to 120 s of lost "
          "writes",
          "promote", "promotion of %s started; follow with `velx admin hubs promote-status`",
          asking(a, "Promote %s to primary? Every appliance repoints to it."),
          [](const cli::Command& c) {
            const std::int64_t lag = c.GetInt("accept-lag");
            return lag >= 0 ? base::Json{{"accept_lag_s", lag}} : base::Json::object();
          }});
  promote->Flags().Int("accept-lag", cli::kNoShorthand, -1,
                       "accept a replica this many seconds behind (disaster recovery; 0 = none; "
                       "default: the API's 300)");
  group->AddCommand(std::move(promote));

  group->AddCommand(leaf("promote-status", "Show the promotion in progress (or the last one)",
                         "  velx admin hubs promote-status", [&a](const cli::Command&) {
                           adminClient client(a);
                           printRecord(a, client.Get(hubsPath("/promote-status")));
                         }));

  auto demote = postHubAction(
      a, {"demote <hub>", "Turn a former primary into a replica of --peer",
          "  velx admin hubs demote hub-a --peer hub-d.example.com", "demote", "demoted %s",
          [&a](const cli::Command& c, const std::string& hub) {
            const std::string peer = required(c, "peer", "--peer is required");
            a.confirm(base::Sprintf("Demote %s to a replica of %s?", hub, peer));
          },
          [](const cli::Command& c) {
            return base::Json{{"peer_host", c.GetString("peer")}};
          }});
  demote->Flags().String("peer", cli::kNoShorthand, "", "the current primary's host (required)");
  group->AddCommand(std::move(demote));

  auto acceptDeletions = postHubAction(
      a, {"accept-deletions <hub>",
          "Let a replica's next data pass mirror a primary that shrank (one pass)",
          "  velx admin hubs accept-deletions hub-a --yes", "accept-deletions",
          "accepted deletions on %s",
          asking(a, "Let %s's next data pass delete whatever the primary no longer has?")});
  acceptDeletions->long_help =
      "A replica refuses a data pass that would delete more than a quarter of\n"
      "what it holds -- a wiped primary must not be mirrored within minutes.\n"
      "When the primary really did shrink (a purge, big volumes deleted, an\n"
      "account reset) every pass since is refused and \"replication\" shows the\n"
      "pass FAILED with the delete guard's count. This accepts it for ONE pass:\n"
      "the replica mirrors the primary's deletions now, and the guard is back\n"
      "for the pass after. Nothing is deleted on the primary.";
  group->AddCommand(std::move(acceptDeletions));

  group->AddCommand(postHubAction(a, {"poll <hub>", "Poll a hub's health now",
                                      "  velx admin hubs poll hub-a", "poll", "polled %s"}));
  group->AddCommand(postHubAction(a, {"rescan <hub>", "Re-read a hub's SSH host key",
                                      "  velx admin hubs rescan hub-a", "rescan", "rescanned %s"}));
  group->AddCommand(
      postHubAction(a, {"onboard-revoke <hub>", "Revoke a hub's onboarding key on the primary",
                        "  velx admin hubs onboard-revoke hub-e", "onboard-revoke",
                        "revoked onboarding key for %s"}));

  auto enable =
      postHubAction(a, {"enable <hub>",
                        "Enable or disable a hub for placement",
                        "  velx admin hubs enable hub-e\n  velx admin hubs enable hub-e --off",
                        "enable",
                        "updated %s",
                        {},
                        [](const cli::Command& c) {
                          return base::Json{{"enabled", !c.GetBool("off")}};
                        }});
  enable->Flags().Bool("off", cli::kNoShorthand, false, "disable instead of enable");
  group->AddCommand(std::move(enable));

  auto setAddress = leafCommand(
      "set-address <hub> <address>",
      "Move a hub to a new address (scan first; the fingerprint must match)",
      "  velx admin hubs set-address hub-e 203.0.113.25                          # scan, confirm, "
      "move\n"
      "  velx admin hubs set-address hub-e 203.0.113.25 --fingerprint SHA256:... # from an earlier "
      "scan",
      cli::ExactArgs(2),
      [&a](cli::Command& c, const cli::Args& args) { runSetAddress(a, c, args[0], args[1]); });
  setAddress->Flags().String("fingerprint", cli::kNoShorthand, "",
                             "expected SSH host key fingerprint at the new address (from scan)");
  group->AddCommand(std::move(setAddress));

  auto remove = leafCommand("remove <hub>", "Decommission a hub",
                            "  velx admin hubs remove hub-e --yes\n"
                            "  velx admin hubs remove hub-e --force --wipe",
                            cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) {
                              runRemove(a, c, args[0]);
                            });
  remove->Flags().Bool("force", cli::kNoShorthand, false,
                       "remove even if the hub cannot be reached");
  remove->Flags().Bool("wipe", cli::kNoShorthand, false, "also wipe the hub's data");
  group->AddCommand(std::move(remove));

  auto bootstrap = leaf(
      "bootstrap", "Build the very first hub (no primary exists yet)",
      "  velx admin hubs bootstrap --address hub-a.example.com                         # 1. print "
      "what to paste on the machine\n"
      "  velx admin hubs bootstrap --address hub-a.example.com --start --name hub-a    # 2. build "
      "it from here\n"
      "  velx admin hubs bootstrap-status --address hub-a.example.com                  # 3. "
      "follow; ok = registered as the primary",
      [&a](const cli::Command& c) { runBootstrap(a, c); });
  bootstrap->long_help =
      "Three steps. Without flags: prints the block to paste on the future hub\n"
      "as the management user (passwordless sudo, this control plane's\n"
      "provisioning key for that one machine, ssh keys-only: root and password\n"
      "login off) -- the key is\n"
      "minted for the address you name, so check the spelling first. Then\n"
      "--start: the control plane logs in with that key, installs the hub and\n"
      "revokes the key. \"bootstrap-status\" follows the build; when it reports\n"
      "ok the machine has registered itself as the primary, under --name (the\n"
      "address's first label without it). Nothing to \"add\". Bare machine only:\n"
      "the build removes any previous Velx installation on it. --rebuild mints\n"
      "a fresh key for a machine already built here.";
  bootstrap->Flags().String("address", cli::kNoShorthand, "",
                            "the future hub's hostname or IP (required)");
  bootstrap->Flags().Bool("start", cli::kNoShorthand, false,
                          "start the build (after the block was pasted on the machine)");
  bootstrap->Flags().String("name", cli::kNoShorthand, "",
                            "with --start: the name the hub is registered under when the build "
                            "finishes (default: the address's first label)");
  bootstrap->Flags().Bool("rebuild", cli::kNoShorthand, false,
                          "a machine already built here: mint a fresh provisioning key, and with "
                          "--start reinstall it from scratch");
  group->AddCommand(std::move(bootstrap));

  auto bootstrapStatus = leaf("bootstrap-status", "Show a bootstrap build's progress", "",
                              [&a](const cli::Command& c) { runBootstrapStatus(a, c); });
  bootstrapStatus->Flags().String("address", cli::kNoShorthand, "",
                                  "the host being bootstrapped (required)");
  group->AddCommand(std::move(bootstrapStatus));

  auto bootstrapForget = leaf("bootstrap-forget", "Forget a failed bootstrap so it can be retried",
                              "", [&a](const cli::Command& c) { runBootstrapForget(a, c); });
  bootstrapForget->Flags().String("address", cli::kNoShorthand, "", "the host (required)");
  group->AddCommand(std::move(bootstrapForget));
  return group;
}

}  // namespace velx::cmd
