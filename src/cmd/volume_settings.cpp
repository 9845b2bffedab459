/*
 * Shows and changes per-volume settings (compression, iSCSI access, space reclaim, upload timing)
 * for four commands. The functions at the end build the commands and their flags; running one
 * resolves the volume through target(), then sends a GET when no change was asked for or a PUT
 * with the requested values. Both kinds of answer go through the same printing code, so a change
 * displays what the server reports back rather than what the user typed. Settings live on the
 * server; here only the option structs carry values, from flag parsing to the run function.
 */
#include "cmd/volume_settings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/helpers.h"
#include "cmd/status.h"
#include "cmd/validate.h"
#include "cmd/volume_lookup.h"
#include "config/config.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

using Json = base::Json;

// Strict on purpose: a missing key, null, the number 1 or the string "true" all count as false, so
// callers can ask about optional keys without checking for them first.
bool isTrue(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  // The type test has to come before get<bool>(), which throws on a value of another type.
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The member when it is an object, else an empty object.
Json member(const Json& obj, std::string_view key) {
  // A non-object gives an empty object instead of an error, so calls can be nested, as
  // writebackLabel does with "profiles" and then a name in it.
  if (!obj.is_object()) return Json::object();
  auto it = obj.find(key);
  return it == obj.end() ? Json::object() : asMap(*it);
}

// Returns the setting as it stands after the change, in the form the callers also expect from a
// GET.
Json put(const velx::api::Client& client, const std::string& path, const Json& body) {
  return client.Do("PUT", path, {}, body);
}

// Prints a text taken from an answer, and nothing when it is empty. The text goes in as an
// argument of "%s", so a percent sign inside it is not read as a format.
void noticeText(app& a, const std::string& text) {
  if (!text.empty()) printerOf(a).Notice("%s", text);
}

// The client and the volume of the command's argument.
std::pair<std::shared_ptr<velx::api::Client>, volume> target(app& a, const std::string& text) {
  // The shared pointer is handed back with the volume, so the caller holds the client for its
  // further requests.
  std::shared_ptr<velx::api::Client> client = a.api();
  // An unknown or deleted volume throws here, before a settings path is built, so no change can be
  // sent for it.
  volume v = resolveVolume(*client, text);
  return {client, std::move(v)};
}

// ---- compression

struct compressionOptions {
  // Empty and 0 are only placeholders: runCompression asks Changed() whether a flag was given and
  // ignores these fields otherwise.
  std::string set;
  std::int64_t level = 0;
};

// With neither flag this shows the setting. Algorithm and level are sent as typed; their ranges
// are not checked here.
void runCompression(app& a, cli::Command& c, const std::string& name,
                    const compressionOptions& o) {
  auto [client, v] = target(a, name);
  const std::string path = volPath(v, "/compression");
  const bool write = c.Changed("set") || c.Changed("level");
  Json answer;
  if (!write) {
    answer = client->Get(path);
  } else {
    std::string algorithm = o.set;
    // --level alone needs the algorithm it belongs to, so the current one is read first and sent
    // back. On a volume set to zstd, "--level 9" sends compression "zstd" and level 9.
    if (!c.Changed("set")) algorithm = displayText(client->Get(path), "compression");
    Json body = {{"compression", algorithm}};
    // Left out when --level was not given, so "--set deflate" sends no level at all and never the
    // placeholder 0.
    if (c.Changed("level")) body["level"] = o.level;
    answer = put(*client, path, body);
  }
  printerOf(a).PrintKV({{"volume", displayText(answer, "volume")},
                        {"compression", compressionLabel(memberOf(answer, "compression"),
                                                         memberOf(answer, "level"))}},
                       answer);
  const Json inUse = member(answer, "in_use");
  // Without an "in_use" object there is nothing to compare, so a change is followed by the
  // answer's own text on when it applies, and a plain show ends here.
  if (inUse.empty()) {
    if (write) noticeText(a, displayText(answer, "applies"));
    return;
  }
  const std::string current = compressionLabel(memberOf(inUse, "compression"), memberOf(inUse, "level"));
  // The answer decides whether a restart is pending; the two labels are not compared here.
  if (isTrue(answer, "restart_needed")) {
    printerOf(a).Notice(
        "the appliance still uses %s until it restarts (Restart appliance in the Vellumix app, or "
        "docker restart on its computer)",
        current);
  } else {
    printerOf(a).Notice("in use: %s", current);
  }
}

// ---- iscsi

void runIscsi(app& a, cli::Command& c, const std::string& name) {
  auto [client, v] = target(a, name);
  if (c.GetBool("chap") && c.GetBool("no-chap")) {
    throw exitError(2, "--chap and --no-chap together: pick one");
  }
  // Collects only what the flags ask to change. Left empty, it makes the last line of this
  // function send a GET; otherwise a PUT. "--portal nas1 --no-chap" sends portal "nas1" and chap
  // false.
  Json body = Json::object();
  // Clearing is sent as an empty portal and wins over --portal when both are given.
  if (c.GetBool("clear-portal")) {
    body["portal"] = "";
  } else if (c.Changed("portal")) {
    body["portal"] = c.GetString("portal");
  }
  // With neither CHAP flag the key stays out of the body, so changing the portal alone does not
  // send a CHAP value.
  if (c.GetBool("no-chap")) {
    body["chap"] = false;
  } else if (c.GetBool("chap")) {
    body["chap"] = true;
  }
  const std::string path = volPath(v, "/iscsi");
  printIscsiFacts(a, body.empty() ? client->Get(path) : put(*client, path, body));
}

// ---- reclaim

void runReclaim(app& a, cli::Command& c, const std::string& name) {
  const bool on = c.GetBool("on");
  const bool off = c.GetBool("off");
  const bool now = c.GetBool("now");
  // Checked before target(), so a contradictory command ends with exit 2 without a request. Flags
  // count by value: "--on=false" is the same as not giving --on.
  if ((on && off) || (now && (on || off))) throw exitError(2, "one of --on, --off or --now");
  auto [client, v] = target(a, name);
  const output::Printer& printer = printerOf(a);
  // A trim is an action, not a setting: it has its own path and rows, and returns before the
  // setting is read.
  if (now) {
    const Json answer = client->Post(volPath(v, "/reclaim/now"), Json::object());
    printer.PrintKV({{"volume", displayText(answer, "volume")},
                     {"reclaimed", stored(memberOf(answer, "reclaimed_bytes")) +
                                       " handed back; the store frees it at the next upload"},
                     {"at", displayText(answer, "at")}},
                    answer);
    return;
  }
  const std::string path = volPath(v, "/reclaim");
  // The body carries the value of --on, so --off sends enabled false. With neither flag the
  // setting is only read.
  const Json answer = on || off ? put(*client, path, {{"enabled", on}}) : client->Get(path);
  std::string state = "off";
  // "default" matters only while reclaim is enabled; a disabled volume shows plain "off".
  if (isTrue(answer, "enabled")) state = isTrue(answer, "default") ? "on (the default)" : "on";
  std::vector<output::Pair> rows = {
      {"volume", displayText(answer, "volume")},
      {"reclaim", state},
      {"who trims", displayText(answer, "kind") == "iscsi"
                        ? "the computer that mounted the disk trims it; the target advertises UNMAP"
                        : "the appliance trims its own filesystem (--now trims it at once)"},
      {"unit", stored(memberOf(answer, "granularity_bytes")) +
                   " blocks: a block is freed only when all of it is free"}};
  // The row appears only once the answer holds a record of an earlier reclaim.
  if (const Json last = member(answer, "last_reclaim"); !last.empty()) {
    rows.emplace_back("last reclaim",
                      stored(memberOf(last, "bytes")) + " at " + displayText(last, "at"));
  }
  printer.PrintKV(rows, answer);
  // The limits are extra lines for a table reader; the other formats get no such lines, and the
  // whole answer was already passed to PrintKV.
  if (printer.Format == output::kTable) {
    for (const Json& limit : asList(memberOf(answer, "limits"))) noticeText(a, output::Str(limit));
  }
  if (on || off) noticeText(a, displayText(answer, "applies"));
}

// ---- writeback

struct writebackOptions {
  std::string mode;
  std::string quietFor;
  std::string idle;
  std::string maxAge;
};

// Shared by the three times, so leaving out any one of them shows the full set that custom needs.
constexpr std::string_view kCustomWants =
    "--mode custom wants --quiet-for, --idle and --max-age (e.g. --quiet-for 30s --idle 10s "
    "--max-age 15m)";

// A custom time as whole seconds, any fraction dropped.
std::int64_t customSeconds(std::string_view flag, const std::string& value) {
  // An empty text means the flag was not given, or was given empty; both are refused before
  // anything is sent.
  if (value.empty()) throw exitError(2, std::string(kCustomWants));
  std::optional<base::Duration> d;
  try {
    // A parse error is dropped here and leaves d empty, so unreadable and negative values end in
    // the same message naming the flag.
    d = base::ParseDuration(value);
  } catch (const base::Error&) {
  }
  if (!d || d->count() < 0) {
    throw exitError(2, base::Sprintf("--%s wants a duration like 30s or 15m (got %q)", flag, value));
  }
  // Rounds toward zero: 15m gives 900, 1.9 seconds gives 1, and anything below one second gives 0.
  return std::chrono::duration_cast<std::chrono::seconds>(*d).count();
}

// The writeback profiles a user may name with --mode.
constexpr std::string_view kWritebackModes[] = {"vm", "files", "database", "custom", "default"};

void runWriteback(app& a, cli::Command& c, const std::string& name, const writebackOptions& o) {
  // The global --profile chooses the profiles-file entry here as everywhere; a writeback
  // profile's name there that is no saved profile was meant for --mode.
  if (std::find(std::begin(kWritebackModes), std::end(kWritebackModes), a.g.profile) !=
          std::end(kWritebackModes) &&
      !config::Saved(a.g.profile)) {
    // Reached with "--profile vm" when no saved profile is called vm. If one is, the command goes
    // on and uses it as usual.
    throw exitError(2, base::Sprintf("use --mode %s to set the writeback profile", a.g.profile));
  }
  auto [client, v] = target(a, name);
  // Any one of the time flags makes this a change, even without --mode.
  const bool times = c.Changed("quiet-for") || c.Changed("idle") || c.Changed("max-age");
  const bool write = times || c.Changed("mode");
  const std::string path = volPath(v, "/writeback");
  Json answer;
  if (!write) {
    answer = client->Get(path);
  } else {
    // Time flags alone imply custom, but all three are still required: "--quiet-for 45s" by itself
    // is refused by customSeconds for the missing --idle.
    const std::string profile = c.Changed("mode") ? o.mode : "custom";
    Json body = {{"profile", profile}};
    if (profile == "custom") {
      body["quiet_seconds"] = customSeconds("quiet-for", o.quietFor);
      body["idle_seconds"] = customSeconds("idle", o.idle);
      body["max_age_seconds"] = customSeconds("max-age", o.maxAge);
    } else if (times) {
      // A named profile brings its own times, so "--mode vm --idle 5s" is refused rather than
      // dropping the time silently.
      throw exitError(2, "--quiet-for, --idle and --max-age go with --mode custom");
    }
    answer = put(*client, path, body);
  }
  printerOf(a).PrintKV(
      {{"volume", displayText(answer, "volume")},
       {"profile", writebackLabel(answer)},
       {"quiet", displayText(answer, "quiet_seconds") + "s after a block's last write"},
       {"idle", displayText(answer, "idle_seconds") + "s without any write to the volume"},
       {"max age", ago(memberOf(answer, "max_age_seconds")) +
                       " -- no write waits longer (the RPO bound)"}},
      answer);
  const Json inUse = member(answer, "in_use");
  bool differs = false;
  // Only the three times are compared, as display texts; the profile name is not. Switching to a
  // profile with the same times therefore counts as no difference.
  for (std::string_view key : {"quiet_seconds", "idle_seconds", "max_age_seconds"}) {
    differs = differs || displayText(inUse, key) != displayText(answer, key);
  }
  // The empty test is needed because an absent "in_use" would look different from any answer that
  // has times. When the appliance lags behind, this notice replaces the "applies" text.
  if (!inUse.empty() && differs) {
    printerOf(a).Notice("the appliance still uses quiet %ss, idle %ss, max age %s until it restarts",
                        displayText(inUse, "quiet_seconds"), displayText(inUse, "idle_seconds"),
                        ago(memberOf(inUse, "max_age_seconds")));
  } else if (write) {
    noticeText(a, displayText(answer, "applies"));
  }
}

}  // namespace

