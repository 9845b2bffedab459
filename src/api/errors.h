// The three ways a control-plane call fails, each a full sentence for the user: a refusal
// (Error), no answer in time (TimeoutError), and an unreachable control plane (ConnectError).
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/errors.h"
#include "base/json.h"

namespace velx::api {

// The control plane (or its front proxy) refused the request with an HTTP status of 300 or
// above. Callers branch on Status.
class Error : public base::Error {
 public:
  Error(int status, std::string detail, std::string path, bool frontDoor);

  const int Status;
  const std::string Detail;
  const std::string Path;  // as the caller gave it, without base and query
  // A 502, 503 or 504 came with an empty or HTML body: the front proxy answered, not the
  // control plane.
  const bool FrontDoor;
};

// A request that got no answer within its limit.
class TimeoutError : public base::Error {
 public:
  TimeoutError(std::string method, std::string path, base::Duration after, base::Duration limit);

  // The computer slept while the request was out: After exceeds a set Limit by more than 60 s.
  bool Slept() const;

  const std::string Method;
  const std::string Path;
  const base::Duration After;  // from sending to the failure
  const base::Duration Limit;  // of the request's class; zero when it has none
};

// The control plane could not be reached. The transport's cause is kept (Err, also cause()),
// so callers can look inside it, for a certificate that nothing here trusts for example.
class ConnectError : public base::Error {
 public:
  ConnectError(std::string baseAddress, std::exception_ptr err);

  const std::exception_ptr& Err() const noexcept { return cause(); }

  const std::string Base;
};

// Whether the failure means that the control plane was out of reach: it is, or wraps, a
// TimeoutError or a ConnectError; else, when it is or wraps an Error, that refusal came from the
// front door; else false.
bool IsTransport(const std::exception_ptr& e);

// The text of a refusal, from the answer body: the `detail` of a JSON object (a validation list
// read by validationErrors, a text as it is, anything else as compact JSON), else the body's
// text trimmed and cut at 400 bytes with "…", or "(no detail)".
std::string detailOf(std::string_view body);

// The control plane's validation list ([{loc, msg}, ...]) as "name: field required; limit: too
// big"; empty when an element is not an object with a non-empty text `msg`.
std::string validationErrors(const base::Json& list);

// Whether a 502, 503 or 504 came from the front proxy: its body is empty or HTML.
bool isFrontDoor(int status, std::string_view body);

// The advice sentence after a time-out, by what the request was doing.
std::string nextStepAfterTimeout(std::string_view method, std::string_view path);

}  // namespace velx::api
