// Decode, DecodeInto, DecodeRows and ReadImageInfo: the reader over the
// caller's bytes, into an image whose storage is the caller's pixels.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "png/ZoPNG.h"
#include "png/ZoPNGFormats.h"
#include "png/ZoPNGRowBands.h"
#include "png/ZoReadPNG.h"
#include "runtime/Assert.h"
#include "runtime/Memory.h"
#include "runtime/Processors.h"
#include "runtime/Streams.h"

namespace zoimage {

const char* const SUnknownPixelFormat = "Unknown pixel format %d";
const char* const SStrideTooSmall = "Stride of %llu bytes is below a row of %llu bytes";
const char* const SBufferTooSmall =
    "Buffer of %llu bytes is too small for %d rows of %llu bytes, %llu bytes apart";

std::size_t BytesPerPixel(TPixelFormat format) {
  switch (format) {
    case TPixelFormat::Grey8:
      return 1;
    case TPixelFormat::GreyAlpha8:
    case TPixelFormat::Grey16:
      return 2;
    case TPixelFormat::RGB8:
      return 3;
    case TPixelFormat::RGBA8:
    case TPixelFormat::GreyAlpha16:
      return 4;
    case TPixelFormat::RGB16:
      return 6;
    case TPixelFormat::RGBA16:
      return 8;
  }
  return 0;
}

namespace {

using formats::TLayout;
using formats::WithFormat;

// Where the decoded rows go, fixed before the read.
struct TPixelTarget {
  enum class TKind : std::uint8_t {
    Vector,  // a packed image in Vector, sized from the header
    Buffer,  // the caller's buffer: row y at Base + y * Stride
    Rows,    // one row, handed to OnRow once it is stored whole
  };
  TKind Kind = TKind::Vector;
  std::vector<std::uint8_t>* Vector = nullptr;
  std::uint8_t* Base = nullptr;
  std::size_t BufferSize = 0;
  std::size_t Stride = 0;  // 0: packed
  const std::function<void(std::int32_t, const void*)>* OnRow = nullptr;
  // Threads beside the reading one that turn rows into the format (Vector
  // and Buffer), and their bands while the read runs.
  std::int32_t Converters = 0;
  std::int32_t Threads = 0;  // the caller's setting
  TRowBands* Bands = nullptr;
  // What OnRow threw: it passes the reader as a TCallerFailure, which the
  // reader never holds back, and reaches the caller as it was thrown.
  std::exception_ptr CallerFailure;
};
struct TCallerFailure {};

// A colour image whose storage is pixels of format F in the target: the
// reader's colours are narrowed as they are stored, a row at a time, so no
// image of 16-bit colours exists beside them. Reading a pixel back widens
// its bytes.
template <TPixelFormat F>
class TFormatImage final : public TZoCustomImage {
 public:
  using L = TLayout<F>;

  explicit TFormatImage(TPixelTarget& target) : FTarget(target) {}
  const char* ClassName() const override { return "TZoFormatImage"; }

