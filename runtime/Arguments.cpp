/*
 * Keeps only the pointer given to SetArguments, so that vector must outlive later ArgumentAt
 * calls, which copy from it.
 */
#include "runtime/Arguments.h"

namespace zoimage {

namespace {
int ArgCount = 0;
char** ArgVector = nullptr;
}  // namespace

void SetArguments(int argc, char** argv) {
  ArgCount = argv != nullptr && argc > 0 ? argc : 0;
  ArgVector = argv;
}

std::string ArgumentAt(std::int32_t i) {
  if (i < 0 || i >= ArgCount || ArgVector[i] == nullptr) return std::string();
  return std::string(ArgVector[i]);
}

}  // namespace zoimage
