// The writer's file: chunk order and bytes, the zlib stream, failures of the
// output stream and of chunk emission.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/png/writer_testkit.h"

namespace {

using namespace writer_test;

const Bytes kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Length 0, the type and the CRC, which covers the type alone because there is no data.
const Bytes kIEND = {0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
constexpr TZoColor kWhite{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

Bytes GreyPLTE() {
  Bytes plte;
  for (int i = 0; i < 256; ++i) plte.insert(plte.end(), 3, static_cast<std::uint8_t>(i));
  return plte;
}

// Size of a file made of these chunks and nothing else: 8 bytes of signature, then 12 per chunk
// for length, type and CRC beside its data. Equality with the real size rules out stray bytes
// between or after chunks.
std::size_t ChunkedSize(const std::vector<TRawChunk>& chunks) {
  std::size_t size = 8;
  for (const TRawChunk& c : chunks) size += 12 + c.Data.size();
  return size;
}

std::unique_ptr<TZoMemoryImage> RandomIndexImage(std::int32_t width, std::int32_t height,
                                                 unsigned seed) {
  auto image = GreyPaletteImage(width, height);
  std::mt19937 gen(seed);
  // In row 0, pixels 0 to 6 are noise and 7 to 20 hold 0, then the pattern repeats; each further
  // row shifts it by one group of 7.
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      // Runs and noise, so deflate both matches and stores literals.
      image->SetPixel(x, y, (x / 7 + y) % 3 == 0 ? static_cast<int>(gen() % 256) : y % 256);
    }
  }
  return image;
}

class PNGWriterOutput : public WriterTest {};

TEST_F(PNGWriterOutput, GreyPaletteImageGivesTheExactFileLayout) {
  auto image = GreyPaletteImage(3, 1);
  image->SetPixel(0, 0, 10);
  image->SetPixel(1, 0, 20);
  image->SetPixel(2, 0, 30);
  image->Extras().Add("Title=not written");
  TProbeWriter writer;
  const Bytes png = WritePNG(*image, writer);

  EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), kSignature);
  const auto chunks = Chunks(png);
  ASSERT_EQ(ChunkTypes(chunks), "IHDR PLTE IDAT IEND");
  EXPECT_EQ(ChunkedSize(chunks), png.size());
  for (const TRawChunk& c : chunks) EXPECT_TRUE(c.CRCGood) << c.Type;
  // Width 3, height 1, 8 bits per sample, colour type 3 for palette indices, then compression,
  // filter and interlace methods 0.
  EXPECT_EQ(chunks[0].Data, (Bytes{0, 0, 0, 3, 0, 0, 0, 1, 8, 3, 0, 0, 0}));
  EXPECT_EQ(chunks[1].Data, GreyPLTE());
  bool ok = false;
  EXPECT_EQ(Inflate(chunks[2].Data, &ok), (Bytes{0x00, 0x0A, 0x14, 0x1E}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(Bytes(png.end() - 12, png.end()), kIEND);

  // The image's own palette is written, not a copy of it.
  EXPECT_EQ(writer.WriterPalette, image->Palette());
  EXPECT_EQ(writer.BytesPerPixel, 1);
  EXPECT_FALSE(writer.UseTransparencyChunk);
}

TEST_F(PNGWriterOutput, ImagesWithoutPixelsStillGiveCompleteFiles) {
  struct Case {
    std::int32_t Width, Height;
    bool GreyPalette;
    std::size_t PLTELength;
  } cases[] = {
      {1, 0, true, 768},  // an empty input file
      {0, 3, true, 768},  // one filter byte per row, no samples
      {0, 0, false, 0},   // an empty palette gives an empty PLTE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Width << " x " << c.Height);
    auto image = c.GreyPalette ? GreyPaletteImage(c.Width, c.Height)
                               : std::make_unique<TZoMemoryImage>(c.Width, c.Height);
    TZoWriterPNG writer;
    const Bytes png = WritePNG(*image, writer);
    const auto chunks = Chunks(png);
    ASSERT_EQ(ChunkTypes(chunks), "IHDR PLTE IDAT IEND");
    EXPECT_EQ(ChunkedSize(chunks), png.size());
    EXPECT_EQ(Big32(&chunks[0].Data[0]), static_cast<std::uint32_t>(c.Width));
    EXPECT_EQ(Big32(&chunks[0].Data[4]), static_cast<std::uint32_t>(c.Height));
    EXPECT_EQ(chunks[1].Data.size(), c.PLTELength);
    bool ok = false;
    // Each row without samples is a single filter byte, so 0 x 3 gives three zero bytes and height
    // 0 gives none.
    EXPECT_EQ(Inflate(chunks[2].Data, &ok), Bytes(c.Height, 0));
    EXPECT_TRUE(ok) << "the IDAT must hold one complete zlib stream";
  }
}

TEST_F(PNGWriterOutput, SameImageGivesSameBytesAsOneShotDeflateOfTheScanlines) {
  struct Case {
    const char* Name;
    std::unique_ptr<TZoMemoryImage> Image;
    bool Indexed;
  };
  // The third image is set further down, once its colours are drawn. Case holds a unique_ptr, so
  // the cases can be moved but not copied, and the loop takes them by reference.
  Case cases[3] = {
      {"wider than one index block", RandomIndexImage(20000, 3, 1), true},
      {"many rows", RandomIndexImage(257, 129, 2), true},
      {"16-bit colours", nullptr, false},
  };
  std::mt19937 gen(3);
  std::vector<TZoColor> colors(61 * 37);
  for (TZoColor& c : colors) {
    c = {static_cast<std::uint16_t>(gen()), static_cast<std::uint16_t>(gen() % 4 * 0x4000),
         static_cast<std::uint16_t>(gen()), 0xFFFF};
  }
  cases[2].Image = ColorImage(61, 37, colors);

  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TZoWriterPNG writer;
    writer.WriteIndexed = c.Indexed;
    const Bytes first = WritePNG(*c.Image, writer);
    // The second write starts with whatever the first left in the writer; equal bytes show that
    // none of it reaches the file, as does the fresh writer below.
    const Bytes again = WritePNG(*c.Image, writer);
    TZoWriterPNG fresh;
    fresh.WriteIndexed = c.Indexed;
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, WritePNG(*c.Image, fresh));

    const auto chunks = Chunks(first);
    ASSERT_EQ(ChunkTypes(chunks), c.Indexed ? "IHDR PLTE IDAT IEND" : "IHDR IDAT IEND");
    // Colours use 16-bit samples, the writer's default, so a row is 1 + 61 * 6 = 367 bytes. The
    // last argument has no effect on palette indices, which take one byte each.
    const Bytes scanlines = ExpectedScanlines(*c.Image, c.Indexed ? 3 : 2, true);
    // However the writer hands its rows to zlib, the stream must equal the one from compressing
    // all scanlines in a single call.
    EXPECT_EQ(IDATData(chunks), Deflate(scanlines));
    const TLibpngRaw d = DecodeRaw(first);
    ASSERT_TRUE(d.Ok) << d.Error;
  }
}

