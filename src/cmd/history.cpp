/*
 * Builds the two command trees for a volume's past and carries out their actions. An action first
 * checks those arguments that can be judged locally, then looks the volume up through target,
 * sends its request and prints the answer; a refusal is thrown as exitError with the exit code in
 * front. Collapsing and deleting read the current state first and, unless --yes is given, ask
 * before they send the change. Questions go to standard error, apart from the results. Setting a
 * policy and collapsing end in progressHint, because the work goes on after the command returns.
 */
#include "cmd/history.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <re2/re2.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/helpers.h"
#include "cmd/status.h"
#include "cmd/validate.h"
#include "edition/edition.h"

namespace velx::cmd {
namespace {

using Json = base::Json;

// Longer answers to a typed question are no answer; the limit keeps a stray stream from being
// read whole.
constexpr std::size_t kAnswerLimit = 4096;

// A member that is null counts as not given, the same as a missing one; false, 0 and an empty list
// do count as given.
bool given(const Json& obj, std::string_view key) { return !memberOf(obj, key).is_null(); }

// The items of obj[key] when that is a list, each item that is not an object as an empty one.
std::vector<Json> objects(const Json& obj, std::string_view key) {
  std::vector<Json> items;
  for (const Json& item : asList(memberOf(obj, key))) items.push_back(asMap(item));
  return items;
}

// The text as one line: its trailing newlines replaced by one; nothing for an empty text.
std::string line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text.empty() ? "" : std::string(text) + "\n";
}

// Asks on standard error and reads one line of standard input, whatever it is connected to;
// the answer trimmed of blanks, empty when the input is empty, closed or unreadable.
std::string typedAnswer(app& a, const std::string& prompt) {
  *a.errOut << prompt;
  // The prompts do not end in a newline, so the text is flushed before the read blocks; otherwise
  // it could stay in the buffer while the user is expected to answer.
  a.errOut->flush();
  Line answer = a.in.ReadLine(kAnswerLimit);
  if (answer.tooLong) return "";
  return std::string(base::TrimSpace(answer.text));
}

// An RFC 3339 time in local time with the zone's abbreviation; a text that does not read comes
// back as it is.
std::string zonedTime(const std::string& text) {
  try {
    return formatLocal(base::ParseRFC3339(text), "%Y-%m-%d %H:%M %Z");
  } catch (const std::exception&) {
    return text;
  }
}

// Each action calls this once and builds its paths from the volume returned, so all requests of a
// run address the same volume. The client comes back with it, so the lookup and the later requests
// share one.
std::pair<std::shared_ptr<velx::api::Client>, volume> target(app& a, const std::string& name) {
  std::shared_ptr<velx::api::Client> client = a.api();
  volume v = resolveVolume(*client, name);
  return {client, std::move(v)};
}

// ---- history

void runShow(app& a, const std::string& name) {
  auto [client, v] = target(a, name);
  textResult(a, client->Get(volPath(v, "/history")));
}

void runSet(app& a, const std::string& name, const std::string& policy) {
  // Checked before target, so a malformed policy is refused before the volume is looked up or the
  // change is sent.
  checkPolicy(policy);
  auto [client, v] = target(a, name);
  textResult(a, client->Post(volPath(v, "/history"), Json{{"policy", policy}}));
  progressHint(a, *client, v);
}

// Works in two steps on one path: GET returns the confirmation text and the blockers, POST with
// the volume's name in confirm starts the collapse. The ways out before the POST (the dry run, a
// blocker, a wrong name) leave the history as it was.
void runCollapse(app& a, const std::string& name, bool dryRun) {
  auto [client, v] = target(a, name);
  const std::string path = volPath(v, "/history/collapse");
  const Json answer = client->Get(path);
  const std::vector<Json> blockers = objects(answer, "blockers");
  const output::Printer& printer = printerOf(a);
  const std::string confirmation = line(displayText(answer, "confirmation"));

  if (dryRun) {
    if (printer.Format == output::kJSON) {
      printer.PrintJSON(answer);
    } else {
      std::string text = confirmation;
      for (const Json& b : blockers) text += "Not now: " + displayText(b, "message") + "\n";
      output::WriteChecked(*a.out, text);
    }
    // Thrown after the preview is printed, so a dry run shows the full picture and still tells a
    // script by exit code 5 that the collapse is blocked at present.
    if (!blockers.empty()) throw exitError(5, "nothing was changed");
    return;
  }

  // Blockers are reported before the question, so nobody types a name for a collapse that cannot
  // start; --yes does not get past them either.
  if (!blockers.empty()) {
    std::vector<std::string> messages;
    for (const Json& b : blockers) messages.push_back(displayText(b, "message"));
    throw exitError(5, base::Join(messages, " ") + " Nothing was changed.");
  }

  std::string confirm = v.Name;
  if (!a.g.yes) {
    confirm = typedAnswer(a, confirmation + "Volume name: ");
    // The comparison is with the name of the volume that was found, not with the argument, and is
    // exact but for surrounding blanks. With --yes the same name is sent unasked, so the request
    // carries it in both cases.
    if (confirm != v.Name) {
      throw exitError(5, "that is not the volume's name. Nothing was changed.");
    }
  }
  const Json done = client->Post(path, Json{{"confirm", confirm}});
  printer.Done(done,
               "the history of %s is being collapsed up to %s. The space returns over the "
               "following days.",
               v.Name, zonedTime(displayText(done, "before")));
  progressHint(a, *client, v);
}

// <days> as a decimal integer with an optional sign, before any range check.
std::int64_t parseDays(const std::string& text) {
  std::string_view digits = text;
  // from_chars reads a minus but no plus, so one plus is taken off here. In "+-5" it stays, which
  // makes the parse fail; without that test the text would pass as -5.
  if (base::HasPrefix(digits, "+") && !base::HasPrefix(digits, "+-")) digits.remove_prefix(1);
  std::int64_t days = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, days);
  // The whole text must be used up: "14d" stops at the d and is refused, as is a number too large
  // for 64 bits. "-3" does pass and is left to checkRetentionDays.
  if (digits.empty() || ec != std::errc() || ptr != end) {
    throw exitError(2, base::Sprintf("retention days %q: a number from 7 to 60", text));
  }
  return days;
}

