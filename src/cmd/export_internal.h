// What the two halves of the export family share: making an export (export.cpp: keygen,
// prepare, download, and the family itself) and reading one (export_read.cpp: show, verify,
// open, extract).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/app.h"
#include "cmd/validate.h"
#include "edition/edition.h"
#include "output/output.h"

namespace velx::cmd {

// Overwrites a secret in memory before it is dropped.
void wipe(std::string& secret);

// The text through the edition's rewriter, then filled in.
template <class... Args>
std::string edited(std::string_view format, const Args&... args) {
  return base::Sprintf(edition::CommandText(format), args...);
}

// Appends a row whose value has several lines: in a table they stand under each other where the
// values begin (the row is the last, so every key is known); other formats keep the text.
void addLinesRow(std::vector<output::Pair>& rows, const output::Printer& printer, std::string key,
                 const std::string& lines);

// Names and texts that come from an export or an image, made safe for a terminal.
std::string shown(std::string_view text);

// Runs a command that reads or fetches an export or an image. The library's errors can name what
// the media or a link's server hold (a manifest's volume, a folder found on a disc, a path being
// written, an answer's header): their control characters are escaped line by line, so a
// message keeps its lines and its cause.
template <class Run>
void readingExport(Run&& run) {
  try {
    run();
  } catch (const exitError&) {
    throw;
  } catch (const base::Error& e) {
    std::vector<std::string> lines = base::Split(e.what(), "\n");
    for (std::string& line : lines) line = shown(line);
    throw base::Error(base::Join(lines, "\n"), std::current_exception());
  }
}

// The reading commands, in the order the family lists them.
std::unique_ptr<cli::Command> newShowCmd(app& a);
std::unique_ptr<cli::Command> newVerifyCmd(app& a);
std::unique_ptr<cli::Command> newOpenCmd(app& a);
std::unique_ptr<cli::Command> newExtractCmd(app& a);

}  // namespace velx::cmd
