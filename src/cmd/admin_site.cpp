// The control plane's own configuration and records: `admin settings` (the operator settings),
// `admin certificate` (the TLS certificate a self-hosted control plane serves), `admin
// directory` (sign-in through a company directory), `admin audit` (the audit trail) and `admin
// diagnostics` (the error reports the apps sent). The TLS private key, the directory's service
// password and a tested person's password travel only in request bodies: nothing here prints,
// logs or keeps them.
#include "cmd/admin.h"

#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"

namespace velx::cmd {
namespace {

// Builds five admin commands (settings, certificate, directory, diagnostics and audit) and returns
// each to the caller as an owned pointer. The lambdas run only when a command is executed and hold
// the app by reference, so the app must outlive the command tree. A handler checks or gathers its
// input, talks to the control plane through an adminClient, and passes the JSON answer to a
// printing helper. List handlers hand over both the table rows and the raw answer. The helpers in
// the unnamed namespace turn typed text and flags into request bodies, and answers into text, and
// keep no state between calls.
constexpr std::string_view kSettings = "/v1/admin/settings";
constexpr std::string_view kCertificate = "/v1/admin/certificate";
constexpr std::string_view kDirectory = "/v1/admin/directory";
constexpr std::string_view kDiagnostics = "/v1/admin/diagnostics";

// Joins the two parts as they are and adds no separator, so the suffix must bring its own slash:
// under(kSettings, "/") gives "/v1/admin/settings/", ready for a key to follow.
std::string under(std::string_view route, std::string_view suffix) {
  return std::string(route) + std::string(suffix);
}

// A setting's value as typed: a JSON number when the whole text is a decimal whole number,
// optionally signed, that fits in 64 bits; else the text unchanged.
base::Json settingValue(const std::string& text) {
  // The sign is set aside only for the digit test. "120" becomes 120, "+5" becomes 5, "-3" becomes
  // -3 and "007" becomes 7, while "1.5", "12a", "+-5", a lone "-" and the empty text stay text.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool whole = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  // Empty text leaves here too, which is what makes reading text[0] below valid.
  if (!whole) return text;
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text[0] == '+' ? std::string_view(text).substr(1) : text;
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The text is known to be digits by now, so what can still fail is the range:
  // 9223372036854775808 is one past the largest 64-bit value and goes out as text instead of a
  // wrapped number.
  if (err != std::errc() || end != number.data() + number.size()) return text;
  return value;
}

// The body of `directory set`: only what the flags give, in the order of the flags.
base::Json directoryChanges(app& a, const cli::Command& c) {
  // Starts as an empty object and gains a key only for a flag that was given; the caller relies on
  // this when it tests the body for emptiness.
  base::Json body = base::Json::object();
  // A flag left at its empty default adds no key. Flag and key are separate arguments because the
  // names differ, as with base-dn and user_base_dn.
  auto text = [&](std::string_view flag, const char* key) {
    if (std::string value = c.GetString(flag); !value.empty()) body[key] = value;
  };
  text("url", "url");
  // The file's content goes into the body, not its path, because the path means something only on
  // the machine where the command runs.
  if (std::string path = c.GetString("ca-file"); !path.empty())
    body["ca_pem"] = readNamed("", path);
  text("bind-dn", "bind_dn");
  // The password is read only when its flag names a file, so a plain `directory set --enable`
  // reads no password and sends no bind_password key.
  if (std::string path = c.GetString("bind-password-file"); !path.empty()) {
    body["bind_password"] = a.readPassword("Service account password", path, false);
  }
  text("base-dn", "user_base_dn");
  text("user-attr", "user_attr");
  // Given as the empty text, these clear the filter and the group.
  if (c.Changed("user-filter")) body["user_filter"] = c.GetString("user-filter");
  // Changed tells a flag given as empty text from one not given at all; a test on the value alone
  // could not.
  if (c.Changed("group-dn")) body["group_dn"] = c.GetString("group-dn");
  text("display-attr", "display_attr");
  // The negative switch of a pair wins.
  auto pair = [&](std::string_view on, std::string_view off, const char* key) {
    // The order of these two lines decides the outcome: with both --enable and --disable, true is
    // written first and then overwritten by false. With neither switch the key stays out of the
    // body.
    if (c.GetBool(on)) body[key] = true;
    if (c.GetBool(off)) body[key] = false;
  };
  pair("enable", "disable", "enabled");
  pair("starttls", "no-starttls", "starttls");
  pair("auto-create", "no-auto-create", "auto_create");
  return body;
}

// A message for the list: at most 80 bytes, a longer one cut to 77 and "...".
std::string listMessage(std::string text) {
  // An 80-byte message passes whole; an 81-byte one keeps its first 77 bytes and, with the three
  // dots, comes to 80 again.
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

// One report as people read it: the header, the context lines (sorted by key) and the trace.
std::string reportBlock(const base::Json& report) {
  auto t = [&report](std::string_view key) { return displayText(report, key); };
  // The eleven arguments fill the placeholders by position, so a change to the format needs the
  // same change in the argument list.
  std::string block = base::Sprintf(
      "#%s  %s %s  %s %s\naccount: %s %s\nwhere:   %s\nmessage: %s\noccurred: %s  received: %s\n",
      t("id"), t("app"), t("version"), t("os"), t("arch"), t("user_email"), t("tenant"), t("where"),
      t("message"), t("occurred_at"), t("received_at"));
  // A report whose context is missing or is not an object simply gets no context lines; the header
  // and trace are still printed.
  if (auto context = report.find("context"); context != report.end() && context->is_object()) {
    for (const auto& [key, value] : context->items()) {
      block += key + ": " + base::ToText(value) + "\n";
    }
  }
  // The extra newline leaves a blank line between the header or context lines and the trace, with
  // or without a context.
  return block + "\n" + t("trace") + "\n";
}

}  // namespace

// Builds `settings` with two leaves: `get` reads the whole collection or a single key's own route,
// and `set` writes to that same single-key route.
std::unique_ptr<cli::Command> newAdminSettingsCmd(app& a) {
  auto group =
      std::make_unique<cli::Command>("settings", "Operator settings: session timeout, volume cap");
  group->AddCommand(leafCommand(
      "get [key]", "Show every setting, or one",
      "  velx admin settings get\n  velx admin settings get session_idle_minutes_default",
      cli::MaximumNArgs(1), [&a](cli::Command&, const cli::Args& args) {
        adminClient client(a);
        // With a key, the answer is one record and is printed field by field, including
        // updated_by, which the table below leaves out. MaximumNArgs(1) means there is no second
        // argument to consider.
        if (!args.empty()) {
          printRecord(a, client.Get(under(kSettings, "/") + seg(args[0])),
                      {"key", "value", "default", "minimum", "maximum", "readonly", "updated_at",
                       "updated_by"});
          return;
        }
        const base::Json answer = client.Get(kSettings);
        // The rows serve the table only. The untouched answer is passed to printList beside them,
        // so fields without a column are not lost to it.
        std::vector<output::Row> rows;
        for (const base::Json& element : listOf(answer, "settings")) {
          const base::Json s = asMap(element);
          // The cells must stay in the order of the headers given to printList. Minimum and
          // maximum share the range cell: 0 and 10 show as "0-10".
          rows.push_back({displayText(s, "key"), displayText(s, "value"), displayText(s, "default"),
                          displayText(s, "minimum") + "-" + displayText(s, "maximum"),
                          displayText(s, "readonly"), displayText(s, "updated_at")});
        }
        printList(a, {"key", "value", "default", "range", "readonly", "updated"}, rows, answer);
      }));
  group->AddCommand(leafCommand(
      "set <key> <value>", "Change a setting (0 = never / no cap)",
      "  velx admin settings set session_idle_minutes_default 120\n"
      "  velx admin settings set max_volumes_per_tenant 0",
      cli::ExactArgs(2), [&a](cli::Command&, const cli::Args& args) {
        adminClient client(a);
        // The value passes through settingValue, so `120` is sent as the JSON number 120 and a
        // word as a JSON string.
        const base::Json answer = client.Do("PUT", under(kSettings, "/") + seg(args[0]), {},
                                            base::Json{{"value", settingValue(args[1])}});
        // Shows the value from the answer, not the typed one, so the operator sees what the
        // control plane reports.
        printDone(a, answer, "%s = %s", args[0], displayText(answer, "value"));
      }));
  return group;
}

// Builds `certificate`. Its `show` only reads, while reissue, upload and rollback each post once
// and then print the fingerprint from the answer, which the operator can compare with what a
// client sees.
std::unique_ptr<cli::Command> newAdminCertificateCmd(app& a) {
  auto group = std::make_unique<cli::Command>("certificate",
                                              "The self-hosted control plane's certificate on 443");
  group->aliases = {"cert"};
  group->AddCommand(leafCommand(
      "show", "Names, dates, issuer and fingerprint of the certificate being served",
      "  velx admin certificate show", cli::ArbitraryArgs(), [&a](cli::Command&, const cli::Args&) {
        adminClient client(a);
        printRecord(a, client.Get(kCertificate),
                    {"subject", "sans", "not_before", "not_after", "issuer", "fingerprint_sha256",
                     "source", "has_previous"});
      }));
  group->AddCommand(leafCommand(
      "reissue [address ...]",
      "A new self-signed certificate (for new names when given); the previous one is kept",
      "  velx admin certificate reissue\n"
      "  velx admin certificate reissue 192.0.2.10 velx.example.com",
      cli::ArbitraryArgs(), [&a](cli::Command&, const cli::Args& args) {
        adminClient client(a);
        // Without addresses the body is an empty object with no "sans" key at all, which differs
        // from sending an empty list of names. With addresses they go out as one array, in the
        // order typed.
        const base::Json body = args.empty() ? base::Json::object() : base::Json{{"sans", args}};
        const base::Json answer = client.Post(under(kCertificate, "/reissue"), body);
        printDone(a, answer, "new self-signed certificate; fingerprint %s",
                  displayText(answer, "fingerprint_sha256"));
      }));
  auto upload = leafCommand(
      "upload",
      "Install your own certificate (key + chain PEM files); checked before anything "
      "changes",
      "  velx admin certificate upload --key velx.key --chain chain.pem", cli::ArbitraryArgs(),
      [&a](cli::Command& c, const cli::Args&) {
        const std::string keyFile = c.GetString("key");
        const std::string chainFile = c.GetString("chain");
        // Both flags are tested before a file is opened or a client is made, so a call with only
        // one of them ends here with code 2.
        if (keyFile.empty() || chainFile.empty()) {
          throw exitError(2, "--key and --chain are required");
        }
        // Both files are read before the client exists, so an exception from either read ends the
        // command with nothing sent.
        const std::string key = readNamed("", keyFile);
        const std::string chain = readNamed("", chainFile);
        adminClient client(a);
        // Key and chain travel in one request, so there is no moment when only one half of the
        // pair has been delivered.
        const base::Json answer = client.Post(kCertificate, {{"key", key}, {"chain", chain}});
        printDone(a, answer, "certificate installed; fingerprint %s",
                  displayText(answer, "fingerprint_sha256"));
      });
  upload->Flags().String("key", cli::kNoShorthand, "", "the private key, PEM");
  upload->Flags().String("chain", cli::kNoShorthand, "", "the certificate chain, PEM, leaf first");
  // The move leaves `upload` null, so its flags have to be registered above this line.
  group->AddCommand(std::move(upload));
  group->AddCommand(leafCommand(
      "rollback", "Put the previous certificate back", "  velx admin certificate rollback",
      cli::ArbitraryArgs(), [&a](cli::Command&, const cli::Args&) {
        adminClient client(a);
        // Rollback names no certificate: the body is an empty object, and which one comes back is
        // settled on the other side.
        const base::Json answer =
            client.Post(under(kCertificate, "/rollback"), base::Json::object());
        printDone(a, answer, "previous certificate restored; fingerprint %s",
                  displayText(answer, "fingerprint_sha256"));
      }));
  return group;
}

// Builds `directory` from `show`, `set` and `test`. Here `set` sends only the changes collected by
// directoryChanges, and `test` posts a login and password to a route of its own, apart from the
// stored settings.
std::unique_ptr<cli::Command> newAdminDirectoryCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "directory", "Active Directory / LDAP sign-in for users (self-hosted)");
  group->aliases = {"ldap", "ad"};
  group->AddCommand(leafCommand(
      "show", "The directory settings (the service password is never shown)",
      "  velx admin directory show", cli::ArbitraryArgs(), [&a](cli::Command&, const cli::Args&) {
        adminClient client(a);
        // The field bind_password_set stands in for the password, so the output can tell whether
        // one is stored without holding it.
        printRecord(a, client.Get(kDirectory),
                    {"enabled", "url", "starttls", "ca_pem", "bind_dn", "bind_password_set",
                     "user_base_dn", "user_attr", "user_filter", "group_dn", "display_attr",
                     "auto_create", "updated_at", "updated_by"});
      }));

