// The reader's format check, chunk loop, palette, transparency and header limits.
#include <string>
#include <vector>

#include "kit/PipeStream.h"
#include "runtime/ReadAheadStream.h"
#include "tests/png/reader_support.h"

namespace reader_test {
namespace {

// Builds small PNG files in memory and checks what the reader makes of them: the image, its
// palette and indices, or the failure it reports. HeaderData and Scanlines produce raw payloads,
// File8 wraps them with extra chunks before or after the image data, and the tests pass the bytes
// to ReadFailure or ReadInto, or load them from a stream directly. Expected failures are plain
// values, so accepted and refused files can share one table. Several tests reuse one reader or
// image on purpose, to show that nothing from an earlier read leaks into the next.
struct TChunk {
  std::string Type;
  Bytes Data;
};

// The 13 payload bytes of an IHDR chunk: two big-endian 32-bit sizes, then five single bytes.
// Nothing is validated, so tests can ask for a zero width or an undefined method.
Bytes HeaderData(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                 std::uint8_t colorType, std::uint8_t compression = 0, std::uint8_t filter = 0,
                 std::uint8_t interlace = 0) {
  Bytes d;
  PutBig32(d, width);
  PutBig32(d, height);
  d.insert(d.end(), {depth, colorType, compression, filter, interlace});
  return d;
}

// Unfiltered scanlines of one byte per sample.
Bytes Scanlines(const std::vector<Bytes>& rows) {
  Bytes raw;
  for (const Bytes& row : rows) {
    // Every PNG scanline starts with its filter type, and 0 means None. The row {10, 20} therefore
    // becomes 0, 10, 20.
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  return raw;
}

// An 8-bit file of the given type: header, the chunks, the rows, IEND.
Bytes File8(std::uint8_t colorType, std::uint32_t width, const std::vector<Bytes>& rows,
            const std::vector<TChunk>& before = {}, const std::vector<TChunk>& after = {}) {
  TPngBuilder b;
  b.Header(width, static_cast<std::uint32_t>(rows.size()), 8, colorType);
  // Order matters here: these chunks land ahead of the image data and those in `after` land
  // between it and IEND, which is how the tests place PLTE on either side.
  for (const TChunk& c : before) b.Chunk(c.Type, c.Data);
  b.Scanlines(Scanlines(rows));
  for (const TChunk& c : after) b.Chunk(c.Type, c.Data);
  return b.End();
}

// Multiplying by 257 repeats the byte in both halves of the 16-bit channel, so 255 becomes 0xFFFF
// and 128 becomes 0x8080. The full range maps onto the full range.
constexpr TZoColor Opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return TZoColor{static_cast<std::uint16_t>(r * 257), static_cast<std::uint16_t>(g * 257),
                  static_cast<std::uint16_t>(b * 257), 0xFFFF};
}

using ReaderChunks = ReaderTest;

TEST_F(ReaderChunks, FormatCheckRefusalsSurfaceAsWrongImageFormat) {
  const Bytes good = TPngBuilder().Header(1, 1, 8, 0).Scanlines({0, 7}).End();
  Bytes badSignature = good;
  // Turns the 'G' of the signature (0x47) into 'g' (0x67); the other seven bytes stay correct.
  badSignature[3] ^= 0x20;
  Bytes badHeaderCRC = good;
  // Skips 8 signature bytes and 8 bytes of chunk length and type, then 3 more to the low byte of
  // the big-endian width. The stored CRC is left as it was and no longer fits.
  badHeaderCRC[8 + 8 + 3] ^= 1;  // a width byte
  const Bytes signatureOnly(good.begin(), good.begin() + 8);
  const Bytes shortSignature(good.begin(), good.begin() + 7);
  auto header = [](const Bytes& data) { return TPngBuilder().Chunk("IHDR", data).End(); };
  const struct {
    const char* Name;
    Bytes File;
  } cases[] = {
      {"empty stream", {}},
      {"seven bytes", shortSignature},
      {"signature only", signatureOnly},
      {"signature byte 3", badSignature},
      {"header CRC", badHeaderCRC},
      {"width 0", header(HeaderData(0, 1, 8, 0))},
      {"height 0", header(HeaderData(1, 0, 8, 0))},
      {"compression 1", header(HeaderData(1, 1, 8, 0, 1))},
      {"filter method 1", header(HeaderData(1, 1, 8, 0, 0, 1))},
      {"interlace 2", header(HeaderData(1, 1, 8, 0, 0, 0, 2))},
      {"first chunk IEND", TPngBuilder().End().End()},
      {"first chunk of 12 bytes", TPngBuilder().Chunk("IHDR", Bytes(12, 1)).End()},
  };
  // The unaltered file has to read first, otherwise the refusals below would prove nothing about
  // the changes made to it.
  EXPECT_EQ(ReadFailure(good), NoFailure);
  for (const auto& c : cases) EXPECT_EQ(ReadFailure(c.File), WrongFormat) << c.Name;
}

TEST_F(ReaderChunks, FormatCheckAloneAnswersWithoutRaising) {
  TZoReaderPNG reader;
  TMemoryStream stream;
  stream.WriteExactly("\x89PNX", 4);
  // Writing leaves the position at the end, so without the rewind the check would find no bytes at
  // all.
  stream.SetPosition(0);
  EXPECT_FALSE(reader.CheckFormat(&stream));
}

TEST_F(ReaderChunks, FirstChunkIsTheHeaderWhateverItsType) {
  // The chunk is named tEXt but carries a valid 13-byte header, and the reader takes it as the
  // header because of its place and not its type.
  const Bytes header = HeaderData(2, 1, 8, 0);
  const Bytes raw = Scanlines({{10, 20}});
  TZoMemoryImage image(0, 0);
  image.SetUsesPalette(false);
  ASSERT_EQ(ReadFailure(TPngBuilder().Chunk("tEXt", header).Scanlines(raw).End(), image),
            NoFailure);
  EXPECT_EQ(ImageColors(image), (std::vector<TZoColor>{Opaque(10, 10, 10), Opaque(20, 20, 20)}));

  // With the header already taken from the tEXt chunk, a genuine IHDR counts as the second one.
  const Bytes second =
      TPngBuilder().Chunk("tEXt", header).Chunk("IHDR", header).Scanlines(raw).End();
  EXPECT_EQ(ReadFailure(second), PNGFailure("Second IHDR chunk found"));
}

// A chunk is critical when its first byte is an upper-case ASCII letter. Testing bit 0x20 alone
// would not match this table: 0x80 has that bit clear, yet "\x80XYZ" is skipped. Only the first
// letter counts, as "Iend" and "iEND" show, and the code in the message ends at a NUL, so "AB\0D"
// is reported as AB.
TEST_F(ReaderChunks, UnknownChunksFailWhenCriticalAndAreSkippedOtherwise) {
  const struct {
    std::string Code;
    TFailure Expected;
  } cases[] = {
      {"ABCD", PNGFailure("Critical chunk ABCD not recognized")},
      {"abcd", NoFailure},
      {"Iend", PNGFailure("Critical chunk Iend not recognized")},
      {"iEND", NoFailure},
      {std::string("AB\0D", 4), PNGFailure("Critical chunk AB not recognized")},
      {"1abc", NoFailure},
      {"\x80XYZ", NoFailure},
      {"tEXt", NoFailure},
      {"zTXt", NoFailure},
      {"gAMA", NoFailure},
      {"pHYs", NoFailure},
      {"bKGD", NoFailure},
  };
  for (const auto& c : cases) {
    // Each code appears twice, with three bytes before the image data and empty after it, so
    // skipping is tried in both places and with zero length.
    const Bytes file = File8(0, 1, {{5}}, {{c.Code, {1, 2, 3}}}, {{c.Code, {}}});
    EXPECT_EQ(ReadFailure(file), c.Expected) << c.Code;
  }
}

TEST_F(ReaderChunks, SkippedChunksKeepTheirTextOutOfTheImage) {
  TZoMemoryImage image(0, 0);
  const Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
  ASSERT_EQ(ReadFailure(File8(0, 1, {{5}}, {{"tEXt", text}}), image), NoFailure);
  EXPECT_EQ(image.Extras().Count(), 0);
}

TEST_F(ReaderChunks, DamageInAnAncillaryChunkFailsTheCRCCheck) {
  Bytes file = File8(0, 1, {{5}}, {{"tEXt", {'a', 0, 'b'}}});
  // IHDR takes 25 bytes: 4 length, 4 type, 13 data, 4 CRC. The text therefore starts at offset 41,
  // and the assertion below guards that sum before the byte is damaged.
  const std::size_t textData = 8 + 25 + 8;  // signature, IHDR, tEXt head
  ASSERT_EQ(file[textData], 'a');
  file[textData] ^= 0x01;
  EXPECT_EQ(ReadFailure(file), PNGFailure("CRC check failed"));
}

// The reader holds only the data it reads; a subclass's own chunk handling
// gets every chunk whole, as before.
TEST_F(ReaderChunks, ASubclassThatHandlesChunksSeesTheirDataWhole) {
  struct TTextReader : TZoReaderPNG {
    Bytes Text, Key;
    void DispatchChunk() override {
      const Bytes data(FChunk.Data.get(), FChunk.Data.get() + FChunk.Length);
      if (FChunk.TypeIndex == cktEXt) Text = data;
      // The base call must follow the copy, since it does the reader's normal work on the chunk;
      // without it the image would not be read.
      TZoReaderPNG::DispatchChunk();
    }
    void TakeTransparency() override {
      Key.assign(FChunk.Data.get(), FChunk.Data.get() + FChunk.Length);
      TZoReaderPNG::TakeTransparency();
    }
  };
  Bytes text(100000, 'x');
  // A distinct last byte makes a copy that stops short or repeats a block show up in the
  // comparison.
  text[99999] = 'y';
  const Bytes key(50, 7);
  TTextReader reader;
  TZoMemoryImage image(0, 0);
  ASSERT_EQ(ReadFailure(File8(0, 1, {{5}}, {{"tEXt", text}, {"tRNS", key}}), image, &reader),
            NoFailure);
  EXPECT_TRUE(reader.Text == text);
  EXPECT_TRUE(reader.Key == key);
}

TEST_F(ReaderChunks, BytesAfterIENDAreNeverRead) {
  Bytes file = File8(0, 1, {{5}});
  // Taken as another chunk, these bytes would announce a length of 0xFFFFFFFF and a critical type
  // JUNK, so reading on could not pass unnoticed.
  file.insert(file.end(), {0xFF, 0xFF, 0xFF, 0xFF, 'J', 'U', 'N', 'K'});
  EXPECT_EQ(ReadFailure(file), NoFailure);
}

// The chunks are read ahead where the stream can go back, and only as asked
// where it cannot; either way the stream is left right after IEND, so that
// a second PNG behind the first reads as well.
TEST_F(ReaderChunks, TheStreamIsLeftRightAfterIEND) {
  // More small chunks than one read-ahead block holds.
  const std::vector<TChunk> notes(6000, TChunk{"tEXt", {'n', 0, 'x'}});
  const Bytes first = File8(0, 2, {{5, 6}}, notes);
  const Bytes second = File8(0, 1, {{7}});
  // Each note takes 15 bytes in the file (12 of framing, 3 of data), about 90000 in all. The
  // assertion keeps the file at more than a block and a third should BlockSize grow.
  ASSERT_GT(first.size(), 4u * TReadAheadStream::BlockSize / 3);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "memory");
    TMemoryStream memory;
    memory.WriteExactly(both.data(), static_cast<std::int32_t>(both.size()));
    memory.SetPosition(0);
    TPipeStream pipeStream(both);
    TStream* const stream = pipe ? static_cast<TStream*>(&pipeStream) : &memory;
    TZoReaderPNG reader;
    TZoMemoryImage image(0, 0);
    image.LoadFromStream(stream, &reader);
    EXPECT_EQ(PaletteColors(*image.Palette()),
              (std::vector<TZoColor>{Opaque(5, 5, 5), Opaque(6, 6, 6)}));
    if (!pipe) {
      // Only the memory stream has its position compared; for the pipe, the second load below is
      // the proof, as it starts wherever the first one stopped.
      EXPECT_EQ(memory.Position(), static_cast<std::int64_t>(first.size()));
    }
    image.LoadFromStream(stream, &reader);
    EXPECT_EQ(PaletteColors(*image.Palette()), (std::vector<TZoColor>{Opaque(7, 7, 7)}));
  }
}

