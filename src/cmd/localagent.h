// The command line's side of the resident agent's local socket: one connection per call, one
// request with id 1, one answer line, one deadline for the whole exchange. It also tells
// whether the agent is signed in to the command line's account, since work on an account's
// volumes must not go through an agent that serves another one.
//
// Callers take an error that is errNoAgent (app.h), or whose text contains "unknown method",
// as no usable agent on this computer.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace velx::cmd {

// Connecting to the agent; a slower agent counts as none.
inline constexpr std::chrono::seconds kAgentDialLimit{2};
// The longest answer line read; a longer one is refused rather than held in memory.
inline constexpr std::size_t kAgentAnswerMax = std::size_t{64} << 20;

// The time limits of the agent's methods, for the commands that ask the agent.
inline constexpr std::chrono::seconds kHWStatusLimit{30};             // hw.status
inline constexpr std::chrono::seconds kAuthStatusLimit{5};            // auth.status
inline constexpr std::chrono::minutes kApplianceUpdateLimit{80};      // appliance.update
inline constexpr std::chrono::minutes kApplianceMoveLimit{70};        // appliance.move
inline constexpr std::chrono::hours kVMSetSizeLimit{2};               // vm.set_size
inline constexpr std::chrono::hours kVMMoveDirLimit{4};               // vm.move_dir
inline constexpr std::chrono::minutes kVolumesFreeSpaceLimit{80};     // volumes.free_space
inline constexpr std::chrono::minutes kVolumesRemoveLimit{70};        // volumes.remove

// Calls method on the agent with params (null sends "params":null) and answers the reply's
// result object, nullopt when it has none. No agent (nothing to connect to within
// kAgentDialLimit, or a socket of another user) throws errNoAgent. limit covers the write and
// the read; their failures are thrown as they are (platform::StreamError). An answer that is
// not JSON, or whose result is not an object, is a decoding error; an error answer throws an
// error whose text is the answer's message alone.
std::optional<base::Json> localAgentCall(std::string_view method, const base::Json& params,
                                         std::chrono::milliseconds limit);

// Whether the agent's auth.status answer (nullopt: none) names the account of the command
// line's control-plane address apiBase and its whoami answer. Values compare by their display
// text, blanks trimmed, trailing "/" removed and lower-cased. Both e-mails set decide alone;
// without them, the whoami tenant_name (else tenant) must equal the agent's tenant.
bool sameAccount(std::string_view apiBase, const base::Json& whoami,
                 const std::optional<base::Json>& status);

}  // namespace velx::cmd
