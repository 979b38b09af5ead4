/*
 * Holds the PNG reader and writer against independent witnesses and raises a finding as soon as
 * two of them disagree. ReadPng reads one input as indices, as colours and through a pipe, then
 * compares the results with libpng, the one-call API and the stored-row path. WriteRoundTrip turns
 * its input into an image and writer settings, writes the PNG and checks what comes back.
 * MutatePng changes files while mostly keeping their chunks and checksums valid, and WriterSeeds
 * supplies files to start from.
 */
#include "fuzz/FuzzTargets.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "image/Zoimage.h"
#include "kit/Libpng.h"
#include "kit/Modules.h"
#include "kit/PipeStream.h"
#include "kit/PngFiles.h"
#include "kit/Zlib.h"
#include "png/PNGcomn.h"
#include "png/ZoPNG.h"
#include "png/ZoReadPNG.h"
#include "png/ZoStoredPNG.h"
#include "png/ZoWritePNG.h"
#include "runtime/Streams.h"
#include "tools/ZoByteLayout.h"

using namespace zoimage;

namespace zofuzz {
namespace {

using testkit::Big16;
using testkit::Big32;
using testkit::ChunkFrame;
using testkit::Chunks;
using testkit::SetBig32;
using testkit::SignatureSize;
using testkit::TLibpngDecoded;
using testkit::TRawChunk;

// The inflated image data that one structure-aware mutation works on.
constexpr std::size_t MaxRawImageData = std::size_t{1} << 20;

// Being noreturn, it lets callers go on as if the tested condition held, for example using a
// pointer just found not to be null.
[[noreturn]] void Finding(const std::string& what) { throw TFuzzFinding(what); }

// A stream holding bytes, positioned at its start.
void Fill(TMemoryStream& stream, const std::uint8_t* data, std::size_t size) {
  if (size > 0) stream.WriteExactly(data, static_cast<std::int32_t>(size));
  // Writing leaves the position at the end, where a reader would find nothing.
  stream.SetPosition(0);
}

// Pixels a header asks for that the image could hold but the fuzzer should not spend.
bool SkippedHeader(const std::uint8_t* data, std::size_t size) {
  // Width and height lie at bytes 16 and 20, after the signature and the first chunk's length and
  // type, so 24 bytes must be there.
  if (size < SignatureSize + 16) return false;
  const std::uint64_t pixels = std::uint64_t{Big32(data + 16)} * Big32(data + 20);
  // Sizes above MaxPaletteModePixels are not skipped, so the way the decoders treat them stays
  // under test. The product is taken in 64 bits, which two 32-bit factors cannot overflow.
  return pixels > MaxFuzzPixels && pixels <= static_cast<std::uint64_t>(MaxPaletteModePixels);
}

// The raw bytes png2file would write, or the failure's class and message.
std::string LoadAndUnpack(TZoMemoryImage& image, TZoReaderPNG& reader, const std::uint8_t* data,
                          std::size_t size, bool throughPipe = false, bool* loaded = nullptr) {
  // Cleared first, so that the early return after a failure leaves it false.
  if (loaded != nullptr) *loaded = false;
  TMemoryStream memory;
  Fill(memory, data, size);
  testkit::TPipeStream pipe(data, size);
  TStream* input = throughPipe ? static_cast<TStream*>(&pipe) : &memory;
  try {
    image.LoadFromStream(input, &reader);
  } catch (const Exception& e) {
    // Failures become text like the pixels do, so that callers can compare two outcomes, good or
    // bad, with one string comparison.
    return std::string("failed: ") + e.ClassName() + " : " + e.Message();
  }
  if (loaded != nullptr) *loaded = true;
  TMemoryStream raw;
  WriteRawBytes(image, raw);
  // The raw form has one byte for each pixel, whatever the image stores; 64 bits keep the product
  // from overflowing.
  if (raw.Size() != std::int64_t{image.Width()} * image.Height()) {
    Finding("raw bytes of a loaded image: " + std::to_string(raw.Size()));
  }
  return std::string(reinterpret_cast<const char*>(raw.Memory()),
                     static_cast<std::size_t>(raw.Size()));
}

// What libpng must find as we do. Colours: always, except that for an
// indexed file we take the last PLTE chunk wherever it is and libpng only
// one before the image data. Alpha: without transparency, or with one tRNS
// chunk that both take the same way (in its place, of its length, keys in
// range).
struct TAgreement {
  bool Colors = true;
  bool Alpha = true;
};

TAgreement Agreement(const std::uint8_t* data, std::size_t size, const TLibpngDecoded& png) {
  // The largest sample of the file's depth: 15 for 4 bits.
  const std::uint32_t maxSample = png.BitDepth == 16 ? 0xFFFF : (1u << png.BitDepth) - 1;
  int palettes = 0;
  int transparencies = 0;
  bool imageData = false;
  bool paletteInPlace = true;
  bool transparencyAgreed = true;
  std::uint32_t entries = 0;
  for (const TRawChunk& c : Chunks(data, size)) {
    if (c.Type == "IEND") break;
    const std::uint8_t* d = c.Data.data();
    const auto length = static_cast<std::uint32_t>(c.Data.size());
    if (c.Type == "IDAT") {
      imageData = true;
    } else if (c.Type == "PLTE") {
      ++palettes;
      paletteInPlace = paletteInPlace && !imageData;
      // Three bytes make one entry. A later PLTE overwrites the count, but more than one palette
      // rules out agreement for indexed files anyway.
      entries = length / 3;
    } else if (c.Type == "tRNS") {
      ++transparencies;
      bool agreed = !imageData;
      if (png.ColorType == 0) {
        // The length is tested before Big16 reads, so a short chunk is not read past its end.
        agreed = agreed && length == 2 && Big16(d) <= maxSample;
      } else if (png.ColorType == 2) {
        agreed = agreed && length == 6 && Big16(d) <= maxSample && Big16(d + 2) <= maxSample &&
                 Big16(d + 4) <= maxSample;
      } else if (png.ColorType == 3) {
        // Alpha values may number no more than the palette entries, nor than the indices the depth
        // can express: with 6 entries at depth 2 the limit is min(6, 4) = 4.
        agreed = agreed && palettes == 1 && length <= std::min(entries, maxSample + 1);
      }
      transparencyAgreed = transparencyAgreed && agreed;
    }
  }
  TAgreement agreement;
  if (png.ColorType == 3) agreement.Colors = palettes == 1 && paletteInPlace;
  // Colour types 4 and 6 carry alpha in their samples, so tRNS does not matter there. Colors must
  // be settled before this line, since a keyed or palette alpha is comparable only where the
  // colours are.
  agreement.Alpha = png.ColorType == 4 || png.ColorType == 6 || transparencies == 0 ||
                    (transparencies == 1 && transparencyAgreed && agreement.Colors);
  return agreement;
}

// Where both decoders take a file, they must find the same pixels.
void CompareWithLibpng(const std::uint8_t* data, std::size_t size, const TZoMemoryImage& indexed,
                       const TZoMemoryImage& colored) {
  TLibpngDecoded png;
  // A file that libpng refuses is no finding: the two decoders may differ in what they accept, but
  // not in the pixels of what both accept.
  if (!testkit::DecodeExpanded(data, size, &png)) return;
  if (std::int64_t{png.Width} != colored.Width() || std::int64_t{png.Height} != colored.Height()) {
    Finding("libpng finds another size");
  }
  const TAgreement agree = Agreement(data, size, png);
  // Runs along libpng's row-major arrays in step with x and y.
  std::size_t i = 0;
  for (std::int32_t y = 0; y < colored.Height(); ++y) {
    for (std::int32_t x = 0; x < colored.Width(); ++x, ++i) {
      const TZoColor ours = colored.GetColor(x, y);
      const TZoColor& theirs = png.Colors[i];
      if ((agree.Colors &&
           (ours.red != theirs.red || ours.green != theirs.green || ours.blue != theirs.blue)) ||
          (agree.Alpha && ours.alpha != theirs.alpha)) {
        Finding("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                std::to_string(ours.red) + "," + std::to_string(ours.green) + "," +
                std::to_string(ours.blue) + "," + std::to_string(ours.alpha) + ", libpng finds " +
                std::to_string(theirs.red) + "," + std::to_string(theirs.green) + "," +
                std::to_string(theirs.blue) + "," + std::to_string(theirs.alpha));
      }
      // Indices are compared even where Agreement gives up on the colours, since the choice of
      // palette does not change them.
      if (png.ColorType == 3 && indexed.GetPixel(x, y) != png.Indices[i]) {
        Finding("index at (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                std::to_string(indexed.GetPixel(x, y)) + ", libpng finds " +
                std::to_string(png.Indices[i]));
      }
    }
  }
}

// The colour image's pixels as the one-call format lays them: 16-bit
// channels or their high bytes, grey as GreyLevel, alpha kept or dropped.
std::vector<std::uint8_t> InFormat(const TZoMemoryImage& colored, TPixelFormat format) {
  const auto f = static_cast<int>(format);
  // The format's number is read as three choices: 4 and up are 16-bit, the first two of each four
  // are grey, odd ones keep alpha. Format 5 is thus 16-bit grey with alpha, 4 bytes a pixel. A
  // change in the order of TPixelFormat breaks this.
  const bool wide = f >= 4, grey = f % 4 < 2, alpha = f % 2 == 1;
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint16_t v) {
    if (wide) {
      std::uint8_t b[2];
      // 16-bit channels are copied in the machine's own byte order, not in the big-endian order of
      // PNG.
      std::memcpy(b, &v, 2);
      out.insert(out.end(), b, b + 2);
    } else {
      // Cut, not rounded: 0x12FF gives 0x12.
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  };
  for (std::int32_t y = 0; y < colored.Height(); ++y) {
    for (std::int32_t x = 0; x < colored.Width(); ++x) {
      const TZoColor c = colored.GetColor(x, y);
      if (grey) {
        put(GreyLevel(c));
      } else {
        put(c.red);
        put(c.green);
        put(c.blue);
      }
      if (alpha) put(c.alpha);
    }
  }
  return out;
}

// The one-call API in the format the input's last byte picks: Decode,
// DecodeInto with a padded stride and DecodeRows give the colour image's
// pixels, or fail as its read failed (failure: its class and message).
void CompareOneCall(const std::uint8_t* data, std::size_t size, const TZoMemoryImage* colored,
                    const std::string& failure) {
  // The file's own last byte chooses, so one input always tests the same format; an empty input
  // takes format 0.
  const auto format = static_cast<TPixelFormat>(size > 0 ? data[size - 1] % 8 : 0);
  auto failed = [](const Exception& e) {
    return std::string("failed: ") + e.ClassName() + " : " + e.Message();
  };
  std::vector<std::uint8_t> decoded;
  std::string decodeFailure;
  try {
    decoded = Decode(data, size, format).Pixels;
  } catch (const Exception& e) {
    decodeFailure = failed(e);
  }
  // No colour image means that its read failed. A Decode that succeeds is caught here as well,
  // because its empty failure text differs from the one passed in.
  if (colored == nullptr) {
    if (decodeFailure != failure) Finding("Decode fails otherwise: " + decodeFailure);
    return;
  }
  if (!decodeFailure.empty()) Finding("Decode fails where the image reads: " + decodeFailure);
  if (decoded != InFormat(*colored, format)) Finding("Decode gives other pixels");
  const std::size_t row = std::size_t(colored->Width()) * BytesPerPixel(format);
  // One spare byte after each row shows writes past its end: 3 pixels of 3 bytes make a row of 9
  // and a stride of 10, and byte 9 must keep its 0xA5.
  const std::size_t stride = row + 1;
  std::vector<std::uint8_t> buffer(stride * std::size_t(colored->Height()), 0xA5);
  std::vector<std::uint8_t> rows;
  // Rows must arrive from 0 upwards without a gap. Rows missing at the end show up in the
  // comparison with decoded below.
  std::int32_t next = 0;
  try {
    DecodeInto(data, size, format, buffer.data(), buffer.size(), stride);
    DecodeRows(data, size, format, [&](std::int32_t y, const void* p) {
      if (y != next++) Finding("DecodeRows gives row " + std::to_string(y) + " out of order");
      rows.insert(rows.end(), static_cast<const std::uint8_t*>(p),
                  static_cast<const std::uint8_t*>(p) + row);
    });
  } catch (const Exception& e) {
    Finding("DecodeInto or DecodeRows fails where Decode reads: " + failed(e));
  }
  if (rows != decoded) Finding("DecodeRows gives other pixels");
  for (std::int32_t y = 0; y < colored->Height(); ++y) {
    const std::uint8_t* at = buffer.data() + std::size_t(y) * stride;
    // Checks the row's pixels and then the spare byte behind them.
    if (!std::equal(at, at + row, decoded.begin() + std::ptrdiff_t(std::size_t(y) * row)) ||
        at[row] != 0xA5) {
      Finding("DecodeInto gives other bytes in row " + std::to_string(y));
    }
  }
}

// Reads bytes from the fuzz input; zeros once it runs dry.
class TByteSource {
 public:
  TByteSource(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
  // Yielding zeros past the end means that any input, however short, describes a complete image.
  std::uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

struct TRoundTripImage {
  std::unique_ptr<TZoMemoryImage> Image;
  std::vector<std::int32_t> Picks;  // ink of each pixel, row-major
  // Number of inks to pick from; for a palette image also the number of its palette entries, used
  // or not.
  std::int32_t Inks = 0;
  bool PaletteImage = false;
  // Counted for images of colours alone; stays 0 for a palette image, where Inks is what matters.
  std::size_t DistinctColors = 0;
};

// Settings byte: bit 0 WriteIndexed, 1 WriteGreyScale, 2 WriteAlpha,
// 3 WriteWordSamples, 4 palette image, 5 colours of 8-bit channels.
TRoundTripImage MakeImage(TByteSource& in, std::uint8_t settings) {
  TRoundTripImage made;
  made.PaletteImage = (settings & 0x10) != 0;
  const bool eightBit = (settings & 0x20) != 0;
  // 0 to 32 in each direction. Zero is wanted: CheckRoundTrip has a branch of its own for images
  // without pixels.
  const std::int32_t width = in.Byte() % 33;
  const std::int32_t height = in.Byte() % 33;
  // 1 to 300 inks, on both sides of the 256 an indexed PNG can hold, so the writer's refusal is
  // reached too.
  made.Inks = 1 + in.Word() % 300;
  std::vector<TZoColor> inks(static_cast<std::size_t>(made.Inks));
  for (TZoColor& c : inks) {
    if (eightBit) {
      // Times 257 repeats the byte: 0xAB becomes 0xABAB, a value that passes through an 8-bit
      // channel unchanged.
      c = {static_cast<std::uint16_t>(in.Byte() * 257), static_cast<std::uint16_t>(in.Byte() * 257),
           static_cast<std::uint16_t>(in.Byte() * 257),
           static_cast<std::uint16_t>(in.Byte() * 257)};
    } else {
      c = {in.Word(), in.Word(), in.Word(), in.Word()};
    }
  }
  made.Image = std::make_unique<TZoMemoryImage>(width, height);
  TZoMemoryImage& image = *made.Image;
  if (made.PaletteImage) {
    // Emptied first so that ink k becomes palette entry k; Picks is later compared with the
    // indices on that footing.
    image.Palette()->Clear();
    for (const TZoColor& c : inks) image.Palette()->Add(c);
  } else {
    image.SetUsesPalette(false);
  }
  std::set<std::uint64_t> used;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      // One byte reaches only 256 inks, so larger sets take two bytes for each pixel.
      const std::int32_t k = (made.Inks > 256 ? in.Word() : in.Byte()) % made.Inks;
      made.Picks.push_back(k);
      const TZoColor& c = inks[static_cast<std::size_t>(k)];
      if (made.PaletteImage) {
        image.SetPixel(x, y, k);
      } else {
        image.SetColor(x, y, c);
        // The four 16-bit channels, alpha included, fill the 64-bit key exactly, so two colours
        // share a key only if they are equal.
        std::uint64_t key;
        std::memcpy(&key, &c, sizeof key);
        used.insert(key);
      }
    }
  }
  made.DistinctColors = used.size();
  return made;
}

// A 16-bit value after passing through 8 bits: the high byte repeated, so 0x12FF becomes 0x1212.
std::uint16_t High(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) * 257); }

