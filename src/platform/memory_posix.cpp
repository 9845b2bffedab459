/*
 * Counts the usable processors and turns two kernel text files into byte figures. Memory reads the
 * files through readProc, which gives an empty text on failure, and MemoryFromProc parses those
 * texts without touching a file, so an unreadable file ends as zeros and not as an exception.
 */
#include "platform/memory.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <string>

#include <sched.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"

namespace velx::platform {
namespace {

// /proc files are small; this bounds a read of one that is not what it should be.
constexpr std::size_t kProcFileLimit = 1 << 20;

// The whole text must be one number: "2048" reads, while "2048kB", an empty text or a value too
// large for 64 bits gives nullopt.
std::optional<std::int64_t> readInt(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string readProc(const char* path) {
  try {
    return base::ReadFileLimit(path, kProcFileLimit);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::int64_t ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This fails when the kernel's mask is larger than cpu_set_t; the count of online processors
  // then stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

MemoryFacts MemoryFromProc(std::string_view meminfo, std::string_view overcommitMode) {
  std::int64_t total = 0;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> committed;
  for (const std::string& line : base::Split(meminfo, "\n")) {
    // "MemTotal:       16318412 kB"
    const std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    std::optional<std::int64_t> kb = readInt(fields[1]);
    if (!kb || *kb < 0) continue;
    const std::int64_t bytes = *kb * 1024;
    if (fields[0] == "MemTotal:") total = bytes;
    if (fields[0] == "CommitLimit:") limit = bytes;
    if (fields[0] == "Committed_AS:") committed = bytes;
  }
  MemoryFacts facts;
  facts.total = total;
  // Both lines must have been read, else both figures stay 0. With 8 GiB as the limit and 9 GiB
  // committed, commitAvail is 0, not -1 GiB.
  if (base::TrimSpace(overcommitMode) == "2" && limit && committed) {
    facts.commitLimit = *limit;
    facts.commitAvail = std::max<std::int64_t>(0, *limit - *committed);
  }
  return facts;
}

MemoryFacts Memory() {
  return MemoryFromProc(readProc("/proc/meminfo"), readProc("/proc/sys/vm/overcommit_memory"));
}

}  // namespace velx::platform
