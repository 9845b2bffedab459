/*
 * Turns a sign-in into a control-plane client and into a saved command-line profile. The two
 * functions share no state: one fills a temporary profile to build a client from, the other edits
 * the profiles file inside config::Update's callback.
 */
#include "agent/server/session.h"

#include "api/client.h"
#include "base/errors.h"
#include "config/config.h"

namespace velx::agent {

std::shared_ptr<api::Client> newClientCA(std::string_view apiBase, std::string_view token,
                                         std::string_view caFile, const Options& opts) {
  config::Profile p;
  p.APIBase = apiBase.empty() ? opts.APIBase : std::string(apiBase);
  p.Token = std::string(token);
  p.CACert = caFile.empty() ? opts.CACert : std::string(caFile);
  p.Insecure = opts.Insecure;
  return api::New(p, opts.UserAgent);
}

std::string writeCLIProfile(std::string_view apiBase, std::string_view cliToken,
                            std::string_view email, bool isOperator, std::string_view caFile) {
  constexpr std::string_view kDefault = "default";
  constexpr std::string_view kDesktop = "desktop";
  std::string name;
  bool changed = false;
  try {
    config::Update([&](config::File& file) {
      // With token A at the top level, enrolling with B picks "desktop" and leaves A in place;
      // enrolling with A again picks "default".
      name = file.Token.empty() || file.Token == cliToken ? kDefault : kDesktop;
      config::Profile p = file.Get(name).value_or(config::Profile{});
      p.APIBase = std::string(apiBase);
      p.Token = std::string(cliToken);
      p.Email = std::string(email);
      p.Operator = isOperator;
      if (!caFile.empty()) p.CACert = std::string(caFile);
      file.Set(name, p);
      if (name == kDesktop) file.Current = kDesktop;
      // Set as the last step, so anything thrown earlier in the callback leaves it false and is
      // rethrown unwrapped.
      changed = true;
    });
  } catch (const std::exception& e) {
    // Update loads, changes, then saves: once the change ran, a failure is the save's.
    if (!changed) throw;
    throw base::Wrap("saving the CLI profile", e);
  }
  return name;
}

}  // namespace velx::agent
