/*
 * Turns a method name and its JSON parameters into one HTTP call. A fixed table gives the verb and
 * the path template, restRequest fills the path and puts what remains into the query or the body,
 * and callREST hands the finished request to the client. The table is indexed by name on first use
 * and only read after that, so row pointers and spans stay good while the program runs. Listing
 * and lookup go through the same index, so a repeated name stops both. Parameter errors arise
 * while the request is built, before the client is called.
 */
#include "agent/core/passthrough.h"

#include <map>
#include <span>
#include <utility>

#include "agent/server/rpc.h"
#include "base/format.h"
#include "base/number.h"
#include "base/url.h"

namespace velx::agent {

namespace {

// In the order methods.list publishes them; a DELETE row with `body` set is the exception, not the
// rule.
const RestRow kRows[] = {
    {"admin.exports.delete", "DELETE", "/v1/admin/exports/{job_id}", {"job_id"}, true},
    {"admin.hubs.bootstrap.delete",
     "DELETE",
     "/v1/admin/hubs/bootstrap/{address}",
     {"address"},
     true},
    {"admin.hubs.retire", "DELETE", "/v1/admin/hubs/{site_id}", {"site_id"}, true},
    {"admin.tokens.delete", "DELETE", "/v1/admin/tokens/{token_id}", {"token_id"}, true},
    {"admin.users.delete", "DELETE", "/v1/admin/users/{user_id}", {"user_id"}, true, true},
    {"auth.tokens.revoke", "DELETE", "/v1/auth/tokens/{token_id}", {"token_id"}, false},
    {"auth.tokens.remove", "DELETE", "/v1/auth/tokens/{token_id}/record", {"token_id"}, false},
    {"recoveries.list", "GET", "/v1/recoveries", {}, false},
    {"recovery.delete", "DELETE", "/v1/recoveries/{recovery_id}", {"recovery_id"}, false},
    {"recovery.promote", "POST", "/v1/recoveries/{recovery_id}/promote", {"recovery_id"}, false},
    {"stores.delete", "DELETE", "/v1/stores/{store_id}", {"store_id"}, false},
    {"volumes.deleted.purge",
     "DELETE",
     "/v1/volumes/deleted/{volume_id}/data",
     {"volume_id"},
     false},
    {"volumes.deleted.forget",
     "DELETE",
     "/v1/volumes/deleted/{volume_id}/data/records-only",
     {"volume_id"},
     false},
    {"volumes.delete", "DELETE", "/v1/volumes/{volume_id}", {"volume_id"}, false},
    {"export.remove", "DELETE", "/v1/volumes/{volume_id}/export", {"volume_id"}, false},
    {"account", "GET", "/v1/account", {}, false},
    {"admin.exports.list", "GET", "/v1/admin/exports", {}, true},
    {"admin.hubs.list", "GET", "/v1/admin/hubs", {}, true},
    {"admin.hubs.bootstrap", "GET", "/v1/admin/hubs/bootstrap", {}, true},
    {"admin.hubs.bootstrap.get", "GET", "/v1/admin/hubs/bootstrap/{address}", {"address"}, true},
    {"admin.hubs.onboard_key", "GET", "/v1/admin/hubs/onboard-key", {}, true},
    {"admin.hubs.promote_status", "GET", "/v1/admin/hubs/promote-status", {}, true},
    {"admin.hubs.replication", "GET", "/v1/admin/hubs/replication", {}, true},
    {"admin.hubs.build", "GET", "/v1/admin/hubs/{site_id}/build", {"site_id"}, true},
    {"admin.tenants.list", "GET", "/v1/admin/tenants", {}, true},
    {"admin.tenants.write_stop",
     "GET",
     "/v1/admin/tenants/{tenant_id}/write-stop",
     {"tenant_id"},
     true},
    {"admin.tenants.write_stop.set",
     "POST",
     "/v1/admin/tenants/{tenant_id}/write-stop",
     {"tenant_id"},
     true},
    {"admin.tokens.list", "GET", "/v1/admin/tokens", {}, true},
    {"diagnostics.post", "POST", "/v1/diagnostics", {}, false},
    {"admin.diagnostics.list", "GET", "/v1/admin/diagnostics", {}, true},
    {"admin.diagnostics.get", "GET", "/v1/admin/diagnostics/{report_id}", {"report_id"}, true},
    {"admin.diagnostics.delete",
     "DELETE",
     "/v1/admin/diagnostics/{report_id}",
     {"report_id"},
     true},
    {"admin.users.list", "GET", "/v1/admin/users", {}, true},
    {"admin.users", "GET", "/v1/admin/users/{user_id}", {"user_id"}, true},
    {"auth.tokens.list", "GET", "/v1/auth/tokens", {}, false},
    {"appliance.cleanup_steps", "GET", "/v1/cleanup", {}, false},
    {"stores.list", "GET", "/v1/stores", {}, false},
    {"stores.get", "GET", "/v1/stores/{store_id}", {"store_id"}, false},
    {"volumes.list", "GET", "/v1/volumes", {}, false},
    {"volumes.deleted.list", "GET", "/v1/volumes/deleted/list", {}, false},
    {"appliance.status", "GET", "/v1/volumes/{volume_id}/appliance", {"volume_id"}, false},
    {"volumes.export", "GET", "/v1/volumes/{volume_id}/export", {"volume_id"}, false},
    {"export.media", "GET", "/v1/volumes/{volume_id}/export/media", {"volume_id"}, false},
    {"history.show", "GET", "/v1/volumes/{volume_id}/history", {"volume_id"}, false},
    {"history.collapse_preview",
     "GET",
     "/v1/volumes/{volume_id}/history/collapse",
     {"volume_id"},
     false},
    {"history.progress", "GET", "/v1/volumes/{volume_id}/history/progress", {"volume_id"}, false},
    {"appliance.mount_lines", "GET", "/v1/volumes/{volume_id}/mount", {"volume_id"}, false},
    {"recoveries.list_for_volume",
     "GET",
     "/v1/volumes/{volume_id}/recoveries",
     {"volume_id"},
     false},
    {"restore_points.list", "GET", "/v1/volumes/{volume_id}/recovery-points", {"volume_id"}, false},
    {"appliance.remove_steps", "GET", "/v1/volumes/{volume_id}/remove-steps", {"volume_id"}, false},
    {"volumes.status", "GET", "/v1/volumes/{volume_id}/status", {"volume_id"}, false},
    {"volumes.views", "GET", "/v1/volumes/{volume_id}/views", {"volume_id"}, false},
    {"account.close", "POST", "/v1/account/close", {}, false},
    {"account.timezone.set", "PUT", "/v1/account/timezone", {}, false},
    {"account.reclaim", "POST", "/v1/account/reclaim", {}, false},
    {"admin.exports.order", "POST", "/v1/admin/exports", {}, true},
    {"admin.exports.setup_hub", "POST", "/v1/admin/exports/setup-hub", {}, true},
    {"admin.exports.ship", "POST", "/v1/admin/exports/{job_id}/ship", {"job_id"}, true},
    {"admin.hubs.add", "POST", "/v1/admin/hubs", {}, true},
    {"admin.hubs.bootstrap.set", "POST", "/v1/admin/hubs/bootstrap", {}, true},
    {"admin.hubs.preflight", "POST", "/v1/admin/hubs/preflight", {}, true},
    {"admin.hubs.scan", "POST", "/v1/admin/hubs/scan", {}, true},
    {"admin.hubs.accept_deletions",
     "POST",
     "/v1/admin/hubs/{site_id}/accept-deletions",
     {"site_id"},
     true},
    {"admin.hubs.address", "POST", "/v1/admin/hubs/{site_id}/address", {"site_id"}, true},
    {"admin.hubs.build.set", "POST", "/v1/admin/hubs/{site_id}/build", {"site_id"}, true},
    {"admin.hubs.demote", "POST", "/v1/admin/hubs/{site_id}/demote", {"site_id"}, true},
    {"admin.hubs.enable", "POST", "/v1/admin/hubs/{site_id}/enable", {"site_id"}, true},
    {"admin.hubs.onboard_revoke",
     "POST",
     "/v1/admin/hubs/{site_id}/onboard-revoke",
     {"site_id"},
     true},
    {"admin.hubs.poll", "POST", "/v1/admin/hubs/{site_id}/poll", {"site_id"}, true},
    {"admin.hubs.promote", "POST", "/v1/admin/hubs/{site_id}/promote", {"site_id"}, true},
    {"admin.hubs.rescan", "POST", "/v1/admin/hubs/{site_id}/rescan", {"site_id"}, true},
    {"admin.hubs.tcp_endpoint", "POST", "/v1/admin/hubs/{site_id}/tcp-endpoint", {"site_id"}, true},
    {"admin.tokens.prune", "POST", "/v1/admin/tokens/prune", {}, true},
    {"admin.tokens.revoke", "POST", "/v1/admin/tokens/{token_id}/revoke", {"token_id"}, true},
    {"admin.users.approve", "POST", "/v1/admin/users/{user_id}/approve", {"user_id"}, true},
    {"admin.users.reject", "POST", "/v1/admin/users/{user_id}/reject", {"user_id"}, true},
    {"admin.users.create", "POST", "/v1/admin/users", {}, true},
    {"admin.users.password", "POST", "/v1/admin/users/{user_id}/password", {"user_id"}, true},
    {"auth.password", "POST", "/v1/auth/password", {}, false},
    {"admin.operators.list", "GET", "/v1/admin/operators", {}, true},
    {"admin.users.operator.grant", "POST", "/v1/admin/users/{user_id}/operator", {"user_id"}, true},
    {"admin.users.operator.revoke",
     "DELETE",
     "/v1/admin/users/{user_id}/operator",
     {"user_id"},
     true},
    {"admin.settings.list", "GET", "/v1/admin/settings", {}, true},
    {"admin.settings.get", "GET", "/v1/admin/settings/{key}", {"key"}, true},
    {"admin.settings.set", "PUT", "/v1/admin/settings/{key}", {"key"}, true},
    {"admin.audit.list", "GET", "/v1/admin/audit", {}, true},
    {"admin.directory.show", "GET", "/v1/admin/directory", {}, true},
    {"admin.directory.set", "PUT", "/v1/admin/directory", {}, true},
    {"admin.directory.test", "POST", "/v1/admin/directory/test", {}, true},
    {"admin.alerts.show", "GET", "/v1/admin/alerts", {}, true},
    {"admin.alerts.set", "PUT", "/v1/admin/alerts", {}, true},
    {"admin.alerts.test", "POST", "/v1/admin/alerts/test", {}, true},
    {"admin.alerts.events", "GET", "/v1/admin/alerts/events", {}, true},
    {"admin.certificate.show", "GET", "/v1/admin/certificate", {}, true},
    {"admin.certificate.reissue", "POST", "/v1/admin/certificate/reissue", {}, true},
    {"admin.certificate.upload", "POST", "/v1/admin/certificate", {}, true},
    {"admin.update.status", "GET", "/v1/admin/updates", {}, true},
    {"admin.update.upload", "POST", "/v1/admin/updates/upload", {}, true},
    {"admin.update.preflight", "GET", "/v1/admin/updates/preflight", {}, true},
    {"admin.update.rollback", "POST", "/v1/admin/updates/rollback", {}, true},
    {"admin.update.repair", "POST", "/v1/admin/updates/repair", {}, true},
    {"admin.update.discard", "DELETE", "/v1/admin/updates", {}, true},
    {"admin.update.publish_clients", "POST", "/v1/admin/updates/publish-clients", {}, true},
    {"admin.update.fetch", "POST", "/v1/admin/updates/fetch", {}, true},
    {"admin.update.hubs", "POST", "/v1/admin/updates/hubs", {}, true},
    {"admin.update.control", "POST", "/v1/admin/updates/control", {}, true},
    {"admin.certificate.rollback", "POST", "/v1/admin/certificate/rollback", {}, true},
    {"auth.enroll_code", "POST", "/v1/auth/enroll-codes", {}, false},
    {"auth.tokens.create", "POST", "/v1/auth/tokens", {}, false},
    {"auth.tokens.prune", "POST", "/v1/auth/tokens/prune", {}, false},
    {"auth.whoami", "POST", "/v1/auth/whoami", {}, false},
    {"stores.create", "POST", "/v1/stores", {}, false},
    {"stores.probe", "POST", "/v1/stores/probe", {}, false},
    {"volumes.create", "POST", "/v1/volumes", {}, false},
    {"volumes.deleted.restore",
     "POST",
     "/v1/volumes/deleted/{volume_id}/restore",
     {"volume_id"},
     false},
    {"volumes.rediscover", "POST", "/v1/volumes/rediscover", {}, false},
    {"appliance.disconnect",
     "POST",
     "/v1/volumes/{volume_id}/appliance/disconnect",
     {"volume_id"},
     false},
    {"appliance.retire", "POST", "/v1/volumes/{volume_id}/appliance/retire", {"volume_id"}, false},
    {"appliance.retire.status",
     "GET",
     "/v1/volumes/{volume_id}/appliance/retire",
     {"volume_id"},
     false},
    {"volume.key_check", "GET", "/v1/volumes/{volume_id}/key-check", {"volume_id"}, false},
    {"appliance.token", "POST", "/v1/volumes/{volume_id}/appliance/token", {"volume_id"}, false},
    {"volumes.export.set", "POST", "/v1/volumes/{volume_id}/export", {"volume_id"}, false},
    {"volumes.iscsi", "GET", "/v1/volumes/{volume_id}/iscsi", {"volume_id"}, false},
    {"volumes.iscsi.set", "PUT", "/v1/volumes/{volume_id}/iscsi", {"volume_id"}, false},
    {"volumes.compression", "GET", "/v1/volumes/{volume_id}/compression", {"volume_id"}, false},
    {"volumes.compression.set", "PUT", "/v1/volumes/{volume_id}/compression", {"volume_id"}, false},
    {"volumes.writeback", "GET", "/v1/volumes/{volume_id}/writeback", {"volume_id"}, false},
    {"volumes.writeback.set", "PUT", "/v1/volumes/{volume_id}/writeback", {"volume_id"}, false},
    {"volumes.reclaim", "GET", "/v1/volumes/{volume_id}/reclaim", {"volume_id"}, false},
    {"volumes.reclaim.set", "PUT", "/v1/volumes/{volume_id}/reclaim", {"volume_id"}, false},
    {"volumes.reclaim.now", "POST", "/v1/volumes/{volume_id}/reclaim/now", {"volume_id"}, false},
    {"volumes.flush", "POST", "/v1/volumes/{volume_id}/flush", {"volume_id"}, false},
    {"volumes.free_space.api", "POST", "/v1/volumes/{volume_id}/free-space", {"volume_id"}, false},
    {"volumes.grow", "POST", "/v1/volumes/{volume_id}/grow", {"volume_id"}, false},
    {"history.set", "POST", "/v1/volumes/{volume_id}/history", {"volume_id"}, false},
    {"history.collapse", "POST", "/v1/volumes/{volume_id}/history/collapse", {"volume_id"}, false},
    {"restore.start", "POST", "/v1/volumes/{volume_id}/restore", {"volume_id"}, false},
    {"volumes.shrink", "POST", "/v1/volumes/{volume_id}/shrink", {"volume_id"}, false},
    {"volumes.snapshots", "POST", "/v1/volumes/{volume_id}/snapshots", {"volume_id"}, false},
    {"volumes.snapshots.list", "GET", "/v1/volumes/{volume_id}/snapshots", {"volume_id"}, false},
    {"volumes.snapshots.delete",
     "POST",
     "/v1/volumes/{volume_id}/snapshots/delete",
     {"volume_id"},
     false},
    {"volumes.retention", "GET", "/v1/volumes/{volume_id}/retention", {"volume_id"}, false},
    {"volumes.retention.set", "PUT", "/v1/volumes/{volume_id}/retention", {"volume_id"}, false},
    {"volumes.views.set", "POST", "/v1/volumes/{volume_id}/views", {"volume_id"}, false},
    {"views.prune", "POST", "/v1/volumes/{volume_id}/views/prune", {"volume_id"}, false},
    {"views.forget",
     "POST",
     "/v1/volumes/{volume_id}/views/{name}/forget",
     {"volume_id", "name"},
     false},
    {"views.release",
     "POST",
     "/v1/volumes/{volume_id}/views/{name}/release",
     {"volume_id", "name"},
     false},
};

// The rows and their index by name, checked once.
struct restTable {
  std::span<const RestRow> rows{kRows};
  // The keys are views of the names in kRows and the values point at its rows, so nothing is
  // copied. This works because kRows is constant and its rows do not move.
  std::map<std::string_view, const RestRow*, std::less<>> byName;

