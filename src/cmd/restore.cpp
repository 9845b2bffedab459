/*
 * Builds the commands that list a volume's past moments, copy the volume as it was at one of them,
 * and manage those copies. Each builder registers lambdas that call a run function, which checks
 * its input, sends its request to the control plane and prints the answer. The listing of restore
 * points takes the longest path: JSON text inside the answer becomes rows, a summary becomes a
 * line of counts, and the rows are split in two before printing. Some flag values live in shared
 * strings that are filled by flag parsing and read when the command runs.
 */
#include "cmd/restore.h"

#include <memory>
#include <string>
#include <utility>

#include "api/client.h"
#include "base/errors.h"
#include "base/format.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/helpers.h"
#include "cmd/status.h"
#include "cmd/validate.h"
#include "cmd/volume_lookup.h"

namespace velx::cmd {
namespace {

using Json = base::Json;

bool given(const Json& obj, std::string_view key) { return !memberOf(obj, key).is_null(); }

// localTime of obj[key] when it is given, else "".
std::string timeOf(const Json& obj, std::string_view key) {
  return given(obj, key) ? localTime(memberOf(obj, key)) : "";
}

// Maps the three known kinds to display words and shows an unknown kind as it came. A "user" point
// that is consistent but not kept reads "snapshot, consistent, protected".
std::string kindText(const Json& point) {
  const std::string kind = displayText(point, "kind");
  std::string text = kind == "policy"   ? "point"
                     : kind == "user"   ? "snapshot"
                     : kind == "system" ? "daily checkpoint"
                                        : kind;
  if (base::JsonFlag(point, "consistent")) text += ", consistent";
  if (!base::JsonFlag(point, "kept")) text += ", protected";
  return text;
}

// The cells must stay in the order of the heads in restorePointsTable. The last cell is also a
// marker: splitRestorePoints takes an empty one to mean that the policy keeps the point.
output::Row pointRow(const Json& point) {
  std::string removed;
  if (!base::JsonFlag(point, "kept")) {
    // A point without a date still needs some text here, since an empty cell would move it to the
    // kept points.
    removed = given(point, "protected_until") ? timeOf(point, "protected_until") : "not dated";
  }
  return {displayText(point, "timestamp"), kindText(point), displayText(point, "label"),
          timeOf(point, "kept_until"), removed};
}

// ---- restore-points

void runPointList(app& a, const std::string& name, const std::string& since) {
  std::shared_ptr<velx::api::Client> client = a.api();
  // Checked before the volume is looked up, so a bad --since costs no lookup.
  checkSince(since);
  const volume v = resolveVolume(*client, name);
  const Json answer = client->Get(volPath(v, "/recovery-points"), {{"since", {since}}});
  const output::Printer& printer = printerOf(a);
  // JSON output skips the table and goes to textResult with the answer as received.
  if (printer.Format != output::kJSON) {
    // No table means that the answer held no readable list, and it falls through to textResult. A
    // table without rows is a valid answer with nothing in it, and gets a notice instead.
    if (std::optional<pointTable> table = restorePointsTable(answer)) {
      if (table->rows.empty()) {
        printer.Notice("no restore points of %s since %s", v.Name, since);
        return;
      }
      printRestorePoints(a, answer, *table);
      return;
    }
  }
  textResult(a, answer);
}

// ---- restore

void runRestore(app& a, const std::string& name, const std::string& time, const std::string& as) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, name);
  // The flag defaults to "", so an empty value covers both a flag left out and one given empty. It
  // ends with exit code 2 before the restore is requested.
  if (as.empty()) {
    throw exitError(2, "--as <name> is required: the name of the new recovery volume");
  }
  checkName("--as", as);
  checkTimestamp(time);
  // The time is sent as it was typed: "6h" goes out as "6h" and is not turned into a timestamp
  // here.
  textResult(
      a, client->Post(volPath(v, "/restore"), Json{{"timestamp", time}, {"recovery_name", as}}));
}

// ---- recovery

