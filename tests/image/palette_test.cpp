/*
 * Checks TZoPalette mostly by comparing it with a plain vector of colours, read out through
 * EntriesOf and searched from the end by LastEqual. Small hand-written tables cover growth, index
 * checks and search results; a long random run and a fill with three million colours then strain
 * the search. Refused calls run inside FailureOf, which turns the exception into text to compare.
 * The remaining tests cover the error table, the grey palette and the grey level of a colour. Each
 * test builds its own palettes, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ImageTesting.h"

namespace {

std::vector<TZoColor> EntriesOf(const TZoPalette& p) {
  return std::vector<TZoColor>(p.Colors(), p.Colors() + p.Count());
}

// The scan FindOrAdd stands for: the last equal entry, or -1.
std::int32_t LastEqual(const std::vector<TZoColor>& entries, const TZoColor& c) {
  // The size becomes signed before 1 is taken off, so an empty list starts at -1 and the loop body
  // does not run.
  for (auto i = static_cast<std::int32_t>(entries.size()) - 1; i >= 0; --i) {
    if (entries[i] == c) return i;
  }
  return -1;
}

// Every failure of the table says its own entry, filled in as its call
// asks; three of them as a user reads them.
TEST(ErrorTexts, EachRaiseSaysItsEntryOfTheTable) {
  const std::string prefix = "ZoImageException: ";
  // These loops take the expected text from the table itself, so they prove the choice of entry
  // and not its wording; the literal strings at the end pin the wording.
  for (TImageErrorCode code : {ieNoImageToWrite, ieNoStream, ieTypeUnknown, ieNoPalette}) {
    EXPECT_EQ(FailureOf([code] { RaiseImageError(code); }), prefix + ImageErrorTexts[code]) << code;
  }
  for (TImageErrorCode code : {ieFileMissing, ieTypeExists, ieReaderExists, ieWriterExists,
                               ieDetectFailed, ieReadFailed, ieWriteFailed}) {
    EXPECT_EQ(FailureOf([code] { RaiseImageError(code, "a b"); }),
              prefix + FormatText(ImageErrorTexts[code], "a b"))
        << code;
  }
  for (TImageErrorCode word : {iePaletteWord, ieHorizontalWord, ieVerticalWord, ieExtraWord}) {
    EXPECT_EQ(FailureOf([word] { RaiseInvalidIndex(word, -3); }),
              prefix + FormatText(ImageErrorTexts[ieInvalidIndex], ImageErrorTexts[word], -3))
        << word;
  }
  EXPECT_EQ(FailureOf([] { RaiseImageError(ieFileMissing, "a b"); }),
            "ZoImageException: File \"a b\" does not exist");
  EXPECT_EQ(FailureOf([] { RaiseImageError(ieNoPalette); }),
            "ZoImageException: No palette available");
  EXPECT_EQ(FailureOf([] { RaiseInvalidIndex(ieVerticalWord, -3); }),
            "ZoImageException: Invalid vertical pixel index -3");
}

// An empty palette goes to 32, then 256, then doubles: add 33 gives 256, add 257 gives 512, add
// 513 gives 1024. Another starting size stays until it is full: 16 then moves to 32, 20 to 256,
// and 1000 doubles to 2000.
TEST(PaletteGrowth, CapacityFollowsTheGrowSteps) {
  struct Case {
    std::int32_t initial;
    int adds;
    std::int32_t capacity;
  } const cases[] = {
      {0, 0, 0},       {0, 1, 32},      {0, 32, 32},        {0, 33, 256},  {0, 256, 256},
      {0, 257, 512},   {0, 513, 1024},  {20, 20, 20},       {20, 21, 256}, {16, 17, 32},
      {256, 256, 256}, {256, 257, 512}, {1000, 1001, 2000},
  };
  for (const Case& c : cases) {
    TZoPalette p(c.initial);
    // Red carries the entry's number, so the loop below can tell that the moves to larger storage
    // kept the entries in order.
    for (int i = 0; i < c.adds; ++i) EXPECT_EQ(p.Add(TZoColor{std::uint16_t(i), 0, 0, 0}), i);
    EXPECT_EQ(p.Capacity(), c.capacity) << c.initial << " + " << c.adds;
    EXPECT_EQ(p.Count(), c.adds);
    for (int i = 0; i < c.adds; ++i) ASSERT_EQ(p.ColorAt(i).red, i);
  }
}

TEST(PaletteGrowth, GreyPaletteMovesTo512AtEntry257) {
  auto grey = MakeGreyPalette();
  EXPECT_EQ(grey->Capacity(), 256);
  grey->Add(ColorA);
  EXPECT_EQ(grey->Capacity(), 512);
}

TEST(PaletteSetCount, GrowsToCountPlusEightAndFillsOpaqueBlack) {
  TZoPalette p;
  p.SetCount(3);
  // The room is the new count plus eight: 3 + 8 = 11. Later 11 still fits, while 12 does not and
  // gives 12 + 8 = 20.
  EXPECT_EQ(p.Capacity(), 11);
  EXPECT_EQ(EntriesOf(p), std::vector<TZoColor>(3, OpaqueBlack));
  for (int i = 0; i < 3; ++i) p.SetColorAt(i, ColorA);
  p.SetCount(11);  // fits: no growth
  EXPECT_EQ(p.Capacity(), 11);
  p.SetCount(12);
  EXPECT_EQ(p.Capacity(), 20);
  EXPECT_EQ(p.ColorAt(2), ColorA);
  EXPECT_EQ(p.ColorAt(3), OpaqueBlack);
}

TEST(PaletteSetCount, ShrinkThenRegrowGivesOpaqueBlackNotFormerColours) {
  TZoPalette p;
  for (int i = 0; i < 10; ++i) p.Add(ColorB);
  const std::int32_t capacity = p.Capacity();
  // Shrinking keeps the capacity, and slots 5 to 9 last held ColorB; growing again has to give
  // them black instead of showing the old colour once more.
  p.SetCount(5);
  EXPECT_EQ(p.Capacity(), capacity);
  p.SetCount(10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p.ColorAt(i), i < 5 ? ColorB : OpaqueBlack) << i;
}

TEST(PaletteSetCount, NegativeCountIsRefusedAndChangesNothing) {
  TZoPalette p;
  p.Add(ColorA);
  EXPECT_EQ(FailureOf([&] { p.SetCount(-2); }), InvalidIndexText("palette", -2));
  EXPECT_EQ(p.Count(), 1);
  EXPECT_EQ(p.Add(ColorB), 1);
}

TEST(PaletteIndexChecks, FailWithThePaletteMessage) {
  TZoPalette p;
  p.Add(ColorA);
  p.Add(ColorB);
  // With two entries the valid indices are 0 and 1. Index 2, equal to the count, is refused for
  // reading but accepted by SetColorAt as an append, so 3 is the first index above that it
  // refuses.
  struct Case {
    const char* what;
    std::function<void()> call;
    int index;
  } const cases[] = {
      {"ColorAt(-1)", [&] { p.ColorAt(-1); }, -1},
      {"ColorAt(Count)", [&] { p.ColorAt(2); }, 2},
      {"SetColorAt(Count + 1)", [&] { p.SetColorAt(3, ColorC); }, 3},
      {"SetColorAt(-1)", [&] { p.SetColorAt(-1, ColorC); }, -1},
      {"ValidateIndex(7)", [&] { p.ValidateIndex(7); }, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf(c.call), InvalidIndexText("palette", c.index)) << c.what;
    EXPECT_EQ(EntriesOf(p), (std::vector<TZoColor>{ColorA, ColorB})) << c.what;
  }
  p.SetColorAt(2, ColorC);  // at Count: appends
  p.SetColorAt(0, ColorB);
  EXPECT_EQ(EntriesOf(p), (std::vector<TZoColor>{ColorB, ColorB, ColorC}));
}

TEST(PaletteFindOrAdd, ReturnsTheHighestEqualIndexElseAppends) {
  const TZoColor alphaOnly{1, 2, 3, 0x7FFF};  // ColorA but for alpha
  struct Case {
    const char* what;
    std::vector<TZoColor> entries;
    TZoColor colour;
    std::int32_t result;
    std::int32_t count;
  } const cases[] = {
      {"empty palette", {}, ColorA, 0, 1},
      {"single equal entry", {ColorA}, ColorA, 0, 1},
      {"A, B, A", {ColorA, ColorB, ColorA}, ColorA, 2, 3},
      {"A, B, A, B", {ColorA, ColorB, ColorA, ColorB}, ColorB, 3, 4},
      {"alpha differs", {ColorA}, alphaOnly, 1, 2},
      {"absent", {ColorA, ColorB}, ColorC, 2, 3},
  };
  for (const Case& c : cases) {
    TZoPalette p;
    for (const TZoColor& e : c.entries) p.Add(e);
    EXPECT_EQ(p.FindOrAdd(c.colour), c.result) << c.what;
    EXPECT_EQ(p.Count(), c.count) << c.what;
    EXPECT_EQ(p.FindOrAdd(c.colour), c.result) << c.what << ", asked again";
    EXPECT_EQ(p.Count(), c.count) << c.what;
  }
}

TEST(PaletteFindOrAdd, StaysRightAfterEntriesChangeOtherwise) {
  TZoPalette p;
  EXPECT_EQ(p.FindOrAdd(ColorA), 0);
  EXPECT_EQ(p.FindOrAdd(ColorB), 1);
  p.SetColorAt(0, ColorC);
  EXPECT_EQ(p.FindOrAdd(ColorA), 2);  // the old colour of entry 0 is gone
  EXPECT_EQ(p.FindOrAdd(ColorC), 0);
  // Cutting to one entry removes ColorB at 1 and ColorA at 2, so ColorB has to be appended afresh
  // although an earlier call found a place for it.
  p.SetCount(1);
  EXPECT_EQ(p.FindOrAdd(ColorB), 1);
  p.SetCount(4);  // entries 2 and 3 opaque black
  EXPECT_EQ(p.FindOrAdd(OpaqueBlack), 3);
  p.Clear();
  EXPECT_EQ(p.FindOrAdd(ColorB), 0);
  TZoPalette other;
  other.Add(ColorC);
  other.Add(ColorB);
  // ColorB sat at 0 before the copy and sits at 1 after it, so an answer of 0 would come from
  // lookups that outlived the replaced entries.
  p.CopyFrom(other);
  EXPECT_EQ(p.FindOrAdd(ColorB), 1);
  EXPECT_EQ(p.FindOrAdd(ColorA), 2);
}

// Every palette operation against a plain list with a reverse scan.
TEST(PaletteFindOrAdd, AgreesWithAReverseScanOverRandomOperations) {
  std::mt19937 random(20240501);
  std::vector<TZoColor> pool;
  // Red takes 3 values and the other channels 2 each, giving 3 * 2 * 2 * 2 = 24 distinct colours;
  // entry 13 is 1, 0, 0, 0xFFFE. So small a pool makes repeats frequent.
  for (std::uint16_t i = 0; i < 24; ++i) {
    // Neighbours differ in one channel only, alpha included.
    pool.push_back(TZoColor{std::uint16_t(i % 3), std::uint16_t(i / 3 % 2),
                            std::uint16_t(i / 6 % 2), std::uint16_t(0xFFFF - i / 12)});
  }
  auto anyColour = [&] { return pool[random() % pool.size()]; };
  TZoPalette p;
  TZoPalette other;
  std::vector<TZoColor> model;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(random() % 100);
    if (op < 60) {
      const TZoColor c = anyColour();
      std::int32_t expected = LastEqual(model, c);
      if (expected < 0) {
        expected = static_cast<std::int32_t>(model.size());
        model.push_back(c);
      }
      ASSERT_EQ(p.FindOrAdd(c), expected) << "step " << step;
    } else if (op < 75) {
      const TZoColor c = anyColour();
      model.push_back(c);
      ASSERT_EQ(p.Add(c), static_cast<std::int32_t>(model.size()) - 1);
    } else if (op < 88 && !model.empty()) {
      // The emptiness test keeps the modulus from being zero; with an empty model these draws fall
      // through to the resize branch below.
      const auto i = static_cast<std::int32_t>(random() % model.size());
      const TZoColor c = anyColour();
      model[i] = c;
      p.SetColorAt(i, c);
    } else if (op < 94) {
      // The new count lies between 0 and three above the present one, so this step can cut entries
      // off or add up to three black ones.
      const auto n = static_cast<std::int32_t>(random() % (model.size() + 4));
      model.resize(n, OpaqueBlack);
      p.SetCount(n);
    } else if (op < 96) {
      model.clear();
      p.Clear();
    } else if (op < 98) {
      other.CopyFrom(p);
      other.Add(anyColour());
      p.CopyFrom(other);
      model = EntriesOf(other);
    } else {
      other.Clear();
      for (int i = 0; i < 3; ++i) other.Add(anyColour());
      // The model grows inside the loop, so a colour that occurs twice in other is added once, as
      // a merge must do.
      for (const TZoColor& c : EntriesOf(other)) {
        if (LastEqual(model, c) < 0) model.push_back(c);
      }
      p.MergeFrom(other);
    }
    ASSERT_EQ(p.Count(), static_cast<std::int32_t>(model.size())) << "step " << step;
  }
  EXPECT_EQ(EntriesOf(p), model);
}

TEST(PaletteFindOrAdd, ManyAtOnceGivesWhatSingleCallsGive) {
  std::mt19937 random(7);
  std::vector<TZoColor> pool;
  for (std::uint16_t i = 0; i < 300; ++i)
    pool.push_back(TZoColor{i, std::uint16_t(i % 7), 0, 0xFFFF});
  // Batches that repeat colours within themselves, reach past one stretch of
  // lookups, and follow changes that leave the palette's index stale.
  struct Case {
    const char* what;
    std::function<void(TZoPalette&)> before;
    std::int32_t count;
  } const cases[] = {
      {"empty palette", [](TZoPalette&) {}, 1000},
      {"one colour", [](TZoPalette&) {}, 1},
      {"nothing", [](TZoPalette&) {}, 0},
      {"repeats in the palette",
       [&](TZoPalette& p) {
         for (const TZoColor& c : {pool[3], pool[9], pool[3]}) p.Add(c);
       },
       700},
      {"entry changed",
       [&](TZoPalette& p) {
         for (int i = 0; i < 20; ++i) p.FindOrAdd(pool[i]);
         p.SetColorAt(4, pool[250]);
       },
       600},
      {"shrunk",
       [&](TZoPalette& p) {
         for (int i = 0; i < 40; ++i) p.FindOrAdd(pool[i]);
         p.SetCount(10);
       },
       513},
  };
  for (const Case& c : cases) {
    // Both palettes get the same preparation, then one takes the colours singly and the other in
    // one batch; results, entries and one further lookup must agree.
    TZoPalette single;
    TZoPalette many;
    c.before(single);
    c.before(many);
    std::vector<TZoColor> colours;
    for (std::int32_t i = 0; i < c.count; ++i) colours.push_back(pool[random() % pool.size()]);
    std::vector<std::int32_t> expected;
    for (const TZoColor& colour : colours) expected.push_back(single.FindOrAdd(colour));
    // -7 is no possible index, so a slot the batch call leaves unwritten shows up in the
    // comparison.
    std::vector<std::int32_t> indices(colours.size(), -7);
    many.FindOrAddMany(colours.data(), c.count, indices.data());
    EXPECT_EQ(indices, expected) << c.what;
    EXPECT_EQ(EntriesOf(many), EntriesOf(single)) << c.what;
    EXPECT_EQ(many.FindOrAdd(pool[299]), single.FindOrAdd(pool[299])) << c.what;
  }
}

TEST(PaletteFindOrAdd, HoldsMillionsOfDistinctColours) {
  constexpr std::int32_t n = 3'000'000;
  // The low byte, the next byte and the rest of i go to red, green and blue, so different i give
  // different colours: 65537 becomes 1, 0, 1 with alpha 0xFFFE.
  auto colourOf = [](std::int32_t i) {
    // Spread over all channels, alpha too, so no channel alone tells them apart.
    return TZoColor{std::uint16_t(i & 0xFF), std::uint16_t((i >> 8) & 0xFF), std::uint16_t(i >> 16),
                    std::uint16_t(0xFFFF - (i & 1))};
  };
  TZoPalette p;
  for (std::int32_t i = 0; i < n; ++i) ASSERT_EQ(p.FindOrAdd(colourOf(i)), i);
  // Going down in steps of 7 asks again for colours already present; a miss would append and show
  // as an index of n or more.
  for (std::int32_t i = n - 1; i >= 0; i -= 7) ASSERT_EQ(p.FindOrAdd(colourOf(i)), i);
  EXPECT_EQ(p.Count(), n);
  EXPECT_EQ(p.FindOrAdd(TZoColor{0xFFFF, 0xFFFF, 0xFFFF, 0}), n);
}

TEST(PaletteCopyAndMerge, CopyKeepsRepeatsMergeDropsThem) {
  TZoPalette source;
  for (const TZoColor& c : {ColorA, ColorB, ColorA}) source.Add(c);
  TZoPalette copy;
  copy.Add(ColorC);
  copy.CopyFrom(source);
  EXPECT_EQ(EntriesOf(copy), EntriesOf(source));
  TZoPalette merged;
  merged.MergeFrom(source);
  EXPECT_EQ(EntriesOf(merged), (std::vector<TZoColor>{ColorA, ColorB}));
  merged.Add(ColorC);
  merged.MergeFrom(source);  // nothing cleared, nothing added again
  EXPECT_EQ(EntriesOf(merged), (std::vector<TZoColor>{ColorA, ColorB, ColorC}));
  // Source and target are one object here, so clearing the target before reading the source would
  // lose the entries.
  copy.CopyFrom(copy);
  EXPECT_EQ(EntriesOf(copy), EntriesOf(source));
}

TEST(PaletteBuildFromImage, ListsColoursInColumnOrderOfFirstAppearance) {
  TZoMemoryImage image(2, 2);
  image.SetColor(0, 0, ColorA);
  image.SetColor(1, 0, ColorB);
  image.SetColor(0, 1, ColorC);
  image.SetColor(1, 1, ColorA);
  TZoPalette p;
  p.Add(ColorB);
  // Column by column the pixels read A, C, B, A, hence A, C, B; going by rows would give A, B, C.
  // The ColorB already in the palette has to be dropped, or it would come first.
  p.BuildFromImage(image);
  EXPECT_EQ(EntriesOf(p), (std::vector<TZoColor>{ColorA, ColorC, ColorB}));

  const std::vector<TZoColor> own = EntriesOf(*image.Palette());
  image.Palette()->BuildFromImage(image);
  EXPECT_EQ(EntriesOf(*image.Palette()), own);
}

TEST(GreyPalette, HasTheGreyOfEveryByte) {
  auto grey = MakeGreyPalette();
  ASSERT_EQ(grey->Count(), 256);
  for (int v = 0; v < 256; ++v) {
    // Multiplying by 257 puts the byte into both halves of the 16 bits: 128, or 0x80, becomes
    // 0x8080 = 32896, and 255 becomes 65535.
    const auto level = static_cast<std::uint16_t>(v * 257);
    EXPECT_EQ(grey->ColorAt(v), (TZoColor{level, level, level, 0xFFFF})) << v;
  }
  EXPECT_EQ(grey->ColorAt(128), (TZoColor{32896, 32896, 32896, 0xFFFF}));
  EXPECT_EQ(grey->ColorAt(255), (TZoColor{65535, 65535, 65535, 0xFFFF}));
}

TEST(GreyLevel, WeighsChannelsInExtendedPrecision) {
  // The full single-channel rows show each weight's share of the scale, 19595 + 38469 + 7471 =
  // 65535. Alpha varies between rows without entering the level.
  struct Case {
    TZoColor colour;
    std::uint16_t level;
  } const cases[] = {
      {{0, 0, 0, 0xFFFF}, 0},
      {{1, 1, 1, 0}, 1},
      {{32896, 32896, 32896, 0xFFFF}, 32896},
      {{65535, 65535, 65535, 0}, 65535},  // a little above 65535 before the clamp
      {{65535, 0, 0, 0xFFFF}, 19595},
      {{0, 65535, 0, 0xFFFF}, 38469},
      {{0, 0, 65535, 0xFFFF}, 7471},
      {{100, 200, 300, 0}, 182},
      {{4, 0, 336, 0xFFFF}, 40},     // exactly 39.5: to the even 40
      {{12, 0, 1008, 0xFFFF}, 118},  // exactly 118.5: to the even 118
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GreyLevel(c.colour), c.level)
        << c.colour.red << ", " << c.colour.green << ", " << c.colour.blue;
  }
}

TEST(GreyLevel, WeightsAreTheSinglePrecisionStartUpValues) {
  const std::uint32_t bits[3] = {0x3E991687, 0x3F1645A2, 0x3DE978D5};
  for (int i = 0; i < 3; ++i) {
    std::uint32_t actual;
    // Copying the bytes gives the exact bit pattern, so a difference in the last bit fails too; it
    // relies on each weight being four bytes wide.
    std::memcpy(&actual, &GreyWeights[i], sizeof actual);
    EXPECT_EQ(actual, bits[i]) << i;
  }
}

}  // namespace
