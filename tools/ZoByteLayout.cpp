#include "tools/ZoByteLayout.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/Streams.h"

const char* const SFileTooLarge = "File \"%s\" is too large to pack (%lld bytes; at most 268435455)";

namespace {

// Bytes of one column band held while it is turned into rows.
constexpr std::int64_t BandBudget = 8 << 20;
// Pixels per row piece handed to the image's row path.
constexpr std::int32_t MaxBandColumns = 256;
// Largest single stream call of a block transfer.
constexpr std::int64_t MaxTransfer = 1 << 30;

void ReadBlock(TStream& source, std::uint8_t* dest, std::int64_t count) {
  while (count > 0) {
    const auto piece = static_cast<std::int32_t>(std::min(count, MaxTransfer));
    source.ReadExactly(dest, piece);
    dest += piece;
    count -= piece;
  }
}

void WriteBlock(TStream& dest, const std::uint8_t* src, std::int64_t count) {
  while (count > 0) {
    const auto piece = static_cast<std::int32_t>(std::min(count, MaxTransfer));
    dest.WriteExactly(src, piece);
    src += piece;
    count -= piece;
  }
}

// Columns per band: as many as fit the budget, at least one.
std::int32_t BandColumns(std::int32_t width, std::int32_t height) {
  const std::int64_t fit = BandBudget / std::max<std::int64_t>(height, 1);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(fit, 1, std::min(width, MaxBandColumns)));
}

// Rows per piece of a single-column band that exceeds the budget.
constexpr std::int32_t ColumnPieceRows = 1 << 20;

}  // namespace

std::int32_t LargestDivisorUpTo(std::int32_t n, std::int32_t limit) {
  for (std::int32_t i = limit; i > 1; --i) {
    if (n % i == 0) return i;
  }
  return limit < 1 ? limit : 1;
}

TImageSize SizeRule(std::int32_t n) {
  if (n < 0) RaiseInvalidOp();
  // No n >= 0 has a square root halfway between two integers, so rounding
  // needs no tie-break.
  const auto k = static_cast<std::int32_t>(std::llround(std::sqrt(static_cast<long double>(n))));
  const std::int32_t width = LargestDivisorUpTo(n, k + 1);
  return {width, n / width};
}

std::unique_ptr<TZoMemoryImage> PackBytes(std::int32_t n, TStream& source) {
  const TImageSize size = SizeRule(n);
  auto image = std::make_unique<TZoMemoryImage>(size.Width, size.Height);
  image->Palette()->CopyFrom(*MakeGreyPalette());
  const std::int32_t width = size.Width;
  const std::int32_t height = size.Height;
  if (n == 0) return image;

  const std::int32_t band = BandColumns(width, height);
  if (band == 1 && height > BandBudget) {
    // A very tall image: each column is streamed in pieces of rows.
    std::vector<std::uint8_t> bytes(ColumnPieceRows);
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t y0 = 0; y0 < height; y0 += ColumnPieceRows) {
        const std::int32_t rows = std::min(ColumnPieceRows, height - y0);
        ReadBlock(source, bytes.data(), rows);
        for (std::int32_t i = 0; i < rows; ++i) {
          const std::int32_t index = bytes[i];
          image->SetStoredIndices(x, y0 + i, 1, &index);
        }
      }
    }
    return image;
  }

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(band) * height);
  std::vector<std::int32_t> row(band);
  for (std::int32_t x0 = 0; x0 < width; x0 += band) {
    const std::int32_t columns = std::min(band, width - x0);
    ReadBlock(source, bytes.data(), static_cast<std::int64_t>(columns) * height);
    // Column c of the band is bytes[c*H ...]; each row takes one byte of each.
    for (std::int32_t y = 0; y < height; ++y) {
      const std::uint8_t* p = bytes.data() + y;
      for (std::int32_t c = 0; c < columns; ++c) row[c] = p[static_cast<std::size_t>(c) * height];
      image->SetStoredIndices(x0, y, columns, row.data());
    }
  }
  return image;
}

void WriteRawBytes(const TZoCustomImage& image, TStream& dest) {
  const std::int32_t width = image.Width();
  const std::int32_t height = image.Height();
  if (width <= 0 || height <= 0) return;

  const std::int32_t band = BandColumns(width, height);
  if (band == 1 && height > BandBudget) {
    std::vector<std::uint8_t> bytes(ColumnPieceRows);
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t y0 = 0; y0 < height; y0 += ColumnPieceRows) {
        const std::int32_t rows = std::min(ColumnPieceRows, height - y0);
        for (std::int32_t i = 0; i < rows; ++i) {
          std::int32_t index;
          image.GetPixels(x, y0 + i, 1, &index);
          bytes[i] = static_cast<std::uint8_t>(index);
        }
        WriteBlock(dest, bytes.data(), rows);
      }
    }
    return;
  }

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(band) * height);
  std::vector<std::int32_t> row(band);
  for (std::int32_t x0 = 0; x0 < width; x0 += band) {
    const std::int32_t columns = std::min(band, width - x0);
    for (std::int32_t y = 0; y < height; ++y) {
      image.GetPixels(x0, y, columns, row.data());
      std::uint8_t* p = bytes.data() + y;
      for (std::int32_t c = 0; c < columns; ++c) {
        p[static_cast<std::size_t>(c) * height] = static_cast<std::uint8_t>(row[c]);
      }
    }
    WriteBlock(dest, bytes.data(), static_cast<std::int64_t>(columns) * height);
  }
}
