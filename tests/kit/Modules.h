// The modules the reader and the writer stand on, started once per program.
#pragma once

#include <gtest/gtest.h>

namespace testkit {

// The image library and the PNG container, as every program starts them;
// once, however often called.
void StartModules();

// A test suite that needs them.
class TModulesTest : public testing::Test {
 public:
  static void SetUpTestSuite() { StartModules(); }
};

}  // namespace testkit