// Gives "vm (LABEL, the default)" when the answer's "profiles" describes vm and "default" is true,
// "vm (LABEL)" when it is not the default, and the bare name when the profile has no entry.
std::string writebackLabel(const Json& answer) {
  std::string name = displayText(answer, "profile");
  // An answer that names no profile is shown as files.
  if (name.empty()) name = "files";
  const Json entry = member(member(answer, "profiles"), name);
  if (entry.empty()) return name;
  return name + " (" + displayText(entry, "label") +
         (isTrue(answer, "default") ? ", the default" : "") + ")";
}

// Takes the answer of a GET or a PUT alike. Fields are read from an object form of it, while
// PrintKV receives the answer unchanged.
void printIscsiFacts(app& a, const Json& raw) {
  const Json answer = asMap(raw);
  std::string user = "-";
  // Stands unless "chap" is exactly true, so an answer without that key also reads as CHAP off.
  std::string secret =
      "none: CHAP is OFF, anyone who reaches the portal can log in (--chap turns it back on)";
  if (isTrue(answer, "chap")) {
    user = displayText(answer, "chap_user");
    secret = displayText(answer, "chap_password");
    // CHAP can be on while the answer holds no password; the row then says where to find it
    // instead of staying blank.
    if (secret.empty()) secret = "(only in the appliance's log: redeploy it to adopt an issued secret)";
  }
  std::string portal = displayText(answer, "portal");
  // The address in the answer is still shown when no portal was set; the added words tell the
  // reader that other machines cannot use it.
  if (!isTrue(answer, "portal_is_set")) portal += "  (this computer only; set --portal for other machines)";
  const output::Printer& printer = printerOf(a);
  printer.PrintKV({{"volume", displayText(answer, "volume")},
                   {"target", displayText(answer, "target")},
                   {"portal", portal},
                   {"port", displayText(answer, "port")},
                   {"lun", displayText(answer, "lun")},
                   {"chap user", user},
                   {"chap secret", secret}},
                  raw);
  const Json commands = member(answer, "commands");
  // The fixed list sets the order, Linux before Windows, and a system without commands gets no
  // heading.
  for (auto [key, head] : {std::pair{"linux", "Linux"}, std::pair{"windows", "Windows"}}) {
    const Json list = asList(memberOf(commands, key));
    if (list.empty()) continue;
    std::vector<std::string> lines;
    for (const Json& command : list) lines.push_back("  " + output::Str(command));
    printer.Notice("\n%s:\n%s", head, base::Join(lines, "\n"));
  }
  const Json notes = asList(memberOf(answer, "notes"));
  if (notes.empty()) return;
  // An empty notice puts a blank line between the notes and what came before.
  printer.Notice("");
  for (const Json& note : notes) printer.Notice("note: %s", output::Str(note));
}

