// The one-call decode of a file as a second process, for tests under memory
// limits: exit 0 when it decodes, 1 for a zoimage::Exception (the guide's
// promise for every failure), 2 for anything else that escapes, 4 when the
// file itself cannot be held.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

#include "png/ZoPNG.h"
#include "runtime/Exceptions.h"

int main(int argc, char** argv) {
  if (argc != 2) return 3;
  std::vector<char> file;
  try {
    std::ifstream in(argv[1], std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::bad_alloc&) {
    return 4;
  }
  try {
    zoimage::DecodeGrey8(file.data(), file.size());
    return 0;
  } catch (const zoimage::Exception& e) {
    std::printf("%s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::printf("escaped: %s\n", e.what());
    return 2;
  }
}
