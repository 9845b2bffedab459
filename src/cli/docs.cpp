/*
 * Renders commands as man pages or Markdown. GenMan and GenMarkdown write one page to a stream;
 * the tree forms visit the documented children first and pass each page to WriteFile. Each of
 * these four calls InitDefaults on the root before it reads flags or children. Man page text goes
 * through Roff for escaping, while Markdown text is copied as it is. Links between pages are built
 * by the same naming rule as the file names, so the two have to change together.
 */
#include "cli/docs.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velx::cli {
namespace {

std::string Replace(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// Serves both the walk over the tree and the links to children, so a page links only to children
// that the tree forms write.
std::vector<Command*> DocumentedChildren(const Command& cmd) {
  std::vector<Command*> out;
  for (Command* c : cmd.Commands()) {
    if (Documented(*c)) out.push_back(c);
  }
  return out;
}

bool HasSeeAlso(const Command& cmd) { return cmd.Parent() || !DocumentedChildren(cmd).empty(); }

std::vector<const Flag*> Listed(const std::vector<Flag*>& flags) {
  std::vector<const Flag*> out;
  for (const Flag* f : flags) {
    if (f->Listed()) out.push_back(f);
  }
  return out;
}

// ManFlags prints in the order it is given, so man pages sort here; the Markdown side can use
// Listed because FlagUsages sorts for itself.
std::vector<const Flag*> SortedListed(const std::vector<Flag*>& flags) {
  std::vector<const Flag*> out = Listed(flags);
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Text in roff: backslashes and hyphens escaped, no line that roff would read as a request, and
// every character outside ASCII as a glyph escape (\[u2026]), since plain groff reads its input
// as Latin-1 and warns on the bytes of UTF-8. An invalid byte is written as U+FFFD.
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    const char c = text[0];
    // At least one byte is dropped each round, so the loop ends even if decoding reports a size of
    // 0.
    text.remove_prefix(std::max<std::size_t>(d.size, 1));
    // One escape covers the whole character: the two bytes of "é" become \[u00E9].
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += fmt::format("\\[u{:04X}]", static_cast<std::uint32_t>(d.rune));
      line_start = false;
      continue;
    }
    // roff reads a line that starts with a dot or an apostrophe as a request. The zero-width \& in
    // front stops that: ".config" becomes "\&.config".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// Roff runs first and the double quotes are replaced after it; the other way round, the backslash
// of \(dq would be escaped again. A bare quote would end the macro's argument early.
std::string RoffQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : Roff(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Lines of nothing but blanks separate paragraphs, and several in a row add no empty one:
// "a\nb\n\n\nc" gives "a\nb" and "c". Indentation is kept, since RoffParagraph looks for it.
std::vector<std::string> Paragraphs(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (base::TrimSpace(line).empty()) {
      if (!current.empty()) out.push_back(current);
      current.clear();
      continue;
    }
    current += current.empty() ? line : "\n" + line;
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// A paragraph with indented lines (a list, commands to type) keeps its lines; others are filled.
std::string RoffParagraph(const std::string& paragraph) {
  // A single indented line is enough to keep the line breaks of the whole paragraph.
  bool indented = false;
  std::istringstream lines(paragraph);
  std::string line;
  while (std::getline(lines, line)) indented = indented || line[0] == ' ' || line[0] == '\t';
  if (!indented) return ".PP\n" + Roff(paragraph) + "\n";
  return ".PP\n.nf\n" + Roff(paragraph) + "\n.fi\n";
}

std::string ManFlags(const std::vector<const Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    // The font escapes stay outside the Roff call, which would otherwise escape their backslashes.
    std::string head = "\\fB" + Roff("--" + f->name) + "\\fP";
    if (f->shorthand != kNoShorthand) {
      head = "\\fB" + Roff(std::string("-") + f->shorthand) + "\\fP, " + head;
    }
    // Quotes make an empty text default visible, as in --name="".
    std::string value = f->Type() == "string" ? base::Quote(f->def_value) : f->def_value;
    // Brackets mark a value that may be left out: a bool "verbose" with shorthand 'v' and default
    // false reads -v, --verbose[=false].
    head += Roff(f->no_opt_def_value.empty() ? "=" + value : "[=" + value + "]");
    out += ".TP\n" + head + "\n" + Roff(f->usage) + "\n";
  }
  return out;
}

// Pages are documentation for everyone: 0644.
void WriteFile(const std::filesystem::path& path, const std::function<void(std::ostream&)>& gen) {
  // The page is built in memory first, so an exception while generating it leaves the file
  // untouched.
  std::ostringstream page;
  gen(page);
  base::WriteFile(path, page.str(), 0644);
}

}  // namespace

bool Documented(const Command& cmd) { return !cmd.IsHelpCommand() && !cmd.no_docs; }

void GenMan(Command& cmd, const ManHeader& header, std::ostream& out) {
  InitDefaults(cmd.Root());
  std::string dashed = Replace(cmd.CommandPath(), ' ', '-');
  std::string title = header.title;
  if (title.empty()) {
    // Only ASCII letters change: "velx-auth" becomes "VELX-AUTH".
    for (char c : dashed) title += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  // GenManTree repeats this fallback for the file extension; both must agree, or the references
  // would name another section than the files carry.
  std::string section = header.section.empty() ? "1" : header.section;

  out << ".nh\n";
  // The empty third argument is the date field; it has to be there to keep source and manual in
  // their places.
  out << ".TH " << RoffQuoted(title) << " " << RoffQuoted(section) << " \"\" "
      << RoffQuoted(header.source) << " " << RoffQuoted(header.manual) << "\n";
  out << ".SH NAME\n" << Roff(dashed) << " \\- " << Roff(cmd.short_help) << "\n";
  out << ".SH SYNOPSIS\n\\fB" << Roff(cmd.UseLine()) << "\\fP\n";
  out << ".SH DESCRIPTION\n";
  // A command without a long text is described by its short one.
  for (const auto& p : Paragraphs(cmd.long_help.empty() ? cmd.short_help : cmd.long_help)) {
    out << RoffParagraph(p);
  }
  std::vector<const Flag*> local = SortedListed(cmd.LocalFlags());
  if (!local.empty()) out << ".SH OPTIONS\n" << ManFlags(local);
  std::vector<const Flag*> inherited = SortedListed(cmd.InheritedFlags());
  if (!inherited.empty())
    out << ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" << ManFlags(inherited);
  if (!cmd.example.empty()) {
    // Only the end is trimmed, so the first line keeps its indentation and no blank lines come
    // before .fi.
    out << ".SH EXAMPLE\n.PP\n.nf\n" << Roff(base::TrimRightSpace(cmd.example)) << "\n.fi\n";
  }
  if (HasSeeAlso(cmd)) {
    std::vector<std::string> refs;
    if (cmd.Parent()) {
      refs.push_back(Replace(cmd.Parent()->CommandPath(), ' ', '-') + "(" + section + ")");
    }
    for (const Command* c : DocumentedChildren(cmd)) {
      refs.push_back(dashed + "-" + c->Name() + "(" + section + ")");
    }
    out << ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < refs.size(); ++i) {
      out << (i > 0 ? ", " : "") << "\\fB" << Roff(refs[i]) << "\\fP";
    }
    out << "\n";
  }
}

// Documented is asked about children only, so the command the walk starts from gets a page in any
// case.
void GenManTree(Command& cmd, const ManHeader& header, const std::filesystem::path& dir) {
  InitDefaults(cmd.Root());
  for (Command* c : DocumentedChildren(cmd)) GenManTree(*c, header, dir);
  std::string section = header.section.empty() ? "1" : header.section;
  std::string name = Replace(cmd.CommandPath(), ' ', '-') + "." + section;
  WriteFile(dir / name, [&](std::ostream& out) { GenMan(cmd, header, out); });
}

void GenMarkdown(Command& cmd, std::ostream& out) {
  InitDefaults(cmd.Root());
  std::string name = cmd.CommandPath();
  out << "## " << name << "\n\n";
  out << cmd.short_help << "\n\n";
  if (!cmd.long_help.empty()) out << "### Synopsis\n\n" << cmd.long_help << "\n\n";
  // A command that only groups others shows no usage line here, whereas GenMan prints one for
  // every command.
  if (cmd.Runnable()) out << "```\n" << cmd.UseLine() << "\n```\n\n";
  if (!cmd.example.empty()) out << "### Examples\n\n```\n" << cmd.example << "\n```\n\n";
  std::vector<const Flag*> local = Listed(cmd.LocalFlags());
  // FlagUsages ends its last line with a newline, so the closing fence needs none in front.
  if (!local.empty()) out << "### Options\n\n```\n" << FlagUsages(local) << "```\n\n";
  std::vector<const Flag*> inherited = Listed(cmd.InheritedFlags());
  if (!inherited.empty()) {
    out << "### Options inherited from parent commands\n\n```\n"
        << FlagUsages(inherited) << "```\n\n";
  }
  if (HasSeeAlso(cmd)) {
    out << "### SEE ALSO\n\n";
    if (const Command* parent = cmd.Parent()) {
      std::string path = parent->CommandPath();
      // The target has to match the name GenMarkdownTree gives the file: "velx auth" links to
      // velx_auth.md.
      out << "* [" << path << "](" << Replace(path, ' ', '_') << ".md)\t - " << parent->short_help
          << "\n";
    }
    for (const Command* c : DocumentedChildren(cmd)) {
      std::string path = name + " " + c->Name();
      out << "* [" << path << "](" << Replace(path, ' ', '_') << ".md)\t - " << c->short_help
          << "\n";
    }
    out << "\n";
  }
}

// All pages land in the one folder, whatever their depth; the full command path in the name tells
// apart subcommands that share a last word.
void GenMarkdownTree(Command& cmd, const std::filesystem::path& dir) {
  InitDefaults(cmd.Root());
  for (Command* c : DocumentedChildren(cmd)) GenMarkdownTree(*c, dir);
  std::string name = Replace(cmd.CommandPath(), ' ', '_') + ".md";
  WriteFile(dir / name, [&](std::ostream& out) { GenMarkdown(cmd, out); });
}

}  // namespace velx::cli
