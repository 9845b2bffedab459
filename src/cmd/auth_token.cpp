/*
 * Each command here is a short exchange with the control plane: take the client from the app,
 * check the input, ask for confirmation where something is destroyed, send the request and print
 * the answer. Token state lives on the control plane, so nothing is kept between calls. Two pure
 * helpers, tokenState and parseExpiry, turn a record into a word and a lifetime into days.
 * newAuthTokenCmd ties the run functions to the command tree; its actions hold the app by
 * reference, so the app must outlive the tree.
 */
#include "cmd/auth_token.h"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/helpers.h"
#include "cmd/validate.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

constexpr std::string_view kBadExpiry =
    "--expires wants a lifetime like 30d, 12w, 6m, 1y, or never";

// An expiry the control plane leaves empty is shown as "never", both in the notice after creation
// and in the list.
std::string orNever(std::string text) { return text.empty() ? "never" : std::move(text); }

// Whether the control plane names id as the token of this run; a failed question says no.
bool inUse(const velx::api::Client& client, const std::string& id) {
  // Any exception, a network failure included, is answered with false, so a revocation goes ahead
  // when the token of this run cannot be learned.
  try {
    return displayText(client.Post("/v1/auth/whoami", base::Json::object()), "token_id") == id;
  } catch (const std::exception&) {
    return false;
  }
}

// The days of a lifetime's unit letter.
std::optional<std::int64_t> daysPer(char unit) {
  // Only lower-case letters match, so parseExpiry lowers the text first. Months and years are
  // fixed lengths: 12m is 360 days while 1y is 365. No value means that the last character is not
  // a unit.
  switch (unit) {
    case 'd':
      return 1;
    case 'w':
      return 7;
    case 'm':
      return 30;
    case 'y':
      return 365;
    default:
      return std::nullopt;
  }
}

std::string tokenPath(const std::string& id) { return "/v1/auth/tokens/" + seg(id); }

}  // namespace

std::string tokenState(const base::Json& record) {
  // The record's own word wins, even when "revoked_at" is set too.
  if (std::string state = displayText(record, "state"); !state.empty()) return state;
  if (record.is_object()) {
    auto revoked = record.find("revoked_at");
    if (revoked != record.end() && !revoked->is_null()) return "revoked";
  }
  return "active";
}

// The days come from a count times a unit: " 12W " is trimmed and lowered to "12w", split into 12
// and 7, and gives 84. A bare "30" keeps unit 1 and gives 30.
std::int64_t parseExpiry(std::string_view text) {
  const std::string value = base::ToLower(base::TrimSpace(text));
  // Since a real lifetime is above 0, -1 and 0 are free to mean "not given" and "never". This
  // return also makes number.back() below valid, which needs at least one character.
  if (value.empty()) return -1;
  if (value == "0" || value == "none" || value == "never") return 0;

  // A view into value, which must stay alive and unchanged until the parse is done.
  std::string_view number = value;
  std::int64_t unit = 1;
  if (std::optional<std::int64_t> days = daysPer(number.back())) {
    unit = *days;
    number.remove_suffix(1);
  }
  // std::from_chars takes no plus sign, so one is dropped here; with "++5" the second stays and
  // the text is refused.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);

  std::int64_t count = 0;
  auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), count);
  // The digits must reach the end of the text: "30dd" loses one d, the parse stops at the other,
  // and it is refused. A lone "d" leaves nothing to parse and fails as well.
  const bool whole = !number.empty() && err == std::errc() && end == number.data() + number.size();
  // The limit is divided rather than the count multiplied, because signed overflow is undefined. A
  // negative count parses and is refused here by the count <= 0 test.
  if (!whole || count <= 0 || count > std::numeric_limits<std::int64_t>::max() / unit) {
    throw exitError(2, std::string(kBadExpiry));
  }
  return count * unit;
}

void runTokenCreate(app& a, const TokenCreateOptions& opts) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const std::int64_t days = parseExpiry(opts.expires);
  base::Json body = {{"label", opts.label}};
  // For -1 the field is left out, so the control plane applies its own default; 0 is sent and asks
  // for a token that never expires.
  if (days >= 0) body["expires_in_days"] = days;
  const base::Json answer = client->Post("/v1/auth/tokens", body);

  const output::Printer& printer = printerOf(a);
  if (printer.Format == output::kJSON) {
    printer.PrintJSON(answer);
    return;
  }
  // The secret is printed by itself; the notice after it names only the id, label and expiry. In
  // JSON format the secret is part of the answer printed above.
  printer.PrintText(displayText(answer, "token"));
  printer.Notice("token %s created (label %q, expires %s). It is shown once; store it now.",
                 displayText(answer, "id"), opts.label, orNever(displayText(answer, "expires_at")));
}

void runTokenList(app& a) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const base::Json answer = client->Get("/v1/auth/tokens");
  std::vector<output::Row> rows;
  for (const base::Json& element : asList(answer)) {
    const base::Json record = asMap(element);
    // The cells must stay in the order of the headings passed to PrintTable below.
    rows.push_back({displayText(record, "id"), displayText(record, "label"),
                    displayText(record, "user_email"), tokenState(record),
                    orNever(displayText(record, "expires_at")), displayText(record, "created_at"),
                    displayText(record, "last_used_at")});
  }
  printerOf(a).PrintTable({"id", "label", "user", "state", "expires", "created", "last used"}, rows,
                          answer);
}

