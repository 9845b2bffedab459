// `velx docs` (hidden): the reference of the whole command tree as man pages or Markdown
// files, one page per documented command.
#include "cli/docs.h"

#include <memory>

#include "base/files.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/validate.h"

namespace velx::cmd {
namespace {

struct DocsOptions {
  std::string dir = "docs-out";
  std::string format = "man";
};

void runDocs(app& a, cli::Command& root, const DocsOptions& opts) {
  // The folder comes first, whatever the format says.
  base::MkdirAll(opts.dir, 0755);
  if (opts.format == "man") {
    cli::GenManTree(root, cli::ManHeader{"VELX", "1", "Velx " + a.build.Version, "Velx CLI"},
                    opts.dir);
  } else if (opts.format == "markdown") {
    cli::GenMarkdownTree(root, opts.dir);
  } else {
    throw exitError(2, "--format must be man or markdown");
  }
}

}  // namespace

std::unique_ptr<cli::Command> newDocsCmd(app& a) {
  auto cmd = std::make_unique<cli::Command>(
      "docs", "Generate the man page or Markdown reference (used by the build)");
  cmd->hidden = true;
  cmd->no_docs = true;
  cmd->example =
      "  velx docs --format man --dir ./man\n  velx docs --format markdown --dir ./docs-out";
  auto opts = std::make_shared<DocsOptions>();
  cmd->Flags().StringVar(&opts->dir, "dir", cli::kNoShorthand, "docs-out", "output directory");
  cmd->Flags().StringVar(&opts->format, "format", cli::kNoShorthand, "man", "man or markdown");
  cmd->run = [&a, opts](cli::Command& self, const cli::Args&) { runDocs(a, self.Root(), *opts); };
  return cmd;
}

}  // namespace velx::cmd
