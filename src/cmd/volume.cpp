// The `volume` family: its tree, and the lifecycle commands list, show, create, delete, grow,
// shrink and free-space. Everything goes through the control plane, except delete and
// free-space, which ask the resident agent first when it is signed in to the same account:
// they touch the computer that runs the volume's appliance.
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/helpers.h"
#include "cmd/localagent.h"
#include "cmd/status.h"
#include "cmd/validate.h"
#include "cmd/volume_deleted.h"
#include "cmd/volume_export.h"
#include "cmd/volume_lookup.h"
#include "cmd/volume_settings.h"
#include "edition/edition.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

using Json = base::Json;

// 2^30, or 1073741824 bytes. It is 64 bits wide so that the size arithmetic in runCreate is too.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// The agent refuses with these words while a resize runs; deleting then would lose what the
// resize still waits to upload, so the command stops instead of going round the agent.
constexpr std::string_view kResizing = "is being resized";
// Looked for inside the error text of a free-space call, to spot an agent that does not know the
// method. If the agent's wording changes, runFreeSpace stops falling back to the control plane in
// that case.
constexpr std::string_view kUnknownMethod = "unknown method";

// A number of an answer for Bytes: the member when it is a number, else 0.
Json numberOf(const Json& answer, const char* key) {
  const Json& obj = base::ObjectOrEmpty(answer);
  auto it = obj.find(key);
  // The test is on the JSON type, so a count sent as the text "5" gives 0, just like null or a
  // missing key.
  return it != obj.end() && it->is_number() ? *it : Json(0);
}