TEST_F(PNGWriterOutput, LongStreamContinuesInFurtherIDATChunks) {
  auto image = RandomIndexImage(100, 100, 4);
  TProbeWriter writer;
  writer.MaxIDATLength = 64;
  const Bytes png = WritePNG(*image, writer);
  const auto chunks = Chunks(png);
  // IHDR, PLTE and IEND take three, so this asks for at least three IDAT chunks.
  ASSERT_GT(chunks.size(), 5u);
  EXPECT_EQ(chunks.front().Type, "IHDR");
  EXPECT_EQ(chunks.back().Type, "IEND");
  for (std::size_t i = 2; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].Type, "IDAT");
    EXPECT_TRUE(chunks[i].CRCGood);
    // The last IDAT holds the rest of the stream and may be shorter: with 8 chunks, indices 2 to 5
    // must be full and 6 is free.
    if (i + 2 < chunks.size()) {
      EXPECT_EQ(chunks[i].Data.size(), 64u);
    }
  }
  EXPECT_EQ(IDATData(chunks), Deflate(ExpectedScanlines(*image, 3, false)));
  const TLibpngRaw d = DecodeRaw(png);
  ASSERT_TRUE(d.Ok) << d.Error;
  EXPECT_EQ(d.Rows[99][42], image->GetPixel(42, 99));
}

// Takes bytes up to a fixed size of file, then refuses or shortens writes.
class TRefusingStream : public TMemoryStream {
 public:
  explicit TRefusingStream(std::int64_t limit) : FLimit(limit) {}
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    // The clamp gives 0 room once the position is at or past the limit. With limit 12, a write of
    // 4 at position 10 stores 2 bytes and returns 2, and the next one returns 0.
    const std::int64_t room = std::max<std::int64_t>(FLimit - Position(), 0);
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, room));
    return n == 0 ? 0 : TMemoryStream::Write(buffer, n);
  }

 private:
  std::int64_t FLimit;
};

