// Diagnostics reports: their collection and record, the saved text file, sending, and the
// automatic reports with their limits.
#include "agent/diagnostics/diagnostics.h"

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "agent/diagnostics/diagnostics_settings.h"
#include "agent/diagnostics/known_names.h"
#include "agent/diagnostics/redact.h"
#include "api/client.h"
#include "api/errors.h"
#include "base/build_info.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "platform/constants.h"

namespace velx::agent {
namespace {

// The cuts of a record's texts: their last bytes are kept.
constexpr std::size_t kWhereBytes = 200;
constexpr std::size_t kMessageBytes = 500;
constexpr std::size_t kTraceBytes = 256 * 1024;
// The tails the sections hold.
constexpr std::size_t kLimaTailLines = 200;
constexpr std::size_t kHistoryLines = 50;
// Text because it goes straight into the docker arguments. The section titles in collect spell out
// 200 and 300 lines, so they have to change together with these constants.
constexpr const char* kApplianceLogLines = "300";
// A transport failure is reported from this failure in a row of one method on.
constexpr std::int64_t kTransportRun = 3;
// How deep a context is redacted value by value; below, a value is redacted as its JSON text.
constexpr int kContextDepth = 64;

constexpr std::string_view kNotSignedIn =
    "this computer is not signed in; a report needs the account's token";
constexpr std::string_view kManualMessage = "sent by the user from Account & engine";

// An empty body is shown as "(empty)", so a reader can tell a source that had nothing to say from
// one that was not asked.
std::string section(std::string_view title, std::string_view content) {
  std::string_view body = base::TrimSpace(content);
  return "== " + std::string(title) + " ==\n" + std::string(body.empty() ? "(empty)" : body);
}

std::string lastBytes(std::string_view text, std::size_t n) {
  return std::string(text.size() > n ? text.substr(text.size() - n) : text);
}

// Turns docker arguments into limactl ones that run inside the engine: {"ps", "-a"} becomes shell
// --workdir / velx docker ps -a. The explicit folder keeps limactl from trying to enter the
// caller's current folder inside the VM.
std::vector<std::string> inEngine(std::vector<std::string> dockerArgs) {
  std::vector<std::string> args = {"shell", "--workdir", "/", "velx", "docker"};
  args.insert(args.end(), dockerArgs.begin(), dockerArgs.end());
  return args;
}

// The engine runner's output, or "error: " and its message.
std::string runnerText(const Host& a, const base::Context& ctx,
                       const std::vector<std::string>& args) {
  try {
    return a.engine->limactl(ctx, args);
  } catch (const std::exception& e) {
    // collect tests for this exact prefix to tell a failure from real log output, so the two must
    // stay the same.
    return std::string("error: ") + e.what();
  }
}

// One line for each check, such as "disk: FAIL 2 GB free up space" for name, result, info and fix.
// An answer that is not an array gives no lines, which section then shows as empty.
std::string preflightText(const Host& a) {
  base::OrderedJson checks;
  try {
    checks = a.engine->preflightWindows(a.options);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  std::vector<std::string> lines;
  if (checks.is_array()) {
    for (const base::OrderedJson& c : checks) {
      // The text helpers read base::Json, so the ordered value is converted by way of its JSON
      // text.
      const base::Json check = base::Json::parse(c.dump());
      lines.emplace_back(base::TrimSpace(
          base::Sprintf("%s: %s %s %s", base::JsonText(check, "name"),
                        base::JsonFlag(check, "ok") ? "ok" : "FAIL", base::JsonText(check, "info"),
                        base::JsonText(check, "fix"))));
    }
  }
  return base::Join(lines, "\n");
}

// Every text in value through both layers of redaction; other values unchanged.
base::Json redactValue(const base::Json& value, const nameRedactor& names, int depth) {
  if (value.is_string()) return names.apply(redact(value.get_ref<const std::string&>()));
  if (!value.is_structured()) return value;
  // Bounds the recursion. report starts at depth 0, so an object or array nested 64 levels down
  // becomes a single string instead of being walked further.
  if (depth >= kContextDepth) return names.apply(redact(base::WriteJSON(value)));
  base::Json out = value.is_object() ? base::Json::object() : base::Json::array();
  for (auto it = value.begin(); it != value.end(); ++it) {
    base::Json item = redactValue(*it, names, depth + 1);
    if (value.is_object()) {
      out[it.key()] = std::move(item);
    } else {
      out.push_back(std::move(item));
    }
  }
  return out;
}

// The text parameters of diagnostics.send and diagnostics.save.
struct ReportParams {
  std::string where, message, trace;
  base::Json context;
};

// Wrong types do no harm here: params that are no object read as empty, and a context that is no
// object is replaced by an empty one, so report can add its facts to it.
ReportParams readParams(const base::Json& params) {
  const base::Json& p = base::ObjectOrEmpty(params);
  ReportParams r{base::JsonText(p, "where"), base::JsonText(p, "message"),
                 base::JsonText(p, "trace"), base::Json::object()};
  if (auto it = p.find("context"); it != p.end() && it->is_object()) r.context = *it;
  return r;
}

// YYYYMMDD-HHMMSS in UTC.
std::string fileStamp(base::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 gives 202501.
  return base::Sprintf("%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Decides on the failing call's own thread whether a report is due, then collects and sends on a
// new thread. The host and the counts are held by reference and must outlive this object; the
// destructor joins every thread, so none of them uses the members after they are gone.
class AutoReporter final : public Reporter {
 public:
  AutoReporter(Host& host, consecutive& counts, std::function<RingsSnapshot()> rings)
      : m_host(host), m_counts(counts), m_rings(std::move(rings)) {}
  // The threads are moved out under the lock but joined without it: each task takes mu once more
  // when it finishes, so joining while holding it would deadlock. Finished threads need the join
  // too, since destroying a joinable std::thread terminates the program.
  ~AutoReporter() override {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu);
      all.swap(tasks);
    }
    for (std::thread& t : all) t.join();
  }

  void autoReport(const base::Context&, std::string_view where, const std::exception_ptr& err,
                  std::string_view trace) override {
    if (!due(where, err)) return;
    // Everything the report needs from the failing call, copied before its reply goes out.
    std::string w(where);
    std::string message = base::Message(err);
    std::string leading(trace);
    // Taken now rather than on the new thread, so the report shows the recent calls and the log as
    // they were at the failure, not after later calls have moved them on.
    RingsSnapshot rings = m_rings();
    // Held until the thread is stored, so the new task cannot lower running before this block is
    // done, and Wait sees either no task or a counted one.
    std::lock_guard lock(mu);
    ++running;
    tasks.emplace_back([this, w = std::move(w), message = std::move(message),
                        leading = std::move(leading), rings = std::move(rings)] {
      // send catches its own failures and logs them; an exception leaving the thread's function
      // would terminate the program.
      send(w, message, leading, rings);
      std::lock_guard done(mu);
      --running;
      idle.notify_all();
    });
  }

  void Wait(std::chrono::milliseconds bound) override {
    std::unique_lock lock(mu);
    // The largest bound means no limit. It has its own branch because wait_for adds the bound to
    // the present time, which would overflow with this value.
    if (bound == std::chrono::milliseconds::max()) {
      idle.wait(lock, [this] { return running == 0; });
      return;
    }
    idle.wait_for(lock, bound, [this] { return running == 0; });
  }

 private:
  // Steps 1 to 7 of the decision: whether this failure makes a report, counting it when it does.
  bool due(std::string_view where, const std::exception_ptr& err) {
    // The tests run from those that change nothing to those that count. The limits come last, so a
    // failure refused earlier uses up no place in them.
    if (!err) return false;
    // Read from the file at each failure, so a changed setting holds from the next one on without
    // a restart.
    if (!loadDiagSettings()) return false;
    // Errors about the request itself are not reported. This covers sendReport's own "not signed
    // in" error, so a manual report that fails for that reason does not set off an automatic one.
    if (base::As<paramError>(err)) return false;
    // An answer with a status below 500 is the service refusing the request, not failing: 404
    // makes no report, 500 may.
    if (const auto* refusal = base::As<api::Error>(err); refusal && refusal->Status < 500) {
      return false;
    }
    if (api::IsTransport(err)) {
      // Returns before bump, so such a time-out does not add to the run of failures either.
      if (const auto* t = base::As<api::TimeoutError>(err); t && t->Slept()) return false;
      // With a run of 3, the first and second failures of a method stop here and the third goes on
      // to the limits.
      if (m_counts.bump(where) < kTransportRun) return false;
    }
    // One method with one message is one key. The message is redacted first because the key stays
    // in memory in the limits' map.
    const std::string key = std::string(where) + "|" + redact(base::Message(err));
    return m_limits.admit(key, m_host.clock.Steady());
  }

  // Runs on the report's own thread. The limits have already counted this report, so one that
  // fails here is logged, not tried again, and still uses its place.
  void send(const std::string& where, const std::string& message, const std::string& trace,
            const RingsSnapshot& rings) {
    try {
      const base::Json record =
          report(m_host, where, message, trace, base::Json{{"automatic", true}}, rings);
      sendReport(m_host, record);
      m_host.log.Printf("error report sent for %s", where);
    } catch (const std::exception& e) {
      m_host.log.Printf("error report for %s not sent: %s", where, e.what());
    } catch (...) {
      m_host.log.Printf("error report for %s not sent: unknown failure", where);
    }
  }

  Host& m_host;
  consecutive& m_counts;
  const std::function<RingsSnapshot()> m_rings;
  reportLimits m_limits;

  std::mutex mu;  // guards tasks and running; taken alone
  std::condition_variable idle;
  std::vector<std::thread> tasks;
  // Kept apart from tasks.size(), because finished threads stay in tasks until the destructor
  // joins them.
  int running = 0;
};

}  // namespace

// Shortens runs of lines that differ only in their numbers. Each line gets a shape in which every
// run of digits is one '#': "took 7 ms", "took 12 ms" and "took 105 ms" all become "took # ms", so
// the first is kept and a note with the count 3 follows, which includes the kept line.
std::string collapseRepeats(std::string_view text) {
  std::vector<std::string> out;
  std::string runShape;
  std::size_t runLength = 0;
  auto closeRun = [&] {
    if (runLength > 1) {
      out.push_back(
          base::Sprintf("  ... the line above repeated %d times (numbers differ)", runLength));
    }
  };
  for (const std::string& line : base::Split(text, "\n")) {
    std::string shape;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] >= '0' && line[i] <= '9') {
        // Only the first digit of a run adds a '#', so numbers of different lengths still give the
        // same shape.
        if (i == 0 || line[i - 1] < '0' || line[i - 1] > '9') shape += '#';
      } else {
        shape += line[i];
      }
    }
    // Blank lines are copied one by one and end the run before them; a length of 0 makes the next
    // line start a new run.
    const bool blank = base::TrimSpace(line).empty();
    if (runLength > 0 && !blank && shape == runShape) {
      ++runLength;
      continue;
    }
    closeRun();
    out.push_back(line);
    runShape = blank ? std::string() : shape;
    runLength = blank ? 0 : 1;
  }
  // The last run has no different line after it to close it.
  closeRun();
  return base::Join(out, "\n");
}

