// What the engine and the volumes take from the agent that holds them: its options and settings,
// its log, clock and program runner, this computer's drives, the signed-in Session, the events it
// sends, what is busy now, and each other (the sibling service). The engine keeps its own state
// (the network watch, the reachability watchdog's schedule, the idle clock).
// The Agent implements it; the engine and the volumes are made with it and never see the rest of
// the agent. Diagnostics reports and the desktop update read the agent through it too.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/engine_services.h"
#include "agent/server/logger.h"
#include "agent/server/options.h"
#include "agent/server/session.h"
#include "agent/server/settings.h"
#include "agent/volumes/volumes_services.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/drives.h"
#include "platform/process.h"

namespace velx::agent {

using ProcessRunner =
    std::function<platform::ProcessResult(const base::Context&, const platform::ProcessOptions&)>;

class Host {
 public:
  virtual ~Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The signed-in Session, or null. A caller keeps using the one it took.
  virtual std::shared_ptr<const Session> current() const = 0;
  // Sends the event to every subscriber; a failed write only closes that connection.
  virtual void Publish(std::string_view event, const base::OrderedJson& payload) = 0;
  // Publishes mount.changed with this computer's mounts as they are now.
  virtual void PublishMounts() = 0;
  // Considers an automatic report of a failure (where: what failed).
  virtual void autoReport(const base::Context& ctx, std::string_view where,
                          const std::exception_ptr& err, std::string_view trace) = 0;

  // What is busy now (see Agent::busyWith): the watchdog renews no network while anything is.
  virtual std::vector<std::string> busyWith(const base::Context& ctx) = 0;

  const Options options;
  const Settings settings;
  const base::Clock& clock;
  const ProcessRunner run;
  const Logger log;
  // This computer's drive letters and mappings.
  const std::shared_ptr<platform::Drives> drives;
  // The sibling services: the engine's for the volumes, the volumes' for the engine. They refer
  // to the holder's own pointers, set before either service is used.
  const std::shared_ptr<EngineServices>& engine;
  const std::shared_ptr<VolumesServices>& volumes;

 protected:
  Host(Options o, const Settings& s, const base::Clock& c, ProcessRunner r, Logger l,
       std::shared_ptr<platform::Drives> d, const std::shared_ptr<EngineServices>& e,
       const std::shared_ptr<VolumesServices>& v)
      : options(std::move(o)),
        settings(s),
        clock(c),
        run(std::move(r)),
        log(std::move(l)),
        drives(std::move(d)),
        engine(e),
        volumes(v) {}
};

}  // namespace velx::agent
