/*
 * Checks the conversions between the agent's C++ values and the JSON lines of its socket:
 * exceptions into error objects, request lines into Requests, and Responses into reply lines. Each
 * test walks a table, with no agent or socket running and no state shared between tests. Errors
 * are mostly compared with literal text, while decoding and encoding are compared with a slower,
 * plain path through the general JSON reader and writer. A change in that general path therefore
 * moves the expected values along with it.
 */
#include "agent/server/rpc.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api/errors.h"
#include "base/format.h"
#include "base/json.h"

namespace velx::agent {
namespace {

TEST(ToRPCError, MapsEachKindWhereverItStandsInTheChain) {
  // Takes its argument by value with its deduced type, so the pointer holds the concrete
  // exception. A base-class parameter would slice it, and the type that toRPCError has to
  // recognise would be lost.
  auto cause = [](auto e) { return std::make_exception_ptr(e); };
  const std::string unreachable =
      "The control plane at https://cp.example cannot be reached (dial tcp: lookup cp.example: "
      "no such host). If it moved to another address, sign in again with a new enrolment code "
      "from its Download page: Account → Sign in with another code.";
  struct Case {
    const char* name;
    std::exception_ptr err;
    // Left empty for the time-out case, which the loop then compares with base::Message instead of
    // a literal.
    std::string want;  // the error object as the client reads it
  };
  // The match is on exact text, so member order counts: code, message, then data or status. Null
  // data leaves no member, and status shows only in the two api::Error cases. Wrapper words such
  // as "deploying" or "listing" must not reach the message.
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

// A request read as a whole value first, member by member: what decodeRequest gives for every
// line, however it reads it.
Request readWhole(std::string_view line) {
  // Malformed text throws here, and the parser's own message becomes the one decodeRequest has to
  // reproduce.
  base::Json j = base::ParseJSON(line);
  if (!j.is_object()) {
    throw base::Error(base::Sprintf("a request is an object, not %s", j.type_name()));
  }
  // A missing or null member reads as empty text rather than an error, so {} decodes without
  // complaint. Refusing a request without a method is left to a later step.
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
      throw base::Error(base::Sprintf("%q must be a text, not %s", key, it->type_name()));
    }
    return it->get<std::string>();
  };
  Request r;
  // The order of these reads decides which fault is reported when a line has several: jsonrpc,
  // then method, then params.
  r.jsonrpc = text("jsonrpc");
  r.method = text("method");
  // Taken over without a type check, so objects, lists and booleans pass as ids too.
  if (auto it = j.find("id"); it != j.end()) r.id = *it;
  // Absent and null params both end up as an empty object; a list or a text is refused below.
  r.params = base::Json::object();
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw base::Error(base::Sprintf("\"params\" must be an object, not %s", it->type_name()));
    }
    r.params = *it;
  }
  return r;
}

TEST(DecodeRequest, ReadsEveryLineAsTheWholeValueWouldGiveIt) {
  const char* lines[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"agent.version"})",
      R"({"jsonrpc":"2.0","id":7,"method":"auth.status","params":{}})",
      R"({ "method" : "a.b" , "params" : null , "id" : "x-1" , "jsonrpc" : "2.0" })",
      R"({"jsonrpc":"2.0","id":-12,"method":"m","params":{"a":[1,{"b":null}],"c":"d"}})",
      R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1.5e3,"method":"m"})",
      R"({"jsonrpc":"2.0","id":null,"method":"m"})",
      R"({"jsonrpc":"2.0","id":true,"method":"m"})",
      R"({"jsonrpc":"2.0","id":{"n":1},"method":"m"})",
      R"({"jsonrpc":"2.0","id":[1,2],"method":"m"})",
      R"({"jsonrpc":"2.0","id":1,"method":"first","method":"second"})",
      R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1,"method":"m","extra":{"x":1}})",
      R"({"json\u0072pc":"2.0","id":1,"method":"a\tb\u00e9\ud83d\ude00"})",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"bad\xff\"}",
      R"({"jsonrpc":null,"method":null})",
      R"({})",
      R"({"jsonrpc":2,"id":1,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1,"method":["m"]})",
      R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1]})",
      R"({"jsonrpc":"2.0","id":1,"method":"m","params":"p"})",
      R"([{"jsonrpc":"2.0","id":1,"method":"m"}])",
      R"("text")",
      R"(null)",
      R"({"jsonrpc":"2.0","id":1,"method":"m"} trailing)",
      R"({"jsonrpc":"2.0","id":1,"method":"m")",
      R"({"jsonrpc":"2.0","id":01,"method":"m"})",
      R"({"jsonrpc":"2.0","id":1,"method":"m",})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    std::string wantError, gotError;
    Request want, got;
    try {
      want = readWhole(line);
    } catch (const std::exception& e) {
      wantError = e.what();
    }
    try {
      got = decodeRequest(line);
    } catch (const std::exception& e) {
      gotError = e.what();
    }
    // Compared before anything else, so a line that only one of the two readers refuses fails
    // here, with an empty text on the other side. After an error neither Request was assigned,
    // hence the skip.
    EXPECT_EQ(gotError, wantError);
    if (!wantError.empty()) continue;
    EXPECT_EQ(got.jsonrpc, want.jsonrpc);
    EXPECT_EQ(got.method, want.method);
    // The written text alone would miss a difference in kind: a signed 1 and an unsigned 1 are
    // both written as 1.
    EXPECT_EQ(got.id.type(), want.id.type());
    EXPECT_EQ(base::WriteJSON(got.id), base::WriteJSON(want.id));
    EXPECT_EQ(base::WriteJSON(got.params), base::WriteJSON(want.params));
  }
}

// Every kind of id comes back as the general writer writes it, whole numbers at both ends of
// their ranges too, and a reply is written behind what its buffer already holds.
TEST(EncodeResponse, WritesEachIdAsTheGeneralWriterDoes) {
  // The smallest int64 has no positive counterpart, so a writer that simply negates it would
  // overflow; the largest uint64 would turn negative if handled as signed. Null is not listed
  // because the expected line below always has an id member.
  const base::Json ids[] = {
      base::Json(7),
      base::Json(0),
      base::Json(-12),
      base::Json(std::numeric_limits<std::int64_t>::min()),
      base::Json(std::numeric_limits<std::uint64_t>::max()),
      base::Json(1.5e3),
      base::Json(-0.0),
      base::Json(0.1),
      base::Json("x-1"),
      base::Json(true),
      base::Json::parse(R"({"n":[1,"\u2028"]})"),
  };
  for (const base::Json& id : ids) {
    SCOPED_TRACE(base::WriteJSON(id));
    Response r;
    r.id = id;
    r.result = {{"ok", true}};
    // Assembled by hand to fix the member order and the closing newline that ends a reply on the
    // socket. For id 7 it is {"jsonrpc":"2.0","id":7,"result":{"ok":true}} and a line feed.
    const std::string want =
        "{\"jsonrpc\":\"2.0\",\"id\":" + base::WriteJSON(id) + ",\"result\":{\"ok\":true}}\n";
    EXPECT_EQ(encodeResponse(r), want);
    std::string out = "before\n";
    appendResponse(out, r);
    EXPECT_EQ(out, "before\n" + want);
  }
}

}  // namespace
}  // namespace velx::agent
