// `admin users` (accounts and registrations), `admin tenants` (usage and the write-stop) and
// `admin tokens` (every tenant's API tokens), with the resolvers of users and tenants.
// Passwords are read at run time and travel only in a request body: nothing here prints,
// logs or keeps them.
#include "cmd/admin.h"

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "cmd/auth_token.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"

namespace velx::cmd {
namespace {

// The bare paths return whole lists, which the resolvers below also search; idPath and tokenPath
// extend them to a single entry.
constexpr std::string_view kUsers = "/v1/admin/users";
constexpr std::string_view kTenants = "/v1/admin/tenants";
constexpr std::string_view kTokens = "/v1/admin/tokens";

// A leaf that resolves its one argument to a user and makes one call; done is filled with the
// argument as typed.
std::unique_ptr<cli::Command> userAction(app& a, std::string use, std::string shortHelp,
                                         std::string example, std::string method,
                                         std::string suffix, std::optional<base::Json> body,
                                         std::string done) {
  return leafCommand(std::move(use), std::move(shortHelp), std::move(example), cli::ExactArgs(1),
                     [&a, method, suffix, body, done](cli::Command&, const cli::Args& args) {
                       adminClient client(a);
                       const std::int64_t id = resolveUser(client, args[0]);
                       // An empty optional and an empty object are different here: grant and
                       // revoke pass nullopt and so no body, while approve and reject pass {}.
                       const base::Json answer = client.Do(method, idPath(kUsers, id, suffix),
                                                           {}, body);
                       printDone(a, answer, done, args[0]);
                     });
}

void runUsersList(app& a, const std::string& state) {
  adminClient client(a);
  // The state is passed on as typed; the values named in the flag's help aren't checked here.
  const base::Json answer = client.Get(kUsers, queryOf({{"state", state}}));
  std::vector<output::Row> rows;
  for (const base::Json& item : listOf(answer, "users")) {
    // These nine keys pair by position with the nine headings below, where some names are
    // shortened (tenant_name becomes tenant). The help example cuts field 2 to get the emails, so
    // moving a column breaks such scripts.
    rows.push_back(cells(item, {"id", "email", "tenant_name", "email_verified", "approved_at",
                                "rejected_at", "totp", "volumes", "created_at"}));
  }
  printList(a,
            {"id", "email", "tenant", "verified", "approved", "rejected", "totp", "volumes",
             "created"},
            rows, answer, "no users in state %s", state);
}

// The password is obtained before the request is built, so a failure to read it leaves no
// half-made account. The message prints the email and id from the answer rather than the login as
// typed.
void runUsersCreate(app& a, const std::string& login, const std::string& passwordFile) {
  adminClient client(a);
  const std::string password = a.readPassword("Password for " + login, passwordFile, true);
  const base::Json answer = client.Post(kUsers, {{"login", login}, {"password", password}});
  printDone(a, answer, "created %s (id %s)", displayText(answer, "email"), displayText(answer, "id"));
}

void runUsersSetPassword(app& a, const std::string& user, const std::string& passwordFile,
                         bool keepTokens) {
  adminClient client(a);
  // The user is resolved before the password is asked for, so a name that matches nobody is
  // reported before anything is typed. The id found here, not the typed text, then addresses the
  // request.
  const std::int64_t id = resolveUser(client, user);
  const std::string password = a.readPassword("New password for " + user, passwordFile, true);
  const base::Json answer =
      client.Post(idPath(kUsers, id, "/password"),
                  {{"password", password}, {"keep_tokens", keepTokens}});
  printDone(a, answer, "password set for %s: %s browser(s) signed out, %s token(s) revoked", user,
            displayText(answer, "sessions_ended"), displayText(answer, "tokens_revoked"));
}

void runUsersDelete(app& a, const std::string& user, const std::string& confirmEmail) {
  adminClient client(a);
  // Checked here because the flag is declared with an empty default, which the flag parser
  // accepts. Status 2 marks a usage error, and nothing has been requested yet.
  if (confirmEmail.empty()) {
    throw exitError(2, "--confirm-email is required (the user's email, typed)");
  }
  const std::int64_t id = resolveUser(client, user);
  const base::Json answer =
      client.Do("DELETE", idPath(kUsers, id), {}, base::Json{{"confirm_email", confirmEmail}});
  printDone(a, answer, "deleted user %s", user);
}

void runWriteStop(app& a, const cli::Args& args) {
  // One argument shows the state and two change it; RangeArgs(1, 2) on the command ensures that
  // args[0] exists. "acme" leads to a GET, "acme off" to a POST with {"mode": "off"}.
  const bool setting = args.size() > 1;
  // The mode is checked before the tenant is looked up, so a typing error costs no request. The
  // comparison is exact: "ON" is refused.
  if (setting && args[1] != "on" && args[1] != "off" && args[1] != "auto") {
    throw exitError(2, "the mode is on, off or auto");
  }
  adminClient client(a);
  const std::string path = idPath(kTenants, resolveTenant(client, args[0]), "/write-stop");
  // Both calls use the same path and their answers are printed by the same code below, so setting
  // a mode also shows the resulting state.
  const base::Json answer =
      setting ? client.Post(path, {{"mode", args[1]}}) : client.Get(path);

  const output::Printer& p = printerOf(a);
  // JSON is handled first because the readable form is printed in two parts, pairs and then a
  // table, while JSON output has to be one document.
  if (p.Format == output::kJSON) {
    p.PrintJSON(answer);
    return;
  }
  const base::Json state = asMap(answer);
  // An override that is absent or null means the account follows its overage state.
  auto override = state.find("override");
  // The end() test must come first, as the iterator can't be dereferenced when the key is absent.
  // Both iterators point into state, which therefore has to stay alive and unchanged until the
  // rows are printed.
  const bool overridden = override != state.end() && !override->is_null();
  auto wanted = state.find("wanted");
  // Only a real boolean true counts. A missing key, null or a string gives "no" instead of the
  // exception that get<bool>() throws on another type.
  const bool readOnly = wanted != state.end() && wanted->is_boolean() && wanted->get<bool>();
  p.PrintKV({{"tenant", displayText(state, "tenant")},
             {"overage state", displayText(state, "overage_state")},
             {"operator", overridden ? output::Str(*override) : "auto"},
             {"volumes read-only", readOnly ? "yes" : "no"}},
            answer);
  std::vector<output::Row> rows;
  for (const base::Json& item : listOf(state, "volumes")) {
    // The "error" value appears under the heading "detail". "wanted" above is what the account
    // asks for, while these rows give the state of each volume, so the two can differ.
    rows.push_back(cells(item, {"volume", "state", "since", "error"}));
  }
  // An account without volumes gets only the pairs, not a table with headings and no rows.
  if (!rows.empty()) p.PrintTable({"volume", "state", "since", "detail"}, rows);
}

void runTokensList(app& a, const cli::Command& c) {
  adminClient client(a);
  const base::Json answer =
      client.Get(kTokens, queryOf({{"state", c.GetString("state")},
                                   {"tenant_id", c.GetString("tenant")},
                                   {"user_id", c.GetString("user")}}));
  std::vector<output::Row> rows;
  for (const base::Json& element : listOf(answer, "tokens")) {
    const base::Json item = asMap(element);
    // An empty expiry is shown as "never", so a token without an end date can't be mistaken for
    // one whose date failed to print. The raw answer given to printList keeps the original value.
    std::string expires = displayText(item, "expires_at");
    rows.push_back({displayText(item, "id"), displayText(item, "tenant_name"), displayText(item, "user_email"),
                    displayText(item, "label"), tokenState(item), expires.empty() ? "never" : expires,
                    displayText(item, "last_used_at")});
  }
  printList(a, {"id", "tenant", "user", "label", "state", "expires", "last used"}, rows, answer,
            "no tokens match");
}

// The id comes from the command line as text and goes through seg before it becomes a path
// segment. Id 41 with "/revoke" gives "/v1/admin/tokens/41/revoke"; without a suffix the path
// names the token's row itself.
std::string tokenPath(const std::string& id, std::string_view suffix = "") {
  return std::string(kTokens) + "/" + seg(id) + std::string(suffix);
}

void runTokensRevoke(app& a, const std::string& id) {
  adminClient client(a);
  // The id is checked before the question, so nobody is asked to confirm a malformed one. The
  // request comes last, after the confirmation.
  checkID("velx admin tokens revoke", id);
  a.confirm(base::Sprintf("Revoke token %s?", id));
  const base::Json answer = client.Post(tokenPath(id, "/revoke"), base::Json::object());
  printDone(a, answer, "revoked token %s", id);
}

void runTokensRemove(app& a, const std::string& id, bool force) {
  adminClient client(a);
  checkID("velx admin tokens remove", id);
  // With force two requests follow one confirmation: the revoke, then the delete. The revoke is
  // posted without looking at the token's state first. If the delete then fails, the token stays
  // revoked. Without force there is no question and only the delete is sent.
  if (force) {
    a.confirm(base::Sprintf("Revoke and remove token %s?", id));
    client.Post(tokenPath(id, "/revoke"), base::Json::object());
  }
  const base::Json answer = client.Delete(tokenPath(id));
  printDone(a, answer, "removed token %s", id);
}

void runTokensPrune(app& a, std::int64_t tenant) {
  adminClient client(a);
  // The body and the wording of the question are set together, so the confirmation names the same
  // scope as the request. By default tenant_id is null, meaning every tenant; --tenant 12 makes it
  // 12 and the question ends in "tenant 12".
  base::Json body = {{"tenant_id", nullptr}};
  std::string scope = "every tenant";
  // 0 is the flag's default and stands for "not given", so only a positive id narrows the scope.
  if (tenant > 0) {
    body["tenant_id"] = tenant;
    scope = base::Sprintf("tenant %d", tenant);
  }
  a.confirm(base::Sprintf("Remove every revoked or expired token row for %s?", scope));
  const base::Json answer = client.Post(std::string(kTokens) + "/prune", body);
  printDone(a, answer, "removed %s token row(s)", displayText(answer, "removed"));
}

}  // namespace

// Turns what an operator typed into an id by fetching the list and matching here, at the cost of
// one extra request per command. The lambdas hold text as a view, which is enough because the
// lookup is used and dropped within this call.
std::int64_t resolveUser(const apiClient& client, std::string_view text) {
  // "all" is needed because callers act on users in different states: approve and reject work on
  // registrations, while set-password and delete may name any account.
  const base::Json answer = client.Get(kUsers, queryOf({{"state", "all"}}));
  const lookup users{
      "user",
      [text](const base::Json& user) {
        const std::string email = displayText(user, "email");
        if (email == text || displayText(user, "id") == text) return matchKind::kExact;
        return foldEqual(email, text) ? matchKind::kFolded : matchKind::kNone;
      },
      [](const base::Json& user) { return displayText(user, "email"); },
      base::Sprintf("no user %q", text)};
  return findListed(listOf(answer, "users"), text, users).id;
}

// Works like resolveUser, but the tenant list is requested without a state filter and three fields
// can match.
std::int64_t resolveTenant(const apiClient& client, std::string_view text) {
  const base::Json answer = client.Get(kTenants);
  const lookup tenants{
      "tenant",
      [text](const base::Json& tenant) {
        const std::string name = displayText(tenant, "name");
        // Id, name and slug count only when equal; ignoring case applies to the name alone. For
        // name "Acme" and slug "acme-eu", "ACME" is a folded match while "ACME-EU" matches
        // nothing.
        if (displayText(tenant, "id") == text || name == text ||
            displayText(tenant, "bucket_slug") == text) {
          return matchKind::kExact;
        }
        return foldEqual(name, text) ? matchKind::kFolded : matchKind::kNone;
      },
      [](const base::Json& tenant) { return displayText(tenant, "name"); },
      base::Sprintf("no tenant %q", text)};
  return findListed(listOf(answer, "tenants"), text, tenants).id;
}

// Builds the tree of user commands. The handlers keep a reference to the app, which must live as
// long as the tree, and each command with flags gets them before it is moved into its parent.
std::unique_ptr<cli::Command> newAdminUsersCmd(app& a) {
  auto group = std::make_unique<cli::Command>("users", "Approve, reject, inspect and delete users");
  group->aliases = {"user", "registrations"};

  auto list = leafCommand("list", "List users (pending approval by default)",
                          "  velx admin users list\n"
                          "  velx admin users list --state all\n"
                          "  velx admin users list --state pending -o plain | cut -f2   # emails "
                          "waiting",
                          cli::ArbitraryArgs(), [&a](cli::Command& c, const cli::Args&) {
                            runUsersList(a, c.GetString("state"));
                          });
  list->Flags().String("state", cli::kNoShorthand, "pending", "pending, approved, rejected or all");
  group->AddCommand(std::move(list));

  group->AddCommand(leafCommand(
      "show <id|email>", "Show a user and what their account holds",
      "  velx admin users show ann@example.com\n  velx admin users show 12 -o json",
      cli::ExactArgs(1), [&a](cli::Command&, const cli::Args& args) {
        adminClient client(a);
        // The typed text is resolved first, then the single record is fetched by id, because the
        // list used for matching isn't the source of what is printed here.
        const base::Json answer = client.Get(idPath(kUsers, resolveUser(client, args[0])));
        printRecord(a, answer,
                    {"id", "email", "tenant_name", "approved_at", "rejected_at", "volumes"});
      }));

  auto create = leafCommand(
      "create <login>", "Create an account (approved at once; asks for the password)",
      "  velx admin users create ann                  # asks for the password twice\n"
      "  velx admin users create ann@example.com --password-file pw.txt",
      cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) {
        runUsersCreate(a, args[0], c.GetString("password-file"));
      });
  create->Flags().String("password-file", cli::kNoShorthand, "",
                         "read the password from this file's first line instead of asking");
  group->AddCommand(std::move(create));

