/*
 * Lists, restores and purges deleted volumes, and finds volumes that the storage holds but the
 * account has no record of. Each command ends in one request to the control plane, whose answer
 * decides both the wording and the next step suggested. The id from the list is what restore and
 * purge take, and it is checked before it becomes part of a route. Rediscovered volumes land in
 * the same deleted list, so they come back through the same restore, the one place where a type
 * can be given.
 */
#include "cmd/volume_deleted.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

using Json = base::Json;

// A fixed route of its own, since deletedRoute needs an id.
constexpr std::string_view kDeletedList = "/v1/volumes/deleted/list";

// For the id 12 and the suffix /restore this gives /v1/volumes/deleted/12/restore. Only the id
// goes through seg; the suffix is fixed text that brings its own slash.
std::string deletedRoute(const std::string& id, std::string_view suffix) {
  return "/v1/volumes/deleted/" + seg(id) + std::string(suffix);
}

void runDeletedList(app& a, bool usage) {
  std::shared_ptr<velx::api::Client> client = a.api();
  velx::api::Query query;
  // Sent only on request, because measuring what each volume still holds makes the answer slower.
  if (usage) query["usage"] = {"1"};
  const Json answer = client->Get(kDeletedList, query);
  std::vector<output::Row> rows;
  for (const Json& item : asList(asMap(answer)["deleted_volumes"])) {
    Json entry = asMap(item);
    // The cells match the header given to PrintTable below. The id comes last, and it is what
    // restore and purge want.
    rows.push_back({output::Str(entry["name"]), output::Bytes(entry["size_bytes"]),
                    deletedTypeLabel(entry), output::Str(entry["deleted_at"]),
                    output::Str(entry["id"])});
  }
  const output::Printer& printer = printerOf(a);
  if (rows.empty()) {
    printer.Notice("no deleted volumes");
    // Other formats get the notice and still go on to PrintTable, so a script receives the answer
    // even when the list is empty.
    if (printer.Format == output::kTable) return;
  }
  printer.PrintTable({"name", "size", "type", "deleted", "id"}, rows, answer);
}

// A null type means the flag was not typed: the body then stays empty and the recorded type is
// left to the control plane. The id and the type are both checked before a client is fetched.
void runRestore(app& a, const std::string& id, const std::string* type) {
  checkID("velx volume deleted restore", id);
  Json body = Json::object();
  if (type != nullptr) {
    // Case and surrounding spaces are forgiven, so " NFS " is sent as nfs. An empty text is
    // refused, and so are none and nfs+smb, although a volume can be created with those. The error
    // quotes what was typed, not the cleaned form.
    const std::string t = base::ToLower(base::TrimSpace(*type));
    if (t != "smb" && t != "nfs" && t != "iscsi") {
      throw exitError(2, base::Sprintf("--type %q: use smb, nfs or iscsi", *type));
    }
    body["presentation_type"] = t;
  }
  std::shared_ptr<velx::api::Client> client = a.api();
  const Json answer = client->Post(deletedRoute(id, "/restore"), body);
  // Only the id was typed, so the name for the deploy command has to come from the answer.
  const std::string name = displayText(answer, "name");
  const output::Printer& printer = printerOf(a);
  printer.Done(answer, "restored volume %s", name);
  printer.Notice(
      "Next: `velx appliance deploy %s --rebuild` and run the printed command. The delete "
      "revoked its appliance's identity, so an appliance started from its old state cannot "
      "connect; the state volume and the key file can stay.",
      name);
}

// Asks before anything is destroyed, and the request follows only after that. The answer then
// separates three outcomes: some objects still locked, storage already gone, or everything purged.
void runPurge(app& a, const std::string& id, bool recordsOnly) {
  checkID("velx volume deleted purge", id);
  std::shared_ptr<velx::api::Client> client = a.api();
  a.confirm(base::Sprintf(
      "Purge deleted volume %s? Every restore point is destroyed; this cannot be undone.", id));
  const Json answer =
      client->Delete(deletedRoute(id, recordsOnly ? "/data/records-only" : "/data"));
  const output::Printer& printer = printerOf(a);
  // Tested first because the purge is not finished in this case: the volume stays in the deleted
  // list until the lock ends, so the plain "purged" would be untrue.
  if (base::JsonFlag(answer, "retention_held")) {
    printer.Done(answer,
                 "purge of %s started: %s object(s) removed, %s still held by the retention "
                 "lock that protects backups from deletion. They go when that lock ends; until "
                 "then the volume stays in `velx volume deleted list`.",
                 id, displayText(answer, "removed"), displayText(answer, "remaining"));
  } else if (base::JsonFlag(answer, "storage_gone")) {
    printer.Done(answer,
                 "closed the record of %s: its storage was already gone, nothing was left to "
                 "destroy",
                 id);
  } else {
    printer.Done(answer, "purged %s", id);
  }
}

