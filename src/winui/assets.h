// The desktop app's one HTML document, assembled in memory from the page files compiled into the
// program: index.html with its stylesheet and scripts inlined and the bridge script placed first.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velx::winui {

// One file of the page folder: its name (such as "app.css") and its bytes.
struct PageFile {
  std::string_view name;
  std::string_view text;
};

// The page folder as the build compiled it, in name order.
std::span<const PageFile> EmbeddedFiles();

// The most the browser is handed as one string: 1,900 KiB.
inline constexpr std::size_t kMaxPageBytes = 1'945'600;

// index.html with every tag <link rel="stylesheet" href="NAME"> and <script src="NAME"></script>
// of exactly that form replaced by the named file's text inside <style> or <script> (each on
// lines of its own). Other spellings of the tags are left as they are. firstError is the first
// problem met, stylesheets before scripts and then in document order, "" when none: a name the
// files lack (its tag becomes an empty element), or a script holding "</script" in any letter
// case (inlined all the same).
struct Inlined {
  std::string html;
  std::string firstError;
};
Inlined inlineTags(std::string_view index, std::span<const PageFile> files);

// The assembled document: index.html inlined as above, then bridge.js placed as a script just
// before the first "</head>". Throws base::Error with the sentence that the user is shown for
// the first inlining problem, a bridge that cannot be placed, a NUL character, or a page over
// kMaxPageBytes.
std::string page(std::span<const PageFile> files);
// page() over EmbeddedFiles().
std::string page();

}  // namespace velx::winui
