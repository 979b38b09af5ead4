#include "tools/ZoByteLayout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "png/ZoStoredPNG.h"
#include "runtime/Assert.h"
#include "runtime/Memory.h"
#include "runtime/Processors.h"
#include "runtime/Streams.h"

namespace zoimage {

const char* const SFileTooLarge = "File \"%s\" is too large to pack (%s bytes; at most %lld)";

const char* const SNotPackedShape = "Picture of %d x %d pixels is not the shape of a packed file";

namespace {

// Bytes of one column band held while it is turned into rows.
constexpr std::int64_t BandBudget = 2 << 20;
// Side of the square tiles of a transposition: both sides stay in cache.
constexpr std::size_t Tile = 64;

// dst[j * dstStride + i] = src[i * srcStride + j] for i < 16, j < 16.
inline void Transpose16(const std::uint8_t* src, std::size_t srcStride, std::uint8_t* dst,
                        std::size_t dstStride) {
#if defined(__SSE2__)
  // Four rounds of interleaving row i with row i + 8 turn rows into columns.
  __m128i a[16];
  __m128i b[16];
  for (std::size_t i = 0; i < 16; ++i) {
    a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * srcStride));
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 8; ++i) {
      b[2 * i] = _mm_unpacklo_epi8(a[i], a[i + 8]);
      b[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + 8]);
    }
    for (int i = 0; i < 8; ++i) {
      a[2 * i] = _mm_unpacklo_epi8(b[i], b[i + 8]);
      a[2 * i + 1] = _mm_unpackhi_epi8(b[i], b[i + 8]);
    }
  }
  for (std::size_t j = 0; j < 16; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * dstStride), a[j]);
  }
#else
  for (std::size_t j = 0; j < 16; ++j) {
    for (std::size_t i = 0; i < 16; ++i) dst[j * dstStride + i] = src[i * srcStride + j];
  }
#endif
}

// Rows of bytes rowStride apart.
struct TStridedRows {
  const std::uint8_t* Bytes;
  std::size_t Stride;
  const std::uint8_t* At(std::size_t row, std::size_t column) const {
    return Bytes + row * Stride + column;
  }
  void Copy(std::size_t row, std::size_t column, std::size_t count, std::uint8_t* dest) const {
    std::memcpy(dest, At(row, column), count);
  }
};

// Rows in pieces where they lie (TStoredIndexRows).
struct TPiecedRows {
  const TRowPiece* Pieces;
  const std::uint32_t* RowStarts;
  // The piece of row that holds column: the last one from at most column,
  // found by halves, as a row may lie in many pieces.
  const TRowPiece* PieceAt(std::size_t row, std::size_t column) const {
    const TRowPiece* const first = Pieces + RowStarts[row];
    const TRowPiece* const end = Pieces + RowStarts[row + 1];
    return std::upper_bound(first + 1, end, column,
                            [](std::size_t c, const TRowPiece& piece) { return c < piece.From; }) -
           1;
  }
  const std::uint8_t* At(std::size_t row, std::size_t column) const {
    const TRowPiece* piece = PieceAt(row, column);
    return piece->Bytes + (column - piece->From);
  }
  void Copy(std::size_t row, std::size_t column, std::size_t count, std::uint8_t* dest) const {
    const TRowPiece* piece = PieceAt(row, column);
    const TRowPiece* const end = Pieces + RowStarts[row + 1];
    while (count > 0) {
      const std::size_t left = piece + 1 != end ? piece[1].From - column : count;
      const std::size_t n = std::min(count, left);
      std::memcpy(dest, piece->Bytes + (column - piece->From), n);
      dest += n;
      column += n;
      count -= n;
      ++piece;
    }
  }
};

