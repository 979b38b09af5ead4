// The process's argument vector.
#pragma once

#include <cstdint>
#include <string>

namespace zoimage {

void SetArguments(int argc, char** argv);
// Argument i (0: the program's path); the empty text for any other i. Never fails.
std::string ArgumentAt(std::int32_t i);

}  // namespace zoimage
