// Cancellation and deadlines, as Go's context: every blocking call takes a const Context&.
// A Context is a cheap handle on shared state; copies see the same cancellation. Derived
// contexts end when their parent ends, and their deadline is never later than the parent's.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "base/errors.h"

namespace velx::base {

inline constexpr Sentinel kContextCanceled("context canceled");
inline constexpr Sentinel kContextDeadlineExceeded("context deadline exceeded");

// Thrown by Check after a cancellation; Is(e, kContextCanceled) holds too.
class Cancelled : public Error {
 public:
  Cancelled() : Error(kContextCanceled) {}
};

// Thrown by Check once the deadline has passed; Is(e, kContextDeadlineExceeded) holds too.
class DeadlineExceeded : public Error {
 public:
  DeadlineExceeded() : Error(kContextDeadlineExceeded) {}
};

namespace detail {
struct ContextState;
}
struct CancelContext;

// Runs a callback when a context ends, until destroyed. The destructor unregisters it; when
// the callback is running on another thread at that moment, the destructor waits for it to
// finish, so the callback never outlives the registration.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class Context;
  friend struct detail::ContextState;
  CancelRegistration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
      : m_state(std::move(state)), m_id(id) {}
  void reset();

  std::weak_ptr<detail::ContextState> m_state;
  std::uint64_t m_id = 0;
};

class Context {
 public:
  enum class State { Active, Cancelled, DeadlineExceeded };

  // Never ends. A default-constructed Context is the same.
  Context() = default;
  static Context Background() { return Context(); }

  // Whether it has ended, by cancellation or because its deadline passed.
  bool Done() const;
  State Status() const;
  // nullptr while active, else Cancelled or DeadlineExceeded.
  std::exception_ptr Err() const;
  // Throws Cancelled or DeadlineExceeded once it has ended.
  void Check() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Time left until the deadline (zero once passed); duration::max() without a deadline.
  std::chrono::steady_clock::duration Remaining() const;

  // Runs fn once when the context ends (on the thread that cancels it, or the shared deadline
  // thread); at once, on this thread, when it has already ended. fn must not throw and should
  // be short. Keep the registration as long as fn may run.
  CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend class Canceller;
  friend CancelContext WithCancel(const Context& parent);
  friend CancelContext WithDeadline(const Context& parent,
                                    std::chrono::steady_clock::time_point deadline);
  friend bool SleepFor(const Context& ctx, std::chrono::steady_clock::duration d);
  explicit Context(std::shared_ptr<detail::ContextState> state) : m_state(std::move(state)) {}

  std::shared_ptr<detail::ContextState> m_state;  // null for Background
};

// Cancels its context (and so every context derived from it); later calls do nothing.
// Callbacks registered with OnCancel run on the calling thread before it returns.
class Canceller {
 public:
  Canceller() = default;
  void operator()() const;

 private:
  friend CancelContext WithCancel(const Context& parent);
  friend CancelContext WithDeadline(const Context& parent,
                                    std::chrono::steady_clock::time_point deadline);
  explicit Canceller(std::shared_ptr<detail::ContextState> state) : m_state(std::move(state)) {}

  std::shared_ptr<detail::ContextState> m_state;
};

// auto [ctx, cancel] = WithCancel(parent);
struct CancelContext {
  Context ctx;
  Canceller cancel;
};

CancelContext WithCancel(const Context& parent);
// Ends at deadline, or earlier with the parent.
CancelContext WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
CancelContext WithTimeout(const Context& parent, std::chrono::steady_clock::duration timeout);

// Waits for d; false when the context ends first (or had ended), true after the full wait.
bool SleepFor(const Context& ctx, std::chrono::steady_clock::duration d);

}  // namespace velx::base
