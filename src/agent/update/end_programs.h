// Ending the programs that hold files of this installation, before the installer replaces or
// removes them: the desktop app and the other agents started from the installation folder, then
// the engine's programs (limactl and QEMU) running from anywhere under it. Programs of another
// installation are left alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/seams.h"

namespace velx::agent {

// The test endProcesses applies to each candidate: its image name and the full path of its
// program file.
using ProcessTest = std::function<bool(std::string_view imageName, std::string_view path)>;

// Whether the program file lies directly in the folder: the two compared without regard to
// letter case, trailing "/" of the folder ignored.
bool inInstallFolder(std::string_view folder, std::string_view path);
// Whether the program file lies anywhere under the folder: both in lower case and the folder's
// trailing "/" removed, the folder is not empty and the path continues it with a "/" and at
// least one more character.
bool underInstallFolder(std::string_view folder, std::string_view path);

class SystemProgramEnder final : public ProgramEnder {
 public:
  // installDir: the folder of the agent's own program file; empty when it could not be found,
  // and then nothing is ended. wait: how long each ended process is waited for.
  SystemProgramEnder(std::filesystem::path installDir, std::chrono::milliseconds wait);

  // velx-agent and vellumix processes whose program file lies in the installation folder.
  int EndPrograms(const base::Context& ctx) override;
  // limactl and qemu-system-x86_64 processes whose program file lies under it.
  int EndEnginePrograms(const base::Context& ctx) override;

  // Ends, with SIGKILL, every process but this one whose image name (in lower case) is one of
  // the four names and that passes test; each is waited for up to the wait and counted whether
  // or not it ended in that time. A process that cannot be opened, read or signalled is skipped
  // and not counted; so is every process when the list cannot be read.
  int endProcesses(const base::Context& ctx, const ProcessTest& test) const;

 private:
  const std::string m_dir;
  const std::chrono::milliseconds m_wait;
};

}  // namespace velx::agent
