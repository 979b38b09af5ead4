// Names as Windows reads them: a file name that the system would take for a
// device (aux.png) is refused as an output, the devices asked for as
// themselves are written as before, and the programs take long paths.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/Report.h"
#include "support/Support.h"

namespace {

const std::string File2png = ZO_FILE2PNG;
const std::string Png2file = ZO_PNG2FILE;
const std::string Grey2file = ZO_GREY2FILE;

// Each test starts from a folder with exactly two entries, the file "in" and the empty folder
// "sub", which the entry counts build on.
class WindowsNamesTest : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    ASSERT_TRUE(WriteFile(dir.File("in"), "some bytes"));
    std::filesystem::create_directory(dir.File("sub"));
  }
  TRunResult Run(const std::string& exe, const std::vector<std::string>& args) {
    return RunTool(exe, args, dir.Path());
  }
  // Counts files and folders at every depth, so a file that appears inside "sub" is noticed as
  // well.
  std::size_t Entries() const {
    std::size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.Path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
};

TEST_F(WindowsNamesTest, FileNamesThatAreDevicesAreRefusedAsOutputs) {
  // Gives the two unpacking programs a valid picture, so that only the output name can make them
  // fail. The count is taken after it and is three: in, p.png and sub.
  ASSERT_EQ(Run(File2png, {"in", "p.png"}).Status, 0);
  const std::size_t before = Entries();
  // Device names with an extension behind them, in either case, with one or two dots, below a
  // folder with either slash, through "..", and as a full path.
  const std::string names[] = {
      "aux.png",    "nul.png",      "NUL.PNG",     "Com1.txt",          "lpt1.x",
      "prn.tar.gz", "sub\\con.txt", "sub/aux.png", "sub\\..\\com9.log", dir.File("nul.png")};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The message has to quote the name as it was given, not a resolved path.
    ExpectReport(Run(File2png, {"in", name}),
                 "EFCreateError : Unable to create file \"" + name + "\"");
    ExpectReport(Run(Png2file, {"p.png", name}),
                 "EFCreateError : Unable to create file \"" + name + "\"");
    ExpectReport(Run(Grey2file, {"p.png", name}),
                 "EFCreateError : Unable to create file \"" + name + "\"");
  }
  EXPECT_EQ(Entries(), before);
}

TEST_F(WindowsNamesTest, DevicesAskedForAsThemselvesTakeTheOutput) {
  // Unlike the refused names these have no extension: a plain device name, one with a colon, and
  // one behind a folder.
  for (const std::string name : {"NUL", "nul", "NUL:", "sub\\nul"}) {
    SCOPED_TRACE(name);
    const TRunResult r = Run(File2png, {"in", name});
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_EQ(Entries(), 2u);  // in, sub
}

// Paths longer than MAX_PATH, without \\?\ in front.
TEST_F(WindowsNamesTest, LongPathsWork) {
  // Grows by 41 characters a step, a backslash and forty letters, so no single folder name gets
  // near the length limit of its own. A start of 50 characters ends at 337 after seven steps.
  std::string folder = dir.Path();
  while (folder.size() < 300) folder += "\\" + std::string(40, 'd');
  std::error_code error;
  // Long paths depend on a system setting, so a folder that cannot be made skips the test instead
  // of failing it.
  if (!std::filesystem::create_directories(std::filesystem::u8path(folder), error)) {
    GTEST_SKIP() << "this system takes no long paths (LongPathsEnabled): " << error.message();
  }
  const std::string png = folder + "\\p.png";
  const std::string back = folder + "\\back";
  // MAX_PATH is 260 and counts the terminating null, so 259 characters is the longest ordinary
  // path.
  ASSERT_GT(png.size(), 259u);
  EXPECT_EQ(Run(File2png, {"in", png}).Status, 0);
  EXPECT_EQ(Run(Png2file, {png, back}).Status, 0);
  EXPECT_EQ(ReadFile(back), "some bytes");
}

// Each program's manifest declares that it takes long paths.
TEST(WindowsManifest, EveryProgramIsLongPathAware) {
  for (const std::string& exe : {File2png, Png2file, Grey2file}) {
    SCOPED_TRACE(exe);
    std::wstring wide(exe.begin(), exe.end());
    // Loaded as data: the program is mapped only so that its resources can be read, and none of
    // its code runs.
    const HMODULE module = ::LoadLibraryExW(
        wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const HGLOBAL loaded = ::LoadResource(module, found);
    const auto* text = static_cast<const char*>(::LockResource(loaded));
    // The length comes from the resource itself, as its text need not end with a null. The string
    // is a copy and does not depend on the module staying loaded.
    const std::string manifest(text, ::SizeofResource(module, found));
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos)
        << manifest;
    ::FreeLibrary(module);
  }
}

}  // namespace
