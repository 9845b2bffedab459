#include "base/errors.h"

#include <gtest/gtest.h>

namespace velx::base {
namespace {

class TypedError : public Error {
 public:
  explicit TypedError(int c) : Error("typed"), code(c) {}
  int code;
};

constexpr Sentinel kFixed("fixed failure");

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
      const TypedError* typed = As<TypedError>(outer);
      ASSERT_NE(typed, nullptr);
      EXPECT_EQ(typed->code, 7);
      EXPECT_EQ(As<std::out_of_range>(outer), nullptr);
    }
  }
}

TEST(Errors, SentinelsMatchByIdentity) {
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
