// A private X display for a test that opens windows.
//
// What the browser of the desktop app needs under it, as found on Debian 12 with WebKitGTK 2.50
// (also as root in a container):
// - WebKit's bubblewrap sandbox starts as root when the kernel lets bwrap make its namespaces;
//   only where a probe of bwrap fails is WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 set, for the
//   test alone. The program never sets it.
// - NO_AT_BRIDGE=1: no accessibility bus runs, and GTK would otherwise wait for one and warn.
//   The page's process still warns once that it cannot reach that bus; that is harmless.
// - WEBKIT_DISABLE_COMPOSITING_MODE=1: Xvfb has no GPU. Pages were drawn alike with and without
//   it here; it keeps drawing off Mesa's software GL, so it does not depend on that.
// - A hidden window's page keeps its timers: a 15 s interval ran every 15 s for the first 90 s
//   hidden, then every 16 s (WebKit aligns hidden pages' timers), steady over 12 minutes; the
//   same for a window hidden after showing and one never shown.
#pragma once

#include <string>

#include <sys/types.h>

#include "support/temp_dir.h"

namespace velx::testing {

class Xvfb {
 public:
  // Starts Xvfb on a display it finds free (-displayfd) and sets DISPLAY and the variables above
  // for this process. Fails the test (throws) when Xvfb does not come up within 10 s.
  Xvfb();
  // Ends Xvfb and puts the environment back.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Such as ":3".
  const std::string& display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
  ScopedEnv m_env;
};

// Whether WebKit's sandbox can start here: bwrap makes its namespaces and runs a program.
bool SandboxStarts();

}  // namespace velx::testing
