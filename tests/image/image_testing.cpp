/*
 * Turns exceptions into comparable text and brackets the whole test run with the image library's
 * start-up and shutdown.
 */
#include <gtest/gtest.h>

#include "ImageTesting.h"

std::string FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    // ClassName comes from the caught reference, so derived exceptions give their own names.
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "none";
}

std::string InvalidIndexText(const char* word, int index) {
  return "ZoImageException: Invalid " + std::string(word) + " index " + std::to_string(index);
}

namespace {

// The image library's start-up, as every program runs it.
class ImageLibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ZoimageStartup(); }
  void TearDown() override { ZoimageShutdown(); }
};

// Initialised before main; GoogleTest owns and deletes the object.
const auto* const Environment = ::testing::AddGlobalTestEnvironment(new ImageLibraryEnvironment);

}  // namespace
