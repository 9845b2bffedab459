// The resident agent: one per user session. It holds the sign-in, answers the local socket's
// requests (its own local methods first, then the pass-through rows to the control plane),
// keeps the record that the control plane is unreachable, and sends events to the connections
// that subscribed.
//
// Lock order: signinMu, then mu, then a connection's write lock (the innermost lock of the
// agent). signinMu is held for the whole of a sign-in change (enrolment, sign-out, renewal,
// account close) and is never taken under mu, nor under the engine lifecycle lock. mu is held
// only for short reads and swaps; no call, write or wait happens under it. The lock of the busy
// counts is held alone and briefly, never with another; the engine's own state (its network
// watch, watchdog schedule and idle clock) is the engine's, under its own locks.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/diagnostics/diagnostics_records.h"
#include "agent/engine/engine_services.h"
#include "agent/host.h"
#include "agent/seams.h"
#include "agent/server/logger.h"
#include "agent/server/options.h"
#include "agent/server/rpc.h"
#include "agent/server/server.h"
#include "agent/server/session.h"
#include "agent/server/settings.h"
#include "agent/server/tokens.h"
#include "agent/volumes/volumes_services.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/drives.h"
#include "platform/process.h"

namespace velx::agent {

// A local method: the agent's stop context (a request has none of its own, so a client that
// goes away does not cancel it) and the request's params object; answers a JSON-able result
// (null: a reply with neither result nor error) or throws.
using LocalHandler =
    std::function<base::OrderedJson(const base::Context& ctx, const base::Json& params)>;

// A method of the local table: a handler, or an answer that never changes, written as JSON text
// once when it is registered (empty for null), so that no value is made, written or freed per
// request.
struct localMethod {
  LocalHandler handler;
  std::optional<std::string> answer;
};

// The control plane of the sign-in could not be reached.
struct reachState {
  std::string API;        // its address
  base::TimePoint Since;  // the first failure
  std::string Cause;      // the text of the latest failure
};

// What the agent is handed besides its options, so that tests replace every wait, every program
// run and the time. Seams left empty get the agent's own services.
struct Environment {
  Settings settings;
  const base::Clock* clock = &base::SystemClock();
  ProcessRunner run = platform::RunProcess;
  std::shared_ptr<EngineServices> engine;
  std::shared_ptr<BackgroundLoops> background;
  std::shared_ptr<ProgramEnder> ender;
  std::shared_ptr<Reporter> reports;
  std::shared_ptr<BusyOps> ops;
  std::shared_ptr<VolumesServices> volumes;
  // This computer's drive letters and mappings; the system's when empty.
  std::shared_ptr<platform::Drives> drives;
  // Where account close and its clean-up write their lines; empty: standard error, with no
  // prefix and not into the ring.
  std::optional<Logger> closeLog;
};

class Agent final : public RequestHandler, public Host {
 public:
  // Use New.
  Agent(std::shared_ptr<TokenStore> store, Logger log, Options options, Environment env);
  // Waits for the server's tasks to end.
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Loads the saved sign-in and installs it. Nothing saved leaves the agent signed out; a load
  // failure or one of setSession is thrown.
  void Restore();
  // Makes the sign-in's control-plane client (its failure is thrown and nothing changes), gives
  // it its own folder of offline answers, then installs a new Session in place of the old one.
  void setSession(const SavedToken& t);
  // The signed-in Session, or null. A caller keeps using the one it took: a later sign-in or
  // sign-out replaces the agent's pointer, never the record.
  std::shared_ptr<const Session> current() const override;
  // A copy of the unreachable record, if there is one.
  std::optional<reachState> unreachable() const;

  // Serves the socket at path, or the listener, until stop ends; see Server::Serve.
  void Serve(const base::Context& stop, const std::filesystem::path& path);
  void Serve(const base::Context& stop, Listener listener);

  // Answers one request: -32600 without "2.0" and a method; a local method; a pass-through row
  // under the sign-in; else -32601. Records every call in the call ring. Never throws.
  Response Handle(const base::Context& stop, const std::shared_ptr<subscriber>& sub,
                  Request req) override;
  void Disconnected(const std::shared_ptr<subscriber>& sub) override { unsubscribe(sub); }

  // Runs a local method and puts its answer into r (a fixed answer's text into r.resultText, a
  // handler's result into r.result): counted as busy while it runs; a success clears the
  // method's run of transport failures; a failure goes to the failure ring (but for
  // diagnostics.send and diagnostics.save) and is considered for an automatic report. A fault of
  // the handler (an exception that is not a base::Error) becomes "internal error in <method>:
  // <fault>", is logged with a backtrace and reported.
  void callLocal(const base::Context& ctx, const std::string& method, const localMethod& local,
                 const base::Json& params, Response& r);

  // After a pass-through call (outcome null for a success): a connect failure makes or updates
  // the unreachable record, a time-out or a front-door answer leaves it, anything else removes
  // it. auth.changed goes out when the record came or went.
  void noteReach(const Session& s, const std::exception_ptr& outcome);

  // Sends the event to every subscriber in turn, each write bounded by the write time limit. A
  // failed write only closes that connection.
  void Publish(std::string_view event, const base::OrderedJson& payload) override;
  // Publishes mount.changed with this computer's mounts as they are now.
  void PublishMounts() override;
  // Hands the failure to the reporter.
  void autoReport(const base::Context& ctx, std::string_view where, const std::exception_ptr& err,
                  std::string_view trace) override;
  // The connection gets events until its reader ends; a second subscribe, or one of a closed
  // connection, changes nothing.
  void subscribe(std::shared_ptr<subscriber> sub);
  void unsubscribe(const std::shared_ptr<subscriber>& sub);
  // How many connections are subscribed now.
  std::size_t subscriberCount() const;