  void SetStoredColor(std::int32_t x, std::int32_t y, const TZoColor& c) override {
    Reach(y);
    L::Narrow(c, At(x, y));
    if (x == Width() - 1) RowStored(y);
  }
  TZoColor GetStoredColor(std::int32_t x, std::int32_t y) const override {
    return L::Widen(At(x, y));
  }
  // Colour storage only: an index has no place here.
  void SetStoredIndex(std::int32_t, std::int32_t, std::int32_t) override {
    RaiseImageError(ieNoPalette);
  }
  std::int32_t GetStoredIndex(std::int32_t, std::int32_t) const override {
    RaiseImageError(ieNoPalette);
  }
  void SetUsesPalette(bool on) override {
    if (on) RaiseImageError(ieNoPalette);
  }
  void SetSize(std::int32_t width, std::int32_t height) override {
    // The reader has refused what the colour storage cannot hold.
    const std::int64_t pixels = std::int64_t{std::max(width, 0)} * std::max(height, 0);
    if (pixels > MaxColorModePixels) RaiseOutOfMemory();
    const std::uint64_t row = static_cast<std::uint64_t>(std::max(width, 0)) * L::PixelSize;
    try {
      switch (FTarget.Kind) {
        case TPixelTarget::TKind::Vector:
          // Room only: Reach makes the rows.
          FTotal = static_cast<std::size_t>(pixels) * L::PixelSize;
          FTarget.Vector->clear();
          FTarget.Vector->reserve(FTotal);
          // Pixels are written once, front to back: a fault per huge page, not per page.
          AdviseHugePages(FTarget.Vector->data(), FTotal);
          FTarget.Base = FTarget.Vector->data();
          FTarget.Stride = static_cast<std::size_t>(row);
          if (FTarget.Bands != nullptr) {
            // Made present on several threads, then cleared whole, while
            // the chunks are read: the room is the vector's own, and its
            // pages are filled with zeros either way.
            FSizedByBands = true;
            FTarget.Bands->NeedSizing([this] {
              // Within the room reserved: nothing here may fail but the
              // touching, which only saves time.
              try {
                TouchPages(FTarget.Vector->data(), FTotal, FTarget.Threads);
              } catch (const std::exception&) {
              }
              FTarget.Vector->resize(FTotal);
            });
          } else {
            FGrowing = true;
          }
          break;
        case TPixelTarget::TKind::Buffer:
          CheckBuffer(row, height);
          break;
        case TPixelTarget::TKind::Rows:
          FRow.assign(static_cast<std::size_t>(row), 0);
          FTarget.Base = FRow.data();
          FTarget.Stride = 0;
          break;
      }
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemory();
    }
    TZoCustomImage::SetSize(width, height);
  }
  void SetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                       const TZoColor* src) override {
    Reach(y);
    std::uint8_t* p = At(x0, y);
    for (std::int32_t i = 0; i < count; ++i, p += L::PixelSize) L::Narrow(src[i], p);
    if (count > 0 && x0 + count == Width()) RowStored(y);
  }
  void GetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                       TZoColor* dest) const override {
    for (std::int32_t i = 0; i < count; ++i) dest[i] = GetStoredColor(x0 + i, y);
  }

  // After the read: every row is there (a picture stored top to bottom has
  // reached its last row).
  void FinishRows() {
    if (FTarget.Kind == TPixelTarget::TKind::Vector) FTarget.Vector->resize(FTotal);
  }
  // Row y can be stored. A vector grows to hold it, the new rows made
  // (zeroed) just before they are written, so that a picture stored top to
  // bottom is written while in cache; an interlaced one's first pass reaches
  // its last rows early.
  void Reach(std::int32_t y) {
    if (FSizedByBands) {
      FTarget.Bands->WaitSized();
      return;
    }
    if (!FGrowing) return;
    const std::size_t end = (std::size_t(y) + 1) * FTarget.Stride;
    ZO_ASSERT(end <= FTotal, "rows are within the room reserved");
    if (end > FTarget.Vector->size()) FTarget.Vector->resize(end);
  }
  TRowBands* Bands() const { return FTarget.Bands; }
  std::uint8_t* At(std::int32_t x, std::int32_t y) const {
    return FTarget.Base + std::size_t(y) * FTarget.Stride + std::size_t(x) * L::PixelSize;
  }
  // The reader stores the rows of a non-interlaced picture top to bottom,
  // each once, so a row whose last pixel is stored is finished.
  void RowStored(std::int32_t y) {
    if (FTarget.Kind != TPixelTarget::TKind::Rows) return;
    try {
      (*FTarget.OnRow)(y, FRow.data());
    } catch (...) {
      FTarget.CallerFailure = std::current_exception();
      throw TCallerFailure{};
    }
  }

 private:
  void CheckBuffer(std::uint64_t row, std::int32_t height) const {
    const std::uint64_t stride = FTarget.Stride == 0 ? row : FTarget.Stride;
    if (stride < row) {
      throw ZoImageException(FormatText(SStrideTooSmall, static_cast<unsigned long long>(stride),
                                        static_cast<unsigned long long>(row)));
    }
    // The last row needs only its own bytes; no product may wrap.
    const std::uint64_t size = FTarget.Base != nullptr ? FTarget.BufferSize : 0;
    const auto rows = static_cast<std::uint64_t>(std::max(height, 0));
    const bool fits =
        rows == 0 || (size >= row && (rows == 1 || (size - row) / (rows - 1) >= stride));
    if (!fits) {
      throw ZoImageException(FormatText(SBufferTooSmall, static_cast<unsigned long long>(size),
                                        height, static_cast<unsigned long long>(row),
                                        static_cast<unsigned long long>(stride)));
    }
    FTarget.Stride = static_cast<std::size_t>(stride);
  }

