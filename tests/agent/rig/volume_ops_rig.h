// The rig of the tests of the volume operations that take a drive off and put it back (resize,
// views, free space): an agent serving its socket, with its real volumes on the fake Windows
// host and the fake engine, signed in to a fake control plane whose status answers of volume 7,
// "photos", come from a script, one a request (the last one repeated); its port waits recorded;
// a subscriber on the socket that collects the events; and the agent's clock a fake one that
// each status answer moves on by `step`, so windows of minutes pass in a few polls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/volumes/volumes.h"
#include "base/strings.h"
#include "port_waits.h"
#include "serving_agent.h"
#include "support/fake_control_plane.h"
#include "support/fake_engine.h"
#include "support/fake_runner.h"
#include "support/fake_windows_host.h"

namespace velx::agent::testing {

class VolumeOps : public ServingAgent {
 protected:
  void SetUp() override {
    ServingAgent::SetUp();
    env.Set("LIMA_HOME", tmp / "l");
    using std::chrono::milliseconds;
    for (milliseconds* wait :
         {&environment.settings.resizePoll, &environment.settings.resizeRemountWait,
          &environment.settings.viewPoll, &environment.settings.viewAttachWait,
          &environment.settings.freeSpacePoll, &environment.settings.freeSpaceRemountWait,
          &environment.settings.netUseRetryWait, &environment.settings.remountPass}) {
      *wait = milliseconds(1);
    }
    environment.run = runner.runner();
    environment.drives = host;
    start();
    if (signedIn) {
      agent->setSession({"velx_dtok", 41, "ann@example.com", "acme", false, cp.Base(), "", ""});
    }
    volumes = dynamic_cast<Volumes*>(agent->volumes.get());
    ASSERT_NE(volumes, nullptr);
    waits.emplace(*volumes);
    statuses({status()});
    cp.Route("GET", "/v1/volumes/7/appliance",
             velx::testing::JsonReply(
                 200, {{"identity", {{"container", "velx-photos"}, {"smb_port", 1445}}}}));
    cp.Route("GET", "/v1/volumes/7/mount", velx::testing::JsonReply(200, {{"password", "pw"}}));
    subscriber.emplace(socketPath);
    ASSERT_TRUE(subscriber->call(R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe"})")
                    .contains("result"));
  }

  // A status answer of photos, an SMB volume of this size, with these sync.local entries.
  static base::Json status(std::int64_t size = 100 * kGiB, const base::Json& local = {},
                           const base::Json& extra = {}) {
    base::Json s = {{"volume", {{"name", "photos"},
                                {"presentation_type", "smb"},
                                {"size_bytes", size},
                                {"appliance", {{"container", "velx-photos"}}}}},
                    {"sync", {{"local", local.is_null() ? base::Json::object() : local}}}};
    if (extra.is_object()) s.update(extra);
    return s;
  }
  // The status answer of photos as an iSCSI volume of this size.
  static base::Json diskStatus(std::int64_t size, const base::Json& local = {}) {
    return status(size, local,
                  {{"volume", {{"name", "photos"}, {"presentation_type", "iscsi"}, {"size_bytes", size}}}});
  }
  // photos as this computer's iSCSI disk (its status answers are diskStatus of 100 GiB):
  // recorded, present as disk 3 with a partition up to 10 GiB, and connected again by an
  // elevated attach.
  void asDisk() {
    statuses({diskStatus(100 * kGiB)});
    cp.Route("GET", "/v1/volumes/7/appliance",
             velx::testing::JsonReply(
                 200, {{"identity", {{"container", "velx-photos"}, {"iscsi_port", 3261}}}}));
    cp.Route("GET", "/v1/volumes/7/iscsi",
             velx::testing::JsonReply(200, {{"chap", false}, {"target", kIQN}}));
    const velx::testing::FakeDisk disk{3, "SER3", {{"E", 1 << 20, 10 * kGiB - (1 << 20)}}};
    {
      std::lock_guard lock(host->mu);
      host->disks = {disk};
      host->iscsiSessions = {kIQN};
      host->iscsiTargets[kIQN] = {disk, 100 * kGiB, "GPT"};
    }
    volumes->recordWinISCSI("photos", kDevice, kIQN, "SER3");
  }

  // The status answers in turn; the last one stays.
  void statuses(std::vector<base::Json> answers) {
    std::lock_guard lock(mu);
    script = std::move(answers);
    served = 0;
    cp.Route("GET", "/v1/volumes/7/status", [this](const velx::testing::RecordedRequest&) {
      std::lock_guard inner(mu);
      const base::Json& answer = script[std::min(served, script.size() - 1)];
      ++served;
      clock.Advance(step);
      if (onStatus) onStatus();
      return velx::testing::JsonReply(200, answer);
    });
  }
  std::size_t statusReads() {
    std::lock_guard lock(mu);
    return served;
  }

  // The method's answer: its result, or its error object.
  base::Json call(const std::string& method, const base::Json& params) {
    lineClient client(socketPath);
    base::Json reply = client.call(base::WriteJSON(
        base::Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", method}, {"params", params}}));
    return reply.contains("error") ? reply["error"] : reply["result"];
  }
  // The events published since the last look, each {event, result}.
  std::vector<base::Json> events() { return receivedEvents(subscriber->fd()); }
  // Their names, with the message for volumes.progress ("volumes.progress: growing ...").
  std::vector<std::string> eventLines() {
    std::vector<std::string> out;
    for (const base::Json& e : events()) {
      std::string line = e["event"];
      if (line == "volumes.progress") line += ": " + e["result"]["message"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  static constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  // The target and device of photos as an iSCSI disk.
  inline static const std::string kIQN = "iqn.2026-09.io.vellumix:photos";
  inline static const std::string kDevice = "\\\\.\\PhysicalDrive3";

  velx::testing::FakeRunner runner;
  velx::testing::FakeEngine fakeEngine{runner};
  std::shared_ptr<velx::testing::FakeWindowsHost> host =
      std::make_shared<velx::testing::FakeWindowsHost>(runner);
  velx::testing::FakeControlPlane cp;
  Volumes* volumes = nullptr;
  std::optional<portWaits> waits;
  std::optional<lineClient> subscriber;
  // How far the agent's clock moves with each status answer, and what else happens then.
  std::chrono::nanoseconds step = std::chrono::minutes(1);
  std::function<void()> onStatus;
  // Whether SetUp signs the agent in.
  bool signedIn = true;

 private:
  std::mutex mu;  // guards script and served
  std::vector<base::Json> script;
  std::size_t served = 0;
};

}  // namespace velx::agent::testing
