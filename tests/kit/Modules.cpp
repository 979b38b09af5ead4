/*
 * Runs both start-ups on the first call only, guarded by a function-local static.
 */
#include "kit/Modules.h"

#include "image/Zoimage.h"
#include "png/PNGcomn.h"

using namespace zoimage;

namespace testkit {

void StartModules() {
  static const bool started = [] {
    ZoimageStartup();
    PNGcomnStartup();
    return true;
  }();
  (void)started;
}

}  // namespace testkit
