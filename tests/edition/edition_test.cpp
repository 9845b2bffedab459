/*
 * Checks the names, folders, texts and host rules that differ between the hosted and the
 * self-hosted edition. The binary is built for one edition, named by VELX_TEST_EDITION, so a run
 * covers that one and the other needs its own build. Where results differ, a table row carries
 * both expected values and want picks the one that applies. The tests for command words and
 * enrolment links have a single expected value, because those rules are the same in both editions.
 */
#include "edition/edition.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velx::edition {
namespace {

// Settled at compile time. Any value other than "selfhosted" counts as hosted here; the first test
// compares the macro itself with what the library reports.
constexpr bool kSelfHostedBuild = std::string_view(VELX_TEST_EDITION) == "selfhosted";

// The value a case expects in the edition this binary is built for.
std::string_view want(std::string_view hosted, std::string_view selfHosted) {
  // Returns a view of one of its arguments, so the chosen text must outlive the comparison. The
  // tables and literals passed here do.
  return kSelfHostedBuild ? selfHosted : hosted;
}

// Ties the macro to the library under test: if the two were built for different editions, the
// expectations chosen by want would be the wrong ones.
TEST(Edition, IsTheOneThisBinaryWasBuiltFor) {
  EXPECT_EQ(Edition(), VELX_TEST_EDITION);
  EXPECT_EQ(SelfHosted(), kSelfHostedBuild);
}

TEST(Edition, Names) {
  struct Case {
    std::string_view name;
    std::string got;
    std::string_view hosted, selfHosted;
  };
  const Case cases[] = {
      {"Label", std::string(Label()), "", "Self-Hosted"},
      {"ProductName", std::string(ProductName()), "Vellumix", "Vellumix Self-Hosted"},
      {"OtherProductName", std::string(OtherProductName()), "Vellumix Self-Hosted", "Vellumix"},
      {"CommandName", std::string(CommandName()), "velx", "velx-sh"},
      {"ExeName", ExeName(), "velx", "velx-sh"},
      {"ConfigDirName", std::string(ConfigDirName()), ".velx", ".velx-selfhosted"},
      {"KeyringService", std::string(KeyringService()), "io.vellumix.Token",
       "io.vellumix.selfhosted.Token"},
      {"ProfileKeyringService", std::string(ProfileKeyringService()), "io.vellumix.Profile",
       "io.vellumix.selfhosted.Profile"},
      {"LinkScheme", std::string(LinkScheme()), "vellumix", "vellumix-selfhosted"},
      {"WindowsRootName", std::string(WindowsRootName()), "Velx", "Velx-SelfHosted"},
      {"AgentSocketDir", std::string(AgentSocketDir()), "vellumix", "vellumix-selfhosted"},
      {"SingleInstanceName", std::string(SingleInstanceName()), "Local\\io.vellumix.desktop",
       "Local\\io.vellumix.selfhosted.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, want(c.hosted, c.selfHosted));
  }
}

TEST(Edition, KeyFoldersLieInTheHomeFolder) {
  velx::testing::ScopedEnv env;
  // The folders are derived from HOME, so a fixed value makes the results exact whoever runs the
  // test.
  env.Set("HOME", "/home/ann");
  EXPECT_EQ(KeyDir(), want("/home/ann/.velx", "/home/ann/.velx-selfhosted"));
  // The self-hosted edition's legacy folder is the one the hosted edition uses now. The hosted
  // edition has none, shown by an empty path.
  EXPECT_EQ(LegacyKeyDir(), want("", "/home/ann/.velx"));
}

TEST(Edition, CommandText) {
  struct Case {
    std::string_view text, selfHosted;
  };
  // A bare velx changes when it stands as a word. A letter, digit, '-', '=', '_' or backslash
  // beside it, a slash or dot before it, or a non-ASCII byte on either side keeps it. After
  // `limactl shell` the rest of that line stays too: in "limactl shell velx, then velx stop"
  // neither word changes, but the one after the newline does.
  const Case cases[] = {
      {"", ""},
      {"nothing to rewrite here", "nothing to rewrite here"},
      {"run `velx auth login` first", "run `velx-sh auth login` first"},
      {"velx-agent and velx.exe and /usr/bin/velx and VELX_API_TIMEOUT",
       "velx-agent and velx.exe and /usr/bin/velx and VELX_API_TIMEOUT"},
      {"see ~/.velx/velx-7.key", "see ~/.velx-selfhosted/velx-7.key"},
      {"~/.velx", "~/.velx-selfhosted"},
      {"in ~/.velx. Then", "in ~/.velx-selfhosted. Then"},
      {"~/.velx-selfhosted/x and ~/.velxs", "~/.velx-selfhosted/x and ~/.velxs"},
      {"Then run velx.", "Then run velx-sh."},
      {"velx.\nvelx", "velx-sh.\nvelx-sh"},
      {"velx, velx; (velx) \"velx\" velx:", "velx-sh, velx-sh; (velx-sh) \"velx-sh\" velx-sh:"},
      {"velx=1 velx\\x velx_y velx9 xvelx", "velx=1 velx\\x velx_y velx9 xvelx"},
      {"~velx @velx =velx \\velx $velx .velx", "~velx @velx =velx \\velx $velx .velx"},
      {"\xc3\xa9velx velx\xc3\xa9", "\xc3\xa9velx velx\xc3\xa9"},
      {"run limactl shell velx, then velx stop\nvelx start",
       "run limactl shell velx, then velx stop\nvelx-sh start"},
      {"login at https://api.vellumix.example/v1 with velx",
       "login at https://velx.your-company.example/v1 with velx-sh"},
      {"open vellumix://enroll?code=1", "open vellumix-selfhosted://enroll?code=1"},
      {"vellumix-selfhosted://x stays", "vellumix-selfhosted://x stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The hosted edition must return the text unchanged, so the input itself is its expected
    // value.
    EXPECT_EQ(CommandText(c.text), want(c.text, c.selfHosted));
  }
}

TEST(Edition, IsCommandWord) {
  struct Case {
    std::string_view text;
    std::size_t pos;
    bool want;
  };
  // The position must be the word's first letter: in "run velx now" 4 matches, 3 is the space, and
  // 100 lies past the end and gives false. A dot ends the word unless a name goes on after it, so
  // "velx." and "velx./" match but "velx.exe" does not.
  const Case cases[] = {
      {"velx", 0, true},
      {"run velx now", 4, true},
      {"run velx now", 3, false},
      {"run velx now", 100, false},
      {"velx-agent", 0, false},
      {"a/velx", 2, false},
      {"velx.", 0, true},
      {"velx.exe", 0, false},
      {"velx./", 0, true},
      {"limactl shell velx", 14, false},
      {"limactl shell\nvelx", 14, true},
      {"vel", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " @" << c.pos);
    EXPECT_EQ(IsCommandWord(c.text, c.pos), c.want);
  }
}

TEST(Edition, EnrolLinkOfEitherSchemeInAnyCase) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // Case and surrounding white space are ignored, but the "://" after the scheme is required. Both
  // builds recognise both schemes.
  const Case cases[] = {
      {"vellumix://enroll?c=1", true},
      {"  VELLUMIX://ENROLL \n", true},
      {"Vellumix-SelfHosted://enroll", true},
      {"vellumix:enroll", false},
      {"vellumix:/enroll", false},
      {"https://vellumix.example", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EnrolLink(c.text), c.want);
  }
}

TEST(Edition, RefusesHost) {
  struct Case {
    std::string_view host;
    bool selfHostedRefuses;
  };
  // Case, a port and a final dot do not matter. A match must begin at a label:
  // api.vellumix.example is refused, notvellumix.example is not. Bracketed IPv6 addresses must
  // survive the port handling.
  const Case cases[] = {
      {"vellumix.example", true},
      {"VELLUMIX.Example.", true},
      {"API.vellumix.example:8443", true},
      {"api.vellumix.example.:443", true},
      {"notvellumix.example", false},
      {"vellumix.example.org", false},
      {"velx.your-company.example", false},
      {"[::1]:443", false},
      {"[fe80::1]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // A hosted build refuses none of these hosts, whatever the row says.
    EXPECT_EQ(RefusesHost(c.host), kSelfHostedBuild && c.selfHostedRefuses);
  }
}

TEST(Edition, Mismatch) {
  const std::string toHosted =
      "this is the self-hosted velx; that control plane is the hosted service "
      "(vellumix.example). Install the velx from vellumix.example for it";
  const std::string toSelfHosted =
      "that control plane is a self-hosted Velx; this velx is built for the hosted service. "
      "Install velx-sh, the self-hosted command, from your control plane's download page";
  struct Case {
    std::string_view reported;
    std::string hosted, selfHosted;
  };
  // An empty result means that the editions fit. A control plane that reports nothing counts as
  // hosted, case and outer white space are ignored, and an unknown edition such as "enterprise"
  // fits neither build.
  const Case cases[] = {
      {"", "", toHosted},
      {" Hosted\t", "", toHosted},
      {"selfhosted", toSelfHosted, ""},
      {" SelfHosted ", toSelfHosted, ""},
      {"enterprise", toSelfHosted, toHosted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    EXPECT_EQ(Mismatch(c.reported), want(c.hosted, c.selfHosted));
  }
}

}  // namespace
}  // namespace velx::edition