// The first non-empty text among state, status and name wins: with an empty state, no status and
// the name nas, the cell reads nas. An object with none of the three still proves there is an
// appliance, hence "configured" at the end and not "none".
std::string applianceText(const volume& v) {
  if (!v.Appliance.is_object()) return "none";
  for (const char* key : {"state", "status", "name"}) {
    auto it = v.Appliance.find(key);
    if (it != v.Appliance.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return "configured";
}

// JSON output takes its own short way out, and the other formats share the rows built below. Hints
// and resize lines are for the table only, so that plain output carries nothing but rows.
void runList(app& a) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const output::Printer& printer = printerOf(a);
  // JSON output prints the answer itself.
  if (printer.Format == output::kJSON) {
    // This return comes before any Notice, so an empty list in JSON is printed as the answer and
    // not as the hint to create a volume.
    output::WriteChecked(*printer.W, listVolumes(*client, true).json);
    return;
  }
  const volumeList list = listVolumes(*client);
  const bool table = printer.Format == output::kTable;
  if (list.volumes.empty() && table) {
    printer.Notice("no volumes yet: `velx volume create <name> --size 100GB --type nfs`");
    return;
  }
  std::vector<output::Row> rows;
  rows.reserve(list.volumes.size());
  for (const volume& v : list.volumes) {
    // Encryption can be unset, so it is tested before it is dereferenced. An unset value shows as
    // "unknown" and is not passed off as unencrypted.
    rows.push_back({v.Name, stored(Json(v.SizeBytes)), v.PresentationType,
                    v.Encryption ? encryptionLabel(Json(*v.Encryption), true) : "unknown",
                    applianceText(v), std::to_string(v.ID)});
  }
  // No document accompanies the rows, because the JSON format has already returned above.
  printer.PrintTable({"name", "size", "type", "encryption", "appliance", "id"}, rows, nullptr);
  if (!table) return;
  for (const volume& v : list.volumes) {
    // An empty resize text means there is nothing to tell about this volume, so it gets no line
    // under the table.
    if (std::string resize = resizeText(v.Resize); !resize.empty()) {
      printer.Notice("%s: %s", v.Name, resize);
    }
  }
}

void runShow(app& a, const std::string& name) {
  std::shared_ptr<velx::api::Client> client = a.api();
  // The lookup stays outside the try: a name that cannot be resolved ends the command, while a
  // failed status request only reduces what is shown.
  const volume v = resolveVolume(*client, name);
  Json answer;
  try {
    answer = client->Get(volPath(v, "/status"));
  } catch (const std::exception&) {
    // The record from the list still says what the volume is.
    Json record;
    reDecode(Json(v), record);
    // Only the "volume" member is filled in here, so printStatus has to cope with a document that
    // holds nothing about sync or storage.
    answer = Json{{"volume", record}};
  }
  printStatus(a, answer, true);
}

// createCmd hands the addresses of these fields to the flag set, so the object must stay in place
// for as long as the command can be parsed.
struct createOptions {
  std::string size;
  std::string type;
  std::string encryption;
  // 0 stands for no store chosen. Since runCreate refuses a typed value of 0 or less, a positive
  // number is the only one that is sent.
  std::int64_t store = 0;
  std::string compression;
  std::int64_t compressionLevel = 0;
  std::string writeback;
  // The same 30 is the flag's default in createCmd, so change the two together.
  std::int64_t retentionDays = 30;
  bool noReclaim = false;
};

// The name, size, type, encryption, store and retention are all checked before the Post, so a
// refused value creates nothing. The command itself is passed in because only c.Changed can tell a
// typed flag from its default.
void runCreate(app& a, const cli::Command& c, const createOptions& o, const std::string& name) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const output::Printer& printer = printerOf(a);
  checkName("volume name", name);
  std::int64_t size = parseSize(o.size);
  if (size % kGiB != 0) {
    // The whole GiB above the largest one a 64-bit count holds is out of range too.
    if (size > std::numeric_limits<std::int64_t>::max() / kGiB * kGiB) {
      // The largest signed 64-bit count holds 8589934591 whole GiB. Rounding up anything above
      // that would give 2^63, one more than the type can hold, so the size is refused before the
      // addition.
      throw exitError(2, base::Sprintf("size %q is out of range", o.size));
    }
    // Rounds up, so the volume is never smaller than asked. 100GB is 100000000000 bytes, a little
    // over 93 GiB, so it becomes 94 GiB or 100931731456 bytes. A size that is already whole skips
    // this block.
    size = (size / kGiB + 1) * kGiB;
    printer.Notice("%s is not a whole GiB; volumes come in whole GiB -- creating %dGiB (%s)",
                   o.size, size / kGiB, output::Bytes(Json(size)));
  }
  const std::string type = checkPresentation(o.type);
  const std::string encryption = parseEncryption(o.encryption);
  // The default of 0 would fail this test too, so Changed limits it to a typed flag: leaving out
  // --store passes, while `--store 0` is refused.
  if (c.Changed("store") && o.store <= 0) {
    throw exitError(2, "--store wants a store id (see: velx store list)");
  }
  checkRetentionDays(o.retentionDays);

  Json body = {{"name", name},
               {"size_bytes", size},
               {"presentation_type", type},
               {"retention_days", o.retentionDays}};
  // Only the customer choice is sent; with none, the member is left out of the request. As
  // customer is the flag's default, a plain create asks for encryption.
  if (encryption == "customer") body["encryption"] = encryption;
  if (o.store > 0) body["storage_target_id"] = o.store;
  // Only what the user chose is sent; the control plane has its own defaults and judges values.
  if (c.Changed("compression")) body["compression"] = o.compression;
  // Going by Changed and not by the value means a typed 0 is sent as well, while the flag's own
  // default of 0 never is.
  if (c.Changed("compression-level")) body["compression_level"] = o.compressionLevel;
  if (c.Changed("writeback")) body["writeback_profile"] = o.writeback;
  // The flag is the reverse of the member, and only the false is ever sent. Without the flag the
  // control plane decides.
  if (o.noReclaim) body["reclaim"] = false;

  const Json answer = client->Post("/v1/volumes", body);
  // The name is taken from the answer, so the commands suggested below use the one the control
  // plane recorded.
  const std::string made = displayText(answer, "name");
  printer.Done(answer,
               "created volume %s (%s, %s). Next: `velx appliance deploy %s` to run it on a "
               "computer.",
               made, output::Bytes(asMap(answer)["size_bytes"]),
               displayText(answer, "presentation_type"), made);
  if (encryption == "customer") {
    printer.Notice(
        "Encrypted with a key only you hold: `velx appliance deploy %s` creates the key file on "
        "the computer that runs the appliance (~/%s/<container>.key). vellumix has no copy. Lose "
        "that file and the volume is unrecoverable, by anyone: back it up.",
        made, edition::ConfigDirName());
  }
}

