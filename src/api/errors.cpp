/*
 * Turns a failed call into one finished sentence for the user, while the facts behind it stay in
 * const fields for code to branch on. For a refusal, detailOf and isFrontDoor read the answer's
 * body and yield the two values that Error's constructor takes. A time-out's sentence joins the
 * waiting time to advice picked from the method and path, and a connection failure's sentence
 * joins the address to the transport's cause. Each text is built once, in the constructor's base
 * initialiser. IsTransport later sorts the finished errors by type and flag, not by their text.
 */
#include "api/errors.h"

#include <chrono>
#include <utility>
#include <vector>

#include "api/http.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace velx::api {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::size_t kDetailBytes = 400;
constexpr base::Duration kSleepMargin = seconds(60);

// The default stands for 504, which holds as long as the front-door flag comes from isFrontDoor:
// it accepts no status but 502, 503 and 504.
std::string_view frontDoorReason(int status) {
  switch (status) {
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Gateway Timeout";
  }
}

std::string errorText(int status, const std::string& detail, const std::string& path,
                      bool frontDoor) {
  // Tested before the status, because a proxy's empty or HTML body has no detail worth showing.
  if (frontDoor) {
    return base::Sprintf(
        "the control plane is not answering (%d %s from its front door on %s): it is restarting "
        "or being deployed; try again in a minute",
        status, frontDoorReason(status), path);
  }
  switch (status) {
    // The server's detail is left out of this sentence but can still be read from Error::Detail.
    case 401:
      return "not authorised: the token is missing, revoked or wrong (run `velx auth login`)";
    case 403:
      return "forbidden: " + detail;
    case 404:
      return "not found: " + detail;
    default:
      return base::Sprintf("API error %d on %s: %s", status, path, detail);
  }
}

// A zero limit means no limit, so nothing can have overrun it. With a limit of 30 s, a failure
// after 90 s is still an ordinary time-out; one after 91 s counts as sleep.
bool slept(base::Duration after, base::Duration limit) {
  return limit > base::Duration::zero() && after - limit > kSleepMargin;
}

std::string timeoutText(const std::string& method, const std::string& path, base::Duration after,
                        base::Duration limit) {
  const std::string advice = nextStepAfterTimeout(method, path);
  if (slept(after, limit)) {
    return base::Sprintf(
        "no answer from the control plane within %s for %s %s: the call began %s ago, so this "
        "computer was probably asleep in between. %s",
        base::Round(limit, seconds(1)), method, path, base::Round(after, minutes(1)), advice);
  }
  // Names the time really waited, not the limit, so the sentence also holds for a request whose
  // limit is zero.
  return base::Sprintf("no answer from the control plane within %s for %s %s. %s",
                       base::Round(after, seconds(1)), method, path, advice);
}

}  // namespace

// The base class is initialised first, so errorText reads detail and path before they are moved
// into the fields.
Error::Error(int status, std::string detail, std::string path, bool frontDoor)
    : base::Error(errorText(status, detail, path, frontDoor)),
      Status(status),
      Detail(std::move(detail)),
      Path(std::move(path)),
      FrontDoor(frontDoor) {}

TimeoutError::TimeoutError(std::string method, std::string path, base::Duration after,
                           base::Duration limit)
    : base::Error(timeoutText(method, path, after, limit)),
      Method(std::move(method)),
      Path(std::move(path)),
      After(after),
      Limit(limit) {}

bool TimeoutError::Slept() const { return slept(After, Limit); }

