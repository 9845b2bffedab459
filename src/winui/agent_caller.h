// The agent connection as the page bridge uses it, and the agent's refusal as the page receives
// it. The connection itself (dialling, the reader, starting the agent) fills AgentCaller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/errors.h"
#include "base/json.h"

namespace velx::winui {

// The agent refused a call. The text is the agent's message; the page receives the refusal as
// the object {code, message, status (left out when 0), data (left out when absent)}.
class agentError : public base::Error {
 public:
  agentError(std::int64_t errCode, const std::string& message, std::int64_t errStatus = 0,
             std::optional<base::Json> errData = std::nullopt)
      : base::Error(message), code(errCode), status(errStatus), data(std::move(errData)) {}

  std::int64_t code;
  std::int64_t status;
  std::optional<base::Json> data;
};

class AgentCaller {
 public:
  virtual ~AgentCaller() = default;
  // Sends one request with params as raw JSON ("" for none) and waits at most limit for its
  // answer. Gives the raw JSON result; throws agentError for a refusal, base::Error with the
  // sentence for any other failure.
  virtual std::string call(std::string_view method, std::string_view params,
                           base::Duration limit) = 0;
  // Ends the connection: calls still waiting fail.
  virtual void close() {}
};

}  // namespace velx::winui
