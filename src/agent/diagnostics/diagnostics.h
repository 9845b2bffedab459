// Diagnostics reports: one record of what went wrong and of the state of this computer and its
// engine at that moment, sent to the control plane (by hand with diagnostics.send, or
// automatically after a failed call) or saved as a text file in the home folder
// (diagnostics.save). Every text that goes into a record passes through both layers of
// redaction (agent/diagnostics/redact.h). A report reads the agent through its Host
// (agent/host.h) and a copy of the diagnostics records the agent keeps (RingsSnapshot).
//
// The facts (diagnostics_facts.cpp) say what the report tells of this computer and the engine:
// memory and commit, the biggest processes, the engine's disk, what the engine reports of
// itself, the Lima host agent's log tail, the command line's history tail and a host-name hash.
// Nothing there fails: a source that cannot be read or run leaves its line out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/diagnostics/diagnostics_records.h"
#include "agent/host.h"
#include "agent/seams.h"
#include "base/context.h"
#include "base/json.h"
#include "hw/hw.h"

namespace velx::agent {

// ---- Facts ----

// One process of the Windows task list.
struct proc {
  std::string name;
  std::int64_t kb = 0;  // its memory use in KiB
};

struct HostFactsResult {
  std::string text;  // one fact a line
  base::Json facts;  // cpus, ram_bytes, and the commit, engine disk and host agent figures
};

// The host facts of host (Probe's), with the page file, the task list, df and the Lima host
// agent's ps run through run, each within its own limit under ctx.
HostFactsResult hostFacts(const base::Context& ctx, const ProcessRunner& run, const hw::Host& host);

// The biggest count processes of a task list's CSV text ("name","pid","session","#","1.234 K"),
// largest first, as lines "  %6.0f %s" (MiB, name). Lines with fewer than five fields or a
// memory that does not read are passed over.
std::vector<std::string> topWindowsProcesses(std::string_view csv, std::size_t count);

// The program's standard output trimmed, run through run within limit under ctx; "" when it did
// not start, or failed or ran out of time without printing anything.
std::string runOut(const ProcessRunner& run, const base::Context& ctx,
                   std::chrono::milliseconds limit, const std::string& program,
                   const std::vector<std::string>& args);

// What the engine reports of its memory, disks, load and containers, through the engine runner
// within 20 s under ctx; "error: <message>" when the runner fails without printing anything.
std::string engineFacts(const Host& a, const base::Context& ctx);

// The last n lines of the Lima host agent's ha.stderr.log in the instance folder, joined with
// line feeds (line feeds at the file's end do not count); "" when it cannot be read. Read from
// the file's end, at most kTailBytes of it.
std::string limaHostAgentTail(std::size_t n);

// history.log in the command line's folder.
std::filesystem::path CLIHistoryPath();
// Its last n lines, by the same rule as limaHostAgentTail.
std::string cliHistoryTail(std::size_t n);

// How much of a file's end a tail reads at most.
inline constexpr std::size_t kTailBytes = 1 << 20;

// The last n lines of the file at path (see limaHostAgentTail).
std::string tailLines(const std::filesystem::path& path, std::size_t n);

// The first 12 hex digits of the host name's SHA-256; "" when the host name cannot be had.
std::string hostHash();
// The lower-case hex SHA-256 of text.
std::string sha256sum(std::string_view text);

// ---- Reports ----

// The text with each run of lines that differ only in their digits cut to its first line and
// "  ... the line above repeated <n> times (numbers differ)"; blank lines never join a run.
std::string collapseRepeats(std::string_view text);

// What the diagnostics records held when a report was asked for.
struct RingsSnapshot {
  std::string failures;
  std::string calls;
  std::string log;
};
RingsSnapshot snapshotRings(const failureRing& failures, const callRing& calls, const Logger& log);

struct Collected {
  std::vector<std::string> sections;  // "== title ==\nbody"
  base::Json facts;
};

// The report's sections and facts: the programs run under one limit (reportCollectLimit) derived
// from ctx, each appliance log under a limit of its own. Never fails: a source that fails shows
// "error: <message>" in its section or leaves it out.
Collected collect(const Host& a, const base::Context& ctx, const RingsSnapshot& rings);

// The report record (keys sorted): app, arch, context (the caller's context, without app when
// that was taken, merged with the collected facts, every text in it redacted), message,
// occurred_at, os, trace, version, where.
base::Json report(const Host& a, std::string_view where, std::string_view message,
                  std::string_view trace, base::Json context, const RingsSnapshot& rings);

// POST /v1/diagnostics with the record under the sign-in; the answer or the client's error.
// Not signed in: the parameter error "this computer is not signed in; a report needs the
// account's token".
base::Json sendReport(const Host& a, const base::Json& record);

// The process-wide limits of automatic reports: one a key an hour, twenty in a window of 24
// hours that begins at the first decision after the last window ended. Times are steady.
class reportLimits {
 public:
  static constexpr std::chrono::hours kPerKey{1};
  static constexpr std::chrono::hours kWindow{24};
  static constexpr std::int64_t kPerWindow = 20;

  // Whether a report with this key may be made now; when it may, it counts.
  bool admit(const std::string& key, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu;  // guards everything below; taken alone
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> sent;
  std::optional<std::chrono::steady_clock::time_point> windowStart;
  std::int64_t count = 0;
};

// The agent's automatic reports: the decision and the copies of what the failing call knows are
// made on its task; the collection and the sending on a task of the report's own, which the
// agent waits for at its end. counts holds the transport failures in a row; rings copies the
// diagnostics records. Both are the agent's, used only once a failure is considered.
std::shared_ptr<Reporter> NewReporter(Host& host, consecutive& counts,
                                      std::function<RingsSnapshot()> rings);

// The local methods diagnostics.send, diagnostics.settings and diagnostics.save; rings is what
// the diagnostics records held when the call came.
base::OrderedJson diagnosticsSend(const Host& a, const RingsSnapshot& rings,
                                  const base::Json& params);
base::OrderedJson diagnosticsSettings(const base::Json& params);
base::OrderedJson diagnosticsSave(const Host& a, const RingsSnapshot& rings,
                                  const base::Json& params);

}  // namespace velx::agent
