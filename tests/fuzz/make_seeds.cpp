// Writes the seed PNGs our writer makes into a folder: make_seeds FOLDER.
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/FuzzTargets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  zofuzz::StartModules();
  for (const auto& [name, png] : zofuzz::WriterSeeds()) {
    std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
