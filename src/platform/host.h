// Facts about this computer.
#pragma once

#include <optional>
#include <string>

namespace velx::platform {

// The computer's host name as the kernel reports it. Throws base::Error when it cannot.
std::string Hostname();

// The version numbers of a running Windows: major, minor and the build's low 16 bits.
struct WindowsVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned build = 0;
};

// The running Windows version; none on any other operating system, so never on Linux.
std::optional<WindowsVersion> windowsVersion();

// Whether a hypervisor can run virtual machines for this user; reason says why not.
struct Hypervisor {
  bool present = false;
  std::string reason;
};

// On Linux: present when /dev/kvm opens for reading and writing; else the reason is
// "/dev/kvm: <OS message>" ("/dev/kvm: permission denied").
Hypervisor hypervisorPresent();

}  // namespace velx::platform
