// A volume's export orders: a temporary download link, or (hosted) the copy shipped on a
// medium; the printout of an export job and its payment line, shared with the operators'
// export commands.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cli/command.h"
#include "cmd/app.h"

namespace velx::cmd {

// `export <volume>` of the volume family, with the edition's flags.
std::unique_ptr<cli::Command> newVolumeExportCmd(app& a);

// Prints an export job as key/value rows (JSON: the job as it came).
void printExportJob(app& a, const base::Json& job);

// The job's payment line: awaiting, waived or paid, or "" when there is nothing to say.
std::string exportPayment(const base::Json& job);

// "$%.2f" of a number; of 0 for anything else.
std::string dollars(const base::Json& value);

// An address on one line: blanks trimmed, "-" when empty, line breaks as ", ", every run of
// blanks one blank.
std::string oneLine(std::string_view address);

}  // namespace velx::cmd