  TPixelTarget& FTarget;
  std::vector<std::uint8_t> FRow;
  std::size_t FTotal = 0;  // bytes of a vector's pixels
  bool FGrowing = false;
  bool FSizedByBands = false;  // the bands size the vector whole
};

// The reader, whose rows of 8-bit samples go straight into the pixels
// where the format keeps them as the file has them (or adds or drops a full
// alpha): the same bytes as through the reader's colours, without them.
template <TPixelFormat F>
class TFormatReader final : public TZoReaderPNG {
 public:
  explicit TFormatReader(TFormatImage<F>& image) : FFormatImage(image) {}

  // With converters beside it, the image data of a picture without
  // interlacing are inflated straight into their bands, whose rows the
  // converters unfilter; every other read is the reader's own.
  void DecodeImageData() override {
    TRowBands* const bands = FFormatImage.Bands();
    if (bands == nullptr) {
      TZoReaderPNG::DecodeImageData();
      return;
    }
    PrepareDecoding();
    const TDirectRow direct = DirectRow();
    const std::uint64_t length = LineBytes(FHeader.Width);
    const bool banded = direct != nullptr && FHeader.Interlace == 0 && FImageData == nullptr &&
                        bands->Start(direct, static_cast<std::int32_t>(FHeader.Width),
                                     static_cast<std::size_t>(length), BytesPerPixel,
                                     [this](std::int32_t y) { return FFormatImage.At(0, y); });
    if (!banded) {
      bands->Close();
      TZoReaderPNG::DecodeImageData();
      return;
    }
    struct TInflaterCleanup {
      std::unique_ptr<TInflateSource>& Source;
      ~TInflaterCleanup() { Source.reset(); }
    } cleanup{FInflateSource};
    const std::uint64_t rowBytes = length + 1;
    const auto height = static_cast<std::int32_t>(FHeader.Height);
    FInflateSource = std::make_unique<TInflateSource>(CompressedData.get(),
                                                      InflateSettings(rowBytes * FHeader.Height));
    for (std::int32_t y = 0; y < height;) {
      const std::int32_t rows = std::min(bands->BandRows(), height - y);
      std::uint8_t* const band = bands->Band(y);
      const std::uint64_t want = rowBytes * static_cast<std::uint64_t>(rows);
      std::uint64_t got = 0;
      // A failure of the image data comes after the rows made before it,
      // as when each row is inflated by itself: it waits for them.
      std::exception_ptr failure;
      try {
        while (got < want) {
          got += InflateImageData(band + got, static_cast<std::int32_t>(want - got));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      const auto whole = static_cast<std::int32_t>(got / rowBytes);
      for (std::int32_t r = 0; r < whole; ++r) {
        const std::uint8_t filterType = band[std::size_t(r) * rowBytes];
        if (filterType > 4) {
          bands->HandOver(r);
          throw PNGImageException(FormatText(SInvalidFilterType, filterType));
        }
      }
      bands->HandOver(whole);
      if (failure) std::rethrow_exception(failure);
      y += rows;
    }
    FinishImageData();
  }

  void StoreScanline(std::int32_t y, std::uint8_t* line) override {
    const TDirectRow direct = ColumnStep == 1 && StartColumn == 0 ? DirectRow() : nullptr;
    if (direct == nullptr) {
      TZoReaderPNG::StoreScanline(y, line);
      return;
    }
    FFormatImage.Reach(y);
    direct(line, static_cast<std::int32_t>(PassColumns[CurrentPass]), FFormatImage.At(0, y));
    FFormatImage.RowStored(y);
  }

 private:
  using TDirectRow = void (*)(const std::uint8_t* line, std::int32_t count, std::uint8_t* out);

  static void Copy(const std::uint8_t* line, std::int32_t count, std::uint8_t* out) {
    std::memcpy(out, line, std::size_t(count) * TLayout<F>::PixelSize);
  }
  // Four bytes a pixel moved as one word; the masks are spelled in bytes,
  // so the word's order does not matter. The last pixel goes a byte at a
  // time, never reading or writing past its row.
  static std::uint32_t WordOf(const std::uint8_t (&bytes)[4]) {
    std::uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
  }
  static void AddAlpha(const std::uint8_t* line, std::int32_t count, std::uint8_t* out) {
    static const std::uint32_t keep = WordOf({0xFF, 0xFF, 0xFF, 0});
    static const std::uint32_t opaque = WordOf({0, 0, 0, 0xFF});
    std::int32_t i = 1;
    if constexpr (std::endian::native == std::endian::little) {
      // Four pixels from two words, 6 bytes apart, while a pixel follows them.
      auto pair = [](std::uint64_t w) {
        return (w & 0xFFFFFF) | (w << 8 & 0xFFFFFF00000000) | 0xFF000000FF000000;
      };
      for (; i + 4 < count; i += 4, line += 12, out += 16) {
        std::uint64_t a, b;
        std::memcpy(&a, line, 8);
        std::memcpy(&b, line + 6, 8);
        a = pair(a);
        b = pair(b);
        std::memcpy(out, &a, 8);
        std::memcpy(out + 8, &b, 8);
      }
    }
    for (; i < count; ++i, line += 3, out += 4) {
      std::uint32_t w;
      std::memcpy(&w, line, 4);
      w = (w & keep) | opaque;
      std::memcpy(out, &w, 4);
    }
    out[0] = line[0];
    out[1] = line[1];
    out[2] = line[2];
    out[3] = 0xFF;
  }
  static void DropAlpha(const std::uint8_t* line, std::int32_t count, std::uint8_t* out) {
    // Each word's fourth byte is overwritten by the next pixel.
    for (std::int32_t i = 1; i < count; ++i, line += 4, out += 3) std::memcpy(out, line, 4);
    out[0] = line[0];
    out[1] = line[1];
    out[2] = line[2];
  }
  // Any grey or truecolour file of 8 or 16 bits without a key: each pixel's
  // colour, as the reader's conversion makes it, narrowed into the format
  // at once, with no row of colours in between.
  template <std::uint32_t Channels, bool Words>
  static void Convert(const std::uint8_t* line, std::int32_t count, std::uint8_t* out) {
    constexpr std::size_t bytes = Channels * (Words ? 2 : 1);
    auto sample = [](const std::uint8_t* p, std::uint32_t k) {
      return static_cast<std::uint16_t>(Words ? p[2 * k] << 8 | p[2 * k + 1] : p[k] * 257);
    };
    for (std::int32_t i = 0; i < count; ++i, line += bytes, out += TLayout<F>::PixelSize) {
      TZoColor c;
      c.red = sample(line, 0);
      c.green = Channels >= 3 ? sample(line, 1) : c.red;
      c.blue = Channels >= 3 ? sample(line, 2) : c.red;
      c.alpha = Channels == 2 ? sample(line, 1) : Channels == 4 ? sample(line, 3) : 0xFFFF;
      TLayout<F>::Narrow(c, out);
    }
  }
  template <bool Words>
  TDirectRow ConvertFor(int type) const {
    switch (type) {
      case 0:
        return &Convert<1, Words>;
      case 2:
        return &Convert<3, Words>;
      case 4:
        return &Convert<2, Words>;
      case 6:
        return &Convert<4, Words>;
      default:
        return nullptr;
    }
  }
  // 8-bit files into 8-bit formats of the same channels, or RGB into RGBA
  // and back, by moving bytes; other grey and truecolour files through
  // Convert.
  TDirectRow DirectRow() const {
    const int depth = FHeader.BitDepth;
    const int type = FHeader.ColorType;
    if (HasTransparentKey || (depth != 8 && depth != 16)) return nullptr;
    if (depth == 8 && !TLayout<F>::Wide) {
      switch (F) {
        case TPixelFormat::Grey8:
          if (type == 0) return &Copy;
          break;
        case TPixelFormat::GreyAlpha8:
          if (type == 4) return &Copy;
          break;
        case TPixelFormat::RGB8:
          if (type == 2) return &Copy;
          if (type == 6) return &DropAlpha;
          break;
        case TPixelFormat::RGBA8:
          if (type == 6) return &Copy;
          if (type == 2) return &AddAlpha;
          break;
        default:
          break;
      }
    }
    return depth == 16 ? ConvertFor<true>(type) : ConvertFor<false>(type);
  }

  TFormatImage<F>& FFormatImage;
};

// The reader with the caller's options.
void SetOptions(TZoReaderPNG& reader, const TDecodeOptions& options) {
  reader.MaxPixels = options.MaxPixels;
  reader.MaxChunkBytes = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(options.MaxChunkBytes, 0, MaxChunkLength));
  reader.Threads = options.Threads;
}

// Reads stream (or the file at path) into target; the image's size, as the header gave it.
struct TSize {
  std::int32_t Width = 0, Height = 0;
};
// The reader takes a subclass that it cannot tell from one replacing
// UnfilterByte (outside GCC, any subclass) to unfilter byte by byte, with
// zlib alone: there the plain reader serves, without the direct rows.
#if defined(__GNUC__) && !defined(__clang__)
constexpr bool DirectRows = true;
#else
constexpr bool DirectRows = false;
#endif

template <TPixelFormat F>
TSize ReadAs(TStream* stream, const std::string* path, TPixelTarget& target,
             const TDecodeOptions& options) {
  TFormatImage<F> image(target);
  auto load = [&](TZoReaderPNG& reader) {
    SetOptions(reader, options);
    // Rows given one at a time need only the inflater's window: no
    // gathered copy of the image data, no batches of the parallel inflater.
    if (target.Kind == TPixelTarget::TKind::Rows) {
      reader.ParallelInflateFrom = SIZE_MAX;
      reader.StreamImageData = true;
    }
    try {
      if (path != nullptr) {
        image.LoadFromFile(*path, &reader);
      } else {
        image.LoadFromStream(stream, &reader);
      }
    } catch (const TCallerFailure&) {
      std::rethrow_exception(target.CallerFailure);
    }
  };
  if constexpr (DirectRows) {
    TFormatReader<F> reader(image);
    if (target.Converters > 0) {
      TRowBands bands;
      target.Bands = &bands;
      // The threads' own memory, where the system has none, is EOutOfMemory.
      RaisingOutOfMemory([&] {
        RunParallel(1 + target.Converters, 1 + target.Converters, [&](std::int32_t task) {
          if (task > 0) {
            bands.Convert();
            return;
          }
          // On both paths: every row read is in the pixels before the read returns.
          struct TClose {
            TRowBands& Bands;
            ~TClose() { Bands.Close(); }
          } close{bands};
          load(reader);
        });
      });
      target.Bands = nullptr;
    } else {
      load(reader);
    }
  } else {
    TZoReaderPNG reader;
    load(reader);
  }
  image.FinishRows();
  return TSize{image.Width(), image.Height()};
}

TSize Read(TStream* stream, const std::string* path, TPixelFormat format, TPixelTarget& target,
           const TDecodeOptions& options) {
  return WithFormat(
      format, [&](auto f) { return ReadAs<decltype(f)::value>(stream, path, target, options); });
}

TDecodedImage ReadWhole(TStream* stream, const std::string* path, TPixelFormat format,
                        const TDecodeOptions& options) {
  TDecodedImage result;
  result.Format = format;
  TPixelTarget target;
  target.Vector = &result.Pixels;
  const TSize size = Read(stream, path, format, target, options);
  result.Width = size.Width;
  result.Height = size.Height;
  return result;
}

// A reader that stops after the header's checks: what a read refuses
// before it allocates.
class THeaderReader final : public TZoReaderPNG {
 public:
  void DoReadImage(TStream* /*stream*/, TZoCustomImage* /*image*/) override {
    HeaderFormatRule();
    CheckHeaderSize();
  }
};

// Pictures of fewer bytes than this are converted on the reading thread.
constexpr std::uint64_t ConvertersFrom = std::uint64_t{4} << 20;
// The bands are unfiltered in order: one converter at a time.
constexpr std::int32_t MostConverters = 1;

std::int32_t ConvertersFor(const void* png, std::size_t size, TPixelFormat format,
                           const TDecodeOptions& options);

}  // namespace

