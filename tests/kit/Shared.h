// Test data that is not ours: the folder "shared" beside the project root,
// read when present. Where it must be present (ZO_REQUIRE_SHARED=1 in the
// environment, as CI sets it), a test that finds a folder of it absent fails
// instead of skipping.
#pragma once

#include <filesystem>
#include <string_view>

namespace testkit {

// The folder name inside the shared data.
std::filesystem::path SharedData(std::string_view name);

// True when folder is absent, so that the caller skips; under
// ZO_REQUIRE_SHARED=1 the absence is also a test failure.
bool SharedDataAbsent(const std::filesystem::path& folder);

}  // namespace testkit
