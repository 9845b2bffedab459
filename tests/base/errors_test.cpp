/*
 * Checks that errors keep their text, cause and identity while they are wrapped and rethrown. Wrap
 * and Errorf put a text in front and hold on to the inner error; As then searches the chain for a
 * type and Is for a sentinel. Several tests throw for real, because std::current_exception()
 * yields the handled error only while a handler runs.
 */
#include "base/errors.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/format.h"

namespace velx::base {
namespace {

// The code lets a test prove that the error found is the one thrown, not a copy cut down to Error.
class TypedError : public Error {
 public:
  explicit TypedError(int c) : Error("typed"), code(c) {}
  int code;
};

constexpr Sentinel kFixed("fixed failure");

// A text from outside may hold a NUL: the error keeps its whole text through wrapping and
// formatting, where what() would end at the NUL.
TEST(Errors, TextsKeepTheirWholeLength) {
  // The explicit length is needed: 7 characters, the NUL and 7 more make 15. Without it the string
  // would end after "refused".
  const std::string detail("refused\0 in use", 15);
  const Error inner(detail);
  EXPECT_EQ(inner.Text(), detail);
  EXPECT_EQ(Message(inner), detail);
  EXPECT_EQ(Wrap("POST /v1/stores", inner).Text(), "POST /v1/stores: " + detail);
  EXPECT_EQ(Errorf("store: %w", std::make_exception_ptr(inner)).Text(), "store: " + detail);
  EXPECT_EQ(Sprintf("%v", inner), detail);
  EXPECT_EQ(Message(std::runtime_error("plain")), "plain");
}

TEST(Errors, WrapKeepsTheCauseChain) {
  try {
    try {
      throw TypedError(7);
    } catch (...) {
      throw Wrap("reading the file", std::current_exception());
    }
  } catch (const std::exception& e) {
    try {
      throw Wrap("loading", std::current_exception());
    } catch (const Error& outer) {
      EXPECT_STREQ(outer.what(), "loading: reading the file: typed");
      // The search has to pass both wrapping errors to reach the typed one at the bottom.
      const TypedError* typed = As<TypedError>(outer);
      ASSERT_NE(typed, nullptr);
      EXPECT_EQ(typed->code, 7);
      EXPECT_EQ(As<std::out_of_range>(outer), nullptr);
    }
  }
}

TEST(Errors, WrapOfAnotherErrorInsideACatchKeepsThatError) {
  // A handler that wraps an error of its own, not the one it caught.
  try {
    throw std::out_of_range("the caught one");
  } catch (const std::exception&) {
    // Differs in type from the handled exception, so taking the current exception as the cause
    // would show in the checks below.
    const TypedError other(3);
    const Error wrapped = Wrap("checking", other);
    EXPECT_STREQ(wrapped.what(), "checking: typed");
    EXPECT_EQ(As<std::out_of_range>(wrapped), nullptr);
    EXPECT_EQ(Message(wrapped.cause()), "typed");
  }
  try {
    throw TypedError(9);
  } catch (const std::exception& caught) {
    // Here the argument is the handled exception. Its static type is only std::exception, yet the
    // full TypedError must survive as the cause.
    const Error wrapped = Wrap("checking", caught);
    const TypedError* typed = As<TypedError>(wrapped);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->code, 9);
  }
}

TEST(Errors, SentinelsMatchByIdentity) {
  // Has the same text as kFixed, so a comparison by text would wrongly match the two.
  constexpr Sentinel other("fixed failure");
  try {
    try {
      throw Error(kFixed);
    } catch (...) {
      throw Wrap("step", std::current_exception());
    }
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, kFixed));
    EXPECT_FALSE(Is(e, other));
    EXPECT_TRUE(Is(std::current_exception(), kFixed));
  }
  EXPECT_FALSE(Is(Error("fixed failure"), kFixed));
}

}  // namespace
}  // namespace velx::base
