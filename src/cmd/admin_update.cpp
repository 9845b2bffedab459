// `admin update`: the release bundles of a self-hosted installation. One bundle is staged on
// the control plane (uploaded from here or fetched by the control plane), checked, its clients
// published, then the hubs and the control plane upgraded; the kept previous bundle can be
// staged again as a rollback. The control plane verifies and applies; each command is one
// request and its answer.
#include "cmd/admin.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <system_error>
#include <vector>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"

namespace velx::cmd {
namespace {

// The bare path serves two commands, GET for status and DELETE for discard. The other commands
// append their suffix through under().
constexpr std::string_view kUpdates = "/v1/admin/updates";

// Both views are copied into strings first because two string_views can't be joined with +.
// under("/fetch") gives "/v1/admin/updates/fetch".
std::string under(std::string_view suffix) { return std::string(kUpdates) + std::string(suffix); }

// The test for "this part of the answer is there": null, an array, a scalar and {} all count as
// absent, so callers need no separate check for a missing key.
bool nonEmptyObject(const base::Json& value) { return value.is_object() && !value.empty(); }

// A missing key gives null instead of an exception, and asMap comes first because value() throws
// on anything that isn't an object. Lookups can therefore be chained, as runStatus does with
// answer, "staged" and "components", and tested once at the end with nonEmptyObject.
base::Json member(const base::Json& object, std::string_view key) {
  return asMap(object).value(key, base::Json());
}

// The components a bundle carries, in their fixed order; one counts only with at least one key.
std::vector<std::string> bundleComponents(const base::Json& components, bool withVersions) {
  // For {"control": {"version": "1.1.0"}, "hub": {}, "pool": {"count": 42}} the result is "control
  // 1.1.0" and "pool of 42 dependency packages" with versions, or "control" and "pool" without.
  // The empty hub is dropped in both cases.
  std::vector<std::string> present;
  // This list decides both the order and what can be shown at all: a component the control plane
  // reports under a name that isn't here is left out of the text, so a new kind of component has
  // to be added here.
  for (std::string_view name : {"control", "hub", "cli", "desktop", "images", "pool"}) {
    const base::Json component = member(components, name);
    if (!nonEmptyObject(component)) continue;
    if (!withVersions) {
      present.emplace_back(name);
    } else if (name == "pool") {
      present.push_back("pool of " + displayText(component, "count") + " dependency packages");
    } else {
      present.push_back(std::string(name) + " " + displayText(component, "version"));
    }
  }
  return present;
}

// One GET supplies the whole picture. The rows are built from it for people, while the unmodified
// answer goes to PrintKV next to them, so a field that gets no row here is still in what the
// printer receives.
void runStatus(app& a) {
  adminClient client(a);
  const base::Json answer = client.Get(kUpdates);
  const base::Json current = member(answer, "current");
  std::vector<output::Pair> rows = {{"control plane", displayText(current, "control")}};
  for (const base::Json& element : listOf(current, "hubs")) {
    const base::Json hub = asMap(element);
    rows.emplace_back("hub " + displayText(hub, "name") + " (" + displayText(hub, "role") + ")",
                      displayText(hub, "version"));
  }
  rows.emplace_back("clients under /dl", displayText(current, "clients"));
  // This row and the next appear only when the control plane reports the object, whereas the
  // staged row is printed in any case, with "nothing" as its text when no bundle waits.
  if (const base::Json previous = member(current, "previous"); nonEmptyObject(previous)) {
    rows.emplace_back("kept for a rollback", displayText(previous, "version"));
  }
  if (const base::Json last = member(current, "control_upgrade"); nonEmptyObject(last)) {
    rows.emplace_back("last control upgrade",
                      displayText(last, "state") + " " + displayText(last, "version"));
  }
  std::string staged = "nothing";
  if (const base::Json bundle = member(answer, "staged"); nonEmptyObject(bundle)) {
    // Built in steps: version 1.1.0 with control and hub gives "1.1.0 (control 1.1.0, hub 1.1.0)",
    // and a bundle staged by rollback gets ", the ROLLBACK of 1.2.0" appended when rollback_of is
    // 1.2.0.
    staged = displayText(bundle, "version") + " (" +
             base::Join(bundleComponents(member(bundle, "components"), true), ", ") + ")";
    if (std::string of = displayText(bundle, "rollback_of"); !of.empty()) {
      staged += ", the ROLLBACK of " + of;
    }
  }
  rows.emplace_back("staged", staged);
  printerOf(a).PrintKV(rows, answer);
}

// The order matters: open, check the type, take the size, and only then create the client and
// send. The buffer owns the descriptor, so each throw below closes it, and it must outlive the
// stream that reads through it until Upload has returned.
void runUpload(app& a, const std::string& path) {
  // The bundle is opened before anything else, so a wrong path is told even without a token.
  // Without waiting (a FIFO would wait for a writer in open), and only a regular file: a device
  // or a FIFO has no size to send as the body's length.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw base::FileError("open", path, errno);
  __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in | std::ios::binary);  // closes fd
  struct stat info {};
  // The open descriptor is examined rather than the path, so the type and size belong to the very
  // file that is sent even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) throw base::FileError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) {
    throw base::Errorf("%s is not a regular file: upload sends a release bundle file "
                       "(velx-selfhosted-VERSION.tar)",
                       path);
  }
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  std::istream file(&buffer);