  auto setPassword = leafCommand(
      "set-password <id|login>",
      "Set a user's password (signs them out everywhere; revokes their API tokens unless "
      "--keep-tokens)",
      "  velx admin users set-password ann            # asks for the new password twice\n"
      "  velx admin users set-password ann --password-file pw.txt --keep-tokens",
      cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) {
        runUsersSetPassword(a, args[0], c.GetString("password-file"), c.GetBool("keep-tokens"));
      });
  setPassword->Flags().String("password-file", cli::kNoShorthand, "",
                              "read the new password from this file's first line instead of "
                              "asking");
  setPassword->Flags().Bool("keep-tokens", cli::kNoShorthand, false,
                            "leave the user's API tokens working");
  group->AddCommand(std::move(setPassword));

  // Grant and revoke share the path suffix "/operator" and differ in the method, POST to give the
  // right and DELETE to take it away. The nested group has no handler of its own.
  auto op = std::make_unique<cli::Command>("operator", "Grant or revoke operator rights");
  op->AddCommand(userAction(a, "grant <id|login>",
                            "Make a user an operator (same permissions as every operator)",
                            "  velx admin users operator grant ann", "POST", "/operator",
                            std::nullopt, "%s is an operator now"));
  op->AddCommand(userAction(
      a, "revoke <id|login>",
      "Revoke operator rights (not for operators listed on the host, not for yourself)",
      "  velx admin users operator revoke ann", "DELETE", "/operator", std::nullopt,
      "%s is no longer an operator"));
  group->AddCommand(std::move(op));

  // Approve and reject ask for no confirmation: userAction sends the request as soon as the user
  // is resolved.
  group->AddCommand(userAction(a, "approve <id|email>",
                               "Approve a pending registration (sends the welcome mail)",
                               "  velx admin users approve ann@example.com", "POST", "/approve",
                               base::Json::object(), "approved %s"));
  group->AddCommand(userAction(a, "reject <id|email>",
                               "Reject a registration (silent; frees the IP slot)",
                               "  velx admin users reject spam@example.com", "POST", "/reject",
                               base::Json::object(), "rejected %s"));

  auto del = leafCommand(
      "delete <id|email>", "Delete a user, their tenant and every volume (typed email required)",
      "  velx admin users delete ann@example.com --confirm-email ann@example.com",
      cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) {
        runUsersDelete(a, args[0], c.GetString("confirm-email"));
      });
  // The empty default is what runUsersDelete tests for, so leaving the flag out and passing an
  // empty value are refused alike.
  del->Flags().String("confirm-email", cli::kNoShorthand, "",
                      "the user's email, typed back (required)");
  group->AddCommand(std::move(del));
  return group;
}

