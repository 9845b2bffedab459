/*
 * Builds and tears down the agent, installs and swaps the sign-in, and registers the local
 * methods. New constructs the agent and fills the method table before the caller can serve; Serve
 * then hands connections to a Server that is given the agent as its request handler. A sign-in
 * change builds a complete Session first and only then swaps the pointer under mu, so work that
 * took the old one from current() goes on with it.
 */
#include "agent/core/agent.h"

#include <algorithm>
#include <stdexcept>

#include "agent/diagnostics/diagnostics.h"
#include "agent/update/end_programs.h"
#include "agent/engine/engine.h"
#include "agent/engine/engine_reach.h"
#include "agent/volumes/volumes.h"
#include "api/client.h"
#include "base/format.h"
#include "paths/paths.h"
#include "platform/self.h"

namespace velx::agent {
namespace {

// A sign-in's own folder of offline answers: 16 hex digits from the SHA-256 of its address,
// tenant and e-mail, so two sign-ins never read each other's answers.
std::string offlineFolderName(const SavedToken& t) {
  // The zero bytes keep the field borders in the hash: without them tenant "ab" with e-mail "c"
  // and tenant "a" with e-mail "bc" would share a folder. The token is left out, so a renewed
  // sign-in keeps its folder.
  std::string key = t.api;
  key += '\0';
  key += t.tenant;
  key += '\0';
  key += t.email;
  return sha256sum(key).substr(0, 16);
}

}  // namespace

// Members are built in the order the class declares them, after Host. Host is therefore handed
// m_engine and m_volumes before either exists and may only bind to them. The reporter's lambda
// likewise names failures and calls, which are built after it, so it must not run during
// construction.
Agent::Agent(std::shared_ptr<TokenStore> s, Logger l, Options o, Environment env)
    : Host(std::move(o), env.settings, *env.clock, std::move(env.run), std::move(l),
           env.drives ? std::move(env.drives) : platform::SystemDrives(), m_engine, m_volumes),
      store(std::move(s)),
      m_engine(env.engine ? std::move(env.engine) : NewEngine(*this)),
      m_volumes(env.volumes ? std::move(env.volumes) : NewVolumes(*this)),
      background(env.background ? std::move(env.background) : NewBackground(*this)),
      ender(env.ender ? std::move(env.ender)
                      : std::make_shared<SystemProgramEnder>(platform::SelfDir(),
                                                             env.settings.endProgramWait)),
      reports(env.reports ? std::move(env.reports)
                          : NewReporter(*this, counts,
                                        [this] { return snapshotRings(failures, calls, log); })),
      ops(env.ops ? std::move(env.ops) : std::make_shared<busyOps>()),
      failures(clock),
      calls(clock),
      closeLog(env.closeLog ? *env.closeLog : Logger("", {StderrSink()}, clock)) {}

Agent::~Agent() {
  // The request tasks may start reports, and the report tasks use everything the agent holds.
  m_server.reset();
  engine->Wait();
  reports->Wait(std::chrono::milliseconds::max());
}

std::unique_ptr<Agent> New(std::shared_ptr<TokenStore> store, Logger log, Options options,
                           Environment env) {
  auto a =
      std::make_unique<Agent>(std::move(store), std::move(log), std::move(options), std::move(env));
  addLocalMethods(*a);
  return a;
}

void Agent::Restore() {
  SavedToken t = store->Load();
  if (t.token.empty()) return;
  setSession(t);
}

std::shared_ptr<const Session> Agent::makeSession(const SavedToken& t) const {
  std::shared_ptr<api::Client> client = newClientCA(t.api, t.token, t.ca_cert, options);
  // Set before the client is shared through the Session, so no request can use it without its
  // folder.
  client->OfflineDir = (paths::DataDir() / "offline" / offlineFolderName(t)).string();
  auto s = std::make_shared<Session>();
  s->Token = t.token;
  s->TokenID = t.token_id;
  s->Email = t.email;
  s->Tenant = t.tenant;
  s->IsAdmin = t.is_admin;
  s->APIBase = t.api;
  s->Expires = t.expires_at;
  s->CACert = t.ca_cert;
  s->Client = std::move(client);
  return s;
}

void Agent::setSession(const SavedToken& t) {
  // Built outside the lock, since making the client can throw; a throw here leaves the current
  // session in place.
  std::shared_ptr<const Session> s = makeSession(t);
  std::lock_guard lock(mu);
  session = std::move(s);
}

bool Agent::replaceSession(const SavedToken& t, const std::shared_ptr<const Session>& expected) {
  std::shared_ptr<const Session> s = makeSession(t);
  std::lock_guard lock(mu);
  // Compares the pointers, not the contents: a new sign-in to the same account also counts as a
  // change, and the Session made here is then dropped.
  if (session != expected) return false;
  session = std::move(s);
  return true;
}

std::shared_ptr<const Session> Agent::current() const {
  std::lock_guard lock(mu);
  return session;
}

void Agent::autoReport(const base::Context& ctx, std::string_view where,
                       const std::exception_ptr& err, std::string_view trace) {
  reports->autoReport(ctx, where, err, trace);
}

std::optional<reachState> Agent::unreachable() const {
  std::lock_guard lock(mu);
  return unreach;
}

std::vector<std::string> Agent::busyWith(const base::Context& ctx) {
  std::vector<std::string> what = ops->names();
  // Without a running engine the appliances are not queried, and the busy methods are the whole
  // answer.
  if (!engineRunning(*engine, ctx)) return what;
  for (const std::string& container : appliancesOf(*engine, ctx).mine) {
    std::string step;
    try {
      step = volumes->resizeNow(ctx, container);
    } catch (const std::exception&) {
      // An appliance that cannot be asked counts as not resizing, and the others are still asked.
      continue;
    }
    if (!step.empty()) what.push_back(base::Sprintf("a resize of %s (%s)", container, step));
  }
  return what;
}

void Agent::Serve(const base::Context& stop, const std::filesystem::path& path) {
  Serve(stop, Server::Listen(path));
}

void Agent::Serve(const base::Context& stop, Listener listener) {
  // Kept as a member after serving ends, so that the destructor can end its tasks before anything
  // they use; a further Serve replaces it.
  m_server = std::make_unique<Server>(*this, log, settings.writeTimeout);
  m_server->Serve(stop, std::move(listener));
}

void Agent::addLocal(std::string name, LocalHandler handler) {
  // emplace keeps the first registration. The name may already be moved from when it fails, so the
  // message takes the key from the table.
  auto [it, added] = locals.emplace(std::move(name), localMethod{std::move(handler), {}});
  if (!added) throw std::logic_error("local method registered twice: " + it->first);
}

void Agent::addFixedLocal(std::string name, const base::OrderedJson& answer) {
  // The text the reply writer would make of the value on each call.
  std::string text = answer.is_null() ? std::string() : base::WriteJSON(answer);
  // For null the text is empty but the optional is still set, so callLocal takes the fixed answer
  // and never calls the null handler.
  auto [it, added] = locals.emplace(std::move(name), localMethod{nullptr, std::move(text)});
  if (!added) throw std::logic_error("local method registered twice: " + it->first);
}

std::vector<std::string> Agent::localNames() const {
  std::vector<std::string> names;
  // The map is ordered by key, so the names come out sorted.
  for (const auto& [name, local] : locals) names.push_back(name);
  return names;
}

}  // namespace velx::agent
