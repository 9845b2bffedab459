/*
 * Turns failures into texts and chains them by cause. Wrap puts a context before the cause's text
 * and keeps the cause; WalkChain later follows the kept causes from the outermost error inwards,
 * and both Is and As run on that walk. An Error's text is complete once it is built, so reading it
 * needs no walk.
 */
#include "base/errors.h"

namespace velx::base {

Error::Error(const std::string& message, std::exception_ptr cause)
    : std::runtime_error(message), m_text(message), m_cause(std::move(cause)) {}

// Keeps the sentinel's address, which Is compares, so the sentinel must outlive this error and its
// copies.
Error::Error(const Sentinel& sentinel)
    : std::runtime_error(std::string(sentinel.text())),
      m_text(sentinel.text()),
      m_sentinel(&sentinel) {}

std::string Message(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Message(x);
  } catch (...) {
    return "unknown error";
  }
}

std::string Message(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->Text();
  return e.what();
}

Error Wrap(std::string_view context, std::exception_ptr cause) {
  std::string text(context);
  text += ": ";
  // Must read cause before the return below moves it away.
  text += Message(cause);
  return Error(text, std::move(cause));
}

Error Wrap(std::string_view context, const std::exception& cause) {
  return Wrap(context, detail::KeepCause(cause));
}

namespace detail {
std::exception_ptr KeepCause(const std::exception& e) {
  // Only the exception being handled can be kept by pointer, and only when e is that one: a
  // catch block may wrap another error than the one it caught.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& handled) {
      if (&handled == &e) return current;
    } catch (...) {
    }
  }
  // The copy is a plain Error: a FileError that ends up here keeps its text, but As<FileError> no
  // longer finds it in the chain.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return std::make_exception_ptr(*err);
  return std::make_exception_ptr(Error(Message(e)));
}

bool WalkChain(const std::exception& e, bool (*visit)(const std::exception&, void*), void* data) {
  if (visit(e, data)) return true;
  auto* err = dynamic_cast<const Error*>(&e);
  if (!err || !err->cause()) return false;
  try {
    std::rethrow_exception(err->cause());
  } catch (const std::exception& inner) {
    // Recursing inside the catch block keeps inner alive during the visit; a pointer found by As
    // stays valid because err still holds the cause.
    return WalkChain(inner, visit, data);
  } catch (...) {
  }
  return false;
}
}  // namespace detail

bool Is(const std::exception& e, const Sentinel& sentinel) {
  const Sentinel* want = &sentinel;
  return detail::WalkChain(
      e,
      [](const std::exception& x, void* data) {
        auto* err = dynamic_cast<const Error*>(&x);
        return err && err->sentinel() == *static_cast<const Sentinel**>(data);
      },
      &want);
}

bool Is(const std::exception_ptr& e, const Sentinel& sentinel) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Is(x, sentinel);
  } catch (...) {
  }
  return false;
}

}  // namespace velx::base