// The three texts are read one after another with no common lock, so a call that ends in between
// may appear in a later one only.
RingsSnapshot snapshotRings(const failureRing& failures, const callRing& calls, const Logger& log) {
  return {failures.text(), calls.text(), log.RingTail()};
}

// Builds the sections of the trace and the facts for the context. Failing engine and docker
// queries become the text of their section, so a report about a broken engine still says
// something. Order matters: the engine's status decides whether to look inside it, and the docker
// listing decides which appliance logs to read.
Collected collect(const Host& a, const base::Context& caller, const RingsSnapshot& rings) {
  // One limit shared by all steps that use ctx; the appliance logs below have limits of their own.
  auto [ctx, cancel] = base::WithTimeout(caller, a.settings.reportCollectLimit);
  Collected c;
  c.facts = base::Json::object();

  HostFactsResult host = hostFacts(ctx, a.run, hw::Probe());
  if (!host.text.empty()) {
    c.sections.push_back(
        section("this computer (memory, load, disk, biggest processes)", host.text));
    c.facts.update(host.facts);
  }

  c.sections.push_back(section("preflight", preflightText(a)));

  try {
    const base::OrderedJson status = a.engine->vmStatus(ctx);
    c.sections.push_back(section("engine (vm.status)", base::WriteJSON(status)));
    if (status.is_object()) {
      const base::Json s = base::Json::parse(status.dump());
      c.facts["engine"] = base::JsonText(s, "status");
      c.facts["engine_exists"] = base::JsonFlag(s, "exists");
    }
  } catch (const std::exception& e) {
    c.sections.push_back(section("engine (vm.status)", std::string("error: ") + e.what()));
  }

  c.sections.push_back(section("limactl list", runnerText(a, ctx, {"list"})));

  if (std::string tail = limaHostAgentTail(kLimaTailLines); !tail.empty()) {
    c.sections.push_back(
        section("lima host agent (ha.stderr.log, last 200 lines, repeats collapsed)",
                collapseRepeats(tail)));
  }

  // Commands inside the engine can only answer while it runs. contains comes first because [] on a
  // missing key would add it to the facts as null.
  if (c.facts.contains("engine") && c.facts["engine"] == "Running") {
    c.sections.push_back(
        section("inside the engine (free, df, load, docker stats)", engineFacts(a, ctx)));
  }

  std::string listing;
  bool listed = false;
  try {
    listing = a.engine->limactl(
        ctx, inEngine({"ps", "-a", "--format", "{{.Names}}\t{{.Status}}\t{{.Image}}"}));
    listed = true;
    c.sections.push_back(section("docker ps -a", listing));
  } catch (const std::exception& e) {
    c.sections.push_back(section("docker ps -a", std::string("error: ") + e.what()));
  }
  // A failed listing left its error in the section above; there are then no names to go through.
  if (listed) {
    const std::string bucket = a.volumes->accountBucket(ctx);
    base::Json names = base::Json::array();
    for (const std::string& line : base::Split(base::TrimSpace(listing), "\n")) {
      // The name is the first tab-separated column: "velx-db\tUp 2 hours\timage" gives "velx-db".
      // Without a tab, find returns npos and the whole line is taken.
      const std::string name = line.substr(0, line.find('\t'));
      if (!base::HasPrefix(name, "velx-")) continue;
      // Added before the ownership test, so names of another account's appliances reach the
      // redactor as well, though their logs are left out.
      names.push_back(name);
      if (!a.volumes->ownedBy(ctx, name, bucket)) {
        c.sections.push_back(
            section("appliance " + name,
                    "(another account's appliance on this engine; its log is not included)"));
        continue;
      }
      // Derived from caller, not from ctx, so earlier steps that used up the collection limit do
      // not cost the logs their time. Each appliance gets the full limit, so the collection as a
      // whole can last longer than reportCollectLimit.
      auto [logCtx, logCancel] = base::WithTimeout(caller, a.settings.applianceLogLimit);
      std::string log =
          runnerText(a, logCtx, inEngine({"logs", "--tail", kApplianceLogLines, name}));
      logCancel();
      if (!base::HasPrefix(log, "error: ")) log = collapseRepeats(log);
      c.sections.push_back(
          section("appliance " + name + " (last 300 log lines, repeats collapsed)", log));
    }
    // Only meant for report, which feeds these names to the redactor and then removes the key from
    // the context.
    if (!names.empty()) c.facts["_names"] = std::move(names);
  }

  c.sections.push_back(section("mounts (mount.state)", base::WriteJSON(a.volumes->mountState())));
  c.sections.push_back(
      section("remembered mounts", base::WriteJSON(base::Json(a.volumes->readWantedMounts()))));

  c.sections.push_back(section("recent failed calls", rings.failures));
  c.sections.push_back(
      section("recent calls (method, duration, outcome; no parameters)", rings.calls));
  c.sections.push_back(
      section("velx commands run on this computer (values after secret flags masked)",
              cliHistoryTail(kHistoryLines)));
  c.sections.push_back(section("agent log (last lines)", collapseRepeats(rings.log)));

  // The shared pointer keeps this session alive while its fields are read, even if the agent's
  // current one changes meanwhile.
  if (std::shared_ptr<const Session> s = a.current()) {
    c.facts["signed_in"] = true;
    c.facts["token_id"] = s->TokenID;
    c.facts["api"] = base::MaskAddressSecrets(s->APIBase);
  } else {
    c.facts["signed_in"] = false;
  }
  c.facts["hostname_hash"] = hostHash();
  c.facts["uptime"] = "";
  cancel();
  return c;
}

