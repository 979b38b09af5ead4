// The abstract image and the memory image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image/ZoColors.h"
#include "runtime/Classes.h"

namespace zoimage {

class TStream;
class TZoCustomImageReader;
class TZoCustomImageWriter;

struct TZoNotifyRecord;
// Bound to an object: sender, code, number, flag, record, text, flag reference.
using TImageNotifyCallback = void (*)(void* context, void* sender, int code, std::uint8_t number,
                                      bool flag, TZoNotifyRecord* record, const std::string& text,
                                      bool& ref);
struct TImageNotifyEvent {
  TImageNotifyCallback Callback = nullptr;
  void* Context = nullptr;
  explicit operator bool() const { return Callback != nullptr; }
};

// Storage limits: sizes are computed in 64 bits and refused beyond these.
inline constexpr std::int64_t MaxPaletteModePixels = 536870911;
inline constexpr std::int64_t MaxColorModePixels = 268435455;
// Create passes through colour mode in the design, so it keeps that limit.
inline constexpr std::int64_t MaxCreatePixels = MaxColorModePixels;

class TZoCustomImage;
// The virtual constructor: an image class from which an image can be made.
using TZoImageClass = std::unique_ptr<TZoCustomImage> (*)(std::int32_t width, std::int32_t height);

class TZoCustomImage : public TPersistent {
 public:
  TZoCustomImage(const TZoCustomImage&) = delete;
  TZoCustomImage& operator=(const TZoCustomImage&) = delete;
  ~TZoCustomImage() override;
  const char* ClassName() const override { return "TZoCustomImage"; }

  TImageNotifyEvent OnNotify;
  TStringList& Extras() { return *FExtras; }
  const TStringList& Extras() const { return *FExtras; }
  TZoPalette* Palette() const { return FPalette.get(); }
  bool UsesPalette() const { return FPalette != nullptr; }
  std::int32_t Width() const { return FWidth; }
  std::int32_t Height() const { return FHeight; }

  // Validated pixel access.
  std::int32_t GetPixel(std::int32_t x, std::int32_t y) const;
  void SetPixel(std::int32_t x, std::int32_t y, std::int32_t index);
  TZoColor GetColor(std::int32_t x, std::int32_t y) const;
  void SetColor(std::int32_t x, std::int32_t y, const TZoColor& c);

  // Validated row access: pixels x0 .. x0+count-1 of row y, with the same
  // checks and results as count single calls (values before positions).
  void GetPixels(std::int32_t x0, std::int32_t y, std::int32_t count, std::int32_t* dest) const;
  void SetPixels(std::int32_t x0, std::int32_t y, std::int32_t count, const std::int32_t* src);
  void SetColors(std::int32_t x0, std::int32_t y, std::int32_t count, const TZoColor* src);
  void GetColors(std::int32_t x0, std::int32_t y, std::int32_t count, TZoColor* dest) const;
  // SetPixels of byte values: the same checks, failures and stores.
  void SetPixelBytes(std::int32_t x0, std::int32_t y, std::int32_t count, const std::uint8_t* src);

  void Assign(const TPersistent* source) override;

  // Virtual operations in the system's slot order.
  virtual void SetStoredColor(std::int32_t x, std::int32_t y, const TZoColor& c);
  virtual TZoColor GetStoredColor(std::int32_t x, std::int32_t y) const;
  virtual void SetStoredIndex(std::int32_t x, std::int32_t y, std::int32_t index) = 0;
  virtual std::int32_t GetStoredIndex(std::int32_t x, std::int32_t y) const = 0;
  virtual void SetUsesPalette(bool on);
  virtual void Notify(void* sender, int code, std::uint8_t number, bool flag,
                      TZoNotifyRecord* record, const std::string& text, bool& ref);
  virtual void SetSize(std::int32_t width, std::int32_t height);

