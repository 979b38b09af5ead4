// The reader and writer drivers, and loading and saving an image.
#include "image/ZoHandlers.h"

#include "runtime/Streams.h"

namespace zoimage {

namespace {

// Puts a handler back to idle when the operation ends, by success or failure.
class THandlerReset {
 public:
  // Holds references to the handler's own pointer fields, not copies, so the destructor clears the
  // fields themselves, even while an exception unwinds.
  THandlerReset(TStream*& stream, TZoCustomImage*& image) : FStream(stream), FImage(image) {}
  ~THandlerReset() {
    FStream = nullptr;
    FImage = nullptr;
  }
  THandlerReset(const THandlerReset&) = delete;
  THandlerReset& operator=(const THandlerReset&) = delete;

 private:
  TStream*& FStream;
  TZoCustomImage*& FImage;
};

}  // namespace

// The handler's own event takes precedence and the image's Notify is only the fallback; one
// notification never reaches both. With neither present, ref keeps the value the caller gave it.
void TZoCustomImageHandler::Notify(int code, std::uint8_t number, bool flag,
                                   TZoNotifyRecord* record, const std::string& text, bool& ref) {
  if (OnNotify) {
    OnNotify.Callback(OnNotify.Context, this, code, number, flag, record, text, ref);
  } else if (FImage != nullptr) {
    FImage->Notify(this, code, number, flag, record, text, ref);
  }
}

TZoCustomImage* TZoCustomImageReader::ReadImage(TStream* stream, TZoCustomImage* image,
                                                std::unique_ptr<TZoCustomImage>* madeImage) {
  if (stream == nullptr) RaiseImageError(ieNoStream);
  THandlerReset reset(FStream, FImage);
  FStream = stream;
  std::unique_ptr<TZoCustomImage> made;
  TZoCustomImage* target = image;
  if (target == nullptr) {
    made = DefaultImageClass(0, 0);
    target = made.get();
    // From here made is null and the caller owns the image, so a later throw cannot free it;
    // target stays valid as a plain pointer.
    if (madeImage != nullptr) *madeImage = std::move(made);
  }
  FImage = target;
  // This comes before the format test, so a stream refused as the wrong format has already cost
  // the image its palette entries.
  if (target->UsesPalette()) target->Palette()->Clear();
  if (!CheckFormat(stream)) throw ZoImageException(SWrongImageFormat);
  // The driver does not rewind after CheckFormat, so the hook starts wherever DoCheckFormat left
  // the stream.
  DoReadImage(stream, target);
  made.release();  // now the caller's, through the result
  return target;
}

bool TZoCustomImageReader::CheckFormat(TStream* stream) {
  // Tells a nested call from a direct one: inside ReadImage the stream is already set and must
  // survive for DoReadImage, while a direct call puts FStream back to null on exit.
  const bool wasSet = FStream != nullptr;
  if (stream == nullptr) RaiseImageError(ieNoStream);
  struct TStreamReset {
    TStream*& Stream;
    bool Keep;
    ~TStreamReset() {
      if (!Keep) Stream = nullptr;
    }
  } reset{FStream, wasSet};
  FStream = stream;
  return DoCheckFormat(stream);
}

void TZoCustomImageWriter::WriteImage(TStream* stream, TZoCustomImage* image) {
  // With both arguments null, the missing image is the failure reported.
  if (image == nullptr) RaiseImageError(ieNoImageToWrite);
  if (stream == nullptr) RaiseImageError(ieNoStream);
  THandlerReset reset(FStream, FImage);
  FStream = stream;
  FImage = image;
  // Whatever the stream held is discarded; a file stream is truncated.
  stream->SetPosition(0);
  stream->SetSize(0);
  DoWriteImage(stream, image);
}

void TZoCustomImage::LoadFromStream(TStream* stream, TZoCustomImageReader* reader) {
  if (reader == nullptr) throw ZoImageException(SNoImageReader);
  reader->ReadImage(stream, this);
}

void TZoCustomImage::LoadFromFile(const std::string& path, TZoCustomImageReader* reader) {
  if (reader == nullptr) throw ZoImageException(SNoImageReader);
  if (!FileExists(path)) RaiseImageError(ieFileMissing, path);
  TFileStream stream(path, fmOpenRead);
  LoadFromStream(&stream, reader);
}

void TZoCustomImage::SaveToStream(TStream* stream, TZoCustomImageWriter* writer) {
  if (writer == nullptr) throw ZoImageException(SNoImageWriter);
  writer->WriteImage(stream, this);
}

void TZoCustomImage::SaveToFile(const std::string& path, TZoCustomImageWriter* writer) {
  // Tested before the file is opened with fmCreate, so a missing writer leaves the path untouched.
  if (writer == nullptr) throw ZoImageException(SNoImageWriter);
  TFileStream stream(path, fmCreate);
  SaveToStream(&stream, writer);
}

}  // namespace zoimage
