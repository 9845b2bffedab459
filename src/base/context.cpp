#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velx::base {

using SteadyClock = std::chrono::steady_clock;
using Reason = Context::State;

namespace detail {

// The state every copy of a Context shares.
struct ContextState : std::enable_shared_from_this<ContextState> {
  ~ContextState();

  // Done, or the deadline has passed: once past, a context counts as ended by its deadline
  // even before the deadline thread has marked it.
  Reason statusLocked(SteadyClock::time_point now) const {
    if (done) return reason;
    if (deadline && now >= *deadline) return Reason::DeadlineExceeded;
    return Reason::Active;
  }

  void finish(Reason why);
  CancelRegistration add(std::function<void(Reason)> fn);
  void remove(std::uint64_t id);

  // Set before the state is shared; never changed after.
  std::optional<SteadyClock::time_point> deadline;

  // Guards everything below. Never held while a callback runs or while another context's
  // lock or the deadline thread's lock is taken.
  std::mutex mu;
  // Wakes sleepers when the context ends and unregistering threads when a callback returns.
  std::condition_variable cv;
  bool done = false;
  Reason reason = Reason::Active;
  std::map<std::uint64_t, std::function<void(Reason)>> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t runningId = 0;  // the callback running now, 0 for none
  std::thread::id runningThread;
  CancelRegistration parentRegistration;  // ends this context with its parent
  std::optional<std::pair<SteadyClock::time_point, std::uint64_t>> timerKey;
};

}  // namespace detail

using detail::ContextState;

namespace {

// One thread for the process that ends contexts at their deadlines. It lives until the
// process exits (never destroyed, so nothing at exit waits for it).
class DeadlineThread {
 public:
  using Key = std::pair<SteadyClock::time_point, std::uint64_t>;

  static DeadlineThread& Get() {
    static DeadlineThread* instance = new DeadlineThread;
    return *instance;
  }

  Key add(SteadyClock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(m_mu);
    Key key{when, ++m_seq};
    bool earliest = m_entries.empty() || key < m_entries.begin()->first;
    m_entries.emplace(key, std::move(state));
    if (earliest) m_cv.notify_one();
    return key;
  }

  void remove(const Key& key) {
    std::weak_ptr<ContextState> entry;  // released after the lock
    std::lock_guard lock(m_mu);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return;
    entry = std::move(it->second);
    m_entries.erase(it);
  }

 private:
  DeadlineThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(m_mu);
    for (;;) {
      if (m_entries.empty()) {
        m_cv.wait(lock);
        continue;
      }
      auto now = SteadyClock::now();
      // A copy: the entry may go while this thread waits.
      const SteadyClock::time_point next = m_entries.begin()->first.first;
      if (now < next) {
        m_cv.wait_until(lock, next);
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> due;
      while (!m_entries.empty() && m_entries.begin()->first.first <= now) {
        due.push_back(std::move(m_entries.begin()->second));
        m_entries.erase(m_entries.begin());
      }
      lock.unlock();
      for (auto& weak : due) {
        // The last reference may go here, which removes the state's entry: not locked now.
        if (auto state = weak.lock()) state->finish(Reason::DeadlineExceeded);
      }
      due.clear();
      lock.lock();
    }
  }

  // Guards the entries; taken after no context's lock.
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::map<Key, std::weak_ptr<ContextState>> m_entries;
  std::uint64_t m_seq = 0;
};

std::exception_ptr errorFor(Reason r) {
  switch (r) {
    case Reason::Active:
      return nullptr;
    case Reason::Cancelled:
      return std::make_exception_ptr(Cancelled());
    case Reason::DeadlineExceeded:
      return std::make_exception_ptr(DeadlineExceeded());
  }
  return nullptr;
}

// A child of parent whose deadline is the earlier of the parent's and own.
std::shared_ptr<ContextState> makeChild(const std::shared_ptr<ContextState>& parent,
                                        std::optional<SteadyClock::time_point> own) {
  auto child = std::make_shared<ContextState>();
  child->deadline = own;
  if (parent && parent->deadline && (!own || *parent->deadline < *own)) {
    child->deadline = parent->deadline;
  }
  if (parent) {
    std::weak_ptr<ContextState> weak = child;
    CancelRegistration reg = parent->add([weak](Reason why) {
      if (auto c = weak.lock()) c->finish(why);
    });
    std::lock_guard lock(child->mu);
    child->parentRegistration = std::move(reg);
  }
  if (child->deadline) {
    if (SteadyClock::now() >= *child->deadline) {
      child->finish(Reason::DeadlineExceeded);
    } else {
      auto key = DeadlineThread::Get().add(*child->deadline, child);
      std::unique_lock lock(child->mu);
      if (!child->done) {
        child->timerKey = key;
        return child;
      }
      // The parent ended it meanwhile.
      lock.unlock();
      DeadlineThread::Get().remove(key);
    }
  }
  return child;
}

}  // namespace

