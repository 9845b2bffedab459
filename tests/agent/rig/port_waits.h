// A recorder in the place of the volumes' port wait, for attaches whose ports are fixed or
// privileged (NFS's 111): it notes each wait as "host:port limit" and fails at once, as the real
// wait does at its limit, for the ports made silent.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/volumes/volumes.h"
#include "base/duration.h"
#include "base/format.h"

namespace velx::agent::testing {

class portWaits {
 public:
  explicit portWaits(Volumes& volumes) {
    volumes.waitForPort = [this](const base::Context&, const std::string& host,
                                 const std::string& port, std::chrono::milliseconds limit) {
      std::lock_guard lock(mu);
      seen.push_back(host + ":" + port + " " + base::FormatDuration(limit));
      if (silent.contains(host + ":" + port)) {
        throw localError(base::Sprintf("nothing listens behind %s:%s yet", host, port));
      }
    };
  }

  // The waits so far, in order.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return seen;
  }
  // Waits for "host:port" fail from now on.
  void silence(const std::string& hostPort) {
    std::lock_guard lock(mu);
    silent.insert(hostPort);
  }

 private:
  std::mutex mu;  // guards seen and silent
  std::vector<std::string> seen;
  std::set<std::string> silent;
};

}  // namespace velx::agent::testing
