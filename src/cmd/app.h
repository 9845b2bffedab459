// The command line's per-run context: build information, the global flags, the standard
// streams, the result printer, and the profile and control-plane client, each made at most once
// per run and only when a command asks for them. It also owns the interaction rules: the yes/no
// confirmation, hidden password input and the warning when TLS verification is off.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/errors.h"
#include "cmd/input.h"
#include "cmd/settings.h"
#include "config/config.h"
#include "hw/hw.h"
#include "output/output.h"

namespace velx::cmd {

// What this build is; "unknown" stands where a value was not supplied.
struct BuildInfo {
  std::string Version = "unknown";
  std::string Commit = "unknown";
  std::string Date = "unknown";
};

// The global flags of a run as parsed.
struct globals {
  std::string profile;
  std::string apiBase;
  std::string token;
  std::string caCert;
  bool insecure = false;
  std::string output = "table";
  bool quiet = false;
  bool yes = false;
};

// Fixed errors that callers test by identity (base::Is), also through wrapping. The command
// word in their text is rewritten for the self-hosted edition where the error is printed.
inline constexpr base::Sentinel errNotLoggedIn{"not logged in: run `velx auth login` first"};
inline constexpr base::Sentinel errNoAgent{"no Vellumix desktop agent on this computer"};

// The host ports that the engine's other containers hold, given an appliance container's name
// (possibly empty); empty when that cannot be learnt. The appliance commands call it through
// this value, so tests replace it. It lists the engine's running containers through limactl
// from the search path.
extern std::function<std::vector<int>(std::string_view container)> takenPortsProbe;

// This computer's capacity figures and the engine's, as the appliance commands check them and
// send them with a token request. Memory and disk figures are bytes.
struct hwFacts {
  std::int64_t hostCPUs = 0;
  std::int64_t hostMem = 0;
  std::int64_t commitAvail = 0;  // 0 when not known
  std::int64_t commitTotal = 0;  // 0 when not known
  bool vmExists = false;
  std::int64_t vmCPUs = 0;
  std::int64_t vmMem = 0;
  std::int64_t running = 0;      // appliances counted in the engine
  std::string source;            // "agent", "limactl" or "host only"
  std::string diskPath;          // the engine folder whose drive was measured
  std::int64_t diskFree = 0;
  bool diskKnown = false;        // diskPath and diskFree are valid

  // The disk refusal when the engine's drive lacks the room of an appliance of size bytes
  // (hw::ApplianceDiskNeed without an engine disk size); none when the drive is not known.
  std::optional<hw::Refusal> checkDisk(std::int64_t size) const;
  // " Engine disk: <free> free at <path>." when the drive is known, else "".
  std::string diskNote() const;
  // " (the Velx VM: ...)" with the engine's current size, and the size it takes at its next
  // start when that differs; "" without an engine.
  std::string vmNote() const;
  // "# This computer: ...; the engine: <wanted size><vmNote>; <n> running.<diskNote>"
  std::string budgetLine() const;
  // The host part as the checks take it.
  hw::Host host() const { return hw::Host{hostCPUs, hostMem, commitAvail, commitTotal}; }
};

// Where the appliance commands take the figures from; holds defaultHardwareFacts (the agent's
// hw.status, else this computer's own probes). Tests replace it.
extern std::function<hwFacts()> hardwareFacts;

class app {
 public:
  app(BuildInfo build, std::ostream& out, std::ostream& errOut, Input in = Input());
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // The resolved profile, made on the first call: --api is checked first (exit 2 for a bad
  // address, before any profile is read), then the profile resolved with the global flags.
  const config::Resolved& resolve();

  // The control-plane client, made on the first call. Without a token, unless allowNoToken,
  // an exitError of code 3 with errNotLoggedIn's text. Prints the TLS warning once per context
  // when verification is off.
  std::shared_ptr<velx::api::Client> api(bool allowNoToken = false);

  // "velx-cli/<version> (<platform>)".
  std::string userAgent() const;

  // Prints the TLS warning when c verifies no certificates and the warning was not printed yet
  // in this context; api() calls it for the run's client, the sign-in commands for their own.
  void warnIfInsecure(const velx::api::Client& c);

  // Brings email and operator of the saved profile up to date with a whoami answer, when the
  // run's token came from the profiles file; any failure to read or write the file is passed
  // over. Nothing is written when they already agree. Defined with the sign-in commands
  // (cmd/auth.cpp).
  void rememberIdentity(const base::Json& answer);

  // Returns when the user agreed (or --yes was given); else throws an exitError of code 5:
  // "cancelled" after an answer other than y or yes, or the question with advice to add --yes
  // when no terminal could answer (nothing is read then).
  void confirm(std::string_view question);

  // The password from file (its first line, carriage returns at its end removed), else typed
  // at the terminal without echo (twice when twice is set), else one line of standard input.
  // Every failure is an exitError of code 2.
  std::string readPassword(std::string_view prompt, const std::string& file, bool twice);

  // Whether the profile this command line would use is saved and known to be a customer's:
  // its token comes from the profile file and the profile says "operator": false.
  bool savedProfileIsCustomer() const;

  // Whether the resident agent answers auth.status and is signed in to the account that c's
  // whoami names at the resolved profile's address (sameAccount, localagent.h). Any failure of
  // either call is a quiet no; an agent signed in to another account gets a notice saying that
  // the work goes through the control plane instead.
  bool agentIsOurs(const velx::api::Client& c);

  BuildInfo build;
  globals g;
  std::ostream* out;
  std::ostream* errOut;
  Input in;
  // Made by the root's pre-run step; absent before it.
  std::optional<output::Printer> printer;
  std::optional<config::Resolved> res;
  std::shared_ptr<velx::api::Client> client;
  // The TLS warning was printed for this context.
  bool warned = false;
  // The command line as given, without the program path.
  std::vector<std::string> rawArgs;
  // The commands' waits.
  Settings settings;
  // In a batch line's context: the batch's mark that a line tried to start a batch of its own,
  // which batch sets instead of running (batches never nest). Null outside a batch.
  bool* batchNested = nullptr;
};

// Whether the input is a terminal (isatty; /dev/null, pipes and files are not).
bool isTerminal(const Input& in);

// One line typed without echo, its line ending kept. The text read when there is any, even
// when the read also failed (as at the end of input); otherwise throws base::Error with the
// failure's text. The terminal's mode is always put back. ready runs once the echo is off (it
// prints the prompt), so nothing typed as soon as the prompt shows is echoed.
std::string readSecret(Input& in, const std::function<void()>& ready = {});

}  // namespace velx::cmd