TImageInfo ReadImageInfo(const void* png, std::size_t size) {
  TBorrowedMemoryStream stream(png, size);
  THeaderReader reader;
  TPixelTarget target;
  TFormatImage<TPixelFormat::RGBA8> image(target);
  image.LoadFromStream(&stream, &reader);
  const TPNGHeader& h = reader.Header();
  return TImageInfo{static_cast<std::int32_t>(h.Width), static_cast<std::int32_t>(h.Height),
                    h.BitDepth, h.ColorType, h.Interlace != 0};
}

namespace {

// The converters a read from memory of this picture takes beside it.
std::int32_t ConvertersFor(const void* png, std::size_t size, TPixelFormat format,
                           const TDecodeOptions& options) {
  const std::int32_t threads = ThreadLimit(options.Threads);
  if (threads < 2) return 0;
  TImageInfo info{};
  try {
    info = ReadImageInfo(png, size);
  } catch (const Exception&) {
    return 0;  // the read itself raises what the header holds
  }
  const std::uint64_t bytes =
      std::uint64_t(info.Width) * std::uint64_t(info.Height) * BytesPerPixel(format);
  if (info.Interlaced || bytes < ConvertersFrom) return 0;
  return std::min(threads - 1, MostConverters);
}

}  // namespace

TDecodedImage Decode(const void* png, std::size_t size, TPixelFormat format,
                     const TDecodeOptions& options) {
  TBorrowedMemoryStream stream(png, size);
  TDecodedImage result;
  result.Format = format;
  TPixelTarget target;
  target.Vector = &result.Pixels;
  target.Converters = ConvertersFor(png, size, format, options);
  target.Threads = options.Threads;
  const TSize read = Read(&stream, nullptr, format, target, options);
  result.Width = read.Width;
  result.Height = read.Height;
  return result;
}

