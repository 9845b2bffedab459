/*
 * Ends running programs that belong to one install folder, matched by both name and path. The two
 * public methods each hand their own test to endProcesses, which lists the processes, opens each
 * candidate and puts the test to the opened process instead of the listed entry. The app's
 * programs must lie directly in the folder, while the engine's may lie at any depth below it. An
 * empty folder ends nothing.
 */
#include "agent/update/end_programs.h"

#include <algorithm>
#include <span>

#include <unistd.h>

#include "base/strings.h"
#include "platform/constants.h"
#include "platform/processes.h"

namespace velx::agent {
namespace {

constexpr std::string_view kAppPrograms[] = {"velx-agent", "vellumix"};
constexpr std::string_view kEnginePrograms[] = {"limactl", "qemu-system-x86_64"};

// Whether a lower-case image name is one of the programs with the platform's program suffix.
bool named(std::string_view image, std::span<const std::string_view> programs) {
  if (!base::HasSuffix(image, platform::kExeSuffix)) return false;
  image.remove_suffix(platform::kExeSuffix.size());
  return std::find(programs.begin(), programs.end(), image) != programs.end();
}

// Joins both lists as a first filter, so unrelated processes are never opened; the caller's test
// then narrows the match to one list.
bool endable(std::string_view image) {
  return named(image, kAppPrograms) || named(image, kEnginePrograms);
}

std::string_view trimSlashes(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}

}  // namespace

// For the folder "/opt/velx/", "/opt/velx/velx-agent" matches, but "/opt/velx/bin/velx-agent" does
// not, since its parent is "/opt/velx/bin".
bool inInstallFolder(std::string_view folder, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  return base::EqualFold(trimSlashes(path.substr(0, slash)), trimSlashes(folder));
}

bool underInstallFolder(std::string_view folder, std::string_view path) {
  const std::string dir = base::ToLower(trimSlashes(folder));
  const std::string file = base::ToLower(path);
  // The size test leaves room for a slash and one more character, which also keeps the index below
  // in range. With "/opt/velx", the path "/opt/velx2/limactl" passes the prefix test but has '2'
  // at index 9, so it is refused.
  return !dir.empty() && file.size() >= dir.size() + 2 && base::HasPrefix(file, dir) &&
         file[dir.size()] == '/';
}

SystemProgramEnder::SystemProgramEnder(std::filesystem::path installDir,
                                       std::chrono::milliseconds wait)
    : m_dir(installDir.string()), m_wait(wait) {}

int SystemProgramEnder::EndPrograms(const base::Context& ctx) {
  if (m_dir.empty()) return 0;
  return endProcesses(ctx, [this](std::string_view name, std::string_view path) {
    return named(name, kAppPrograms) && inInstallFolder(m_dir, path);
  });
}

int SystemProgramEnder::EndEnginePrograms(const base::Context& ctx) {
  if (m_dir.empty()) return 0;
  return endProcesses(ctx, [this](std::string_view name, std::string_view path) {
    return named(name, kEnginePrograms) && underInstallFolder(m_dir, path);
  });
}

int SystemProgramEnder::endProcesses(const base::Context& ctx, const ProcessTest& test) const {
  std::vector<platform::ProcessEntry> list;
  try {
    list = platform::ListProcesses();
  } catch (const std::exception&) {
    return 0;
  }
  const int self = static_cast<int>(::getpid());
  int ended = 0;
  for (const platform::ProcessEntry& entry : list) {
    // Skipping its own id keeps the calling process from ending itself.
    if (entry.pid == self || !endable(base::ToLower(entry.imageName))) continue;
    std::optional<platform::HeldProcess> p = platform::HeldProcess::Open(entry.pid);
    if (!p) continue;
    std::optional<std::filesystem::path> path = p->ProgramPath();
    if (!path) continue;
    // The name is taken again from the held process: the id may have passed to another program
    // since the list was made.
    const std::string name = base::ToLower(path->filename().string());
    if (!endable(name) || !test(name, path->string())) continue;
    if (!p->Kill()) continue;
    // Each process gets the full m_wait in turn, so the waits can add up.
    p->WaitEnded(ctx, m_wait);
    ++ended;
  }
  return ended;
}

}  // namespace velx::agent
