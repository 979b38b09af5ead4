/*
 * Tests how image readers and writers run their hooks, how images load and save through them, and
 * how the registry pairs them by type name. A fake reader and writer of a tiny format record what
 * they see in a HookLog, so a test can check the order of calls, the stream and image set
 * meanwhile, and that both are cleared afterwards. The file tests send the same two classes
 * through real files. Most registry tests build a local registry, while the thread test replaces
 * the global one and must leave it empty again for the others.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ImageTesting.h"
#include "runtime/Streams.h"
#include "support/Support.h"

using namespace zoimage;

namespace {

// A small format: "FAKE", width and height as one byte each, then one byte
// per pixel index, row by row.
const char Magic[4] = {'F', 'A', 'K', 'E'};

// What the hooks saw while they ran.
struct HookLog {
  // The hooks append their names in the order they run. The -1 values mean that no hook stored a
  // count or position.
  std::vector<std::string> calls;
  TStream* stream = nullptr;
  TZoCustomImage* image = nullptr;
  std::int32_t paletteCount = -1;
  std::int64_t position = -1;
};

class TFakeReader : public TZoCustomImageReader {
 public:
  HookLog log;
  bool failRead = false;

  // Consumes up to four bytes and does not restore the position. A short read gives false through
  // the && before memcmp looks at head, so bytes that were not read are not compared.
  bool DoCheckFormat(TStream* stream) override {
    log.calls.push_back("check");
    log.stream = Stream();
    log.image = Image();
    log.position = stream->Position();
    // Image() is null when CheckFormat is called on its own, so the palette is looked at only
    // during a full read.
    if (Image() != nullptr && Image()->UsesPalette())
      log.paletteCount = Image()->Palette()->Count();
    char head[4];
    return stream->Read(head, 4) == 4 && std::memcmp(head, Magic, 4) == 0;
  }

  // Relies on the check hook having consumed the magic: the next byte in the stream is the width.
  void DoReadImage(TStream* stream, TZoCustomImage* image) override {
    log.calls.push_back("read");
    log.stream = Stream();
    log.image = Image();
    // Thrown before SetSize, so a test can see that a failing hook left the image at its old size.
    if (failRead) throw EReadError(SReadError);
    const std::int32_t width = stream->ReadByte();
    const std::int32_t height = stream->ReadByte();
    image->SetSize(width, height);
    // The entries must exist before the pixels are set, because SetPixel refuses an index at or
    // past the palette's count. Indices 0 to 2 are valid after this loop, enough for the 2 and 1
    // in TwoByOne.
    for (int i = 0; i < 3; ++i) image->Palette()->Add(TZoColor{std::uint16_t(i), 0, 0, 0xFFFF});
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) image->SetPixel(x, y, stream->ReadByte());
    }
  }
};

class TFakeWriter : public TZoCustomImageWriter {
 public:
  HookLog log;
  bool failWrite = false;

  // Mirrors DoReadImage, with the magic added: reading gets it from the check hook, while writing
  // has no such separate step.
  void DoWriteImage(TStream* stream, TZoCustomImage* image) override {
    log.calls.push_back("write");
    log.stream = Stream();
    log.image = Image();
    // Taken before the first byte goes out, so it shows where WriteImage left the stream for the
    // hook.
    log.position = stream->Position();
    stream->WriteExactly(Magic, 4);
    // Thrown after the magic, so a failed write leaves exactly four bytes for the test to count.
    if (failWrite) throw EWriteError(SWriteError);
    stream->WriteByte(image->Width());
    stream->WriteByte(image->Height());
    for (std::int32_t y = 0; y < image->Height(); ++y) {
      for (std::int32_t x = 0; x < image->Width(); ++x) stream->WriteByte(image->GetPixel(x, y));
    }
  }
};

// The stream then holds exactly bytes, at position 0.
void Put(TMemoryStream& stream, const std::vector<std::uint8_t>& bytes) {
  stream.Clear();
  stream.WriteExactly(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream.SetPosition(0);
}

// The magic, width 2, height 1, then the indices 2 and 1. They differ, so swapped pixels would be
// noticed.
const std::vector<std::uint8_t> TwoByOne = {'F', 'A', 'K', 'E', 2, 1, 2, 1};

// Collects row by row, the order in which the format stores its pixels, so results compare
// directly with the bytes.
std::vector<std::int32_t> IndicesOf(const TZoCustomImage& image) {
  std::vector<std::int32_t> result;
  for (std::int32_t y = 0; y < image.Height(); ++y) {
    for (std::int32_t x = 0; x < image.Width(); ++x) result.push_back(image.GetPixel(x, y));
  }
  return result;
}

// A handler holds its stream and image only while it works. Pointers left behind would outlive the
// objects a caller passed in, so this is checked after successes and failures alike.
void ExpectIdle(const TZoCustomImageHandler& handler, const char* what) {
  EXPECT_EQ(handler.Stream(), nullptr) << what;
  EXPECT_EQ(handler.Image(), nullptr) << what;
}

TEST(ReadImage, ReadsIntoTheGivenImageWithStreamAndImageSetForTheHooks) {
  TMemoryStream stream;
  Put(stream, TwoByOne);
  TZoMemoryImage image(4, 4);
  // The image now has two entries, its initial transparent black and ColorA, so a logged count of
  // 0 shows that ReadImage emptied the palette.
  image.Palette()->Add(ColorA);
  TFakeReader reader;
  EXPECT_EQ(reader.ReadImage(&stream, &image), &image);
  EXPECT_EQ(reader.log.calls, (std::vector<std::string>{"check", "read"}));
  EXPECT_EQ(reader.log.paletteCount, 0);  // emptied before the format test
  EXPECT_EQ(reader.log.stream, &stream);  // CheckFormat within ReadImage keeps it
  EXPECT_EQ(reader.log.image, &image);
  EXPECT_EQ(image.Width(), 2);
  EXPECT_EQ(IndicesOf(image), (std::vector<std::int32_t>{2, 1}));
  ExpectIdle(reader, "after the read");
}

TEST(ReadImage, StartsWhereTheStreamStands) {
  TMemoryStream stream;
  // Three bytes of other data come first. The check reads offsets 3 to 6, and the read hook goes
  // on at 7 with the width.
  std::vector<std::uint8_t> bytes = {9, 9, 9};
  bytes.insert(bytes.end(), TwoByOne.begin(), TwoByOne.end());
  Put(stream, bytes);
  stream.SetPosition(3);
  TZoMemoryImage image(0, 0);
  TFakeReader reader;
  image.LoadFromStream(&stream, &reader);
  EXPECT_EQ(reader.log.position, 3);
  EXPECT_EQ(IndicesOf(image), (std::vector<std::int32_t>{2, 1}));
}

TEST(ReadImage, MakesAnImageOfTheDefaultClassWhenGivenNone) {
  TMemoryStream stream;
  Put(stream, TwoByOne);
  TFakeReader reader;
  std::unique_ptr<TZoCustomImage> made;
  // With the third argument, made owns the new image and the returned pointer is only a second
  // view of it. Wrapping result in another unique_ptr would delete the image twice.
  TZoCustomImage* result = reader.ReadImage(&stream, nullptr, &made);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result, made.get());
  EXPECT_STREQ(made->ClassName(), "TZoMemoryImage");
  EXPECT_EQ(IndicesOf(*made), (std::vector<std::int32_t>{2, 1}));

  stream.SetPosition(0);
  // Without the third argument the caller owns the returned image and must delete it.
  std::unique_ptr<TZoCustomImage> owned(reader.ReadImage(&stream, nullptr));
  EXPECT_EQ(IndicesOf(*owned), (std::vector<std::int32_t>{2, 1}));

  // A failed read still hands a made image to madeImage.
  Put(stream, {'N', 'O', 'P', 'E'});
  // The format check fails before the read hook runs, so the image handed over still has width 0.
  std::unique_ptr<TZoCustomImage> failed;
  EXPECT_EQ(FailureOf([&] { reader.ReadImage(&stream, nullptr, &failed); }),
            "ZoImageException: Wrong image format");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Width(), 0);
  stream.SetPosition(0);
  // The same failure without madeImage: the exception leaves the caller no pointer to the image.
  EXPECT_EQ(FailureOf([&] { reader.ReadImage(&stream, nullptr); }),
            "ZoImageException: Wrong image format");
  ExpectIdle(reader, "after the failures");
}

TEST(ReadImage, FailuresLeaveTheHandlerIdleAndThePaletteEmpty) {
  // Each row gives the input, the expected failure text and the hooks that should have run by
  // then. A missing stream is found before any hook is called.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool failRead;
    bool noStream;
    std::string failure;
    std::vector<std::string> calls;
  } const cases[] = {
      {"no stream", {}, false, true, "ZoImageException: No stream to write to", {}},
      {"wrong format",
       {'P', 'N', 'G', 0},
       false,
       false,
       "ZoImageException: Wrong image format",
       {"check"}},
      {"short stream", {'F', 'A'}, false, false, "ZoImageException: Wrong image format", {"check"}},
      {"failing hook", TwoByOne, true, false, "EReadError: Stream read error", {"check", "read"}},
  };
  for (const Case& c : cases) {
    TMemoryStream stream;
    Put(stream, c.bytes);
    // Size 3 x 2 and two palette entries, the initial transparent black and ColorB, serve as marks
    // that show what a failure changed.
    TZoMemoryImage image(3, 2);
    image.Palette()->Add(ColorB);
    TFakeReader reader;
    reader.failRead = c.failRead;
    EXPECT_EQ(FailureOf([&] { reader.ReadImage(c.noStream ? nullptr : &stream, &image); }),
              c.failure)
        << c.what;
    EXPECT_EQ(reader.log.calls, c.calls) << c.what;
    ExpectIdle(reader, c.what);
    // Even the failing read hook leaves the width at 3, since it throws before it calls SetSize.
    EXPECT_EQ(image.Width(), 3) << c.what;
    // A missing stream is noticed before the palette is emptied, so both entries survive. The
    // other cases fail later and leave none.
    EXPECT_EQ(image.Palette()->Count(), c.noStream ? 2 : 0) << c.what;
  }
}

TEST(CheckFormat, RunsTheHookWithStreamSetOnlyWhileItRuns) {
  TMemoryStream stream;
  Put(stream, TwoByOne);
  TFakeReader reader;
  EXPECT_TRUE(reader.CheckFormat(&stream));
  EXPECT_EQ(reader.log.stream, &stream);
  // A format check on its own has no image to offer, so the hook sees null here and must allow for
  // it.
  EXPECT_EQ(reader.log.image, nullptr);
  EXPECT_EQ(stream.Position(), 4);  // what the hook read stays read
  ExpectIdle(reader, "after CheckFormat");
  // The position is still 4, so the hook now reads 2, 1, 2, 1 in place of the magic. A caller that
  // wants to test again has to set the position back first.
  EXPECT_FALSE(reader.CheckFormat(&stream));
  ExpectIdle(reader, "after a false CheckFormat");
  EXPECT_EQ(FailureOf([&] { reader.CheckFormat(nullptr); }),
            "ZoImageException: No stream to write to");
}

// With both arguments missing, the missing image is the one reported. One writer serves every
// case, which also shows that it can be used again after a failure.
TEST(WriteImage, TestsImageBeforeStreamAndLeavesTheHandlerIdle) {
  TZoMemoryImage image(1, 1);
  TMemoryStream stream;
  TFakeWriter writer;
  struct Case {
    const char* what;
    TStream* stream;
    TZoCustomImage* image;
    bool failWrite;
    std::string failure;
  } const cases[] = {
      {"neither", nullptr, nullptr, false, "ZoImageException: No image to write"},
      {"no image", &stream, nullptr, false, "ZoImageException: No image to write"},
      {"no stream", nullptr, &image, false, "ZoImageException: No stream to write to"},
      {"failing hook", &stream, &image, true, "EWriteError: Stream write error"},
  };
  for (const Case& c : cases) {
    // Starts a fresh log for each case, or the hook calls of an earlier case would be counted
    // again.
    writer.log = HookLog();
    writer.failWrite = c.failWrite;
    EXPECT_EQ(FailureOf([&] { writer.WriteImage(c.stream, c.image); }), c.failure) << c.what;
    // Only the failing-hook case has both arguments, so it alone gets as far as the hook.
    EXPECT_EQ(writer.log.calls.size(), c.failWrite ? 1u : 0u) << c.what;
    ExpectIdle(writer, c.what);
  }
  EXPECT_EQ(stream.Size(), 4);  // the failing hook's magic only
}

TEST(WriteImage, EmptiesTheStreamAndHandsItOverAtPositionZero) {
  auto image = TZoMemoryImage::Create(2, 1);
  image->Palette()->Add(ColorA);
  // Index 1 is ColorA, behind the transparent black that Create puts at 0. Pixel (0, 0) keeps
  // index 0, which gives the final bytes 0, 1 below.
  image->SetPixel(1, 0, 1);
  TMemoryStream stream;
  // A hundred old bytes and a position of 60 would both show in the result if WriteImage did not
  // empty the stream first: the new content takes only 8 bytes.
  const std::vector<std::uint8_t> old(100, 0xAB);
  Put(stream, old);
  stream.SetPosition(60);
  TFakeWriter writer;
  image->SaveToStream(&stream, &writer);
  EXPECT_EQ(writer.log.position, 0);
  EXPECT_EQ(writer.log.stream, &stream);
  EXPECT_EQ(writer.log.image, image.get());
  ExpectIdle(writer, "after the write");
  const std::vector<std::uint8_t> expected = {'F', 'A', 'K', 'E', 2, 1, 0, 1};
  ASSERT_EQ(stream.Size(), static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(stream.Memory(), stream.Memory() + stream.Size()), expected);
}

struct NotifyLog {
  int calls = 0;
  void* context = nullptr;
  void* sender = nullptr;
  int code = 0;
};

// The event pairs this function with a context pointer, here the address of the test's NotifyLog.
// That log has to outlive the calls made through the event.
void LogNotify(void* context, void* sender, int code, std::uint8_t, bool, TZoNotifyRecord*,
               const std::string&, bool&) {
  auto* log = static_cast<NotifyLog*>(context);
  ++log->calls;
  log->sender = sender;
  log->code = code;
}

// Sends a notification from inside the check hook, while the image is set. It accepts any stream
// without reading, so an empty stream is enough for ReadImage to succeed.
class TNotifyingReader : public TFakeReader {
 public:
  bool DoCheckFormat(TStream*) override {
    bool ref = false;
    Notify(5, 1, true, nullptr, "checking", ref);
    return true;
  }
  void DoReadImage(TStream*, TZoCustomImage*) override {}
};

TEST(HandlerNotify, GoesToOnNotifyElseToTheImageInProgress) {
  TNotifyingReader reader;
  bool ref = false;
  reader.Notify(1, 0, false, nullptr, "", ref);  // idle, no callback: nothing happens

  TMemoryStream stream;
  TZoMemoryImage image(0, 0);
  NotifyLog imageLog;
  image.OnNotify = TImageNotifyEvent{LogNotify, &imageLog};
  // The reader has no callback of its own, so the notification goes to the image's callback. The
  // sender is still the reader.
  reader.ReadImage(&stream, &image);
  EXPECT_EQ(imageLog.calls, 1);
  EXPECT_EQ(imageLog.sender, &reader);
  EXPECT_EQ(imageLog.code, 5);

  NotifyLog readerLog;
  reader.OnNotify = TImageNotifyEvent{LogNotify, &readerLog};
  // Now both have a callback. The count of the image's log stays at 1 from the first read, which
  // shows that the reader's callback replaces the image's and does not add to it.
  reader.ReadImage(&stream, &image);
  EXPECT_EQ(readerLog.calls, 1);
  EXPECT_EQ(readerLog.sender, &reader);
  EXPECT_EQ(imageLog.calls, 1);  // the handler's own callback wins
}

// A fresh folder under the system's temporary folder, removed afterwards.
class FileFixture : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) { return dir.File(name); }
  // Must stay declared before folder: members are initialised in the order of their declaration,
  // and folder is made from dir.
  TempDir dir;
  const std::string folder = dir.Path();
};

TEST_F(FileFixture, SaveToFileAndLoadFromFileGoThroughTheHandlers) {
  const std::string path = PathOf("picture.fake");
  auto image = TZoMemoryImage::Create(2, 1);
  image->Palette()->Add(ColorA);
  image->SetPixel(0, 0, 1);
  TFakeWriter writer;
  image->SaveToFile(path, &writer);
  ExpectIdle(writer, "after SaveToFile");
  // Saving twice to one path shows that the old content goes: the size checked at the end is 8,
  // where appending would have given 16.
  image->SaveToFile(path, &writer);  // replaces the file

  // Starts at 5 x 5, so a load that kept the old size would return 25 indices and not 2.
  TZoMemoryImage loaded(5, 5);
  TFakeReader reader;
  loaded.LoadFromFile(path, &reader);
  EXPECT_EQ(IndicesOf(loaded), (std::vector<std::int32_t>{1, 0}));
  ExpectIdle(reader, "after LoadFromFile");
  // The file is closed again: a file opened without sharing opens once more.
  TFileStream again(path, fmOpenRead);
  // Four bytes of magic, two of size and two of pixels.
  EXPECT_EQ(again.Size(), 8);
}

TEST_F(FileFixture, LoadFromFileNamesAMissingPathOrAFolderAsMissing) {
  TFakeReader reader;
  TZoMemoryImage image(0, 0);
  // A path that is not there, a folder that is, and the empty string give the same message, each
  // with the path exactly as passed.
  for (const std::string& path : {folder + "/absent.fake", folder, std::string()}) {
    EXPECT_EQ(FailureOf([&] { image.LoadFromFile(path, &reader); }),
              "ZoImageException: File \"" + path + "\" does not exist");
    // The file is tested before the reader is used, so no hook has run.
    EXPECT_TRUE(reader.log.calls.empty()) << path;
  }
}

// A null handler is the first thing tested. The message names the handler, and a refused save does
// not leave an empty file behind.
TEST_F(FileFixture, MissingHandlersAreRefusedBeforeAnyFileIsTouched) {
  const std::string path = PathOf("never.fake");
  TZoMemoryImage image(1, 1);
  TMemoryStream stream;
  EXPECT_EQ(FailureOf([&] { image.SaveToFile(path, nullptr); }),
            "ZoImageException: No image writer given");
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(FailureOf([&] { image.SaveToStream(&stream, nullptr); }),
            "ZoImageException: No image writer given");
  // The path does not exist either, yet the missing reader is what gets reported.
  EXPECT_EQ(FailureOf([&] { image.LoadFromFile(path, nullptr); }),
            "ZoImageException: No image reader given");
  EXPECT_EQ(FailureOf([&] { image.LoadFromStream(&stream, nullptr); }),
            "ZoImageException: No image reader given");
}

std::unique_ptr<TZoCustomImageReader> MakeFakeReader() { return std::make_unique<TFakeReader>(); }
// Makes the same class as MakeFakeReader but is a different function, so comparing addresses tells
// which of the two is registered.
std::unique_ptr<TZoCustomImageReader> MakeOtherReader() { return std::make_unique<TFakeReader>(); }
std::unique_ptr<TZoCustomImageWriter> MakeFakeWriter() { return std::make_unique<TFakeWriter>(); }

// Depends on the start-up run by the test environment, and on other tests not leaving entries in
// the global registry.
TEST(Registry, StartsEmptyAtStartUp) {
  ASSERT_NE(ImageHandlerRegistry, nullptr);
  EXPECT_EQ(ImageHandlerRegistry->FindType("Portable Network Graphics"), nullptr);
}

// The default extension is the text before the first semicolon, in its original case: "TIF;tiff"
// gives "TIF", while ";x" gives an empty one.
TEST(Registry, NewEntriesLowerTheExtensionsAndKeepTheFirstAsWritten) {
  struct Case {
    const char* extensions;
    const char* lowered;
    const char* first;
  } const cases[] = {
      {"TIF;tiff", "tif;tiff", "TIF"},
      {"png", "png", "png"},
      {"JPG;JPEG;Jpe", "jpg;jpeg;jpe", "JPG"},
      {"", "", ""},
      {";x", ";x", ""},
      {"\xC4X", "\xC4x", "\xC4X"},  // only A to Z change
  };
  for (const Case& c : cases) {
    // A new registry per case, since a second reader under the same type name would be refused.
    TImageHandlersManager registry;
    registry.RegisterReader("Some Type", c.extensions, MakeFakeReader);
    ASSERT_EQ(registry.Count(), 1);
    const TIHData* e = registry.Items(0);
    EXPECT_EQ(e->TypeName, "Some Type");
    EXPECT_EQ(e->Extensions, c.lowered);
    EXPECT_EQ(e->DefaultExtension, c.first);
    EXPECT_EQ(e->ReaderClass, &MakeFakeReader);
    EXPECT_EQ(e->WriterClass, nullptr);
  }
}

// The names match without regard to case, so the second call fills in the existing entry. Its own
// spelling and its extension list "PNG;X" are dropped in favour of the first ones.
TEST(Registry, AWriterUnderTheNameInCapitalsCompletesTheEntry) {
  TImageHandlersManager registry;
  registry.RegisterReader("Portable Network Graphics", "png", MakeFakeReader);
  registry.RegisterWriter("PORTABLE NETWORK GRAPHICS", "PNG;X", MakeFakeWriter);
  ASSERT_EQ(registry.Count(), 1);
  const TIHData* e = registry.Items(0);
  EXPECT_EQ(e->TypeName, "Portable Network Graphics");
  EXPECT_EQ(e->Extensions, "png");
  EXPECT_EQ(e->DefaultExtension, "png");
  EXPECT_EQ(e->ReaderClass, &MakeFakeReader);
  EXPECT_EQ(e->WriterClass, &MakeFakeWriter);
  // Calls the registered function to make a temporary reader and looks at the image class it would
  // create by default.
  EXPECT_EQ(e->ReaderClass()->DefaultImageClass, &TZoMemoryImage::Create);
}

TEST(Registry, ASecondHandlerOfTheSameKindIsRefusedWithTheNameAsPassed) {
  TImageHandlersManager registry;
  registry.RegisterReader("Fake", "fak", MakeFakeReader);
  registry.RegisterWriter("Fake", "fak", MakeFakeWriter);
  // The message quotes "fAKE" as given in this call, not the stored "Fake".
  EXPECT_EQ(FailureOf([&] { registry.RegisterReader("fAKE", "x", MakeOtherReader); }),
            "ZoImageException: Image type \"fAKE\" already has a reader class");
  EXPECT_EQ(FailureOf([&] { registry.RegisterWriter("FAKE", "x", MakeFakeWriter); }),
            "ZoImageException: Image type \"FAKE\" already has a writer class");
  EXPECT_EQ(registry.Count(), 1);
  // The refused call leaves the first reader in place.
  EXPECT_EQ(registry.Items(0)->ReaderClass, &MakeFakeReader);
}

// Threads that meet the registry first at once make one, and every one of
// them registers in it.
TEST(Registry, ThreadsThatUseItFirstAtOnceShareOne) {
  constexpr int Threads = 8;
  // Drops the registry made at start-up, so that the threads below have to create one.
  ZoimageShutdown();
  std::vector<TImageHandlersManager*> seen(Threads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < Threads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Each thread spins here until all eight have arrived, so their first calls of ImageHandlers
      // fall as close together as possible.
      while (ready.load() < Threads) {
      }
      TImageHandlersManager& registry = ImageHandlers();
      registry.RegisterReader("Type " + std::to_string(i), "t", MakeFakeReader);
      // The vector has its full size before the threads start and each writes its own element, so
      // no lock is needed. It is read after the joins.
      seen[i] = &registry;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(ImageHandlerRegistry, nullptr);
  for (TImageHandlersManager* s : seen) EXPECT_EQ(s, ImageHandlerRegistry);
  // Eight distinct type names must give eight entries; fewer would mean that registrations running
  // at once had lost one.
  EXPECT_EQ(ImageHandlerRegistry->Count(), Threads);
  for (int i = 0; i < Threads; ++i) {
    EXPECT_NE(ImageHandlerRegistry->FindType("type " + std::to_string(i)), nullptr) << i;
  }
  // Empty again, as the start-up leaves it.
  ZoimageShutdown();
  // The environment's shutdown and the test that expects an empty global registry both need this
  // restored state, whatever order the tests run in.
  ZoimageStartup();
}

TEST(Registry, FindTypeComparesLettersWithoutCaseAndWholeNames) {
  TImageHandlersManager registry;
  registry.RegisterReader("Tagged Image-1", "tif", MakeFakeReader);
  registry.RegisterWriter("Other", "oth", MakeFakeWriter);
  struct Case {
    const char* name;
    int entry;  // -1: none
  } const cases[] = {
      {"Tagged Image-1", 0},
      {"tAGGED iMAGE-1", 0},
      {"Tagged Image-", -1},
      {"Tagged Image-11", -1},
      {"Tagged_Image-1", -1},
      {"OTHER", 1},
      {"", -1},
  };
  // An entry of -1 expects null. The near misses are one character short, one too long, and an
  // underscore in place of the space.
  for (const Case& c : cases) {
    EXPECT_EQ(registry.FindType(c.name), c.entry < 0 ? nullptr : registry.Items(c.entry)) << c.name;
  }
}

}  // namespace