void runRetention(app& a, const cli::Args& args) {
  std::optional<std::int64_t> days;
  if (args.size() == 2) {
    days = parseDays(args[1]);
    checkRetentionDays(*days);
  }
  auto [client, v] = target(a, args[0]);
  const std::string path = volPath(v, "/retention");
  // Without days the current setting is read, with days it is replaced. The two answers go through
  // the same rows, so both forms of the command print the same view.
  const Json answer = days ? client->Do("PUT", path, {}, Json{{"days", *days}}) : client->Get(path);
  printerOf(a).PrintKV(retentionLines(answer), answer);
}

void runProgress(app& a, const std::string& name, bool watch) {
  auto [client, v] = target(a, name);
  const std::string path = volPath(v, "/history/progress");
  const output::Printer& printer = printerOf(a);
  Json answer;
  while (true) {
    // Each round prints before the test for the end, so the final state is shown too. In JSON
    // output --watch therefore writes one document per round, not a single one.
    answer = client->Get(path);
    if (printer.Format == output::kJSON) {
      printer.PrintJSON(answer);
    } else {
      printProgress(a, answer);
    }
    if (!watch || !base::JsonFlag(answer, "active")) break;
    // A plain pause: Ctrl-C ends the process as it does anywhere else.
    std::this_thread::sleep_for(a.settings.progressWatch);
  }
  // Also reached without --watch, so a single look at a stopped collector exits with 5 as well.
  // The answer is declared outside the loop because this check needs the last round's state.
  if (displayText(answer, "state") == "failed") {
    throw exitError(5, "the collector stopped; it tries again at its next hourly run");
  }
}

// ---- snapshot

void runCreate(app& a, const std::string& name, const std::string& label) {
  checkLabel(label);
  auto [client, v] = target(a, name);
  const Json answer = client->Post(volPath(v, "/snapshots"), Json{{"label", label}});
  textResult(a, answer);
  if (given(answer, "kept_until")) {
    printerOf(a).Notice("kept until %s", localTime(memberOf(answer, "kept_until")));
  }
}

