// What the files of the `admin` family share. The family keeps no state and never calls the
// resident agent: every leaf makes one call, or a short fixed sequence, to the control plane's
// /v1/admin routes and prints the answer, read leniently as a generic JSON value.
//
// Every leaf takes the same steps in this order:
//   1. the parser's argument rule (a wrong count is a usage error);
//   2. the checks that need no control plane (a mode word, a required flag, a file to read);
//   3. the run's client: adminClient(a), which fails with exit 3 without a token;
//   4. checkID of typed ids and the resolvers (one listing call each; exit 4 for no match);
//   5. a.confirm, where the command asks;
//   6. the call or calls (nothing is retried, nothing done is undone);
//   7. the output: printList, printRecord, printDone, textResult (helpers.h) or printBlock.
// Notices and done messages are formats rewritten for the edition before their placeholders
// are filled, so nothing the control plane sent is rewritten.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/json.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/helpers.h"
#include "output/output.h"

namespace velx::cmd {

// The calls of the control plane that the resolvers make; adminClient is the run's.
class apiClient {
 public:
  virtual ~apiClient() = default;
  virtual base::Json Delete(std::string_view path) const = 0;
  virtual base::Json Get(std::string_view path, const velx::api::Query& query = {}) const = 0;
  // body is sent as it is: {} for the empty object, null for JSON null.
  virtual base::Json Post(std::string_view path, const base::Json& body) const = 0;
};

// The run's control-plane client (a.api(), so exit 3 without a token) for the admin commands.
// Every call goes through api::Client::Do: a GET and a DELETE send no body, Post sends the body
// given, and Do with no body sends none at all and no content type (a POST "with no body",
// a PUT).
class adminClient : public apiClient {
 public:
  explicit adminClient(app& a);

  base::Json Do(std::string_view method, std::string_view path, const velx::api::Query& query = {},
                const std::optional<base::Json>& body = std::nullopt) const;
  base::Json Delete(std::string_view path) const override;
  base::Json Get(std::string_view path, const velx::api::Query& query = {}) const override;
  base::Json Post(std::string_view path, const base::Json& body) const override;

