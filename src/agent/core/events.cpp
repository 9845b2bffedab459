// Events: the connections that subscribed, and publishing to them.
#include <algorithm>

#include "agent/core/agent.h"

namespace velx::agent {

void Agent::subscribe(std::shared_ptr<subscriber> sub) {
  std::lock_guard lock(mu);
  // A connection whose reader has ended is closed before it is unsubscribed: added now, it would
  // never be taken out again.
  if (sub->closed()) return;
  if (std::find(subs.begin(), subs.end(), sub) == subs.end()) subs.push_back(std::move(sub));
}

void Agent::unsubscribe(const std::shared_ptr<subscriber>& sub) {
  std::lock_guard lock(mu);
  std::erase(subs, sub);
}

std::size_t Agent::subscriberCount() const {
  std::lock_guard lock(mu);
  return subs.size();
}

void Agent::Publish(std::string_view event, const base::OrderedJson& payload) {
  std::vector<std::shared_ptr<subscriber>> list;
  {
    std::lock_guard lock(mu);
    list = subs;
  }
  if (list.empty()) return;
  Response r;
  r.result = payload;
  r.event = std::string(event);
  const std::string line = encodeResponse(r);
  // A stalled connection holds this up by at most the write time limit, then drops out.
  for (const auto& sub : list) sub->write(line);
}

void Agent::PublishMounts() { Publish("mount.changed", base::OrderedJson(volumes->mountState())); }

}  // namespace velx::agent