// dst[j * dstStride + i] = src(row0 + i, column0 + j) for i < rows,
// j < columns, tile by tile. A tile is first copied in, one row after the
// other, and copied out one column after the other: far-apart rows cost a
// page lookup per row of a tile, not one per byte. A tile cut by the edge
// moves the same way; the rest of its scratch is left over from before and
// never copied out.
template <typename TRows>
void TransposeBytes(const TRows& src, std::size_t row0, std::size_t column0, std::uint8_t* dst,
                    std::size_t dstStride, std::size_t rows, std::size_t columns) {
  alignas(64) std::uint8_t in[Tile * Tile] = {};
  alignas(64) std::uint8_t out[Tile * Tile];
  for (std::size_t i0 = 0; i0 < rows; i0 += Tile) {
    const std::size_t height = std::min(rows - i0, Tile);
    for (std::size_t j0 = 0; j0 < columns; j0 += Tile) {
      const std::size_t width = std::min(columns - j0, Tile);
      for (std::size_t r = 0; r < height; ++r) {
        // The same place a tile further down is read next: far-apart rows
        // are not fetched ahead by the processor itself.
        if (i0 + Tile + r < rows) {
          __builtin_prefetch(src.At(row0 + i0 + Tile + r, column0 + j0));
        }
        src.Copy(row0 + i0 + r, column0 + j0, width, in + r * Tile);
      }
      for (std::size_t bi = 0; bi < height; bi += 16) {
        for (std::size_t bj = 0; bj < width; bj += 16) {
          Transpose16(in + bi * Tile + bj, Tile, out + bj * Tile + bi, Tile);
        }
      }
      for (std::size_t c = 0; c < width; ++c) {
        std::memcpy(dst + (j0 + c) * dstStride + i0, out + c * Tile, height);
      }
    }
  }
}

void TransposeBytes(const std::uint8_t* src, std::size_t srcStride, std::uint8_t* dst,
                    std::size_t dstStride, std::size_t rows, std::size_t columns) {
  TransposeBytes(TStridedRows{src, srcStride}, 0, 0, dst, dstStride, rows, columns);
}

// How the columns are taken through memory: bands of whole columns, or, for
// a few columns too tall for one band, one column at a time in pieces.
struct TBands {
  std::int32_t Columns;    // per band; 0 for the column pieces
  std::int32_t PieceRows;  // rows per column piece
};

TBands BandsFor(std::int32_t width, std::int32_t height) {
  const std::int64_t fit = BandBudget / std::max<std::int32_t>(height, 1);
  if (fit >= 1) return {static_cast<std::int32_t>(std::min<std::int64_t>(fit, width)), 0};
  // Taller than a band: a quarter of the columns per band keeps the passes
  // over the image at four; two to four columns go piece by piece.
  if (width > 4) return {(width + 3) / 4, 0};
  return {0, static_cast<std::int32_t>(BandBudget)};
}

// Bytes of the output one band holds when the transposition runs on
// several threads: whole columns, as many as fit. Two bands are held, one
// written while the next is transposed.
constexpr std::int64_t SpreadBudget = std::int64_t{8} << 20;
// Images smaller than this are transposed on one thread.
constexpr std::int64_t SpreadMinimum = std::int64_t{4} << 20;
// Rows and columns of one thread's piece: a multiple of the tile side.
constexpr std::size_t SpreadPiece = 4 * Tile;

// Writes the columns of a byte image, band by band, each band transposed on
// up to threads threads while the band before it is written, in order, to
// the stream open makes beside the first band. False, with nothing opened
// or written, when no band of whole columns fits the budget.
bool SpreadFits(std::int32_t height) { return SpreadBudget / height >= std::int64_t{Tile}; }

