// The pixel formats of the one-call API as compile-time layouts: how a
// colour becomes a pixel's bytes and back. Private to the one-call API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "image/Zoimage.h"
#include "png/ZoPNG.h"

namespace zoimage::formats {

// One channel of a colour, as the format lays it: the full 16 bits or the high byte.
template <bool Wide>
inline void PutChannel(std::uint8_t* p, std::uint16_t v) {
  if constexpr (Wide) {
    std::memcpy(p, &v, 2);
  } else {
    *p = static_cast<std::uint8_t>(v >> 8);
  }
}
template <bool Wide>
inline std::uint16_t GetChannel(const std::uint8_t* p) {
  if constexpr (Wide) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return static_cast<std::uint16_t>(*p * 257);
  }
}

// The layout of one format: channels, their width, and the two conversions.
template <TPixelFormat F>
struct TLayout {
  static constexpr bool Wide = F == TPixelFormat::Grey16 || F == TPixelFormat::GreyAlpha16 ||
                               F == TPixelFormat::RGB16 || F == TPixelFormat::RGBA16;
  static constexpr bool Grey = F == TPixelFormat::Grey8 || F == TPixelFormat::GreyAlpha8 ||
                               F == TPixelFormat::Grey16 || F == TPixelFormat::GreyAlpha16;
  static constexpr bool Alpha = F == TPixelFormat::GreyAlpha8 || F == TPixelFormat::RGBA8 ||
                                F == TPixelFormat::GreyAlpha16 || F == TPixelFormat::RGBA16;
  static constexpr std::size_t Step = Wide ? 2 : 1;
  static constexpr std::size_t PixelSize = Step * ((Grey ? 1 : 3) + (Alpha ? 1 : 0));

  static void Narrow(const TZoColor& c, std::uint8_t* p) {
    if constexpr (Grey) {
      PutChannel<Wide>(p, GreyLevel(c));
    } else {
      PutChannel<Wide>(p, c.red);
      PutChannel<Wide>(p + Step, c.green);
      PutChannel<Wide>(p + 2 * Step, c.blue);
    }
    if constexpr (Alpha) PutChannel<Wide>(p + (Grey ? 1 : 3) * Step, c.alpha);
  }
  // The colour whose narrowing gives the pixel's bytes.
  static TZoColor Widen(const std::uint8_t* p) {
    TZoColor c;
    if constexpr (Grey) {
      c.red = c.green = c.blue = GetChannel<Wide>(p);
    } else {
      c.red = GetChannel<Wide>(p);
      c.green = GetChannel<Wide>(p + Step);
      c.blue = GetChannel<Wide>(p + 2 * Step);
    }
    c.alpha = Alpha ? GetChannel<Wide>(p + (Grey ? 1 : 3) * Step) : 0xFFFF;
    return c;
  }
};

// Calls fn with the format as a compile-time constant.
template <class Fn>
decltype(auto) WithFormat(TPixelFormat format, Fn&& fn) {
  using F = TPixelFormat;
  switch (format) {
    case F::Grey8:
      return fn(std::integral_constant<F, F::Grey8>{});
    case F::GreyAlpha8:
      return fn(std::integral_constant<F, F::GreyAlpha8>{});
    case F::RGB8:
      return fn(std::integral_constant<F, F::RGB8>{});
    case F::RGBA8:
      return fn(std::integral_constant<F, F::RGBA8>{});
    case F::Grey16:
      return fn(std::integral_constant<F, F::Grey16>{});
    case F::GreyAlpha16:
      return fn(std::integral_constant<F, F::GreyAlpha16>{});
    case F::RGB16:
      return fn(std::integral_constant<F, F::RGB16>{});
    case F::RGBA16:
      return fn(std::integral_constant<F, F::RGBA16>{});
  }
  throw ZoImageException(FormatText(SUnknownPixelFormat, static_cast<int>(format)));
}

}  // namespace zoimage::formats