TEST_F(ReaderChunks, IndexedPaletteFollowsPLTEAndTRNS) {
  // The repeated colour shows that file entries are kept by position and not merged: index 2 must
  // stay 2 even though entry 0 has the same colour.
  const Bytes plte = {10, 20, 30, 40, 50, 60, 10, 20, 30};  // entry 2 repeats entry 0
  const TZoColor e0 = Opaque(10, 20, 30), e1 = Opaque(40, 50, 60);
  const std::vector<Bytes> rows = {{2, 1, 0}};
  auto alpha = [](TZoColor c, std::uint8_t a) {
    c.alpha = static_cast<std::uint16_t>(a * 257);
    return c;
  };
  const struct {
    const char* Name;
    std::vector<TChunk> Before, After;
    TFailure Expected;
    std::vector<TZoColor> Palette;
  } cases[] = {
      {"PLTE before IDAT", {{"PLTE", plte}}, {}, NoFailure, {e0, e1, e0}},
      {"PLTE after IDAT", {}, {{"PLTE", plte}}, NoFailure, {e0, e1, e0}},
      {"second PLTE replaces", {{"PLTE", {1, 1, 1}}}, {{"PLTE", plte}}, NoFailure, {e0, e1, e0}},
      {"tRNS for two entries",
       {{"PLTE", plte}, {"tRNS", {0, 128}}},
       {},
       NoFailure,
       {alpha(e0, 0), alpha(e1, 128), e0}},
      {"empty tRNS", {{"PLTE", plte}, {"tRNS", {}}}, {}, NoFailure, {e0, e1, e0}},
      {"tRNS before PLTE",
       {{"tRNS", {0}}, {"PLTE", plte}},
       {},
       PNGFailure("To much alpha values for palette"),
       {}},
      {"tRNS longer than PLTE",
       {{"PLTE", plte}, {"tRNS", {1, 2, 3, 4}}},
       {},
       PNGFailure("To much alpha values for palette"),
       {e0, e1, e0}},
      {"PLTE of 769 bytes",
       {{"PLTE", Bytes(769, 0)}},
       {},
       PNGFailure("Impossible length for PLTE-chunk"),
       {}},
      {"PLTE of 2 bytes",
       {{"PLTE", {1, 2}}},
       {},
       PNGFailure("Impossible length for PLTE-chunk"),
       {}},
  };
  for (const auto& c : cases) {
    const Bytes file = File8(3, 3, rows, c.Before, c.After);
    TZoMemoryImage image(0, 0);
    EXPECT_EQ(ReadFailure(file, image), c.Expected) << c.Name;
    // The palette is compared after failures too. An overlong tRNS leaves the PLTE entries already
    // loaded, while a PLTE of bad length leaves the palette empty.
    EXPECT_EQ(PaletteColors(*image.Palette()), c.Palette) << c.Name;
    if (c.Expected != NoFailure) continue;
    EXPECT_EQ(ImageIndices(image), (std::vector<std::int32_t>{2, 1, 0})) << c.Name;

    TZoMemoryImage colours(0, 0);
    colours.SetUsesPalette(false);
    ASSERT_EQ(ReadFailure(file, colours), NoFailure) << c.Name;
    // The row holds indices 2, 1, 0, so the colours come out in reverse palette order. This also
    // holds when PLTE follows the image data, so pixels cannot be resolved before the later chunks
    // are seen.
    EXPECT_EQ(ImageColors(colours),
              (std::vector<TZoColor>{c.Palette[2], c.Palette[1], c.Palette[0]}))
        << c.Name;
  }
}

