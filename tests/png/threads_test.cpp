// The Threads setting of the reader and the writer: any number of threads,
// and any number of reads and writes at once, give the bytes and pixels of
// one thread; with 1 no thread is started.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/Zoimage.h"
#include "png/ZoReadPNG.h"
#include "png/ZoWritePNG.h"
#include "runtime/Processors.h"
#include "runtime/Streams.h"

using namespace zoimage;

namespace {

using TBytes = std::vector<std::uint8_t>;

// A picture and the writer settings it is saved with.
struct TPicture {
  const char* Name;
  std::unique_ptr<TZoMemoryImage> Image;
  bool Indexed;
  bool WordSamples;
  bool Alpha;
};

// Deterministic values with some structure and some noise, so that the
// compressor has matches to choose between.
std::uint16_t Sample(std::int32_t x, std::int32_t y, std::int32_t channel) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^
                    static_cast<std::uint32_t>(y) * 0x85EBCA77u ^
                    static_cast<std::uint32_t>(channel) * 0xC2B2AE3Du;
  h ^= h >> 15;
  return static_cast<std::uint16_t>(((x + y * channel) & 0xFF) * 257 + (h & 0x3F));
}

std::unique_ptr<TZoMemoryImage> ColourImage(std::int32_t w, std::int32_t h, bool bytes) {
  auto image = std::make_unique<TZoMemoryImage>(w, h);
  image->SetUsesPalette(false);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      TZoColor c{Sample(x, y, 0), Sample(x, y, 1), Sample(x, y, 2), Sample(x, y, 3)};
      if (bytes)
        c = {static_cast<std::uint16_t>((c.red >> 8) * 257),
             static_cast<std::uint16_t>((c.green >> 8) * 257),
             static_cast<std::uint16_t>((c.blue >> 8) * 257), 0xFFFF};
      image->SetColor(x, y, c);
    }
  }
  return image;
}

std::uint8_t Noise(std::int32_t x, std::int32_t y) {
  std::uint64_t h = (static_cast<std::uint64_t>(y) << 32 | static_cast<std::uint32_t>(x)) + 1;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9u;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBu;
  return static_cast<std::uint8_t>(h ^ (h >> 31));
}

// Grey indices; noise (whose image data deflate cannot shrink) or a pattern.
std::unique_ptr<TZoMemoryImage> IndexedImage(std::int32_t w, std::int32_t h, bool noise = false) {
  auto image = std::make_unique<TZoMemoryImage>(w, h);
  image->Palette()->CopyFrom(*MakeGreyPalette());
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      image->SetPixel(x, y, noise ? Noise(x, y) : Sample(x, y, 0) >> 8);
    }
  }
  return image;
}

// Scanlines past the engine's threshold in the first and the last: the
// writer spreads them over threads when it may.
std::vector<TPicture> Pictures() {
  std::vector<TPicture> p;
  p.push_back({"8-bit RGB", ColourImage(512, 256, true), false, false, false});
  p.push_back({"16-bit RGBA", ColourImage(160, 90, false), false, true, true});
  p.push_back({"8-bit indexed", IndexedImage(700, 500), true, false, false});
  return p;
}

TBytes Encode(TZoMemoryImage& image, const TPicture& p, std::int32_t threads) {
  TZoWriterPNG writer;
  writer.WriteIndexed = p.Indexed;
  writer.WriteWordSamples = p.WordSamples;
  writer.WriteAlpha = p.Alpha;
  writer.Threads = threads;
  TMemoryStream out;
  image.SaveToStream(&out, &writer);
  return TBytes(out.Memory(), out.Memory() + out.Size());
}

// The pixels as the reader gives them: indices of an indexed file, colours
// of any other.
struct TPixels {
  std::int32_t Width = 0, Height = 0;
  std::vector<TZoColor> Colors;
  std::vector<std::int32_t> Indices;
  bool operator==(const TPixels&) const = default;
};

TPixels PixelsOf(const TZoCustomImage& image) {
  TPixels p{image.Width(), image.Height(), {}, {}};
  for (std::int32_t y = 0; y < p.Height; ++y) {
    for (std::int32_t x = 0; x < p.Width; ++x) {
      if (image.UsesPalette()) {
        p.Indices.push_back(image.GetPixel(x, y));
      } else {
        p.Colors.push_back(image.GetColor(x, y));
      }
    }
  }
  return p;
}

TPixels Decode(const TBytes& png, bool indexed, std::int32_t threads) {
  TMemoryStream in;
  in.Write(png.data(), static_cast<std::int32_t>(png.size()));
  in.SetPosition(0);
  TZoMemoryImage image(0, 0);
  if (!indexed) image.SetUsesPalette(false);
  TZoReaderPNG reader;
  reader.Threads = threads;
  image.LoadFromStream(&in, &reader);
  return PixelsOf(image);
}

TEST(ThreadsSetting, EightReadsAndWritesAtOnceGiveWhatOneThreadGives) {
  std::vector<TPicture> pictures = Pictures();
  std::vector<TBytes> files;
  std::vector<TPixels> pixels;
  for (TPicture& p : pictures) {
    files.push_back(Encode(*p.Image, p, 1));
    pixels.push_back(Decode(files.back(), p.Indexed, 1));
    EXPECT_EQ(pixels.back(), PixelsOf(*p.Image)) << p.Name << ": not the picture written";
  }

  // Each thread its own setting, all of them at once, twice over.
  const std::int32_t settings[] = {0, 1, 2, 3, 8, 8, 2, 0};
  constexpr int Threads = 8;
  std::vector<std::string> mismatches[Threads];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < Threads; ++k) {
    threads.emplace_back([&, k] {
      ready.fetch_add(1);
      while (ready.load() < Threads) {
      }
      const std::int32_t setting = settings[k];
      for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < pictures.size(); ++i) {
          const std::string at =
              std::string(pictures[i].Name) + " with Threads = " + std::to_string(setting);
          if (Encode(*pictures[i].Image, pictures[i], setting) != files[i]) {
            mismatches[k].push_back("written " + at);
          }
          if (!(Decode(files[i], pictures[i].Indexed, setting) == pixels[i])) {
            mismatches[k].push_back("read " + at);
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& list : mismatches) {
    for (const std::string& m : list) ADD_FAILURE() << m << " differs from one thread's";
  }
}

#ifdef __linux__
std::int32_t TasksOfThisProcess() {
  std::int32_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// In a fresh process: a write and a read large enough for every part that
// may be spread (the engine's scanlines; the image data's room, the image
// storage and the inflation of a large stream), first with Threads = 1,
// then with 0 as the check that they would start threads.
[[noreturn]] void WriteAndReadCountingTasks() {
  TPicture picture{"8-bit indexed", IndexedImage(4096, 2100, true), true, false, false};
  const std::int32_t before = TasksOfThisProcess();
  const TBytes png = Encode(*picture.Image, picture, 1);
  Decode(png, true, 1);
  if (TasksOfThisProcess() != before) std::_Exit(1);
  if (ThreadCap() > 1) {
    Decode(Encode(*picture.Image, picture, 0), true, 0);
    if (TasksOfThisProcess() == before) std::_Exit(2);
  }
  std::_Exit(0);
}
#endif

TEST(ThreadsSetting, OneStartsNoThread) {
#ifdef __linux__
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WriteAndReadCountingTasks(), testing::ExitedWithCode(0), "")
      << "status 1: Threads = 1 started a thread; 2: Threads = 0 started none";
#else
  GTEST_SKIP() << "threads are counted in /proc/self/task";
#endif
}

}  // namespace