TEST_F(PNGWriterOutput, RefusedOutputFailsWithStreamWriteErrorAndKeepsWhatWasWritten) {
  auto image = RandomIndexImage(40, 30, 5);
  TZoWriterPNG writer;
  const Bytes full = WritePNG(*image, writer);
  const std::int64_t size = static_cast<std::int64_t>(full.size());
  // Start of the IDAT chunk, 813: signature 8, IHDR 12 + 13, PLTE 12 + 768.
  const std::int64_t idat = 8 + 25 + 780;
  // Each limit is below the full size, so the write must fail. The cuts fall both on chunk borders
  // and inside chunks: 8 + 21 ends the IHDR data, and size - 16 drops the CRC of the IDAT together
  // with the whole IEND.
  const std::int64_t limits[] = {
      0,         4,         8,          // signature
      12,        8 + 21,    8 + 24,     // IHDR head, data and CRC
      8 + 25,    8 + 33,    idat - 2,   // PLTE
      idat + 3,  idat + 40, size - 16,  // IDAT
      size - 12, size - 5,  size - 1,   // IEND
  };
  for (std::int64_t limit : limits) {
    SCOPED_TRACE(limit);
    TRefusingStream stream(limit);
    try {
      image->SaveToStream(&stream, &writer);
      ADD_FAILURE() << "the write did not fail";
    } catch (const EWriteError& e) {
      EXPECT_EQ(e.Message(), "Stream write error");
    }
    // Nothing is rolled back: the stream holds the first limit bytes of the good file.
    EXPECT_EQ(StreamBytes(stream), Bytes(full.begin(), full.begin() + limit));
  }
}

TEST_F(PNGWriterOutput, ChunkWithoutTypeCodeTakesItFromTheTypeIndexOrFails) {
  TProbeWriter writer;
  TMemoryStream stream;
  writer.Attach(&stream, nullptr);
  writer.SetChunkSize(0);
  std::fill(std::begin(writer.Chunk.TypeCode), std::end(writer.Chunk.TypeCode), 0);
  writer.Chunk.TypeIndex = ckIEND;
  writer.EmitChunk();
  EXPECT_EQ(StreamBytes(stream), kIEND);

  // Cleared again so that a code left from the first chunk cannot stand in for the missing type.
  std::fill(std::begin(writer.Chunk.TypeCode), std::end(writer.Chunk.TypeCode), 0);
  writer.Chunk.TypeIndex = ckUnknown;
  try {
    writer.EmitChunk();
    ADD_FAILURE() << "a chunk without a type was written";
  } catch (const PNGImageException& e) {
    EXPECT_EQ(e.Message(), "Doesn't have a chunktype to write");
  }
  // Still only the IEND from above: the failing chunk wrote nothing, not even its length.
  EXPECT_EQ(stream.Size(), 12);
}

// Reaches the pixel source of indexed output directly.
class TIndexSourceWriter : public TZoWriterPNG {
 public:
  // PixelIndexAt takes only a position, so the image and the header decision must be in place
  // first. The writer keeps a plain pointer, so the image has to outlive its use.
  TSampleValue IndexAt(TZoCustomImage& image, std::int32_t x, std::int32_t y) {
    FImage = &image;
    DecideHeader(Header);
    return PixelIndexAt(x, y);
  }
};

