// Image readers, writers and the registry of formats.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/ZoImages.h"

namespace zoimage {

class TStream;

class TZoCustomImageHandler {
 public:
  virtual ~TZoCustomImageHandler() = default;
  TZoCustomImageHandler(const TZoCustomImageHandler&) = delete;
  TZoCustomImageHandler& operator=(const TZoCustomImageHandler&) = delete;

  TImageNotifyEvent OnNotify;
  TStream* Stream() const { return FStream; }
  TZoCustomImage* Image() const { return FImage; }

  virtual void Notify(int code, std::uint8_t number, bool flag, TZoNotifyRecord* record,
                      const std::string& text, bool& ref);

 protected:
  TZoCustomImageHandler() = default;
  TStream* FStream = nullptr;
  TZoCustomImage* FImage = nullptr;
};

class TZoCustomImageReader : public TZoCustomImageHandler {
 public:
  TZoImageClass DefaultImageClass = &TZoMemoryImage::Create;

  // The driver: argument test, palette emptied, format test, then the hook.
  // With no image it makes one with DefaultImageClass(0, 0). When madeImage is
  // given, the made image goes to *madeImage at once (the caller owns it
  // whether or not the read succeeds). When madeImage is null, a made image is
  // freed if the read fails and otherwise returned as a raw pointer that the
  // caller must delete.
  TZoCustomImage* ReadImage(TStream* stream, TZoCustomImage* image,
                            std::unique_ptr<TZoCustomImage>* madeImage = nullptr);
  bool CheckFormat(TStream* stream);

  virtual void DoReadImage(TStream* stream, TZoCustomImage* image) = 0;
  virtual bool DoCheckFormat(TStream* stream) = 0;

 protected:
  TZoCustomImageReader() = default;
};

class TZoCustomImageWriter : public TZoCustomImageHandler {
 public:
  void WriteImage(TStream* stream, TZoCustomImage* image);
  virtual void DoWriteImage(TStream* stream, TZoCustomImage* image) = 0;

 protected:
  TZoCustomImageWriter() = default;
};

using TZoImageReaderClass = std::unique_ptr<TZoCustomImageReader> (*)();
using TZoImageWriterClass = std::unique_ptr<TZoCustomImageWriter> (*)();

class TIHData {
 public:
  std::string Extensions;
  std::string TypeName;
  std::string DefaultExtension;
  TZoImageReaderClass ReaderClass = nullptr;
  TZoImageWriterClass WriterClass = nullptr;
};

class TImageHandlersManager {
 public:
  TImageHandlersManager() = default;
  ~TImageHandlersManager();
  TImageHandlersManager(const TImageHandlersManager&) = delete;
  TImageHandlersManager& operator=(const TImageHandlersManager&) = delete;

  // The last entry whose type name equals name, ASCII letters without case.
  TIHData* FindType(const std::string& name) const;
  void RegisterReader(const std::string& typeName, const std::string& extensions,
                      TZoImageReaderClass readerClass);
  void RegisterWriter(const std::string& typeName, const std::string& extensions,
                      TZoImageWriterClass writerClass);
  int Count() const;
  TIHData* Items(int i) const;

 private:
  TIHData* FindTypeHeld(const std::string& name) const;
  TIHData& NewEntry(const std::string& typeName, const std::string& extensions);
  // Registrations and look-ups from several threads take turns; an entry,
  // once made, stays where it is until the registry goes.
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TIHData>> FList;
};

// The program's registry; none before the image library's start-up or after
// its shutdown.
extern TImageHandlersManager* ImageHandlerRegistry;
// The registry, made by the start-up step on first use when none ran yet;
// threads that use it first at once share one.
TImageHandlersManager& ImageHandlers();

// Module start-up and shutdown of the image library. A start-up while the
// registry exists keeps it.
void ZoimageStartup();
void ZoimageShutdown();

}  // namespace zoimage