std::unique_ptr<cli::Command> newVolumeCompressionCmd(app& a) {
  // The flags write into this struct and the handler reads it when the command runs. The handler's
  // copy of the pointer keeps it alive after this function returns. The app is captured by
  // reference and has to outlive the command.
  auto o = std::make_shared<compressionOptions>();
  auto c = leafCommand(
      "compression <volume>", "Show or set how a volume's new blocks are compressed before upload",
      "  velx volume compression photos\n"
      "  velx volume compression photos --set zstd --level 9\n"
      "  velx volume compression vmimages --set off",
      cli::ExactArgs(1),
      [&a, o](cli::Command& cmd, const cli::Args& args) { runCompression(a, cmd, args[0], *o); });
  // The levels and the default named here are plain text that no code checks, so they have to be
  // kept in step with what the server accepts by hand.
  c->long_help =
      "Every block is compressed before it is uploaded. zstd (the default, level 3)\n"
      "is fast with a good ratio; higher levels shrink the upload further and cost\n"
      "CPU on the computer running the appliance. deflate is the older, slower\n"
      "choice; off uploads blocks as they are. Levels: zstd 1-19, deflate 1-9.\n"
      "\n"
      "A change applies to new blocks from the appliance's next start; blocks\n"
      "already stored keep what they were written with and stay readable.";
  c->Flags().StringVar(&o->set, "set", cli::kNoShorthand, "", "zstd, deflate or off");
  c->Flags().IntVar(&o->level, "level", cli::kNoShorthand, 0,
                    "zstd 1-19, deflate 1-9 (omitted: the algorithm's default)");
  return c;
}