// What a colour must read back as, from the written file's colour type and depth.
struct TExpectation {
  std::uint8_t ColorType, BitDepth;
  bool WriteAlpha, HasTransparency;

  // Below 16 bits the high byte is what must survive, also at depths under 8.
  std::uint16_t At(std::uint16_t v) const { return BitDepth == 16 ? v : High(v); }
  void Check(const TZoColor& source, const TZoColor& back, std::int32_t x, std::int32_t y) const {
    TZoColor want;
    bool alphaKnown = true;
    if (ColorType == 3) {
      // Palette entries have 8 bits a channel whatever the source had; without WriteAlpha the
      // colour must come back opaque.
      want = {High(source.red), High(source.green), High(source.blue),
              WriteAlpha ? High(source.alpha) : std::uint16_t{0xFFFF}};
    } else {
      if (ColorType == 0 || ColorType == 4) {
        // The grey level is taken from the full 16-bit channels and narrowed afterwards; narrowing
        // first could give another level.
        const std::uint16_t g = At(GreyLevel(source));
        want = {g, g, g, 0};
      } else {
        want = {At(source.red), At(source.green), At(source.blue), 0};
      }
      if (ColorType == 4 || ColorType == 6) {
        want.alpha = At(source.alpha);
      } else if (HasTransparency) {
        // A tRNS key marks whole colours: only fully transparent or opaque.
        alphaKnown = false;
        if (back.alpha != 0 && back.alpha != 0xFFFF) Finding("keyed alpha not 0 or opaque");
      } else {
        want.alpha = 0xFFFF;
      }
    }
    // Taking over the alpha just found leaves the comparison below to the colour channels.
    if (!alphaKnown) want.alpha = back.alpha;
    if (!(want == back)) {
      Finding("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") of colour type " +
              std::to_string(ColorType) + " depth " + std::to_string(BitDepth) + " read back as " +
              std::to_string(back.red) + "," + std::to_string(back.green) + "," +
              std::to_string(back.blue) + "," + std::to_string(back.alpha) + " for " +
              std::to_string(want.red) + "," + std::to_string(want.green) + "," +
              std::to_string(want.blue) + "," + std::to_string(want.alpha));
    }
  }
};

