/*
 * Shows a volume's status answer either once or redrawn until an interrupt. The command's action
 * resolves the volume, fetches the JSON document and hands it to printStatus, which prints it as
 * JSON, as sorted plain pairs, or as the labelled rows of statusLines. The row builders append to
 * one shared vector, so their call order is the order on screen, and syncRows also looks at the
 * last row to decide where buffer facts go. Fields are read through small accessors that turn an
 * absent or wrongly typed member into null, zero or an empty section, so a partial answer leaves
 * rows out instead of failing. The watch adds a second thread that cancels the request context on
 * an interrupt.
 */
#include "cmd/status.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <system_error>
#include <thread>

#include <re2/re2.h>

#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "cmd/volume_lookup.h"
#include "edition/edition.h"
#include "platform/interrupt.h"

namespace velx::cmd {
namespace {

using Json = base::Json;
using Parts = std::vector<std::string>;

constexpr std::string_view kDot = " · ";

constexpr base::Duration kDefaultEvery = std::chrono::seconds(2);
constexpr base::Duration kShortestEvery = std::chrono::seconds(1);

// One null that lives as long as the program, so the accessors can return a reference even when
// there is no member to refer to.
const Json& none() {
  static const Json null;
  return null;
}

// The member when the value is an object that has it; null otherwise.
const Json& at(const Json& obj, std::string_view key) {
  // The returned reference points into obj or at the shared null, so it must not outlive obj.
  if (!obj.is_object()) return none();
  auto it = obj.find(key);
  return it == obj.end() ? none() : *it;
}

// A section: the member when it is an object, else an empty one.
const Json& sec(const Json& obj, std::string_view key) {
  static const Json empty = Json::object();
  const Json& v = at(obj, key);
  return v.is_object() ? v : empty;
}

// True for a member that is present but null, where given is false. The volume rows use it where
// an explicit null still counts as an answer.
bool has(const Json& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}
bool given(const Json& obj, std::string_view key) { return !at(obj, key).is_null(); }
bool isTrue(const Json& obj, std::string_view key) {
  const Json& v = at(obj, key);
  return v.is_boolean() && v.get<bool>();
}
// Not the opposite of isTrue: both are false when the member is absent or no boolean, so callers
// can say nothing about a state the answer doesn't give.
bool isFalse(const Json& obj, std::string_view key) {
  const Json& v = at(obj, key);
  return v.is_boolean() && !v.get<bool>();
}
// Zero also stands for an absent or non-numeric member; a caller that must tell the two apart
// tests given first.
double num(const Json& obj, std::string_view key) {
  const Json& v = at(obj, key);
  return v.is_number() ? v.get<double>() : 0;
}
std::string text(const Json& obj, std::string_view key) { return output::Str(at(obj, key)); }

// A list with at least one item.
bool nonEmptyList(const Json& v) { return v.is_array() && !v.empty(); }

std::string join(const Parts& parts, std::string_view sep) { return base::Join(parts, sep); }

// Whole numbers of a size, rounded half away from zero.
double roundHalfAway(double v) { return std::round(v); }

// A decimal number filling the whole text.
std::optional<double> readNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes a leading minus but no plus, so the plus is dropped here. A lone "+" then
  // leaves an empty range, which from_chars refuses.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses a number followed by anything else: "12 GB" stops after "12" and gives
  // no value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A date and time without a zone: "2006-01-02T15:04:05" or with a blank for the T, with any
// fraction of a second.
const RE2& zonelessTime() {
  static const RE2 re("^[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?$");
  return re;
}

std::optional<base::TimePoint> readTime(const std::string& s) {
  try {
    // A text that carries its own zone is tried first, so its offset is honoured; only a text
    // refused here can be taken as UTC below.
    return base::ParseRFC3339(s);
  } catch (const std::exception&) {
  }
  if (!RE2::FullMatch(s, zonelessTime())) return std::nullopt;
  std::string utc = s;
  // Index 10 is the place right after the ten characters of the date, which the pattern has made
  // sure holds a T or a blank. The added Z makes the zoneless time UTC.
  utc[10] = 'T';
  utc += 'Z';
  // The pattern checks digits and separators only, so a text with month 13 gets this far and the
  // parse can still fail.
  try {
    return base::ParseRFC3339(utc);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "connected" or "3 connected", online or OFFLINE, and when it was last seen; behind the
// appliance's name when it has one.
std::string applianceValue(const Json& app) {
  Parts parts;
  // For connected true, appliances 3, online true and age_seconds 40 the parts join to "3
  // connected, online, last seen 40 s ago", with "office: " in front when the identity's name is
  // office.
  if (isTrue(app, "connected")) {
    std::string count = text(app, "appliances");
    parts.push_back(count.empty() || count == "1" ? "connected" : count + " connected");
  } else if (isFalse(app, "connected")) {
    parts.push_back("not connected");
  }
  if (isTrue(app, "online")) parts.push_back("online");
  if (isFalse(app, "online")) parts.push_back("OFFLINE");
  if (isTrue(app, "connected")) {
    // The age is preferred because it needs no clock or zone of this computer; the time of the
    // last contact is used only when no age is given.
    if (given(app, "age_seconds")) {
      parts.push_back("last seen " + ago(at(app, "age_seconds")) + " ago");
    } else if (given(app, "last_seen")) {
      parts.push_back("last seen " + localTime(at(app, "last_seen")));
    }
  }
  std::string value = join(parts, ", ");
  std::string name = text(sec(app, "identity"), "name");
  if (name.empty()) return value;
  return parts.empty() ? name + ":" : name + ": " + value;
}

Parts syncParts(const Json& sync) {
  Parts parts;
  if (isTrue(sync, "never_measured")) parts.push_back("not measured yet");
  if (given(sync, "percent")) parts.push_back(base::Sprintf("%s%% synced", text(sync, "percent")));
  // A given zero is reported as nothing waiting, while an absent count adds no part, so an unknown
  // backlog is not shown as an empty one.
  if (given(sync, "pending_bytes")) {
    if (num(sync, "pending_bytes") != 0) {
      std::string part = stored(at(sync, "pending_bytes")) + " waiting to upload";
      // The mark needs an explicit false; an answer that doesn't say whether the figure was
      // measured gets no mark.
      if (isFalse(sync, "pending_is_measured")) part += " (estimate)";
      parts.push_back(part);
    } else {
      parts.push_back("nothing waiting to upload");
    }
  }
  if (isTrue(sync, "active")) {
    std::string r = rate(at(sync, "upload_bytes_per_sec"));
    parts.push_back(r.empty() ? "uploading" : "uploading at " + r);
    if (given(sync, "eta_seconds"))
      parts.push_back("about " + ago(at(sync, "eta_seconds")) + " left");
  } else {
    std::string r = rate(at(sync, "last_upload_bytes_per_sec"));
    // Without an upload running, a zero speed reads as "idle" and tells nothing about the last
    // upload, so it is left out like an absent one.
    if (!r.empty() && r != "idle") parts.push_back("last upload " + r);
  }
  return parts;
}

Parts writebackParts(const Json& wb) {
  Parts parts;
  const Json& backlog = at(wb, "backlog_blocks");
  // The block count alone decides whether there is a backlog; the byte count and the age of the
  // oldest write are only shown.
  if (backlog.is_number() && backlog.get<double>() > 0) {
    parts.push_back(stored(at(wb, "backlog_bytes")) + " waiting, oldest write " +
                    ago(at(wb, "oldest_unuploaded_seconds")) + " old");
    if (given(wb, "catch_up_seconds")) {
      parts.push_back("about " + ago(at(wb, "catch_up_seconds")) + " to catch up");
    }
    // A state other than these three adds no part, so a new state name from the control plane
    // leaves the rest of the row intact.
    std::string state = text(wb, "state");
    if (state == "busy") {
      parts.push_back("held while the volume is written");
    } else if (state == "quiet") {
      parts.push_back("starts " + text(wb, "quiet_seconds") + "s after writes pause");
    } else if (state == "uploading") {
      std::string r = rate(at(wb, "upload_bytes_per_sec"));
      if (!r.empty()) parts.push_back("uploading at " + r);
    }
  } else {
    parts.push_back("synced, nothing waiting");
  }
  // Stands outside the backlog test, so the last consistent point is shown with or without data
  // waiting.
  if (isTrue(wb, "consistent_batches") && given(wb, "last_consistent_at")) {
    parts.push_back("last consistent point " + localTime(at(wb, "last_consistent_at")));
  }
  return parts;
}

Parts bufferParts(const Json& sync) {
  Parts parts;
  // An empty buffer is worth a word only while the volume is offline: 0 percent is left out
  // normally but shown as "buffer 0% full" once offline_seconds is given.
  if (given(sync, "buffer_percent") &&
      (num(sync, "buffer_percent") > 0 || given(sync, "offline_seconds"))) {
    std::string part = base::Sprintf("buffer %s%% full", text(sync, "buffer_percent"));
    if (given(sync, "buffer_bytes")) part += " (" + stored(at(sync, "buffer_bytes")) + ")";
    parts.push_back(part);
  }
  if (isTrue(sync, "disk_low")) {
    std::string part = "DISK LOW";
    if (given(sync, "disk_free_bytes")) {
      part += " (" + stored(at(sync, "disk_free_bytes")) + " free)";
    }
    parts.push_back(part);
  }
  return parts;
}

// The first of the keys that is given, or null.
const Json& firstGiven(const Json& obj, std::initializer_list<std::string_view> keys) {
  // Order is preference, and a key holding null is passed over, so a later spelling can still
  // supply the value.
  for (std::string_view key : keys) {
    if (given(obj, key)) return at(obj, key);
  }
  return none();
}

Parts storageParts(const Json& doc) {
  Parts parts;
  const Json& comp = sec(doc, "composition");
  if (given(comp, "data_bytes")) parts.push_back("data " + stored(at(comp, "data_bytes")));
  if (given(comp, "history_bytes")) {
    std::string part = "history " + stored(at(comp, "history_bytes"));
    if (given(comp, "history_percent")) {
      part += base::Sprintf(" (%s%%)", text(comp, "history_percent"));
    }
    parts.push_back(part);
  }
  const Json& offsite = sec(doc, "offsite");
  // The upper-case spelling wins when both are given; the two are never added or shown side by
  // side.
  if (const Json& v = firstGiven(offsite, {"ARCHIVE_BYTES", "archive_bytes"}); !v.is_null()) {
    parts.push_back("archive " + stored(v));
  }
  if (const Json& v = firstGiven(offsite, {"STORED_BYTES", "stored_bytes"}); !v.is_null()) {
    parts.push_back("stored " + stored(v));
  }
  const Json& local = sec(sec(doc, "sync"), "local");
  if (given(local, "FS_USED_BYTES")) {
    parts.push_back("in use on the volume " + stored(at(local, "FS_USED_BYTES")));
  }
  return parts;
}

// The volume's own rows: what it is, and its compression, upload timing and reclaim settings.
void volumeRows(const Json& vol, std::vector<output::Pair>& rows) {
  std::string name = text(vol, "name");
  // The encryption label also gets whether the member was there at all, since at returns null both
  // for an absent member and for an explicit null.
  rows.emplace_back("Volume",
                    base::Sprintf("%s (id %s), %s, %s, created %s, encryption %s", name,
                                  text(vol, "id"), text(vol, "presentation_type"),
                                  stored(at(vol, "size_bytes")), localTime(at(vol, "created_at")),
                                  encryptionLabel(at(vol, "encryption"), has(vol, "encryption"))));
  if (has(vol, "compression")) {
    rows.emplace_back("Compression",
                      compressionLabel(at(vol, "compression"), at(vol, "compression_level")) +
                          edition::CommandText(" (change: velx volume compression ") + name +
                          " --set ... --level ...)");
  }
  // Only the fixed words go through CommandText; the volume's name is added afterwards, so a name
  // that holds the command word is not rewritten here.
  if (std::string profile = text(vol, "writeback_profile"); !profile.empty()) {
    rows.emplace_back("Upload timing",
                      profile + edition::CommandText(" profile (change: velx volume writeback ") +
                          name + " --mode ...)");
  }
  // Only a real boolean makes this row; null or an absent member means the setting isn't known,
  // which must not read as "off".
  if (const Json& reclaim = at(vol, "reclaim"); reclaim.is_boolean()) {
    rows.emplace_back("Space reclaim", std::string(reclaim.get<bool>() ? "on" : "off") +
                                           edition::CommandText(" (velx volume reclaim ") + name +
                                           " for the limits, --now on SMB/NFS)");
  }
}

void syncRows(const Json& doc, const Json& sync, std::vector<output::Pair>& rows) {
  // Without a sync section none of the rows below appear, the appliance's errors among them.
  if (sync.empty()) return;
  if (Parts parts = syncParts(sync); !parts.empty()) rows.emplace_back("Sync", join(parts, kDot));
  const Json& reclaim = sec(sync, "reclaim");
  // The time decides whether a reclaim is shown, and it is printed as sent, without the conversion
  // to local time that other times get.
  if (!reclaim.empty() && !text(reclaim, "last_at").empty()) {
    rows.emplace_back("Reclaimed", stored(at(reclaim, "last_bytes")) + " handed back at " +
                                       text(reclaim, "last_at"));
  }
  if (const Json& wb = sec(sync, "writeback"); !wb.empty()) {
    rows.emplace_back("Write-back", join(writebackParts(wb), kDot));
  }
  Parts buffer = bufferParts(sync);
  if (given(sync, "offline_seconds")) {
    // While offline the buffer facts join this row instead of the sync line: 7200 seconds and a
    // buffer at 40 percent give "offline for 2.0 h, buffer 40% full".
    Parts parts{"offline for " + ago(at(sync, "offline_seconds"))};
    parts.insert(parts.end(), buffer.begin(), buffer.end());
    rows.emplace_back("Offline", join(parts, ", "));
  } else if (!buffer.empty()) {
    // Buffer facts belong to the sync line when it is the last row; after the write-back or
    // reclaim rows they start a sync line of their own.
    if (!rows.empty() && rows.back().first == "Sync") {
      rows.back().second += std::string(kDot) + join(buffer, kDot);
    } else {
      rows.emplace_back("Sync", join(buffer, kDot));
    }
  }
  const Json& errors = at(sync, "errors");
  const Json& applianceErrors = at(sec(doc, "appliance"), "errors");
  // The two lists are not merged: the appliance's own errors are used only when the sync section
  // has no list or an empty one.
  if (nonEmptyList(errors)) {
    rows.emplace_back("Errors", joinErrors(errors));
  } else if (nonEmptyList(applianceErrors)) {
    rows.emplace_back("Errors", joinErrors(applianceErrors));
  }
}

void resizeRow(const Json& resize, std::vector<output::Pair>& rows) {
  // A ready-made text takes precedence over the single fields read below.
  if (!text(resize, "text").empty()) {
    rows.emplace_back("Resize", resizeText(resize));
    return;
  }
  if (resize.empty()) return;
  Parts parts;
  // Both spellings are read and shown in lower case, in this order: STATE "growing" and PROGRESS
  // 40 give "state growing, progress 40".
  for (std::string_view key : {"state", "STATE", "phase", "PROGRESS", "progress"}) {
    if (given(resize, key)) {
      parts.push_back(base::Sprintf("%s %s", base::ToLower(key), text(resize, key)));
    }
  }
  if (!parts.empty()) rows.emplace_back("Resize", join(parts, ", "));
}

// How often the watch looks for an interrupt, which also bounds how long leaving the loop
// waits for the task that looks.
constexpr std::chrono::milliseconds kInterruptPoll{100};

// The time of day now, on the 24-hour clock, in this computer's zone.
std::string clockNow() { return formatLocal(base::SystemClock().Now(), "%H:%M:%S"); }

// Redraws the status every interval until an interrupt; a failed request is shown and the loop
// goes on. An interrupt ends the loop at once, also while a request is out: the request is
// abandoned instead of waited for.
void watchStatus(app& a, const velx::api::Client& client, const volume& v, base::Duration every) {
  // Subscribed before the first request and declared before the thread's joiner, so it catches an
  // early interrupt and is still alive while the thread uses it.
  platform::InterruptSubscription interrupt;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> left{false};
  std::thread watcher([&interrupt, &left, cancel = cancel] {
    while (!left) {
      if (interrupt.Wait(kInterruptPoll)) {
        cancel();
        return;
      }
    }
  });
  // Joins on every way out, an exception from a write included, because destroying a thread that
  // is still joinable ends the program. The flag is set before the join, or the thread would go on
  // polling and the join would never return. Being declared last, this object is destroyed first,
  // while the subscription, the flag and the thread still exist.
  struct joined {
    std::atomic<bool>& left;
    std::thread& watcher;
    ~joined() {
      left = true;
      watcher.join();
    }
  } joinWatcher{left, watcher};

  // The command word is rewritten in the template, before the volume's name is filled in.
  const std::string header =
      edition::CommandText("velx volume status %s  (every %s, Ctrl-C to stop)  %s\n\n");
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(every);
  while (true) {
    Json answer;
    std::string failure;
    bool failed = false;
    try {
      answer = client.Get(volPath(v, "/status"), {}, ctx);
    } catch (const std::exception& e) {
      // Once the context is cancelled, a failure is taken as the abandoned request and not as news
      // for the user, so the loop ends without drawing it.
      if (ctx.Done()) break;
      failed = true;
      failure = e.what();
    }
    // Clears the screen and moves the cursor home only after the request has ended, so the
    // previous status stays readable while a slow one is out.
    output::WriteChecked(
        *a.out,
        "\033[2J\033[H" + base::Sprintf(header, v.Name, base::FormatDuration(every), clockNow()));
    if (failed) {
      // The error may carry text from the control plane; its control characters are escaped so
      // they can't act on the terminal being redrawn.
      output::WriteChecked(*a.out, base::Sprintf("error: %v\n", output::ShownLines(failure)));
    } else {
      printStatus(a, answer, false);
    }
    // The wait starts after drawing, so the time between two redraws is the interval plus the time
    // of the request. A cancelled context cuts the wait short and ends the loop.
    if (!base::SleepFor(ctx, wait)) break;
  }
  // Leaves the cursor on a new line for the shell's prompt.
  output::WriteChecked(*a.out, "\n");
}

constexpr std::string_view kLongHelp =
    "Shows what the dashboard's volume page shows: whether the appliance is\n"
    "online, what is waiting to upload and how fast it goes, offline buffer\n"
    "and disk state, what the volume occupies, and when it was last\n"
    "measured. The API answers from cached readings and re-measures behind\n"
    "the response only when they are old, so polling is cheap.\n"
    "\n"
    "--watch clears the screen and redraws every 2 s (or --every) until\n"
    "Ctrl-C, on every platform, so no external watch(1) is needed.";

constexpr std::string_view kExamples =
    "  velx volume status backups\n"
    "  velx volume status backups --watch\n"
    "  velx volume status backups --watch --every 5s\n"
    "  velx volume status backups -o json | jq .sync.pending_bytes";

}  // namespace

std::string stored(const Json& value) {
  // Null and zero are kept apart: one is a reading that doesn't exist, the other a true size,
  // shown as "nothing".
  if (value.is_null()) return "not measured";
  double n = 0;
  if (value.is_number()) {
    n = value.get<double>();
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::optional<double> read = readNumber(base::TrimSpace(s));
    // A text that is no number is shown as it came, with its blanks, rather than dropped.
    if (!read) return s;
    n = *read;
  } else {
    return output::Str(value);
  }
  if (n == 0) return "nothing";
  // Units are decimal and gigabytes keep one digit: 1,234,567,890 gives "1.2 GB".
  if (n >= 1e9) return base::Sprintf("%.1f GB", n / 1e9);
  // Rounded before formatting so that a tie goes up: 2,500,000 gives "3 MB". The unit is chosen
  // before rounding, so 999,999,999 shows as "1000 MB".
  if (n >= 1e6) return base::Sprintf("%.0f MB", roundHalfAway(n / 1e6));
  // The lower bound keeps a small size from reading as zero: 300 bytes round to 0 and are shown as
  // "1 KB".
  return base::Sprintf("%.0f KB", std::max(1.0, roundHalfAway(n / 1000)));
}

std::string rate(const Json& value) {
  // Stricter than stored: a number sent as text gives the empty string here, which callers take as
  // no speed known.
  if (!value.is_number()) return "";
  if (value.get<double>() == 0) return "idle";
  return stored(value) + "/s";
}

std::string ago(const Json& value) {
  if (!value.is_number()) return "";
  // Fractions are cut, not rounded, so 59.9 stays "59 s" and does not become a minute.
  double cut = std::trunc(value.get<double>());
  // Beyond any age worth showing; keeps the conversion defined.
  cut = std::clamp(cut, -9.0e15, 9.0e15);
  auto secs = static_cast<std::int64_t>(cut);
  if (secs < 60) return base::Sprintf("%d s", secs);
  // Whole minutes only, rounded down: 3599 seconds give "59 min".
  if (secs < 3600) return base::Sprintf("%d min", secs / 60);
  double hours = double(secs) / 3600;
  // Hours keep one decimal up to two days: 5400 seconds give "1.5 h", while exactly 172,800
  // seconds give "2 days".
  if (secs < 48 * 3600) return base::Sprintf("%.1f h", hours);
  return base::Sprintf("%.0f days", hours / 24);
}

std::string formatLocal(base::TimePoint t, const char* layout) {
  // Floored to whole seconds first, because to_time_t may round or truncate, and truncating would
  // move a time before 1970 forward.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  // The reentrant form fills a struct of its own; localtime would share one static buffer between
  // threads.
  if (::localtime_r(&secs, &local) == nullptr) return "";
  char buf[64];
  // strftime returns 0 when the result doesn't fit the buffer, so an overlong layout gives an
  // empty string.
  std::size_t n = std::strftime(buf, sizeof buf, layout, &local);
  return std::string(buf, n);
}

std::string localTime(const Json& value) {
  std::string s = output::Str(value);
  if (s.empty()) return s;
  std::optional<base::TimePoint> t = readTime(s);
  // A text that can't be read as a time is shown unchanged. On a computer two hours ahead of UTC,
  // "2026-09-20T08:00:00Z" and "2026-09-20 08:00:00" both become "2026-09-20 10:00".
  if (!t) return s;
  return formatLocal(*t, "%Y-%m-%d %H:%M");
}

std::string joinErrors(const Json& list) {
  Parts texts;
  // Anything but a list gives the empty string.
  if (list.is_array()) {
    for (const Json& item : list) texts.push_back(output::Str(item));
  }
  return join(texts, "; ");
}

std::string compressionLabel(const Json& algorithm, const Json& level) {
  std::string alg = output::Str(algorithm);
  if (alg.empty()) return "zstd level 3";
  std::string lvl = output::Str(level);
  // A level means nothing when compression is off, so it is dropped even if the answer has one.
  if (alg == "off" || lvl.empty()) return alg;
  return alg + " level " + lvl;
}

std::vector<output::Pair> statusLines(const Json& doc, bool withVolume) {
  std::vector<output::Pair> rows;
  const Json& vol = sec(doc, "volume");
  // The volume's own rows need both the caller's wish and the section; the status command passes
  // false.
  if (withVolume && !vol.empty()) volumeRows(vol, rows);

  const Json& up = sec(doc, "upload_compression");
  if (!up.empty()) {
    // Ratios, percentages and block counts are printed as the answer gives them; only the byte
    // counts are converted.
    rows.emplace_back(
        "Compression saved",
        base::Sprintf("%sx: %s of current blocks stored in %s (%s%% saved, %s "
                      "blocks)",
                      text(up, "ratio"), stored(at(up, "logical_bytes")),
                      stored(at(up, "stored_bytes")), text(up, "saved_pct"), text(up, "blocks")));
  }
  const Json& dedup = sec(doc, "dedup");
  if (!dedup.empty()) {
    rows.emplace_back(
        "History dedup",
        base::Sprintf("%sx dedup, %sx compression, %sx overall", text(dedup, "dedup_ratio"),
                      text(dedup, "compression_ratio"), text(dedup, "overall_ratio")));
  }
  const Json& appliance = sec(doc, "appliance");
  if (!appliance.empty()) rows.emplace_back("Appliance", applianceValue(appliance));

  const Json& sync = sec(doc, "sync");
  // Gets the whole document as well, because the errors it falls back to lie in the appliance
  // section.
  syncRows(doc, sync, rows);

  if (Parts parts = storageParts(doc); !parts.empty()) {
    rows.emplace_back("Storage", join(parts, kDot));
  }
  const Json& stop = sec(doc, "write_stop");
  if (given(stop, "message") && !text(stop, "message").empty()) {
    rows.emplace_back("Read-only", text(stop, "message"));
  }
  resizeRow(sec(doc, "resize"), rows);
  // Comes last, since it dates the readings in the rows above; the age is added in brackets when
  // given.
  if (given(sync, "measured_at")) {
    std::string when = localTime(at(sync, "measured_at"));
    if (given(sync, "age_seconds")) when += " (" + ago(at(sync, "age_seconds")) + " ago)";
    rows.emplace_back("Measured", when);
  }
  return rows;
}

void printStatus(app& a, const Json& answer, bool withVolume) {
  // The printer is made by the root's pre-run step; calling this before that step throws from
  // value().
  const output::Printer& printer = a.printer.value();
  // JSON and plain show the whole answer, so withVolume has an effect on the table format only.
  if (printer.Format == output::kJSON) return printer.PrintJSON(answer);
  if (printer.Format == output::kPlain) {
    std::vector<output::Pair> pairs;
    flatten("", answer, pairs);
    // Sorting by key gives scripts a fixed order whatever order the members came in; being stable,
    // it keeps pairs with equal keys in the order flatten made them.
    std::stable_sort(pairs.begin(), pairs.end(), [](const output::Pair& x, const output::Pair& y) {
      return x.first < y.first;
    });
    return printer.PrintKV(pairs);
  }
  printer.PrintKV(statusLines(asMap(answer), withVolume));
}

std::unique_ptr<cli::Command> newVolumeStatusCmd(app& a) {
  auto cmd = std::make_unique<cli::Command>(
      "status <volume>",
      "Sync, offline, storage and appliance state of a volume; --watch redraws it live");
  cmd->long_help = kLongHelp;
  cmd->example = kExamples;
  cmd->args = cli::ExactArgs(1);
  struct options {
    bool watch = false;
    base::Duration every = kDefaultEvery;
  };
  // Shared, because the flag set keeps pointers to these fields and the action reads them after
  // this function has returned.
  auto opts = std::make_shared<options>();
  cmd->Flags().BoolVar(&opts->watch, "watch", cli::kNoShorthand, false, "redraw until Ctrl-C");
  cmd->Flags().DurationVar(&opts->every, "every", cli::kNoShorthand, kDefaultEvery,
                           "redraw interval with --watch");
  cmd->run = [&a, opts](cli::Command&, const cli::Args& args) {
    // A redrawn screen is no document for a program, and nothing should be asked for one.
    if (opts->watch && a.printer->Format == output::kJSON) {
      throw exitError(2, "--watch prints for a terminal; use a loop with -o json for scripts");
    }
    // Held here until the action ends, as the watch only borrows the client by reference.
    std::shared_ptr<velx::api::Client> client = a.api();
    // Looked up once; a watch reuses the result for every redraw.
    volume v = resolveVolume(*client, args[0]);
    // A failed request ends the command here with its error, while the watch shows the error and
    // tries again.
    if (!opts->watch) return printStatus(a, client->Get(volPath(v, "/status")), false);
    // An interval under one second is replaced by the default, not raised to the minimum: --every
    // 500ms redraws every 2 s, while --every 1s is kept. Zero and negative values take the same
    // way.
    watchStatus(a, *client, v, opts->every < kShortestEvery ? kDefaultEvery : opts->every);
  };
  return cmd;
}

}  // namespace velx::cmd