// Shared by both ways of deleting, so the user reads the same words whichever one did it. It takes
// the volume name as its single argument.
constexpr std::string_view kDeleted =
    "deleted volume %s; `velx volume deleted list` shows it until purged";

// The agent's way of a delete: true when the agent did it. A refusal because of a resize ends
// the command; any other failure falls back to the control plane (with a notice unless no
// agent answered at all).
bool deleteThroughAgent(app& a, const volume& v, const std::string& container, bool force) {
  const output::Printer& printer = printerOf(a);
  // Announced before the call, since nothing more is printed until the agent answers or fails.
  printer.Notice(
      "deleting %s through the Vellumix agent on this computer: unmount, stop its appliance %s "
      "once its last writes reach the vault, then delete…",
      v.Name, container);
  Json answer;
  try {
    // A call that succeeds without a result becomes an empty object and still counts as a
    // completed delete. Both members read from it further down are optional.
    answer = localAgentCall("volumes.remove", {{"volume_id", v.ID}, {"force", force}},
                            kVolumesRemoveLimit)
                 .value_or(Json::object());
  } catch (const std::exception& e) {
    if (base::Contains(e.what(), kResizing)) {
      // Throwing is what stops the delete: returning false would let runDelete send its own
      // request. The caught error is handed on together with the new message.
      throw base::Error(base::Sprintf("%v (--force deletes it anyway)", e.what()),
                        std::current_exception());
    }
    if (!base::Is(e, errNoAgent)) {
      printer.Notice("the local agent could not do it (%v); deleting on the control plane",
                     e.what());
    }
    // Tells runDelete to go on with the request to the control plane.
    return false;
  }
  printer.Done(answer, kDeleted, v.Name);
  // The agent's note is read only when it did not report the appliance as removed, so an answer
  // with both shows just the removal.
  if (base::JsonFlag(answer, "appliance_removed")) {
    printer.Notice(
        "its appliance %s is removed from this computer (its state volume stays for a restore "
        "within the grace period)",
        container);
  } else if (std::string note = displayText(answer, "note"); !note.empty()) {
    printer.Notice("%s", note);
  }
  return true;
}

// The volume is resolved and the user asked before either way of deleting starts. The agent is
// tried first where it applies, and everything it does not finish falls through to the control
// plane's DELETE.
void runDelete(app& a, const std::string& name, bool storageGone, bool force) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, name);
  // The question shows the resolved name and size, not the typed text, so the user can see which
  // volume was matched.
  a.confirm(base::Sprintf(
      "Delete volume %s (%s)? The appliance is disconnected; data stays restorable until purged.",
      v.Name, output::Bytes(Json(v.SizeBytes))));
  const bool hasAppliance = v.Appliance.is_object();
  // The agent call carries only the volume id and force, so a delete with --storage-gone goes
  // straight to the control plane, which has a query for it. The agent's way also waits for the
  // last writes to reach the vault.
  if (hasAppliance && !storageGone && a.agentIsOurs(*client)) {
    const std::string container = displayText(v.Appliance, "container");
    // Without a container name there is nothing to tell the user about which appliance is stopped,
    // so the agent is not asked. On true the agent's way has already printed the outcome, and
    // going on would delete a second time.
    if (!container.empty() && deleteThroughAgent(a, v, container, force)) return;
  }
  velx::api::Query query;
  // When both flags are given, storage_gone wins and force is not sent.
  if (storageGone) {
    query["storage_gone"] = {"1"};
  } else if (force) {
    query["force"] = {"true"};
  }
  const Json answer = client->Do("DELETE", volPath(v, ""), query);
  const output::Printer& printer = printerOf(a);
  printer.Done(answer, kDeleted, v.Name);
  // This comes from the record read before the delete. It also holds when the agent was tried and
  // failed, which is why the cleanup hint is given then too.
  if (hasAppliance) {
    printer.Notice(
        "Its appliance is still on the computer that ran it: `velx appliance cleanup --names %s` "
        "prints the steps to clear it.",
        v.Name);
  }
}