  std::shared_ptr<velx::api::Client> client = a.api();
  // The stall setting is placed on the client before Upload starts. This is the one command here
  // that works on the api client directly instead of through adminClient.
  client->UploadStall = a.settings.uploadStall;
  const output::Printer& p = printerOf(a);
  // The notice appears only with table output and goes to the error stream, so standard output
  // carries nothing but the result, whatever the format.
  if (p.Format == output::kTable) {
    output::WriteChecked(*a.errOut, base::Sprintf("uploading %s (%s)...\n",
                                                  std::filesystem::path(path).filename().string(),
                                                  output::Bytes(static_cast<double>(size))));
  }
  const base::Json answer = client->Upload(under("/upload"), file, static_cast<std::int64_t>(size));
  printDone(a, answer,
            "bundle %s verified and staged (%s). Next: velx admin update publish-clients, "
            "upgrade-hubs, upgrade-control",
            displayText(answer, "version"),
            base::Join(bundleComponents(member(answer, "components"), false), ", "));
}

void runFetch(app& a, const cli::Args& args) {
  adminClient client(a);
  // Without an argument the body is {}, which leaves the choice of version to the control plane;
  // with 1.0.84 it is {"version": "1.0.84"}. The command accepts at most one argument, so args[0]
  // is the only one to look at.
  const base::Json body = args.empty() ? base::Json::object() : base::Json{{"version", args[0]}};
  // Printed before the request because Post returns only with the answer, and the terminal would
  // otherwise stay silent during a long download.
  if (printerOf(a).Format == output::kTable) {
    output::WriteChecked(*a.errOut,
                         "the control plane downloads the bundle (a few hundred MB)...\n");
  }
  const base::Json answer = client.Post(under("/fetch"), body);
  printDone(a, answer,
            "bundle %s fetched, verified and staged. Next: velx admin update publish-clients (and "
            "upgrade-hubs, upgrade-control when they are behind)",
            displayText(answer, "version"));
}

// Has two outcomes: the table of checks, and an exit status taken from the answer's own "ok"
// instead of being worked out from the rows. A script can rely on the status without parsing the
// table.
void runPreflight(app& a) {
  adminClient client(a);
  const base::Json answer = client.Get(under("/preflight"));
  std::vector<output::Row> rows;
  for (const base::Json& element : listOf(answer, "checks")) {
    const base::Json check = asMap(element);
    // The strictest result is the default, so a failed check with a missing or unfamiliar level
    // shows as BLOCKS. With ok false and level "warn" it becomes "note"; with ok true the level
    // isn't looked at.
    std::string result = "BLOCKS";
    if (base::JsonFlag(check, "ok")) {
      result = "ok";
    } else if (displayText(check, "level") == "warn") {
      result = "note";
    }
    rows.push_back({displayText(check, "name"), displayText(check, "target"), result,
                    displayText(check, "detail")});
  }
  printList(a, {"check", "where", "result", "detail"}, rows, answer);
  // Thrown after the list is printed, so the operator sees which checks failed before the message,
  // and the command ends with status 1.
  if (!base::JsonFlag(answer, "ok")) {
    throw exitError(1, base::Sprintf("something is in the way of %s; --force on upgrade-hubs / "
                                     "upgrade-control overrides",
                                     displayText(answer, "version")));
  }
}

