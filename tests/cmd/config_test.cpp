/*
 * Runs the config commands end to end in a temporary home and checks exit code, both output
 * streams and what was stored. Tests share one path: a command goes through the fixture's runner,
 * then the configuration is loaded afresh or the file's raw text is read. Tokens are looked up
 * separately in a file credential store, since they must not appear in the configuration file.
 * Most steps build on what earlier commands in the same test saved, so their order matters.
 */
#include "cmd/config.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/app.h"
#include "cmd/harness.h"
#include "cmd/root.h"
#include "config/config.h"
#include "edition/edition.h"
#include "platform/credential_store.h"
#include "support/temp_dir.h"

namespace velx::cmd {
namespace {

namespace fs = std::filesystem;

TEST(MaskTokenTest, ShowsAtMostTheEndsOfLongTokens) {
  struct Case {
    std::string token;
    std::string want;
  };
  // The limit lies between 10 and 11 characters: with 11, the first six and the last four are
  // shown and a single one is hidden, while 10 or fewer give only stars, so the length of a short
  // token is not revealed either. Ten é are 20 bytes and still count as 10.
  const Case cases[] = {
      {"", "(none)"},
      {"a", "****"},
      {"abc", "****"},
      {"abcdefghij", "****"},
      {"abcdefghijk", "abcdef…hijk"},
      {"vx_0123456789abcdefXYZW", "vx_012…XYZW"},
      // Characters, not bytes: a cut never splits one.
      {"ééééééééééé", "éééééé…éééé"},
      {"éééééééééé", "****"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(maskToken(c.token), c.want);
  }
}

using velx::testing::Outcome;

// Adds shortcuts for running commands and for looking at the two places they write to: the
// configuration file and the credential store.
class ConfigCmdTest : public velx::testing::CommandTest {
 protected:
  Outcome velx(const std::vector<std::string>& args) { return Run(args); }

  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    // The checks here are EXPECT, not ASSERT, because ASSERT cannot be used in a function that
    // returns a value. Standard error must be empty too, so a mere warning fails the calling test.
    Outcome o = velx(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    return o.out;
  }

  std::string fileText() const {
    // The error-code form of exists does not throw. A file not yet written reads as empty text,
    // which lets a test compare before and after even when nothing has been saved.
    std::error_code ec;
    if (!fs::exists(config::Path(), ec)) return "";
    return velx::testing::ReadFile(config::Path().string());
  }

  std::optional<std::string> storedToken(const std::string& account) const {
    // The store is opened anew for each lookup, under the profile's name as account; a token that
    // is not there comes back as nullopt.
    return platform::NewFileCredentialStore(credentialDir())
        ->Read(edition::ProfileKeyringService(), account);
  }

  // The message line of a failed run: the command word, a colon and msg.
  static std::string errLine(const std::string& msg) {
    // The command word depends on the edition, so it is asked for rather than spelled out in the
    // expected messages.
    return std::string(edition::CommandName()) + ": " + msg + "\n";
  }
};

TEST_F(ConfigCmdTest, SetStoresEachKeyOfTheTable) {
  struct Case {
    std::string key;
    std::string value;
    std::string printed;
    std::function<bool(const config::Profile&)> stored;
  };
  // The rows run in order on the same default profile. "on" is not taken as yes and stores false,
  // which shows only because the row before it stored true. Keys are matched without regard to
  // case and printed in lower case, the alias "api" is printed as typed, and all trailing slashes
  // of a URL are dropped.
  const Case cases[] = {
      {"API_BASE", "https://cp.example.test//", "set api_base in profile default\n",
       [](const config::Profile& p) { return p.APIBase == "https://cp.example.test"; }},
      {"api", "http://10.0.0.5:8080/", "set api in profile default\n",
       [](const config::Profile& p) { return p.APIBase == "http://10.0.0.5:8080"; }},
      {"download_base", "https://dl.example.test/", "set download_base in profile default\n",
       [](const config::Profile& p) { return p.DownloadBase == "https://dl.example.test"; }},
      {"ca_cert", "/etc/ssl/corp-ca.pem", "set ca_cert in profile default\n",
       [](const config::Profile& p) { return p.CACert == "/etc/ssl/corp-ca.pem"; }},
      {"insecure", "YES", "set insecure in profile default\n",
       [](const config::Profile& p) { return p.Insecure; }},
      {"insecure", "on", "set insecure in profile default\n",
       [](const config::Profile& p) { return !p.Insecure; }},
      {"Insecure", "1", "set insecure in profile default\n",
       [](const config::Profile& p) { return p.Insecure; }},
      {"insecure", "TRUE", "set insecure in profile default\n",
       [](const config::Profile& p) { return p.Insecure; }},
      {"update_pubkey", "RWQ key text", "set update_pubkey in profile default\n",
       [](const config::Profile& p) { return p.UpdateKey == "RWQ key text"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    EXPECT_EQ(ok({"config", "set", c.key, c.value}), c.printed);
    // Loading again proves the value reached the disk. The loaded file converts to a Profile
    // because its top level is itself the default profile.
    EXPECT_TRUE(c.stored(config::Load()));
  }
}

TEST_F(ConfigCmdTest, SetTokenGoesToTheCredentialStoreOnly) {
  EXPECT_EQ(ok({"config", "set", "token", "abcdefghijk", "--profile", "corp"}),
            "set token in profile corp\n");
  // The profile's name is the account under which its token is kept.
  EXPECT_EQ(storedToken("corp"), "abcdefghijk");
  EXPECT_EQ(fileText().find("abcdefghijk"), std::string::npos) << fileText();

  // The new profile holds only the token.
  config::File f = config::Load();
  // Comparing whole profiles shows that no other setting was filled in along the way. Load also
  // puts the stored token back into the profile, although the file's text does not contain it.
  config::Profile want;
  want.Token = "abcdefghijk";
  EXPECT_EQ(f.Profiles.at("corp"), want);
  // Writing to a profile does not select it; an empty name stands for the default one.
  EXPECT_EQ(f.Current, "");
}

TEST_F(ConfigCmdTest, SetTargetsTheFlagElseTheStoredCurrentProfile) {
  ok({"config", "set", "api_base", "https://corp.example.test", "--profile", "corp"});
  ok({"config", "set", "api_base", "https://lab.example.test", "--profile", "lab"});
  ok({"config", "use", "corp"});
  // The environment names lab while the stored choice is corp. The first row must still write to
  // corp: set does not follow this variable, and without it the test could not tell the two apart.
  env.Set("VELX_PROFILE", "lab");

  struct Case {
    std::vector<std::string> args;
    std::string printed;
    std::string profile;  // whose ca_cert must now be the value
  };
  const Case cases[] = {
      {{"config", "set", "ca_cert", "a.pem"}, "set ca_cert in profile corp\n", "corp"},
      {{"config", "set", "ca_cert", "b.pem", "--profile", "lab"},
       "set ca_cert in profile lab\n",
       "lab"},
      {{"config", "set", "ca_cert", "c.pem", "--profile", "default"},
       "set ca_cert in profile default\n",
       "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(ok(c.args), c.printed);
    // Word 3 of each command is the value, as in config, set, ca_cert, a.pem. The rows use
    // different values so that one row's result cannot pass for another's.
    EXPECT_EQ(config::Load().Get(c.profile)->CACert, c.args[3]);
  }
  // A --profile flag counts for its one command and leaves the stored choice alone.
  EXPECT_EQ(config::Load().Current, "corp");
}

TEST_F(ConfigCmdTest, RefusedSetsSaveNothing) {
  ok({"config", "set", "api_base", "https://cp.example.test", "--profile", "corp"});
  // A valid file is saved first, so that a refused command has something it could spoil.
  const std::string before = fileText();

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string msg;
  };
  // The rows with a message also pin its wording: the key appears in lower case, and the user part
  // of a URL is replaced by xxxxx so that credentials do not reach the terminal. "tok_\xc3" ends
  // in the first byte of a two-byte character, which makes it invalid UTF-8.
  const Case cases[] = {
      {{"config", "set", "Colour", "red"},
       2,
       "unknown key colour (api_base, download_base, ca_cert, insecure, token, update_pubkey)"},
      {{"config", "set", "api_base", "ftp://cp.example.test", "--profile", "corp"},
       2,
       R"(api_base "ftp://cp.example.test": must be a full http:// or https:// URL)"},
      {{"config", "set", "download_base", "https://user@cp.example.test"},
       2,
       R"(download_base "https://xxxxx@cp.example.test": must be a full http:// or https:// URL)"},
      {{"config", "set", "token"}, 2, ""},  // the parser's refusal
      {{"config", "set", "CA_cert", "certs/\xff\xfe.pem", "--profile", "corp"},
       2,
       "the value for ca_cert is not valid UTF-8 text"},
      {{"config", "set", "token", "tok_\xc3"}, 2, "the value for token is not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    Outcome o = velx(c.args);
    EXPECT_EQ(o.code, c.code);
    // An empty message means the text belongs to the argument parser; only the exit code and the
    // untouched file are checked then.
    if (!c.msg.empty()) {
      EXPECT_EQ(o.err, errLine(c.msg));
    }
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(fileText(), before);
  }
}

TEST_F(ConfigCmdTest, AFileThatIsNotJSONFailsEveryCommandButPath) {
  // No command has saved anything yet, so the folder has to be made before the broken file can be
  // written.
  fs::create_directories(config::Dir());
  velx::testing::WriteFile(config::Path().string(), "{");
  const std::string notJSON = config::Path().string() + " is not valid JSON: ";
  // The unknown key "colour" would give exit code 2 on its own. Getting 1 here shows that the file
  // is read before the key is looked at.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"config", "set", "colour", "red"},
                                             {"config", "use", "corp"},
                                             {"config", "delete", "corp"},
                                             {"config", "profiles"},
                                             {"config", "show"}}) {
    SCOPED_TRACE(args[1]);
    Outcome o = velx(args);
    EXPECT_EQ(o.code, 1);
    // rfind with position 0 matches only at the start, so the JSON parser's own detail after the
    // prefix is left open.
    EXPECT_EQ(o.err.rfind(std::string(edition::CommandName()) + ": " + notJSON, 0), 0u) << o.err;
    // The broken text must survive, or a command would wipe settings that the user could still
    // repair by hand.
    EXPECT_EQ(fileText(), "{");
  }
  EXPECT_EQ(ok({"config", "path"}), config::Path().string() + "\n");
}

TEST_F(ConfigCmdTest, UseAndDelete) {
  ok({"config", "set", "token", "corp-token-12345", "--profile", "corp"});

  // An unknown name gives exit code 4 and leaves the choice as it was.
  Outcome o = velx({"config", "use", "nope"});
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.err, errLine("no profile nope"));

  EXPECT_EQ(ok({"config", "use", "corp"}), "now using profile corp\n");
  EXPECT_EQ(config::Load().Current, "corp");
  // Choosing "default" is stored as no choice at all: the name becomes empty and the member
  // disappears from the file.
  EXPECT_EQ(ok({"config", "use", "default"}), "now using profile default\n");
  EXPECT_EQ(config::Load().Current, "");
  EXPECT_EQ(fileText().find("current_profile"), std::string::npos);

  // Deleting the current profile makes the top level current again and drops its token.
  ok({"config", "use", "corp"});
  EXPECT_EQ(ok({"config", "delete", "corp"}), "removed profile corp\n");
  config::File f = config::Load();
  EXPECT_EQ(f.Current, "");
  EXPECT_FALSE(f.Profiles.contains("corp"));
  // The token has to leave the credential store along with the profile, or a later profile of the
  // same name would pick it up.
  EXPECT_EQ(storedToken("corp"), std::nullopt);

  // A name the file lacks is no error.
  EXPECT_EQ(ok({"config", "delete", "ghost"}), "removed profile ghost\n");

  // Deleting "default" empties the top level and keeps the named profiles and the choice.
  ok({"config", "set", "api_base", "https://top.example.test"});
  ok({"config", "set", "token", "top-token-123"});
  ok({"config", "set", "api_base", "https://lab.example.test", "--profile", "lab"});
  ok({"config", "use", "lab"});
  EXPECT_EQ(ok({"config", "delete", "default"}), "removed profile default\n");
  f = config::Load();
  // The cast compares just the top-level settings. The file's own additions, the current name and
  // the named profiles, are checked apart because they must survive.
  EXPECT_EQ(static_cast<const config::Profile&>(f), config::Profile{});
  EXPECT_EQ(f.Current, "lab");
  EXPECT_EQ(f.Profiles.at("lab").APIBase, "https://lab.example.test");
  EXPECT_EQ(storedToken("default"), std::nullopt);
}

TEST_F(ConfigCmdTest, DoneMessagesFollowTheOutputFormat) {
  // The same done message becomes an object in JSON, nothing at all under -q, and the usual
  // sentence in plain format.
  EXPECT_EQ(ok({"config", "set", "ca_cert", "x.pem", "-o", "json"}), "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(ok({"config", "set", "ca_cert", "x.pem", "-q"}), "");
  EXPECT_EQ(ok({"config", "use", "default", "-o", "plain"}), "now using profile default\n");
}

TEST_F(ConfigCmdTest, ProfilesListsDefaultFirstThenByName) {
  ok({"config", "set", "api_base", "https://top.example.test"});
  ok({"config", "set", "token", "abcdefghijk"});
  // Created in the order b, B but listed B first: names are compared by byte value, where capitals
  // come before small letters, and the two are separate profiles.
  ok({"config", "set", "api_base", "https://b.example.test", "--profile", "b"});
  ok({"config", "set", "token", "xyz", "--profile", "B"});
  ok({"config", "use", "b"});

  // Columns are padded by characters. "abcdef…hijk" is 11 characters but 13 bytes, and the next
  // column starts 13 places on, the 11 plus a gap of two.
  EXPECT_EQ(ok({"config", "profiles"}),
            "NAME     API_BASE                  TOKEN        CURRENT\n"
            "default  https://top.example.test  abcdef…hijk  \n"
            "B                                  ****         \n"
            "b        https://b.example.test    (none)       *\n");
  EXPECT_EQ(ok({"config", "profiles", "-o", "plain"}),
            "default\thttps://top.example.test\tabcdef…hijk\t\n"
            "B\t\t****\t\n"
            "b\thttps://b.example.test\t(none)\t*\n");
  base::Json list = base::ParseJSON(ok({"config", "profiles", "-o", "json"}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], base::ParseJSON(R"({"name":"default","api_base":"https://top.example.test",
                                         "token":"abcdef…hijk","current":""})"));
  // The mark is text in JSON as well, "*" or empty, not a boolean.
  EXPECT_EQ(list[2]["current"], "*");
}

TEST_F(ConfigCmdTest, ShowPrintsTheResolvedSettingsWithTheTokenMasked) {
  ok({"config", "set", "api_base", "https://corp.example.test", "--profile", "corp"});
  ok({"config", "set", "token", "corp-token-12345", "--profile", "corp"});
  ok({"config", "set", "insecure", "yes", "--profile", "corp"});
  const std::string file = config::Path().string();

  // With no download base stored, it follows from the edition: the API base plus /dl when
  // self-hosted, the built-in address otherwise. The token's origin is shown next to it, here the
  // stored one.
  EXPECT_EQ(ok({"config", "show", "--profile", "corp"}),
            "file:          " + file +
                "\n"
                "profile:       corp\n"
                "api_base:      https://corp.example.test\n"
                "download_base: " +
                (edition::SelfHosted() ? std::string("https://corp.example.test/dl")
                                       : std::string(edition::HostedDownloadBase())) +
                "\n"
                "token:         corp-t…2345 (from file)\n"
                "ca_cert:       \n"
                "insecure:      yes\n");

  // The environment and the flags count; the record keeps its members' order.
  env.Set("VELX_TOKEN", "env-token-abcdef").Set("VELX_DOWNLOAD_BASE", "https://dl.example.test/");
  // Comparing text instead of parsed JSON is what pins the members' order, and it shows that the
  // angle brackets are not escaped. Here the token's source is a member of its own and insecure is
  // a real boolean. The environment's token wins over the stored one.
  EXPECT_EQ(ok({"config", "show", "--profile", "corp", "--ca-cert", "<ca>.pem", "-o", "json"}),
            "{\n"
            "  \"file\": " +
                base::WriteJSON(base::Json(file)) +
                ",\n"
                "  \"profile\": \"corp\",\n"
                "  \"api_base\": \"https://corp.example.test\",\n"
                "  \"download_base\": \"https://dl.example.test\",\n"
                "  \"token\": \"env-to…cdef\",\n"
                "  \"token_source\": \"env\",\n"
                "  \"ca_cert\": \"<ca>.pem\",\n"
                "  \"insecure\": true\n"
                "}\n");

  // A profile named by the flag but not in the file gives exit code 1, unlike "config use", which
  // answers 4.
  Outcome o = velx({"config", "show", "--profile", "ghost"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, errLine("no profile named \"ghost\" in " + file + " (see `" +
                           std::string(edition::CommandName()) + " config profiles`)"));
}

TEST_F(ConfigCmdTest, PathIsPrintedAloneWhateverTheOutputFormat) {
  const std::string want = config::Path().string() + "\n";
  // Neither a format, whatever its case, nor -q alters or silences the path, so scripts can rely
  // on the bare line.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"config", "path"},
                                             {"config", "path", "-o", "json"},
                                             {"config", "path", "-o", "PLAIN"},
                                             {"-q", "config", "path"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(ok(args), want);
  }
  // Asking for the path must not create the file.
  EXPECT_FALSE(fs::exists(config::Path()));
}

}  // namespace
}  // namespace velx::cmd