// grow and shrink, told apart by word.
void runResize(app& a, std::string_view word, const std::string& name, const std::string& text) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, name);
  // The size is parsed before the question, so a mistyped one ends the command without asking
  // anything.
  const std::int64_t size = parseResizeSize(text);
  // Only shrinking asks first, because the filesystem inside may not fit the new size. Growing is
  // sent straight away.
  if (word == "shrink") {
    a.confirm(base::Sprintf("Shrink %s to %s? The filesystem inside must already fit.", v.Name,
                            text));
  }
  // The word is also the last part of the route: grow posts to the volume's /grow. It must
  // therefore stay equal to the name the control plane uses.
  textResult(a, client->Post(volPath(v, "/" + std::string(word)), Json{{"size_bytes", size}}));
}

// Whether the status document says nothing is left to upload.
bool uploaded(const Json& status) {
  const Json local = asMap(asMap(asMap(status)["sync"])["local"]);
  // Only the exact text "0" counts. A status that lacks sync, local or the counter does not read
  // as uploaded, so runFreeSpace keeps waiting instead of dropping a cache that may still hold
  // writes.
  return displayText(local, "DIRTY_BLOCKS") == "0";
}

// There are two ways to the same end. The agent does the whole job in one call; without it, this
// command asks for a flush, polls the status until nothing is left to upload, and only then asks
// for the space.
void runFreeSpace(app& a, const std::string& name) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const volume v = resolveVolume(*client, name);
  a.confirm(base::Sprintf(
      "Free up space: %s is flushed, its appliance restarts without its cache (the share is away "
      "for about a minute) and reads come from the vault until cached again. Continue?",
      v.Name));
  const output::Printer& printer = printerOf(a);
  if (a.agentIsOurs(*client)) {
    try {
      const Json answer =
          localAgentCall("volumes.free_space", {{"volume_id", v.ID}}, kVolumesFreeSpaceLimit)
              .value_or(Json::object());
      printer.Done(answer, "%s: %s given back to this computer", v.Name,
                   output::Bytes(numberOf(answer, "freed_bytes")));
      return;
    } catch (const std::exception& e) {
      // Only a missing agent or one that does not know the method leads on to the control plane.
      // Any other failure ends the command with the original error, unlike a delete, which falls
      // back on most failures.
      if (!base::Is(e, errNoAgent) && !base::Contains(e.what(), kUnknownMethod)) throw;
    }
  }

  printer.Notice("uploading what %s still holds…", v.Name);
  // The order matters: the appliance restarts without its cache, so writes that exist only there
  // have to be uploaded before /free-space is posted.
  client->Post(volPath(v, "/flush"), Json::object());
  // A steady clock keeps the wait the same length even if the computer's time is changed
  // meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + a.settings.freeSpaceDeadline;
  for (;;) {
    bool done = false;
    try {
      done = uploaded(client->Get(volPath(v, "/status")));
    } catch (const std::exception&) {
      // A failed read is no answer yet; the deadline still ends the wait.
    }
    // Tested ahead of the deadline, so the status is read at least once, and a last read that says
    // uploaded wins even when the time is up.
    if (done) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw base::Error(
          base::Sprintf("%s still has blocks to upload after an hour; try again later", v.Name));
    }
    // The deadline is looked at only between sleeps, so the wait can run past it by about one poll
    // and one status request.
    std::this_thread::sleep_for(a.settings.freeSpacePoll);
  }
  // Reached only through the break above, that is, after a status that reported no blocks left to
  // upload.
  const Json answer = client->Post(volPath(v, "/free-space"), Json::object());
  printer.Done(answer,
               "%s: %s given back to its computer; its share is back in about a minute (mount it "
               "again where it was mounted)",
               v.Name, output::Bytes(numberOf(answer, "cache_used_bytes")));
}

constexpr std::string_view kFamilyLongHelp =
    "A volume is a block device backed by your hub (or your own S3 store). Every\n"
    "write is kept as history, so it can be restored to any point in time, and an\n"
    "appliance on your computer presents it as NFS, SMB or iSCSI.";

constexpr std::string_view kFamilyExamples =
    "  velx volume list\n"
    "  velx volume list -o plain | cut -f1              # names only\n"
    "  velx volume list -o json | jq '.[].name'\n"
    "  velx volume show backups\n"
    "  velx volume show backups -o json\n"
    "  velx volume create backups --size 100GB --type nfs\n"
    "  velx volume create shares --size 2TB --type smb --encryption customer\n"
    "  velx volume create archive --size 500GB --type nfs --store 3   # on your own S3 store\n"
    "  velx volume delete old-backups\n"
    "  velx volume delete old-backups --yes\n"
    "  velx volume grow backups 200GiB\n"
    "  velx volume shrink backups 200GiB\n"
    "  velx volume free-space backups";

