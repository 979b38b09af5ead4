#include "tools/ZoUnpacking.h"

#include "png/ZoReadPNG.h"
#include "tools/ZoByteLayout.h"

namespace zoimage {

TUnpackedPNG::TUnpackedPNG(TStream& png) {
  TZoReaderPNG reader;
  FImage.LoadFromStream(&png, &reader);
}

TUnpackedPNG::TUnpackedPNG(const std::string& path) {
  TZoReaderPNG reader;
  FImage.LoadFromFile(path, &reader);
}

void TUnpackedPNG::WriteTo(TStream& dest) const { WriteRawBytes(FImage, dest); }

void TUnpackedPNG::WriteTo(const std::function<TStream&()>& open) const {
  WriteRawBytes(FImage, open);
}

TGreyLevelsOfPNG::TGreyLevelsOfPNG(TStream& png) {
  TZoReaderPNG reader;
  FImage.LoadFromStream(&png, &reader);
  FImage.CheckPackedGreys();
}

void TGreyLevelsOfPNG::WriteTo(TStream& dest) const {
  WriteByteColumns(FImage.Levels(), FImage.Width(), FImage.Height(), dest);
}

}  // namespace zoimage
