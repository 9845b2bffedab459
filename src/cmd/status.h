// A volume's status document turned into labelled rows, the printer that chooses between those
// rows, flattened pairs and the raw JSON, the value formatters that other commands share, and
// the `volume status` command with its --watch loop.
//
// The document is read without a schema: a section that is absent or not an object is empty, a
// member is "given" when present and not null, and values print as their display text. Nothing
// here fails on an unexpected shape.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "output/output.h"

namespace velx::cmd {

// A byte count for people in powers of 1000: "not measured" for null, "nothing" for 0, then
// "%.1f GB", or whole MB or KB rounded half away from zero (at least 1 KB). A text is read as a
// number after trimming blanks; one that is no number comes back as it was, and any other value
// as its display text.
std::string stored(const base::Json& value);
// Bytes per second: "idle" for 0, else stored and "/s"; empty for anything but a number.
std::string rate(const base::Json& value);
// An age in seconds, cut to whole seconds: "59 s", "59 min", "1.0 h" below 48 hours, then
// "2 days"; empty for anything but a number.
std::string ago(const base::Json& value);
// A timestamp (RFC 3339, or a date and time without a zone, which is UTC) as "2006-01-02 15:04"
// in this computer's time zone; a text that is no timestamp comes back unchanged.
std::string localTime(const base::Json& value);
// t in this computer's time zone, laid out by strftime's rules ("%Y-%m-%d %H:%M %Z"); empty when
// the zone's rules cannot place it.
std::string formatLocal(base::TimePoint t, const char* layout);
// The items' display texts joined by "; ".
std::string joinErrors(const base::Json& list);
// A compression setting: the algorithm with " level " and the level, the algorithm alone when
// it is "off" or has no level, and "zstd level 3" when no algorithm is set.
std::string compressionLabel(const base::Json& algorithm, const base::Json& level);

// The rows of a status document, in their fixed order; withVolume adds the volume's own rows
// (volume show). Never fails.
std::vector<output::Pair> statusLines(const base::Json& doc, bool withVolume);

// The answer in the run's format: JSON as it came, plain as the flattened pairs sorted by key,
// table as statusLines. A failing writer throws.
void printStatus(app& a, const base::Json& answer, bool withVolume);

// `status <volume>` for the volume family.
std::unique_ptr<cli::Command> newVolumeStatusCmd(app& a);

}  // namespace velx::cmd