std::string recoveryPath(const std::string& id) { return "/v1/recoveries/" + seg(id); }

// Without a volume argument this lists all recoveries; with one, the name is resolved first and
// the path below that volume is used. The rows are built from the answer, which is also passed on
// whole to the printer.
void runRecoveryList(app& a, const cli::Args& args, bool refresh) {
  std::shared_ptr<velx::api::Client> client = a.api();
  std::string path = "/v1/recoveries";
  if (!args.empty()) path = volPath(resolveVolume(*client, args[0]), "/recoveries");
  velx::api::Query query;
  if (refresh) query["refresh"] = {"1"};
  const Json answer = client->Get(path, query);
  std::vector<output::Row> rows;
  for (const Json& element : asList(memberOf(answer, "recoveries"))) {
    const Json r = asMap(element);
    // A missing or null percentage shows as "all", while 40 shows as "40%".
    rows.push_back({displayText(r, "id"), displayText(r, "name"),
                    displayText(r, "recovery_of_volume_id"), displayText(r, "rewind_to"),
                    displayText(r, "state"),
                    given(r, "hydration_pct") ? displayText(r, "hydration_pct") + "%" : "all",
                    output::Bytes(memberOf(r, "stored_bytes")), displayText(r, "share")});
  }
  const output::Printer& printer = printerOf(a);
  // Only the table format replaces an empty list with a sentence. The other formats still go
  // through PrintTable, so a script gets output in the format it asked for.
  if (rows.empty() && printer.Format == output::kTable) {
    printer.Notice("no recovery volumes");
    return;
  }
  printer.PrintTable(
      {"id", "name", "from volume", "point in time", "state", "own data", "stored", "share"}, rows,
      answer);
}

void runPromote(app& a, const std::string& id, const std::string& newName) {
  std::shared_ptr<velx::api::Client> client = a.api();
  // The name and the id are both checked before the request, so a bad one changes nothing on the
  // control plane.
  if (newName.empty()) throw exitError(2, "--name is required");
  checkPromoteName(newName);
  checkID("velx recovery promote", id);
  const Json answer = client->Post(recoveryPath(id) + "/promote", Json{{"new_name", newName}});
  printerOf(a).Done(answer, "promoted recovery %s to volume %s", id, displayText(answer, "name"));
}

void runRecoveryDelete(app& a, const std::string& id) {
  std::shared_ptr<velx::api::Client> client = a.api();
  checkID("velx recovery delete", id);
  // The question must stay between the two steps around it: after the id check, so that nobody is
  // asked about a malformed id, and before the request, which deletes the volume.
  a.confirm(base::Sprintf("Delete recovery volume %s?", id));
  const Json answer = client->Delete(recoveryPath(id));
  printerOf(a).Done(answer, "deleted recovery %s", id);
}

// The order, the two lists and the counting first line described here are produced by
// restorePointsTable and printRestorePoints; a change there needs a change to this text.
constexpr const char* kPointListLongHelp =
    "Lists the moments the volume can be restored to, or opened as a view of, newest\n"
    "first. Two kinds are listed apart: the points the retention policy keeps, and\n"
    "the points that are only protected. Every write is locked against deletion for\n"
    "some days, so a second the policy does not keep stays restorable until that\n"
    "lock ends, and is removed then. The first line counts both.\n"
    "\n"
    "The policy itself: velx history show <volume>.";

constexpr const char* kPointListExamples =
    "  velx restore-points list backups\n"
    "  velx restore-points list backups --since 7d\n"
    "  velx restore-points list backups -o json";

constexpr const char* kRestoreLongHelp =
    "Makes an independent copy of the volume as it was at <time>: a recovery volume.\n"
    "The source volume keeps running. \"velx recovery list\" lists the copy, which can\n"
    "then be promoted to a full volume or deleted. For a read-only look at a moment\n"
    "instead of a full copy, use \"velx view open\".\n"
    "\n"
    "<time> is an ISO-8601 UTC timestamp, or an offset counted back from now (90s,\n"
    "45m, 6h, 2d).";