std::unique_ptr<cli::Command> newVolumeIscsiCmd(app& a) {
  auto c = leafCommand(
      "iscsi <volume>",
      "Show an iSCSI volume's target, portal, port and CHAP secret; set its portal or turn CHAP "
      "off",
      "  velx volume iscsi vmimages\n"
      "  velx volume iscsi vmimages --portal 192.168.1.20\n"
      "  velx volume iscsi vmimages --clear-portal\n"
      "  velx volume iscsi vmimages --no-chap\n"
      "  velx volume iscsi vmimages -o json",
      cli::ExactArgs(1),
      [&a](cli::Command& cmd, const cli::Args& args) { runIscsi(a, cmd, args[0]); });
  c->long_help =
      "Prints what an initiator needs to connect to an iSCSI volume: the target IQN,\n"
      "the portal address and port, and the CHAP user and secret, with ready-to-paste\n"
      "Linux and Windows lines.\n"
      "\n"
      "The portal is the address other machines use to reach the target: the LAN\n"
      "address of the computer that runs the volume's appliance. Unset, the target is\n"
      "reached from that computer only, at the loopback address.";
  // These flags have no variable of their own: runIscsi looks them up by name, so a renamed flag
  // must be renamed there too.
  cli::FlagSet& f = c->Flags();
  f.String("portal", cli::kNoShorthand, "",
           "the address other machines use to reach this volume's target (IPv4, IPv6 or host "
           "name)");
  f.Bool("clear-portal", cli::kNoShorthand, false,
         "forget the portal: the target is then reached from its own computer only");
  f.Bool("no-chap", cli::kNoShorthand, false,
         "make the target OPEN: no login, anyone who reaches the portal can read and write it");
  // A separate flag from --no-chap, so that giving neither can mean "leave it as it is".
  f.Bool("chap", cli::kNoShorthand, false, "require CHAP again (the default)");
  return c;
}