TEST_F(ReaderChunks, LargePalettesAreTakenWhole) {
  Bytes plte;
  // Makes 900 bytes, a multiple of three, which is accepted although it exceeds 256 entries. The
  // 769 bytes refused above leave a remainder of 1. The red value wraps, so entry 256 has red 0
  // again.
  for (int i = 0; i < 300; ++i) plte.insert(plte.end(), {static_cast<std::uint8_t>(i), 0, 0});
  TZoMemoryImage image(0, 0);
  ASSERT_EQ(ReadFailure(File8(3, 1, {{255}}, {{"PLTE", plte}}), image), NoFailure);
  EXPECT_EQ(image.Palette()->Count(), 300);
  EXPECT_EQ(image.GetPixel(0, 0), 255);
}

TEST_F(ReaderChunks, PLTEInAGreyOrTruecolourFileChangesNothing) {
  const std::vector<TChunk> plte = {{"PLTE", {9, 9, 9, 8, 8, 8}}};
  const struct {
    std::uint8_t ColorType;
    std::uint32_t Width;
    Bytes Row;
    std::vector<TZoColor> Colors;
  } cases[] = {
      {0, 2, {1, 2}, {Opaque(1, 1, 1), Opaque(2, 2, 2)}},
      {2, 2, {1, 2, 3, 1, 2, 3}, {Opaque(1, 2, 3), Opaque(1, 2, 3)}},
      {2, 1, {7, 7, 7}, {Opaque(7, 7, 7)}},
  };
  for (const auto& c : cases) {
    const Bytes file = File8(c.ColorType, c.Width, {c.Row}, plte);
    TZoMemoryImage image(0, 0);
    ASSERT_EQ(ReadFailure(file, image), NoFailure);
    EXPECT_EQ(ImageColors(image), c.Colors);
    TZoMemoryImage colours(0, 0);
    colours.SetUsesPalette(false);
    ASSERT_EQ(ReadFailure(file, colours), NoFailure);
    EXPECT_EQ(ImageColors(colours), c.Colors);
  }
}