// The control plane does the searching; this sorts its answer into volumes newly added, volumes
// corrected, and volumes already known. Nothing is restored here.
void runRediscover(app& a) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const Json answer = client->Post("/v1/volumes/rediscover", Json::object());
  const std::vector<std::string> found = listTexts(answer, "added");
  const Json source = asMap(asMap(answer)["source"]);
  std::vector<std::string> untyped;
  for (const std::string& name : found) {
    // The source member is looked up by volume name. A volume marked block0 was described from its
    // first block, which does not tell the type, so it is collected for the hint at the end.
    if (displayText(source, name) == "block0") untyped.push_back(name);
  }
  const output::Printer& printer = printerOf(a);
  // With nothing added, the reasons are tried from the most to the least useful: an encryption
  // mark that was corrected, volumes that are already listed, and last an empty storage. A
  // corrected volume is reported even when others are known.
  if (found.empty()) {
    const std::vector<std::string> corrected = listTexts(answer, "corrected");
    if (!corrected.empty()) {
      printer.Done(answer,
                   "nothing new, but %s now marked encrypted: the key file from the computer "
                   "that ran it is needed at deploy",
                   base::Join(corrected, ", "));
    } else if (!listTexts(answer, "known").empty()) {
      printer.Done(answer, "nothing new: every volume in your storage is already listed");
    } else {
      printer.Done(answer, "your storage holds no volumes");
    }
    return;
  }
  printer.Done(answer,
               "found %d volume(s) in your storage (%s), now under `velx volume deleted list`: "
               "`velx volume deleted restore <id>` the ones you want, then `velx appliance "
               "deploy <volume> --rebuild`",
               found.size(), base::Join(found, ", "));
  // Only the names without a recorded type are repeated here, so the advice to pass --type is not
  // given for volumes that would come back correctly by themselves.
  if (!untyped.empty()) {
    printer.Notice(
        "%s: type not recorded, listed as smb -- restore with --type nfs|iscsi if that is what "
        "it was",
        base::Join(untyped, ", "));
  }
}

constexpr std::string_view kRestoreLongHelp =
    "Every volume comes back as it was. --type is only for a volume found in your\n"
    "storage without a record of its type (listed as smb), to say what it really\n"
    "was.";

constexpr std::string_view kRediscoverLongHelp =
    "Your storage carries its own record of every volume: its name, type, sizes and\n"
    "whether it is encrypted. Any volume it describes that this account has no\n"
    "record of (storage attached with a recovery key, a volume lost with a\n"
    "database) is listed under `velx volume deleted list`, ready to restore.\n"
    "\n"
    "A volume older than that record is described from its first block; its type\n"
    "is not known, so it is listed as smb, and `velx volume deleted restore --type`\n"
    "says what it really was.";

constexpr std::string_view kDeletedExamples =
    "  velx volume deleted list\n"
    "  velx volume deleted list -o json\n"
    "  velx volume deleted restore 12\n"
    "  velx volume deleted restore 12 --type nfs\n"
    "  velx volume deleted purge 12 --yes\n"
    "  velx volume deleted purge 12 --records-only   # the hub is gone; drop the records";

}  // namespace

// Customer encryption is added to the type, so an encrypted smb volume reads "smb, encrypted".
// Without a type the label is "-", and the encryption is not mentioned.
std::string deletedTypeLabel(const Json& entry) {
  std::string type = displayText(entry, "presentation_type");
  if (type.empty()) return "-";
  if (displayText(entry, "encryption") == "customer") type += ", encrypted";
  return type;
}

std::unique_ptr<cli::Command> newVolumeDeletedCmd(app& a) {
  auto group =
      std::make_unique<cli::Command>("deleted", "Deleted volumes: list, restore, purge");
  group->example = kDeletedExamples;

  auto list = leafCommand("list", "List deleted volumes whose data is still kept",
                          "  velx volume deleted list\n  velx volume deleted list -o json",
                          cli::ArbitraryArgs(), [&a](cli::Command& c, const cli::Args&) {
                            // Read by name when the command runs, so this has to match the flag
                            // registered below.
                            runDeletedList(a, c.GetBool("usage"));
                          });
  list->Flags().Bool("usage", cli::kNoShorthand, false,
                     "also measure the bytes each one still holds (slower)");
  group->AddCommand(std::move(list));

  auto restore = leafCommand(
      "restore <id>", "Bring a deleted volume back as it was",
      "  velx volume deleted restore 12\n  velx volume deleted restore 12 --type nfs",
      cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) {
        const std::string type = c.GetString("type");
        // Changed separates a flag left out from one typed as empty: the first passes null, the
        // second reaches runRestore and is refused there. The pointer is to a local string, which
        // lives until the call returns.
        runRestore(a, args[0], c.Changed("type") ? &type : nullptr);
      });
  restore->long_help = kRestoreLongHelp;
  restore->Flags().String(
      "type", cli::kNoShorthand, "",
      "restore as smb, nfs or iscsi (only for a volume whose type was not recorded)");
  group->AddCommand(std::move(restore));

  auto purge = leafCommand(
      "purge <id>", "Destroy a deleted volume's data for good",
      "  velx volume deleted purge 12 --yes\n"
      "  velx volume deleted purge 12 --records-only   # the hub is gone; drop the records",
      cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) {
        // Without the flag this is false, and the full purge route is used.
        runPurge(a, args[0], c.GetBool("records-only"));
      });
  purge->Flags().Bool("records-only", cli::kNoShorthand, false,
                      "only remove the records (refused while a hub is registered)");
  group->AddCommand(std::move(purge));
  return group;
}

// Built here because its finds go to the deleted list, but newVolumeCmd hangs it directly under
// `volume`, so it is typed without the word deleted.
std::unique_ptr<cli::Command> newVolumeRediscoverCmd(app& a) {
  auto cmd = leafCommand(
      "rediscover",
      "List volumes your storage holds that this account does not know, as deleted volumes",
      "  velx volume rediscover", cli::ArbitraryArgs(),
      [&a](cli::Command&, const cli::Args&) { runRediscover(a); });
  cmd->long_help = kRediscoverLongHelp;
  return cmd;
}

}  // namespace velx::cmd
