// `admin alerts`: where a self-hosted control plane sends its notices (an SMTP relay, SNMP
// traps, a signed webhook), the thresholds that raise them and the events chosen. The control
// plane keeps and judges every setting; these commands read, write and test them. Secrets come
// from files and travel only in the PUT body: nothing here prints, logs or keeps them.
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/admin.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"

namespace velx::cmd {
namespace {

using Json = base::Json;

// The kSettings table drives `set` twice: setCmd registers its flags from it, and settingsBody
// walks it again to turn the flags given into a nested JSON body, which runSet sends with PUT.
// Because both use the same table, a new setting needs just a new row. The other leaves send one
// request each and flatten the answer into rows: runShow by section, runTest and runEvents by list
// item. A sink's result counts as good when its "ok" is exactly true, so a missing one reads as a
// failure.
constexpr std::string_view kAlerts = "/v1/admin/alerts";

// How a flag of `set` fills its key.
enum class Fill {
  Text,    // the text, when not empty
  Given,   // the text whenever the flag was given, so that an empty value can be sent
  Secret,  // the first line of the file named
  Whole,   // the whole text of the file named
  On,      // true, when the switch is given
  Off,     // false, when the switch is given
};

// One row of the table: section and key give the place in the body, fill says how the flag's value
// becomes the JSON value. Rows with Fill::Secret must set what, because it becomes part of the
// message when the file cannot be read.
struct setting {
  std::string_view flag;
  std::string_view section;
  std::string_view key;
  Fill fill;
  std::string_view help;
  // How a refusal names a secret file.
  std::string_view what = {};
};

// The flags of `set` in their order, which is also the order the body is built in: the second
// switch of a pair writes the same key after the first, so it wins when both are given.
constexpr setting kSettings[] = {
    {"smtp-host", "smtp", "host", Fill::Text, "the mail relay"},
    {"smtp-port", "smtp", "port", Fill::Text, "relay port (587; 465 = TLS from the start)"},
    {"smtp-user", "smtp", "username", Fill::Given, "relay login (empty = none)"},
    {"smtp-password-file", "smtp", "password", Fill::Secret,
     "relay password: this file's first line (\"-\" in it clears)", "the SMTP password file"},
    {"smtp-from", "smtp", "from_addr", Fill::Text, "From address"},
    {"smtp-to", "smtp", "to", Fill::Text, "recipients, comma-separated"},
    {"smtp-enable", "smtp", "enabled", Fill::On, "send notices by mail"},
    {"smtp-disable", "smtp", "enabled", Fill::Off, "stop sending mail"},
    {"smtp-starttls", "smtp", "starttls", Fill::On, "use STARTTLS"},
    {"smtp-no-starttls", "smtp", "starttls", Fill::Off, "do not use STARTTLS"},
    {"snmp-host", "snmp", "host", Fill::Text, "the SNMP manager"},
    {"snmp-port", "snmp", "port", Fill::Text, "trap port (162)"},
    {"snmp-version", "snmp", "version", Fill::Text, "2c or 3"},
    {"snmp-community-file", "snmp", "community", Fill::Secret,
     "v2c community: this file's first line", "the community file"},
    {"snmp-oid-base", "snmp", "oid_base", Fill::Given,
     "enterprise OID base for the traps (empty = Velx's default)"},
    {"snmp-v3-user", "snmp", "v3_user", Fill::Text, "v3 user"},
    {"snmp-v3-auth", "snmp", "v3_auth_proto", Fill::Text,
     "v3 authentication protocol: MD5, SHA, SHA-224, SHA-256, SHA-384, SHA-512"},
    {"snmp-v3-auth-password-file", "snmp", "v3_auth_password", Fill::Secret,
     "v3 authentication password: this file's first line", "the v3 authentication password file"},
    {"snmp-v3-priv", "snmp", "v3_priv_proto", Fill::Text,
     "v3 privacy protocol: DES, AES, AES-192, AES-256"},
    {"snmp-v3-priv-password-file", "snmp", "v3_priv_password", Fill::Secret,
     "v3 privacy password: this file's first line", "the v3 privacy password file"},
    {"snmp-enable", "snmp", "enabled", Fill::On, "send traps"},
    {"snmp-disable", "snmp", "enabled", Fill::Off, "stop sending traps"},
    {"webhook-url", "webhook", "url", Fill::Text, "POST each notice here as JSON"},
    {"webhook-secret-file", "webhook", "secret", Fill::Secret,
     "HMAC secret for X-Velx-Signature: this file's first line", "the webhook secret file"},
    {"webhook-ca-file", "webhook", "ca_pem", Fill::Whole, "the receiver's CA certificate (PEM file)"},
    {"webhook-enable", "webhook", "enabled", Fill::On, "post notices"},
    {"webhook-disable", "webhook", "enabled", Fill::Off, "stop posting"},
    {"webhook-insecure", "webhook", "insecure", Fill::On, "do not verify the receiver's certificate"},
    {"webhook-verify", "webhook", "insecure", Fill::Off,
     "verify the receiver's certificate (the default)"},
    {"lag", "thresholds", "lag_s", Fill::Text,
     "replication lag in seconds that raises a notice (0 = never)"},
    {"disk-warn", "thresholds", "disk_warn_pct", Fill::Text, "hub disk warning, % full"},
    {"disk-crit", "thresholds", "disk_crit_pct", Fill::Text, "hub disk critical, % full"},
    {"login-failures", "thresholds", "login_failures", Fill::Text, "failed sign-ins per notice"},
};

// The order in which `show` prints the sections. "events" is left out because its rows carry a
// different prefix.
constexpr std::string_view kSections[] = {"smtp", "snmp", "webhook", "thresholds"};
// The sections that can be switched on. "thresholds" is not among them, as it has no "enabled"
// key.
constexpr std::string_view kSinks[] = {"smtp", "snmp", "webhook"};

// The text up to the first line feed, without the carriage returns at its end.
std::string firstLine(std::string_view text) {
  // Without a line feed, find returns npos and substr keeps the whole text. "secret\r\nnote" gives
  // "secret", so the line ending an editor adds does not become part of a password.
  text = text.substr(0, text.find('\n'));
  while (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(text);
}

// Collects just what was asked for: value starts as null, and a flag that leaves it null adds
// nothing to the body. An empty string is not null, so it is sent.
Json settingsBody(const cli::Command& c) {
  Json body = Json::object();
  for (const setting& s : kSettings) {
    // The lookup is dereferenced unchecked, so c must be the command setCmd built, where each flag
    // of the table is registered.
    const cli::Flag& flag = *c.Flags().Lookup(s.flag);
    Json value;
    switch (s.fill) {
      case Fill::Text:
        if (!GetString(flag).empty()) value = GetString(flag);
        break;
      case Fill::Given:
        // Whether the flag was given decides here, not its text: --smtp-user "" sends an empty
        // username, while leaving the flag out sends nothing.
        if (flag.changed) value = GetString(flag);
        break;
      case Fill::Secret:
        // The flag holds a file name, and an empty name counts as not given. A file whose first
        // line is empty still sends an empty string. A file that cannot be read ends the run with
        // exit 2.
        if (!GetString(flag).empty()) value = firstLine(readNamed(s.what, GetString(flag)));
        break;
      case Fill::Whole:
        // A PEM file spans many lines, so it is not cut to the first. With no description passed,
        // a refusal names the path alone.
        if (!GetString(flag).empty()) value = readNamed("", GetString(flag));
        break;
      case Fill::On:
      case Fill::Off:
        // A switch that is false adds nothing, so turning something off takes the other flag of
        // its pair. For --webhook-verify, an Off row on the key "insecure", the body gets insecure
        // = false.
        if (GetBool(flag)) value = s.fill == Fill::On;
        break;
    }
    // The section object appears with its first key, so untouched sections are absent from the
    // body. Values stay text: --lag 1800 gives {"thresholds": {"lag_s": "1800"}}.
    if (!value.is_null()) body[std::string(s.section)][std::string(s.key)] = std::move(value);
  }
  for (const std::string& name : GetStringSlice(*c.Flags().Lookup("event-on"))) {
    body["events"][name] = true;
  }
  // Written after the event-on names, so a name given to both flags ends up false.
  for (const std::string& name : GetStringSlice(*c.Flags().Lookup("event-off"))) {
    body["events"][name] = false;
  }
  return body;
}

void runShow(app& a) {
  adminClient client(a);
  const Json answer = client.Get(kAlerts);
  // A copy that may be changed: looking up a section the answer lacks inserts a null member. The
  // answer itself stays as received for json output.
  Json record = asMap(answer);
  std::vector<output::Pair> rows;
  auto addSection = [&rows, &record](std::string_view section, std::string_view prefix) {
    const Json& members = base::ObjectOrEmpty(record[std::string(section)]);
    // The keys come from the same object they index below, so each lookup finds its member. Rows
    // get names such as "smtp.host".
    for (const std::string& key : output::Keys(members)) {
      rows.emplace_back(std::string(prefix) + "." + key, output::Str(members[key]));
    }
  };
  for (std::string_view section : kSections) addSection(section, section);
  // The member is plural but its rows start with "event.", as in "event.export.ready".
  addSection("events", "event");
  rows.emplace_back("updated_at", displayText(record, "updated_at"));
  rows.emplace_back("updated_by", displayText(record, "updated_by"));
  printerOf(a).PrintKV(rows, answer);
}

void runSet(app& a, const cli::Command& c) {
  // The body is built before the client, so an unreadable file or a call without flags is refused
  // even when no token is saved.
  const Json body = settingsBody(c);
  if (body.empty()) throw exitError(2, "nothing to change: pass at least one flag");
  adminClient client(a);
  // Sent through Do because adminClient has no method of its own for PUT.
  const Json answer = client.Do("PUT", kAlerts, {}, body);
  std::vector<std::string> enabled;
  for (std::string_view sink : kSinks) {
    // Read from the answer, not from the body sent, so the message also names sinks that were
    // already on and not touched by this run. A missing section or a value other than true counts
    // as off.
    if (asMap(asMap(answer)[std::string(sink)])["enabled"] == true) {
      enabled.emplace_back(sink);
    }
  }
  printDone(a, answer, "alert settings saved (enabled: %s)",
            enabled.empty() ? std::string("none") : base::Join(enabled, ", "));
}

void runTest(app& a, const std::string& sink) {
  adminClient client(a);
  // The sink's name goes out as typed, including the default "all"; no list of names is checked
  // here.
  const Json answer = client.Post(std::string(kAlerts) + "/test", {{"sink", sink}});
  std::vector<output::Row> rows;
  int failed = 0;
  for (const Json& item : listOf(answer, "sent")) {
    rows.push_back(cells(item, {"sink", "ok", "detail"}));
    if (asMap(item)["ok"] != true) ++failed;
  }
  // The table comes before the throw so that the operator sees each sink's detail even when the
  // run ends with exit 1. An empty list counts no failures and ends normally.
  printList(a, {"sink", "ok", "detail"}, rows, answer);
  if (failed > 0) throw exitError(1, base::Sprintf("%d sink(s) failed", failed));
}

// The sinks' answers to one notice: "smtp; webhook FAILED: <detail>", or "pending".
std::string delivery(const Json& event) {
  std::vector<std::string> parts;
  for (const Json& result : asList(asMap(event)["results"])) {
    std::string part = displayText(result, "sink");
    // For smtp with ok true and webhook with ok false and detail "timeout", the text is "smtp;
    // webhook FAILED: timeout".
    if (asMap(result)["ok"] != true) part += " FAILED: " + displayText(result, "detail");
    parts.push_back(std::move(part));
  }
  return parts.empty() ? "pending" : base::Join(parts, "; ");
}

void runEvents(app& a, std::int64_t limit) {
  adminClient client(a);
  // The limit's text is not empty even for 0, so queryOf keeps it and the request always states a
  // limit.
  const Json answer =
      client.Get(std::string(kAlerts) + "/events", queryOf({{"limit", std::to_string(limit)}}));
  std::vector<output::Row> rows;
  for (const Json& event : listOf(answer, "events")) {
    output::Row row = cells(event, {"at", "event", "severity", "subject"});
    // The delivery text is put together from the event's results, not read from one member, so it
    // is appended after the four plain cells to fall under the fifth head.
    row.push_back(delivery(event));
    rows.push_back(std::move(row));
  }
  printList(a, {"at", "event", "severity", "subject", "delivery"}, rows, answer,
            "nothing raised yet");
}

// The callback reads the flags from the command it is given, so nothing has to be kept between
// building the command and running it.
std::unique_ptr<cli::Command> setCmd(app& a) {
  auto c = leafCommand(
      "set", "Change alert settings (only the flags given change)",
      "  velx admin alerts set --smtp-host smtp.example.com --smtp-to ops@example.com "
      "--smtp-from alerts@example.com --smtp-enable\n"
      "  velx admin alerts set --snmp-host 10.0.0.5 --snmp-version 2c --snmp-community-file "
      "./community.txt --snmp-enable\n"
      "  velx admin alerts set --webhook-url https://hooks.example.com/velx --webhook-secret-file "
      "./secret.txt --webhook-enable\n"
      "  velx admin alerts set --lag 1800 --disk-warn 85 --disk-crit 95 --event-off export.ready",
      cli::ArbitraryArgs(), [&a](cli::Command& self, const cli::Args&) { runSet(a, self); });
  cli::FlagSet& f = c->Flags();
  for (const setting& s : kSettings) {
    // Everything that is not a switch becomes a text flag, ports and thresholds included. The
    // empty default then means "not given", so --lag 0 is still sent as "0", which a number flag
    // defaulting to 0 could not tell from an absent one.
    if (s.fill == Fill::On || s.fill == Fill::Off) {
      f.Bool(std::string(s.flag), cli::kNoShorthand, false, std::string(s.help));
    } else {
      f.String(std::string(s.flag), cli::kNoShorthand, "", std::string(s.help));
    }
  }
  f.StringSlice("event-on", cli::kNoShorthand, {}, "turn an event on (repeatable)");
  f.StringSlice("event-off", cli::kNoShorthand, {}, "turn an event off (repeatable)");
  return c;
}

std::unique_ptr<cli::Command> testCmd(app& a) {
  // The flag writes through a raw pointer to this string. The callback's copy of the shared
  // pointer keeps the string alive after this function returns, until the command runs.
  auto sink = std::make_shared<std::string>();
  auto c = leafCommand(
      "test", "Send a test notice now and report what each sink said",
      "  velx admin alerts test\n  velx admin alerts test --sink smtp", cli::ArbitraryArgs(),
      [&a, sink](cli::Command&, const cli::Args&) { runTest(a, *sink); });
  c->Flags().StringVar(sink.get(), "sink", cli::kNoShorthand, "all", "smtp, snmp, webhook or all");
  return c;
}

std::unique_ptr<cli::Command> eventsCmd(app& a) {
  // Shared with the callback for the same reason as the sink of testCmd: the flag keeps a bare
  // pointer to it.
  auto limit = std::make_shared<std::int64_t>();
  auto c = leafCommand(
      "events", "The notices raised, newest first, with what each sink said",
      "  velx admin alerts events --limit 20", cli::ArbitraryArgs(),
      [&a, limit](cli::Command&, const cli::Args&) { runEvents(a, *limit); });
  c->Flags().IntVar(limit.get(), "limit", cli::kNoShorthand, 50, "how many");
  return c;
}

}  // namespace

// The leaves hold a by reference, so the app must outlive this group. No client is made until one
// of them runs.
std::unique_ptr<cli::Command> newAdminAlertsCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "alerts", "Where notices go: an SMTP relay, SNMP traps, a webhook (self-hosted)");
  group->AddCommand(leafCommand("show", "The alert settings (no secret is shown)",
                                "  velx admin alerts show", cli::ArbitraryArgs(),
                                [&a](cli::Command&, const cli::Args&) { runShow(a); }));
  group->AddCommand(setCmd(a));
  group->AddCommand(testCmd(a));
  group->AddCommand(eventsCmd(a));
  return group;
}

}  // namespace velx::cmd
