// The `view` family: a volume's read-only views at a moment, kept by the control plane and served
// by the volume's appliance. These commands attach nothing to this computer.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/json.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "cmd/volume_lookup.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

using Json = base::Json;

// How the view is reached: its NFS export when it has one, else its iSCSI target.
std::string accessText(const Json& view) {
  if (std::string nfs = displayText(view, "nfs_pseudo"); !nfs.empty()) return "nfs " + nfs;
  if (std::string iscsi = displayText(view, "iscsi_target"); !iscsi.empty())
    return "iscsi " + iscsi;
  // With neither member filled in, the result is an empty string, so runList still prints the
  // view's row, with a blank access cell.
  return "";
}

void runList(app& a, const std::string& name) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, name);
  const Json answer = client->Get(volPath(v, "/views"));
  std::vector<output::Row> rows;
  for (const Json& element : asList(memberOf(answer, "views"))) {
    const Json view = asMap(element);
    // The cells follow the order of the header passed to PrintTable below: name, point in time,
    // state, share, access. A new column has to go in at the same position in both.
    rows.push_back({displayText(view, "name"), displayText(view, "point_in_time"),
                    base::JsonFlag(view, "open") ? "open" : "closed", displayText(view, "share"),
                    accessText(view)});
  }
  const output::Printer& printer = printerOf(a);
  // The hint replaces only an empty table. In other formats an empty list still goes on to
  // PrintTable, so a script gets its usual output instead of a sentence.
  if (rows.empty() && printer.Format == output::kTable) {
    printer.Notice("no views; open one with `velx view open %s <time> --name <name>`", v.Name);
    return;
  }
  printer.PrintTable({"name", "point in time", "state", "share", "access"}, rows, answer);
}

// The volume is resolved before the view name and time are looked at, so a failed lookup is
// reported ahead of a bad flag. All checks come before the Post, so nothing is opened when one of
// them fails.
void runOpen(app& a, const std::string& name, const std::string& time, const std::string& view) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, name);
  // The flag is not registered as required, so leaving it out arrives here as its empty default.
  // Testing that apart from checkName lets the message say what the name is used for.
  if (view.empty()) throw exitError(2, "--name is required (one word; it becomes the mount name)");
  checkName("--name", view);
  checkTimestamp(time);
  // The offsets go as typed: the control plane reads them against its own clock.
  textResult(a, client->Post(volPath(v, "/views"), Json{{"timestamp", time}, {"name", view}}));
}

// release and forget: one request on the view's own route, named by action.
void runViewAction(app& a, std::string_view action, const std::string& name,
                   const std::string& view) {
  // The name becomes part of the request path, so it is checked first, before the client is
  // fetched or the volume looked up.
  checkName("view name", view);
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, name);
  // For the action release on the view yesterday, the path under the volume ends in
  // /views/yesterday/release. Only the view goes through seg, because it is typed by the user,
  // while action is a fixed word from newViewCmd.
  textResult(a, client->Post(volPath(v, "/views/" + seg(view) + "/" + std::string(action)),
                             Json::object()));
}

// No view is named in the request, so the control plane picks which ones are closed. The command
// asks for no confirmation first.
void runPrune(app& a, const std::string& name) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, name);
  textResult(a, client->Post(volPath(v, "/views/prune"), Json::object()));
}

// The handler keeps action as a string_view, which holds a pointer and a length but not the text.
// Callers must therefore pass text that outlives the command, as the literals in newViewCmd do.
std::unique_ptr<cli::Command> actionCmd(app& a, std::string_view action, std::string shortHelp) {
  return leafCommand(std::string(action) + " <volume> <view>", std::move(shortHelp),
                     "  velx view " + std::string(action) + " backups yesterday", cli::ExactArgs(2),
                     [&a, action](cli::Command&, const cli::Args& args) {
                       runViewAction(a, action, args[0], args[1]);
                     });
}

}  // namespace

// Each handler captures a by reference, so a has to outlive the returned command tree.
std::unique_ptr<cli::Command> newViewCmd(app& a) {
  auto group =
      std::make_unique<cli::Command>("view", "Read-only views of a volume at a moment in time");
  group->long_help =
      "A view mounts a volume as it was at a chosen moment, read-only, next to\n"
      "the live one, so you can copy a file back without restoring the whole\n"
      "volume. Release a view when done; forget removes its record.";

  group->AddCommand(leafCommand(
      "list <volume>", "List open and closed views", "  velx view list backups", cli::ExactArgs(1),
      [&a](cli::Command&, const cli::Args& args) { runList(a, args[0]); }));

  // The flag writes through a raw pointer while the handler shares ownership, so the string stays
  // alive as long as the handler does. It is read only when the command runs, after the flags are
  // parsed.
  auto viewName = std::make_shared<std::string>();
  auto open = leafCommand("open <volume> <time>", "Open a read-only view of the volume at <time>",
                          "  velx view open backups 2026-09-20T08:00:00Z --name yesterday\n"
                          "  velx view open backups 2h --name two-hours-ago",
                          cli::ExactArgs(2), [&a, viewName](cli::Command&, const cli::Args& args) {
                            runOpen(a, args[0], args[1], *viewName);
                          });
  open->Flags().StringVar(viewName.get(), "name", cli::kNoShorthand, "",
                          "name of the view (required)");
  // The move leaves open empty, so its flags have to be added before this line.
  group->AddCommand(std::move(open));

  group->AddCommand(
      actionCmd(a, "release", "Unmount and close a view (its record stays for reopening)"));
  group->AddCommand(actionCmd(a, "forget", "Remove a closed view's record"));
  group->AddCommand(leafCommand(
      "prune <volume>", "Forget every closed view at once", "  velx view prune backups",
      cli::ExactArgs(1), [&a](cli::Command&, const cli::Args& args) { runPrune(a, args[0]); }));
  return group;
}

}  // namespace velx::cmd
