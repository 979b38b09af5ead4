// decode, encode and info: numpy pixels over the one-call API. A decoded
// array owns the buffer the pixels were decoded into through a capsule, so
// the pixels are never copied after the decode.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "png/ZoPNG.h"
#include "python/ZoPython.h"
#include "runtime/Memory.h"

namespace zoimage::python {

namespace {

// Python arguments are checked and turned into the library's own types, the library does the pixel
// work, and the result goes back as an array, bytes or header object. Decoding picks a format by
// name, fills a buffer and hands its ownership to numpy; encoding goes the other way, deriving the
// format from the array's dtype and shape. Both directions share one format table, so a name, a
// channel count and a sample width always agree. Checks on arguments come before the library call,
// which runs inside WithoutLock on plain C++ values and pointers.
struct TFormatName {
  const char* Name;
  TPixelFormat Format;
  std::int32_t Channels;
  bool Wide;  // 16-bit samples
};

constexpr std::array<TFormatName, 8> FormatNames{{
    {"Grey8", TPixelFormat::Grey8, 1, false},
    {"GreyAlpha8", TPixelFormat::GreyAlpha8, 2, false},
    {"RGB8", TPixelFormat::RGB8, 3, false},
    {"RGBA8", TPixelFormat::RGBA8, 4, false},
    {"Grey16", TPixelFormat::Grey16, 1, true},
    {"GreyAlpha16", TPixelFormat::GreyAlpha16, 2, true},
    {"RGB16", TPixelFormat::RGB16, 3, true},
    {"RGBA16", TPixelFormat::RGBA16, 4, true},
}};

// The match is exact, so "rgb8" is refused where "RGB8" is found. The reference returned points
// into the constant table and stays valid for the life of the process.
const TFormatName& FormatNamed(const std::string& name) {
  for (const TFormatName& f : FormatNames) {
    if (name == f.Name) return f;
  }
  std::string known;
  // The separator is left out while the list is still empty, so the names read "Grey8, GreyAlpha8,
  // ..." with no leading comma.
  for (const TFormatName& f : FormatNames) known += std::string(known.empty() ? "" : ", ") + f.Name;
  throw py::value_error("unknown pixel format '" + name + "' (one of " + known + ")");
}

// The reverse lookup for Encode: 3 channels with wide set give RGB16. The table holds 1 to 4
// channels in both widths, so only a count outside that range reaches the throw.
const TFormatName& FormatOf(std::int32_t channels, bool wide) {
  for (const TFormatName& f : FormatNames) {
    if (f.Channels == channels && f.Wide == wide) return f;
  }
  throw py::value_error("no pixel format has " + std::to_string(channels) + " channels");
}

// The range is checked in 64 bits before the cast, so 2147483648 raises ValueError instead of
// wrapping to a negative count. Zero passes through unchanged.
std::int32_t ThreadCount(std::int64_t threads) {
  if (threads < 0 || threads > std::numeric_limits<std::int32_t>::max()) {
    throw py::value_error("threads must be 0 (every processor) or a count of threads, not " +
                          std::to_string(threads));
  }
  return static_cast<std::int32_t>(threads);
}

// None from Python arrives as an empty optional and keeps the fallback, which Decode takes from a
// fresh TDecodeOptions. Zero counts as a given limit, not as absent.
std::int64_t Limit(const std::optional<std::int64_t>& limit, std::int64_t fallback,
                   const char* name) {
  if (!limit) return fallback;
  if (*limit < 0) {
    throw py::value_error(std::string(name) + " must not be negative, not " +
                          std::to_string(*limit));
  }
  return *limit;
}

// Pixels the decode writes into as their rows come: pages untouched until
// then, so that they are taken while the reader gives back its copy of the
// image data, not beside the whole of it.
struct TPixelBuffer {
  // DecodeToBuffer sets one of the two holders and leaves the other null; Decode tells by that
  // which deleter the memory needs.
  std::unique_ptr<std::uint8_t[]> Bytes;
  std::unique_ptr<std::vector<std::uint8_t>> Vector;  // Decode's, where it decoded
  std::int32_t Width = 0, Height = 0;
};

// Decoded into a buffer of the header's size where the header is one the
// decode takes; anything else goes to Decode, which refuses it exactly.
TPixelBuffer DecodeToBuffer(const TInputBytes& input, TPixelFormat format,
                            const TDecodeOptions& options) {
  std::optional<TImageInfo> info;
  try {
    // A failure here is swallowed on purpose: info stays empty, and the Decode call below meets
    // the same bytes and raises its own error.
    info = ReadImageInfo(input.Data(), input.Size());
  } catch (const Exception&) {
  }
  // Widened before multiplying: 100000 x 100000 is 10000000000, which 32 bits cannot hold.
  const std::int64_t pixels = info ? std::int64_t{info->Width} * info->Height : 0;
  TPixelBuffer buffer;
  if (!info || pixels <= 0 || pixels > options.MaxPixels || pixels > MaxColorModePixels) {
    TDecodedImage image = Decode(input.Data(), input.Size(), format, options);
    // Moving the vector hands over its storage without copying a pixel. It sits on the heap so
    // that a capsule can own the vector object itself later.
    buffer.Vector = std::make_unique<std::vector<std::uint8_t>>(std::move(image.Pixels));
    buffer.Width = image.Width;
    buffer.Height = image.Height;
    return buffer;
  }
  const auto size = static_cast<std::size_t>(pixels) * BytesPerPixel(format);
  try {
    // The bytes are left uninitialised; zeroing them would touch every page before the decode
    // does.
    buffer.Bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
  // Written once, front to back: a fault per huge page, not per page.
  AdviseHugePages(buffer.Bytes.get(), size);
  // If this raises, buffer is destroyed on the way out and its memory freed, so no partly written
  // picture reaches Python.
  DecodeInto(input.Data(), input.Size(), format, buffer.Bytes.get(), size, 0, options);
  buffer.Width = info->Width;
  buffer.Height = info->Height;
  return buffer;
}

py::array Decode(py::object png, const std::string& formatName,
                 std::optional<std::int64_t> maxPixels, std::optional<std::int64_t> maxChunkBytes,
                 std::int64_t threads) {
  const TFormatName& format = FormatNamed(formatName);
  TDecodeOptions options;
  options.MaxPixels = Limit(maxPixels, options.MaxPixels, "max_pixels");
  options.MaxChunkBytes = Limit(maxChunkBytes, options.MaxChunkBytes, "max_chunk_bytes");
  options.Threads = ThreadCount(threads);
  const TInputBytes input(png, "png");
  // The lambda captures by reference, which is sound because input, format and options outlive the
  // call. It makes no pybind11 call of its own; the Python objects are built after it returns.
  TPixelBuffer pixels = WithoutLock([&] { return DecodeToBuffer(input, format.Format, options); });
  const py::ssize_t width = pixels.Width, height = pixels.Height;
  const py::ssize_t sample = format.Wide ? 2 : 1;
  std::vector<py::ssize_t> shape{height, width};
  // Strides are in bytes. RGB16 at width 10 has 2-byte samples, 6 bytes to a pixel and 60 to a
  // row, giving strides (60, 6, 2).
  std::vector<py::ssize_t> strides{width * format.Channels * sample, format.Channels * sample};
  // One-channel formats stay two-dimensional, since a pixel there is a single sample.
  if (format.Channels > 1) {
    shape.push_back(format.Channels);
    strides.push_back(sample);
  }
  void* data = nullptr;
  py::capsule owner;
  if (pixels.Vector != nullptr) {
    data = pixels.Vector->data();
    // The capsule holds the vector object, not its data pointer, because only deleting the vector
    // frees its storage properly.
    owner = py::capsule(pixels.Vector.get(),
                        [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    // Released only once the capsule exists: had its construction thrown, the unique_ptr would
    // still own the vector and free it.
    pixels.Vector.release();
  } else {
    data = pixels.Bytes.get();
    // Memory from new[] needs delete[], hence a different deleter from the vector's.
    owner = py::capsule(data, [](void* p) { delete[] static_cast<std::uint8_t*>(p); });
    pixels.Bytes.release();
  }
  const py::dtype dtype =
      format.Wide ? py::dtype::of<std::uint16_t>() : py::dtype::of<std::uint8_t>();
  // Passing owner as the base makes numpy refer to data instead of copying it; the capsule frees
  // the memory when the last array or view on it is gone.
  return py::array(dtype, shape, strides, data, owner);
}

// Rows of pixels the encoder reads where they lie: each pixel's channels
// side by side and each row's pixels side by side, rows at any distance
// apart; any other layout is copied into C order first.
bool RowsAsEncoderReads(const py::array& pixels, py::ssize_t pixelBytes) {
  const py::ssize_t sample = pixels.itemsize();
  if (!pixels.attr("flags").attr("aligned").cast<bool>()) return false;
  if (pixels.ndim() == 3 && pixels.strides(2) != sample) return false;
  // With a width of 1 there is no second pixel to step to, so the stride means nothing and is not
  // tested.
  if (pixels.shape(1) > 1 && pixels.strides(1) != pixelBytes) return false;
  return pixels.shape(0) == 1 || pixels.strides(0) >= pixels.shape(1) * pixelBytes;
}

py::bytes Encode(py::object object, std::int64_t level, std::int64_t threads) {
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error("pixels must be a numpy.ndarray, not " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
  }
  py::array pixels = py::reinterpret_borrow<py::array>(object);
  const py::dtype dtype = pixels.dtype();
  // Kind 'u' is unsigned integers, so bool and int8 are refused although they are one byte wide;
  // uint32 fails on its size.
  if (dtype.kind() != 'u' || (dtype.itemsize() != 1 && dtype.itemsize() != 2)) {
    throw py::type_error("pixels must be of dtype uint8 or uint16, not " +
                         std::string(py::str(dtype.attr("name"))));
  }
  const bool wide = dtype.itemsize() == 2;
  if (pixels.ndim() != 2 && pixels.ndim() != 3) {
    throw py::value_error(
        "pixels must have the shape (height, width) or (height, width, "
        "channels), not " +
        std::to_string(pixels.ndim()) + " dimensions");
  }
  const std::int32_t channels = pixels.ndim() == 2 ? 1 : static_cast<std::int32_t>(pixels.shape(2));
  // A trailing axis of length 1 is refused too: grey must come as (height, width).
  if (pixels.ndim() == 3 && (channels < 2 || channels > 4)) {
    throw py::value_error(
        "pixels of shape (height, width, channels) have 2, 3 or 4 channels, "
        "not " +
        std::to_string(channels));
  }
  const TFormatName& format = FormatOf(channels, wide);
  if (level < 0 || level > 9) {
    throw py::value_error("level must be 0 to 9, not " + std::to_string(level));
  }
  TEncodeOptions options;
  options.Level = static_cast<std::int32_t>(level);
  options.Threads = ThreadCount(threads);
  const py::ssize_t height = pixels.shape(0);
  const py::ssize_t width = pixels.shape(1);
  constexpr py::ssize_t Most = std::numeric_limits<std::int32_t>::max();
  // Done before the layout test and the casts to 32 bits below, which rely on both sides being 1
  // to 2147483647.
  if (height <= 0 || width <= 0 || height > Most || width > Most) {
    // Sides are clamped so that they fit an int in the message: a width of 3000000000 is reported
    // as 2147483647.
    throw py::value_error(FormatText(SInvalidImageSize, static_cast<int>(std::min(width, Most)),
                                     static_cast<int>(std::min(height, Most))));
  }
  const py::ssize_t pixelBytes = channels * dtype.itemsize();
  // A byte-swapped uint16 array passes the dtype check, since kind and size are the same, but its
  // samples would be read with their bytes reversed.
  const bool native = dtype.attr("isnative").cast<bool>();
  if (!native || !RowsAsEncoderReads(pixels, pixelBytes)) {
    // Asking for the native dtype fixes byte order and layout in one step. Assigning to pixels
    // keeps the new array alive during the encode, and data must be taken after this.
    pixels = py::module_::import("numpy").attr("ascontiguousarray")(
        pixels, wide ? py::dtype::of<std::uint16_t>() : py::dtype::of<std::uint8_t>());
  }
  const void* data = pixels.data();
  // The stride of a single row is never stepped over and numpy may report any value for it, so the
  // packed row size stands in.
  const auto stride =
      static_cast<std::size_t>(height == 1 ? width * pixelBytes : pixels.strides(0));
  return ToBytes(WithoutLock([&] {
    return zoimage::Encode(data, static_cast<std::int32_t>(width),
                           static_cast<std::int32_t>(height), stride, format.Format, options);
  }));
}

const char* const DecodeDoc =
    R"(The pixels of a PNG in one of the formats Grey8, GreyAlpha8, RGB8, RGBA8,
Grey16, GreyAlpha16, RGB16, RGBA16: shape (height, width, channels), or
(height, width) for Grey8 and Grey16; dtype uint8 or uint16. The array owns
the decoded memory. max_pixels and max_chunk_bytes lower the reader's
limits (LimitError when a picture exceeds one); threads=0 uses every
processor, 1 the calling thread only.)";

const char* const EncodeDoc =
    R"(An exact PNG of a numpy array of dtype uint8 or uint16: shape (height, width)
grey, (height, width, 2) grey and alpha, (height, width, 3) RGB,
(height, width, 4) RGBA; any strides. Level 9 gives zlib's level-9 bytes
on every processor; 0 to 8 zlib's at that level.)";

const char* const InfoDoc =
    R"(The header of a PNG (width, height, bit_depth, color_type, interlaced),
read from the signature and the IHDR chunk alone.)";

}  // namespace

// Registers ImageInfo, which info needs to return its result, and then the three calls. Options
// after the first arguments are keyword-only, and the limits default to None so that the library's
// own defaults apply.
void DefinePixelCalls(py::module_& module) {
  py::class_<TImageInfo>(module, "ImageInfo", "The header fields of a PNG.")
      .def_readonly("width", &TImageInfo::Width)
      .def_readonly("height", &TImageInfo::Height)
      .def_readonly("bit_depth", &TImageInfo::BitDepth)
      .def_readonly("color_type", &TImageInfo::ColorType)
      .def_readonly("interlaced", &TImageInfo::Interlaced)
      .def("__repr__", [](const TImageInfo& i) {
        return "ImageInfo(width=" + std::to_string(i.Width) +
               ", height=" + std::to_string(i.Height) +
               ", bit_depth=" + std::to_string(i.BitDepth) +
               ", color_type=" + std::to_string(i.ColorType) +
               ", interlaced=" + (i.Interlaced ? "True" : "False") + ")";
      });
  module.def("decode", &Decode, py::arg("png"), py::arg("format") = "RGBA8", py::kw_only(),
             py::arg("max_pixels") = py::none(), py::arg("max_chunk_bytes") = py::none(),
             py::arg("threads") = 0, DecodeDoc);
  module.def("encode", &Encode, py::arg("pixels"), py::kw_only(), py::arg("level") = 9,
             py::arg("threads") = 0, EncodeDoc);
  module.def(
      "info",
      [](py::object png) {
        const TInputBytes input(png, "png");
        return WithoutLock([&] { return ReadImageInfo(input.Data(), input.Size()); });
      },
      py::arg("png"), InfoDoc);
}

}  // namespace zoimage::python
