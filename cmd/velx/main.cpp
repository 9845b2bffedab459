// velx (velx-sh in the self-hosted edition): the command-line client.
#include <span>

#include "base/build_info.h"
#include "cmd/root.h"
#include "platform/self.h"

int main(int argc, char** argv) {
  // One start runs one command: once it is done, nothing the process holds needs tearing down.
  velx::platform::EndProcess(velx::cmd::Execute(velx::base::BuildVersion(),
                                                velx::base::BuildCommit(), velx::base::BuildDate(),
                                                std::span(argv, static_cast<std::size_t>(argc))));
}