// Key samples are 16-bit and big-endian even for 8-bit files. The grey key 0x0180 is kept whole
// and so misses the sample 128, which its low byte alone would match. An RGB key is packed with
// red lowest, so (1, 2, 3) becomes 0x030201. A chunk too short for its colour type sets no key.
TEST_F(ReaderChunks, TransparentKeysMarkMatchingSamples) {
  const TZoColor g128 = Opaque(128, 128, 128), g5 = Opaque(5, 5, 5);
  const TZoColor rgb = Opaque(1, 2, 3), other = Opaque(3, 2, 1);
  auto clear = [](TZoColor c) {
    c.alpha = 0;
    return c;
  };
  const struct {
    const char* Name;
    std::uint8_t ColorType;
    std::uint32_t Width;
    Bytes Row;
    Bytes Trns;
    bool Keyed;
    TSampleValue Key;
    std::vector<TZoColor> Colors;
  } cases[] = {
      {"grey key 0x0080", 0, 2, {128, 5}, {0x00, 0x80}, true, 128, {clear(g128), g5}},
      {"grey key out of range", 0, 2, {128, 5}, {0x01, 0x80}, true, 0x180, {g128, g5}},
      {"grey key of 1 byte", 0, 2, {128, 5}, {0x80}, false, 0, {g128, g5}},
      {"rgb key",
       2,
       2,
       {1, 2, 3, 3, 2, 1},
       {0, 1, 0, 2, 0, 3},
       true,
       0x030201,
       {clear(rgb), other}},
      {"rgb key of 4 bytes", 2, 2, {1, 2, 3, 3, 2, 1}, {0, 1, 0, 2}, false, 0, {rgb, other}},
  };
  for (const auto& c : cases) {
    const Bytes file = File8(c.ColorType, c.Width, {c.Row}, {{"tRNS", c.Trns}});
    TProbeReader reader;
    TZoMemoryImage image(0, 0);
    image.SetUsesPalette(false);
    ReadInto(file, image, &reader);
    EXPECT_EQ(reader.HasTransparentKey, c.Keyed) << c.Name;
    EXPECT_EQ(reader.TransparentKey, c.Key) << c.Name;
    EXPECT_EQ(ImageColors(image), c.Colors) << c.Name;
  }
}