void CheckRoundTrip(const TRoundTripImage& made, const TZoWriterPNG& writer, TMemoryStream& png) {
  const TZoMemoryImage& source = *made.Image;
  const std::uint8_t* file = png.Memory();
  const auto size = static_cast<std::size_t>(png.Size());
  // Signature, chunk frame and the 13 bytes of IHDR; the fixed offsets read below lie inside them.
  if (size < SignatureSize + ChunkFrame + 13) Finding("no header written");
  bool hasTransparency = false;
  for (const TRawChunk& c : Chunks(file, size)) hasTransparency |= c.Type == "tRNS";
  // Byte 24 is the bit depth and byte 25 the colour type, right after the width and height.
  // Expectations follow what the writer chose, not only what it was asked for.
  const TExpectation expect{file[25], file[24], writer.WriteAlpha, hasTransparency};

  TZoReaderPNG reader;
  // The writer may write an image without pixels, but the reader has to refuse it, and with this
  // one message.
  if (source.Width() == 0 || source.Height() == 0) {
    TZoMemoryImage back(0, 0);
    png.SetPosition(0);
    try {
      back.LoadFromStream(&png, &reader);
    } catch (const ZoImageException& e) {
      if (e.Message() != SWrongImageFormat) Finding("empty image refused with " + e.Message());
      return;
    }
    Finding("an image without pixels was read back");
  }

  TZoMemoryImage colors(0, 0);
  colors.SetUsesPalette(false);
  // The stream stands wherever its last use left it, so it is rewound before each read.
  png.SetPosition(0);
  colors.LoadFromStream(&png, &reader);
  if (colors.Width() != source.Width() || colors.Height() != source.Height()) {
    Finding("size read back differs");
  }
  // libpng, the independent decoder, must find the same.
  TLibpngDecoded independent;
  if (!testkit::DecodeExpanded(file, size, &independent)) {
    Finding("libpng refuses the PNG written");
  }
  std::size_t at = 0;
  for (std::int32_t y = 0; y < source.Height(); ++y) {
    for (std::int32_t x = 0; x < source.Width(); ++x, ++at) {
      const TZoColor c = source.GetColor(x, y);
      // Both decoders are held to the source, so an error shared by our writer and reader still
      // shows against libpng.
      expect.Check(c, colors.GetColor(x, y), x, y);
      expect.Check(c, independent.Colors[at], x, y);
      // Only a palette image has known indices. For an image of colours written as indexed, the
      // writer numbers the colours itself.
      if (made.PaletteImage && expect.ColorType == 3 && independent.Indices[at] != made.Picks[at]) {
        Finding("libpng reads another index");
      }
    }
  }

  // A second read, this time keeping the palette, checks indices and palette size, which the
  // colours alone cannot prove: two entries may have the same colour.
  if (!made.PaletteImage || expect.ColorType != 3) return;
  TZoMemoryImage indices(0, 0);
  png.SetPosition(0);
  indices.LoadFromStream(&png, &reader);
  if (indices.Palette()->Count() != made.Inks) Finding("palette read back has another count");
  std::size_t i = 0;
  for (std::int32_t y = 0; y < source.Height(); ++y) {
    for (std::int32_t x = 0; x < source.Width(); ++x, ++i) {
      if (indices.GetPixel(x, y) != made.Picks[i]) Finding("index read back differs");
    }
  }
}