// Makes the record that is sent or saved: collects the facts and sections, merges them with what
// the caller gave, gathers the names to hide, and only then redacts. The redactor must be built
// after the collection, since the appliance names come from there.
base::Json report(const Host& a, std::string_view where, std::string_view message,
                  std::string_view trace, base::Json context, const RingsSnapshot& rings) {
  if (!context.is_object()) context = base::Json::object();
  std::string app = "agent";
  // An app named in the context moves to the record's own field: {"app": "desktop"} gives app
  // "desktop" and leaves the context. Missing or empty, the record says "agent".
  if (auto it = context.find("app"); it != context.end()) {
    std::string given = base::JsonText(*it);
    if (!given.empty()) {
      app = std::move(given);
      context.erase(it);
    }
  }

  // Not tied to the context of the call that asked, so the end of that call does not cut the
  // collection short; the limits set in collect still apply.
  Collected c = collect(a, base::Context::Background(), rings);
  // Collected facts replace values the caller gave under the same key.
  for (auto& [key, value] : c.facts.items()) context[key] = value;

  std::string traceText = base::Join(c.sections, "\n\n");
  if (std::string_view lead = base::TrimSpace(trace); !lead.empty()) {
    traceText = "== " + std::string(where) + " ==\n" + std::string(lead) + "\n\n" + traceText;
  }

  std::vector<std::string> names = knownNames(a);
  // "names" comes from the caller and "_names" from collect. Both are erased, also when they are
  // not arrays, because a list of the names to hide must not travel in the context itself.
  for (const char* key : {"names", "_names"}) {
    if (auto it = context.find(key); it != context.end()) {
      if (it->is_array()) {
        for (const base::Json& item : *it) {
          if (item.is_string()) names.push_back(item.get<std::string>());
        }
      }
      context.erase(it);
    }
  }
  const nameRedactor redactor = newNameRedactor(names);
  auto clean = [&](std::string_view text, std::size_t keep) {
    return redactor.apply(redact(lastBytes(text, keep)));
  };

  return base::Json{{"context", redactValue(context, redactor, 0)},
                    {"app", app},
                    {"version", base::BuildVersion()},
                    {"os", std::string(platform::PlatformOS()) + " "},
                    {"arch", platform::PlatformArch()},
                    {"where", clean(where, kWhereBytes)},
                    {"message", clean(message, kMessageBytes)},
                    {"trace", clean(traceText, kTraceBytes)},
                    {"occurred_at", base::FormatRFC3339(a.clock.Now())}};
}