template <typename TRows>
bool WriteColumnsSpread(const TRows& pixels, std::int32_t width, std::int32_t height,
                        std::int32_t threads, const std::function<TStream&()>& open) {
  if (!SpreadFits(height)) return false;
  const std::int64_t fit = SpreadBudget / height;
  const auto rows = static_cast<std::size_t>(height);
  const std::int32_t bandColumns = static_cast<std::int32_t>(std::min<std::int64_t>(fit, width));
  const std::size_t bandBytes = static_cast<std::size_t>(bandColumns) * rows;
  // Not zeroed first: the threads touch their pages for the first time, side
  // by side, in huge pages where the system has them (a fault per 2 MiB).
  const std::size_t bandsBytes = width > bandColumns ? 2 * bandBytes : bandBytes;
  const TPageBlock pages(bandsBytes);
  const std::unique_ptr<std::uint8_t[]> heap(pages ? nullptr : new std::uint8_t[bandsBytes]);
  std::uint8_t* const bands = pages ? pages.Get() : heap.get();
  AdviseHugePages(bands, bandsBytes);
  TStream* dest = nullptr;
  const std::uint8_t* written = nullptr;  // the band transposed last round
  std::size_t writtenBytes = 0;
  std::size_t current = 0;
  for (std::int32_t x0 = 0; x0 < width; x0 += bandColumns, current ^= 1) {
    std::uint8_t* const band = bands + current * bandBytes;
    const auto columns = static_cast<std::size_t>(std::min(bandColumns, width - x0));
    // Pieces of rows x columns, enough of them to keep every thread busy.
    const std::size_t rowPieces = (rows + SpreadPiece - 1) / SpreadPiece;
    const std::size_t columnPieces = (columns + SpreadPiece - 1) / SpreadPiece;
    const auto pieces = static_cast<std::int32_t>(rowPieces * columnPieces);
    // Task 0, taken first, opens the output (first round) or writes the band before.
    RunParallel(pieces + 1, threads, [&](std::int32_t task) {
      if (task == 0) {
        if (dest == nullptr) {
          dest = &open();
        } else {
          dest->WriteExactly64(written, static_cast<std::int64_t>(writtenBytes));
        }
        return;
      }
      const auto piece = static_cast<std::size_t>(task - 1);
      const std::size_t r0 = piece / columnPieces * SpreadPiece;
      const std::size_t c0 = piece % columnPieces * SpreadPiece;
      TransposeBytes(pixels, r0, static_cast<std::size_t>(x0) + c0, band + c0 * rows + r0, rows,
                     std::min(SpreadPiece, rows - r0), std::min(SpreadPiece, columns - c0));
    });
    written = band;
    writtenBytes = columns * rows;
  }
  dest->WriteExactly64(written, static_cast<std::int64_t>(writtenBytes));
  return true;
}

// Bytes of the input one band of a TColumnsReader holds; two bands are
// held, one read while the other is transposed.
constexpr std::int64_t ReadBandBudget = std::int64_t{2} << 20;

// Columns per band of a TColumnsReader, whole tiles of them so that no two
// pieces share a tile; 0 where not even one tile of columns fits.
std::int32_t ReaderBandColumns(std::int32_t width, std::int32_t height) {
  if (width < 2 || height <= 0) return 0;
  const std::int64_t tiles = ReadBandBudget / height / static_cast<std::int64_t>(Tile);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(tiles * static_cast<std::int64_t>(Tile), width));
}

}  // namespace

TColumnsReader::TColumnsReader(std::int32_t width, std::int32_t height)
    : FWidth(width),
      FHeight(height),
      FBandColumns(ReaderBandColumns(width, height)),
      FBandBytes(static_cast<std::size_t>(FBandColumns) * static_cast<std::size_t>(height)),
      // A second band only where one is read while another is transposed.
      FBands(width > FBandColumns ? 2 * FBandBytes : FBandBytes) {}

void TColumnsReader::Read(TStream& source, std::uint8_t* rows, std::size_t rowStride) {
  ZO_ASSERT(Ready(), "bands were taken");
  const std::int32_t width = FWidth;
  const std::int32_t height = FHeight;
  const std::int32_t bandColumns = FBandColumns;
  const auto tall = static_cast<std::size_t>(height);
  auto columnsFrom = [&](std::int32_t x0) { return std::min(bandColumns, width - x0); };
  auto readBand = [&](std::int32_t x0, std::uint8_t* band) {
    source.ReadExactly64(band, static_cast<std::int64_t>(columnsFrom(x0)) * height);
  };
  const std::int32_t threads = std::min(ThreadCap(), MemoryBoundThreads);
  readBand(0, FBands.Get());
  std::size_t current = 0;
  for (std::int32_t x0 = 0; x0 < width; x0 += bandColumns, current ^= 1) {
    const std::uint8_t* band = FBands.Get() + current * FBandBytes;
    std::uint8_t* next = FBands.Get() + (current ^ 1) * FBandBytes;
    const auto columns = static_cast<std::size_t>(columnsFrom(x0));
    const std::size_t rowPieces = (tall + SpreadPiece - 1) / SpreadPiece;
    const std::size_t columnPieces = (columns + SpreadPiece - 1) / SpreadPiece;
    const auto pieces = static_cast<std::int32_t>(rowPieces * columnPieces);
    // Task 0, taken first, reads the next band while the others transpose this one.
    const std::int32_t reads = width - x0 > bandColumns ? 1 : 0;
    RunParallel(pieces + reads, threads, [&](std::int32_t task) {
      if (task < reads) {
        readBand(x0 + bandColumns, next);
        return;
      }
      const auto piece = static_cast<std::size_t>(task - reads);
      const std::size_t r0 = piece / columnPieces * SpreadPiece;
      const std::size_t c0 = piece % columnPieces * SpreadPiece;
      TransposeBytes(band + c0 * tall + r0, tall,
                     rows + r0 * rowStride + static_cast<std::size_t>(x0) + c0, rowStride,
                     std::min(SpreadPiece, columns - c0), std::min(SpreadPiece, tall - r0));
    });
  }
}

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