void runTokenRevoke(app& a, const std::string& id) {
  std::shared_ptr<velx::api::Client> client = a.api();
  checkID("velx auth token revoke", id);
  a.confirm(base::Sprintf("Revoke token %s? Anything using it stops working.", id));
  // Asked after the confirmation and before the delete, so that this computer does not cut off its
  // own access by accident.
  if (inUse(*client, id)) {
    throw exitError(2, base::Sprintf("token %s is the one this computer is using; to end it on "
                                     "purpose run `velx auth logout --expire`",
                                     id));
  }
  // A delete on the token's own path revokes it and keeps the row; the "/record" path used by
  // runTokenRemove deletes the row.
  const base::Json answer = client->Delete(tokenPath(id));
  printerOf(a).Done(answer, "revoked token %s (`velx auth token remove %s` deletes its row)", id,
                    id);
}

void runTokenRemove(app& a, const TokenRemoveOptions& opts) {
  std::shared_ptr<velx::api::Client> client = a.api();
  checkID("velx auth token remove", opts.id);
  // With force, two requests go out in order: revoke, then delete the row. If the first throws,
  // the second is not sent; if the second fails, the revocation stands. Confirmation is asked only
  // here, since without force no working token is stopped.
  if (opts.force) {
    a.confirm(base::Sprintf("Revoke and remove token %s?", opts.id));
    client->Delete(tokenPath(opts.id));
  }
  const base::Json answer = client->Delete(tokenPath(opts.id) + "/record");
  printerOf(a).Done(answer, "removed token %s", opts.id);
}

void runTokenPrune(app& a) {
  std::shared_ptr<velx::api::Client> client = a.api();
  a.confirm("Remove every revoked or expired token row?");
  // The control plane picks the rows and reports their number in "removed"; no list is fetched
  // first.
  const base::Json answer = client->Post("/v1/auth/tokens/prune", base::Json::object());
  printerOf(a).Done(answer, "removed %s token row(s)", displayText(answer, "removed"));
}

std::unique_ptr<cli::Command> newAuthTokenCmd(app& a) {
  auto group =
      std::make_unique<cli::Command>("token", "Create, list, revoke and remove API tokens");
  group->long_help =
      "A token expires 90 days after creation unless --expires says otherwise.\n"
      "Revoke stops a token at once; its row stays for the record. Remove\n"
      "deletes the row of a token that is already revoked or expired; prune\n"
      "removes every such row at once.";

  auto create = leafCommand("create", "Mint a new token for the same user (shown once)",
                            "  velx auth token create --label ci\n"
                            "  velx auth token create --label laptop --expires 30d\n"
                            "  velx auth token create --label backup-server --expires never\n"
                            "  velx auth token create --label ci -o json | jq -r .token",
                            cli::NoArgs(), [&a](cli::Command& c, const cli::Args&) {
                              // The braces fill TokenCreateOptions by position, label then
                              // expires. Both are strings, so a swap would still compile.
                              runTokenCreate(a, {c.GetString("label"), c.GetString("expires")});
                            });
  create->Flags().String("label", cli::kNoShorthand, "", "what this token is for");
  // The empty default reaches parseExpiry as "not given" and becomes -1, which is how the server's
  // default comes to apply.
  create->Flags().String("expires", cli::kNoShorthand, "",
                         "lifetime: 30d, 90d, 1y or never (default: the server's 90 days)");
  group->AddCommand(std::move(create));

  group->AddCommand(
      leafCommand("list", "List this tenant's tokens with their state",
                  "  velx auth token list\n"
                  "  velx auth token list -o json | jq '.[] | select(.state == \"expired\")'",
                  cli::NoArgs(), [&a](cli::Command&, const cli::Args&) { runTokenList(a); }));

  // ExactArgs(1) is what makes args[0] valid in the action; the remove command relies on the same
  // rule.
  group->AddCommand(
      leafCommand("revoke <id>", "Revoke a token: it stops working, the row stays for the record",
                  "  velx auth token revoke 12 --yes", cli::ExactArgs(1),
                  [&a](cli::Command&, const cli::Args& args) { runTokenRevoke(a, args[0]); }));

  auto remove =
      leafCommand("remove <id>", "Delete the row of a revoked or expired token",
                  "  velx auth token remove 12\n  velx auth token remove 12 --force --yes",
                  cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) {
                    runTokenRemove(a, {args[0], c.GetBool("force")});
                  });
  remove->long_help =
      "Only a token that no longer works can be removed; an active one is\n"
      "refused (revoke it first, or pass --force to revoke and remove in one\n"
      "go).";
  remove->Flags().Bool("force", cli::kNoShorthand, false,
                       "revoke first if the token is still active");
  group->AddCommand(std::move(remove));

  group->AddCommand(leafCommand("prune", "Remove every revoked or expired token row",
                                "  velx auth token prune --yes", cli::NoArgs(),
                                [&a](cli::Command&, const cli::Args&) { runTokenPrune(a); }));
  return group;
}

}  // namespace velx::cmd