// Throws when nobody is signed in, and lets a failed post through to the caller: diagnosticsSend
// passes it on as its answer, the automatic report logs it.
base::Json sendReport(const Host& a, const base::Json& record) {
  std::shared_ptr<const Session> s = a.current();
  if (!s || !s->Client) throw paramError(std::string(kNotSignedIn));
  return s->Client->Post("/v1/diagnostics", record);
}

// Checks and counts under one lock, so two failures at once cannot both take the last place. The
// window is fixed, not sliding: the first call later than kWindow after its start opens a new one
// with a count of 0.
bool reportLimits::admit(const std::string& key, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu);
  if (!windowStart || now - *windowStart > kWindow) {
    windowStart = now;
    count = 0;
  }
  // sent is not cleared with the window, so the pause for a key also holds across windows. A
  // refused call leaves the time unchanged, so a failure that keeps happening is admitted again
  // once kPerKey has passed since its last report.
  if (auto it = sent.find(key); it != sent.end() && now - it->second < kPerKey) return false;
  if (count >= kPerWindow) return false;
  sent[key] = now;
  ++count;
  return true;
}

// host and counts are kept by reference and must outlive the returned reporter.
std::shared_ptr<Reporter> NewReporter(Host& host, consecutive& counts,
                                      std::function<RingsSnapshot()> rings) {
  return std::make_shared<AutoReporter>(host, counts, std::move(rings));
}

