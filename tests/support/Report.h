// What the run-time and end-to-end tests check of a failure report, and random
// file contents.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "support/Support.h"

// The report of a failure that reached the top: its class-and-message line
// between the address lines, CR LF everywhere, an empty line at the end,
// nothing on standard error, exit status 217.
inline void ExpectReport(const TRunResult& r, const std::string& classAndMessage) {
  EXPECT_EQ(r.Status, 217);
  EXPECT_EQ(r.Err, "");
  static const std::regex shape(
      "An unhandled exception occurred at \\$[0-9A-F]{8} :\r\n([^\r\n]*)\r\n"
      "(  \\$[0-9A-F]{8}\r\n){1,17}\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.Out, m, shape)) << r.Out;
  EXPECT_EQ(m[1].str(), classAndMessage);
}

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}