  auto set = leafCommand("set", "Change directory settings (only the flags given change)",
                         "  velx admin directory set --url ldaps://dc1.corp.example.com:636 \\\n"
                         "      --base-dn \"OU=Staff,DC=corp,DC=example,DC=com\" \\\n"
                         "      --bind-dn \"CN=velx-svc,OU=Service,DC=corp,DC=example,DC=com\" "
                         "--bind-password-file svc.txt \\\n"
                         "      --group-dn \"CN=Velx Users,OU=Groups,DC=corp,DC=example,DC=com\"\n"
                         "  velx admin directory set --enable",
                         cli::ArbitraryArgs(), [&a](cli::Command& c, const cli::Args&) {
                           // Collecting the body may read the CA and password files, and it
                           // happens before the client is made, so a failure there sends no
                           // request.
                           const base::Json body = directoryChanges(a, c);
                           // A call without flags stops here with code 2 and does not send a PUT
                           // that changes nothing.
                           if (body.empty())
                             throw exitError(2, "nothing to change: pass at least one flag");
                           adminClient client(a);
                           const base::Json answer = client.Do("PUT", kDirectory, {}, body);
                           printDone(a, answer, "directory settings saved (enabled: %s)",
                                     displayText(answer, "enabled"));
                         });
  // The reference points into the command object itself. The flags must be registered before `set`
  // is moved into the group below, since the pointer is null after that.
  cli::FlagSet& f = set->Flags();
  f.String("url", cli::kNoShorthand, "", "ldap://host[:port] or ldaps://host[:port]");
  f.String("ca-file", cli::kNoShorthand, "", "the directory's CA certificate (PEM file)");
  f.String("bind-dn", cli::kNoShorthand, "", "service account DN (empty = anonymous)");
  f.String("bind-password-file", cli::kNoShorthand, "",
           "service account password: this file's first line");
  f.String("base-dn", cli::kNoShorthand, "", "user base DN");
  f.String("user-attr", cli::kNoShorthand, "",
           "login attribute: sAMAccountName, userPrincipalName, uid or mail");
  f.String("user-filter", cli::kNoShorthand, "",
           "extra LDAP filter for users, e.g. (objectClass=user)");
  f.String("group-dn", cli::kNoShorthand, "",
           "only members of this group may sign in (empty = everyone found)");
  f.String("display-attr", cli::kNoShorthand, "", "display-name attribute (default displayName)");
  // Each on/off choice is two switches that both default to false, so that "not mentioned" stays
  // distinct from "turn off"; a single switch defaulting to false would blur the two.
  f.Bool("enable", cli::kNoShorthand, false, "turn directory sign-in on");
  f.Bool("disable", cli::kNoShorthand, false, "turn directory sign-in off");
  f.Bool("starttls", cli::kNoShorthand, false, "use StartTLS on an ldap:// URL");
  f.Bool("no-starttls", cli::kNoShorthand, false, "do not use StartTLS");
  f.Bool("auto-create", cli::kNoShorthand, false, "make the Velx account on first sign-in");
  f.Bool("no-auto-create", cli::kNoShorthand, false,
         "refuse directory users without a Velx account");
  group->AddCommand(std::move(set));