constexpr const char* kRestoreExamples =
    "  velx restore backups 2026-09-20T08:00:00Z --as backups-before-upgrade\n"
    "  velx restore backups 6h --as backups-6h-ago";

constexpr const char* kRecoveryExamples =
    "  velx recovery list\n"
    "  velx recovery list backups --refresh\n"
    "  velx recovery promote 4 --name backups-restored\n"
    "  velx recovery delete 4 --yes";

}  // namespace

// Puts a comma before each digit that has a multiple of three digits from itself to the end. In
// 1234567 that is true at the 2 (six left) and at the 5 (three left, itself included), which gives
// 1,234,567.
std::string thousands(std::int64_t n) {
  const std::string digits = std::to_string(n);
  // The sign is copied first and grouping starts after it; otherwise -123 would come out as
  // "-,123".
  const std::size_t first = n < 0 ? 1 : 0;
  std::string out = digits.substr(0, first);
  for (std::size_t i = first; i < digits.size(); ++i) {
    if (i > first && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Gives nullopt when the list cannot be read, and a table without rows when the list is there but
// empty; runPointList treats the two differently.
std::optional<pointTable> restorePointsTable(const Json& answer) {
  const Json& raw = memberOf(answer, "raw");
  if (!raw.is_string()) return std::nullopt;
  Json decoded;
  try {
    // The member "raw" is a string that holds a JSON document of its own, so it takes a second
    // parse. A failure is not reported, because the caller can still show the answer another way.
    decoded = base::ParseJSON(raw.get_ref<const std::string&>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const Json& points = memberOf(decoded, "recovery_points");
  if (!points.is_array()) return std::nullopt;
  pointTable table{{"time (UTC)", "kind", "label", "kept until", "will be removed"}, {}};
  // Walked from the back to show the newest point first, as the help promises; this relies on the
  // list arriving oldest first.
  for (auto it = points.rbegin(); it != points.rend(); ++it)
    table.rows.push_back(pointRow(asMap(*it)));
  return table;
}

// Sums up the counts in one line: 1200 kept and 35 protected give "1,200 kept by the policy · 35
// protected", followed by the date when there is one. An empty result tells printRestorePoints to
// print a single table.
std::string restorePointsSummary(const Json& answer) {
  const Json& summary = memberOf(answer, "summary");
  if (!summary.is_object()) return "";
  std::string text = thousands(base::JsonInt(summary, "kept")) + " kept by the policy";
  const std::int64_t protectedPoints = base::JsonInt(summary, "protected");
  // With no protected points the date is left out too, as it would refer to nothing.
  if (protectedPoints > 0) {
    text += " · " + thousands(protectedPoints) + " protected";
    if (given(summary, "protected_until")) text += " until " + timeOf(summary, "protected_until");
  }
  return text;
}

// Splits the five-column table into two of four columns, keeping the order of the rows. Each row
// must have all five cells, since they are read by position.
std::pair<pointTable, pointTable> splitRestorePoints(const pointTable& table) {
  pointTable kept{{"time (UTC)", "kind", "label", "kept until"}, {}};
  pointTable protectedOnly{{"time (UTC)", "kind", "label", "will be removed"}, {}};
  for (const output::Row& row : table.rows) {
    // A filled last cell decides, even if "kept until" is filled as well; that date is then
    // dropped, because the protected table has no column for it.
    if (!row[4].empty()) {
      protectedOnly.rows.push_back({row[0], row[1], row[2], row[4]});
    } else {
      kept.rows.push_back({row[0], row[1], row[2], row[3]});
    }
  }
  return {kept, protectedOnly};
}

void printRestorePoints(app& a, const Json& answer, const pointTable& table) {
  const output::Printer& printer = printerOf(a);
  const std::string summary = restorePointsSummary(answer);
  // Plain output stays one table with all five columns even when there is a summary, so its
  // columns do not depend on which points exist.
  if (summary.empty() || printer.Format == output::kPlain) {
    printer.PrintTable(table.heads, table.rows, answer);
    return;
  }
  // The summary is passed as an argument and not as the format, so a percent sign in it would be
  // printed as it is.
  printer.Notice("%s", summary);
  const auto [kept, protectedOnly] = splitRestorePoints(table);
  // A group without rows is left out together with its heading; the summary line above still gives
  // its count.
  if (!kept.rows.empty()) printer.PrintTable(kept.heads, kept.rows, answer);
  if (!protectedOnly.rows.empty()) {
    printer.Notice("");
    printer.Notice(
        "Protected, not kept by the policy. Each can be restored or opened until it is removed:");
    printer.PrintTable(protectedOnly.heads, protectedOnly.rows, answer);
  }
}

std::unique_ptr<cli::Command> newRestorePointsCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "restore-points", "List the points in time a volume can be restored to");
  group->aliases = {"rp", "recovery-points"};
  // StringVar is given a bare pointer to this string, and the lambda's copy of the shared pointer
  // keeps it alive after this function returns. The app is captured by reference, so it must
  // outlive the command.
  auto since = std::make_shared<std::string>();
  auto list = leafCommand(
      "list <volume>", "List restore points", kPointListExamples, cli::ExactArgs(1),
      [&a, since](cli::Command&, const cli::Args& args) { runPointList(a, args[0], *since); });
  list->long_help = kPointListLongHelp;
  list->Flags().StringVar(since.get(), "since", cli::kNoShorthand, "24h",
                          "how far back to look: 90m, 24h, 7d");
  group->AddCommand(std::move(list));
  return group;
}

std::unique_ptr<cli::Command> newRestoreCmd(app& a) {
  // Shared with the lambda for the same reason as the --since value in newRestorePointsCmd.
  auto as = std::make_shared<std::string>();
  auto cmd = leafCommand(
      "restore <volume> <time>", "Restore a volume to a point in time, as a new volume",
      kRestoreExamples, cli::ExactArgs(2),
      [&a, as](cli::Command&, const cli::Args& args) { runRestore(a, args[0], args[1], *as); });
  cmd->long_help = kRestoreLongHelp;
  // The flag library is not told that the flag is required; the empty default reaches runRestore,
  // which rejects it.
  cmd->Flags().StringVar(as.get(), "as", cli::kNoShorthand, "",
                         "name for the new recovery volume (required)");
  return cmd;
}

std::unique_ptr<cli::Command> newRecoveryCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "recovery", "Recovery volumes made by `velx restore`: list, promote, delete");
  group->aliases = {"recoveries"};
  group->example = kRecoveryExamples;

  auto list =
      leafCommand("list [volume]", "List recovery volumes (all, or those made from one volume)", "",
                  cli::MaximumNArgs(1), [&a](cli::Command& c, const cli::Args& args) {
                    // The flag is read by name when the command runs, so this name must match the
                    // one registered below.
                    runRecoveryList(a, args, c.GetBool("refresh"));
                  });
  list->Flags().Bool("refresh", cli::kNoShorthand, false, "ask the appliance for fresh state");
  group->AddCommand(std::move(list));

  // Belongs to promote alone; the list and delete commands do not read it.
  auto newName = std::make_shared<std::string>();
  auto promote = leafCommand(
      "promote <id>", "Turn a recovery volume into an ordinary volume", "", cli::ExactArgs(1),
      [&a, newName](cli::Command&, const cli::Args& args) { runPromote(a, args[0], *newName); });
  promote->Flags().StringVar(newName.get(), "name", cli::kNoShorthand, "",
                             "name of the resulting volume (required)");
  group->AddCommand(std::move(promote));

  group->AddCommand(
      leafCommand("delete <id>", "Delete a recovery volume", "", cli::ExactArgs(1),
                  [&a](cli::Command&, const cli::Args& args) { runRecoveryDelete(a, args[0]); }));
  return group;
}

}  // namespace velx::cmd
