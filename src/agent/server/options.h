// The agent's options: filled once by the program's entry from its flags and environment, kept
// by the agent and never changed afterwards.
#pragma once

#include <string>

namespace velx::agent {

struct Options {
  std::string APIBase;       // the control plane's base address (--api)
  std::string CACert;        // a PEM file of the authority to trust, or empty (--ca-cert)
  bool Insecure = false;     // certificate verification off; the entry always leaves it false
  std::string UserAgent;     // "velx-agent/" and the build's version
  std::string Limactl;       // the engine tool's program path (--limactl)
  std::string Helper;        // --helper; kept, read by nothing on this platform
  std::string VMYaml;        // the engine's definition: a file path or an address (--vm-yaml)
  std::string DownloadBase;  // empty: the desktop update derives its download base itself
};

}  // namespace velx::agent