TDecodedImage DecodeFile(const std::string& path, TPixelFormat format,
                         const TDecodeOptions& options) {
  return ReadWhole(nullptr, &path, format, options);
}

void DecodeInto(const void* png, std::size_t size, TPixelFormat format, void* pixels,
                std::size_t bufferSize, std::size_t stride, const TDecodeOptions& options) {
  TBorrowedMemoryStream stream(png, size);
  TPixelTarget target;
  target.Kind = TPixelTarget::TKind::Buffer;
  target.Base = static_cast<std::uint8_t*>(pixels);
  target.BufferSize = bufferSize;
  target.Stride = stride;
  target.Converters = ConvertersFor(png, size, format, options);
  Read(&stream, nullptr, format, target, options);
}

void DecodeRows(const void* png, std::size_t size, TPixelFormat format,
                const std::function<void(std::int32_t y, const void* row)>& onRow,
                const TDecodeOptions& options) {
  // Interlaced rows are finished only by the last pass: the whole picture first.
  if (ReadImageInfo(png, size).Interlaced) {
    const TDecodedImage image = Decode(png, size, format, options);
    const std::size_t row = std::size_t(image.Width) * BytesPerPixel(format);
    for (std::int32_t y = 0; y < image.Height; ++y) onRow(y, image.Pixels.data() + y * row);
    return;
  }
  TBorrowedMemoryStream stream(png, size);
  TPixelTarget target;
  target.Kind = TPixelTarget::TKind::Rows;
  target.OnRow = &onRow;
  Read(&stream, nullptr, format, target, options);
}

TDecodedImage DecodeRGBA8(const void* png, std::size_t size, const TDecodeOptions& options) {
  return Decode(png, size, TPixelFormat::RGBA8, options);
}

TDecodedImage DecodeGrey8(const void* png, std::size_t size, const TDecodeOptions& options) {
  return Decode(png, size, TPixelFormat::Grey8, options);
}

}  // namespace zoimage
