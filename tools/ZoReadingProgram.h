// The start of the programs that read a PNG (png2file, grey2file): the image
// library, then the PNG container, then the reader.
#pragma once

#include "image/Zoimage.h"
#include "png/PNGcomn.h"
#include "png/ZoReadPNG.h"
#include "runtime/Program.h"

namespace zoimage {

inline int RunReadingProgram(int argc, char** argv, void (*body)()) {
  return RunProgram(argc, argv,
                    {{"Zoimage", ZoimageStartup, ZoimageShutdown},
                     {"PNGcomn", PNGcomnStartup, PNGcomnShutdown},
                     {"ZoReadPNG", ZoReadPNGStartup, ZoReadPNGShutdown}},
                    body);
}

}  // namespace zoimage