  auto test = leafCommand(
      "test <login>",
      "Sign in to the directory as this person and report what Velx would learn (creates "
      "nothing)",
      "  velx admin directory test ann.example   # asks for the person's password",
      cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) {
        // The password is obtained before the client is made. It comes from a flag's file or from
        // readPassword's own asking and is never a command argument, so it does not end up in the
        // shell history.
        const std::string password =
            a.readPassword("Password for " + args[0], c.GetString("password-file"), false);
        adminClient client(a);
        printRecord(
            a,
            client.Post(under(kDirectory, "/test"), {{"login", args[0]}, {"password", password}}),
            {"ok", "login", "display", "dn", "groups"});
      });
  test->Flags().String("password-file", cli::kNoShorthand, "",
                       "read the password from this file's first line");
  group->AddCommand(std::move(test));
  return group;
}

// Builds `diagnostics` with list, show and delete. The id in the first column of `list` is what
// the other two take, and both pass it to checkID before sending a request.
std::unique_ptr<cli::Command> newAdminDiagnosticsCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "diagnostics", "Error reports the apps sent: versions, the failing step, a redacted trace");
  group->aliases = {"reports", "errors"};
  group->AddCommand(leafCommand(
      "list", "List error reports, newest first",
      "  velx admin diagnostics list\n  velx admin diagnostics list -o json", cli::ArbitraryArgs(),
      [&a](cli::Command&, const cli::Args&) {
        adminClient client(a);
        const base::Json answer = client.Get(kDiagnostics);
        std::vector<output::Row> rows;
        for (const base::Json& element : listOf(answer, "reports")) {
          const base::Json r = asMap(element);
          std::string account = displayText(r, "user_email");
          // The account column prefers the email address; a report without one shows its tenant,
          // so the cell is blank only when both are.
          if (account.empty()) account = displayText(r, "tenant");
          // The message is shortened for the table cell only; the answer given to printList below
          // still holds it in full.
          rows.push_back({displayText(r, "id"), displayText(r, "received_at"), account,
                          displayText(r, "app") + " " + displayText(r, "version"),
                          displayText(r, "where"), listMessage(displayText(r, "message"))});
        }
        printList(a, {"id", "received", "account", "app", "where", "message"}, rows, answer,
                  "no error reports");
      }));
  group->AddCommand(
      leafCommand("show <id>", "One report with its trace", "  velx admin diagnostics show 12",
                  cli::ExactArgs(1), [&a](cli::Command&, const cli::Args& args) {
                    adminClient client(a);
                    checkID("velx admin diagnostics show", args[0]);
                    const base::Json answer = client.Get(under(kDiagnostics, "/") + seg(args[0]));
                    const output::Printer& p = printerOf(a);
                    // Any format other than the table prints the answer as JSON, complete and
                    // unshaped, and returns; only the table format reaches the readable block
                    // below.
                    if (p.Format != output::kTable) {
                      p.PrintJSON(answer);
                      return;
                    }
                    printBlock(a, reportBlock(asMap(answer)));
                  }));
  group->AddCommand(leafCommand("delete <id>", "Delete a report",
                                "  velx admin diagnostics delete 12 --yes", cli::ExactArgs(1),
                                [&a](cli::Command&, const cli::Args& args) {
                                  adminClient client(a);
                                  checkID("velx admin diagnostics delete", args[0]);
                                  // The result of confirm is not looked at, so the deletion below
                                  // is held back only if confirm does not return, for example by
                                  // throwing. Keep this call ahead of the delete.
                                  a.confirm(base::Sprintf("Delete report %s?", args[0]));
                                  client.Delete(under(kDiagnostics, "/") + seg(args[0]));
                                  printerOf(a).Notice("deleted");
                                }));
  return group;
}

