// A program of a library user, built against the installed copy: it has its
// own global Exception, TStream, TPersistent and FileExists, and on Windows
// includes <windows.h> first, where FormatMessage and many more names are
// macros. It writes a PNG, reads it back and catches a failure of the
// library as a std::exception. Prints "ok" and exits 0 when all holds.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "UserNames.h"
#include "image/Zoimage.h"
#include "png/PNGcomn.h"
#include "png/ZoReadPNG.h"
#include "png/ZoWritePNG.h"
#include "runtime/Exceptions.h"
#include "runtime/Streams.h"

// A failure class of the user's, declared as the library declares its own.
ZO_DECLARE_EXCEPTION(EUserFailure, zoimage::EStreamError);

namespace {

// The user's own stream, beside the library's.
class TCountingStream : public TStream {
 public:
  int Read(char*, int count) override { return count; }
};

int Failed(const std::string& what) {
  std::printf("consumer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  const Exception own{7};
  TCountingStream counting;
  if (own.Code != 7 || counting.Read(nullptr, 3) != 3 || FileExists("x")) {
    return Failed("the program's own names");
  }

  const zoimage::TZoColor colors[] = {{65535, 0, 0, 0xFFFF}, {0, 65535, 0, 0xFFFF},
                                      {0, 0, 65535, 0xFFFF}, {257, 514, 771, 0xFFFF},
                                      {0, 0, 0, 0xFFFF},     {65535, 65535, 65535, 0xFFFF}};
  zoimage::TZoMemoryImage image(3, 2);
  image.SetUsesPalette(false);
  for (std::int32_t i = 0; i < 6; ++i) image.SetColor(i % 3, i / 3, colors[i]);
  zoimage::TZoWriterPNG writer;
  writer.WriteIndexed = false;
  zoimage::TMemoryStream png;
  image.SaveToStream(&png, &writer);

  png.SetPosition(0);
  zoimage::TZoMemoryImage back(0, 0);
  back.SetUsesPalette(false);
  zoimage::TZoReaderPNG reader;
  back.LoadFromStream(&png, &reader);
  if (back.Width() != 3 || back.Height() != 2) return Failed("the size read back");
  for (std::int32_t i = 0; i < 6; ++i) {
    if (!(back.GetColor(i % 3, i / 3) == colors[i])) return Failed("a colour read back");
  }

  // A failure of the library, caught by the standard base.
  zoimage::TMemoryStream notPng;
  notPng.Write("not a PNG file", 14);
  notPng.SetPosition(0);
  try {
    zoimage::TZoMemoryImage other(0, 0);
    other.LoadFromStream(&notPng, &reader);
    return Failed("bytes that are no PNG loaded");
  } catch (const std::exception& e) {
    const auto* ours = dynamic_cast<const zoimage::Exception*>(&e);
    if (ours == nullptr) return Failed("a failure that is not the library's");
    if (ours->Message() != e.what() ||
        std::string(ours->ClassName()).find(':') != std::string::npos) {
      return Failed("the failure's message and class name");
    }
  }

  try {
    throw EUserFailure("the user's own");
  } catch (const std::exception& e) {
    const auto* ours = dynamic_cast<const zoimage::Exception*>(&e);
    if (ours == nullptr || std::string(ours->ClassName()) != "EUserFailure" ||
        std::string(e.what()) != "the user's own") {
      return Failed("a failure class of the user's own");
    }
  }

  if (zoimage::FormatText("%d x %s", 3, "two") != "3 x two") return Failed("FormatText");
  if (zoimage::FileExists("")) return Failed("FileExists of the empty name");
  std::printf("ok\n");
  return 0;
}
