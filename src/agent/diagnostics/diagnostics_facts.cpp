// What a diagnostics report says about this computer and the engine.
#include <algorithm>
#include <charconv>
#include <exception>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/diagnostics/diagnostics.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/fd.h"
#include "platform/host.h"

namespace velx::agent {
namespace {

using std::chrono::milliseconds;

// The time limits of the programs the host facts run, and of the engine facts.
constexpr milliseconds kPageFileLimit{8'000};
constexpr milliseconds kTaskListLimit{5'000};
constexpr milliseconds kDfLimit{5'000};
constexpr milliseconds kPsLimit{3'000};
constexpr milliseconds kEngineFactsLimit{20'000};
// How many processes the host facts list.
constexpr std::size_t kTopProcesses = 8;

constexpr double kGiBf = 1024.0 * 1024.0 * 1024.0;

// The order of output matters: the flag comes first and alone on its line, then one line for each
// page file, and pageFileLine splits the answer by that order.
constexpr std::string_view kPageFileScript =
    "(Get-CimInstance Win32_ComputerSystem).AutomaticManagedPagefile; Get-CimInstance "
    "Win32_PageFileUsage | ForEach-Object { $_.Name + ' allocated ' + $_.AllocatedBaseSize + ' "
    "MB, in use ' + $_.CurrentUsage + ' MB, peak ' + $_.PeakUsage + ' MB' }";

// The parts are joined with semicolons, so one that fails does not stop the next, and each bare
// echo puts an empty line between them. The script's exit status is that of docker stats, its last
// command, so it can fail after the memory, disk and load figures were printed. The doubled
// backslashes leave \t for docker's own table format to expand.
constexpr std::string_view kEngineFactsScript =
    "free -m 2>/dev/null; echo; df -h / /var/lib/docker 2>/dev/null; echo; cat /proc/loadavg "
    "2>/dev/null; echo; docker stats --no-stream --format 'table "
    "{{.Name}}\\t{{.CPUPerc}}\\t{{.MemUsage}}\\t{{.NetIO}}\\t{{.BlockIO}}' 2>/dev/null";

// Accepts a number only when it fills the whole text: "1234" reads as 1234, while "", "12a", " 12"
// and a value too large for 64 bits give nullopt.
std::optional<std::int64_t> readDecimal(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The page-file line of PowerShell's answer: the system-managed flag, then one page file a line.
std::string pageFileLine(std::string answer) {
  // PowerShell ends its lines with a carriage return and a line feed; the returns must go before
  // the split or they would stay inside the joined line.
  answer = base::ReplaceAll(answer, "\r", "");
  std::vector<std::string> lines = base::Split(answer, "\n");
  // Skipping the first line needs an answer that has one; hostFacts calls this only with a
  // non-empty answer. With no page file the list is empty and nothing follows the colon.
  std::vector<std::string> files(lines.begin() + 1, lines.end());
  return "page file (system managed: " + std::string(base::TrimSpace(lines[0])) +
         "): " + std::string(base::TrimSpace(base::Join(files, "; ")));
}

// The Lima host agent's process: "lima host agent: rss ..." and its resident bytes, when ps
// answers for the pid in ha.pid.
void hostAgentLine(const base::Context& ctx, const ProcessRunner& run,
                   std::vector<std::string>& lines, base::Json& facts) {
  std::optional<std::string> pid;
  try {
    pid = base::ReadFileLimit(paths::InstanceDir() / "ha.pid", 4096);
  } catch (const std::exception&) {
    // Without a readable pid file there is no process to ask about, so both the line and the fact
    // are left out.
    return;
  }
  // The equals sign after each column name makes ps print no header, so the first field of the
  // output is already the rss figure.
  const std::string out = runOut(run, ctx, kPsLimit, "/bin/ps",
                                 {"-o", "rss=,etime=,pcpu=", "-p", std::string(base::TrimSpace(*pid))});
  const std::vector<std::string> fields = base::Fields(out);
  if (fields.empty()) return;
  std::optional<std::int64_t> rssKiB = readDecimal(fields[0]);
  if (!rssKiB) return;
  // ps gives rss in KiB. A figure of 204800 is stored as 209715200 bytes here and shown as 200 MiB
  // in the line below.
  facts["host_agent_rss_bytes"] = *rssKiB * 1024;
  lines.push_back(base::Sprintf("lima host agent: rss %.0f MiB, up %s, cpu %s%%",
                                static_cast<double>(*rssKiB) / 1024.0,
                                fields.size() > 1 ? fields[1] : "?",
                                fields.size() > 2 ? fields[2] : "?"));
}

}  // namespace

std::string runOut(const ProcessRunner& run, const base::Context& ctx, milliseconds limit,
                   const std::string& program, const std::vector<std::string>& args) {
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  platform::ProcessOptions o;
  o.argv.push_back(program);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  platform::ProcessResult r;
  try {
    r = run(limited, o);
  } catch (const std::exception&) {
    cancel();
    return "";
  }
  // The time limit has to be checked before cancel(), because cancelling ends the context too and
  // every run would then look as if it had timed out.
  const bool failed = !r.Ok() || limited.Done();
  cancel();
  const std::string_view out = base::TrimSpace(r.out);
  // Output printed before a failure or timeout is kept, so a caller cannot tell a partial answer
  // from a full one and must parse it with care.
  if (failed && r.out.empty()) return "";
  return std::string(out);
}

HostFactsResult hostFacts(const base::Context& ctx, const ProcessRunner& run,
                          const hw::Host& host) {
  std::vector<std::string> lines;
  base::Json facts = base::Json::object();

  lines.push_back(base::Sprintf("cpus: %d", host.CPUs));
  facts["cpus"] = host.CPUs;
  lines.push_back(base::Sprintf("ram: %.1f GiB", static_cast<double>(host.MemBytes) / kGiBf));
  facts["ram_bytes"] = host.MemBytes;
  // A commit total of 0 means there is no figure, and both the line and the two facts stay out.
  if (host.CommitTotal > 0) {
    lines.push_back(
        base::Sprintf("commit (memory + page file): %.1f GiB limit, %.1f GiB still available",
                      static_cast<double>(host.CommitTotal) / kGiBf,
                      static_cast<double>(host.CommitAvail) / kGiBf));
    facts["commit_limit_bytes"] = host.CommitTotal;
    facts["commit_avail_bytes"] = host.CommitAvail;
  }

  // The Windows programs are tried without asking which platform this is: where they cannot be
  // started, runOut gives "" and their lines are left out.
  const std::string pageFile =
      runOut(run, ctx, kPageFileLimit, "powershell.exe",
             {"-NoProfile", "-NonInteractive", "-Command", std::string(kPageFileScript)});
  if (!pageFile.empty()) lines.push_back(pageFileLine(pageFile));

  const std::string tasks = runOut(run, ctx, kTaskListLimit, "tasklist.exe", {"/FO", "CSV", "/NH"});
  if (!tasks.empty()) {
    lines.push_back("biggest processes (working set MiB, image):");
    for (std::string& line : topWindowsProcesses(tasks, kTopProcesses)) {
      lines.push_back(std::move(line));
    }
  }

  const std::filesystem::path engineDir = paths::EngineDir();
  try {
    const paths::DiskFreeSpace space = paths::DiskFree(engineDir);
    if (space.total > 0) {
      facts["engine_disk_free_bytes"] = space.available;
      facts["engine_disk_total_bytes"] = space.total;
      lines.push_back(base::Sprintf("disk where the engine lives (%s): %s free of %s",
                                    engineDir.string(),
                                    hw::GB(static_cast<std::int64_t>(space.available)),
                                    hw::GB(static_cast<std::int64_t>(space.total))));
    }
  } catch (const std::exception&) {
    // No disk figures: the line is left out.
  }

  const std::string df = runOut(run, ctx, kDfLimit, "/bin/df", {"-h", engineDir.string()});
  const std::vector<std::string> dfLines = base::Split(df, "\n");
  // The first line is df's header, so a row exists only from two lines on. Fields drops the column
  // padding, and the joined row has single spaces.
  if (dfLines.size() > 1) lines.push_back("df: " + base::Join(base::Fields(dfLines.back()), " "));

  hostAgentLine(ctx, run, lines, facts);
  return {base::Join(lines, "\n"), std::move(facts)};
}

std::vector<std::string> topWindowsProcesses(std::string_view csv, std::size_t count) {
  std::vector<proc> procs;
  for (const std::string& raw : base::Split(csv, "\n")) {
    // Splitting at the quotes and comma together keeps a comma inside a value, as in "250,000 K",
    // from cutting the field. The first field keeps its opening quote and the fifth its closing
    // one; both are removed below.
    const std::vector<std::string> fields = base::Split(base::TrimSpace(raw), "\",\"");
    if (fields.size() < 5) continue;
    std::string_view memory = base::TrimSpace(fields[4]);
    memory = base::TrimSpace(base::TrimSuffix(base::TrimSuffix(memory, "\""), "K"));
    std::string digits(memory);
    // The thousands separator depends on the system's language. The figures are whole KiB, so a
    // point is never a decimal mark: "250,000" and "250.000" both become 250000, shown as 244 MiB.
    for (std::string_view drop : {",", ".", "\u00a0"}) digits = base::ReplaceAll(digits, drop, "");
    std::optional<std::int64_t> kb = readDecimal(base::TrimSpace(digits));
    if (!kb) continue;
    procs.push_back({std::string(base::TrimPrefix(fields[0], "\"")), *kb});
  }
  // The stable sort leaves processes of equal size in the order of the task list.
  std::stable_sort(procs.begin(), procs.end(),
                   [](const proc& a, const proc& b) { return a.kb > b.kb; });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < procs.size() && i < count; ++i) {
    lines.push_back(base::Sprintf("  %6.0f %s", static_cast<double>(procs[i].kb) / 1024.0,
                                  procs[i].name));
  }
  return lines;
}

std::string engineFacts(const Host& a, const base::Context& ctx) {
  auto [limited, cancel] = base::WithTimeout(ctx, kEngineFactsLimit);
  std::string out;
  try {
    // The working directory is given because limactl shell otherwise tries to enter the caller's
    // current directory inside the guest.
    out = a.engine->limactl(limited, {"shell", "--workdir", "/", "velx", "sh", "-c",
                                      std::string(kEngineFactsScript)});
  } catch (const LimactlFailed& e) {
    cancel();
    // A failed run may still have printed some of the script's parts; these are returned in place
    // of the error message.
    if (base::TrimSpace(e.Output).empty()) return std::string("error: ") + e.what();
    return e.Output;
  } catch (const std::exception& e) {
    cancel();
    return std::string("error: ") + e.what();
  }
  cancel();
  return out;
}

std::string tailLines(const std::filesystem::path& path, std::size_t n) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return "";
  struct stat st {};
  // Reading back from the end needs a size and offsets that mean something, which only a regular
  // file is sure to have.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Read backwards in blocks until the text holds n line feeds before its last line, the file's
  // start is reached, or the read would pass the bound.
  const off_t size = st.st_size;
  // text always holds the bytes from start up to size. The size is taken once, so lines appended
  // during the read are not seen.
  off_t start = size;
  std::string text;
  constexpr off_t kBlock = 64 * 1024;
  // Counting n line feeds, not n - 1, makes sure that n whole lines follow the first feed. For n =
  // 2, "a\nb\nc\n" holds two feeds once its last one is set aside, so b and c are whole even if a
  // was cut.
  auto enough = [&] {
    std::string_view body = text;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) >= n;
  };
  while (start > 0 && static_cast<std::size_t>(size - start) < kTailBytes && !enough()) {
    // Each step is the smallest of a block, what remains before start, and what remains of the
    // bound. A file of 100 KiB is read as 64 KiB from offset 36 KiB, then 36 KiB from offset 0.
    const off_t step = std::min<off_t>({kBlock, start,
                                        static_cast<off_t>(kTailBytes) - (size - start)});
    std::string block(static_cast<std::size_t>(step), '\0');
    std::size_t got = 0;
    while (got < block.size()) {
      const ssize_t r = ::pread(fd.get(), block.data() + got, block.size() - got,
                                start - step + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      // A read of 0 bytes means the file became shorter after its size was taken; the offsets no
      // longer fit, so the whole tail is given up, as on an error.
      if (r <= 0) return "";
      got += static_cast<std::size_t>(r);
    }
    start -= step;
    text.insert(0, block);
  }
  // A line cut by the bound is not a whole line.
  if (start > 0) {
    // If the bound stopped the reading, fewer than n lines may remain, and a last line longer than
    // the bound leaves none.
    const std::size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || n == 0) return "";
  std::vector<std::string> lines = base::Split(text, "\n");
  // Whole blocks were read, so there are usually more lines than asked for; the surplus is at the
  // front.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return base::Join(lines, "\n");
}

std::string limaHostAgentTail(std::size_t n) {
  return tailLines(paths::InstanceDir() / "ha.stderr.log", n);
}

std::filesystem::path CLIHistoryPath() { return config::Dir() / "history.log"; }

std::string cliHistoryTail(std::size_t n) { return tailLines(CLIHistoryPath(), n); }

std::string sha256sum(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits a byte, with a leading zero where needed, keep the text at a fixed 64 digits for 32
  // bytes; hostHash cuts its 12 from that.
  for (unsigned int i = 0; i < len; ++i) hex += base::Sprintf("%02x", digest[i]);
  return hex;
}

std::string hostHash() {
  try {
    return sha256sum(platform::Hostname()).substr(0, 12);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace velx::agent
