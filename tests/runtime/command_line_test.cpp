/*
 * Runs SplitCommandLine over a table of lines and compares the words it gives with those expected,
 * wildcards and UTF-8 bytes passing through unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/CommandLine.h"

using namespace zoimage;

namespace {

// Backslashes are special only before a quote: three give one backslash and a literal quote, four
// give two and a quote that opens or closes quoting. An empty line still gives one empty word.
TEST(CommandLine, SplitsByTheWindowsRules) {
  const struct {
    const char* Line;
    std::vector<std::string> Words;
  } cases[] = {
      {"", {""}},
      {"prog", {"prog"}},
      {"prog  a\tb  ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
      {"C:\\dir\\x.exe\\ a", {"C:\\dir\\x.exe\\", "a"}},
      {"pr\"o g\"x a", {"pro gx", "a"}},
      {"p \"abc\" d e", {"p", "abc", "d", "e"}},
      {"p a\\\\\\b d\"e f\"g h", {"p", "a\\\\\\b", "de fg", "h"}},
      {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
      {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
      {"p a\"b\"\" c d", {"p", "ab\" c d"}},
      {"p \"\" \"\"", {"p", "", ""}},
      {"p \"open to the end", {"p", "open to the end"}},
      {"p trailing\\", {"p", "trailing\\"}},
      {"p \"q\\\\\"", {"p", "q\\"}},
      {"p *.txt ?", {"p", "*.txt", "?"}},
      {"p \xD0\xBC\xD0\xB8\xD1\x80.bin", {"p", "\xD0\xBC\xD0\xB8\xD1\x80.bin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.Line), c.Words) << c.Line;
}

}  // namespace
