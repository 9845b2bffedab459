/*
 * Decodes the page's JSON into a TrayState, lenient about absent keys but strict about types.
 * decodeTrayState() reads each key through flag(), text() or member(), and parse failures and
 * wrong types alike end in the one kNeedsState error, so a caller gets a whole record or none.
 */
#include "winui/tray_state.h"

#include "base/errors.h"
#include "base/json.h"

namespace velx::winui {
namespace {

const base::Sentinel kNeedsState("trayState needs the state");

// The member key of obj when it is there and not null; its type must be want.
const base::Json* member(const base::Json& obj, const char* key, base::Json::value_t want) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // No conversion is tried: "connected": "true" or 1 throws instead of counting as true.
  if (it->type() != want) throw base::Error(kNeedsState);
  return &*it;
}

bool flag(const base::Json& obj, const char* key) {
  const base::Json* v = member(obj, key, base::Json::value_t::boolean);
  return v && v->get<bool>();
}

std::string text(const base::Json& obj, const char* key) {
  const base::Json* v = member(obj, key, base::Json::value_t::string);
  return v ? v->get<std::string>() : std::string();
}

}  // namespace

TrayState decodeTrayState(std::string_view json) {
  base::Json obj;
  try {
    obj = base::ParseJSON(json);
  } catch (const std::exception&) {
    throw base::Error(kNeedsState);
  }
  if (!obj.is_object()) throw base::Error(kNeedsState);
  TrayState st;
  st.connected = flag(obj, "connected");
  st.signedIn = flag(obj, "signedIn");
  st.engineKnown = flag(obj, "engineKnown");
  st.engine = text(obj, "engine");
  if (const base::Json* mounts = member(obj, "mounts", base::Json::value_t::array)) {
    for (const base::Json& m : *mounts) {
      // A null entry still takes its place as an empty mount, so [null, {"name": "a"}] gives two
      // mounts and later indexes do not shift.
      if (m.is_null()) {
        st.mounts.emplace_back();
        continue;
      }
      if (!m.is_object()) throw base::Error(kNeedsState);
      st.mounts.push_back({text(m, "name"), text(m, "mountpoint")});
    }
  }
  return st;
}

}  // namespace velx::winui
