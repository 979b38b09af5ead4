/*
 * Locates shared test data and decides whether its absence means a skip or a failure.
 */
#include "kit/Shared.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testkit {

std::filesystem::path SharedData(std::string_view name) {
  return std::filesystem::path(ZO_SHARED_DIR) / name;
}

bool SharedDataAbsent(const std::filesystem::path& folder) {
  if (std::filesystem::is_directory(folder)) return false;
  const char* required = std::getenv("ZO_REQUIRE_SHARED");
  if (required != nullptr && std::string(required) == "1") {
    // ADD_FAILURE does not leave the function, so the caller still gets true and skips.
    ADD_FAILURE() << folder << " is absent, and ZO_REQUIRE_SHARED=1 asks for it";
  }
  return true;
}

}  // namespace testkit