// A report the user asked for, so neither the automatic setting nor the limits apply. It collects
// and sends on the calling thread, and a missing sign-in shows only once the collection is done.
base::OrderedJson diagnosticsSend(const Host& a, const RingsSnapshot& rings,
                                  const base::Json& params) {
  ReportParams p = readParams(params);
  if (p.where.empty()) p.where = "manual";
  if (p.message.empty()) p.message = kManualMessage;
  const base::Json record = report(a, p.where, p.message, p.trace, std::move(p.context), rings);
  return base::OrderedJson(sendReport(a, record));
}

// Writes first and then reads the file back, so the answer is the value in force. An auto that is
// missing or not a boolean only reads.
base::OrderedJson diagnosticsSettings(const base::Json& params) {
  const base::Json& p = base::ObjectOrEmpty(params);
  if (auto it = p.find("auto"); it != p.end() && it->is_boolean()) {
    saveDiagSettings(it->get<bool>());
  }
  return {{"auto", loadDiagSettings()}, {"path", diagSettingsPath().string()}};
}

// Builds the same kind of record as diagnosticsSend but writes it to a text file, so it also works
// when nobody is signed in.
base::OrderedJson diagnosticsSave(const Host& a, const RingsSnapshot& rings,
                                  const base::Json& params) {
  ReportParams p = readParams(params);
  const base::Json record = report(a, p.where, p.message, p.trace, std::move(p.context), rings);

  std::string text = "Vellumix error report (redacted: no data, keys or addresses)\n";
  for (const char* key : {"app", "version", "os", "arch", "where", "message", "occurred_at"}) {
    text += base::Sprintf("%s: %s\n", key, base::JsonText(record, key));
  }
  for (auto& [key, value] : record.at("context").items()) {
    // Whole numbers (sizes, counts, ids) as digits, other values in their default text form.
    const std::string shown = value.is_number_integer() ? value.dump() : base::JsonText(value);
    text += base::Sprintf("%s: %s\n", key, shown);
  }
  text += "\n" + base::JsonText(record, "trace") + "\n";

  const char* home = std::getenv("HOME");
  const std::string name = "Vellumix-report-" + fileStamp(a.clock.Now()) + ".txt";
  // Without a HOME the file goes to the working folder; the answer gives an absolute path in both
  // cases, so the user can find it.
  const std::filesystem::path path = home != nullptr && *home != '\0'
                                         ? std::filesystem::path(home) / name
                                         : std::filesystem::path(name);
  // Mode 0600 lets only the file's owner read the report.
  base::WriteFileAtomic(path, text, 0600);
  return {{"path", std::filesystem::absolute(path).string()}, {"bytes", text.size()}};
}

}  // namespace velx::agent