// Mutates the inflated image data and writes it back as one IDAT chunk in
// place of all of them. 0 when the input has no image data to work on.
std::size_t MutateImageData(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                            unsigned int seed, TMutate mutate) {
  if (size < SignatureSize || std::memcmp(data, PNGSignature, SignatureSize) != 0) return 0;
  const std::vector<TRawChunk> chunks = Chunks(data, size);
  const TRawChunk* first = nullptr;
  for (const TRawChunk& c : chunks) {
    if (c.Type == "IDAT" && first == nullptr) first = &c;
  }
  // With no IDAT chunk there is nothing to inflate; 0 sends MutatePng on to its plain mutation.
  if (first == nullptr) return 0;

  // The data of all IDAT chunks is one zlib stream, so it is joined before inflating and cut off
  // at the limit.
  std::vector<std::uint8_t> raw =
      testkit::Inflate(testkit::IDATData(chunks), nullptr, MaxRawImageData);
  const std::size_t rawSize = raw.size();
  // Leaves up to 256 bytes for the mutation to grow into: 1000 bytes become a buffer of 1256.
  raw.resize(std::min(MaxRawImageData, rawSize + 256));
  const std::size_t mutated = mutate(raw.data(), rawSize, raw.size());
  raw.resize(std::min(mutated, raw.size()));
  // MutatePng has used seed % 8 to come here, so the level is drawn from the rest: seed 89 gives
  // 89 / 8 % 10 = 1.
  const std::vector<std::uint8_t> deflated = testkit::Deflate(raw, static_cast<int>(seed / 8 % 10));

  std::vector<std::uint8_t> out(data, data + first->Start);
  const std::size_t at = out.size();
  out.resize(at + ChunkFrame + deflated.size());
  SetBig32(out.data() + at, static_cast<std::uint32_t>(deflated.size()));
  std::memcpy(out.data() + at + 4, "IDAT", 4);
  if (!deflated.empty()) std::memcpy(out.data() + at + 8, deflated.data(), deflated.size());
  // Ends up behind the last chunk found, so that bytes which form no whole chunk are still carried
  // over.
  std::size_t tail = first->Start;
  for (const TRawChunk& c : chunks) {
    // Must move on before the continue below, or a dropped IDAT at the end would be copied back as
    // part of the tail.
    tail = c.Start + ChunkFrame + c.Data.size();
    if (c.Start <= first->Start || c.Type == "IDAT") continue;
    out.insert(out.end(), data + c.Start, data + tail);
  }
  out.insert(out.end(), data + tail, data + size);
  // Nothing has been written to data yet, so on 0 the caller still has its input whole.
  if (out.size() > maxSize) return 0;
  std::memcpy(data, out.data(), out.size());
  // The new IDAT's checksum is still zero here; this fills it in along with the others.
  FixChunkCRCs(data, out.size());
  return out.size();
}

