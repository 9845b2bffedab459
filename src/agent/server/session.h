// The agent's sign-in in memory (Session), the control-plane client made for a sign-in, and the
// command line's profile written after an enrolment so that velx on this computer is signed in
// too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/server/options.h"

namespace velx::api {
class Client;
}

namespace velx::agent {

// At most one per agent. Never changed once installed: enrolment and renewal install a new one,
// so a caller may keep using the one it read after the agent's lock is released.
struct Session {
  std::string Token;
  std::int64_t TokenID = 0;
  std::string Email;
  std::string Tenant;
  bool IsAdmin = false;
  std::string APIBase;
  std::string Expires;  // expires_at as saved (RFC 3339); empty: never
  std::string CACert;
  std::shared_ptr<api::Client> Client;  // the session's control-plane client
};

// A control-plane client for apiBase (empty: the agent's configured address) with the token
// (which may be empty, as during the enrolment exchange), trusting caFile (empty: the agent's
// configured one) besides the system's roots, with the agent's insecure flag and user agent.
// Throws the client's error when the CA file cannot be read or holds no certificate.
std::shared_ptr<api::Client> newClientCA(std::string_view apiBase, std::string_view token,
                                         std::string_view caFile, const Options& opts);

// Writes the command line's profile after an enrolment, under the profiles file's lock: the
// top-level ("default") profile when it has no token or already this one, leaving
// current_profile alone; else the profile "desktop", made current. Sets api_base, the token,
// email and operator; ca_cert only when caFile is given; keeps the other keys. Returns the
// profile's name. A failure to load the file is thrown unchanged, a failure to save it as
// "saving the CLI profile: <cause>".
std::string writeCLIProfile(std::string_view apiBase, std::string_view cliToken,
                            std::string_view email, bool isOperator, std::string_view caFile);

}  // namespace velx::agent
