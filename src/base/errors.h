// Failures are exceptions derived from Error. An Error's text is the user's whole sentence;
// it may keep the error that caused it, so callers can look for a typed cause anywhere in
// the chain (As) or for a fixed error by identity (Is).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velx::base {

// A fixed error that callers test by identity, such as "not logged in". Define one as a
// namespace-scope constant and throw it with Error(sentinel).
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : m_text(text) {}
  std::string_view text() const noexcept { return m_text; }

 private:
  std::string_view m_text;
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr);
  explicit Error(const Sentinel& sentinel);

  const std::exception_ptr& cause() const noexcept { return m_cause; }
  const Sentinel* sentinel() const noexcept { return m_sentinel; }
  // The whole text, also past a NUL that a text from outside may hold (what() ends there).
  const std::string& Text() const noexcept { return m_text; }

 private:
  std::string m_text;
  std::exception_ptr m_cause;
  const Sentinel* m_sentinel = nullptr;
};

// "context: cause", keeping the cause.
Error Wrap(std::string_view context, std::exception_ptr cause);
// The cause is kept as KeepCause (in detail below) keeps it.
Error Wrap(std::string_view context, const std::exception& cause);

// The text of an error held in an exception_ptr; "" for none, "unknown error" for non-exceptions.
std::string Message(const std::exception_ptr& e);
// The whole text of an error: Error::Text for ours, what() for others.
std::string Message(const std::exception& e);

namespace detail {
// e as a cause to keep: the exception being handled when e is that very object (inside a catch
// block; its dynamic type survives), else a copy of e when it is an Error, else an Error with
// its text.
std::exception_ptr KeepCause(const std::exception& e);

// Calls visit on e and then on each kept cause in turn until visit returns true.
bool WalkChain(const std::exception& e, bool (*visit)(const std::exception&, void*), void* data);
}  // namespace detail

// The first error of type T in e's cause chain (e itself included), or nullptr.
// The pointer lives as long as e.
template <class T>
const T* As(const std::exception& e) {
  const T* found = nullptr;
  detail::WalkChain(
      e,
      [](const std::exception& x, void* data) {
        auto* t = dynamic_cast<const T*>(&x);
        if (t) *static_cast<const T**>(data) = t;
        return t != nullptr;
      },
      &found);
  return found;
}

template <class T>
const T* As(const std::exception_ptr& e) {
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return As<T>(x);
  } catch (...) {
  }
  return nullptr;
}

// Whether the fixed error sentinel is e or one of its causes.
bool Is(const std::exception& e, const Sentinel& sentinel);
bool Is(const std::exception_ptr& e, const Sentinel& sentinel);

}  // namespace velx::base