// Stored rows taken where they lie (png2file's way with them) only from a
// file the reader takes, and with the indices it stores.
void CompareStoredRows(const std::uint8_t* data, std::size_t size, const TZoMemoryImage* indexed) {
  TStoredIndexRows rows;
  // Refusing a file is always allowed: the rows are an optional short cut, and only what it takes
  // must be right.
  if (!rows.Take(data, size, 2)) return;
  if (indexed == nullptr) Finding("stored rows taken from a file the reader refuses");
  if (rows.Width() != indexed->Width() || rows.Height() != indexed->Height()) {
    Finding("stored rows of another size than the reader's");
  }
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(rows.Width()));
  for (std::int32_t y = 0; y < rows.Height(); ++y) {
    indexed->GetStoredIndexBytes(0, y, rows.Width(), expected.data());
    // RowStarts has one entry more than there are rows, so the pieces of row y end where those of
    // y + 1 begin.
    const std::uint32_t end = rows.RowStarts()[y + 1];
    for (std::uint32_t k = rows.RowStarts()[y]; k < end; ++k) {
      const TRowPiece& piece = rows.Pieces()[k];
      // A piece has no length of its own; it reaches to the next piece's From or to the row's end.
      // In a row 8 wide, pieces from 0 and 5 cover 0 to 4 and 5 to 7.
      const std::uint32_t next =
          k + 1 < end ? rows.Pieces()[k + 1].From : static_cast<std::uint32_t>(rows.Width());
      if (std::memcmp(piece.Bytes, &expected[piece.From], next - piece.From) != 0) {
        Finding("stored rows other than the reader's indices in row " + std::to_string(y));
      }
    }
  }
}

}  // namespace