void runList(app& a, const std::string& name) {
  auto [client, v] = target(a, name);
  const Json answer = client->Get(volPath(v, "/snapshots"));
  const output::Printer& printer = printerOf(a);
  // A missing or null list means that the listing is not ready yet, while an empty list means that
  // there are no snapshots and brings no notice. The table is printed either way, with the whole
  // answer passed along for JSON output.
  if (!given(answer, "snapshots")) {
    printer.Notice("the history of %s is being listed now; try again in a minute", v.Name);
  }
  std::vector<output::Row> rows;
  for (const Json& s : objects(answer, "snapshots")) {
    rows.push_back({localTime(memberOf(s, "timestamp")), displayText(s, "label"),
                    given(s, "kept_until") ? localTime(memberOf(s, "kept_until")) : "for good"});
  }
  for (const Json& s : objects(answer, "deleted")) {
    rows.push_back({localTime(memberOf(s, "timestamp")), displayText(s, "label"),
                    "deleted, held until " + localTime(memberOf(s, "held_until"))});
  }
  printer.PrintTable({"time", "label", "kept until"}, rows, answer);
}

void runDelete(app& a, const std::string& name, const std::string& wanted) {
  auto [client, v] = target(a, name);
  const Json listed = client->Get(volPath(v, "/snapshots"));
  // pickSnapshot turns the label or time into one listed entry and throws when nothing matches or
  // several share the label, so nothing below runs without a definite snapshot. A missing list
  // counts as empty and ends in exit code 4.
  const Json chosen = pickSnapshot(asMap(listed)["snapshots"], wanted);
  // A reference into chosen, which has to live as long as this is used. The timestamp goes back
  // exactly as listed, fraction included, whereas the user's text may be a label or a time cut to
  // the second.
  const Json& timestamp = memberOf(chosen, "timestamp");
  if (!a.g.yes) {
    const std::string label = displayText(chosen, "label");
    const std::string answer = typedAnswer(
        a, base::Sprintf("Delete %s of %s from %s? It cannot be opened or restored from "
                         "afterwards. Type yes: ",
                         label.empty() ? "the snapshot" : "snapshot " + label, v.Name,
                         localTime(timestamp)));
    // Only the exact word counts; "y" and "Yes" are refused like an empty answer.
    if (answer != "yes") throw exitError(5, "not confirmed. Nothing was changed.");
  }
  const Json done = client->Post(volPath(v, "/snapshots/delete"), Json{{"timestamp", timestamp}});
  std::string sentence = base::Sprintf(
      "deleted the snapshot of %s from %s; its data is held until %s", v.Name,
      localTime(memberOf(done, "timestamp")), localTime(memberOf(done, "held_until")));
  std::vector<std::string> keptBy;
  for (const Json& item : objects(done, "kept_by")) {
    keptBy.push_back(displayText(item, "kind") + " " + displayText(item, "name"));
  }
  if (!keptBy.empty()) {
    sentence += ". Made from it, and keeping what they need: " + base::Join(keptBy, ", ");
  }
  // The sentence goes in as an argument, not as the format, because the names in it could contain
  // a percent sign.
  printerOf(a).Done(done, "%s", sentence);
}

// ---- help

constexpr const char* kHistoryLongHelp =
    "A volume keeps the earlier contents of blocks that were overwritten or deleted:\n"
    "its history. History is kept in tiers, each coarser than the one before:\n"
    "per second for a while, then per minute, hourly, daily, weekly and monthly.\n"
    "\n"
    "The retention policy is six numbers, how long each tier lasts before the next\n"
    "takes over: seconds-tier minutes, minutes-tier hours, hours-tier days,\n"
    "days-tier weeks, weeks-tier months and months-tier years.";

constexpr const char* kSetLongHelp =
    "The policy is six comma-separated numbers, one per tier: minutes of per-second\n"
    "history, hours of per-minute, days of hourly, weeks of daily, months of weekly\n"
    "and years of monthly history.\n"
    "\n"
    "30,36,14,8,12,3 keeps per-second history for 30 minutes, per-minute for 36\n"
    "hours, hourly for 14 days, daily for 8 weeks, weekly for 12 months and monthly\n"
    "for 3 years.";

