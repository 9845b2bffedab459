#include "agent/server/rpc.h"

#include <charconv>
#include <cstdint>
#include <iterator>

#include "api/errors.h"
#include "base/format.h"
#include "base/url.h"
#include "platform/process.h"

namespace velx::agent {

RPCError::RPCError(int code, const std::string& message, int status, base::OrderedJson data)
    // No answer carries a password of an address (the control plane's, a store's) to a caller.
    : base::Error(base::MaskAddressSecrets(message)),
      Code(code),
      Status(status),
      Data(std::move(data)) {}

std::string RPCError::ToJSON() const {
  std::string out = base::Sprintf("{\"code\":%d,\"message\":", Code);
  out += base::WriteJSON(base::Json(what()));
  if (Status != 0) out += base::Sprintf(",\"status\":%d", Status);
  if (!Data.is_null()) out += ",\"data\":" + base::WriteJSON(Data);
  out += '}';
  return out;
}

std::string unreachableMessage(std::string_view api, std::string_view cause) {
  return base::Sprintf(
      "The control plane at %s cannot be reached (%s). If it moved to another address, sign in "
      "again with a new enrolment code from its Download page: Account → Sign in with another "
      "code.",
      api, cause);
}

RPCError toRPCError(const std::exception& e) {
  if (const auto* r = base::As<RPCError>(e)) return *r;
  if (const auto* c = base::As<api::ConnectError>(e)) {
    const std::string cause = base::Message(c->Err());
    base::OrderedJson data = {{"api", base::MaskAddressSecrets(c->Base)},
                              {"cause", base::MaskAddressSecrets(cause)}};
    return RPCError(kCodeUnreachable, unreachableMessage(c->Base, cause), 0, std::move(data));
  }
  if (const auto* a = base::As<api::Error>(e)) {
    if (a->FrontDoor) {
      return RPCError(kCodeUnreachable,
                      base::Sprintf("The Velx server is not answering right now (HTTP %d from its "
                                    "web front: the service behind it is down or restarting). Try "
                                    "again in a minute.",
                                    a->Status),
                      a->Status);
    }
    return RPCError(kCodeRefused, a->Detail, a->Status);
  }
  if (const auto* p = base::As<paramError>(e)) return RPCError(kCodeBadParams, p->what());
  if (const auto* l = base::As<localError>(e)) return RPCError(kCodeLocal, l->what());
  if (const auto* m = base::As<platform::ProgramNotFound>(e); m && m->named()) {
    return RPCError(kCodeLocal, m->what());
  }
  return RPCError(kCodeInternal, e.what());
}

RPCError toRPCError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return toRPCError(x);
  } catch (...) {
    return RPCError(kCodeInternal, base::Message(e));
  }
}

namespace {

// The text member key, "" when absent or null, taken out of obj; another type is unreadable.
std::string takeText(base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw base::Error(base::Sprintf("%q must be a text, not %s", key, it->type_name()));
  }
  return std::move(it->get_ref<std::string&>());
}

// Reads the requests most clients send: an object of jsonrpc, id, method and params, each at
// most once, jsonrpc and method texts or null, id a value of its own that is not an object or an
// array, params absent, null or {}. It takes the members as it reads them, with no value of the
// whole request; anything else stops it, and the line is read the general way, which also names
// what is wrong with it.
class EnvelopeReader final : public nlohmann::json_sax<base::Json> {
 public:
  explicit EnvelopeReader(Request& r) : m_r(r) {}

