/*
 * Runs the secret-tool program through a shell and returns everything it prints to standard
 * output, or a marker text when the pipe cannot be opened.
 */
#include "support/keyring_session.h"

#include <cstdio>

namespace velx::testing {

std::string SecretToolLookup(const std::string& service, const std::string& account) {
  std::string command = "secret-tool lookup service '" + service + "' account '" + account + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

}  // namespace velx::testing
