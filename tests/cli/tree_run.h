// Runs one command line on a fresh test tree and keeps what it printed, logged and threw.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "test_tree.h"

namespace velx::cli::testing {

struct TreeRun {
  std::string out;
  std::string err;
  std::vector<std::string> log;
  // The text of what Execute threw, empty when it returned.
  std::string error;
  bool usage_error = false;
};

inline TreeRun RunTree(const Args& args, const std::string& name = "velx") {
  TreeRun r;
  auto root = BuildTestTree(name, &r.log);
  std::ostringstream out;
  std::ostringstream err;
  try {
    Execute(*root, args, {out, err});
  } catch (const UsageError& e) {
    r.error = e.what();
    r.usage_error = true;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace velx::cli::testing
