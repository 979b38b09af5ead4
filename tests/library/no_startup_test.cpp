// The library as a user who runs no module start-up meets it: constants need
// none, the registry starts on first use, and a PNG written and read back is
// right. No test here starts a module.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image/Zoimage.h"
#include "kit/Libpng.h"
#include "png/ZoReadPNG.h"
#include "png/ZoWritePNG.h"
#include "runtime/Streams.h"

using namespace zoimage;

namespace {

TEST(NoStartUp, GreyLevelsUseTheWeights) {
  EXPECT_EQ(GreyLevel({65535, 0, 0, 0xFFFF}), 19595);
  EXPECT_EQ(GreyLevel({100, 200, 300, 0}), 182);
  EXPECT_EQ(GreyLevel({65535, 65535, 65535, 0}), 65535);
}

TEST(NoStartUp, TheRegistryStartsOnFirstUseAndStaysForTheStartUp) {
  ASSERT_EQ(ImageHandlerRegistry, nullptr);
  ZoReadPNGStartup();
  ASSERT_NE(ImageHandlerRegistry, nullptr);
  TImageHandlersManager* const first = ImageHandlerRegistry;
  ZoimageStartup();
  ZoWritePNGStartup();
  EXPECT_EQ(ImageHandlerRegistry, first);
  ASSERT_EQ(first->Count(), 1);
  EXPECT_EQ(first->Items(0)->ReaderClass, &TZoReaderPNG::Create);
  EXPECT_EQ(first->Items(0)->WriterClass, &TZoWriterPNG::Create);
  ZoimageShutdown();
  EXPECT_EQ(ImageHandlerRegistry, nullptr);
  EXPECT_EQ(ImageHandlers().Count(), 0);
}

// Colours to 8-bit grey, as the example in examples/ does it.
TEST(NoStartUp, AGreyPngWrittenAndReadBack) {
  const std::vector<TZoColor> colors = {
      {65535, 0, 0, 0xFFFF},   {0, 65535, 0, 0xFFFF},         {0, 0, 65535, 0xFFFF},
      {100, 200, 300, 0xFFFF}, {32896, 32896, 32896, 0xFFFF}, {65535, 65535, 65535, 0xFFFF}};
  TZoMemoryImage image(3, 2);
  image.SetUsesPalette(false);
  for (std::int32_t i = 0; i < 6; ++i) image.SetColor(i % 3, i / 3, colors[i]);
  TZoWriterPNG writer;
  writer.WriteIndexed = false;
  writer.WriteGreyScale = true;
  writer.WriteWordSamples = false;
  TMemoryStream png;
  image.SaveToStream(&png, &writer);

  const testkit::TLibpngRaw d =
      testkit::DecodeRaw(testkit::Bytes(png.Memory(), png.Memory() + png.Size()));
  ASSERT_TRUE(d.Ok) << d.Error;
  EXPECT_EQ(d.ColorType, PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(d.BitDepth, 8);
  TZoMemoryImage back(0, 0);
  back.SetUsesPalette(false);
  TZoReaderPNG reader;
  png.SetPosition(0);
  back.LoadFromStream(&png, &reader);
  ASSERT_EQ(back.Width(), 3);
  ASSERT_EQ(back.Height(), 2);
  for (std::int32_t i = 0; i < 6; ++i) {
    const auto level = static_cast<std::uint8_t>(GreyLevel(colors[i]) >> 8);
    EXPECT_EQ(d.Rows[i / 3][i % 3], level) << i;
    const auto grey = static_cast<std::uint16_t>(level * 257);
    EXPECT_EQ(back.GetColor(i % 3, i / 3), (TZoColor{grey, grey, grey, 0xFFFF})) << i;
  }
}

}  // namespace
