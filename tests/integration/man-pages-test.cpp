// The manual pages as a reader gets them: every page of man/ is generated
// into the build tree with the configured paths and version, renders with
// groff without a single warning, and keeps the text its sections need.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "kest/platform/build-paths.h"
#include "tests/support/child-process.h"
#include "tests/support/tool-process.h"

namespace {

const std::string kSourceDir = KEST_TEST_SOURCE_DIR "/man";
const std::string kBuiltDir = KEST_TEST_BINARY_DIR "/man";

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(d)) {
      if (entry->d_name[0] != '.')
        names.push_back(entry->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The pages the build makes: one for each template in man/.
std::vector<std::string> built_pages() {
  std::vector<std::string> pages;
  for (const std::string &name : names_in(kSourceDir)) {
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".in") == 0)
      pages.push_back(name.substr(0, name.size() - 3));
  }
  return pages;
}

// groff from the command path, or "" when it is not installed.
std::string groff_program() {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/groff";
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos)
      return "";
    start = end + 1;
  }
}

class ManPagesTest : public testing::Test {
 protected:
  void SetUp() override {
    groff_ = groff_program();
    ASSERT_FALSE(groff_.empty()) << "groff is not installed (scripts/install-deps.sh installs groff-base)";
  }

  // The page as plain text: no bold or underline, lines long enough that
  // nothing is broken or hyphenated, runs of white space made one space.
  std::string plain_text(const std::string &page) {
    kest_test::ToolRun r = kest_test::run_tool(
        groff_, "groff", {"-man", "-Tutf8", "-rLL=2000n", "-P-c", "-P-b", "-P-o", "-P-u", kBuiltDir + "/" + page});
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return std::regex_replace(r.out, std::regex("\\s+"), " ");
  }

  std::string groff_;
};

// Nothing in man/ is installed as it is: every page has a template.
TEST_F(ManPagesTest, EveryPageIsGeneratedFromATemplate) {
  std::vector<std::string> sources = names_in(kSourceDir);
  std::vector<std::string> pages = built_pages();
  EXPECT_EQ(sources.size(), pages.size()) << "a page in man/ is not a .in template";
  EXPECT_EQ(pages, (std::vector<std::string>{"kest-cleanup-sockets.1", "kest-ctl.1", "kest-daemon-launch-helper.8",
                                             "kest-daemon.1", "kest-launch.1", "kest-monitor.1", "kest-send.1",
                                             "kest-uuidgen.1"}));
}

TEST_F(ManPagesTest, EveryPageRendersWithoutWarnings) {
  for (const std::string &page : built_pages()) {
    SCOPED_TRACE(page);
    kest_test::ToolRun r = kest_test::run_tool(groff_, "groff", {"-ww", "-man", "-Tutf8", kBuiltDir + "/" + page});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out, "");
  }
}

// Every placeholder was filled in, and every page carries the same footer.
TEST_F(ManPagesTest, ConfiguredValuesAndFooter) {
  for (const std::string &page : built_pages()) {
    SCOPED_TRACE(page);
    std::string source;
    ASSERT_TRUE(kest_test::read_file(kBuiltDir + "/" + page, &source));
    EXPECT_FALSE(std::regex_search(source, std::regex("@[A-Za-z_]+@"))) << "an unconfigured placeholder";
    std::string text = plain_text(page);
    EXPECT_NE(text.find(" Kest " KEST_PROJECT_VERSION " "), std::string::npos) << text;
  }
}

// Text that a page must show whole, as its reader sees it.
TEST_F(ManPagesTest, SectionsKeepTheirText) {
  struct Case {
    const char *page;
    std::string text;
  };
  const Case cases[] = {
      // Lines beginning with a quote would be swallowed as requests.
      {"kest-send.1", "\"Interface name was not valid: 'NAME'\", \"Member name was not valid: 'NAME'\", "
                      "\"Bus name was not valid: 'NAME'\"); a bad contents argument"},
      {"kest-send.1", "unset or empty, " KEST_SYSTEM_BUS_DEFAULT_ADDRESS},
      {"kest-monitor.1", "see MATCH RULES in kest-daemon(1)"},
      {"kest-daemon.1", "MATCH RULES"},
      {"kest-daemon.1", "type='signal',interface='org.example.Iface',member='Changed'"},
      {"kest-daemon.1", "path_namespace=PATH"},
      {"kest-daemon.1", "arg0namespace=NAME"},
      {"kest-daemon.1", "eavesdrop=true|false"},
      {"kest-daemon-launch-helper.8", KEST_SYSTEM_CONFIG_FILE " The system bus configuration file."},
      {"kest-daemon-launch-helper.8", "KEST_STARTER_ADDRESS to the built-in address of the system bus, "
                                      KEST_SYSTEM_BUS_DEFAULT_ADDRESS ","},
      {"kest-daemon-launch-helper.8", KEST_DATADIR "/kest-1/system-services/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.page) + ": " + c.text);
    std::string text = plain_text(c.page);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

}  // namespace