  restTable() {
    for (const RestRow& row : rows) {
      // For a name already present, emplace keeps the first entry and reports false. Without this
      // test the second row would still be listed by restRows but could not be found by name.
      if (!byName.emplace(row.name, &row).second) {
        throw base::Error(base::Sprintf("pass-through method %s is listed twice", row.name));
      }
    }
  }
};

const restTable& table() {
  // Built by the first call, and the language lets only one thread do it while others wait. If the
  // constructor throws, the object does not count as built, so the next call tries again and
  // throws again. The function must not be called while static objects of other source files are
  // being set up, because kRows may not be filled by then.
  static const restTable t;
  return t;
}

// Adds the query entries for one parameter. A list such as ["a", null, 3] under `tag` appends "a"
// and "3" to the entry `tag`; a single value appends one text.
void addQuery(api::Query& query, const std::string& name, const base::Json& value) {
  // Null alone means "leave it out". False, 0 and an empty text are values and get an entry.
  if (value.is_null()) return;
  if (!value.is_array()) {
    query[name].push_back(restText(value));
    return;
  }
  for (const base::Json& item : value) {
    // The entry is touched only for an item that is not null, because the subscript creates it: []
    // and [null] thus leave no entry at all rather than one without values. A list inside the list
    // is not unfolded but becomes one text.
    if (!item.is_null()) query[name].push_back(restText(item));
  }
}

}  // namespace

std::string restText(const base::Json& value) {
  // Integers, unsigned ones included, are written from their exact value. Going through double
  // would change large ones: 9007199254740993 would become 9007199254740992, and the path would
  // name another object.
  if (value.is_number_integer()) return value.dump();
  // A float with a whole value loses its decimal point: 2.0 becomes "2", where the JSON form would
  // be "2.0".
  if (value.is_number_float()) return base::FormatFloat(value.get<double>(), 'f', -1);
  return base::JsonText(value);
}

// Each path parameter is removed from the set once it is used, so what is left at the end is
// exactly what belongs in the query or the body. For views.forget, the parameters {"volume_id": 7,
// "name": "a b", "note": 1} give POST /v1/volumes/7/views/a%20b/forget with the body {"note": 1}.
RestRequest restRequest(const RestRow& row, base::Json params) {
  // Anything but an object becomes an empty one. A row without path parameters therefore accepts
  // null, while volumes.status answers null with "volumes.status needs volume_id".
  base::Json rest = params.is_object() ? std::move(params) : base::Json::object();
  // The body starts as nullopt, which means "no body" and is different from an empty JSON object.
  RestRequest request{std::string(row.verb), std::string(row.path), {}, std::nullopt};
  for (std::string_view param : row.params) {
    auto it = rest.find(std::string(param));
    // A missing parameter, null and "" all end as empty text and fail the same test below. The
    // number 0 gives "0" and passes.
    const std::string text = it == rest.end() ? "" : restText(*it);
    if (text.empty()) throw paramError(base::Sprintf("%s needs %s", row.name, param));
    // Escaping would not help here, since a dot is an ordinary character in a URL. With "..",
    // /v1/volumes/{volume_id}/status would become /v1/volumes/../status, which resolves to
    // /v1/status. Only the exact texts are refused; "..a" passes.
    if (text == "." || text == "..") {
      throw paramError(base::Sprintf("%s: %s cannot be %q", row.name, param, text));
    }
    const std::string braces = "{" + std::string(param) + "}";
    // Each name in a row's params must stand in its path in braces: for one that does not, find
    // gives npos and replace throws std::out_of_range. Only the first occurrence is replaced, so a
    // template may use a name once. For volumes.flush with volume_id 7, the 11 characters of
    // {volume_id} give way to "7" and the path is /v1/volumes/7/flush.
    request.path.replace(request.path.find(braces), braces.size(), base::PathEscape(text));
    // Left in place, the parameter would go out a second time, in the query or the body. The
    // iterator is not used after this, and the text taken from it is a copy.
    rest.erase(it);
  }
  // The flag `body` matters for DELETE only: admin.users.delete sets it and sends its remaining
  // parameters as JSON, while stores.delete turns them into a query. On a GET, POST or PUT row the
  // flag changes nothing.
  const bool queryRow = row.verb == "GET" || (row.verb == "DELETE" && !row.body);
  if (!queryRow) {
    // Assigned even when nothing remains, so a POST without parameters carries {} and not nullopt.
    // The remaining parameters are moved out here, and the early return keeps the loop below from
    // reading them.
    request.body = std::move(rest);
    return request;
  }
  // Reached by query rows only, whose body stays nullopt.
  for (const auto& [name, value] : rest.items()) addQuery(request.query, name, value);
  return request;
}

std::string callREST(const api::Client& client, const RestRow& row, base::Json params) {
  // The parameters are moved through to the request, so a large body is not copied on the way. If
  // restRequest throws, the client is not called.
  const RestRequest request = restRequest(row, std::move(params));
  return client.DoText(request.verb, request.path, request.query, request.body);
}

// Goes through table() and not straight to kRows, so the check for repeated names has passed
// before a caller sees any row.
std::span<const RestRow> restRows() { return table().rows; }

// Compares the whole name by content, case included: "volumes.list" finds its row, "Volumes.list"
// gives nullptr. The argument need not outlive the call, because the pointer returned leads into
// kRows.
const RestRow* findRestRow(std::string_view name) {
  const auto& byName = table().byName;
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

}  // namespace velx::agent
