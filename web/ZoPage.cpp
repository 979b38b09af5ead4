// The page's calls into the library, one per program: file2png's packing,
// png2file's indices, grey2file's levels (from a PNG, or from the pixels of a
// picture the browser decoded). Each works on bytes in the module's memory and
// leaves its outcome in one result that the worker reads and then releases.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "image/Zoimage.h"
#include "png/PNGcomn.h"
#include "png/ZoReadPNG.h"
#include "png/ZoWritePNG.h"
#include "runtime/Exceptions.h"
#include "runtime/Streams.h"
#include "tools/ZoByteLayout.h"
#include "tools/ZoGreyLevels.h"
#include "tools/ZoPacking.h"
#include "tools/ZoUnpacking.h"

using namespace zoimage;

namespace {

// Bytes between two reports of progress.
constexpr std::int64_t ProgressStep = std::int64_t{1} << 20;

// Tells the worker how far a call has come: done of total bytes.
EM_JS(void, ReportProgress, (double done, double total), {
  if (Module.onProgress) Module.onProgress(done, total);
});

// Bytes the caller owns, read in place; every step of a megabyte is reported.
class TPageInput final : public TBorrowedMemoryStream {
 public:
  TPageInput(const std::uint8_t* data, std::int64_t size)
      : TBorrowedMemoryStream(data, static_cast<std::size_t>(size)) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    const std::int32_t n = TBorrowedMemoryStream::Read(buffer, count);
    if (FPosition >= FReported + ProgressStep) {
      FReported = FPosition;
      ReportProgress(static_cast<double>(FPosition), static_cast<double>(FSize));
    }
    return n;
  }

 private:
  std::int64_t FReported = 0;
};

// The bytes a call makes; every megabyte written is reported, with no total
// where it is not known before the end (a PNG being compressed).
class TPageOutput : public TMemoryStream {
 public:
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    const std::int32_t n = TMemoryStream::Write(buffer, count);
    if (FSize >= FReported + ProgressStep) {
      FReported = FSize;
      ReportProgress(static_cast<double>(FSize), -1);
    }
    return n;
  }

 private:
  std::int64_t FReported = 0;
};

// The outcome of the last call: the bytes made, or the failure's class and
// message. Laid out for the worker, which reads it as five 32-bit words.
struct TResult {
  std::int32_t Ok = 0;
  const std::uint8_t* Data = nullptr;
  std::int32_t Size = 0;
  const char* ClassName = "";
  const char* Message = "";
};

TResult Result;
std::unique_ptr<TPageOutput> Output;
std::string FailureClass;
std::string FailureMessage;

template <typename F>
TResult* Outcome(F&& body) {
  Result = TResult();
  Output = std::make_unique<TPageOutput>();
  try {
    body(*Output);
    Result.Ok = 1;
    Result.Data = Output->Memory();
    Result.Size = static_cast<std::int32_t>(Output->Size());
  } catch (const Exception& e) {
    FailureClass = e.ClassName();
    FailureMessage = e.Message();
  } catch (const std::bad_alloc&) {
    const EOutOfMemory e(SOutOfMemory);
    FailureClass = e.ClassName();
    FailureMessage = e.Message();
  }
  if (Result.Ok == 0) {
    Output.reset();
    Result.ClassName = FailureClass.c_str();
    Result.Message = FailureMessage.c_str();
  }
  return &Result;
}

// png2file's or grey2file's bytes (TStep) of the PNG in data.
template <class TStep>
TResult* Unpacked(std::uint8_t* data, double size) {
  return Outcome([&](TMemoryStream& out) {
    TPageInput input(data, static_cast<std::int64_t>(size));
    const TStep step(input);
    out.Reserve(step.ByteCount());
    step.WriteTo(out);
  });
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void ZoStartup() {
  ZoimageStartup();
  PNGcomnStartup();
  ZoReadPNGStartup();
  ZoWritePNGStartup();
}

// Whether a file of size bytes, called name, can be packed: before its bytes
// are brought into the module's memory.
EMSCRIPTEN_KEEPALIVE TResult* ZoCheckPack(const char* name, double size) {
  return Outcome(
      [&](TMemoryStream&) { (void)SizeRule(PackedCount(name, static_cast<std::int64_t>(size))); });
}

// file2png: data, size bytes from malloc, taken over and freed once packed.
EMSCRIPTEN_KEEPALIVE TResult* ZoPack(const char* name, std::uint8_t* data, double size) {
  return Outcome([&](TMemoryStream& out) {
    const auto bytes = static_cast<std::int64_t>(size);
    std::unique_ptr<TPackedBytes> packed;
    {
      TPageInput input(data, bytes);
      const std::unique_ptr<std::uint8_t, decltype(&std::free)> held(data, &std::free);
      packed = std::make_unique<TPackedBytes>(PackedCount(name, bytes), input);
    }
    packed->WriteTo(out);
  });
}

// png2file: every pixel's palette index, column by column.
EMSCRIPTEN_KEEPALIVE TResult* ZoUnpack(std::uint8_t* data, double size) {
  return Unpacked<TUnpackedPNG>(data, size);
}

// grey2file: every pixel's grey level, column by column, of a packed shape.
EMSCRIPTEN_KEEPALIVE TResult* ZoGrey(std::uint8_t* data, double size) {
  return Unpacked<TGreyLevelsOfPNG>(data, size);
}

// grey2file of a picture the browser decoded: rows of 8-bit RGBA samples,
// which stand for the colours a reader stores (each sample v as v * 257).
EMSCRIPTEN_KEEPALIVE TResult* ZoGreyRGBA(const std::uint8_t* rgba, std::int32_t width,
                                         std::int32_t height) {
  return Outcome([&](TMemoryStream& out) {
    CheckPackedShape(width, height);
    TZoGreyLevelImage image;
    image.SetSize(width, height);
    std::vector<TZoColor> row(static_cast<std::size_t>(width));
    for (std::int32_t y = 0; y < height; ++y) {
      const std::uint8_t* s = rgba + std::int64_t{y} * width * 4;
      for (std::int32_t x = 0; x < width; ++x, s += 4) {
        row[x] = TZoColor{
            static_cast<std::uint16_t>(s[0] * 257), static_cast<std::uint16_t>(s[1] * 257),
            static_cast<std::uint16_t>(s[2] * 257), static_cast<std::uint16_t>(s[3] * 257)};
      }
      image.SetStoredColors(0, y, width, row.data());
    }
    image.CheckGreyLevels();
    out.Reserve(std::int64_t{width} * height);
    WriteByteColumns(image.Levels(), width, height, out);
  });
}

// Frees the bytes of the last result.
EMSCRIPTEN_KEEPALIVE void ZoRelease() {
  Output.reset();
  Result = TResult();
}

}  // extern "C"
