// Processor and memory facts of this computer, as the engine's admission checks need them.
#pragma once

#include <cstdint>
#include <string_view>

namespace velx::platform {

// Memory in bytes. The commit figures are what the kernel still promises to new allocations;
// both are 0 (no figure) unless the kernel enforces a commit limit.
struct MemoryFacts {
  std::int64_t total = 0;        // physical memory
  std::int64_t commitLimit = 0;  // memory plus swap the kernel lets be committed
  std::int64_t commitAvail = 0;  // the commit limit less what is committed, never below 0
};

// The logical processors this process may run on (its affinity mask); at least 1.
std::int64_t ProcessorCount();

// The facts of /proc/meminfo and /proc/sys/vm/overcommit_memory; zeros when they cannot be
// read.
MemoryFacts Memory();

// The facts of a /proc/meminfo text (MemTotal, CommitLimit and Committed_AS, in kB) and the
// overcommit mode's text. Only mode 2 makes the commit limit binding; in every other mode the
// kernel promises no limit, so the commit figures are 0. Lines that do not read are skipped.
MemoryFacts MemoryFromProc(std::string_view meminfo, std::string_view overcommitMode);

}  // namespace velx::platform