  bool null() override {
    // A null text stays "", a null params an empty object.
    return m_depth == 1 && (m_member != member::id || take(base::Json()));
  }
  bool boolean(bool v) override { return take(base::Json(v)); }
  bool number_integer(std::int64_t v) override { return take(base::Json(v)); }
  bool number_unsigned(std::uint64_t v) override { return take(base::Json(v)); }
  bool number_float(double v, const std::string&) override { return take(base::Json(v)); }
  bool string(std::string& v) override {
    if (m_depth != 1) return false;
    switch (m_member) {
      case member::jsonrpc:
        m_r.jsonrpc = std::move(v);
        return true;
      case member::method:
        m_r.method = std::move(v);
        return true;
      case member::id:
        m_r.id = std::move(v);
        return true;
      case member::params:
        return false;
    }
    return false;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (m_depth == 0 || (m_depth == 1 && m_member == member::params)) {
      ++m_depth;
      return true;
    }
    return false;
  }
  bool key(std::string& k) override {
    if (m_depth != 1) return false;  // a member of params
    if (k == "jsonrpc") {
      m_member = member::jsonrpc;
    } else if (k == "id") {
      m_member = member::id;
    } else if (k == "method") {
      m_member = member::method;
    } else if (k == "params") {
      m_member = member::params;
    } else {
      return false;
    }
    const unsigned bit = 1u << static_cast<unsigned>(m_member);
    if ((m_seen & bit) != 0) return false;
    m_seen |= bit;
    return true;
  }
  bool end_object() override {
    --m_depth;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class member : unsigned { jsonrpc, id, method, params };

  // A value of a member that is neither an object nor a text.
  bool take(base::Json v) {
    if (m_depth != 1 || m_member != member::id) return false;
    m_r.id = std::move(v);
    return true;
  }

  Request& m_r;
  int m_depth = 0;
  member m_member = member::jsonrpc;
  unsigned m_seen = 0;  // a bit per member read
};

}  // namespace

Request decodeRequest(std::string_view line) {
  {
    Request r;
    EnvelopeReader envelope(r);
    if (base::ReadPlainJSON(line, envelope)) {
      r.params = base::Json::object();
      return r;
    }
  }
  base::Json j = base::ParseJSON(line);
  if (!j.is_object()) {
    throw base::Error(base::Sprintf("a request is an object, not %s", j.type_name()));
  }
  Request r;
  r.jsonrpc = takeText(j, "jsonrpc");
  r.method = takeText(j, "method");
  if (auto it = j.find("id"); it != j.end()) r.id = std::move(*it);
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw base::Error(base::Sprintf("\"params\" must be an object, not %s", it->type_name()));
    }
    r.params = std::move(*it);
  } else {
    r.params = base::Json::object();
  }
  return r;
}

void appendResponse(std::string& out, const Response& r) {
  // Written piece by piece behind what out holds, with room made once: the members keep this
  // order, and the values are not copied. A whole-number id, the usual one, is written without
  // the general writer.
  constexpr std::string_view kStart = "{\"jsonrpc\":\"2.0\"";
  constexpr std::string_view kId = ",\"id\":";
  constexpr std::string_view kResult = ",\"result\":";
  constexpr std::string_view kError = ",\"error\":";
  constexpr std::string_view kEvent = ",\"event\":";
  char digits[24];
  std::string idText;
  std::string_view id;
  if (r.id.is_number_unsigned()) {
    id = {digits, std::to_chars(digits, std::end(digits), r.id.get<std::uint64_t>()).ptr};
  } else if (r.id.is_number_integer()) {
    id = {digits, std::to_chars(digits, std::end(digits), r.id.get<std::int64_t>()).ptr};
  } else if (!r.id.is_null()) {
    idText = base::WriteJSON(r.id);
    id = idText;
  }
  const std::string result =
      !r.resultText.empty() || r.result.is_null() ? std::string() : base::WriteJSON(r.result);
  const std::string& resultText = r.resultText.empty() ? result : r.resultText;
  const std::string error = r.error ? r.error->ToJSON() : std::string();
  const std::string event = r.event.empty() ? std::string() : base::WriteJSON(base::Json(r.event));
  out.reserve(out.size() + kStart.size() + kId.size() + id.size() + kResult.size() +
              resultText.size() + kError.size() + error.size() + kEvent.size() + event.size() + 2);
  out += kStart;
  if (!id.empty()) (out += kId) += id;
  if (!resultText.empty()) (out += kResult) += resultText;
  if (r.error) (out += kError) += error;
  if (!r.event.empty()) (out += kEvent) += event;
  out += "}\n";
}

std::string encodeResponse(const Response& r) {
  std::string line;
  appendResponse(line, r);
  return line;
}

}  // namespace velx::agent