std::unique_ptr<cli::Command> newAdminTenantsCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "tenants", "Tenants: usage, and the read-only state of an account's volumes");

  group->AddCommand(leafCommand(
      "list", "List tenants", "  velx admin tenants list\n  velx admin tenants list -o json",
      cli::ArbitraryArgs(), [&a](cli::Command&, const cli::Args&) {
        adminClient client(a);
        const base::Json answer = client.Get(kTenants);
        std::vector<output::Row> rows;
        for (const base::Json& element : listOf(answer, "tenants")) {
          // A copy that isn't const, because operator[] below is used on keys that may be missing:
          // on this object it inserts null, while on a const one a missing key is not allowed.
          base::Json item = asMap(element);
          rows.push_back({displayText(item, "id"), displayText(item, "name"),
                          displayText(item, "bucket_slug"),
                          output::Bytes(item["purchased_capacity_bytes"]),
                          output::Bytes(item["used_bytes"]), displayText(item, "volumes"),
                          displayText(item, "users")});
        }
        printList(a, {"id", "name", "slug", "capacity", "used", "volumes", "users"}, rows,
                  answer);
      }));

  auto writeStop = leafCommand(
      "write-stop <tenant> [on|off|auto]",
      "Show, apply or lift the read-only state of an account's volumes",
      "  velx admin tenants write-stop acme         # the state\n"
      "  velx admin tenants write-stop acme off     # open the volumes so files can be deleted\n"
      "  velx admin tenants write-stop acme auto    # back to the overage state",
      cli::RangeArgs(1, 2), [&a](cli::Command&, const cli::Args& args) { runWriteStop(a, args); });
  writeStop->long_help =
      "While an account is over its allocation and read-only, the appliance of\n"
      "each of its volumes on a hub exports that volume read-only. Without a\n"
      "mode this prints what the account asks for and what each appliance has\n"
      "confirmed.\n"
      "\n"
      "Modes:\n"
      "  on    apply the read-only state now, whatever the account's overage state\n"
      "  off   lift it and hold it off until the account is within its allocation\n"
      "        again (for a customer who has to delete files)\n"
      "  auto  follow the account's overage state again\n"
      "\n"
      "<tenant> is an id, a name or a bucket slug (velx admin tenants list)";
  group->AddCommand(std::move(writeStop));
  return group;
}