// Returns a single leaf, not a group: `audit` itself runs the query, and its flags narrow it.
std::unique_ptr<cli::Command> newAdminAuditCmd(app& a) {
  auto audit = leafCommand(
      "audit", "The audit trail: sign-ins, passwords, users, operators, settings, certificates",
      "  velx admin audit\n"
      "  velx admin audit --action login.failed --limit 50\n"
      "  velx admin audit --user ann@example.com -o json",
      cli::ArbitraryArgs(), [&a](cli::Command& c, const cli::Args&) {
        adminClient client(a);
        // The filters travel in the query, so the selection is made by the control plane and not
        // on the rows here. The limit is sent as decimal text, "200" when the flag is not given.
        const base::Json answer =
            client.Get("/v1/admin/audit", queryOf({{"action", c.GetString("action")},
                                                   {"user", c.GetString("user")},
                                                   {"limit", std::to_string(c.GetInt("limit"))}}));
        std::vector<output::Row> rows;
        for (const base::Json& element : listOf(answer, "events")) {
          const base::Json e = asMap(element);
          auto detail = e.find("detail");
          // A detail that is missing, null, not an object or an empty object leaves the cell
          // blank, so the table does not fill up with "{}" for events that carry no facts.
          const bool facts = detail != e.end() && detail->is_object() && !detail->empty();
          rows.push_back({displayText(e, "at"), displayText(e, "actor"), displayText(e, "action"),
                          displayText(e, "target"), displayText(e, "ip"),
                          facts ? output::Str(*detail) : ""});
        }
        // Headers match cells by position: "who" is the actor and "from" is the ip field. The last
        // argument is the text for an empty result.
        printList(a, {"at", "who", "action", "target", "from", "detail"}, rows, answer,
                  "nothing recorded");
      });
  audit->Flags().String("action", cli::kNoShorthand, "",
                        "only this action (login.ok, login.failed, password.changed, ...)");
  audit->Flags().String("user", cli::kNoShorthand, "", "only events by or about this login name");
  audit->Flags().Int("limit", cli::kNoShorthand, 200, "how many, newest first (max 1000)");
  return audit;
}

}  // namespace velx::cmd
