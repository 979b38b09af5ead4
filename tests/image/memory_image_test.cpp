/*
 * Tests the in-memory image: creation, size limits, resizing, switching between palette and colour
 * mode, validation, row calls, index storage, Assign and notifications. Many tests start from
 * Patterned, whose indices follow a formula, so the expected content can be computed. Others do
 * the same work in two ways and compare: row calls against single calls, or the memory image
 * against TGridImage, which relies on the base class. Failures are compared as text, followed by a
 * check of what the image still holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "ImageTesting.h"

namespace {

std::vector<TZoColor> EntriesOf(const TZoPalette& p) {
  return std::vector<TZoColor>(p.Colors(), p.Colors() + p.Count());
}

// Every stored index, row by row, through the validated single calls.
std::vector<std::int32_t> IndicesOf(const TZoCustomImage& image) {
  std::vector<std::int32_t> result;
  for (std::int32_t y = 0; y < image.Height(); ++y) {
    for (std::int32_t x = 0; x < image.Width(); ++x) result.push_back(image.GetPixel(x, y));
  }
  return result;
}

// Works in both modes. In palette mode GetColor refuses an index that has no entry, so calling
// this on an image with such an index raises an error.
std::vector<TZoColor> ColoursOf(const TZoCustomImage& image) {
  std::vector<TZoColor> result;
  for (std::int32_t y = 0; y < image.Height(); ++y) {
    for (std::int32_t x = 0; x < image.Width(); ++x) result.push_back(image.GetColor(x, y));
  }
  return result;
}

// A palette image of width x height whose palette holds `entries` distinct
// colours and whose pixel (x, y) holds index (x + 3y) mod entries.
std::unique_ptr<TZoMemoryImage> Patterned(std::int32_t width, std::int32_t height,
                                          std::int32_t entries) {
  auto image = std::make_unique<TZoMemoryImage>(width, height);
  // A new image with pixels starts with transparent black at 0. Without the Clear every entry
  // would sit one place higher than its number i.
  image->Palette()->Clear();
  for (std::int32_t i = 0; i < entries; ++i) {
    // Must come before the pixels are set, since SetPixel checks against the palette's count.
    image->Palette()->Add(TZoColor{std::uint16_t(i), std::uint16_t(100 + i), 0, 0xFFFF});
  }
  for (std::int32_t y = 0; y < height; ++y) {
    // With 4 entries, pixel (2, 1) gets (2 + 3) mod 4 = 1. The factor 3 makes neighbouring rows
    // differ, unless entries is 1 or 3.
    for (std::int32_t x = 0; x < width; ++x) image->SetPixel(x, y, (x + 3 * y) % entries);
  }
  return image;
}

// An image class that only knows single indices, so the base class supplies
// its colour and row paths.
class TGridImage : public TZoCustomImage {
 public:
  TGridImage(std::int32_t width, std::int32_t height) {
    SetUsesPalette(true);
    Construct(width, height);
  }
  const char* ClassName() const override { return "TGridImage"; }
  void SetStoredIndex(std::int32_t x, std::int32_t y, std::int32_t index) override {
    // Cells lie row by row with no range check here; the caller has to pass a valid position. The
    // cast makes the multiplication run in size_t, so large images do not overflow 32 bits.
    FCells[std::size_t(y) * Width() + x] = index;
  }
  std::int32_t GetStoredIndex(std::int32_t x, std::int32_t y) const override {
    return FCells[std::size_t(y) * Width() + x];
  }
  void SetSize(std::int32_t width, std::int32_t height) override {
    // Sets every cell to 0 and keeps no overlap, unlike the memory image.
    FCells.assign(std::size_t(width) * height, 0);
    TZoCustomImage::SetSize(width, height);
  }

 private:
  std::vector<std::int32_t> FCells;
};

TEST(MemoryImageCreate, GivesAPaletteImageOfTransparentBlackOrAnEmptyOne) {
  struct Case {
    std::int32_t width, height;
    std::int32_t entries;
  } const cases[] = {{0, 0, 0}, {5, 0, 0}, {0, 7, 0}, {3, 2, 1}, {1, 1, 1}, {300, 200, 1}};
  // An image with no pixels has an empty palette. As soon as there is one pixel, entry 0 must
  // exist, because the zeroed pixels refer to it.
  for (const Case& c : cases) {
    const auto image = TZoMemoryImage::Create(c.width, c.height);
    EXPECT_STREQ(image->ClassName(), "TZoMemoryImage");
    EXPECT_EQ(image->Width(), c.width);
    EXPECT_EQ(image->Height(), c.height);
    ASSERT_TRUE(image->UsesPalette());
    EXPECT_EQ(image->Palette()->Count(), c.entries);
    EXPECT_EQ(image->Extras().Count(), 0);
    if (c.entries == 1) {
      EXPECT_EQ(image->Palette()->ColorAt(0), TransparentBlack);
    }
    // Zero for an empty image, so the two comparisons then expect empty lists.
    const auto pixels = std::size_t(c.width) * c.height;
    EXPECT_EQ(IndicesOf(*image), std::vector<std::int32_t>(pixels, 0));
    EXPECT_EQ(ColoursOf(*image), std::vector<TZoColor>(pixels, TransparentBlack));
  }
}

TEST(MemoryImageCreate, RefusesNegativeAndOversizedImagesAsOutOfMemory) {
  // The limit is 268435455 pixels, or 2^28 - 1. The pair -4, -4 has the harmless product 16, so
  // the signs need a test of their own. 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits.
  // The last two cases are one pixel past the limit, reached through different shapes.
  struct Case {
    std::int32_t width, height;
  } const cases[] = {
      {-1, 0}, {0, -1}, {-4, -4}, {65536, 65536}, {16384, 16385}, {268435456, 1}, {2, 134217728},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf([&] { TZoMemoryImage image(c.width, c.height); }),
              "EOutOfMemory: Out of memory")
        << c.width << " x " << c.height;
  }
  // The limit itself is allowed; the zeroed block stays untouched.
  TZoMemoryImage largest(268435455, 1);
  // Reading the last pixel shows that the offset is right at the far end of the largest block.
  EXPECT_EQ(largest.GetPixel(268435454, 0), 0);
}

TEST(MemoryImageSetSize, RefusesWhatTheModeCannotHoldAndKeepsTheImage) {
  auto image = Patterned(2, 2, 4);
  const std::vector<std::int32_t> before = IndicesOf(*image);
  struct Case {
    // Palette mode allows more pixels through SetSize than colour mode does: 2^29 is refused here,
    // while 2^28 is refused only after the switch below.
    std::int32_t width, height;
  } const paletteCases[] = {{-1, 2}, {2, -1}, {536870912, 1}, {65536, 65536}};
  for (const Case& c : paletteCases) {
    EXPECT_EQ(FailureOf([&] { image->SetSize(c.width, c.height); }), "EOutOfMemory: Out of memory");
    EXPECT_EQ(image->Width(), 2);
    // A refused resize must leave the old indices readable, not just the old width.
    EXPECT_EQ(IndicesOf(*image), before);
  }
  image->SetUsesPalette(false);
  // 2^28 pixels, one more than colour mode can hold.
  EXPECT_EQ(FailureOf([&] { image->SetSize(268435456, 1); }), "EOutOfMemory: Out of memory");
  EXPECT_EQ(image->Width(), 2);
}

TEST(MemoryImageSetSize, KeepsTheOverlapAndZeroesTheRestInBothModes) {
  struct Case {
    std::int32_t width, height;
  } const cases[] = {{2, 2}, {3, 3}, {1, 1}, {4, 2}, {2, 5}, {1, 4}, {3, 0}, {0, 0}, {5, 1}};
  for (const bool colourMode : {false, true}) {
    for (const Case& c : cases) {
      // The indices by row are 0, 1, then 3, 4, then 1, 2. No two neighbours are equal, so a
      // shifted row would show.
      auto image = Patterned(2, 3, 5);
      // Read before the mode switch, so the colours serve as the expectation in colour mode too.
      const std::vector<TZoColor> old = ColoursOf(*image);
      if (colourMode) image->SetUsesPalette(false);
      image->SetSize(c.width, c.height);
      ASSERT_EQ(image->Width(), c.width);
      ASSERT_EQ(image->Height(), c.height);
      for (std::int32_t y = 0; y < c.height; ++y) {
        for (std::int32_t x = 0; x < c.width; ++x) {
          // Growing to 4 x 2 keeps columns 0 and 1, so the rows become 0, 1, 0, 0 and 3, 4, 0, 0.
          // Row 2 is dropped.
          const bool kept = x < 2 && y < 3;
          if (colourMode) {
            // The old list is indexed with the old width of 2, not with the new one. Added pixels
            // are transparent black here.
            EXPECT_EQ(image->GetColor(x, y), kept ? old[y * 2 + x] : TransparentBlack);
          } else {
            // In palette mode an added pixel gets index 0, whatever colour that entry has. In this
            // pattern it is not transparent black.
            EXPECT_EQ(image->GetPixel(x, y), kept ? (x + 3 * y) % 5 : 0);
          }
        }
      }
      if (!colourMode) {
        EXPECT_EQ(image->Palette()->Count(), 5);  // untouched
      }
    }
  }
}

TEST(MemoryImageModes, ColourModeAndBackRebuildsThePaletteRowByRow) {
  TZoMemoryImage image(2, 2);
  // The palette already holds transparent black, so at first ColorA, ColorB and ColorC become
  // entries 1, 2 and 3.
  image.SetColor(0, 0, ColorA);
  image.SetColor(1, 0, ColorB);
  image.SetColor(0, 1, ColorB);
  image.SetColor(1, 1, ColorC);
  image.SetUsesPalette(false);
  EXPECT_FALSE(image.UsesPalette());
  // Colour mode has no palette object, so callers must expect null here.
  EXPECT_EQ(image.Palette(), nullptr);
  EXPECT_EQ(ColoursOf(image), (std::vector<TZoColor>{ColorA, ColorB, ColorB, ColorC}));
  image.SetUsesPalette(false);  // already off
  image.SetUsesPalette(true);
  ASSERT_TRUE(image.UsesPalette());
  // The palette is built from the pixels as they are met, so the unused transparent black is gone
  // and ColorA moves from index 1 to 0. Indices remembered from before a round trip are no longer
  // valid.
  EXPECT_EQ(EntriesOf(*image.Palette()), (std::vector<TZoColor>{ColorA, ColorB, ColorC}));
  EXPECT_EQ(IndicesOf(image), (std::vector<std::int32_t>{0, 1, 1, 2}));
}

// Either switch has no pixels to convert. The resize between them shows that the image is still
// fully usable in colour mode.
TEST(MemoryImageModes, SwitchingEmptyImagesOnlyMovesThePalette) {
  TZoMemoryImage image(4, 0);
  image.SetUsesPalette(false);
  EXPECT_EQ(image.Palette(), nullptr);
  image.SetSize(2, 1);
  EXPECT_EQ(image.GetColor(1, 0), TransparentBlack);
  image.SetSize(0, 3);
  image.SetUsesPalette(true);
  // No pixels means no colours, so the rebuilt palette is empty and does not get a transparent
  // black entry.
  EXPECT_EQ(image.Palette()->Count(), 0);
}

TEST(MemoryImageModes, AnIndexOutsideThePaletteStopsTheSwitchAndKeepsTheImage) {
  auto image = Patterned(3, 2, 4);
  // SetPixel lets -1 through, though no colour belongs to it.
  image->SetPixel(2, 0, -1);
  // SetStoredIndex does not check against the palette, which is how an index of 9 gets in beside 4
  // entries.
  image->SetStoredIndex(1, 1, 9);
  const std::vector<std::int32_t> before = IndicesOf(*image);
  // The bad index met first in row order is reported: -1 in row 0 comes before 9 in row 1.
  EXPECT_EQ(FailureOf([&] { image->SetUsesPalette(false); }), InvalidIndexText("palette", -1));
  ASSERT_TRUE(image->UsesPalette());
  EXPECT_EQ(IndicesOf(*image), before);
  // With the first bad index repaired, the same switch gets as far as the 9.
  image->SetPixel(2, 0, 0);
  EXPECT_EQ(FailureOf([&] { image->SetUsesPalette(false); }), InvalidIndexText("palette", 9));
}

TEST(MemoryImageModes, SwitchingToColourModeChecksTheColourLimit) {
  TZoMemoryImage image(0, 0);
  image.SetSize(16384, 16384);  // one pixel past the colour-mode limit; never touched
  // 16384 x 16384 is 268435456. Palette mode accepted that size, so the switch has to test the
  // limit again by itself.
  EXPECT_EQ(FailureOf([&] { image.SetUsesPalette(false); }), "EOutOfMemory: Out of memory");
  EXPECT_TRUE(image.UsesPalette());
}

// Many calls are wrong in two ways at once, so the message shows which test comes first.
// SetPixel(9, 0, 999) on a 4 x 4 image reports 999 and not the 9.
TEST(ImageValidation, TestsValueBeforePositionAndXBeforeY) {
  auto image = Patterned(4, 4, 16);
  TZoMemoryImage colour(2, 2);
  colour.SetUsesPalette(false);
  // With no rows every y is out of range: x = 4 passes and y = 0 is reported, while x = 5 fails
  // before y is looked at.
  TZoMemoryImage flat(5, 0);
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string failure;
  } const cases[] = {
      {"SetPixel value first", [&] { image->SetPixel(9, 0, 999); },
       InvalidIndexText("palette", 999)},
      {"SetPixel value -2", [&] { image->SetPixel(0, 0, -2); }, InvalidIndexText("palette", -2)},
      {"SetPixel value Count", [&] { image->SetPixel(0, 0, 16); }, InvalidIndexText("palette", 16)},
      {"SetPixel x", [&] { image->SetPixel(4, 9, 3); }, InvalidIndexText("horizontal pixel", 4)},
      {"SetPixel y", [&] { image->SetPixel(3, 4, 3); }, InvalidIndexText("vertical pixel", 4)},
      {"GetPixel x before y", [&] { image->GetPixel(-1, -1); },
       InvalidIndexText("horizontal pixel", -1)},
      {"GetColor y", [&] { image->GetColor(0, -5); }, InvalidIndexText("vertical pixel", -5)},
      {"SetColor x", [&] { image->SetColor(9, 0, ColorA); },
       InvalidIndexText("horizontal pixel", 9)},
      {"SetPixel without palette", [&] { colour.SetPixel(9, 9, 0); },
       "ZoImageException: No palette available"},
      {"no rows", [&] { flat.GetPixel(4, 0); }, InvalidIndexText("vertical pixel", 0)},
      {"no rows, x first", [&] { flat.GetColor(5, 0); }, InvalidIndexText("horizontal pixel", 5)},
  };
  const std::vector<std::int32_t> before = IndicesOf(*image);
  for (const Case& c : cases) EXPECT_EQ(FailureOf(c.call), c.failure) << c.what;
  EXPECT_EQ(IndicesOf(*image), before);
  // The refused SetColor must not have added its colour: the position is tested before the palette
  // grows.
  EXPECT_EQ(image->Palette()->Count(), 16);
}

// The index -1 can be stored and read back, and only asking for its colour fails. Code that reads
// colours has to allow for that error.
TEST(ImageValidation, IndexMinusOnePassesButHasNoColour) {
  auto image = Patterned(2, 2, 2);
  image->SetPixel(0, 0, -1);
  EXPECT_EQ(image->GetPixel(0, 0), -1);
  EXPECT_EQ(FailureOf([&] { image->GetColor(0, 0); }), InvalidIndexText("palette", -1));
}

TEST(ImageColours, SetColorAppendsNewColoursPast256) {
  TZoMemoryImage image(300, 1);
  for (std::int32_t x = 0; x < 300; ++x) {
    image.SetColor(x, 0, TZoColor{std::uint16_t(x), 0, 0, 0xFFFF});
  }
  // The 300 new colours join the transparent black that was there from the start, so pixel 299 has
  // index 300. This also takes the indices past what one byte holds.
  EXPECT_EQ(image.Palette()->Count(), 301);
  EXPECT_EQ(image.GetPixel(299, 0), 300);
  // A colour that is already in the palette is looked up and not appended, which gives index 0
  // again.
  image.SetColor(0, 0, TransparentBlack);
  EXPECT_EQ(image.GetPixel(0, 0), 0);
}

// One row operation, done once by single calls and once by the row call.
struct RowCase {
  const char* what;
  std::int32_t x0, y;
  std::vector<std::int32_t> values;
};

// For a 5 x 3 image with 6 entries, so indices from -1 to 5 pass. From x = 2, the fourth value
// would land on x = 5, past the edge. If it is a plain 4, the position is reported; if it is 9,
// the value is, because values are tested first. An empty row is valid even at (7, 9), since
// single calls would not run at all.
const RowCase RowCases[] = {
    {"whole row", 0, 1, {4, 3, 2, 1, 0}},
    {"middle piece with -1", 1, 2, {-1, 2}},
    {"empty", 7, 9, {}},
    {"bad value", 0, 0, {1, 2, 7, 1}},
    {"runs off the right", 2, 0, {1, 2, 3, 4}},
    {"runs off, bad value after the edge", 2, 0, {1, 2, 3, 4, 9}},
    {"bad value at the edge", 2, 0, {1, 2, 3, 9, 1}},
    {"bad value before the edge", 3, 1, {0, 8, 0}},
    {"runs off the right of row 2", 3, 2, {0, 0, 0}},
    {"y below", 0, 3, {1, 1}},
    {"y negative, bad first value", 0, -1, {-2, 1}},
    {"x negative", -1, 0, {1, 1}},
    {"x past the right", 5, 0, {1}},
};

// Stops at the first failing pixel and leaves the earlier ones stored, which a row call must not
// do.
void SingleSetPixels(TZoCustomImage& image, const RowCase& c) {
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    image.SetPixel(c.x0 + std::int32_t(i), c.y, c.values[i]);
  }
}

std::vector<TZoColor> ColoursFor(const RowCase& c) {
  std::vector<TZoColor> colours;
  // Keeps -2 and -1 positive and gives colours that Patterned does not use, so they are new to the
  // palette. Equal values give equal colours, so a repeat within one row must not be added twice.
  for (std::int32_t v : c.values) colours.push_back(TZoColor{std::uint16_t(v + 50), 1, 2, 3});
  return colours;
}

// An image of 5 x 3 with a palette of 6 entries, patterned: a memory image,
// or one that takes the base class's row paths.
std::unique_ptr<TZoCustomImage> RowImage(bool base) {
  auto memory = Patterned(5, 3, 6);
  if (!base) return memory;
  auto grid = std::make_unique<TGridImage>(5, 3);
  // The grid starts with an empty palette, so the entries have to be copied before SetPixel
  // accepts any index above -1.
  grid->Palette()->CopyFrom(*memory->Palette());
  for (std::int32_t y = 0; y < 3; ++y) {
    for (std::int32_t x = 0; x < 5; ++x) grid->SetPixel(x, y, memory->GetPixel(x, y));
  }
  return grid;
}

TEST(ImageRows, SetPixelsFailsAndStoresAsSingleCallsWould) {
  for (const bool base : {false, true}) {
    for (const RowCase& c : RowCases) {
      auto rows = RowImage(base);
      auto single = Patterned(5, 3, 6);
      // The single calls provide both the expected message and, on success, the expected pixels.
      const std::string expected = FailureOf([&] { SingleSetPixels(*single, c); });
      const std::vector<std::int32_t> before = IndicesOf(*rows);
      EXPECT_EQ(FailureOf([&] {
                  rows->SetPixels(c.x0, c.y, std::int32_t(c.values.size()), c.values.data());
                }),
                expected)
          << rows->ClassName() << ": " << c.what;
      // A failed row call stores nothing. Its image is therefore compared with its own state
      // before the call, not with the single-call image, which holds the pixels up to the failure.
      EXPECT_EQ(IndicesOf(*rows), expected == "none" ? IndicesOf(*single) : before)
          << rows->ClassName() << ": " << c.what;
    }
  }
}

TEST(ImageRows, SetPixelsWithoutPaletteReportsTheMissingPalette) {
  TZoMemoryImage image(3, 1);
  image.SetUsesPalette(false);
  const std::int32_t values[] = {0, 0};
  // The position (5, 5) is outside the image as well, but the missing palette is reported first.
  EXPECT_EQ(FailureOf([&] { image.SetPixels(5, 5, 2, values); }),
            "ZoImageException: No palette available");
}

TEST(ImageRows, GetPixelsAndColorsFailAndReadAsSingleCallsWould) {
  for (const bool base : {false, true}) {
    auto image = RowImage(base);
    // Stored, so that reading indices and reading colours give different results: a row over (1,
    // 0) reads as indices but fails as colours.
    image->SetPixel(1, 0, -1);
    // Index 6 is one past the last entry, so SetPixel would refuse it. In the row from (3, 2), the
    // colour call reports this index before it gets to the right edge.
    image->SetStoredIndex(3, 2, 6);
    for (const RowCase& c : RowCases) {
      const auto n = std::int32_t(c.values.size());
      std::vector<std::int32_t> indices;
      std::vector<TZoColor> colours;
      const std::string expectedIndices = FailureOf([&] {
        for (std::int32_t i = 0; i < n; ++i) indices.push_back(image->GetPixel(c.x0 + i, c.y));
      });
      // Kept apart from the index run, because the two can fail at different pixels and with
      // different messages.
      const std::string expectedColours = FailureOf([&] {
        for (std::int32_t i = 0; i < n; ++i) colours.push_back(image->GetColor(c.x0 + i, c.y));
      });
      std::vector<std::int32_t> rowIndices(n);
      std::vector<TZoColor> rowColours(n);
      EXPECT_EQ(FailureOf([&] { image->GetPixels(c.x0, c.y, n, rowIndices.data()); }),
                expectedIndices)
          << image->ClassName() << ": " << c.what;
      EXPECT_EQ(FailureOf([&] { image->GetColors(c.x0, c.y, n, rowColours.data()); }),
                expectedColours)
          << image->ClassName() << ": " << c.what;
      // After a failure the content of the output buffer is not compared, so callers should not
      // count on it.
      if (expectedIndices == "none") {
        EXPECT_EQ(rowIndices, indices) << c.what;
      }
      if (expectedColours == "none") {
        EXPECT_EQ(rowColours, colours) << c.what;
      }
    }
  }
}

TEST(ImageRows, SetColorsFailsAndStoresAsSingleCallsWouldInBothModes) {
  for (const bool colourMode : {false, true}) {
    for (const RowCase& c : RowCases) {
      auto single = Patterned(5, 3, 6);
      auto rows = Patterned(5, 3, 6);
      if (colourMode) {
        single->SetUsesPalette(false);
        // Both images switch, so both hold the same colours and the two calls are compared in the
        // same mode.
        rows->SetUsesPalette(false);
      }
      const std::vector<TZoColor> colours = ColoursFor(c);
      const std::string expected = FailureOf([&] {
        for (std::size_t i = 0; i < colours.size(); ++i) {
          single->SetColor(c.x0 + std::int32_t(i), c.y, colours[i]);
        }
      });
      // The colours and not the indices are saved, as they can be read in both modes.
      const std::vector<TZoColor> before = ColoursOf(*rows);
      EXPECT_EQ(FailureOf([&] {
                  rows->SetColors(c.x0, c.y, std::int32_t(colours.size()), colours.data());
                }),
                expected)
          << c.what;
      if (expected == "none") {
        EXPECT_EQ(ColoursOf(*rows), ColoursOf(*single)) << c.what;
        if (!colourMode) {
          // New colours must be appended in the same order as by single calls, and each just once,
          // or the indices would differ between the two ways.
          EXPECT_EQ(EntriesOf(*rows->Palette()), EntriesOf(*single->Palette())) << c.what;
        }
      } else {
        // A failing row leaves every pixel with its old colour, including those before the failing
        // position.
        EXPECT_EQ(ColoursOf(*rows), before) << c.what;
      }
    }
  }
}

TEST(ImageRows, SetPixelBytesFailsAndStoresAsSetPixelsWould) {
  for (const bool base : {false, true}) {
    for (const RowCase& c : RowCases) {
      if (std::any_of(c.values.begin(), c.values.end(), [](std::int32_t v) { return v < 0; })) {
        continue;  // no byte holds it
      }
      const auto n = std::int32_t(c.values.size());
      // Narrowing to a byte loses nothing, since negative values were skipped above and the
      // largest value left is 9.
      const std::vector<std::uint8_t> bytes(c.values.begin(), c.values.end());
      auto rows = RowImage(base);
      auto pixels = RowImage(base);
      const std::string expected =
          FailureOf([&] { pixels->SetPixels(c.x0, c.y, n, c.values.data()); });
      EXPECT_EQ(FailureOf([&] { rows->SetPixelBytes(c.x0, c.y, n, bytes.data()); }), expected)
          << rows->ClassName() << ": " << c.what;
      // Compared after failures too: both are row calls, so both must have left their image
      // unchanged.
      EXPECT_EQ(IndicesOf(*rows), IndicesOf(*pixels)) << rows->ClassName() << ": " << c.what;
    }
  }
  // The last byte value needs a palette of 256 entries.
  const std::uint8_t top[] = {0, 255};
  // With 255 entries the highest index is 254, so the byte 255 is refused. One more entry makes it
  // valid.
  auto short_ = Patterned(2, 1, 255);
  EXPECT_EQ(FailureOf([&] { short_->SetPixelBytes(0, 0, 2, top); }),
            InvalidIndexText("palette", 255));
  auto full = Patterned(2, 1, 256);
  full->SetPixelBytes(0, 0, 2, top);
  EXPECT_EQ(IndicesOf(*full), (std::vector<std::int32_t>{0, 255}));
  TZoMemoryImage colours(2, 1);
  colours.SetUsesPalette(false);
  EXPECT_EQ(FailureOf([&] { colours.SetPixelBytes(0, 0, 2, top); }),
            "ZoImageException: No palette available");
}

// The memory image keeps an index in one byte until one outside 0 .. 255
// arrives; whichever way it arrives, every index reads back as the grid
// image, which always keeps 32 bits, reads it.
TEST(MemoryImageStorage, IndicesReadBackAsStoredBeforeAndAfterWidening) {
  // More than 256 entries, so indices above 255 can be valid. The starting indices go no higher
  // than 4 + 3 * 2 = 10, so the memory image begins with one byte per index.
  constexpr std::int32_t Entries = 300;
  // Not in the pattern's palette, so storing it appends entry 300 and forces the wider storage.
  const TZoColor fresh{9, 9, 9, 9};
  struct Case {
    const char* what;
    // Takes the base class, so one function performs the same store on the memory image and on the
    // grid.
    std::function<void(TZoCustomImage&)> store;
  } const cases[] = {
      {"bytes only",
       [](TZoCustomImage& im) {
         const std::uint8_t v[] = {255, 254, 0, 1, 2};
         im.SetPixelBytes(0, 1, 5, v);
       }},
      {"SetPixel -1", [](TZoCustomImage& im) { im.SetPixel(3, 1, -1); }},
      {"SetStoredIndex 70000", [](TZoCustomImage& im) { im.SetStoredIndex(0, 2, 70000); }},
      {"SetPixels 256",
       [](TZoCustomImage& im) {
         const std::int32_t v[] = {1, 256, 255};
         im.SetPixels(1, 0, 3, v);
       }},
      {"SetStoredIndices -5",
       [](TZoCustomImage& im) {
         const std::int32_t v[] = {7, -5};
         im.SetStoredIndices(3, 2, 2, v);
       }},
      {"SetColor of a new colour", [&](TZoCustomImage& im) { im.SetColor(4, 2, fresh); }},
      {"SetColors of known and new colours",
       [&](TZoCustomImage& im) {
         const TZoColor row[] = {im.Palette()->ColorAt(299), fresh, im.Palette()->ColorAt(3)};
         im.SetColors(2, 0, 3, row);
       }},
  };
  for (const Case& c : cases) {
    auto memory = Patterned(5, 3, Entries);
    TGridImage grid(5, 3);
    grid.Palette()->CopyFrom(*memory->Palette());
    for (std::int32_t y = 0; y < 3; ++y) {
      for (std::int32_t x = 0; x < 5; ++x) grid.SetPixel(x, y, (x + 3 * y) % Entries);
    }
    c.store(*memory);
    c.store(grid);
    EXPECT_EQ(IndicesOf(*memory), IndicesOf(grid)) << c.what;
    // Colour stores may append an entry, and both classes must do so in the same way.
    EXPECT_EQ(EntriesOf(*memory->Palette()), EntriesOf(*grid.Palette())) << c.what;
    // Bytes stored afterwards, and byte rows read back: the low 8 bits.
    const std::uint8_t later[] = {17, 200};
    // Byte stores must also work after the indices have been widened, when a byte no longer
    // matches the stored width.
    memory->SetStoredIndexBytes(1, 2, 2, later);
    grid.SetStoredIndexBytes(1, 2, 2, later);
    for (std::int32_t y = 0; y < 3; ++y) {
      std::uint8_t fromMemory[5];
      std::uint8_t fromGrid[5];
      // Indices that do not fit are cut to their low 8 bits: 256 reads as 0, 70000 as 112 and -5
      // as 251. The grid gives the expected values.
      memory->GetStoredIndexBytes(0, y, 5, fromMemory);
      grid.GetStoredIndexBytes(0, y, 5, fromGrid);
      EXPECT_EQ(std::vector<std::uint8_t>(fromMemory, fromMemory + 5),
                std::vector<std::uint8_t>(fromGrid, fromGrid + 5))
          << c.what << ", row " << y;
    }
    // Taken after the byte stores and before the resize, so it is the state that the resize has to
    // preserve.
    const std::vector<std::int32_t> before = IndicesOf(*memory);
    EXPECT_EQ(before, IndicesOf(grid)) << c.what;
    // Resizing keeps the overlap at whatever width the indices have.
    memory->SetSize(6, 2);
    for (std::int32_t y = 0; y < 2; ++y) {
      for (std::int32_t x = 0; x < 6; ++x) {
        // The new column 5 holds 0, and the old list is indexed with the old width of 5. The -1 at
        // (3, 1) and the 256 at (2, 0) lie in the kept part, so a resize that went back to bytes
        // would fail here.
        EXPECT_EQ(memory->GetPixel(x, y), x < 5 ? before[y * 5 + x] : 0) << c.what;
      }
    }
  }
}

TEST(MemoryImageStorage, SwitchingManyColoursBackToPaletteModeWidensWhereNeeded) {
  // 2100 pixels of 200 colours, then 900 new ones: indices pass 255 only
  // after the first few thousand pixels.
  constexpr std::int32_t width = 3000;
  TZoMemoryImage image(width, 1);
  // In colour mode the loop stores plain colours and builds no palette, so all the index work
  // falls to the switch back.
  image.SetUsesPalette(false);
  for (std::int32_t x = 0; x < width; ++x) {
    // The first part repeats the shades 0 to 199, while the second has 3100 to 3999, each once.
    // The ranges do not overlap.
    const auto shade = std::uint16_t(x < 2100 ? x % 200 : 1000 + x);
    image.SetColor(x, 0, TZoColor{shade, 0, 0, 0xFFFF});
  }
  image.SetUsesPalette(true);
  // 200 repeated colours plus 900 new ones. No transparent black is left over, as no pixel has it.
  ASSERT_EQ(image.Palette()->Count(), 1100);
  for (std::int32_t x = 0; x < width; ++x) {
    // Pixel 2155 gets index 255, the last that fits in a byte, and pixel 2156 gets 256. The
    // indices written before that point must survive the widening.
    ASSERT_EQ(image.GetPixel(x, 0), x < 2100 ? x % 200 : 200 + (x - 2100)) << x;
  }
  image.SetUsesPalette(false);
  // The last pixel has shade 1000 + 2999, found again through index 1099.
  EXPECT_EQ(image.GetColor(2999, 0), (TZoColor{3999, 0, 0, 0xFFFF}));
}

TEST(ImageAssign, CopiesSizeModePaletteAndPixels) {
  auto source = Patterned(3, 2, 4);
  source->Extras().Add("note");
  // A different size from the source, so leftovers of the old 7 x 7 content would show.
  auto target = std::make_unique<TZoMemoryImage>(7, 7);
  target->Assign(source.get());
  EXPECT_EQ(target->Width(), 3);
  EXPECT_EQ(target->Height(), 2);
  EXPECT_EQ(EntriesOf(*target->Palette()), EntriesOf(*source->Palette()));
  EXPECT_EQ(IndicesOf(*target), IndicesOf(*source));
  ASSERT_EQ(target->Extras().Count(), 1);
  EXPECT_EQ(target->Extras().Strings(0), "note");

  // Assign has to take over the mode as well: the target still has a palette from the first copy
  // and must give it up.
  source->SetUsesPalette(false);
  target->Assign(source.get());
  EXPECT_FALSE(target->UsesPalette());
  EXPECT_EQ(ColoursOf(*target), ColoursOf(*source));

  TGridImage grid(2, 1);
  grid.Palette()->Add(ColorA);
  grid.Palette()->Add(ColorB);
  grid.SetPixel(1, 0, 1);
  // The source is of another class, so its pixels can come across only through the calls that both
  // classes share. Its untouched pixel (0, 0) has index 0.
  target->Assign(&grid);
  EXPECT_EQ(EntriesOf(*target->Palette()), (std::vector<TZoColor>{ColorA, ColorB}));
  EXPECT_EQ(IndicesOf(*target), (std::vector<std::int32_t>{0, 1}));
}

TEST(ImageAssign, MergedPaletteRefusesIndicesOfDroppedRepeats) {
  auto source = std::make_unique<TZoMemoryImage>(2, 2);
  source->Palette()->Clear();
  // Add keeps repeats, so the source has three entries, with ColorA at both 0 and 2.
  for (const TZoColor& c : {ColorA, ColorB, ColorA}) source->Palette()->Add(c);
  source->SetPixel(1, 0, 2);
  TZoMemoryImage target(1, 1);
  // Assign merges the repeat away and leaves two entries, but copies indices as they are and does
  // not map 2 to 0. Index 2 is then past the end, even though its colour is present.
  EXPECT_EQ(FailureOf([&] { target.Assign(source.get()); }), InvalidIndexText("palette", 2));
  EXPECT_EQ(EntriesOf(*target.Palette()), (std::vector<TZoColor>{ColorA, ColorB}));

  // The failing pixel is the first in column order, not in row order.
  source->Palette()->Add(ColorC);
  source->Palette()->Add(ColorC);
  // The source now has five entries and merges to three, so both 3 and 4 are out of range. Going
  // down column 0 first, Assign meets the 4 at (0, 1) before the 3 at (1, 0).
  source->SetPixel(1, 0, 3);
  source->SetPixel(0, 1, 4);
  EXPECT_EQ(FailureOf([&] { target.Assign(source.get()); }), InvalidIndexText("palette", 4));
}

TEST(ImageAssign, FailureLeavesThePixelsAfterTheFailingOneInColumnOrderUntouched) {
  auto source = std::make_unique<TZoMemoryImage>(2, 2);
  source->Palette()->Clear();
  for (const TZoColor& c : {ColorA, ColorB, ColorA}) source->Palette()->Add(c);
  source->SetPixel(0, 0, 1);
  source->SetPixel(0, 1, 2);
  source->SetPixel(1, 0, 1);
  source->SetPixel(1, 1, 1);
  // One pixel of index 0, so any other index found afterwards must come from the partly finished
  // Assign.
  TZoMemoryImage target(1, 1);
  // Assign is not all or nothing: the target already has the new size and palette when the copy
  // stops. A caller that catches the error should not expect the old image back.
  EXPECT_EQ(FailureOf([&] { target.Assign(source.get()); }), InvalidIndexText("palette", 2));
  // (0, 0) was stored before (0, 1) failed; (1, 0) and (1, 1) come after it.
  EXPECT_EQ(IndicesOf(target), (std::vector<std::int32_t>{1, 0, 0, 0}));
}

// TGridImage stores only indices, so it has nowhere to put the colours of a source that has no
// palette.
TEST(ImageAssign, ColoursIntoAClassWithoutColourModeReportTheMissingPalette) {
  auto source = Patterned(2, 1, 2);
  source->SetUsesPalette(false);
  TGridImage grid(1, 1);
  EXPECT_EQ(FailureOf([&] { grid.Assign(source.get()); }),
            "ZoImageException: No palette available");
}

// The message names the classes of source and target, with "Nil" for a null pointer. Assigning an
// image to itself is no error and must not disturb its own pixels on the way.
TEST(ImageAssign, RefusesWhatIsNotAnImageAndIgnoresItself) {
  auto image = Patterned(2, 2, 3);
  const std::vector<std::int32_t> before = IndicesOf(*image);
  TStringList list;
  EXPECT_EQ(FailureOf([&] { image->Assign(nullptr); }),
            "EConvertError: Cannot assign a Nil to a TZoMemoryImage.");
  EXPECT_EQ(FailureOf([&] { image->Assign(&list); }),
            "EConvertError: Cannot assign a TStringList to a TZoMemoryImage.");
  image->Assign(image.get());
  EXPECT_EQ(image->Width(), 2);
  EXPECT_EQ(IndicesOf(*image), before);
}

struct NotifyLog {
  int calls = 0;
  void* sender = nullptr;
  int code = 0;
  std::string text;
};

// Setting ref lets the test see that the flag travels by reference through Notify and back to the
// caller.
void LogNotify(void* context, void* sender, int code, std::uint8_t, bool, TZoNotifyRecord*,
               const std::string& text, bool& ref) {
  auto* log = static_cast<NotifyLog*>(context);
  ++log->calls;
  log->sender = sender;
  log->code = code;
  log->text = text;
  ref = true;
}

TEST(ImageNotify, CallsOnNotifyWithTheValuesUnchanged) {
  TZoMemoryImage image(0, 0);
  bool ref = false;
  image.Notify(&ref, 1, 2, true, nullptr, "x", ref);  // no callback: nothing
  EXPECT_FALSE(ref);
  NotifyLog log;
  // The event holds only the address of log, so log has to live as long as the image may notify.
  image.OnNotify = TImageNotifyEvent{LogNotify, &log};
  int sender = 0;
  // Sender, code and text differ from those of the first call, so values kept from that call would
  // be noticed.
  image.Notify(&sender, 42, 7, false, nullptr, "text", ref);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.sender, &sender);
  EXPECT_EQ(log.code, 42);
  EXPECT_EQ(log.text, "text");
  EXPECT_TRUE(ref);
}

}  // namespace