void CheckPackedShape(std::int32_t width, std::int32_t height) {
  const std::int64_t pixels = std::int64_t{width} * height;
  bool packed = width >= 0 && height >= 0 && pixels <= MaxCreatePixels;
  if (packed) {
    const TImageSize size = SizeRule(static_cast<std::int32_t>(pixels));
    packed = size.Width == width && size.Height == height;
  }
  if (!packed) throw ENotPackedShape(FormatText(SNotPackedShape, width, height));
}

std::unique_ptr<TZoMemoryImage> PackBytes(std::int32_t n, TStream& source) {
  const TImageSize size = SizeRule(n);
  auto image = std::make_unique<TZoMemoryImage>(size.Width, size.Height);
  image->Palette()->CopyFrom(*MakeGreyPalette());
  const std::int32_t width = size.Width;
  const std::int32_t height = size.Height;
  if (n == 0) return image;
  // A fresh image keeps its indices in bytes: rows of them, width apart.
  std::uint8_t* pixels = image->IndexByteRow(0);
  const auto stride = static_cast<std::size_t>(width);

  // One column is the storage itself, in order.
  if (width == 1) {
    source.ReadExactly64(pixels, height);
    return image;
  }
  const TBands bands = BandsFor(width, height);
  if (bands.Columns == 0) {
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(bands.PieceRows));
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t y0 = 0; y0 < height; y0 += bands.PieceRows) {
        const std::int32_t rows = std::min(bands.PieceRows, height - y0);
        source.ReadExactly64(piece.data(), rows);
        std::uint8_t* d = pixels + static_cast<std::size_t>(y0) * stride + x;
        for (std::int32_t i = 0; i < rows; ++i) d[static_cast<std::size_t>(i) * stride] = piece[i];
      }
    }
    return image;
  }
  // Column c of a band is band[c*H ...]; row y takes byte y of each.
  std::vector<std::uint8_t> band(static_cast<std::size_t>(bands.Columns) * height);
  for (std::int32_t x0 = 0; x0 < width; x0 += bands.Columns) {
    const std::int32_t columns = std::min(bands.Columns, width - x0);
    source.ReadExactly64(band.data(), static_cast<std::int64_t>(columns) * height);
    TransposeBytes(band.data(), static_cast<std::size_t>(height), pixels + x0, stride,
                   static_cast<std::size_t>(columns), static_cast<std::size_t>(height));
  }
  return image;
}

void WriteByteColumns(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      TStream& dest) {
  WriteByteColumns(pixels, width, height, [&]() -> TStream& { return dest; });
}

