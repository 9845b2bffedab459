// Reference pages of a command tree: man pages (roff) and Markdown, one per command. Every
// command gets a page except `help` and commands marked no_docs, whether hidden or not, so the
// pages do not change with what help lists. Pages carry no date and no generation notice.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "cli/command.h"

namespace velx::cli {

// The fields of a man page's title line. An empty title is the command path in capitals, an
// empty section "1".
struct ManHeader {
  std::string title;
  std::string section = "1";
  std::string source;
  std::string manual;
};

// Whether a command gets a page of its own.
bool Documented(const Command& cmd);

void GenMan(Command& cmd, const ManHeader& header, std::ostream& out);
// Writes the page of cmd and of every documented command below it into dir, each named by its
// command path with "-" between the words and the section as extension ("velx-auth-login.1").
// The folder must exist; a file that cannot be written is a base::Error.
void GenManTree(Command& cmd, const ManHeader& header, const std::filesystem::path& dir);

void GenMarkdown(Command& cmd, std::ostream& out);
// Writes the Markdown pages of cmd and of every documented command below it into dir, each named
// by its command path with "_" between the words and ".md" ("velx_auth_login.md").
void GenMarkdownTree(Command& cmd, const std::filesystem::path& dir);

}  // namespace velx::cli