std::unique_ptr<cli::Command> newVolumeReclaimCmd(app& a) {
  auto c = leafCommand(
      "reclaim <volume>", "Show or set whether freed space is handed back; trim a file volume now",
      "  velx volume reclaim files\n"
      "  velx volume reclaim files --now\n"
      "  velx volume reclaim vmdisks --off",
      cli::ExactArgs(1),
      [&a](cli::Command& cmd, const cli::Args& args) { runReclaim(a, cmd, args[0]); });
  // The 4 MiB here is fixed text, whereas the "unit" row printed by runReclaim comes from the
  // answer's granularity_bytes.
  c->long_help =
      "A volume is a block device in 4 MiB blocks. Deleting files frees nothing by\n"
      "itself: a block leaves the store only when a discard (TRIM, UNMAP) says all of\n"
      "it is free.\n"
      "\n"
      "With reclaim on (the default) an iSCSI volume's target advertises UNMAP and the\n"
      "computer that mounted the disk trims it (fstrim in a Linux guest,\n"
      "Optimize-Volume -ReTrim on Windows, discard=on on a Proxmox disk). An SMB or\n"
      "NFS volume's appliance trims its own filesystem on every delete; --now trims\n"
      "it at once.\n"
      "\n"
      "Space comes back on the hub's schedule: the current size after the next\n"
      "upload, the stored total when history lets the old versions go. The limits\n"
      "(4 MiB units, the stacks that pass discards) print with the setting.";
  cli::FlagSet& f = c->Flags();
  // Two flags instead of one switch give three cases: on, off, and neither, which only shows the
  // setting.
  f.Bool("on", cli::kNoShorthand, false, "hand freed space back (the default)");
  f.Bool("off", cli::kNoShorthand, false,
         "keep freed blocks (no UNMAP advertised, no discard on delete)");
  f.Bool("now", cli::kNoShorthand, false, "SMB/NFS: trim the volume's filesystem now");
  return c;
}

