#include "base/shell.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace velx::base {
namespace {

// What sh makes of the quoted word: exactly one argument, byte for byte the text.
std::string throughSh(const std::string& word) {
  const std::string script = "printf '%s' " + word;
  FILE* sh = ::popen(script.c_str(), "r");
  if (sh == nullptr) return "<no shell>";
  std::string out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sh)) > 0;) out.append(buf, n);
  ::pclose(sh);
  return out;
}

TEST(ShellQuote, PlainWordsStayAndTheRestIsOneQuotedWord) {
  struct Row {
    std::string text, want;
  };
  const Row rows[] = {
      {"hub-a.example.com", "hub-a.example.com"},
      {"ann@example.com:22,x/y_z+%=", "ann@example.com:22,x/y_z+%="},
      {"", "''"},
      {"b; touch PWNED", "'b; touch PWNED'"},
      {"x$(id)", "'x$(id)'"},
      {"it's", "'it'\\''s'"},
      {"~root", "'~root'"},
      {"*", "'*'"},
      {"Åsa", "'Åsa'"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(ShellQuote(r.text), r.want);
    // printf '%s' prints the first argument only, so a split word would lose its rest.
    if (!r.text.empty()) {
      EXPECT_EQ(throughSh(ShellQuote(r.text)), r.text);
    }
  }
}

}  // namespace
}  // namespace velx::base
