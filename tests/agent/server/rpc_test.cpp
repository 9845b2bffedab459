#include "agent/server/rpc.h"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "api/errors.h"

namespace velx::agent {
namespace {

TEST(ToRPCError, MapsEachKindWhereverItStandsInTheChain) {
  auto cause = [](auto e) { return std::make_exception_ptr(e); };
  const std::string unreachable =
      "The control plane at https://cp.example cannot be reached (dial tcp: lookup cp.example: "
      "no such host). If it moved to another address, sign in again with a new enrolment code "
      "from its Download page: Account → Sign in with another code.";
  struct Case {
    const char* name;
    std::exception_ptr err;
    std::string want;  // the error object as the client reads it
  };
  const Case cases[] = {
      {"an RPCError unchanged",
       cause(RPCError(-32003, "wrong key", 0, {{"volume_id", 7}, {"wrong_key", true}})),
       R"({"code":-32003,"message":"wrong key","data":{"volume_id":7,"wrong_key":true}})"},
      {"an RPCError under a wrapper",
       cause(base::Wrap("deploying", cause(RPCError(-32004, "untrusted", 0, nullptr)))),
       R"({"code":-32004,"message":"untrusted"})"},
      {"a connect failure",
       cause(api::ConnectError("https://cp.example",
                               cause(base::Error("dial tcp: lookup cp.example: no such host")))),
       R"({"code":-32005,"message":")" + unreachable +
           R"(","data":{"api":"https://cp.example","cause":"dial tcp: lookup cp.example: no such host"}})"},
      {"the front door", cause(api::Error(502, "(no detail)", "/v1/volumes", true)),
       R"({"code":-32005,"message":"The Velx server is not answering right now (HTTP 502 from )"
       R"(its web front: the service behind it is down or restarting). Try again in a )"
       R"(minute.","status":502})"},
      {"a refusal",
       cause(base::Wrap("listing",
                        cause(api::Error(404, "volume not found", "/v1/volumes/3", false)))),
       R"({"code":-32000,"message":"volume not found","status":404})"},
      {"a parameter error", cause(paramError("volume_id must be a number")),
       R"({"code":-32602,"message":"volume_id must be a number"})"},
      {"a failure on this computer",
       cause(base::Wrap("stopping", cause(localError("limactl: boom")))),
       R"({"code":-32002,"message":"limactl: boom"})"},
      {"a declined administrator step takes its cause's code",
       cause(adminStepError(cause(localError("the administrator step was declined")))),
       R"({"code":-32002,"message":"the administrator step was declined"})"},
      {"a time-out is an internal error with its whole text",
       cause(api::TimeoutError("GET", "/v1/volumes", std::chrono::seconds(31),
                               std::chrono::seconds(30))),
       ""},
      {"anything else", cause(std::runtime_error("disk on fire")),
       R"({"code":-32603,"message":"disk on fire"})"},
      {"not even an exception", cause(42), R"({"code":-32603,"message":"unknown error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RPCError got = toRPCError(c.err);
    if (c.want.empty()) {
      EXPECT_EQ(got.Code, kCodeInternal);
      EXPECT_EQ(got.what(), base::Message(c.err));
      continue;
    }
    EXPECT_EQ(got.ToJSON(), c.want);
  }
}

}  // namespace
}  // namespace velx::agent