constexpr const char* kCollapseLongHelp =
    "Removes every restore point up to one hour ago. Kept are your snapshots, the\n"
    "daily checkpoints inside the volume's retention days (30 unless set; see\n"
    "\"velx history retention\") and everything the volume holds now. The retention\n"
    "policy is not changed. This cannot be undone.\n"
    "\n"
    "The space returns over the following days: every version is locked against\n"
    "deletion for some days after it was written.\n"
    "\n"
    "--dry-run prints what would be removed and kept and what stands in the way, and\n"
    "changes nothing. Without --yes you are asked to type the volume's name.";

constexpr const char* kCollapseExamples =
    "  velx history collapse backups --dry-run\n"
    "  velx history collapse backups\n"
    "  velx history collapse backups --yes";

constexpr const char* kRetentionLongHelp =
    "Retention days, 7 to 60 (30 unless chosen), set how long the daily checkpoints\n"
    "last and how long a snapshot lives before it expires by itself.\n"
    "\n"
    "A change applies to what is created from then on. What is already stored keeps\n"
    "the lock it was written with, so a shorter setting frees space as the older\n"
    "checkpoints and snapshots reach their own dates.\n"
    "\n"
    "The estimate is the volume's measured daily change times the days.";

constexpr const char* kProgressLongHelp =
    "After a collapse or a change of the policy, the hub's collector waits for its\n"
    "turn, reads the volume's history, then deletes what is no longer kept, each\n"
    "version only once its lock has lapsed.\n"
    "\n"
    "This prints where it is (waiting, running with the versions examined and\n"
    "deleted so far, finished, or stopped), how much has been freed, what is still\n"
    "held and until when, and what it holds back for your snapshots and the daily\n"
    "checkpoints.\n"
    "\n"
    "--watch asks again every 5 seconds while it is in progress, then exits 0 when\n"
    "it finished and 5 when the collector stopped.";

constexpr const char* kSnapshotCreateLongHelp =
    "A snapshot is a restore point that the retention budget leaves alone: mark one\n"
    "before an upgrade or a risky change. It lives for the volume's retention days\n"
    "and then expires by itself; the answer says until when.";

constexpr const char* kSnapshotListLongHelp =
    "Your snapshots, newest first, each with the date it expires (\"for good\" for one\n"
    "made before the volume had retention days), then the deleted snapshots whose\n"
    "data is still held until their lock ends.";

constexpr const char* kSnapshotDeleteLongHelp =
    "The snapshot leaves the lists at once and can no longer be opened or restored\n"
    "from. Its data goes when the lock already written on it ends (its expiry plus a\n"
    "few days); until then the list shows it as deleted and held. A recovery volume\n"
    "or an open view made from it keeps what it needs.\n"
    "\n"
    "Daily checkpoints cannot be deleted one by one: their window is the retention\n"
    "days.\n"
    "\n"
    "<time|label> is the snapshot's label, or its time as the JSON listing prints it.\n"
    "Without --yes you are asked to type yes.";

std::unique_ptr<cli::Command> withHelp(std::unique_ptr<cli::Command> cmd, const char* longHelp) {
  cmd->long_help = longHelp;
  return cmd;
}

}  // namespace

std::vector<output::Pair> retentionLines(const Json& answer) {
  const std::string days = displayText(answer, "days");
  std::vector<output::Pair> rows = {{"volume", displayText(answer, "volume")},
                                    {"retention days", days}};
  // The daily change alone decides whether an estimate is shown: 0 is a measurement, a missing or
  // non-numeric value is not. The estimate itself comes ready-made in the answer and is not
  // computed here.
  if (memberOf(answer, "daily_change_bytes").is_number()) {
    rows.emplace_back("daily change",
                      output::Bytes(memberOf(answer, "daily_change_bytes")) + " a day (measured)");
    rows.emplace_back("estimate", "about " + output::Bytes(memberOf(answer, "estimated_bytes")) +
                                      " for " + days + " days");
  } else {
    rows.emplace_back("estimate", "not measured yet");
  }
  // The pending flag is tested first, so days that still wait for the hub are not reported as
  // never set. When the days are in force neither branch applies and the row is left out.
  if (base::JsonFlag(answer, "pending")) {
    rows.emplace_back("state",
                      "not in force yet: the hub has not taken it (tried again at the next "
                      "measurement)");
  } else if (!given(answer, "in_force_days")) {
    rows.emplace_back(
        "state", "never set on the hub: daily checkpoints for 30 days, snapshots kept for good");
  }
  rows.emplace_back("note", displayText(answer, "note"));
  return rows;
}

