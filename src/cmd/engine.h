// The engine commands: the local engine's folder (where its disk grows with every appliance's
// cache) and its size. The resident agent does the work when it answers, since it can stop the
// engine safely and start it again; without it the command line moves the folder and records
// the size itself, refusing what would need a running engine stopped.
#pragma once

#include "cmd/app.h"

namespace velx::cmd {

// The engine folder in use (and the default one when another was chosen), what it occupies,
// the free space of its drive and the engine's state: rows, or the status record in JSON.
void printEngineStatus(app& a);

}  // namespace velx::cmd