 private:
  std::shared_ptr<velx::api::Client> m_client;
};

// Query parameters from name/value pairs; a pair whose value is empty is left out.
velx::api::Query queryOf(std::initializer_list<std::pair<std::string, std::string>> params);

// route, "/", the id in decimal and suffix: the path of a resolved id. A typed id goes into a
// path as route + "/" + seg(text) instead, after checkID.
std::string idPath(std::string_view route, std::int64_t id, std::string_view suffix = "");

// A listed item's "id" when it is a whole number from 1 up (an integer, or a float with no
// fraction); nullopt for anything else, which no path may be built from.
std::optional<std::int64_t> listedID(const base::Json& item);

// Whether a and b are equal under simple Unicode case folding, code point by code point (so
// "ÄNN" and "änn" are, "ß" and "ss" are not); a byte that is no valid UTF-8 compares as itself.
bool foldEqual(std::string_view a, std::string_view b);

// How a listed item answers a typed text: not at all, byte for byte, or only under case folding.
enum class matchKind { kNone, kExact, kFolded };

// A listing's item that a typed text names, with its id.
struct listedItem {
  std::int64_t id = 0;
  base::Json item;  // an object
};

// What a resolver looks for in one listing.
struct lookup {
  std::string_view kind;  // "user", "tenant", "hub": the word of the messages
  std::function<matchKind(const base::Json& item)> match;
  // The item's name as the ambiguity message shows it (quoted there).
  std::function<std::string(const base::Json& item)> name;
  std::string notFound;  // the exit-4 message
};

// The item of list (items that are no object read as empty) that text names. The first item
// that matches byte for byte wins, in list order, wherever items that match only under case
// folding stand; with none, a single folded match wins, and several are refused (exit 2) as
// ambiguous, each named with its id, so a look-alike (a Kelvin sign for the K of "kim") is never
// taken for the other. No match at all: an exitError of code 4 with notFound; an empty text (an unset
// variable in a script) names no item, as it would equal every absent field. An item taken
// without a readable id (listedID) fails (exit 1) "the control plane listed <kind> %q without a
// readable id" rather than act on id 0 or a cut fraction.
listedItem findListed(const base::Json& list, std::string_view text, const lookup& l);

// The user whose listed email equals text (under case folding, findListed's rule), or whose id
// text equals it exactly (so "012" is not 12): one GET /v1/admin/users?state=all. Exit 4
// "no user %q" when none matches.
std::int64_t resolveUser(const apiClient& client, std::string_view text);

// The tenant whose id text or bucket_slug equals text exactly, or whose name equals it (under
// case folding, findListed's rule): one GET /v1/admin/tenants. Exit 4 "no tenant %q" when none
// matches.
std::int64_t resolveTenant(const apiClient& client, std::string_view text);

// The hub whose listed name, address or id text equals text byte for byte, first listed wins:
// one GET /v1/admin/hubs. Exit 4 "no hub %q (known: %s)" with the listed names when none
// matches. findHub gives the hub's whole entry too, for a question that names what was matched.
listedItem findHub(const apiClient& client, std::string_view text);
std::int64_t resolveHub(const apiClient& client, std::string_view text);

// answer[key] as a list: empty when the answer is no object or the member no list.
base::Json listOf(const base::Json& answer, std::string_view key);

// The display texts (output::Str) of item's members named by keys, in order; "" for a missing
// one.
output::Row cells(const base::Json& item, std::initializer_list<std::string_view> keys);

// A list: PrintTable with the answer (json prints the answer unchanged). An empty list prints
// the head line alone in table format and nothing in plain format.
void printList(app& a, const std::vector<std::string>& heads, const std::vector<output::Row>& rows,
               const base::Json& answer);

// The same, except that an empty list in table format prints the notice instead of the head
// line (nothing with --quiet); plain then prints nothing, json the answer.
template <class... Args>
void printList(app& a, const std::vector<std::string>& heads, const std::vector<output::Row>& rows,
               const base::Json& answer, std::string_view emptyNotice, const Args&... args) {
  const output::Printer& p = printerOf(a);
  if (rows.empty() && p.Format == output::kTable) {
    p.Notice(emptyNotice, args...);
    return;
  }
  p.PrintTable(heads, rows, answer);
}

// A record: PrintKV of kvFromMap over the answer (read as an object) with first named first;
// json prints the answer unchanged.
void printRecord(app& a, const base::Json& answer, const std::vector<std::string>& first = {});

// An action's done message (a notice: nothing with --quiet); json prints the answer, or
// {"ok": true} when the control plane sent no body.
template <class... Args>
void printDone(app& a, const base::Json& answer, std::string_view format, const Args&... args) {
  printerOf(a).Done(answer, format, args...);
}

// The whole text of a file the operator named; exit 2 "cannot read <what> <path>: <cause>"
// ("cannot read <path>: <cause>" when what is empty).
std::string readNamed(std::string_view what, const std::string& path);

// A block meant to be copied (a paste block, a bare key, removal steps): written straight to
// standard output in table format, also under --quiet; nothing in the other formats, where the
// caller prints what they show (json: the answer).
void printBlock(app& a, std::string_view text);

// The group `operators` of `admin`.
std::unique_ptr<cli::Command> newAdminOperatorsCmd(app& a);
// The groups `users`, `tenants` and `tokens` of `admin` (cmd/admin_users.cpp).
std::unique_ptr<cli::Command> newAdminUsersCmd(app& a);
std::unique_ptr<cli::Command> newAdminTenantsCmd(app& a);
std::unique_ptr<cli::Command> newAdminTokensCmd(app& a);
// The group `alerts` of `admin` (cmd/admin_alerts.cpp).
std::unique_ptr<cli::Command> newAdminAlertsCmd(app& a);
// The group `exports` of `admin` (cmd/admin_exports.cpp).
std::unique_ptr<cli::Command> newAdminExportsCmd(app& a);
// The group `hubs` of `admin` (cmd/admin_hubs.cpp).
std::unique_ptr<cli::Command> newAdminHubsCmd(app& a);
// The groups `settings`, `certificate`, `directory` and `diagnostics` and the leaf `audit` of
// `admin` (cmd/admin_site.cpp).
std::unique_ptr<cli::Command> newAdminSettingsCmd(app& a);
std::unique_ptr<cli::Command> newAdminCertificateCmd(app& a);
std::unique_ptr<cli::Command> newAdminDirectoryCmd(app& a);
std::unique_ptr<cli::Command> newAdminAuditCmd(app& a);
std::unique_ptr<cli::Command> newAdminDiagnosticsCmd(app& a);
// The group `update` of `admin`: release bundles (cmd/admin_update.cpp).
std::unique_ptr<cli::Command> newAdminUpdateCmd(app& a);

}  // namespace velx::cmd