namespace detail {

ContextState::~ContextState() {
  if (timerKey) DeadlineThread::Get().remove(*timerKey);
}

void ContextState::finish(Reason why) {
  std::unique_lock lock(mu);
  if (done) return;
  Reason status = statusLocked(SteadyClock::now());
  done = true;
  reason = status == Reason::Active ? why : status;
  cv.notify_all();
  runningThread = std::this_thread::get_id();
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    runningId = node.key();
    lock.unlock();
    try {
      node.mapped()(reason);
    } catch (...) {
      // A callback must not throw; the others still run.
    }
    node = {};  // the callback's captures go before the lock is taken again
    lock.lock();
    runningId = 0;
    cv.notify_all();
  }
  // Nothing can end this context any more: leave the parent and the deadline thread now.
  CancelRegistration fromParent = std::move(parentRegistration);
  auto key = std::exchange(timerKey, std::nullopt);
  lock.unlock();
  if (key) DeadlineThread::Get().remove(*key);
}

CancelRegistration ContextState::add(std::function<void(Reason)> fn) {
  std::unique_lock lock(mu);
  Reason status = statusLocked(SteadyClock::now());
  if (status != Reason::Active) {
    lock.unlock();
    fn(status);
    return {};
  }
  std::uint64_t id = nextId++;
  callbacks.emplace(id, std::move(fn));
  return CancelRegistration(weak_from_this(), id);
}

void ContextState::remove(std::uint64_t id) {
  std::function<void(Reason)> fn;  // destroyed after the lock
  std::unique_lock lock(mu);
  if (auto it = callbacks.find(id); it != callbacks.end()) {
    fn = std::move(it->second);
    callbacks.erase(it);
    return;
  }
  if (runningId == id && runningThread != std::this_thread::get_id()) {
    cv.wait(lock, [&] { return runningId != id; });
  }
}

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    m_state = std::move(other.m_state);
    m_id = std::exchange(other.m_id, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (m_id != 0) {
    if (auto state = m_state.lock()) state->remove(m_id);
  }
  m_state.reset();
  m_id = 0;
}

Context::State Context::Status() const {
  if (!m_state) return State::Active;
  std::lock_guard lock(m_state->mu);
  return m_state->statusLocked(SteadyClock::now());
}

bool Context::Done() const { return Status() != State::Active; }

std::exception_ptr Context::Err() const { return errorFor(Status()); }

void Context::Check() const {
  switch (Status()) {
    case State::Active:
      return;
    case State::Cancelled:
      throw Cancelled();
    case State::DeadlineExceeded:
      throw DeadlineExceeded();
  }
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  if (!m_state) return std::nullopt;
  return m_state->deadline;
}

SteadyClock::duration Context::Remaining() const {
  auto deadline = Deadline();
  if (!deadline) return SteadyClock::duration::max();
  auto now = SteadyClock::now();
  return now >= *deadline ? SteadyClock::duration::zero() : *deadline - now;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!m_state) return {};
  return m_state->add([fn = std::move(fn)](Reason) { fn(); });
}

void Canceller::operator()() const {
  if (m_state) m_state->finish(Reason::Cancelled);
}

CancelContext WithCancel(const Context& parent) {
  auto child = makeChild(parent.m_state, std::nullopt);
  return {Context(child), Canceller(child)};
}

CancelContext WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  auto child = makeChild(parent.m_state, deadline);
  return {Context(child), Canceller(child)};
}

CancelContext WithTimeout(const Context& parent, SteadyClock::duration timeout) {
  auto now = SteadyClock::now();
  auto deadline = timeout > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max()
                                                                 : now + timeout;
  return WithDeadline(parent, deadline);
}

bool SleepFor(const Context& ctx, SteadyClock::duration d) {
  auto now = SteadyClock::now();
  auto end = d > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + d;
  if (!ctx.m_state) {
    std::this_thread::sleep_until(end);
    return true;
  }
  ContextState& s = *ctx.m_state;
  std::unique_lock lock(s.mu);
  for (;;) {
    now = SteadyClock::now();
    if (s.statusLocked(now) != Reason::Active) return false;
    if (now >= end) return true;
    auto until = s.deadline && *s.deadline < end ? *s.deadline : end;
    s.cv.wait_until(lock, until);
  }
}

}  // namespace velx::base
