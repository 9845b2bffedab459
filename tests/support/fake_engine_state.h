// The fake engine's model kept in the engine folder between runs of fake-limactl, the engine
// tool as a program (tests/e2e/fake_limactl.cpp), so the real agent's limactl runs meet the one
// model the in-process tests use; and what fake-limactl records of its runs.
//
// Files in the engine folder (LIMA_HOME): fake-engine.json (FakeEngine::State), fake-engine.lock
// (held for a whole run, and by UpdateFakeEngine) and fake-limactl.calls (one JSON object a line:
// {"args": [...], "modelled": bool}).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/processes.h"
#include "support/fake_engine.h"

namespace velx::testing {

std::filesystem::path FakeEngineStatePath(const std::filesystem::path& limaHome);
std::filesystem::path FakeEngineLockPath(const std::filesystem::path& limaHome);

// Sets engine from the engine folder's state file. Without one the computer has never made the
// engine: the instance does not exist (the rest of the model keeps its defaults), and the answer
// is false.
bool LoadFakeEngine(FakeEngine& engine, const std::filesystem::path& limaHome);
// Replaces the state file with engine's model in one step.
void SaveFakeEngine(FakeEngine& engine, const std::filesystem::path& limaHome);

// Changes the model in the engine folder under the lock, between fake-limactl's runs: change gets
// the saved model (LoadFakeEngine's) and what it leaves is saved.
void UpdateFakeEngine(const std::filesystem::path& limaHome,
                      const std::function<void(FakeEngine&)>& change);
// The model in the engine folder as the last run left it (LoadFakeEngine's).
nlohmann::json FakeEngineState(const std::filesystem::path& limaHome);

// The QEMU that the instance folder's qemu.pid names, while it runs that program.
std::optional<platform::HeldProcess> InstanceQemu(const std::filesystem::path& instanceDir);

// One run of fake-limactl.
struct FakeLimactlCall {
  std::vector<std::string> args;
  bool modelled = true;  // false: the model has no answer for this command line

  // The arguments joined by single spaces.
  std::string line() const;
};

void RecordFakeLimactlCall(const std::filesystem::path& limaHome, const FakeLimactlCall& call);
// The runs so far, in order.
std::vector<FakeLimactlCall> FakeLimactlCalls(const std::filesystem::path& limaHome);

}  // namespace velx::testing
