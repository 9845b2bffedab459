// The calls that the background task makes of the fake engine and volumes, in the order they
// began, with the time each began; and a hook that runs inside each, so a test can make one
// wait or block.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace velx::agent::testing {

class callLog {
 public:
  struct entry {
    std::string name;
    std::chrono::steady_clock::time_point at;
  };

  // Records the call, then runs the hook (outside the lock).
  void add(std::string_view name, const base::Context& ctx = base::Context::Background()) {
    std::function<void(std::string_view, const base::Context&)> hook;
    {
      std::lock_guard lock(mu);
      m_entries.push_back({std::string(name), std::chrono::steady_clock::now()});
      hook = during;
      changed.notify_all();
    }
    if (hook) hook(name, ctx);
  }

  std::vector<entry> entries() const {
    std::lock_guard lock(mu);
    return m_entries;
  }
  // The names, in order, of the calls whose name is one of only (all when empty).
  std::vector<std::string> names(const std::vector<std::string>& only = {}) const {
    std::vector<std::string> out;
    for (const entry& e : entries()) {
      if (only.empty() || std::find(only.begin(), only.end(), e.name) != only.end()) {
        out.push_back(e.name);
      }
    }
    return out;
  }
  // Waits until name has been called count times; says whether it was.
  bool waitFor(std::string_view name, std::size_t count,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const entry& e : m_entries) n += e.name == name;
      return n >= count;
    });
  }

  // Runs inside every call, with the call's name and context; set it before the agent runs.
  std::function<void(std::string_view, const base::Context&)> during;

 private:
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<entry> m_entries;
};

}  // namespace velx::agent::testing
