// The platform this build runs on. The user agent, version texts, the agent's platform fields
// and the release feed's platform choice name the platform the program was built for
// ("linux-amd64", "linux", no program suffix). File names that are data keep their own text.
#pragma once

#include <string_view>

namespace velx::platform {

// Go's GOOS name of the platform: "linux".
constexpr std::string_view PlatformOS() { return "linux"; }

// Go's GOARCH name of the processor the build is for: "amd64", "arm64", ...
constexpr std::string_view PlatformArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
#error "unknown processor: add its Go architecture name to PlatformArch"
#endif
}

// "<os>-<arch>", such as "linux-amd64": the platform text of the user agent, `version`,
// `agent.version` and the release feed's platform choice.
std::string_view PlatformText();

// The separator of PATH-like lists.
inline constexpr char kPathListSeparator = ':';

// The suffix of program file names ("" here; ".exe" on Windows).
inline constexpr std::string_view kExeSuffix = "";

}  // namespace velx::platform
