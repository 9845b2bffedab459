// The export family: keygen (an export key pair), prepare (parts from a volume's objects in an
// S3 store, for the operator on a hub), download (parts from a link), and show, verify, open and
// extract over the parts at hand. No account, agent or control-plane call is made.
#pragma once

#include <chrono>
#include <string>

#include "base/time.h"
#include "exports/download.h"

namespace velx::cmd {

// Decides when a progress line is printed: the first time more than interval has passed since
// the last line (the clock starts when it is made), and always for the complete count.
class progressThrottle {
 public:
  progressThrottle(const base::Clock& clock, std::chrono::milliseconds interval);
  bool Due(bool complete);

 private:
  const base::Clock& m_clock;
  std::chrono::milliseconds m_interval;
  std::chrono::steady_clock::time_point m_last;
};

// The three lines after a download that say what to run next: what opens the export, verify,
// then open (an iSCSI disk) or extract.
std::string downloadNext(const exports::Listing& listing, const std::string& folder);

}  // namespace velx::cmd
