// `velx version`: which build runs, where it lies and how it was installed; with --check also
// the newest release of the release feed and the control plane's build.
#include "update/version.h"

#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/program.h"
#include "edition/edition.h"
#include "output/output.h"
#include "platform/constants.h"
#include "update/install.h"

namespace velx::cmd {
namespace {

// "" or " (Self-Hosted)": what follows the version in the edition's version texts.
std::string labelSuffix() {
  if (edition::Label().empty()) return "";
  return " (" + std::string(edition::Label()) + ")";
}

// The feed's newest release and the control plane's build, added to pairs and record.
void check(app& a, std::vector<output::Pair>& pairs, base::Json& record) {
  // The two lookups fail separately: an error in the feed lookup becomes a row of text and the
  // control plane is still asked. Errors go only to pairs, so a reader of the JSON record sees a
  // failed lookup as missing keys.
  const config::Resolved& r = a.resolve();
  api::TLSSettings tls;
  try {
    tls = api::TLSConfig(r);
  } catch (const std::exception&) {
    // The feed is still worth asking with the system's roots alone.
  }
  try {
    update::Manifest latest = feedClient(a, r, tls, kVersionCheckLimit).Latest();
    bool newer = update::Newer(a.build.Version, latest.version);
    // Both keys are set only after Latest and Newer have succeeded, so they appear together or not
    // at all.
    record["latest"] = latest.version;
    record["update_available"] = newer;
    pairs.emplace_back(
        "latest", base::Sprintf("%s (%s)", latest.version,
                                newer ? edition::CommandText("UPDATE AVAILABLE: run `velx update`")
                                      : std::string("up to date")));
  } catch (const std::exception& e) {
    pairs.emplace_back("latest", std::string("unknown: ") + e.what());
  }

  // Declared outside the try so that the handler of the request below can still name the address
  // it asked.
  std::shared_ptr<api::Client> client;
  try {
    client = a.api(true);
  } catch (const std::exception&) {
    // Without a client there is no address to show, so the "api" row is left out altogether.
    return;
  }
  try {
    base::Json answer = client->Get("/v1/version");
    // The answer is recorded whole, whatever its shape. The row needs only its build, and an
    // answer that is no object is read as an empty one.
    record["api"] = answer;
    pairs.emplace_back(
        "api",
        base::Sprintf("%s build %s", client->Base,
                      output::Str(base::ObjectOrEmpty(answer).value("build", base::Json()))));
  } catch (const std::exception& e) {
    pairs.emplace_back("api", client->Base + ": " + e.what());
  }
}

}  // namespace

// Local facts are gathered first and the network is used only with --check, so the plain command
// works offline.
void runVersion(app& a, const VersionOptions& opts) {
  // Stays empty when the program cannot find its own file; the version is still worth printing.
  std::string path;
  try {
    path = update::ExePath().string();
  } catch (const std::exception&) {
  }
  const update::Channel channel = update::DetectChannel(path);
  // The search needs this program's own path to tell the others from it, so it is skipped when
  // that is unknown.
  const std::vector<std::string> others =
      path.empty() ? std::vector<std::string>{} : update::OthersOnPath(path);
  const std::string_view platform = platform::PlatformText();

  // Text rows and JSON record are built side by side and must be kept in step by hand. They differ
  // on purpose: the row joins the edition's label to the version, while the record keeps the bare
  // version and has the edition as a key of its own.
  std::vector<output::Pair> pairs = {
      {std::string(edition::CommandName()), a.build.Version + labelSuffix()},
      {"commit", a.build.Commit},
      {"built", a.build.Date},
      {"platform", std::string(platform)},
      {"path", path},
      {"installed via", channel.Name},
  };
  base::Json record = {{"version", a.build.Version},
                       {"commit", a.build.Commit},
                       {"built", a.build.Date},
                       {"platform", platform},
                       {"path", path},
                       {"channel", channel.Name},
                       {"edition", edition::Edition()}};
  if (!others.empty()) {
    pairs.emplace_back("also on PATH", base::Join(others, ", "));
    record["others_on_path"] = others;
  }
  if (opts.check) check(a, pairs, record);

  const output::Printer& p = a.printer.value();
  // The usual case is one line, without the path or other copies found on PATH. Any other format,
  // or --check, shows the full set.
  if (p.Format == output::kTable && !opts.check) {
    *a.out << base::Sprintf("%s %s%s (%s, %s, built %s)\n", edition::CommandName(), a.build.Version,
                            labelSuffix(), a.build.Commit, platform, a.build.Date);
    a.out->flush();
    return;
  }
  p.PrintKV(pairs, record);
}

std::unique_ptr<cli::Command> newVersionCmd(app& a) {
  auto cmd = std::make_unique<cli::Command>(
      "version", "Show the CLI version (and, with --check, the newest release and the API build)");
  cmd->example = "  velx version\n  velx version --check\n  velx version -o json | jq -r .version";
  // Shared with the run lambda because the flag is written, and the command run, after this
  // function has returned.
  auto opts = std::make_shared<VersionOptions>();
  cmd->Flags().BoolVar(&opts->check, "check", cli::kNoShorthand, false,
                       "also look up the newest release and the API build");
  cmd->run = [&a, opts](cli::Command&, const cli::Args&) { runVersion(a, *opts); };
  return cmd;
}

}  // namespace velx::cmd