namespace {

// The cause of a connection failure as the rest of the sentence that names the address: a
// transport failure's reason without its request, anything else as it is.
std::string connectCause(const std::exception_ptr& err) {
  // Rethrowing is the way to look inside an exception_ptr. Handlers are tried in order, so the one
  // for TransportFailure must stay ahead of the general one. A null pointer throws nothing and
  // falls through to "<nil>".
  try {
    if (err) std::rethrow_exception(err);
  } catch (const TransportFailure& e) {
    return e.reason();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nil>";
}

}  // namespace

ConnectError::ConnectError(std::string baseAddress, std::exception_ptr err)
    : base::Error(base::MaskAddressSecrets(
                      base::Sprintf("cannot reach %s: %s", baseAddress, connectCause(err))),
                  err),
      Base(std::move(baseAddress)) {}

std::string validationErrors(const base::Json& list) {
  // One malformed element discards the whole list, and the empty result makes detailOf show the
  // raw JSON, so no entry is dropped silently.
  if (!list.is_array()) return "";
  std::vector<std::string> parts;
  for (const base::Json& item : list) {
    if (!item.is_object()) return "";
    auto msg = item.find("msg");
    if (msg == item.end() || !msg->is_string() || msg->get_ref<const std::string&>().empty()) {
      return "";
    }
    std::vector<std::string> where;
    if (auto loc = item.find("loc"); loc != item.end() && loc->is_array()) {
      for (const base::Json& part : *loc) {
        // List indexes are numbers and are skipped: loc ["body", "items", 0, "name"] with msg
        // "field required" gives "items.name: field required".
        if (!part.is_string()) continue;
        const auto& word = part.get_ref<const std::string&>();
        if (word == "body" || word == "query" || word == "path") continue;
        where.push_back(word);
      }
    }
    const auto& text = msg->get_ref<const std::string&>();
    parts.push_back(where.empty() ? text : base::Join(where, ".") + ": " + text);
  }
  return base::Join(parts, "; ");
}

std::string detailOf(std::string_view body) {
  base::Json answer;
  try {
    answer = base::ParseJSON(body);
  } catch (const std::exception&) {
    answer = nullptr;
  }
  if (answer.is_object()) {
    if (auto detail = answer.find("detail"); detail != answer.end()) {
      if (detail->is_string()) return detail->get<std::string>();
      if (detail->is_array()) {
        std::string joined = validationErrors(*detail);
        if (!joined.empty()) return joined;
      }
      // Reached by objects, numbers, null and lists that validationErrors could not read:
      // {"detail": []} gives "[]".
      return base::WriteJSON(*detail, {.escapeHTML = true});
    }
  }
  // Also taken by valid JSON without a detail member, which is then shown as it came.
  std::string_view text = base::TrimSpace(body);
  if (text.empty()) return "(no detail)";
  if (text.size() > kDetailBytes) return std::string(text.substr(0, kDetailBytes)) + "…";
  return std::string(text);
}

bool isFrontDoor(int status, std::string_view body) {
  if (status != 502 && status != 503 && status != 504) return false;
  // Only the start is lowercased, since the longest prefix compared has nine characters.
  const std::string head = base::ToLower(base::TrimSpace(body).substr(0, 64));
  return head.empty() || base::HasPrefix(head, "<!doctype") || base::HasPrefix(head, "<html");
}

std::string nextStepAfterTimeout(std::string_view method, std::string_view path) {
  // The suffix tests need the bare path; without a "?", find gives npos and substr keeps
  // everything.
  path = path.substr(0, path.find('?'));
  auto ends = [&](std::string_view s) { return base::HasSuffix(path, s); };
  auto has = [&](std::string_view s) { return base::Contains(path, s); };
  // The first match wins, so order matters: a path with both "/restore" and "/recovery-points"
  // gets the restore advice, and the suffix tests for hub actions run before the broader DELETE
  // test.
  if (ends("/grow") || ends("/shrink")) {
    return "The resize keeps running on the appliance: `velx volume status <volume>` shows its "
           "progress and the new size once it is done.";
  }
  if (ends("/promote")) {
    return "The promotion keeps running: `velx admin hubs promote-status` shows it; `velx admin "
           "hubs list` the roles.";
  }
  if (ends("/demote")) {
    return "The demotion keeps running on the hub: `velx admin hubs poll <hub>` and `velx admin "
           "hubs list` show when it reports as a replica.";
  }
  if (ends("/build")) {
    return "The build keeps running on the primary: `velx admin hubs build-status <hub>` follows "
           "it.";
  }
  if (has("/admin/hubs/preflight")) {
    return "The primary is still checking the host: run the preflight again in a minute.";
  }
  if (has("/admin/hubs/bootstrap")) {
    return "The build keeps running: `velx admin hubs bootstrap-status --address <host>` follows "
           "it.";
  }
  if (method == "DELETE" && has("/admin/hubs/")) {
    return "The decommission keeps running: `velx admin hubs list` shows when the row is gone; a "
           "wipe that could not reach the machine is reported there.";
  }
  if (has("/restore") || has("/recoveries")) {
    return "The restore keeps running: `velx recovery list <volume>` shows it reaching ready.";
  }
  if (has("/views") || ends("/flush") || has("/appliance")) {
    return "The appliance keeps working: `velx appliance status <volume>` and `velx volume status "
           "<volume>` show it.";
  }
  if (ends("/snapshots") || has("/recovery-points") || ends("/history")) {
    return "The appliance is slow to answer: `velx appliance status <volume>` says whether it is "
           "online; retry once it is.";
  }
  if (has("/stores")) {
    return "The bucket probe did not finish: check the endpoint and credentials, then retry.";
  }
  return "The control plane may be busy or unreachable: `velx version --check` says whether it "
         "answers at all; retry in a minute, and raise VELX_API_TIMEOUT for a slow link.";
}

bool IsTransport(const std::exception_ptr& e) {
  if (base::As<TimeoutError>(e) || base::As<ConnectError>(e)) return true;
  // A 503 with an HTML page counts as out of reach; a 503 with a JSON body is the control plane's
  // own answer and does not.
  const auto* refusal = base::As<Error>(e);
  return refusal != nullptr && refusal->FrontDoor;
}

}  // namespace velx::api
