// The commands about the program itself, run as a user runs them: version, completion, docs,
// and update and uninstall on a copy of the built program in a temporary folder, against a
// release feed on a fake server.
#include <filesystem>
#include <string>
#include <vector>

#include <elf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/fake_control_plane.h"
#include "support/release_feed.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx::e2e {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveKind;
using testing::Edition;
using testing::FakeControlPlane;
using testing::ProgramOptions;
using testing::ProgramResult;
using testing::ReadFile;
using testing::Release;
using testing::TempDir;
using testing::WriteFile;
using Args = std::vector<std::string>;

// The names in a folder, sorted.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  // Folder iteration has no fixed order and does not descend, so a subfolder such as "ca" shows up
  // as one name. A missing folder throws, which is why tests list folders that exist by then.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// gtest builds a new fixture for each test and edition, with its own home, install folder, signing
// key and feed, so a test may replace or delete what it likes without touching the next one.
class ProgramTest : public ::testing::TestWithParam<Edition> {
 protected:
  void SetUp() override {
    // The build that `version --check` reports on its api line. ClearRoutes drops this route along
    // with the release's.
    feed.Route("GET", "/v1/version", testing::JsonReply(200, {{"build", "b42"}}));
    SaveConfig(feed.Base());
  }

  bool selfHosted() const { return GetParam() == Edition::kSelfHosted; }
  // The command word also names the installed file, the release archive, the folder in it and the
  // completion scripts, so expected texts are built from it.
  std::string word() const { return selfHosted() ? "velx-sh" : "velx"; }
  std::string built() const { return testing::ProgramPath(GetParam(), word()); }
  // A text written for the hosted edition, every "velx" in it a command word.
  std::string W(std::string_view hosted) const {
    // The replacement hits "velx" anywhere: "velx: this velx" becomes "velx-sh: this velx-sh".
    // Text that must stay the same in both editions, such as "scoop update velx", and paths such
    // as exe are therefore joined on outside W.
    return selfHosted() ? base::ReplaceAll(hosted, "velx", "velx-sh") : std::string(hosted);
  }

  // The profile: api_base and download_base at base, the test's key for the feed.
  void SaveConfig(const std::string& base) {
    // Accepts a folder that is already there, so a test can call this again to point the profile
    // at another server.
    fs::create_directories(home / ".velx");
    // update_pubkey names the public half of key, so a release signed with another key is refused.
    WriteFile(home / ".velx/config", nlohmann::json{{"api_base", base},
                                                    {"download_base", base},
                                                    {"update_pubkey", key.PublicKeyPath()}}
                                         .dump());
  }

  // A copy of the built program at dir/<sub>/<word>, with a mark at its end so that it can be
  // told from the release.
  std::string Install(const std::string& sub = "bin") {
    // sub may be several folders deep, as in "scoop/apps/velx/current"; missing parents are made
    // too.
    fs::create_directories(dir / sub);
    std::string copy = dir / sub + "/" + word();
    // Bytes after the end of an ELF image do not stop it from loading, so the marked copy still
    // runs, while its content differs from the built program's. Mode 0755 lets it be executed.
    WriteFile(copy, ReadFile(built()) + "\nold build\n", 0755);
    return copy;
  }

  // The release of program, as the feed serves it for this edition.
  Release ReleaseOf(const std::string& program, ArchiveKind kind = ArchiveKind::kTarGz) {
    Release r;
    r.archiveName =
        word() + "_9.9.9_linux_amd64" + (kind == ArchiveKind::kZip ? ".zip" : ".tar.gz");
    // The archive holds a versioned folder and the program in it, for example velx-9.9.9/ and
    // velx-9.9.9/velx. The refusal cases swap this layout or the program's bytes.
    r.archive = testing::MakeArchive(
        kind, {{word() + "-9.9.9/", ""}, {word() + "-9.9.9/" + word(), program}});
    return r;
  }

