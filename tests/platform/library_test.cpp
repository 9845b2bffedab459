// Functions of shared libraries loaded on their first call.
#include "platform/library.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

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

// The entry is in the environment while the library's initialisers run, and only then; one set
// already stays as it is.
TEST(LoadLibraryWith, AddsTheEntryForTheLoadAlone) {
  using Seen = const char* (*)();
  ASSERT_EQ(std::getenv("VELX_PROBE"), nullptr);
  char** const before = environ;

  LoadLibraryWith(VELX_ENV_PROBE_a, "VELX_PROBE", "1");
  EXPECT_STREQ(LibraryFunction<Seen>(VELX_ENV_PROBE_a, "velx_probe_seen")(), "1");
  EXPECT_EQ(std::getenv("VELX_PROBE"), nullptr);
  EXPECT_EQ(environ, before);

  EXPECT_THROW(LoadLibraryWith("libvelx-missing.so.1", "VELX_PROBE", "1"), base::Error);
  EXPECT_EQ(environ, before);
  EXPECT_EQ(std::getenv("VELX_PROBE"), nullptr);

  ::setenv("VELX_PROBE", "0", 1);
  LoadLibraryWith(VELX_ENV_PROBE_b, "VELX_PROBE", "1");
  EXPECT_STREQ(LibraryFunction<Seen>(VELX_ENV_PROBE_b, "velx_probe_seen")(), "0");
  EXPECT_STREQ(std::getenv("VELX_PROBE"), "0");
  ::unsetenv("VELX_PROBE");
}

}  // namespace
}  // namespace velx::platform
