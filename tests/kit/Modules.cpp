#include "kit/Modules.h"

#include "image/Zoimage.h"
#include "png/PNGcomn.h"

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
