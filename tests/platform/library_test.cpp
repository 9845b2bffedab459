// Functions of shared libraries loaded on their first call.
#include "platform/library.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace velx::platform {
namespace {

TEST(LibraryFunction, LoadsTheLibraryAndFindsTheFunction) {
  auto cosine = LibraryFunction<double (*)(double)>("libm.so.6", "cos");
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.5), std::cos(0.5));
  // Asked again, the same function of the one loaded library.
  EXPECT_EQ(LibraryFunction<double (*)(double)>("libm.so.6", "cos"), cosine);
}

TEST(LibraryFunction, AMissingLibraryOrFunctionIsOneSentence) {
  struct Case {
    const char* library;
    const char* symbol;
    std::string reason;  // the loader's, after "cannot load <library>: "
  };
  const Case cases[] = {
      {"libvelx-missing.so.1", "f", "cannot open shared object file"},
      {"libm.so.6", "velx_missing_function", "undefined symbol: velx_missing_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    try {
      LibraryFunction(c.library, c.symbol);
      FAIL() << "no error";
    } catch (const base::Error& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("cannot load " + std::string(c.library) + ": ")) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace velx::platform
