// The background task: the start task once, then the main, network and renewal ticks until the
// agent stops.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "agent/core/agent.h"
#include "api/client.h"
#include "base/context.h"

namespace velx::agent {
namespace {

using steady = std::chrono::steady_clock;

// A ticker that drops what it cannot deliver: ticks fall due every period from its start; a
// tick that falls due while the loop works is taken once afterwards, and the ticks missed
// meanwhile are not made up.
struct Ticker {
  Ticker(steady::duration every, steady::time_point start)
      : period(std::max<steady::duration>(every, std::chrono::milliseconds(1))),
        next(start + period) {}

  // Takes the tick due at now; the next one falls on the schedule's first tick after now.
  void take(steady::time_point now) {
    if (next <= now) next += period * ((now - next) / period + 1);
  }

  steady::duration period;
  steady::time_point next;
};

class Loops final : public BackgroundLoops {
 public:
  explicit Loops(Agent& agent) : a(agent) {}

  void Background(const base::Context& ctx) override {
    const steady::time_point start = steady::now();
    Ticker mainTick(a.settings.backgroundTick, start);
    Ticker networkTick(a.settings.networkTick, start);
    Ticker renewalTick(a.settings.renewalTick, start);

    // Before anything else, so that the engine start works with a fresh sign-in.
    a.renewIfDue(ctx);
    // Joined when this returns, however it returns: the reach check first, then the start task.
    std::jthread starter([this, ctx] { startTask(ctx); });
    std::atomic<bool> reachRunning{false};
    std::jthread reach;

    while (!ctx.Done()) {
      Ticker* due = &mainTick;
      for (Ticker* t : {&networkTick, &renewalTick}) {
        if (t->next < due->next) due = t;
      }
      const steady::time_point now = steady::now();
      if (due->next > now) {
        base::SleepFor(ctx, due->next - now);
        continue;
      }
      due->take(now);
      if (due == &mainTick) {
        mainWork(ctx);
      } else if (due == &networkTick) {
        bool started = false;
        guarded("network watch", [&] { started = a.engine->netWatchTick(ctx); });
        // The watchdog checks only on ticks on which the network watch started nothing, and
        // while its previous check has not quite ended it is not asked.
        if (!started && !reachRunning && a.engine->reachDue(a.clock.Now())) {
          if (reach.joinable()) reach.join();
          reachRunning = true;
          reach = std::jthread([this, ctx, &reachRunning] {
            guarded("engine reach", [&] { a.engine->reachCheck(ctx); });
            reachRunning = false;
          });
        }
      } else {
        a.renewIfDue(ctx);
      }
    }
  }

 private:
  // Runs one step; a failure that escapes its owner is logged, and the task goes on.
  void guarded(std::string_view step, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      a.log.Printf("background: %s: %s", step, e.what());
    } catch (...) {
      a.log.Printf("background: %s: unknown failure", step);
    }
  }

  // Each step after the previous one has returned; a stop leaves the rest undone.
  void startTask(const base::Context& ctx) {
    const std::pair<std::string_view, std::function<void()>> steps[] = {
        {"forget dead drives", [&] { a.volumes->forgetDeadDrives(ctx); }},
        {"engine start", [&] { a.engine->autoStartEngine(ctx); }},
        {"remount", [&] { a.engine->remountLater(ctx); }},
        {"appliance image check", [&] { a.engine->appliancesCheckAtStart(ctx); }},
    };
    for (const auto& [name, fn] : steps) {
      if (ctx.Done()) return;
      guarded(name, fn);
    }
  }

  // Each step whatever the previous one gave.
  void mainWork(const base::Context& ctx) {
    // The forwards are completed again on the next tick.
    try {
      a.engine->ForwardPorts(ctx);
    } catch (const std::exception&) {
    }
    guarded("moved appliances", [&] { a.volumes->retiredSweep(ctx); });
    guarded("idle engine", [&] { a.engine->idleWatch(ctx); });

    // The pages take these as the current state, so they go out whether or not anything
    // changed; without a page to read them, or signed out, nothing is asked.
    if (a.subscriberCount() == 0) return;
    std::shared_ptr<const Session> s = a.current();
    if (!s) return;
    // A failed call skips its event for this tick; while the control plane cannot be reached,
    // the client answers from its kept answers.
    try {
      a.Publish("volumes.changed", base::OrderedJson(s->Client->Get("/v1/volumes")));
    } catch (const std::exception&) {
    }
    try {
      a.Publish("vm.changed", a.engine->vmStatus(ctx));
    } catch (const std::exception&) {
    }
    guarded("mounts", [&] { a.PublishMounts(); });
  }

  Agent& a;
};

}  // namespace

std::shared_ptr<BackgroundLoops> NewBackground(Agent& a) { return std::make_shared<Loops>(a); }

}  // namespace velx::agent
