// Point-in-time views on this computer: views.open asks the control plane for a view, waits until
// the appliance has it open and attaches it as a drive; views.close takes the drive off and
// releases the view. The waits of an open end in a note, never in an error: the view exists on
// the control plane from its request on, and can be attached later from the list.
#include <cctype>

#include "agent/volumes/volumes.h"
#include "api/client.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace velx::agent {

std::string defaultViewName(std::string_view timestamp) {
  std::string name = "tt-";
  for (char c : timestamp) {
    if (c >= '0' && c <= '9') name += c;
  }
  return name.substr(0, 17);
}

base::OrderedJson Volumes::viewsOpen(const base::Context& ctx, const base::Json& params) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(kCodeNotSignedIn, "not signed in");
  const std::int64_t id = base::JsonInt(params, "volume_id");
  const std::string timestamp(base::TrimSpace(base::JsonText(params, "timestamp")));
  if (id < 1 || timestamp.empty()) throw paramError("volume_id and timestamp are required");
  std::string name = base::JsonText(params, "name");
  if (name.empty()) name = defaultViewName(timestamp);

  const std::string views = "/v1/volumes/" + std::to_string(id) + "/views";
  s->Client->Post(views, base::Json{{"timestamp", timestamp}, {"name", name}});
  base::OrderedJson answer = {
      {"volume_id", id}, {"name", name}, {"timestamp", timestamp}, {"mounted", false}};

  auto open = [&] {
    try {
      const base::Json listed = s->Client->Get(views);
      const base::Json list = listed.is_object() ? listed.value("views", base::Json()) : base::Json();
      if (!list.is_array()) return false;
      for (const base::Json& v : list) {
        if (base::JsonText(v, "name") == name && base::JsonFlag(v, "open")) return true;
      }
    } catch (const std::exception&) {
    }
    return false;
  };
  const base::TimePoint end = a.clock.Now() + a.settings.viewOpenWait;
  bool isOpen = open();
  while (!isOpen && a.clock.Now() < end) {
    if (!base::SleepFor(ctx, a.settings.viewPoll)) ctx.Check();
    isOpen = open();
  }
  if (!isOpen) {
    answer["note"] =
        "the view is still being prepared on the appliance; Mount it from the list when it is open";
    return answer;
  }

  std::exception_ptr last;
  if (const std::optional<base::OrderedJson> attached =
          attachTries(ctx, {{"volume_id", id}, {"view", name}}, a.settings.viewAttachTries,
                      a.settings.viewAttachWait, last)) {
    answer["mounted"] = true;
    answer["mountpoint"] = attached->value("mountpoint", "");
    return answer;
  }
  answer["note"] = base::Sprintf("the view is open but could not be mounted: %v", last);
  return answer;
}

base::OrderedJson Volumes::viewsClose(const base::Context& ctx, const base::Json& params) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(kCodeNotSignedIn, "not signed in");
  const std::int64_t id = base::JsonInt(params, "volume_id");
  const std::string name = base::JsonText(params, "name");
  if (id < 1 || name.empty()) throw paramError("volume_id and name are required");

  const std::string path = "/v1/volumes/" + std::to_string(id);
  const base::Json status = s->Client->Get(path + "/status");
  const std::string volume = base::JsonText(base::ObjectOrEmpty(status, "volume"), "name");
  // A view that was never a drive here is released all the same.
  try {
    mountDetach(ctx, {{"name", volume + "-view-" + name}});
  } catch (const std::exception&) {
  }
  s->Client->Post(path + "/views/" + base::PathEscape(name) + "/release", base::Json::object());
  a.PublishMounts();
  return {{"volume_id", id}, {"name", name}, {"released", true}};
}

}  // namespace velx::agent