void StartModules() {
  // A local static is initialised once, so calling this again, even from several threads, does not
  // repeat the start-ups.
  static const bool started = [] {
    testkit::StartModules();
    ZoReadPNGStartup();
    ZoWritePNGStartup();
    return true;
  }();
  (void)started;
}

// Returns -1 for an input passed over because of its size and 0 once the comparisons agree; a
// disagreement leaves as an exception.
int ReadPng(const std::uint8_t* data, std::size_t size) {
  if (SkippedHeader(data, size)) return -1;
  // One reader serves every read, as any reader may serve many. Its copy
  // of the image data is given back a page at a time, so that the reads
  // from memory, held against the pipe's, take every copy made again.
  TZoReaderPNG reader;
  reader.ImageDataGiveBackStep = 4096;
  TZoMemoryImage indexed(0, 0);
  bool indexedLoaded = false;
  // Kept to the end as the reference for the pipe, whether it holds raw bytes or a failure.
  const std::string fromMemory = LoadAndUnpack(indexed, reader, data, size, false, &indexedLoaded);
  CompareStoredRows(data, size, indexedLoaded ? &indexed : nullptr);
  TZoMemoryImage colored(0, 0);
  colored.SetUsesPalette(false);
  bool coloredLoaded = false;
  const std::string coloredRead = LoadAndUnpack(colored, reader, data, size, false, &coloredLoaded);
  if (indexedLoaded && coloredLoaded) CompareWithLibpng(data, size, indexed, colored);
  // The text counts only when there is no colour image; it is then the failure that Decode must
  // repeat.
  CompareOneCall(data, size, coloredLoaded ? &colored : nullptr, coloredRead);
  // png2file reading a pipe: no size to check chunk lengths against, and the
  // same outcome all the same.
  TZoMemoryImage piped(0, 0);
  if (LoadAndUnpack(piped, reader, data, size, true) != fromMemory) {
    // Shortened because on success the text is the raw bytes of the whole image.
    Finding("a pipe reads otherwise than memory: " + fromMemory.substr(0, 100));
  }
  return 0;
}

