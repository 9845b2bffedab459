// What a volume keeps of its past: the `history` family (the retention policy, the retention
// days, collapsing the history and following the hub's collector while it applies a change)
// and the `snapshot` family (named moments that retention does not thin out). The collector
// does the work on the control plane's side; these commands send requests, print the answers
// and report its progress.
//
// Answers are read leniently: an answer or list item that is not an object counts as an empty
// object, a list member that is not a list as an empty list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/json.h"
#include "base/time.h"
#include "cmd/app.h"
#include "cmd/volume_lookup.h"
#include "output/output.h"

namespace velx::cmd {

// The rows of the retention view: volume, retention days, the measured change and estimate (or
// "not measured yet"), the state when the hub has not taken the days, and the note.
std::vector<output::Pair> retentionLines(const base::Json& answer);

// The collector's summary and its lines on standard output, or the sentence that there is
// nothing to report.
void printProgress(app& a, const base::Json& answer);

// After a change the collector will apply: its current summary, when it has one, and how to
// follow it, on standard error. Nothing in JSON output; a failing request only loses the summary.
void progressHint(app& a, const velx::api::Client& client, const volume& v);

// The snapshot that the user's <time|label> names among the listed ones: the one so labelled
// (exit 2 when several are), else the first whose time is the same second as the argument read
// as an instant (exit 4 when none is).
base::Json pickSnapshot(const base::Json& snapshots, std::string_view wanted);

// An RFC 3339 timestamp with an optional fraction of up to nine digits and a zone ("Z" or an
// offset); anything else throws base::Error "not an instant: %q".
base::TimePoint parseInstant(std::string_view text);

}  // namespace velx::cmd
