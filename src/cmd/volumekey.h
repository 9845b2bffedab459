// The key hand-over before an appliance comes to this computer: a volume encrypted with a key
// only its customer holds is served only where its key file is. The key is checked against the
// control plane's key check, asked for at the terminal when missing or wrong (pasted, or the
// path of a copy), and written to the key file (keycheck/keyfile.h); it is never echoed,
// printed, logged or sent.
#pragma once

#include <string_view>

#include "api/client.h"
#include "cmd/app.h"
#include "cmd/volume_lookup.h"

namespace velx::cmd {

// Returns when the move of v's appliance to a computer of os may go on: v needs no key file,
// the key file here is v's key (or there is no key check to tell), or the user gave the key at
// the terminal and it was written. Otherwise throws the error that ends the command.
void ensureKeyHere(app& a, const velx::api::Client& client, const volume& v, std::string_view os);

}  // namespace velx::cmd
