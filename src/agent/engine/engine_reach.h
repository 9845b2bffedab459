// Busy operations and the engine reachability watchdog.
//
// The long-running local methods count as busy while they run (busyOps), so agent.busy can name
// them and the watchdog never renews the engine's network in the middle of one.
//
// The watchdog asks, from inside the engine, whether the control plane answers. When it does not
// but this computer reaches it, the engine's network connection is renewed, at most after 1 h,
// 6 h and then every 24 h since the previous renewal, counted in engine-reach-repairs.json across
// restarts of the agent; otherwise the user gets advice as the engine's network warning. Its only
// repair is that renewal: it never stops, restarts or re-creates the engine.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/engine_services.h"
#include "agent/seams.h"
#include "agent/server/rpc.h"
#include "base/time.h"

namespace velx::agent {

// The busy set's counts: how many calls of each of the 15 long-running local methods run now.
class busyOps final : public BusyOps {
 public:
  // A method outside the busy set is not counted.
  void begin(std::string_view method) override;
  void end(std::string_view method) override;
  std::vector<std::string> names() override;

 private:
  // Guards n; held alone and briefly. A name is in n only while its count is 1 or more.
  std::mutex mu;
  std::map<std::string, int, std::less<>> n;
};

// The watchdog's schedule (the engine's `reach`), in memory only.
struct reachWatch {
  // Guards the two times; never taken with the network-watch lock held.
  std::mutex mu;
  base::TimePoint started{};  // the first look; zero until then
  base::TimePoint last{};     // when a check was last found due; zero until the first
};

// engine-reach-repairs.json: {"repairs": renewals since the record was last dropped, "last": when
// the latest renewal was decided (RFC 3339, fraction and local offset)}, compact, a newline after.
struct reachRecord {
  std::int64_t Repairs = 0;
  base::TimePoint Last{};
};

struct ReachMeasurement {
  bool signedIn = false;
  bool engineRunning = false;
  std::size_t appliances = 0;  // this edition's, running in the engine
  std::string cause;           // why the engine cannot reach the control plane; empty: it can
  bool hostReaches = false;    // this computer reaches the control plane
};

enum class ReachDecision {
  notApplicable = 0,  // signed out, engine not running, or none of this edition's appliances
  reaches = 1,        // the engine reaches the control plane
  hostCutOff = 2,     // this computer cannot reach it either
  backOff = 3,        // the latest renewal is too recent
  renew = 4,          // renew the engine's network now
};

using ReachLadder = std::array<std::chrono::milliseconds, 3>;

// Whether the engine's status record says it runs; one that cannot be read counts as not
// running.
bool engineRunning(EngineServices& engine, const base::Context& ctx);
// The appliances in the engine, split by edition; none when the engine cannot be asked.
ApplianceNames appliancesOf(EngineServices& engine, const base::Context& ctx);

// The decision: not applicable, reaches (no cause), the computer cut off too, then renew unless a
// renewal was made less than the ladder's entry for the record's count ago (1st entry for one
// renewal, 2nd for two, 3rd for three or more).
ReachDecision reachDecide(const ReachMeasurement& m, base::TimePoint now, const reachRecord& rec,
                          const ReachLadder& ladder);

// The ladder's wait after the given number of renewals (at least 1).
std::chrono::milliseconds reachWait(std::int64_t repairs, const ReachLadder& ladder);

// The state folder joined with "engine-reach-repairs.json".
std::filesystem::path reachRecordFile();
// A missing, unreadable or undecodable file reads as zero repairs and a zero time.
reachRecord loadReachRecord();
// Writes the record (0600, its folder made 0700); below one repair the file is deleted. Failures
// are ignored.
void saveReachRecord(const reachRecord& rec);

// The cause a probe's output tells: empty when it holds no "VELX-RC-", holds "VELX-NO-CURL", or
// has curl's status 0 with an HTTP status; else by curl's status 7, 28 or 6, any other "the
// connection fails".
std::string reachCause(std::string_view probeOutput);

// The shell script that probes address (already checked) from inside the engine.
std::string reachProbeScript(std::string_view address);

// Whether address may go into the probe's script: it begins "https://" or "http://" and holds
// none of ' " ` blank $ ; & | < > and backslash.
bool probeableAddress(std::string_view address);

// The advice while the engine cannot reach the control plane at host for cause, as a -32002
// error; otherEdition: the other edition's appliances run in the same engine and keep it running.
localError engineLANAdviceGeneric(std::string_view host, std::string_view cause,
                                  bool otherEdition);

}  // namespace velx::agent