TEST_F(ReaderChunks, TransparentKeyHoldsOnlyForTheFileThatCarriesIt) {
  TZoReaderPNG reader;
  TZoMemoryImage image(0, 0);
  image.SetUsesPalette(false);
  ReadInto(File8(0, 1, {{7}}, {{"tRNS", {0, 7}}}), image, &reader);
  EXPECT_EQ(image.GetColor(0, 0).alpha, 0);
  // The same grey 7 is read again without tRNS; a key left over in the reader would make this
  // pixel transparent.
  ReadInto(File8(0, 1, {{7}}), image, &reader);
  EXPECT_EQ(image.GetColor(0, 0), Opaque(7, 7, 7));
}

TEST_F(ReaderChunks, KeyedGreyIntoAPaletteImageGivesTheTransparentColourItsOwnIndex) {
  TZoMemoryImage image(0, 0);
  ASSERT_EQ(ReadFailure(File8(0, 3, {{7, 8, 7}}, {{"tRNS", {0, 7}}}), image), NoFailure);
  TZoColor clear7 = Opaque(7, 7, 7);
  clear7.alpha = 0;
  // The first 7 takes index 0, 8 takes index 1, and the last 7 finds its entry again. The
  // transparent entry keeps its grey value and only loses its alpha.
  EXPECT_EQ(ImageIndices(image), (std::vector<std::int32_t>{0, 1, 0}));
  EXPECT_EQ(PaletteColors(*image.Palette()), (std::vector<TZoColor>{clear7, Opaque(8, 8, 8)}));
}

