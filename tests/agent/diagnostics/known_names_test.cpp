#include "agent/diagnostics/known_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velx::agent {
namespace {

using base::Json;
using base::OrderedJson;

TEST(KnownNames, FromMountsRememberedMountsAndVolumes) {
  const Json mounts = {
      {{"name", "photos"}, {"source", "//127.0.0.1/velx-photos"}},
      {{"name", 42}, {"source", "/"}},      // a number in text form; "/" adds nothing
      {{"source", "host:/exports/"}},       // no name; a final "/" adds nothing
      {{"name", "backup"}, {"source", 7}},  // a source that is not a text
      "not an object",
  };
  const std::vector<wantedMount> wanted = {{3, "music"}};
  const Json volumes = {
      {{"name", "docs"}, {"key_volume", "docs-key"}, {"appliance", {{"container", "velx-docs"}}}},
      {{"name", "bare"}},
      17,
  };
  EXPECT_EQ(
      knownNamesFrom(mounts, wanted, volumes),
      (std::vector<std::string>{"photos", "velx-photos", "42", "", "backup", "", "music", "docs",
                                "docs-key", "velx-docs", "bare", "", "", "", "", ""}));
  // Not signed in, and sources that are not lists, add nothing.
  EXPECT_EQ(knownNamesFrom(Json::object(), {}, nullptr), std::vector<std::string>{});
}

TEST(DiagnosticsRedact, KnownAndGivenNamesAfterTheFixedPatterns) {
  struct Case {
    std::vector<std::string> known;
    Json params;
    std::string want;
  };
  const Case cases[] = {
      {{"photos"},
       {{"text", "token=abc photos, Photos; photos2024"}, {"names", {"taxes", 7, nullptr}}},
       "token=*** volume-1, volume-1; photos2024"},
      {{"photos"}, {{"text", "photos and taxes"}, {"names", {"taxes"}}}, "volume-1 and volume-2"},
      // names that is not a list still leaves the known names.
      {{"photos"}, {{"text", "photos"}, {"names", "photos2"}}, "volume-1"},
      {{}, {{"text", 1e6}}, "1e+06"},
      {{"photos"}, Json::object(), ""},
      {{}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(diagnosticsRedact(c.known, c.params), OrderedJson({{"text", c.want}}));
  }
}

}  // namespace
}  // namespace velx::agent