std::unique_ptr<cli::Command> newAdminTokensCmd(app& a) {
  auto group = std::make_unique<cli::Command>(
      "tokens", "Every tenant's API tokens: list, revoke, remove, prune");
  group->aliases = {"token"};

  auto list = leafCommand(
      "list", "List tokens across tenants",
      "  velx admin tokens list --state expired\n  velx admin tokens list --tenant 12 -o json",
      cli::ArbitraryArgs(), [&a](cli::Command& c, const cli::Args&) { runTokensList(a, c); });
  // The default is "all", unlike the users list, which starts with pending ones.
  list->Flags().String("state", cli::kNoShorthand, "all", "all, active, expired or revoked");
  list->Flags().String("tenant", cli::kNoShorthand, "", "only this tenant id");
  list->Flags().String("user", cli::kNoShorthand, "", "only this user id");
  group->AddCommand(std::move(list));

  group->AddCommand(leafCommand(
      "revoke <id>", "Revoke any tenant's token", "  velx admin tokens revoke 41 --yes",
      cli::ExactArgs(1),
      [&a](cli::Command&, const cli::Args& args) { runTokensRevoke(a, args[0]); }));

  auto remove = leafCommand("remove <id>",
                            "Delete a revoked or expired token's row (--force revokes first)",
                            "  velx admin tokens remove 41 --force --yes", cli::ExactArgs(1),
                            [&a](cli::Command& c, const cli::Args& args) {
                              runTokensRemove(a, args[0], c.GetBool("force"));
                            });
  // Without this flag the delete goes out alone, so the flag is what turns one request into two.
  remove->Flags().Bool("force", cli::kNoShorthand, false,
                       "revoke first if the token is still active");
  group->AddCommand(std::move(remove));

  auto prune = leafCommand(
      "prune", "Remove every revoked or expired token row (all tenants, or --tenant)",
      "  velx admin tokens prune --tenant 12 --yes", cli::ArbitraryArgs(),
      [&a](cli::Command& c, const cli::Args&) { runTokensPrune(a, c.GetInt("tenant")); });
  // 0 must stay the default, since runTokensPrune reads it as every tenant.
  prune->Flags().Int("tenant", cli::kNoShorthand, 0, "only this tenant id");
  group->AddCommand(std::move(prune));
  return group;
}

}  // namespace velx::cmd