void printProgress(app& a, const Json& answer) {
  const std::string summary = displayText(answer, "summary");
  if (summary.empty()) {
    output::WriteChecked(
        *a.out, "Nothing to report: no collapse or retention change has been asked for.\n");
    return;
  }
  std::string text = summary + "\n";
  for (const Json& item : asList(memberOf(answer, "lines")))
    text += "  " + output::Str(item) + "\n";
  output::WriteChecked(*a.out, text);
}

void progressHint(app& a, const velx::api::Client& client, const volume& v) {
  if (printerOf(a).Format == output::kJSON) return;
  try {
    const std::string summary = displayText(client.Get(volPath(v, "/history/progress")), "summary");
    if (!summary.empty()) *a.errOut << summary << "\n";
  } catch (const std::exception&) {
    // The hint is a courtesy; the change itself was made.
  }
  *a.errOut << base::Sprintf(
      edition::CommandText("Follow it with: velx history progress %s --watch\n"), v.Name);
  a.errOut->flush();
}

base::TimePoint parseInstant(std::string_view text) {
  // Compiled once, at the first call. The pattern is applied before the parser so that just this
  // one spelling is taken: "2026-09-20 08:00:00Z" with a blank, or a fraction of ten digits, fails
  // here whatever the parser would make of it.
  static const RE2 instant(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,9})?(Z|[+-][0-9]{2}:[0-9]{"
      "2})");
  if (RE2::FullMatch(text, instant)) {
    // The parser may refuse a text of the right shape; its exception is dropped so that both
    // failures end in the one base::Error below, the type that pickSnapshot catches.
    try {
      return base::ParseRFC3339(text);
    } catch (const std::exception&) {
    }
  }
  throw base::Error(base::Sprintf("not an instant: %q", text));
}

Json pickSnapshot(const Json& snapshots, std::string_view wanted) {
  std::vector<Json> labelled;
  for (const Json& item : asList(snapshots)) {
    const Json s = asMap(item);
    // Labels are tried before times, so a snapshot whose label reads as a time is found by that
    // label even if another was taken at that moment. The comparison is exact, upper and lower
    // case included.
    if (displayText(s, "label") == wanted) labelled.push_back(s);
  }
  if (labelled.size() == 1) return labelled[0];
  if (labelled.size() > 1) {
    std::vector<std::string> times;
    for (const Json& s : labelled) times.push_back(displayText(s, "timestamp"));
    throw exitError(2, base::Sprintf("%d snapshots are labelled %q; name one by its time: %s",
                                     labelled.size(), wanted, base::Join(times, ", ")));
  }
  // Fractions are dropped on both sides, and instants are compared, not texts:
  // 2026-09-20T08:00:00Z matches a snapshot listed at 2026-09-20T08:00:00.734Z, and so does
  // 2026-09-20T10:00:00+02:00.
  auto second = [](base::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); };
  std::optional<base::TimePoint> at;
  try {
    // An argument that is no instant may simply be an unknown label, so the error is dropped, the
    // search by time is skipped and the exit 4 message below is the result.
    at = parseInstant(wanted);
  } catch (const base::Error&) {
  }
  if (at) {
    for (const Json& item : asList(snapshots)) {
      const Json s = asMap(item);
      // Tried item by item, so one entry with an unreadable timestamp is passed over instead of
      // ending the search.
      try {
        if (second(parseInstant(displayText(s, "timestamp"))) == second(*at)) return s;
      } catch (const base::Error&) {
      }
    }
  }
  throw exitError(4, base::Sprintf("no snapshot %q (see: velx snapshot list)", wanted));
}