// A body of the flags given: hub with --hub (when the command has it), force with --force.
base::Json upgradeBody(const cli::Command& c, bool hasHub, bool hasForce) {
  // The two booleans must match the flags newAdminUpdateCmd registers for the command:
  // upgrade-control has no --hub and repair has no --force, and a flag is read only when its
  // boolean is true. "--hub hub-b --force" gives {"hub": "hub-b", "force": true}; no flags give
  // {}, since an empty hub and a false force are left out.
  base::Json body = base::Json::object();
  if (hasHub) {
    if (std::string hub = c.GetString("hub"); !hub.empty()) body["hub"] = hub;
  }
  if (hasForce && c.GetBool("force")) body["force"] = true;
  return body;
}

void runUpgradeHubs(app& a, const cli::Command& c) {
  adminClient client(a);
  const base::Json answer = client.Post(under("/hubs"), upgradeBody(c, true, true));
  std::vector<output::Row> rows;
  for (const base::Json& hub : listOf(answer, "hubs")) {
    // The keys read from each hub are also the column headings below, so both lists have to change
    // together and in the same order.
    rows.push_back(cells(hub, {"hub", "role", "before", "after"}));
  }
  printList(a, {"hub", "role", "before", "after"}, rows, answer);
}

void runRepair(app& a, const cli::Command& c) {
  adminClient client(a);
  const base::Json answer = client.Post(under("/repair"), upgradeBody(c, true, false));
  // The answer comes in two shapes. With "started" the work goes on after the answer and the
  // control plane restarts, so there is no outcome to print and the user is sent to status.
  // Otherwise the repair is over and the answer names the target and its version.
  if (base::JsonFlag(answer, "started")) {
    printDone(a, answer,
              "the control plane's repair is running; it restarts in a moment. Check with: velx "
              "admin update status");
    return;
  }
  printDone(a, answer, "%s repaired: %s", displayText(answer, "target"),
            displayText(answer, "version"));
}

// A leaf that takes no positional argument.
std::unique_ptr<cli::Command> leaf(std::string use, std::string shortHelp, std::string example,
                                   std::function<void(const cli::Command&)> run) {
  // Adapts a handler that needs only the command to the two-argument form of leafCommand. NoArgs
  // has already turned positional arguments away, so dropping them loses nothing.
  return leafCommand(std::move(use), std::move(shortHelp), std::move(example), cli::NoArgs(),
                     [run = std::move(run)](cli::Command& c, const cli::Args&) { run(c); });
}

}  // namespace

