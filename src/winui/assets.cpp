/*
 * Builds the app's page as one self-contained HTML string from the embedded files. Stylesheet and
 * script tags in the index are replaced by the text of the files they name, then the bridge script
 * goes in before the end of the head. The finished text is checked last, because inlining can add
 * both size and stray characters. Problems found while inlining are collected and become an
 * exception only in page.
 */
#include "winui/assets.h"

#include "base/format.h"
#include "base/strings.h"

namespace velx::winui {
namespace {

const PageFile* findFile(std::span<const PageFile> files, std::string_view name) {
  // Names must match exactly, case included; the result points into files and lives as long as
  // they do.
  for (const PageFile& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool holdsScriptEnd(std::string_view text) {
  // An HTML parser ends a script element at this text in any letter case, even inside a JavaScript
  // string, so inlining such a file would cut it short.
  return base::Contains(base::ToLower(text), "</script");
}

// Copies text with every tag `open NAME" close` replaced by inlined(NAME), where NAME is a run
// of characters other than a double quote. Replacements are not searched again.
template <class Inline>
std::string replaceTags(std::string_view text, std::string_view open, std::string_view close,
                        Inline inlined) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(open, pos);
    if (at == std::string_view::npos) break;
    std::size_t nameStart = at + open.size();
    std::size_t quote = text.find('"', nameStart);
    if (quote == std::string_view::npos) break;
    // An empty name, or anything but close after the quote, as in src="a.js" defer, leaves the tag
    // alone. Copying past open moves pos forward, so the loop cannot find the same tag again.
    if (quote == nameStart || text.substr(quote + 1, close.size()) != close) {
      out.append(text.substr(pos, nameStart - pos));
      pos = nameStart;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    out += inlined(text.substr(nameStart, quote - nameStart));
    // For <script src="app.js"></script> at 0 the name starts at 13, the quote is at 19, and the
    // search resumes at 19 + 1 + 10 = 30.
    pos = quote + 1 + close.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

Inlined inlineTags(std::string_view index, std::span<const PageFile> files) {
  Inlined r;
  auto record = [&r](std::string error) {
    // Only the first problem is kept; inlining goes on with an empty element in place of the
    // missing file.
    if (r.firstError.empty()) r.firstError = std::move(error);
  };
  auto missing = [&](std::string_view name) {
    record(base::Sprintf("the page names %s, which is not in the build", name));
  };
  std::string styled = replaceTags(index, R"(<link rel="stylesheet" href=")", ">",
                                   [&](std::string_view name) -> std::string {
                                     const PageFile* f = findFile(files, name);
                                     if (!f) {
                                       missing(name);
                                       return "<style></style>";
                                     }
                                     return base::Join({"<style>\n", f->text, "\n</style>"}, "");
                                   });
  // Scripts come second, so the text of an inlined script is not searched for either kind of tag.
  r.html = replaceTags(
      styled, R"(<script src=")", "></script>", [&](std::string_view name) -> std::string {
        const PageFile* f = findFile(files, name);
        if (!f) {
          missing(name);
          return "<script></script>";
        }
        if (holdsScriptEnd(f->text)) {
          record(base::Sprintf("%s contains </script, which cannot be inlined", name));
        }
        return base::Join({"<script>\n", f->text, "\n</script>"}, "");
      });
  return r;
}

std::string page(std::span<const PageFile> files) {
  const PageFile* index = findFile(files, "index.html");
  // A missing index is treated as an empty page, which has no </head> and so fails at the bridge
  // check below.
  Inlined r = inlineTags(index ? index->text : std::string_view(), files);
  if (!r.firstError.empty()) throw base::Error(r.firstError);

  const PageFile* bridge = findFile(files, "bridge.js");
  std::size_t head = r.html.find("</head>");
  if (!bridge || holdsScriptEnd(bridge->text) || head == std::string::npos) {
    throw base::Error("the bridge script cannot be placed in the page");
  }
  r.html.replace(head, std::string_view("</head>").size(),
                 base::Join({"<script>\n", bridge->text, "\n</script>\n</head>"}, ""));

  // WebView2 takes such a page as a null-terminated string, so everything after a NUL would be
  // lost.
  if (r.html.find('\0') != std::string::npos) {
    throw base::Error("the page contains a NUL character");
  }
  if (r.html.size() > kMaxPageBytes) {
    throw base::Errorf("the page is %d KB, over what WebView2 loads from a string",
                       r.html.size() / 1024);
  }
  // r.html is a member, not a local variable, so without std::move the whole page would be copied.
  return std::move(r.html);
}

std::string page() { return page(EmbeddedFiles()); }

}  // namespace velx::winui