void WriteByteColumns(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      const std::function<TStream&()>& open) {
  // Large images are transposed on as many processors as the memory keeps busy.
  const std::int32_t threads = std::min(ThreadCap(), MemoryBoundThreads);
  if (width > 1 && height > 0 && threads > 1 && std::int64_t{width} * height >= SpreadMinimum &&
      WriteColumnsSpread(TStridedRows{pixels, static_cast<std::size_t>(width)}, width, height,
                         threads, open)) {
    return;
  }
  TStream& dest = open();
  if (width <= 0 || height <= 0) return;
  const auto stride = static_cast<std::size_t>(width);
  if (width == 1) {
    dest.WriteExactly64(pixels, height);
    return;
  }
  const TBands bands = BandsFor(width, height);
  if (bands.Columns == 0) {
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(bands.PieceRows));
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t y0 = 0; y0 < height; y0 += bands.PieceRows) {
        const std::int32_t rows = std::min(bands.PieceRows, height - y0);
        const std::uint8_t* s = pixels + static_cast<std::size_t>(y0) * stride + x;
        for (std::int32_t i = 0; i < rows; ++i) piece[i] = s[static_cast<std::size_t>(i) * stride];
        dest.WriteExactly64(piece.data(), rows);
      }
    }
    return;
  }
  std::vector<std::uint8_t> band(static_cast<std::size_t>(bands.Columns) * height);
  for (std::int32_t x0 = 0; x0 < width; x0 += bands.Columns) {
    const std::int32_t columns = std::min(bands.Columns, width - x0);
    TransposeBytes(pixels + x0, stride, band.data(), static_cast<std::size_t>(height),
                   static_cast<std::size_t>(height), static_cast<std::size_t>(columns));
    dest.WriteExactly64(band.data(), static_cast<std::int64_t>(columns) * height);
  }
}

bool ColumnsSpread(std::int32_t width, std::int32_t height) {
  return width > 1 && height > 0 && std::min(ThreadCap(), MemoryBoundThreads) > 1 &&
         std::int64_t{width} * height >= SpreadMinimum && SpreadFits(height);
}

void WriteRowPieceColumns(const TRowPiece* pieces, const std::uint32_t* rowStarts,
                          std::int32_t width, std::int32_t height,
                          const std::function<TStream&()>& open) {
  ZO_ASSERT(ColumnsSpread(width, height), "the rows are written in bands on threads");
  WriteColumnsSpread(TPiecedRows{pieces, rowStarts}, width, height,
                     std::min(ThreadCap(), MemoryBoundThreads), open);
}

void WriteRawBytes(const TZoCustomImage& image, TStream& dest) {
  WriteRawBytes(image, [&]() -> TStream& { return dest; });
}

void WriteRawBytes(const TZoCustomImage& image, const std::function<TStream&()>& open) {
  const std::int32_t width = image.Width();
  const std::int32_t height = image.Height();
  // Byte indices are read where they lie; any other storage a tile of rows
  // at a time through the image's byte-row path.
  const auto* memory = dynamic_cast<const TZoMemoryImage*>(&image);
  if (width > 0 && height > 0 && memory != nullptr && memory->IndexByteRow(0) != nullptr) {
    WriteByteColumns(memory->IndexByteRow(0), width, height, open);
    return;
  }
  TStream& dest = open();
  if (width <= 0 || height <= 0) return;
  const TBands bands = BandsFor(width, height);
  if (bands.Columns == 0) {
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(bands.PieceRows));
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t y0 = 0; y0 < height; y0 += bands.PieceRows) {
        const std::int32_t rows = std::min(bands.PieceRows, height - y0);
        for (std::int32_t i = 0; i < rows; ++i) image.GetStoredIndexBytes(x, y0 + i, 1, &piece[i]);
        dest.WriteExactly64(piece.data(), rows);
      }
    }
    return;
  }
  std::vector<std::uint8_t> band(static_cast<std::size_t>(bands.Columns) * height);
  std::vector<std::uint8_t> tile(Tile * bands.Columns);
  for (std::int32_t x0 = 0; x0 < width; x0 += bands.Columns) {
    const std::int32_t columns = std::min(bands.Columns, width - x0);
    const auto across = static_cast<std::size_t>(columns);
    for (std::int32_t y0 = 0; y0 < height; y0 += static_cast<std::int32_t>(Tile)) {
      const std::int32_t rows = std::min(static_cast<std::int32_t>(Tile), height - y0);
      for (std::int32_t i = 0; i < rows; ++i) {
        image.GetStoredIndexBytes(x0, y0 + i, columns, tile.data() + i * across);
      }
      TransposeBytes(tile.data(), across, band.data() + y0, static_cast<std::size_t>(height),
                     static_cast<std::size_t>(rows), across);
    }
    dest.WriteExactly64(band.data(), static_cast<std::int64_t>(columns) * height);
  }
}

}  // namespace zoimage
