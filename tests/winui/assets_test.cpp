/*
 * Checks how the window's single HTML page is put together from a list of named files. Stylesheet
 * and script tags in index.html are replaced by the contents of the files they name, and the
 * bridge script is placed before the closing head tag. A page is refused if a named file is
 * absent, a text would break it or it is too long. Small made-up lists try these rules one at a
 * time; the last test assembles the files built into the program.
 */
#include "winui/assets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace velx::winui {
namespace {

// The assembled page, or "error: <sentence>".
std::string assemble(const std::vector<PageFile>& files) {
  try {
    return page(files);
  } catch (const base::Error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(PageTest, Assembles) {
  struct Case {
    const char* label;
    std::vector<PageFile> files;
    std::string want;
  };
  // The length is given because a string made from the literal alone would stop at the NUL: three
  // characters instead of four.
  const std::string nul("p{}\0", 4);
  // Tags are matched by exact spelling, so single quotes, a second space or a slash before the
  // closing bracket leave a tag alone. Stylesheets are inlined before scripts, hence a.css is
  // named though b.js stands earlier. The end of a script element is found in any letter case, as
  // a browser would end the element there, while the closing head tag is looked for in lower case
  // only.
  const Case cases[] = {
      {"both tag forms are inlined and the bridge comes first, after the stylesheet",
       {{"index.html", R"(<html><head><link rel="stylesheet" href="a.css"></head>)"
                       R"(<body><script src="x.js"></script></body></html>)"},
        {"a.css", "p{}"},
        {"x.js", "go()"},
        {"bridge.js", "B"}},
       "<html><head><style>\np{}\n</style><script>\nB\n</script>\n</head>"
       "<body><script>\ngo()\n</script></body></html>"},
      {"tags of another spelling are left as they are",
       {{"index.html", R"(<head></head><script src='x.js'></script><script  src="x.js"></script>)"
                       R"(<script src="x.js" ></script><link rel="stylesheet" href="a.css"/>)"
                       R"(<link rel="stylesheet"  href="a.css"><script src=""></script>)"},
        {"a.css", "p{}"},
        {"x.js", "go()"},
        {"bridge.js", "B"}},
       "<head><script>\nB\n</script>\n</head><script src='x.js'></script>"
       R"(<script  src="x.js"></script><script src="x.js" ></script>)"
       R"(<link rel="stylesheet" href="a.css"/><link rel="stylesheet"  href="a.css">)"
       R"(<script src=""></script>)"},
      {"a script that ends a script element",
       {{"index.html", R"(<head></head><script src="x.js"></script>)"},
        {"x.js", "a('</SCRIPT>')"},
        {"bridge.js", "B"}},
       "error: x.js contains </script, which cannot be inlined"},
      {"a missing stylesheet is named before a missing script earlier in the page",
       {{"index.html",
         R"(<head><script src="b.js"></script><link rel="stylesheet" href="a.css"></head>)"},
        {"bridge.js", "B"}},
       "error: the page names a.css, which is not in the build"},
      {"no closing head tag in lower case",
       {{"index.html", "<HEAD></HEAD>"}, {"bridge.js", "B"}},
       "error: the bridge script cannot be placed in the page"},
      {"a bridge that ends a script element",
       {{"index.html", "<head></head>"}, {"bridge.js", "x</Script>"}},
       "error: the bridge script cannot be placed in the page"},
      {"a NUL character in an inlined file",
       {{"index.html", R"(<head><link rel="stylesheet" href="a.css"></head>)"},
        {"a.css", nul},
        {"bridge.js", "B"}},
       "error: the page contains a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(assemble(c.files), c.want);
  }
}

TEST(PageTest, MissingFilesBecomeEmptyElementsAndOnlyTheFirstIsNamed) {
  const std::vector<PageFile> files = {{"c.js", "go()"}};
  Inlined r = inlineTags(R"(<link rel="stylesheet" href="a.css"><script src="b.js"></script>)"
                         R"(<script src="c.js"></script><script src="d.js"></script>)",
                         files);
  // An inlined text gets a line break on each side, a missing one leaves nothing between the tags.
  // b.js and d.js are missing too but do not replace the first error.
  EXPECT_EQ(r.html, "<style></style><script></script><script>\ngo()\n</script><script></script>");
  EXPECT_EQ(r.firstError, "the page names a.css, which is not in the build");
}

TEST(PageTest, TakesAPageUpTo1900KiB) {
  const std::string bridge = "B";
  // What assembly adds around the bridge before </head>.
  const std::size_t added = std::string("<script>\n\n</script>\n").size() + bridge.size();
  auto pageOf = [&](std::size_t size) {
    std::string index = "<head></head>";
    // With a one-byte bridge, added is 21 and the index begins with 13 characters, so size - 34
    // letters bring the page to exactly size. A size below 34 would wrap the unsigned subtraction.
    index += std::string(size - index.size() - added, 'x');
    return assemble({{"index.html", index}, {"bridge.js", bridge}});
  };
  EXPECT_EQ(pageOf(kMaxPageBytes).size(), kMaxPageBytes);
  // The limit itself is allowed. One byte more still reads 1900 KB, since the size is given in
  // whole KB.
  EXPECT_EQ(pageOf(kMaxPageBytes + 1),
            "error: the page is 1900 KB, over what WebView2 loads from a string");
}

TEST(PageTest, TheBuiltPagesAssemble) {
  const std::string html = page();
  auto text = [](std::string_view name) {
    for (const PageFile& f : EmbeddedFiles()) {
      if (f.name == name) return std::string(f.text);
    }
    ADD_FAILURE() << name << " is not embedded";
    return std::string();
  };
  const std::size_t styleEnd = html.find("\n</style>");
  ASSERT_NE(styleEnd, std::string::npos);
  EXPECT_LT(html.find("</head>"), html.find("<body>"));
  // Equal positions mean that the first script element of the page is the whole bridge, so it runs
  // before the other scripts.
  EXPECT_EQ(html.find("<script", 0), html.find("<script>\n" + text("bridge.js") + "\n</script>"));
  EXPECT_GT(html.find("<script"), styleEnd);

  // Every script tag was inlined, except the guard's tag for the mock, which stays a tag.
  EXPECT_EQ(html.find("<script src="), html.find(R"(<script src="mock.js"><\/script>)"));
  EXPECT_EQ(html.find(text("mock.js")), std::string::npos);
  // The build's settings stand in the place of the folder's build.js.
  EXPECT_NE(html.find(R"(window.VX.build = { wordmark: ["vellumix", "backup", ".example"], )"
                     R"(hostedDomain: "vellumix.example",)"
                     "\n"
                     R"(  storageLabel: "Vellumix storage", supportAddress: "support@vellumix.example",)"
                     "\n"
                     R"(  downloadBase: "https://dl.vellumix.example",)"
                     "\n"
                     R"(  apiBase: "https://api.vellumix.example", providerDomain: "amazonaws.com" };)"),
            std::string::npos);
  for (const char* name :
       {"util.js", "ui.js", "state.js", "pickers.js", "volumesettings.js", "volumes.js", "newvolume.js",
        "timetravel.js", "boards.js", "account.js", "operator.js", "hubs.js", "main.js"}) {
    SCOPED_TRACE(name);
    // The search includes the element's tags and line breaks, so a file that was cut or altered is
    // not found.
    EXPECT_NE(html.find("<script>\n" + text(name) + "\n</script>"), std::string::npos);
  }
}

}  // namespace
}  // namespace velx::winui
