#include "cli/docs.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_tree.h"

namespace velx::cli::testing {
namespace {

namespace fs = std::filesystem;

// Every file of a folder by name, with its contents.
std::map<std::string, std::string> ReadFolder(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::stringstream text;
    text << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    files[entry.path().filename().string()] = text.str();
  }
  return files;
}

class Docs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cli_docs_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Compares each page with the expected one; the expected pages come from the test program's
  // `docs --format man|markdown --dir tests/cli/testdata/<man|markdown>`.
  void ExpectPages(const fs::path& dir, const std::string& expected) {
    std::map<std::string, std::string> got = ReadFolder(dir);
    std::map<std::string, std::string> want = ReadFolder(fs::path(CLI_TESTDATA) / expected);
    std::vector<std::string> got_names;
    std::vector<std::string> want_names;
    for (const auto& [name, text] : got) got_names.push_back(name);
    for (const auto& [name, text] : want) want_names.push_back(name);
    ASSERT_EQ(got_names, want_names);
    for (const auto& [name, text] : want) EXPECT_EQ(got[name], text) << name;
  }

  fs::path m_dir;
};

const ManHeader kHeader{"VELX", "1", "Velx 1.2.3", "Velx CLI"};

TEST_F(Docs, ManPagesMatchTheExpectedOnes) {
  auto root = BuildTestTree("velx", nullptr);
  GenManTree(*root, kHeader, m_dir);
  ExpectPages(m_dir, "man");
}

TEST_F(Docs, MarkdownPagesMatchTheExpectedOnes) {
  auto root = BuildTestTree("velx", nullptr);
  GenMarkdownTree(*root, m_dir);
  ExpectPages(m_dir, "markdown");
}

TEST_F(Docs, PagesDoNotDependOnWhatHelpHides) {
  auto root = BuildTestTree("velx", nullptr);
  for (Command* c : root->Commands()) {
    if (c->Name() == "admin") c->hidden = false;
  }
  fs::create_directories(m_dir / "man");
  fs::create_directories(m_dir / "markdown");
  GenManTree(*root, kHeader, m_dir / "man");
  GenMarkdownTree(*root, m_dir / "markdown");
  ExpectPages(m_dir / "man", "man");
  ExpectPages(m_dir / "markdown", "markdown");
}

TEST_F(Docs, HeaderDefaultsAndWriteFailures) {
  auto root = BuildTestTree("velx-sh", nullptr);
  Command& volume = *root->Commands().back();
  std::ostringstream page;
  GenMan(volume, {"", "", "src", "manual"}, page);
  EXPECT_EQ(page.str().rfind(".nh\n.TH \"VELX\\-SH\\-VOLUME\" \"1\" \"\" \"src\" \"manual\"\n", 0),
            0u);
  EXPECT_NE(page.str().find("\\fBvelx\\-sh\\-volume\\-create(1)\\fP"), std::string::npos);

  fs::path missing = m_dir / "missing";
  try {
    GenManTree(*root, kHeader, missing);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open " + missing.string() + "/", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace velx::cli::testing
