// Fake executables: shell scripts in a temporary bin folder that record each call and answer
// from a script of replies.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace velx::testing {

// s in single quotes for /bin/sh, each ' inside written as '\''.
std::string ShellQuote(const std::string& s);

struct FakeAnswer {
  std::string out;
  std::string err;
  int exitCode = 0;
  std::chrono::milliseconds delay{0};  // waited before answering
};

struct FakeScript {
  // Call 1 gets answers[0], call 2 answers[1], ...; the last one repeats. None: empty output
  // and exit code 0.
  std::vector<FakeAnswer> answers;
  bool recordStdin = false;            // read all of standard input and record it
  std::vector<std::string> recordEnv;  // variable names whose values each call records
};

struct FakeCall {
  std::vector<std::string> args;                         // without the program name
  std::string stdinData;                                 // when recorded
  std::vector<std::pair<std::string, std::string>> env;  // recorded variables that were set
  // The value of a recorded variable, or "" when it was unset.
  std::string Env(const std::string& name) const;
};

class FakeBin {
 public:
  FakeBin();

  // The bin folder.
  const std::string& dir() const { return m_bin; }

  // Writes the executable dir()/name; replaces an earlier one of that name and forgets its calls.
  void Add(const std::string& name, const FakeScript& script = {});
  void Add(const std::string& name, const FakeAnswer& answer);

  // The calls of name so far, in order.
  std::vector<FakeCall> Calls(const std::string& name) const;

  // dir() first, then existingPath ("" for dir() alone).
  std::string PathWithFirst(const std::string& existingPath) const;

 private:
  TempDir m_dir;  // bin/ holds the scripts, data/NAME/ their answers and records
  std::string m_bin;
};

}  // namespace velx::testing
