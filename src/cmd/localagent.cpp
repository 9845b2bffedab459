/*
 * Talks to the agent over one short-lived connection per call and decides whether that agent
 * serves the command line's account. A call connects, checks who owns the other end, sends one
 * line, reads one line back and hands it to the decoder, which returns the result object or
 * throws. The account check asks the agent first and the control plane second, then compares the
 * two answers after bringing their values into the same form. No state is kept between calls.
 */
#include "cmd/localagent.h"

#include <exception>
#include <string>

#include "agentsock/socket_path.h"
#include "api/client.h"
#include "base/errors.h"
#include "base/strings.h"
#include "cmd/app.h"
#include "output/output.h"
#include "platform/fd.h"
#include "platform/net.h"
#include "platform/stream.h"

namespace velx::cmd {
namespace {

// Every call has id 1: the connection carries this one request. The members print in the order
// id, jsonrpc, method, params (a generic object sorts them so).
std::string requestLine(std::string_view method, const base::Json& params) {
  base::Json request = {
      {"id", 1}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
  return base::WriteJSON(request, {.escapeHTML = true}) + "\n";
}

// Puts one prefix before each decoding failure, so that it reads differently from an error the
// agent itself reported, whose message is thrown bare.
[[noreturn]] void undecodable(std::string_view why) {
  throw base::Error("reading the agent's answer: " + std::string(why));
}

// The answer line's result, or its error's message thrown. Other members are not read.
std::optional<base::Json> decodeAnswer(const std::string& line) {
  base::Json answer;
  try {
    answer = base::ParseJSON(line);
  } catch (const std::exception& e) {
    undecodable(e.what());
  }
  if (!answer.is_object()) undecodable("not a JSON object");
  // The error is looked at before the result, so an answer that carries both counts as failed.
  // "error":null counts as no error.
  if (auto err = answer.find("error"); err != answer.end() && !err->is_null()) {
    if (!err->is_object()) undecodable("its error is not an object");
    auto message = err->find("message");
    std::string text;
    // A missing or null message leaves text empty and gets the stock sentence below; a message of
    // another type is a decoding error.
    if (message != err->end() && !message->is_null()) {
      if (!message->is_string()) undecodable("its error message is not a text");
      text = message->get<std::string>();
    }
    // An error without words would print as an empty line.
    if (text.empty()) text = "the agent answered with an error and no message";
    throw base::Error(text);
  }
  auto result = answer.find("result");
  if (result == answer.end() || result->is_null()) return std::nullopt;
  if (!result->is_object()) undecodable("its result is not an object");
  return std::move(*result);
}

// The comparable form of a value: its display text, blanks trimmed, trailing "/" removed,
// lower-cased.
std::string comparable(const base::Json& value) {
  // This string must outlive text, which is a view into it that is shortened in place. " Host/A//
  // " ends up as "host/a".
  const std::string shown = output::Str(value);
  std::string_view text = base::TrimSpace(shown);
  while (text.ends_with('/')) text.remove_suffix(1);
  return base::ToLower(text);
}

// A missing key gives "", which sameAccount treats as a value that is not set.
std::string comparable(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : comparable(*it);
}

}  // namespace

std::optional<base::Json> localAgentCall(std::string_view method, const base::Json& params,
                                         std::chrono::milliseconds limit) {
  const std::string path = agentsock::SocketPath().string();
  platform::Fd fd;
  // Whatever the reason for the failed connect, the caller gets the one error it takes as "no
  // usable agent".
  try {
    fd = platform::UnixConnect(path, kAgentDialLimit);
  } catch (const std::exception&) {
    throw base::Error(errNoAgent);
  }
  // A socket that another user listens on is no agent of ours: it gets nothing of the request
  // and its answers are not believed.
  if (!platform::PeerIsThisUser(fd.get())) throw base::Error(errNoAgent);
  // The clock starts after the connect, so dialling does not use up limit. The deadline is one
  // fixed moment for both steps: with a limit of 5 s, a write that takes 2 s leaves 3 s for the
  // read.
  const platform::Deadline deadline = std::chrono::steady_clock::now() + limit;
  platform::SendAll(fd.get(), requestLine(method, params), deadline, "write unix " + path);
  platform::LineRead r = platform::ReadLine(fd.get(), deadline, kAgentAnswerMax, "read unix " + path);
  if (r.end == platform::LineEnd::kTooLong) {
    throw base::Error("the agent's answer is longer than 64 MiB");
  }
  if (r.end == platform::LineEnd::kEnd) {
    throw base::Error("read unix " + path + ": the agent closed the connection before answering");
  }
  return decodeAnswer(r.text);
}

bool sameAccount(std::string_view apiBase, const base::Json& whoami,
                 const std::optional<base::Json>& status) {
  if (!status || !base::JsonFlag(*status, "signed_in")) return false;
  const std::string api = comparable(base::Json(std::string(apiBase)));
  // The empty check comes first because two unset addresses would otherwise compare as equal.
  if (api.empty() || api != comparable(*status, "api")) return false;
  const base::Json& who = base::ObjectOrEmpty(whoami);
  const std::string cliEmail = comparable(who, "email");
  const std::string agentEmail = comparable(*status, "email");
  // Different e-mails give false here even when both sides name the same tenant; the tenant is
  // reached only when at least one e-mail is unset.
  if (!cliEmail.empty() && !agentEmail.empty()) return cliEmail == agentEmail;
  std::string tenant = comparable(who, "tenant_name");
  if (tenant.empty()) tenant = comparable(who, "tenant");
  return !tenant.empty() && tenant == comparable(*status, "tenant");
}

// Answers false on any doubt: a failure of either call ends in false without a notice, even when
// the agent had already given its status.
bool app::agentIsOurs(const api::Client& c) {
  std::optional<base::Json> status;
  base::Json whoami;
  try {
    // The agent goes first, so that without one no request is made to the control plane.
    status = localAgentCall("auth.status", nullptr, kAuthStatusLimit);
    whoami = c.Do("POST", "/v1/auth/whoami");
  } catch (const std::exception&) {
    return false;
  }
  if (sameAccount(resolve().APIBase, whoami, status)) return true;
  // A signed-out agent is passed over silently; the notice is for one that is signed in but did
  // not match.
  if (status && base::JsonFlag(*status, "signed_in") && printer) {
    printer->Notice(
        "the Vellumix app on this computer is signed in to another account (%s at %s); doing "
        "this on the control plane instead",
        output::Str(status->value("email", base::Json())),
        output::Str(status->value("api", base::Json())));
  }
  return false;
}

}  // namespace velx::cmd
