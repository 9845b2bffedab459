// The uses of a volume's history: the restore points it can go back to (`restore-points`), a
// new recovery volume made from one of them (`restore`), and the recovery volumes themselves
// (`recovery`). The restore-point list is the control plane's JSON text inside the answer's
// `raw`, shown newest first, in the table format split into the points the policy keeps and
// those only protected until their lock ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/app.h"
#include "output/output.h"

namespace velx::cmd {

struct pointTable {
  std::vector<std::string> heads;
  std::vector<output::Row> rows;
};

// The five-column table of the answer's points, newest first; none when its `raw` is no JSON
// text of an object with a `recovery_points` list.
std::optional<pointTable> restorePointsTable(const base::Json& answer);

// The counts line of the answer's `summary` ("1,234,567 kept by the policy · 12 protected until
// ..."); empty when the answer has no summary object.
std::string restorePointsSummary(const base::Json& answer);

// The kept points (time, kind, label, kept until) and the only-protected ones (time, kind,
// label, will be removed), in the table's order: a row is only protected when its last cell is
// not empty.
std::pair<pointTable, pointTable> splitRestorePoints(const pointTable& table);

// The summary and the two tables in the table format; the one five-column table in plain, or
// when there is no summary.
void printRestorePoints(app& a, const base::Json& answer, const pointTable& table);

// The digits of n with a comma before each group of three from the right (1,234,567).
std::string thousands(std::int64_t n);

}  // namespace velx::cmd