// The first byte gives the settings, and MakeImage draws the size, the inks and the pixels from
// what follows, in that order. Changing the order gives saved inputs another meaning.
int WriteRoundTrip(const std::uint8_t* data, std::size_t size) {
  TByteSource in(data, size);
  const std::uint8_t settings = in.Byte();
  const TRoundTripImage made = MakeImage(in, settings);
  TZoWriterPNG writer;
  writer.WriteIndexed = (settings & 0x01) != 0;
  writer.WriteGreyScale = (settings & 0x02) != 0;
  writer.WriteAlpha = (settings & 0x04) != 0;
  writer.WriteWordSamples = (settings & 0x08) != 0;
  // A palette counts with all its entries, even unused or equal ones; otherwise just the different
  // colours really set count.
  const std::size_t colours =
      made.PaletteImage ? static_cast<std::size_t>(made.Inks) : made.DistinctColors;
  const bool tooManyColours = writer.WriteIndexed && colours > 256;

  TMemoryStream png;
  try {
    made.Image->SaveToStream(&png, &writer);
  } catch (const PNGImageException& e) {
    // A refusal is right for an indexed PNG of more than 256 colours and a finding in any other
    // case. Exceptions of other classes are not caught here and reach the caller.
    if (!tooManyColours) Finding("write failed: " + e.Message());
    return 0;
  }
  if (tooManyColours) Finding("an indexed PNG of " + std::to_string(colours) + " colours");
  CheckRoundTrip(made, writer, png);
  return 0;
}