TEST_F(ReaderChunks, UnsupportedDepthOrColourTypeFailsBeforeTheImageIsSized) {
  const struct {
    std::uint8_t ColorType, BitDepth;
  } cases[] = {{0, 3}, {0, 32}, {2, 4}, {2, 1}, {3, 0}, {3, 32},
               {4, 2}, {6, 4},  {1, 8}, {5, 8}, {7, 8}, {255, 8}};
  for (const auto& c : cases) {
    const Bytes file = TPngBuilder().Header(4, 4, c.BitDepth, c.ColorType).End();
    // The image starts at 2 x 3 while the header says 4 x 4, so any resizing before the refusal
    // would be visible.
    TZoMemoryImage image(2, 3);
    const TFailure expected = PNGFailure("Unsupported bit depth " + std::to_string(c.BitDepth) +
                                         " for color type " + std::to_string(c.ColorType));
    EXPECT_EQ(ReadFailure(file, image), expected);
    EXPECT_EQ(image.Width(), 2);
    EXPECT_EQ(image.Height(), 3);
  }
}

// The last two rows sit close to powers of two: 23171 x 23171 is 536895241 pixels, just over 2^29,
// and 16384 x 16385 is one row over 2^28. The palette flag matters because the two image modes are
// tried with different sizes. Sides of 0x80000000 and more do not fit a signed 32-bit integer.
TEST_F(ReaderChunks, HeaderSizesBeyondTheImageLimitsAreRefusedBeforeAllocating) {
  const struct {
    std::uint32_t Width, Height;
    bool Palette;
  } cases[] = {
      {100000, 100000, true}, {0x80000000u, 1, true},
      {1, 0x80000000u, true}, {0xFFFFFFFFu, 0xFFFFFFFFu, false},
      {23171, 23171, true},   {16384, 16385, false},
  };
  for (const auto& c : cases) {
    // No IEND and no data: a refusal must come from the header alone.
    const Bytes file = TPngBuilder().Header(c.Width, c.Height, 8, 3);
    TZoMemoryImage image(0, 0);
    image.SetUsesPalette(c.Palette);
    EXPECT_EQ(ReadFailure(file, image), PNGFailure("Image size " + std::to_string(c.Width) + " x " +
                                                   std::to_string(c.Height) + " is too large"));
    EXPECT_EQ(image.Width(), 0);
  }
}

TEST_F(ReaderChunks, AReaderServesSeveralReads) {
  const std::unique_ptr<TZoCustomImageReader> reader = TZoReaderPNG::Create();
  // The factory returns the base type, so the dynamic type is verified before the unchecked cast
  // below.
  ASSERT_NE(dynamic_cast<TZoReaderPNG*>(reader.get()), nullptr);
  auto* png = static_cast<TZoReaderPNG*>(reader.get());
  TZoMemoryImage image(0, 0);
  ReadInto(File8(3, 2, {{1, 0}}, {{"PLTE", {1, 1, 1, 2, 2, 2}}}), image, png);
  EXPECT_EQ(ImageIndices(image), (std::vector<std::int32_t>{1, 0}));
  // An indexed file without PLTE fails at its first pixel; the reader stays usable.
  EXPECT_EQ(ReadFailure(File8(3, 1, {{0}}), image, png), ImageFailure("Invalid palette index 0"));
  // Both pixels share one grey and so one entry, and the palette must hold nothing from the two
  // earlier reads into this image.
  ReadInto(File8(0, 1, {{9}, {9}}), image, png);
  EXPECT_EQ(ImageIndices(image), (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(PaletteColors(*image.Palette()), (std::vector<TZoColor>{Opaque(9, 9, 9)}));
}

TEST_F(ReaderChunks, StartupRegistersTheReaderUnderThePNGTypeName) {
  TImageHandlersManager registry;
  TImageHandlersManager* const saved = ImageHandlerRegistry;
  ImageHandlerRegistry = &registry;
  ZoReadPNGStartup();
  // The global pointer is restored before the first assertion, because a failing ASSERT returns at
  // once and would leave it pointing at a destroyed local registry.
  ImageHandlerRegistry = saved;
  ASSERT_EQ(registry.Count(), 1);
  const TIHData* entry = registry.Items(0);
  EXPECT_EQ(entry->TypeName, "Portable Network Graphics");
  EXPECT_EQ(entry->Extensions, "png");
  EXPECT_EQ(entry->DefaultExtension, "png");
  EXPECT_EQ(entry->ReaderClass, &TZoReaderPNG::Create);
  // Startup registers reading only, so the entry has a factory for the reader and none for a
  // writer.
  EXPECT_EQ(entry->WriterClass, nullptr);
}

}  // namespace
}  // namespace reader_test