std::unique_ptr<cli::Command> newVolumeWritebackCmd(app& a) {
  // Shared by the flags and the handler, as in newVolumeCompressionCmd. The times are kept as text
  // so that customSeconds can tell a missing one from zero.
  auto o = std::make_shared<writebackOptions>();
  auto c = leafCommand(
      "writeback <volume>", "Show or set when a volume's writes are uploaded",
      "  velx volume writeback vmdisks\n"
      "  velx volume writeback vmdisks --mode database\n"
      "  velx volume writeback vmdisks --mode custom --quiet-for 45s --idle 10s --max-age 20m\n"
      "  velx volume writeback vmdisks --mode default",
      cli::ExactArgs(1),
      [&a, o](cli::Command& cmd, const cli::Args& args) { runWriteback(a, cmd, args[0], *o); });
  // The times listed per profile are for reading only; a named profile is sent by name, without
  // its numbers.
  c->long_help =
      "Writes land on the computer running the appliance at local speed and the\n"
      "upload follows. It waits while the volume is being written: a block uploads\n"
      "once it has gone quiet for a while and the whole volume has been idle for a\n"
      "moment, so a VM clone or a big copy runs at full speed and the upload catches\n"
      "up when it ends. Whatever the volume is doing, no write waits longer than the\n"
      "max age, which bounds how far the offsite copy can fall behind (the RPO).\n"
      "Every upload is a batch that leaves the offsite copy crash-consistent.\n"
      "\n"
      "Profiles:\n"
      "  vm        30s quiet, 10s idle, 15 min max age (virtual disks)\n"
      "  files     15s quiet, 5s idle, 10 min max age (office files and mixed use)\n"
      "  database  5s quiet, 2s idle, 5 min max age (frequent small writes)\n"
      "The default is vm for iSCSI volumes and files for SMB and NFS. custom takes\n"
      "the three values; default clears the choice. A current appliance applies a\n"
      "change within a second.";
  cli::FlagSet& f = c->Flags();
  // Named apart from the global --profile and -q/--quiet, which keep their meaning here.
  f.StringVar(&o->mode, "mode", cli::kNoShorthand, "",
              "the writeback profile: vm, files, database, custom or default");
  f.StringVar(&o->quietFor, "quiet-for", cli::kNoShorthand, "",
              "custom: a block uploads this long after its last write (e.g. 30s)");
  f.StringVar(&o->idle, "idle", cli::kNoShorthand, "",
              "custom: and only once the volume saw no write for this long (e.g. 10s)");
  f.StringVar(&o->maxAge, "max-age", cli::kNoShorthand, "",
              "custom: no write waits longer than this (e.g. 15m)");
  return c;
}

}  // namespace velx::cmd