  ProgramResult Run(const std::string& program, const Args& args, ProgramOptions options = {}) {
    // Set last, over any home the caller gave, so that a run reads the test's profile and not that
    // of the user running the tests.
    options.home = home.path();
    return testing::RunProgram(program, args, options);
  }

  // home holds the profile and the per-user completion scripts; dir holds installed copies and
  // generated output.
  TempDir home, dir;
  testing::SigningKey key;
  FakeControlPlane feed;
};

TEST_P(ProgramTest, UpdateReplacesTheProgramAndItsCompletionScript) {
  const std::string exe = Install();
  const std::string old = ReadFile(exe);
  // A script beside the program is refreshed as well as those in the user's shell folders.
  const std::string script = dir / "bin/" + word() + "-completion.ps1";
  WriteFile(script, "stale script", 0644);
  // The user's bash and fish scripts are rewritten too; zsh's folder holds none, so none is
  // made there.
  const std::string bash = home / ".local/share/bash-completion/completions/" + word();
  const std::string fish = home / ".config/fish/completions/" + word() + ".fish";
  for (const std::string& stale : {bash, fish}) {
    fs::create_directories(fs::path(stale).parent_path());
    WriteFile(stale, "stale script", 0644);
  }
  // An empty folder, so the listing below can tell "left alone" from "a script was added".
  fs::create_directories(home / ".zsh/completions");
  // The hosted edition gets a tar.gz archive, the self-hosted one a zip file.
  testing::ServeRelease(
      feed, ReleaseOf(ReadFile(built()), selfHosted() ? ArchiveKind::kZip : ArchiveKind::kTarGz),
      key);

  ProgramResult r = Run(exe, {"update"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The refreshed scripts are named in a fixed order: the one beside the program, then bash, then
  // fish. The current version reads "unknown" because the test build carries that as its version.
  EXPECT_EQ(r.out, "replacing " + exe + "\n" + W("downloading velx 9.9.9 for linux-amd64 …\n") +
                       W("updated unknown → velx 9.9.9 (") + exe + ")\n" +
                       "refreshed completion: " + script + ", " + bash + ", " + fish +
                       " (open a new terminal to pick it up)\n");
  EXPECT_EQ(r.err, "");
  // The "old build" mark is gone from the program and kept in the ".old" file, which shows that
  // the two were swapped and not merely rewritten.
  EXPECT_EQ(ReadFile(exe), ReadFile(built()));
  EXPECT_EQ(ReadFile(exe + ".old"), old);
  EXPECT_EQ(listing(dir / "bin"),
            (std::vector<std::string>{word(), word() + "-completion.ps1", word() + ".old"}));
  // The built program's own output is the reference: the release serves the same bytes, so the
  // refreshed scripts must equal what it prints.
  EXPECT_EQ(ReadFile(script), Run(built(), {"completion", "powershell"}).out);
  EXPECT_EQ(ReadFile(bash), Run(built(), {"completion", "bash"}).out);
  EXPECT_EQ(ReadFile(fish), Run(built(), {"completion", "fish"}).out);
  EXPECT_EQ(listing(home / ".zsh/completions"), std::vector<std::string>{});
  // With these gone too, the second update finds no script to refresh, and completions_refreshed
  // is null.
  fs::remove(bash);
  fs::remove(fish);

  // The record, from a copy without a completion script; its next start removes the ".old".
  fs::remove(script);
  // Puts the marked build back, so that the second update again has a different program to
  // replace.
  WriteFile(exe, old, 0755);
  r = Run(exe, {"update", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Compares the whole record, so an added or dropped field fails the test as a wrong value does.
  EXPECT_EQ(nlohmann::json::parse(r.out),
            (nlohmann::json{{"channel", "standalone"},
                            {"completions_refreshed", nullptr},
                            {"current", "unknown"},
                            {"latest", "9.9.9"},
                            {"notes_url", "https://example.test/notes"},
                            {"path", exe},
                            {"released", "2026-12-01T00:00:00Z"},
                            {"update_available", true},
                            {"updated", true}}));
  EXPECT_EQ(Run(exe, {"--help"}).exitCode, 0);
  EXPECT_EQ(listing(dir / "bin"), (std::vector<std::string>{word()}));
}

// The cases share one installed copy. Checking its bytes and its folder after each refusal also
// proves that the next case starts from the same state.
TEST_P(ProgramTest, RefusedReleasesLeaveTheProgramAndItsFolderAsTheyWere) {
  const std::string exe = Install();
  const std::string old = ReadFile(exe);
  // A script is itself refused as "not a program for linux-amd64". A case that keeps it and
  // reports another error thus shows that its own check comes before that one.
  const std::string program = "#!/bin/sh\necho new\n";
  // Its public key is not the one in the profile.
  testing::SigningKey other;
  // Makes a case from the ordinary release by changing just what the case is about.
  auto with = [&](const std::function<void(Release&)>& change) {
    Release r = ReleaseOf(program);
    change(r);
    return r;
  };
  const std::string name = word() + "_9.9.9_linux_amd64.tar.gz";
  struct Case {
    const char* label;
    Release release;
    std::string err;
  };
  const Case cases[] = {
      {"signed by another key", with([&](Release& r) {
         // The digest and the name are right, in the "digest, two spaces, name" form of sha256sum,
         // so the signer is the one thing wrong. The sums must be set before they are signed.
         r.sums = testing::Sha256Hex(r.archive) + "  " + name + "\n";
         r.signature = other.Sign(r.sums);
       }),
       "minisign: signature was made with a different key"},
      {"archive failing its checksum", with([&](Release& r) {
         r.archive += "x";
         // A well-formed digest, but of the archive with one more byte, listed under the right
         // name: what fails is the comparison, not the reading of the sums.
         r.sums = testing::Sha256Hex(r.archive + "y") + "  " + name + "\n";
       }),
       "downloaded archive does not match its signed checksum; not installing it"},
      {"named without the version",
       with([&](Release& r) { r.archiveName = word() + "_linux_amd64.tar.gz"; }),
       word() + "_linux_amd64.tar.gz is not a build of 9.9.9; not installing it"},
      {"program over the limit", with([&](Release& r) {
         // One byte over the limit: 256 << 20 is 268435456, and the program has 268435457 bytes. A
         // run of zeros packs small under gzip, so the size shows on unpacking.
         r.archive = testing::MakeArchive(
             ArchiveKind::kTarGz,
             {{word() + "-9.9.9/" + word(), std::string((256 << 20) + 1, '\0')}});
       }),
       name + ": " + word() + " is larger than 256 MiB; not installing it"},
      {"program in other letter case", with([&](Release& r) {
         // The folder keeps its lower case and just the file becomes VELX or VELX-SH, so the
         // lookup has to tell letter case apart.
         r.archive = testing::MakeArchive(ArchiveKind::kTarGz,
                                          {{word() + "-9.9.9/" + base::ToUpper(word()), program}});
       }),
       name + " has no " + word() + " inside"},
      {"an empty program", with([&](Release& r) {
         // The entry is there under the right name with no bytes, which has its own message, apart
         // from that of a missing program.
         r.archive = testing::MakeArchive(ArchiveKind::kTarGz, {{word() + "-9.9.9/" + word(), ""}});
       }),
       name + ": " + word() + " is empty; not installing it"},
      {"a script instead of a program", with([](Release&) {}),
       name + ": " + word() + " is not a program for linux-amd64; not installing it"},
      {"a program of another machine", with([&](Release& r) {
         std::string arm = ReadFile(built());
         // Bytes 18 and 19 of an ELF header are the machine field, low byte first here. EM_AARCH64
         // is 183, so the low byte is 0xB7 and the high byte 0. The rest stays the real program,
         // so the machine alone causes the refusal.
         arm[18] = static_cast<char>(EM_AARCH64);
         arm[19] = 0;
         r.archive =
             testing::MakeArchive(ArchiveKind::kTarGz, {{word() + "-9.9.9/" + word(), arm}});
       }),
       name + ": " + word() + " is not a program for linux-amd64; not installing it"},
      {"an archive cut short", with([](Release& r) { r.archive.resize(r.archive.size() / 2); }),
       "cannot read the archive " + name + ": truncated gzip input"},
      {"a version too large to compare",
       with([](Release& r) { r.version = "99999999999999999999999.0.0"; }),
       "latest.json: version \"99999999999999999999999.0.0\": 99999999999999999999999 is too "
       "large a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, the previous case's archive and sums could still be served next to the new
    // ones.
    feed.ClearRoutes();
    testing::ServeRelease(feed, c.release, key);
    ProgramResult r = Run(exe, {"update"});
    // EXPECT and not ASSERT, so that one failing case does not hide those after it.
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, word() + ": " + c.err + "\n");
    EXPECT_EQ(ReadFile(exe), old);
    EXPECT_EQ(listing(dir / "bin"), (std::vector<std::string>{word()}));
  }
}

TEST_P(ProgramTest, APackageManagersInstallIsLeftToIt) {
  // The scoop path is what marks the install as a package manager's. Its app folder is "velx" in
  // both editions, as is the name in the advice.
  const std::string exe = Install("scoop/apps/velx/current");
  testing::ServeRelease(feed, ReleaseOf(ReadFile(built())), key);

  ProgramResult r = Run(exe, {"update"});
  EXPECT_EQ(r.exitCode, 5) << r;
  // The advice is the same in both editions.
  EXPECT_EQ(r.err, W("velx: this velx was installed with scoop; update it with:\n") +
                       "  scoop update velx\n" +
                       W("(or `velx update --force` to replace the binary anyway)\n"));
  // The refusal comes before any request: the feed has a valid release, yet nobody asked for it.
  EXPECT_TRUE(feed.Requests().empty());

  // A check replaces nothing, so it is allowed here; it does ask the feed, and its advice names
  // scoop instead of `velx update`.
  r = Run(exe, {"update", "--check"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            W("velx 9.9.9 is available (you have unknown)") + "; update with: scoop update velx\n");

  r = Run(exe, {"update", "--force", "-q"});
  EXPECT_EQ(r.exitCode, 0) << r;
  // --force overrides the advice, and the marked copy becomes the released program.
  EXPECT_EQ(ReadFile(exe), ReadFile(built()));
}

TEST_P(ProgramTest, UpdateCheckAndAReleaseThatIsNotNewer) {
  const std::string exe = Install();
  // A script would be refused if it came to installing, so the successful updates below show that
  // an equal version stops the command before that.
  Release r = ReleaseOf("#!/bin/sh\n");
  r.version = "unknown";  // the test build's own version
  // Matches the changed version, since an archive's name has to carry the version it is a build
  // of.
  r.archiveName = word() + "_unknown.tar.gz";
  testing::ServeRelease(feed, r, key);
  ProgramResult check = Run(exe, {"update", "--check", "-q"});
  EXPECT_EQ(check.exitCode, 0) << check;
  EXPECT_EQ(check.out, W("velx unknown is the newest release\n"));
  // A check's record leaves "updated" out, whereas an update that had nothing to do records it as
  // false.
  check = Run(exe, {"update", "--check", "-o", "json"});
  EXPECT_FALSE(nlohmann::json::parse(check.out).contains("updated")) << check.out;

  ProgramResult same = Run(exe, {"update", "-o", "json"});
  EXPECT_EQ(same.exitCode, 0) << same;
  EXPECT_EQ(nlohmann::json::parse(same.out)["updated"], false);
  same = Run(exe, {"update"});
  EXPECT_EQ(same.out, "already the newest release (unknown)\n");
  // No ".old" file: the program was not replaced by itself.
  EXPECT_EQ(listing(dir / "bin"), (std::vector<std::string>{word()}));
}

TEST_P(ProgramTest, Version) {
  ProgramResult r = Run(built(), {"version"});
  EXPECT_EQ(r.exitCode, 0) << r;
  // For hosted this reads "velx unknown (unknown, linux-amd64, built unknown)"; self-hosted has
  // "(Self-Hosted)" after the version.
  EXPECT_EQ(r.out, word() + " unknown" + (selfHosted() ? " (Self-Hosted)" : "") +
                       " (unknown, linux-amd64, built unknown)\n");

  nlohmann::json record = nlohmann::json::parse(Run(built(), {"version", "-o", "json"}).out);
  EXPECT_EQ(record["edition"], selfHosted() ? "selfhosted" : "hosted");
  EXPECT_EQ(record["platform"], "linux-amd64");
  // Without --check no release is looked up, so the field is absent, not empty.
  EXPECT_FALSE(record.contains("latest"));

  // The program may be empty because `version --check` reports the release without installing it.
  Release newer = ReleaseOf("");
  testing::ServeRelease(feed, newer, key);
  r = Run(built(), {"version", "--check"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(
      base::Contains(r.out, W("latest:        9.9.9 (UPDATE AVAILABLE: run `velx update`)\n")))
      << r.out;
  EXPECT_TRUE(base::Contains(r.out, "api:           " + feed.Base() + " build b42\n")) << r.out;
  // Counts the requests of the whole test so far, so the two runs without --check sent none.
  // ASSERT because the next line reads the first entry.
  ASSERT_EQ(feed.Requests("GET", "/v1/version").size(), 1u);
  // The build lookup must go out without credentials.
  EXPECT_FALSE(feed.Requests("GET", "/v1/version")[0].HasHeader("Authorization"));

  // Now equal to the program's own version, which turns the verdict to "up to date".
  newer.version = "unknown";
  testing::ServeRelease(feed, newer, key);
  record = nlohmann::json::parse(Run(built(), {"version", "--check", "-o", "json"}).out);
  EXPECT_EQ(record["latest"], "unknown");
  EXPECT_EQ(record["update_available"], false);
  EXPECT_EQ(record["api"], (nlohmann::json{{"build", "b42"}}));
  r = Run(built(), {"version", "--check", "-o", "plain"});
  EXPECT_TRUE(base::Contains(r.out, "latest\tunknown (up to date)\n")) << r.out;

  // Nothing listening: both lookups say why, and the command still succeeds.
  std::string gone;
  {
    // Lives just for this block: its address is kept while its end stops the listening, which
    // gives a well-formed address that answers nothing.
    FakeControlPlane closed;
    gone = closed.Base();
  }
  SaveConfig(gone);
  r = Run(built(), {"version", "--check", "-o", "plain"});
  // A failed lookup is part of the report, not a failure of the command.
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(base::Contains(r.out, "latest\tunknown: cannot fetch " + gone + "/cli/latest.json: "))
      << r.out;
  EXPECT_TRUE(base::Contains(r.out, "api\t" + gone + ": ")) << r.out;
}

TEST_P(ProgramTest, CompletionScripts) {
  // bash completes through the program found on PATH.
  ProgramOptions options;
  // The generated bash function calls the program by its bare name, so its folder has to be on
  // PATH, ahead of the default folders.
  options.path = fs::path(built()).parent_path().string() + ":" + testing::kDefaultPath;
  // Sets by hand the variables bash fills when Tab is pressed after "velx au", then calls the
  // completion function. Hyphens in the word become underscores there: velx-sh gives
  // __start_velx_sh. The candidates come back in COMPREPLY.
  ProgramResult r =
      Run("bash",
          {"-c", "source <(" + word() + " completion bash); COMP_WORDS=(" + word() +
                     " au); COMP_CWORD=1; COMP_LINE='" + word() +
                     " au'; COMP_POINT=${#COMP_LINE}; __start_" +
                     base::ReplaceAll(word(), "-", "_") + "; printf '%s\\n' \"${COMPREPLY[@]}\""},
          options);
  EXPECT_EQ(r.out, "auth\n") << r;
  // For zsh and fish, -n reads a script without running it, so this checks syntax, not the
  // candidates.
  for (const auto& [shell, check] :
       {std::pair<std::string, Args>{"zsh", {"zsh", "-n"}}, {"fish", {"fish", "-n"}}}) {
    SCOPED_TRACE(shell);
    const std::string file = dir / ("script." + shell);
    WriteFile(file, Run(built(), {"completion", shell}).out);
    // The first item is the shell to run; the rest, with the script's path added, are its
    // arguments.
    Args args(check.begin() + 1, check.end());
    args.push_back(file);
    EXPECT_EQ(Run(check[0], args).exitCode, 0);
  }

  struct Case {
    Args args;
    std::string err;
  };
  const std::string usage =
      W("velx: velx completion <bash|zsh|fish|powershell> — e.g. velx completion zsh\n");
  const Case refused[] = {
      {{"completion"}, usage},
      {{"completion", "bash", "zsh"}, usage},
      {{"completion", "tcsh"}, word() + ": unknown shell \"tcsh\" (bash, zsh, fish, powershell)\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(base::Join(c.args, " "));
    r = Run(built(), c.args);
    EXPECT_EQ(r.exitCode, 2);
    // Standard output is what a shell sources, so an error text must not end up there.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_P(ProgramTest, DocsWriteOnePagePerDocumentedCommand) {
  for (const auto& [format, page] :
       {std::pair<std::string, std::string>{"man", "%s.1"}, {"markdown", "%s.md"}}) {
    SCOPED_TRACE(format);
    // Not created beforehand: the docs command makes the folder.
    const std::string out = dir / format;
    ProgramResult r = Run(built(), {"docs", "--format", format, "--dir", out});
    // ASSERT because listing throws if the folder was not made.
    ASSERT_EQ(r.exitCode, 0) << r;
    const std::string sep = format == "man" ? "-" : "_";
    // Turns a command path into its page's name: "velx config show" gives velx-config-show.1 for
    // man and velx_config_show.md for markdown. The hyphen in velx-sh stays in both.
    auto name = [&](const std::string& path) {
      return base::ReplaceAll(page, "%s", base::ReplaceAll(path, " ", sep));
    };
    std::vector<std::string> pages = listing(out);
    for (const std::string& want : {word(), word() + " version", word() + " config show"}) {
      EXPECT_NE(std::find(pages.begin(), pages.end(), name(want)), pages.end()) << want;
    }
    // These commands exist but get no page.
    for (const std::string& none : {word() + " docs", word() + " help", word() + " __complete"}) {
      EXPECT_EQ(std::find(pages.begin(), pages.end(), name(none)), pages.end()) << none;
    }
  }
  const std::string man = ReadFile(dir / "man/" + word() + "-version.1");
  // The title and the product name are the same in both editions, unlike the page's file name.
  EXPECT_TRUE(base::Contains(man, "\"VELX\" \"1\"")) << man.substr(0, 200);
  EXPECT_TRUE(base::Contains(man, "\"Velx unknown\" \"Velx CLI\"")) << man.substr(0, 200);

  ProgramResult r = Run(built(), {"docs", "--format", "html", "--dir", dir / "html/deep"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_EQ(r.err, word() + ": --format must be man or markdown\n");
  // The folder, parents included, is made before the format is refused.
  EXPECT_TRUE(fs::is_directory(dir / "html/deep"));
}

TEST_P(ProgramTest, Uninstall) {
  const std::string exe = Install();
  const std::string script = dir / "bin/" + word() + "-completion.ps1";
  WriteFile(script, "script");
  const std::string cfg = home / ".velx";
  // With the config that SetUp wrote, history.log and the ca folder are what --purge adds to the
  // removal.
  WriteFile(cfg + "/history.log", "line\n");
  fs::create_directories(cfg + "/ca");
  WriteFile(cfg + "/ca/host.pem", "pem");

  ProgramResult r = Run(exe, {"uninstall", "--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "would remove:\n  " + exe + "\n  " + script + "\n");
  // Neither -o json nor -q changes the plan: it stays plain text and is still printed.
  r = Run(exe, {"uninstall", "--dry-run", "--purge", "-o", "json", "-q"});
  EXPECT_EQ(r.out, "would remove:\n  " + exe + "\n  " + script + "\n  " + cfg + "/config\n  " +
                       cfg + "/history.log\n  " + cfg + "/ca\n");

  // The run cannot ask for confirmation, so without --yes it stops with code 5. The 4 related
  // files are the completion script, config, history.log and ca; ca counts as one, and the program
  // is named apart.
  r = Run(exe, {"uninstall", "--purge"});
  EXPECT_EQ(r.exitCode, 5) << r;
  EXPECT_EQ(r.err, W("velx: Remove velx (") + exe +
                       ") and 4 related file(s)? (add --yes to confirm non-interactively)\n");
  EXPECT_EQ(listing(dir / "bin"), (std::vector<std::string>{word(), word() + "-completion.ps1"}));
  EXPECT_EQ(listing(cfg), (std::vector<std::string>{"ca", "config", "history.log"}));

  r = Run(exe, {"uninstall", "--purge", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r;
  // The program is renamed, not deleted, and the text tells the user how to finish by hand.
  EXPECT_EQ(r.out, "renamed " + exe + " to " + exe +
                       ".old; delete that file once this window closes,\nor run: Remove-Item '" +
                       exe + ".old'\nthen remove " + dir / "bin" +
                       " from your PATH (System Properties > Environment Variables) if the "
                       "installer added it.\n" +
                       W("velx and its config removed.\n"));
  EXPECT_EQ(listing(dir / "bin"), (std::vector<std::string>{word() + ".old"}));
  // The folder itself goes because nothing else was left in it; the next test shows it staying
  // when another file is there.
  EXPECT_FALSE(fs::exists(cfg));
}

TEST_P(ProgramTest, UninstallUnderAPackageManagerOnlyAdvises) {
  const std::string exe = Install("scoop/apps/velx/current");
  const std::string cfg = home / ".velx";
  WriteFile(cfg + "/history.log", "line\n");
  // A file that is not part of the known profile; purging must leave it, and with it the folder.
  WriteFile(cfg + "/other", "kept");
  fs::create_directories(cfg + "/ca");
  const std::string advice =
      W("velx was installed with scoop. Remove it with:\n") + "  scoop uninstall velx\n";

  ProgramResult r = Run(exe, {"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            advice + "Your config (" + cfg + "/config) is kept; add --purge to remove it too.\n");
  r = Run(exe, {"uninstall", "--purge", "--dry-run"});
  EXPECT_EQ(r.out, advice + "would remove " + cfg + "/config\nwould remove " + cfg +
                       "/history.log\nwould remove " + cfg + "/ca\n");
  EXPECT_EQ(listing(cfg), (std::vector<std::string>{"ca", "config", "history.log", "other"}));

  // Needs no --yes, unlike the purge of a standalone install above: just the profile's files go,
  // and the program is left to scoop.
  r = Run(exe, {"uninstall", "--purge"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, advice + "removed " + cfg + "/config\nremoved " + cfg +
                       "/history.log\nremoved " + cfg + "/ca\n");
  EXPECT_EQ(listing(cfg), (std::vector<std::string>{"other"}));
  EXPECT_TRUE(fs::exists(exe));
}

INSTANTIATE_TEST_SUITE_P(Editions, ProgramTest,
                         ::testing::Values(Edition::kHosted, Edition::kSelfHosted),
                         [](const ::testing::TestParamInfo<Edition>& p) {
                           // Becomes the end of the test's name, as in
                           // Editions/ProgramTest.Version/hosted. gtest takes letters, digits and
                           // underscores here, so "self-hosted" with its hyphen would be rejected.
                           return p.param == Edition::kHosted ? "hosted" : "selfhosted";
                         });

}  // namespace
}  // namespace velx::e2e
