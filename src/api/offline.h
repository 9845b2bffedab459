// Offline answers: the agent's Client keeps the last good answer of a few GET paths in its
// OfflineDir and serves it, marked, while the control plane cannot be reached.
//
// One file per kept path and query, directly in OfflineDir:
//   name     the first 16 bytes of SHA-256 over path, "?" and the encoded query (sorted by
//            name; the "?" stands there also for an empty query), as 32 lower-case hex
//            digits, then ".json"
//   content  one compact JSON object: {"path": the request path, "saved_at": the time of
//            saving in UTC, RFC 3339 with fractional seconds, "answer": the answer as JSON}
// Files are replaced whole through a temporary name and a rename; they never expire, and
// OfflineForget removes them all at sign-out.
//
// An object served from disk gets `served_offline` true and `served_offline_saved_at` (the
// saving time to the second, UTC, ending in Z); other JSON values are served as they are.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/url.h"

namespace velx::api {

// How long kept answers are served without trying the network after a kept GET failed to
// reach the control plane.
inline constexpr std::chrono::seconds kOfflineWindow{20};

// Whether a GET path (without query) has its answer kept: /v1/account, /v1/volumes and
// /v1/volumes/<digits>/status, /appliance or /mount, exactly.
bool OfflineKept(std::string_view path);

// The file name of a kept path and query.
std::string offlineFile(std::string_view path, const base::Values& query);

}  // namespace velx::api