  // Row-level access path, unvalidated; the defaults go pixel by pixel and
  // the memory image overrides them with block moves.
  virtual void GetStoredIndices(std::int32_t x0, std::int32_t y, std::int32_t count,
                                std::int32_t* dest) const;
  virtual void SetStoredIndices(std::int32_t x0, std::int32_t y, std::int32_t count,
                                const std::int32_t* src);
  virtual void SetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                               const TZoColor* src);
  virtual void GetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                               TZoColor* dest) const;
  // Byte rows, unvalidated: the low 8 bits of each index, and bytes stored
  // as indices 0 .. 255.
  virtual void GetStoredIndexBytes(std::int32_t x0, std::int32_t y, std::int32_t count,
                                   std::uint8_t* dest) const;
  virtual void SetStoredIndexBytes(std::int32_t x0, std::int32_t y, std::int32_t count,
                                   const std::uint8_t* src);

  // Loading and saving through a format handler; a missing handler is refused.
  void LoadFromStream(TStream* stream, TZoCustomImageReader* reader);
  void LoadFromFile(const std::string& path, TZoCustomImageReader* reader);
  void SaveToStream(TStream* stream, TZoCustomImageWriter* writer);
  void SaveToFile(const std::string& path, TZoCustomImageWriter* writer);

 protected:
  TZoCustomImage();
  // The second half of construction: sizes through the virtual SetSize.
  void Construct(std::int32_t width, std::int32_t height);
  void ValidatePosition(std::int32_t x, std::int32_t y) const;
  void ValidatePixelValue(std::int32_t index) const;
  void AttachPalette(std::unique_ptr<TZoPalette> palette) { FPalette = std::move(palette); }
  std::unique_ptr<TZoPalette> DetachPalette() { return std::move(FPalette); }

 private:
  std::unique_ptr<TStringList> FExtras;
  std::unique_ptr<TZoPalette> FPalette;
  std::int32_t FHeight = 0;
  std::int32_t FWidth = 0;
};

class TZoMemoryImage : public TZoCustomImage {
 public:
  // A palette image: for width*height > 0 its palette holds transparent black
  // and every pixel index 0; otherwise the palette is empty and there is no storage.
  TZoMemoryImage(std::int32_t width, std::int32_t height);
  ~TZoMemoryImage() override;
  const char* ClassName() const override { return "TZoMemoryImage"; }
  static std::unique_ptr<TZoCustomImage> Create(std::int32_t width, std::int32_t height);

  void SetStoredColor(std::int32_t x, std::int32_t y, const TZoColor& c) override;
  TZoColor GetStoredColor(std::int32_t x, std::int32_t y) const override;
  void SetStoredIndex(std::int32_t x, std::int32_t y, std::int32_t index) override;
  std::int32_t GetStoredIndex(std::int32_t x, std::int32_t y) const override;
  void SetUsesPalette(bool on) override;
  void SetSize(std::int32_t width, std::int32_t height) override;

  void GetStoredIndices(std::int32_t x0, std::int32_t y, std::int32_t count,
                        std::int32_t* dest) const override;
  void SetStoredIndices(std::int32_t x0, std::int32_t y, std::int32_t count,
                        const std::int32_t* src) override;
  void SetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                       const TZoColor* src) override;
  void GetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                       TZoColor* dest) const override;
  void GetStoredIndexBytes(std::int32_t x0, std::int32_t y, std::int32_t count,
                           std::uint8_t* dest) const override;
  void SetStoredIndexBytes(std::int32_t x0, std::int32_t y, std::int32_t count,
                           const std::uint8_t* src) override;

  // Row y of the indices while each is stored in one byte, else null: for
  // transposing loops that walk the storage directly.
  std::uint8_t* IndexByteRow(std::int32_t y);
  const std::uint8_t* IndexByteRow(std::int32_t y) const;

 private:
  // Palette mode keeps one byte per index while every stored index lies in
  // 0 .. 255, and 32-bit indices from the first store of any other.
  void WidenIndices();
  void StoreIndices(std::int64_t start, std::int32_t count, const std::int32_t* src);

  // Indices (palette mode) or colours (colour mode), row-major; none when empty.
  void* FData = nullptr;
  // The indices are bytes; never in colour mode.
  bool FByteIndices = true;
  std::uint8_t* Bytes() const { return static_cast<std::uint8_t*>(FData); }
  std::int32_t* Indices() const { return static_cast<std::int32_t*>(FData); }
  TZoColor* Colors() const { return static_cast<TZoColor*>(FData); }
};

}  // namespace zoimage