// The actions hold the app by reference, so it must outlive the command tree. They index args
// relying on the argument rule given beside them; a change to the rule or to the indexes has to
// keep the two in step.
std::unique_ptr<cli::Command> newHistoryCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "history", "Show or set a volume's retention policy, or collapse its history");
  group->long_help = kHistoryLongHelp;

  group->AddCommand(
      leafCommand("show <volume>", "Show the retention policy and what it currently holds",
                  "  velx history show backups", cli::ExactArgs(1),
                  [&a](cli::Command&, const cli::Args& args) { runShow(a, args[0]); }));

  group->AddCommand(withHelp(
      leafCommand("set <volume> <policy>", "Set the retention policy",
                  "  velx history set backups 30,36,14,8,12,3", cli::ExactArgs(2),
                  [&a](cli::Command&, const cli::Args& args) { runSet(a, args[0], args[1]); }),
      kSetLongHelp));

  auto collapse = withHelp(
      leafCommand("collapse <volume>",
                  "Give up a volume's restore points, except snapshots and daily checkpoints",
                  kCollapseExamples, cli::ExactArgs(1),
                  [&a](cli::Command& c, const cli::Args& args) {
                    // Read when the action runs, by the name under which the flag is added below;
                    // the two strings have to stay equal.
                    runCollapse(a, args[0], c.GetBool("dry-run"));
                  }),
      kCollapseLongHelp);
  collapse->Flags().Bool("dry-run", cli::kNoShorthand, false,
                         "print what would be removed and kept; change nothing");
  group->AddCommand(std::move(collapse));

  group->AddCommand(withHelp(
      leafCommand("retention <volume> [<days>]",
                  "Show or set how long daily checkpoints and snapshots are kept (7-60 days)",
                  "  velx history retention backups\n  velx history retention backups 14",
                  cli::RangeArgs(1, 2),
                  [&a](cli::Command&, const cli::Args& args) { runRetention(a, args); }),
      kRetentionLongHelp));

  auto progress = withHelp(
      leafCommand("progress <volume>",
                  "Show what the last collapse or retention change is doing, and its result",
                  "  velx history progress backups\n  velx history progress backups --watch",
                  cli::ExactArgs(1),
                  [&a](cli::Command& c, const cli::Args& args) {
                    runProgress(a, args[0], c.GetBool("watch"));
                  }),
      kProgressLongHelp);
  progress->Flags().Bool("watch", cli::kNoShorthand, false,
                         "repeat every 5 seconds while it is in progress");
  group->AddCommand(std::move(progress));
  return group;
}

std::unique_ptr<cli::Command> newSnapshotCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "snapshot", "Mark, list or delete named moments that retention does not thin out");

  // The flag writes through the plain pointer passed to StringVar, while the action's copy of the
  // shared pointer keeps the string alive after this function returns. A plain local string would
  // be gone by the time the flags are parsed.
  auto label = std::make_shared<std::string>();
  auto create = withHelp(
      leafCommand(
          "create <volume>", "Mark now as a named snapshot",
          "  velx snapshot create backups --label before-upgrade", cli::ExactArgs(1),
          [&a, label](cli::Command&, const cli::Args& args) { runCreate(a, args[0], *label); }),
      kSnapshotCreateLongHelp);
  create->Flags().StringVar(label.get(), "label", cli::kNoShorthand, "",
                            "label: letters, digits, space, . _ and -, up to 128 characters");
  group->AddCommand(std::move(create));

  group->AddCommand(
      withHelp(leafCommand("list <volume>", "List a volume's snapshots and until when each is kept",
                           "  velx snapshot list backups", cli::ExactArgs(1),
                           [&a](cli::Command&, const cli::Args& args) { runList(a, args[0]); }),
               kSnapshotListLongHelp));

  // The second argument goes to pickSnapshot as typed; whether it is a label or a time is decided
  // there, against the current listing.
  group->AddCommand(withHelp(
      leafCommand("delete <volume> <time|label>", "Delete one of your snapshots",
                  "  velx snapshot delete backups before-upgrade\n"
                  "  velx snapshot delete backups 2026-09-20T08:00:00Z --yes",
                  cli::ExactArgs(2),
                  [&a](cli::Command&, const cli::Args& args) { runDelete(a, args[0], args[1]); }),
      kSnapshotDeleteLongHelp));
  return group;
}

}  // namespace velx::cmd