constexpr std::string_view kCreateLongHelp =
    "--type is how the appliance presents the volume: smb (a drive in Finder, File\n"
    "Explorer or a Linux mount; the default, as in the dashboard and the apps),\n"
    "nfs (Linux and macOS), iscsi (a raw block device for a Linux or Windows\n"
    "initiator, which a Mac serves to the network), none (block device only) or\n"
    "nfs+smb.\n"
    "\n"
    "Sizes are decimal (100GB is 10^11 bytes) unless written as GiB.\n"
    "\n"
    "--encryption customer encrypts every block with a key only you hold. Its file\n"
    "is created by `velx appliance deploy` on the computer that runs the appliance\n"
    "(~/.velx/<container>.key); the server never sees it, and losing it makes the\n"
    "volume unrecoverable by anyone. It is fixed at creation.\n"
    "\n"
    "--retention-days (7 to 60, default 30) is how long the daily checkpoints are\n"
    "kept and how long a snapshot lives before it expires by itself; change it\n"
    "later with `velx history retention`.";

constexpr std::string_view kDeleteLongHelp =
    "Deleting frees the volume's slot and disconnects its appliance. The data is\n"
    "kept: `velx volume deleted list` shows it and `velx volume deleted restore`\n"
    "brings it back until it is purged.\n"
    "\n"
    "A volume that is being resized is not deleted, because its appliance is still\n"
    "uploading what the resize waits for; --force deletes it anyway.";

constexpr std::string_view kFreeSpaceLongHelp =
    "The volume is flushed and the flush waited for, the appliance restarts without\n"
    "its cache file and the volume is mounted again (through the desktop app's\n"
    "agent when one runs here; without it the control plane does the restart and\n"
    "mounting it again is yours to do). The share is away for about a minute; every\n"
    "block read afterwards comes from the vault until it is cached again, and the\n"
    "next writes land in the cache as before.";

// Extra arguments are accepted and ignored, so `velx volume list backups` still lists every
// volume.
std::unique_ptr<cli::Command> listCmd(app& a) {
  return leafCommand("list", "List your volumes", "", cli::ArbitraryArgs(),
                     [&a](cli::Command&, const cli::Args&) { runList(a); });
}

std::unique_ptr<cli::Command> showCmd(app& a) {
  return leafCommand("show <volume>", "Show one volume with its appliance, sync and storage state",
                     "", cli::ExactArgs(1),
                     [&a](cli::Command&, const cli::Args& args) { runShow(a, args[0]); });
}

// The options are shared with the handler because the flags store only raw pointers into them. The
// handler's copy of the pointer keeps them alive after this function returns.
std::unique_ptr<cli::Command> createCmd(app& a) {
  auto opts = std::make_shared<createOptions>();
  auto cmd = leafCommand("create <name>", "Create a volume", "", cli::ExactArgs(1),
                         [&a, opts](cli::Command& c, const cli::Args& args) {
                           runCreate(a, c, *opts, args[0]);
                         });
  cmd->long_help = kCreateLongHelp;
  cli::FlagSet& f = cmd->Flags();
  // Marked as required on the flag itself, so runCreate has no message of its own for a missing
  // size.
  f.StringVar(&opts->size, "size", cli::kNoShorthand, "",
              "size, e.g. 100GB, 2TB, 50GiB (required)")
      .required = true;
  f.StringVar(&opts->type, "type", cli::kNoShorthand, "smb",
              "presentation: smb, nfs, iscsi, none or nfs+smb (smb, as the dashboard and the "
              "apps)");
  f.StringVar(&opts->encryption, "encryption", cli::kNoShorthand, "customer",
              "customer (a key only you hold, created on your computer at deploy; the default "
              "since 1.0.77) or none");
  f.IntVar(&opts->store, "store", cli::kNoShorthand, 0,
           "id of your own S3 store to keep the data on (see: velx store list)");
  // The zstd default is never sent: runCreate leaves the member out unless the flag was typed.
  // Changing it here changes only what the user is told.
  f.StringVar(&opts->compression, "compression", cli::kNoShorthand, "zstd",
              "how new blocks are compressed before upload: zstd, deflate or off");
  // 0 means not chosen and is not a level. The defaults in the help text depend on the compression
  // and are not applied here.
  f.IntVar(&opts->compressionLevel, "compression-level", cli::kNoShorthand, 0,
           "zstd 1-19 (default 3), deflate 1-9 (default 6)");
  f.StringVar(&opts->writeback, "writeback", cli::kNoShorthand, "",
              "when writes are uploaded: vm, files or database (default: vm for iscsi, files "
              "otherwise; see velx volume writeback)");
  f.IntVar(&opts->retentionDays, "retention-days", cli::kNoShorthand, 30,
           "days the daily checkpoints are kept and a snapshot lives, 7-60");
  f.BoolVar(&opts->noReclaim, "no-reclaim", cli::kNoShorthand, false,
            "keep freed blocks instead of handing them back to the store (see velx volume "
            "reclaim)");
  return cmd;
}