void FixChunkCRCs(std::uint8_t* data, std::size_t size) {
  for (const TRawChunk& c : Chunks(data, size)) {
    // The checksum follows the 4-byte length, the 4-byte type and the data, and covers type and
    // data but not the length. It is replaced in place, so the size stays the same.
    SetBig32(data + c.Start + 8 + c.Data.size(),
             testkit::ChunkCRC(c.Type, c.Data.data(), c.Data.size()));
  }
}

std::size_t MutatePng(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed,
                      TMutate mutate) {
  // Of eight seeds, one mutates the bytes and leaves the checksums broken, so that their check is
  // tested; two go for the inflated image data; the other five mutate the file and repair its
  // checksums, to get past that check.
  switch (seed % 8) {
    case 0:
      return mutate(data, size, maxSize);
    case 1:
    case 2:
      if (const std::size_t n = MutateImageData(data, size, maxSize, seed, mutate); n > 0) {
        return n;
      }
      // No usable image data, or a result too large: treated like the default case.
      break;
    default:
      break;
  }
  size = mutate(data, size, maxSize);
  FixChunkCRCs(data, size);
  return size;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> WriterSeeds() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
  auto save = [&](const std::string& name, TZoCustomImage& image, TZoWriterPNG& writer) {
    TMemoryStream png;
    image.SaveToStream(&png, &writer);
    // Copied out, because the stream and its memory end with this call.
    seeds.emplace_back(name, std::vector<std::uint8_t>(png.Memory(), png.Memory() + png.Size()));
  };
  {
    // What file2png makes of 60 bytes.
    std::vector<std::uint8_t> bytes(60);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
    TMemoryStream source;
    Fill(source, bytes.data(), bytes.size());
    const std::unique_ptr<TZoMemoryImage> image =
        PackBytes(static_cast<std::int32_t>(bytes.size()), source);
    TZoWriterPNG writer;
    save("writer-packed.png", *image, writer);
  }
  {
    // What file2png makes of 65 x 64 bytes of noise: stored rows, which
    // png2file takes where they lie.
    std::vector<std::uint8_t> bytes(65 * 64);
    std::uint32_t state = 7;
    // A fixed start and wrapping 32-bit arithmetic give the same noise on every run, and thus the
    // same seed file.
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    TMemoryStream source;
    Fill(source, bytes.data(), bytes.size());
    const std::unique_ptr<TZoMemoryImage> image =
        PackBytes(static_cast<std::int32_t>(bytes.size()), source);
    TZoWriterPNG writer;
    save("writer-stored.png", *image, writer);
  }
  // A colour picture with opaque, transparent and translucent pixels, in
  // every setting of the writer.
  TZoMemoryImage picture(7, 5);
  picture.SetUsesPalette(false);
  for (std::int32_t y = 0; y < 5; ++y) {
    for (std::int32_t x = 0; x < 7; ++x) {
      // x * 5 + y gives each of the 35 pixels its own number, 0 to 34, and 34 * 1871 = 63614 still
      // fits 16 bits. So few colours also fit an indexed PNG.
      const auto v = static_cast<std::uint16_t>((x * 5 + y) * 1871);
      const std::uint16_t alpha = x == 0 ? 0 : x == 1 ? 0x8000 : 0xFFFF;
      picture.SetColor(
          x, y, {v, static_cast<std::uint16_t>(~v), static_cast<std::uint16_t>(v / 3), alpha});
    }
  }
  // Bits 0 to 3 mean the same as in the settings byte of WriteRoundTrip.
  for (int settings = 0; settings < 16; ++settings) {
    TZoWriterPNG writer;
    writer.WriteIndexed = (settings & 1) != 0;
    writer.WriteGreyScale = (settings & 2) != 0;
    writer.WriteAlpha = (settings & 4) != 0;
    writer.WriteWordSamples = (settings & 8) != 0;
    save("writer-settings-" + std::to_string(settings) + ".png", picture, writer);
  }
  return seeds;
}

}  // namespace zofuzz
