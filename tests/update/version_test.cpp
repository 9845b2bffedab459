// Versions, their order, and the install channel read from the program's path.
#include "update/version.h"

#include <string>

#include <gtest/gtest.h>

#include "edition/edition.h"
#include "update/install.h"

namespace velx::update {
namespace {

TEST(VersionTest, ParseVersion) {
  struct Case {
    std::string text;
    Version want;
    std::string error;
  };
  // One cli- and one v are taken off, and "not a version" quotes what is then left: vv1.2.3 is
  // reported as v1.2.3. The first hyphen after the numbers begins the pre-release, so beta-2 stays
  // whole, and the build part after + is dropped. 18446744073709551615 is the largest unsigned
  // 64-bit value and fits, one more is too large, and leading zeros do not count. The form is
  // checked before the size, so a huge number beside an x is "not a version".
  const Case cases[] = {
      {"v1.2.3-rc.1+build.7", {1, 2, 3, "rc.1"}, ""},
      {"cli-1.0.89", {1, 0, 89, ""}, ""},
      {"  cli-v01.002.3  ", {1, 2, 3, ""}, ""},
      {"1.2.3-beta-2", {1, 2, 3, "beta-2"}, ""},
      {"1.2", {}, "not a version: \"1.2\""},
      {"1.2.3.4", {}, "not a version: \"1.2.3.4\""},
      {"vv1.2.3", {}, "not a version: \"v1.2.3\""},
      {"1.x.3-rc", {}, "not a version: \"1.x.3\""},
      {"", {}, "not a version: \"\""},
      {"18446744073709551615.0.00000000000000000000001", {18446744073709551615u, 0, 1, ""}, ""},
      {"1.18446744073709551616.0-rc", {},
       "version \"1.18446744073709551616.0-rc\": 18446744073709551616 is too large a number"},
      {"99999999999999999999999.x.0", {}, "not a version: \"99999999999999999999999.x.0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Version v = ParseVersion(c.text);
      // Reached only when the text parsed, so a case that expects an error fails here; an
      // unexpected exception fails in the catch block against the empty error.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(v.Major, c.want.Major);
      EXPECT_EQ(v.Minor, c.want.Minor);
      EXPECT_EQ(v.Patch, c.want.Patch);
      EXPECT_EQ(v.Pre, c.want.Pre);
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(VersionTest, Newer) {
  struct Case {
    std::string current, candidate;
    bool newer;
  };
  // A current version that does not parse is older than a candidate that does, and a candidate
  // that does not parse is not newer. As text rc.10 sorts before rc.9, because '1' is less than
  // '9'.
  const Case cases[] = {
      {"1.0.89", "1.0.90", true},
      {"1.0.90", "1.0.89", false},
      {"1.0.90-rc.1", "1.0.90", true},
      {"1.0.90", "1.0.90-rc.1", false},
      {"1.0.90", "v1.0.90", false},
      {"unknown", "0.0.1", true},
      {"1.0.0", "soon", false},
      {"unknown", "soon", false},
      // Pre-release texts compare as plain text.
      {"1.0.0-rc.9", "1.0.0-rc.10", false},
      {"1.0.0-rc.10", "1.0.0-rc.9", true},
      {"1.9.9", "2.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.candidate);
    EXPECT_EQ(Newer(c.current, c.candidate), c.newer);
  }
}

TEST(ChannelTest, DetectChannelAndItsAdvice) {
  struct Case {
    std::string path, channel, update, uninstall;
  };
  // A Cellar folder means homebrew even under another package's name, and scoop is known with
  // either kind of slash. A standalone program has no advice. The app's address is built from the
  // edition's download base, so the expected text follows the edition.
  const Case cases[] = {
      {"/home/u/bin/velx", "standalone", "", ""},
      {"C:\\Users\\u\\SCOOP\\apps\\velx\\current\\velx.exe", "scoop", "scoop update velx",
       "scoop uninstall velx"},
      {"/home/u/scoop/apps/velx/current/velx", "scoop", "scoop update velx",
       "scoop uninstall velx"},
      {"/usr/local/Cellar/velx/1.0/bin/velx", "homebrew", "brew update && brew upgrade velx",
       "brew uninstall velx"},
      {"/opt/homebrew/Cellar/other/bin/velx", "homebrew", "brew update && brew upgrade velx",
       "brew uninstall velx"},
      // Only the scoop test ignores letter case.
      {"/usr/local/cellar/velx/1.0/bin/velx", "standalone", "", ""},
      {"/Applications/Vellumix.app/Contents/MacOS/velx", "Vellumix app",
       "install the latest Vellumix app (it carries this command): " +
           std::string(edition::HostedDownloadBase()) + "/desktop/macos/latest/Vellumix-arm64.pkg",
       "remove the Vellumix app (drag it to the Bin); the command goes with it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Channel ch = DetectChannel(c.path);
    EXPECT_EQ(ch.Name, c.channel);
    EXPECT_EQ(ch.UpdateAdvice(), c.update);
    EXPECT_EQ(ch.UninstallAdvice(), c.uninstall);
  }
}

}  // namespace
}  // namespace velx::update
