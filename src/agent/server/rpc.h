// The agent's JSON-RPC 2.0 messages and errors. Every message, both ways, is one JSON object on
// one line: a client sends a Request; the agent answers with a Response that carries either a
// result or an RPCError, and sends events as Responses with an `event` name and no `id`.
//
// Handlers fail by throwing. The kinds below carry one sentence for the user each; toRPCError
// turns any failure into the error object the clients read.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace velx::agent {

// The error codes of the agent's replies.
inline constexpr int kCodeParse = -32700;           // a line that is not a readable request
inline constexpr int kCodeInvalidRequest = -32600;  // no "2.0" or no method
inline constexpr int kCodeUnknownMethod = -32601;   // also an operator row for a customer
inline constexpr int kCodeBadParams = -32602;       // paramError
inline constexpr int kCodeInternal = -32603;        // any other failure
inline constexpr int kCodeRefused = -32000;         // the control plane refused
inline constexpr int kCodeNotSignedIn = -32001;
inline constexpr int kCodeLocal = -32002;  // a failure on this computer (localError)
inline constexpr int kCodeKey = -32003;    // a volume key missing or not the volume's
inline constexpr int kCodeUntrustedCA = -32004;
inline constexpr int kCodeUnreachable = -32005;  // no control plane, or only its web front

// The `error` object of a reply. As an error inside the agent its text is its message; a
// handler that throws one reaches the client with it unchanged.
class RPCError : public base::Error {
 public:
  RPCError(int code, const std::string& message, int status = 0, base::OrderedJson data = nullptr);

  // {"code","message","status" (left out when 0),"data" (left out when null)} as compact JSON.
  std::string ToJSON() const;

  int Code;
  int Status;  // an HTTP status, 0 when none
  base::OrderedJson Data;
};

// A bad or missing parameter: -32602, never reported automatically.
class paramError : public base::Error {
 public:
  explicit paramError(const std::string& msg) : base::Error(msg) {}
};

// A failure on this computer: -32002.
class localError : public base::Error {
 public:
  explicit localError(const std::string& msg, std::exception_ptr cause = nullptr)
      : base::Error(msg, std::move(cause)) {}
};

// A declined or failed administrator step. Its text is its cause's and it keeps the cause, so it
// maps to the cause's code (-32002 for a localError).
class adminStepError : public base::Error {
 public:
  explicit adminStepError(std::exception_ptr err) : base::Error(base::Message(err), err) {}
};

// The failure as the clients read it; the first rule that fits wins, and a kind counts wherever
// it stands in the chain of causes:
//   an RPCError                       itself
//   api::ConnectError                 -32005, the unreachable sentence, data {api, cause}
//   api::Error from the front door    -32005, the front-door sentence, status
//   api::Error                        -32000, its detail, status
//   paramError                        -32602
//   localError                        -32002
//   a Windows program this computer   -32002, the sentence that names it
//   lacks (ProgramNotFound, named)
//   anything else                     -32603 with the error's whole text
RPCError toRPCError(const std::exception& e);
RPCError toRPCError(const std::exception_ptr& e);

// The sentence of -32005 for a control plane at api that cannot be reached for the given cause.
std::string unreachableMessage(std::string_view api, std::string_view cause);

// One request line as read.
struct Request {
  std::string jsonrpc;  // absent or null: ""
  base::Json id;        // null when absent; echoed as read
  std::string method;   // absent or null: ""
  base::Json params;    // always an object; empty when absent or null
};

// Decodes one line. A text that is not JSON, not an object, or holds `jsonrpc` or `method` that
// is not a text or `params` that is not an object, throws base::Error with the decoder's
// explanation (never quoting the line).
Request decodeRequest(std::string_view line);

// One line to a client: a reply (id, then result or error) or an event (event and result).
struct Response {
  base::Json id;             // null: left out
  base::OrderedJson result;  // null: left out
  // The result as JSON text already written (a control-plane answer passed through); when set it
  // stands instead of result.
  std::string resultText;
  std::optional<RPCError> error;
  std::string event;  // empty: left out
};

// The line of a Response: compact JSON, keys jsonrpc "2.0", id, result, error, event, and "\n".
std::string encodeResponse(const Response& r);
// The same line, written behind what out holds.
void appendResponse(std::string& out, const Response& r);

}  // namespace velx::agent
