// The `admin` root, the shared steps and output of its commands, and `admin operators`.
#include "cmd/admin.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/families.h"
#include "cmd/helpers.h"
#include "cmd/stub.h"
#include "cmd/validate.h"

namespace velx::cmd {

// Admin requests pass through adminClient, whose Get, Post and Delete all end in Do on the run's
// client, with queryOf and idPath preparing their parts. On the way back, listOf, listedID and
// cells turn missing or oddly typed members into an empty list, no id or empty text. findListed is
// stricter: it settles on one item with a usable id or throws. The print helpers take the original
// answer beside the rows, so json output does not depend on which members were picked out.
// newAdminCmd joins the groups under one root.
adminClient::adminClient(app& a) : m_client(a.api()) {}

base::Json adminClient::Do(std::string_view method, std::string_view path,
                           const velx::api::Query& query,
                           const std::optional<base::Json>& body) const {
  return m_client->Do(method, path, query, body);
}

base::Json adminClient::Delete(std::string_view path) const { return Do("DELETE", path); }

base::Json adminClient::Get(std::string_view path, const velx::api::Query& query) const {
  return Do("GET", path, query);
}

base::Json adminClient::Post(std::string_view path, const base::Json& body) const {
  // Passing body fills the optional even when it holds JSON null, which is what sets this apart
  // from a call to Do with no body.
  return Do("POST", path, {}, body);
}

velx::api::Query queryOf(std::initializer_list<std::pair<std::string, std::string>> params) {
  velx::api::Query query;
  for (const auto& [name, value] : params) {
    // Values are appended, so a name given twice keeps both. For {"limit", "50"} and {"state", ""}
    // the query holds limit alone.
    if (!value.empty()) query[name].push_back(value);
  }
  return query;
}

std::string idPath(std::string_view route, std::int64_t id, std::string_view suffix) {
  // The suffix brings its own slash: route "/v1/admin/hubs", id 7 and suffix "/x" give
  // "/v1/admin/hubs/7/x".
  return base::Sprintf("%s/%d%s", route, id, suffix);
}

std::optional<std::int64_t> listedID(const base::Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto id = item.find("id");
  // A number written as a string, such as "12", is not accepted as an id.
  if (id == item.end() || !id->is_number()) return std::nullopt;
  if (id->is_number_float()) {
    // A whole float below 2^63 converts exactly; anything else (a fraction, not finite, out of
    // range) is no id.
    const double d = id->get<double>();
    // The negated range also rejects NaN, for which both comparisons are false. The bound 9.2e18
    // lies just under 2^63, so the cast below cannot overflow. 3.0 passes and gives 3; 3.5 fails
    // the trunc test.
    if (!(d >= 1 && d < 9.2e18) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  // Checked before the signed read below, so no value above INT64_MAX is converted out of range.
  if (id->is_number_unsigned() &&
      id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  const std::int64_t n = id->get<std::int64_t>();
  if (n < 1) return std::nullopt;
  return n;
}

// The two indexes advance separately because letters that fold together can differ in length: the
// Kelvin sign takes three bytes and "k" one. Comparing sizes first would therefore be wrong.
bool foldEqual(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const std::uint8_t*>(b.data());
  const auto na = static_cast<std::int32_t>(a.size());
  const auto nb = static_cast<std::int32_t>(b.size());
  std::int32_t i = 0, j = 0;
  while (i < na && j < nb) {
    const std::int32_t si = i, sj = j;
    UChar32 ca = 0, cb = 0;
    // U8_NEXT reads one code point, moves the index past it and yields a negative value for an
    // ill-formed sequence. The starts saved above mark the bytes it consumed.
    U8_NEXT(pa, i, na, ca);
    U8_NEXT(pb, j, nb, cb);
    if (ca < 0 || cb < 0) {
      // Two different bad bytes, such as 0xFF and 0xFE, both read as negative, so the raw bytes
      // are compared instead. A valid character against a bad one differs here as well.
      if (a.substr(si, i - si) != b.substr(sj, j - sj)) return false;
      continue;
    }
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both texts must be used up: "ann" against "anna" leaves the loop without a mismatch and is
  // refused here.
  return i == na && j == nb;
}

listedItem findListed(const base::Json& list, std::string_view text, const lookup& l) {
  if (text.empty()) throw exitError(4, l.notFound);
  std::optional<base::Json> exact;
  std::vector<base::Json> folded;
  for (const base::Json& element : asList(list)) {
    base::Json item = asMap(element);
    const matchKind kind = l.match(item);
    // For "kim" in a list of "KIM" then "kim", the first item is set aside as folded and the
    // second ends the search as exact. The folded one is then ignored.
    if (kind == matchKind::kExact) {
      exact = std::move(item);
      break;
    }
    if (kind == matchKind::kFolded) folded.push_back(std::move(item));
  }
  // For "ann" against users "Ann" (id 3) and "ANN" (id 8), the message lists both with their ids,
  // since choosing the first could act on the wrong one.
  if (!exact && folded.size() > 1) {
    std::vector<std::string> named;
    for (const base::Json& item : folded) {
      named.push_back(base::Sprintf("%q (id %s)", l.name(item), displayText(item, "id")));
    }
    throw exitError(2, base::Sprintf("%q matches %d %ss only by letter case: %s; name one by its id",
                                     text, folded.size(), l.kind, base::Join(named, ", ")));
  }
  // Past this test there is either an exact item or exactly one folded item, so front() below is
  // valid.
  if (!exact && folded.empty()) throw exitError(4, l.notFound);
  listedItem out;
  out.item = exact ? std::move(*exact) : std::move(folded.front());
  // The id is read from the chosen item alone; an unreadable id elsewhere in the list does not
  // matter.
  const std::optional<std::int64_t> id = listedID(out.item);
  if (!id) {
    throw base::Error(base::Sprintf("the control plane listed %s %q without a readable id",
                                    l.kind, text));
  }
  out.id = *id;
  return out;
}

base::Json listOf(const base::Json& answer, std::string_view key) {
  if (!answer.is_object()) return base::Json::array();
  auto member = answer.find(key);
  return member == answer.end() ? base::Json::array() : asList(*member);
}

// A missing member still takes up a cell, so the columns stay under their heads.
output::Row cells(const base::Json& item, std::initializer_list<std::string_view> keys) {
  output::Row row;
  row.reserve(keys.size());
  for (std::string_view key : keys) row.push_back(displayText(item, key));
  return row;
}

void printList(app& a, const std::vector<std::string>& heads, const std::vector<output::Row>& rows,
               const base::Json& answer) {
  printerOf(a).PrintTable(heads, rows, answer);
}

void printRecord(app& a, const base::Json& answer, const std::vector<std::string>& first) {
  printerOf(a).PrintKV(kvFromMap(asMap(answer), first), answer);
}

std::string readNamed(std::string_view what, const std::string& path) {
  // With "the community file" and "./c.txt" the messages read "cannot read the community file
  // ./c.txt: ...".
  const std::string named = what.empty() ? path : std::string(what) + " " + path;
  try {
    return base::ReadFile(path);
  } catch (const base::FileError& e) {
    // The sentence names the file once: the reason alone follows it.
    throw exitError(2, base::Sprintf("cannot read %s: %s", named, e.Reason()));
  } catch (const std::exception& e) {
    throw exitError(2, base::Sprintf("cannot read %s: %s", named, e.what()));
  }
}

void printBlock(app& a, std::string_view text) {
  if (printerOf(a).Format != output::kTable) return;
  output::WriteChecked(*a.out, text);
}

std::unique_ptr<cli::Command> newAdminOperatorsCmd(app& a) {
  return leafCommand(
      "operators", "List the operators (from the host's list and from grants)",
      "  velx admin operators", cli::ArbitraryArgs(), [&a](cli::Command&, const cli::Args&) {
        // The client is made when the command runs, not when the tree is built, so building the
        // tree needs no token.
        adminClient client(a);
        const base::Json answer = client.Get("/v1/admin/operators");
        std::vector<output::Row> rows;
        for (const base::Json& item : listOf(answer, "operators")) {
          // The order must match the heads below: "email" is shown under "login" and
          // "operator_source" under "source".
          rows.push_back(cells(item, {"id", "email", "operator_source", "created_at"}));
        }
        printList(a, {"id", "login", "source", "created"}, rows, answer);
      });
}

std::unique_ptr<cli::Command> newAdminCmd(app& a) {
  // Each entry pairs a command's name with a callback that builds it. The callbacks hold a by
  // reference, so the app must outlive what they build.
  auto admin = buildStub({
      "admin",
      "Operator commands: hubs, users, tenants",
      {},
      {
          {"hubs", "", {}, {}, [&a] { return newAdminHubsCmd(a); }},
          {"users", "", {}, {}, [&a] { return newAdminUsersCmd(a); }},
          {"operators", "", {}, {}, [&a] { return newAdminOperatorsCmd(a); }},
          {"settings", "", {}, {}, [&a] { return newAdminSettingsCmd(a); }},
          {"audit", "", {}, {}, [&a] { return newAdminAuditCmd(a); }},
          {"certificate", "", {}, {}, [&a] { return newAdminCertificateCmd(a); }},
          {"directory", "", {}, {}, [&a] { return newAdminDirectoryCmd(a); }},
          {"alerts", "", {}, {}, [&a] { return newAdminAlertsCmd(a); }},
          {"update", "", {}, {}, [&a] { return newAdminUpdateCmd(a); }},
          {"tenants", "", {}, {}, [&a] { return newAdminTenantsCmd(a); }},
          {"tokens", "", {}, {}, [&a] { return newAdminTokensCmd(a); }},
          {"exports", "", {}, {}, [&a] { return newAdminExportsCmd(a); }},
          {"diagnostics", "", {}, {}, [&a] { return newAdminDiagnosticsCmd(a); }},
      },
  });
  admin->long_help =
      "These commands are for the account listed as operator on the control\n"
      "plane. A customer's token gets \"not found\" here. `velx auth whoami`\n"
      "shows whether the saved token is an operator's (operator: yes).";
  return admin;
}

}  // namespace velx::cmd