TEST_F(PNGWriterOutput, IndexOutsideThePaletteFailsAsTheImageLayerDoes) {
  struct Case {
    std::int32_t Entries;  // palette entries; 256 leaves byte indices unchecked
    std::int32_t Bad;      // stored at (1, 1) and (2, 1) of a 3 x 2 image
  } cases[] = {{4, 4}, {4, 255}, {4, -1}, {4, 300}, {256, 256}, {256, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Entries << " entries, index " << c.Bad);
    TZoMemoryImage image(3, 2);
    for (std::int32_t i = 1; i < c.Entries; ++i) {
      image.Palette()->Add({static_cast<std::uint16_t>(i), 0, 0, 0xFFFF});
    }
    image.SetPixel(0, 1, 1);
    image.Palette()->Add(OpaqueBlack);  // room for the bad index while it is stored
    // Grows the palette until the bad index is valid: 300 needs 301 entries. For -1 the loop adds
    // nothing.
    for (std::int32_t i = image.Palette()->Count(); i <= c.Bad; ++i) image.Palette()->Add(kWhite);
    image.SetPixel(1, 1, c.Bad);
    image.SetPixel(2, 1, c.Entries - 1);
    // Cut back only after the pixel is stored, so that an index such as 4 ends up past the last
    // entry, 3.
    image.Palette()->SetCount(c.Entries);
    const std::string expected = "Invalid palette index " + std::to_string(c.Bad);

    TZoWriterPNG writer;
    TMemoryStream stream;
    try {
      image.SaveToStream(&stream, &writer);
      ADD_FAILURE() << "the write did not fail";
    } catch (const ZoImageException& e) {
      EXPECT_EQ(e.Message(), expected);
    }
    // What a failed write leaves: the chunks before the image data.
    EXPECT_EQ(ChunkTypes(Chunks(StreamBytes(stream))), "IHDR PLTE");

    TIndexSourceWriter source;
    EXPECT_EQ(source.IndexAt(image, 0, 1), 1u);
    try {
      source.IndexAt(image, 1, 1);
      ADD_FAILURE() << "the pixel source took the index";
    } catch (const ZoImageException& e) {
      EXPECT_EQ(e.Message(), expected);
    }
  }
}

// Emits the chunk buffer as the image data left it.
class TChunkAfterIDATWriter : public TZoWriterPNG {
 protected:
  // Runs between the image data and IEND, with the chunk buffer still holding the IDAT type. A
  // length above the capacity would make EmitChunk read past the storage.
  void WriteTextChunks() override {
    EXPECT_LE(Chunk.Length, Chunk.Capacity);
    EmitChunk();
  }
};

TEST_F(PNGWriterOutput, ChunkBufferAfterTheImageDataHoldsNoMoreThanItsStorage) {
  auto image = RandomIndexImage(60, 50, 6);
  TChunkAfterIDATWriter writer;
  const Bytes png = WritePNG(*image, writer);
  const auto chunks = Chunks(png);
  ASSERT_EQ(ChunkTypes(chunks), "IHDR PLTE IDAT IDAT IEND");
  EXPECT_GT(chunks[2].Data.size(), 768u) << "the image data outgrow the palette's storage";
  // The leftover chunk is an IDAT of length 0, which adds nothing to the stream, so the file still
  // decodes.
  EXPECT_TRUE(chunks[3].Data.empty());
  EXPECT_TRUE(chunks[3].CRCGood);
  const TLibpngRaw d = DecodeRaw(png);
  ASSERT_TRUE(d.Ok) << d.Error;
  EXPECT_EQ(d.Rows[49][59], image->GetPixel(59, 49));
}

// Asks for a tRNS chunk whatever the decision found.
class TForcedTRNSWriter : public TZoWriterPNG {
 protected:
  void DecideHeader(TPNGHeader& header) override {
    TZoWriterPNG::DecideHeader(header);
    // Set after the base call, since a flag set earlier would leave the last word to the base's
    // own decision.
    UseTransparencyChunk = true;
  }
};

TEST_F(PNGWriterOutput, TRNSChunkIsRefusedBesideAnAlphaChannel) {
  auto image = ColorImage(2, 1, {{1, 2, 3, 0}, {4, 5, 6, 0x8000}});
  for (bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey with alpha" : "truecolour with alpha");
    TForcedTRNSWriter writer;
    writer.WriteIndexed = false;
    writer.WriteAlpha = true;
    // With alpha on and no palette, false gives colour type 6 and true type 4; both already store
    // an alpha per pixel.
    writer.WriteGreyScale = grey;
    try {
      WritePNG(*image, writer);
      ADD_FAILURE() << "the tRNS chunk was written";
    } catch (const PNGImageException& e) {
      EXPECT_EQ(e.Message(), "tRNS chunk forbidden for full alpha channels");
    }
  }
}

TEST_F(PNGWriterOutput, StartupRegistersTheWriterWithItsDefaults) {
  ZoWritePNGStartup();
  TIHData* entry = ImageHandlerRegistry->FindType("Portable Network Graphics");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Extensions, "png");
  ASSERT_NE(entry->WriterClass, nullptr);
  const auto made = entry->WriterClass();
  const auto* writer = dynamic_cast<const TZoWriterPNG*>(made.get());
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->WriteWordSamples);
  EXPECT_TRUE(writer->WriteIndexed);
  EXPECT_FALSE(writer->WriteAlpha);
  EXPECT_FALSE(writer->WriteGreyScale);
  ZoWritePNGShutdown();
}

}  // namespace