  // Registers a local method; a name registered twice is a programming error and throws.
  void addLocal(std::string name, LocalHandler handler);
  // Registers a local method that answers the same on every call.
  void addFixedLocal(std::string name, const base::OrderedJson& answer);
  // The names of the local methods.
  std::vector<std::string> localNames() const;

  // The sign-in state, the auth.status result and auth.changed's payload. Never fails.
  base::OrderedJson authStatus() const;

  // Sign-in changes. Each holds signinMu for its whole run and works with the Session it took
  // after taking it, so they happen one after the other and none undoes another.
  //
  // auth.enroll: exchanges params' code (or enrol link) for the desktop and command-line tokens,
  // pinning the control plane's authority when a fingerprint is given; signs out an earlier
  // sign-in first; saves and installs the new one, writes the command line's profile and
  // publishes auth.changed. Bad parameters are refused before anything is sent or written.
  base::OrderedJson enroll(const base::Context& ctx, const base::Json& params);
  // auth.signout: revokes the command line's token of the same account and the desktop token,
  // forgets both, the offline answers and the Session, and publishes auth.changed. A refusal of
  // the revocation other than 401, or a token store that cannot be cleared, is thrown and the
  // agent stays signed in.
  base::OrderedJson signout(const base::Context& ctx);
  // Renews the desktop token when it expires within a week (or has expired), installs the new
  // one while the Session it started from is still current, then revokes the old one. Never
  // throws: every outcome is logged. For the background task.
  void renewIfDue(const base::Context& ctx);
  // account.close: the local clean-up, then POST /v1/account/close with params unchanged, then
  // a sign-out whose failure is only logged. Answers the control plane's answer.
  base::OrderedJson accountClose(const base::Context& ctx, const base::Json& params);

  // The error of an enrolment whose control plane at address signs with an authority nothing
  // here trusts: -32004 describing the authority it offers, or -32002 when that cannot be
  // fetched either.
  RPCError untrustedCA(const base::Context& ctx, const std::string& address,
                       const std::exception& failure) const;
  // Before an account is closed: forgets and detaches the mounts of the account's volumes and
  // removes its appliances (their state volumes stay). Each failure is logged and the clean-up
  // goes on; a failure to list the volumes ends it.
  void closeLocalCleanup(const base::Context& ctx, const Session& s);
  // What is busy now: the busy methods running (sorted), then "a resize of <container> (<step>)"
  // for each of this edition's running appliances that resizes. Empty when nothing is; never
  // fails.
  std::vector<std::string> busyWith(const base::Context& ctx) override;

  // "desktop:" and the host name up to its first dot (nothing after the colon when the host
  // name cannot be read): the label of the desktop tokens this computer asks for.
  static std::string tokenLabel();

  const std::shared_ptr<TokenStore> store;

 private:
  // What Host::engine and Host::volumes refer to: the engine is made first, then the volumes.
  const std::shared_ptr<EngineServices> m_engine;
  const std::shared_ptr<VolumesServices> m_volumes;

 public:
  const std::shared_ptr<BackgroundLoops> background;
  const std::shared_ptr<ProgramEnder> ender;
  const std::shared_ptr<Reporter> reports;
  const std::shared_ptr<BusyOps> ops;
  // The diagnostics records of this process (the log's lines are the logger's ring).
  failureRing failures;
  callRing calls;
  consecutive counts;

 private:
  // Turns a handler fault into the call's error, after logging and reporting it.
  base::Error recoverReport(const base::Context& ctx, const std::string& method);

  // A Session for t with its client and offline folder; the client's failure is thrown.
  std::shared_ptr<const Session> makeSession(const SavedToken& t) const;
  // Installs a Session for t in place of expected; false, and nothing changes, when the current
  // one is no longer expected.
  bool replaceSession(const SavedToken& t, const std::shared_ptr<const Session>& expected);
  // signout with signinMu held.
  base::OrderedJson signoutLocked(const base::Context& ctx);
  // Clears the command line's profiles of the sign-in s, revoking their tokens where whoami
  // names s's account; any failure leaves them and is ignored.
  void clearCLIProfiles(const Session& s);

  // Serialises the sign-in changes; see the lock order above.
  std::mutex signinMu;
  const Logger closeLog;

  // The agent's own lock: guards unreach, session and subs.
  mutable std::mutex mu;
  std::optional<reachState> unreach;
  std::shared_ptr<const Session> session;
  std::vector<std::shared_ptr<subscriber>> subs;

  // Filled by New, never changed afterwards: read without a lock.
  std::map<std::string, localMethod, std::less<>> locals;

  // Last, so it goes first: its tasks use everything above.
  std::unique_ptr<Server> m_server;
};

// A new agent: the agent's own services for the seams left empty, and the local method table
// filled. It starts nothing.
std::unique_ptr<Agent> New(std::shared_ptr<TokenStore> store, Logger log, Options options,
                           Environment env = {});

// Registers the local method table.
void addLocalMethods(Agent& a);

// The background task of a (background.cpp): ticks that keep the computer's side in order
// while the agent serves. Background renews the sign-in when it is due, runs the start task
// (forget dead drives, start the engine, remount the drives, check the appliances' images) on
// a task of its own, and then, until ctx ends, on the main tick the port forwards, the sweep of
// moved appliances, the idle engine's stop and, for the subscribers of a signed-in agent,
// volumes.changed, vm.changed and mount.changed; on the network tick the network watch; on the
// renewal tick the renewal again. A tick that falls due while work runs is delivered once
// afterwards; missed ticks are not made up. It returns once ctx has ended and the start task
// has returned.
std::shared_ptr<BackgroundLoops> NewBackground(Agent& a);

}  // namespace velx::agent
