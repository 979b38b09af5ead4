// One version number for everything a release ships: the library's
// ZOIMAGE_VERSION (from the top CMakeLists.txt), the manual pages' headers,
// the changelog's newest entry and the Debian package's version.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/ZoimageVersion.h"

namespace {

const std::filesystem::path kSource = ZO_SOURCE_DIR;

// The first line of the file that starts with prefix, without the prefix;
// empty when there is none.
std::string LineAfter(const std::filesystem::path& file, const std::string& prefix) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return {};
}

TEST(Version, TheManualPagesNameTheLibraryVersion) {
  std::vector<std::filesystem::path> pages;
  for (const auto& entry : std::filesystem::directory_iterator(kSource / "docs/man")) {
    if (entry.path().extension() == ".1") pages.push_back(entry.path());
  }
  ASSERT_FALSE(pages.empty());
  for (const auto& page : pages) {
    // .TH NAME 1 "date" "program version" "User Commands"
    const std::string program = page.stem().string();
    const std::string header = LineAfter(page, ".TH ");
    EXPECT_NE(header.find('"' + program + ' ' + ZOIMAGE_VERSION + '"'), std::string::npos)
        << page << ": " << header;
  }
}

TEST(Version, TheChangelogAndThePackageNameTheLibraryVersion) {
  // "## 1.1.0 — date" and "file2png (1.1.0) unstable; urgency=medium".
  const std::string entry = LineAfter(kSource / "CHANGELOG.md", "## ");
  EXPECT_EQ(entry.substr(0, entry.find(' ')), ZOIMAGE_VERSION) << entry;
  const std::string package = LineAfter(kSource / "debian/changelog", "file2png (");
  EXPECT_EQ(package.substr(0, package.find(')')), ZOIMAGE_VERSION) << package;
}

}  // namespace
