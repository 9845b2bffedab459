// The pass-through table: each method name that the agent carries out as one call of the control
// plane's REST API, with its verb and /v1 path template. The pages call these through the agent so
// that they never hold the token.
//
// How a row's parameters become a request:
//   - each path parameter (a name in braces in the template) is taken out of the parameters, turned
//     into text, escaped as one path segment and put in place of its braces; a missing one, or one
//     whose text is empty, "." or "..", is a parameter error and nothing is sent;
//   - GET rows, and DELETE rows without `body`: what remains becomes the query (null left out, a
//     list gives the name once per element) and no body goes out;
//   - POST and PUT rows, and DELETE rows with `body`: what remains is the JSON body ({} when
//     nothing remains) and there is no query.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/json.h"

namespace velx::agent {

struct RestRow {
  std::string_view name;  // the method name; unique in the table
  std::string_view verb;  // "GET", "POST", "PUT" or "DELETE"
  std::string_view path;  // a /v1 path; each path parameter stands as its name in braces
  std::vector<std::string_view> params;  // the path parameters, in template order
  bool admin = false;                    // only an operator's session may call it
  bool body = false;  // a DELETE row that sends the remaining parameters as a JSON body
};

// The 147 rows in their fixed order (the order methods.list publishes), one table at file scope
// in passthrough.cpp. Indexed once; a name that repeats fails the first call.
std::span<const RestRow> restRows();

// The row of a method name, or nullptr.
const RestRow* findRestRow(std::string_view name);

// The request a row makes of the control plane for the given parameters (an object; anything
// else counts as an empty one).
struct RestRequest {
  std::string verb;
  std::string path;  // escaped, ready to send
  api::Query query;
  std::optional<base::Json> body;
};

// Throws the parameter error "<name> needs <param>" for a path parameter that is missing or whose
// text is empty (an empty segment would join its neighbours), and `<name>: <param> cannot be ".."`
// for "." and "..", which a server resolves to another route.
// params is taken whole, so that a deep value is moved into the request rather than copied.
RestRequest restRequest(const RestRow& row, base::Json params);

// Carries the row out through the session's client: the answer as compact JSON text, written as
// the agent writes every value (api::Client::DoText), and empty for an empty or null answer. The
// answer is never built as a value, so a large one costs little more than its size. The client's
// own time limit ends the call; the caller's context does not. The client's errors rise
// unchanged.
std::string callREST(const api::Client& client, const RestRow& row, base::Json params);

// A parameter value as text in a path or query: texts unchanged, true and false, numbers as plain
// decimal digits in their shortest form (1234567, never 1.234567e+06; 0.5), null as "", lists
// and objects in their default text form.
std::string restText(const base::Json& value);

}  // namespace velx::agent
