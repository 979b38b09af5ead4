// What the reader tests share beside the test kit: the reader's steps in
// reach, reading into a memory image, failures as the report names them, and
// the order in which a decoder meets pixels.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "image/Zoimage.h"
#include "kit/Libpng.h"
#include "kit/Modules.h"
#include "kit/PngFiles.h"
#include "kit/Shared.h"
#include "kit/Zlib.h"
#include "png/PNGcomn.h"
#include "png/ZoReadPNG.h"
#include "runtime/Streams.h"

using namespace zoimage;

namespace reader_test {

using namespace testkit;

using ReaderTest = TModulesTest;

// The reader with its steps and fields in reach of the tests.
class TProbeReader : public TZoReaderPNG {
 public:
  using TZoReaderPNG::BytesPerPixel;
  using TZoReaderPNG::CurrentLine;
  using TZoReaderPNG::HasTransparentKey;
  using TZoReaderPNG::PreviousLine;
  using TZoReaderPNG::TransparentKey;
  using TZoReaderPNG::UnfilterByte;
};

// Reads file into image through a fresh reader (or the given one).
inline void ReadInto(const Bytes& file, TZoCustomImage& image, TZoReaderPNG* reader = nullptr) {
  TMemoryStream stream;
  if (!file.empty()) stream.WriteExactly(file.data(), static_cast<std::int32_t>(file.size()));
  stream.SetPosition(0);
  TZoReaderPNG own;
  image.LoadFromStream(&stream, reader != nullptr ? reader : &own);
}

// A failure as the report names it; empty class name when nothing failed.
struct TFailure {
  std::string ClassName;
  std::string Message;
  friend bool operator==(const TFailure&, const TFailure&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TFailure& f) {
    return os << (f.ClassName.empty() ? "no failure" : f.ClassName + ": " + f.Message);
  }
};

inline TFailure ReadFailure(const Bytes& file, TZoCustomImage& image,
                            TZoReaderPNG* reader = nullptr) {
  try {
    ReadInto(file, image, reader);
  } catch (const Exception& e) {
    return {e.ClassName(), e.Message()};
  }
  return {};
}

inline TFailure ReadFailure(const Bytes& file, bool palette = true) {
  TZoMemoryImage image(0, 0);
  image.SetUsesPalette(palette);
  return ReadFailure(file, image);
}

inline const TFailure NoFailure{};
inline const TFailure WrongFormat{"ZoImageException", "Wrong image format"};
inline TFailure PNGFailure(const std::string& message) { return {"PNGImageException", message}; }
inline TFailure LimitFailure(const std::string& message) { return {"ELimitExceeded", message}; }
inline TFailure ImageFailure(const std::string& message) { return {"ZoImageException", message}; }
inline TFailure ZlibFailure(const std::string& message) { return {"Edecompressionerror", message}; }

inline std::vector<TZoColor> ImageColors(const TZoCustomImage& image) {
  std::vector<TZoColor> out;
  for (std::int32_t y = 0; y < image.Height(); ++y) {
    for (std::int32_t x = 0; x < image.Width(); ++x) out.push_back(image.GetColor(x, y));
  }
  return out;
}

inline std::vector<std::int32_t> ImageIndices(const TZoCustomImage& image) {
  std::vector<std::int32_t> out;
  for (std::int32_t y = 0; y < image.Height(); ++y) {
    for (std::int32_t x = 0; x < image.Width(); ++x) out.push_back(image.GetPixel(x, y));
  }
  return out;
}

inline std::vector<TZoColor> PaletteColors(const TZoPalette& palette) {
  std::vector<TZoColor> out;
  for (std::int32_t i = 0; i < palette.Count(); ++i) out.push_back(palette.ColorAt(i));
  return out;
}

// The Adam7 placement of the PNG standard, pass 0 being the whole image.
struct TPlacement {
  int StartColumn, StartRow, ColumnStep, RowStep;
};
inline constexpr TPlacement Adam7[8] = {{0, 0, 1, 1}, {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                        {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// Pixel offsets (y * width + x) in the order a decoder meets them.
inline std::vector<std::size_t> DecodingOrder(std::uint32_t width, std::uint32_t height,
                                              bool interlaced) {
  std::vector<std::size_t> order;
  for (int p = interlaced ? 1 : 0; p <= (interlaced ? 7 : 0); ++p) {
    const TPlacement& a = Adam7[p];
    for (std::uint32_t y = a.StartRow; y < height; y += a.RowStep) {
      for (std::uint32_t x = a.StartColumn; x < width; x += a.ColumnStep) {
        order.push_back(y * width + x);
      }
    }
  }
  return order;
}

// What a palette image must hold after reading a file that is not indexed:
// colours numbered as they first occur in decoding order.
struct TNumbered {
  std::vector<std::int32_t> Indices;
  std::vector<TZoColor> Palette;
};
inline TNumbered NumberInDecodingOrder(const std::vector<TZoColor>& colors, std::uint32_t width,
                                       std::uint32_t height, bool interlaced) {
  TNumbered out;
  out.Indices.assign(colors.size(), -1);
  std::map<std::uint64_t, std::int32_t> seen;
  for (std::size_t at : DecodingOrder(width, height, interlaced)) {
    std::uint64_t key;
    std::memcpy(&key, &colors[at], sizeof key);
    auto [it, added] = seen.emplace(key, static_cast<std::int32_t>(out.Palette.size()));
    if (added) out.Palette.push_back(colors[at]);
    out.Indices[at] = it->second;
  }
  return out;
}

// Counts the pixels stored, through a store of its own in front of the one
// the reader chose.
class TCountingReader : public TZoReaderPNG {
 public:
  TPixelStore ChoosePixelStore() override {
    Chosen = TZoReaderPNG::ChoosePixelStore();
    return static_cast<TPixelStore>(&TCountingReader::Count);
  }
  void Count(std::int32_t column, std::int32_t row, TSampleValue v) {
    ++Calls;
    (this->*Chosen)(column, row, v);
  }
  TPixelStore Chosen = nullptr;
  std::int64_t Calls = 0;
};

}  // namespace reader_test

// Colours print as their four channels in failure messages.
inline void PrintTo(const TZoColor& c, std::ostream* os) {
  *os << "(" << c.red << ", " << c.green << ", " << c.blue << ", " << c.alpha << ")";
}