std::unique_ptr<cli::Command> deleteCmd(app& a) {
  auto cmd = leafCommand("delete <volume>",
                         "Delete a volume (its data stays restorable until purged)", "",
                         cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) {
                           // The flags are read by name, so these two strings must match the ones
                           // registered below.
                           runDelete(a, args[0], c.GetBool("storage-gone"), c.GetBool("force"));
                         });
  cmd->long_help = kDeleteLongHelp;
  cmd->Flags().Bool("storage-gone", cli::kNoShorthand, false,
                    "the hub holding the data no longer exists (skip hub-side cleanup)");
  cmd->Flags().Bool("force", cli::kNoShorthand, false,
                    "delete although the volume is being resized (what it has not uploaded yet "
                    "is lost)");
  return cmd;
}

// As a string_view, word is not copied by the handler, so it has to be text that outlives the
// command, like the literals in newVolumeCmd. The same word names the command and, in runResize,
// the route.
std::unique_ptr<cli::Command> resizeCmd(app& a, std::string_view word, std::string shortHelp) {
  return leafCommand(std::string(word) + " <volume> <size>", std::move(shortHelp), "",
                     cli::ExactArgs(2), [&a, word](cli::Command&, const cli::Args& args) {
                       runResize(a, word, args[0], args[1]);
                     });
}

std::unique_ptr<cli::Command> freeSpaceCmd(app& a) {
  auto cmd = leafCommand("free-space <volume>",
                         "Give the volume's cache on its computer back to the disk; reads come "
                         "from the vault until cached again",
                         "", cli::ExactArgs(1),
                         [&a](cli::Command&, const cli::Args& args) { runFreeSpace(a, args[0]); });
  cmd->long_help = kFreeSpaceLongHelp;
  return cmd;
}

}  // namespace

// Builds the tree from the commands here and those of the other volume sources. The handlers made
// here hold a by reference, so it must outlive the tree.
std::unique_ptr<cli::Command> newVolumeCmd(app& a) {
  auto group = std::make_unique<cli::Command>("volume", "Create, list, resize and delete volumes");
  group->aliases = {"vol", "volumes"};
  group->long_help = kFamilyLongHelp;
  group->example = kFamilyExamples;
  group->AddCommand(newVolumeRediscoverCmd(a));
  group->AddCommand(listCmd(a));
  group->AddCommand(showCmd(a));
  group->AddCommand(newVolumeStatusCmd(a));
  group->AddCommand(createCmd(a));
  group->AddCommand(deleteCmd(a));
  group->AddCommand(resizeCmd(a, "grow", "Grow a volume"));
  group->AddCommand(resizeCmd(a, "shrink", "Shrink a volume"));
  group->AddCommand(freeSpaceCmd(a));
  group->AddCommand(newVolumeDeletedCmd(a));
  group->AddCommand(newVolumeExportCmd(a));
  group->AddCommand(newVolumeIscsiCmd(a));
  group->AddCommand(newVolumeCompressionCmd(a));
  group->AddCommand(newVolumeWritebackCmd(a));
  group->AddCommand(newVolumeReclaimCmd(a));
  return group;
}

}  // namespace velx::cmd