// The handlers hold the app by reference, so it must outlive the returned command tree. Commands
// with flags are kept in a local variable until the flags are added, because moving them into the
// group leaves that variable empty.
std::unique_ptr<cli::Command> newAdminUpdateCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "update",
      "Release bundles for a self-hosted Velx: stage one, publish the clients, upgrade the hubs "
      "and the control plane");

  group->AddCommand(leaf("status",
                         "What runs now (control plane, hubs, published clients) and what is "
                         "staged",
                         "  velx admin update status",
                         [&a](const cli::Command&) { runStatus(a); }));

  group->AddCommand(leafCommand(
      "upload <velx-selfhosted-VERSION.tar>",
      "Send a release bundle to the control plane; it is verified against the Velx release key "
      "and staged",
      "  velx admin update upload ~/Downloads/velx-selfhosted-1.1.0.tar", cli::ExactArgs(1),
      [&a](cli::Command&, const cli::Args& args) { runUpload(a, args[0]); }));

  group->AddCommand(leafCommand(
      "fetch [version]",
      "Let the control plane download a release bundle from the Velx download site and stage it "
      "(by default its own version: the apps after a package upgrade)",
      "  velx admin update fetch\n  velx admin update fetch 1.0.84", cli::MaximumNArgs(1),
      [&a](cli::Command&, const cli::Args& args) { runFetch(a, args); }));

  group->AddCommand(leaf("preflight",
                         "What could go wrong before the staged bundle is applied (versions, an "
                         "upgrade in flight, hub health and replication, disk room, the backups "
                         "directory, the dependency pool)",
                         "  velx admin update preflight",
                         [&a](const cli::Command&) { runPreflight(a); }));

  group->AddCommand(leaf(
      "publish-clients",
      "Copy the staged clients under this control plane's /dl, where the apps and the CLI update "
      "from",
      "  velx admin update publish-clients", [&a](const cli::Command&) {
        adminClient client(a);
        const base::Json answer = client.Post(under("/publish-clients"), base::Json::object());
        printDone(a, answer, "clients %s published under /dl (%s)", displayText(answer, "version"),
                  base::Join(listTexts(answer, "published"), ", "));
      }));

  auto hubs = leaf("upgrade-hubs",
                   "Install the staged hub package on every enabled hub (standbys first, the "
                   "serving hub last), or on --hub",
                   "  velx admin update upgrade-hubs\n  velx admin update upgrade-hubs --hub hub-b",
                   [&a](const cli::Command& c) { runUpgradeHubs(a, c); });
  // An empty value means that the flag wasn't given: upgradeBody then omits "hub" and the request
  // covers every enabled hub.
  hubs->Flags().String("hub", cli::kNoShorthand, "", "only this hub");
  hubs->Flags().Bool("force", cli::kNoShorthand, false,
                     "upgrade although a preflight check blocks it");
  group->AddCommand(std::move(hubs));

  auto control = leaf("upgrade-control",
                      "Install the staged control package; the control plane restarts (about a "
                      "minute), then `status` shows the outcome",
                      "  velx admin update upgrade-control", [&a](const cli::Command& c) {
                        adminClient client(a);
                        const base::Json answer =
                            client.Post(under("/control"), upgradeBody(c, false, true));
                        printDone(a, answer,
                                  "the control plane is upgrading to %s; it restarts in a moment. "
                                  "Check with: velx admin update status",
                                  displayText(answer, "version"));
                      });
  control->Flags().Bool("force", cli::kNoShorthand, false,
                        "upgrade although a preflight check blocks it");
  group->AddCommand(std::move(control));

  group->AddCommand(leaf(
      "rollback",
      "Stage the kept previous bundle again as a rollback; then upgrade-hubs and upgrade-control "
      "apply it (the database goes back to its pre-upgrade copy)",
      "  velx admin update rollback\n  velx admin update upgrade-hubs\n"
      "  velx admin update upgrade-control",
      [&a](const cli::Command&) {
        adminClient client(a);
        // This only stages the older bundle; nothing is applied until the upgrade commands run.
        // The closing hint is the answer's "next" text, not one fixed here as for upload and
        // fetch.
        const base::Json answer = client.Post(under("/rollback"), base::Json::object());
        printDone(a, answer, "%s is staged again as the rollback of %s. Next: %s",
                  displayText(answer, "version"), displayText(answer, "rollback_of"),
                  displayText(answer, "next"));
      }));

  auto repair = leaf("repair",
                     "Finish an upgrade that was interrupted (power lost while it ran): the "
                     "control plane, or one hub with --hub",
                     "  velx admin update repair\n  velx admin update repair --hub hub-b",
                     [&a](const cli::Command& c) { runRepair(a, c); });
  // The default decides the target: without --hub the body is {} and the control plane itself is
  // repaired.
  repair->Flags().String("hub", cli::kNoShorthand, "",
                         "repair this hub instead of the control plane");
  group->AddCommand(std::move(repair));

  group->AddCommand(leaf("discard",
                         "Remove the staged bundle; nothing already applied changes (the one kept "
                         "for a rollback stays)",
                         "  velx admin update discard", [&a](const cli::Command&) {
                           adminClient client(a);
                           // The same path that status reads, this time with DELETE.
                           printDone(a, client.Delete(kUpdates), "staged bundle discarded");
                         }));
  return group;
}

}  // namespace velx::cmd
