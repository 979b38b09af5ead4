/*
 * Produces input for deflate tests from seeded random numbers, so equal arguments give equal bytes
 * again. Shaped fills a buffer with one kind of redundancy, chosen by the shape. SlideScanlines
 * starts from noise instead and repairs it in rounds until the copies and hashes around chosen
 * positions need no more changes, and it reports a gtest failure when the rounds run out.
 */
#include "kit/DeflateInputs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "deflate/ZoDeflateFormat.h"

namespace testkit {

using zoimage::DeflateWindowSize;
using zoimage::ZlibMaxDistance;

const char* ShapeName(TShape shape) {
  // The shape's value is the index, so the names must keep TShape's order.
  static const char* const names[] = {"random", "text",      "mixed",      "runs",  "periodic",
                                      "zeros",  "geometric", "far copies", "halves"};
  return names[static_cast<int>(shape)];
}

std::vector<std::uint8_t> Shaped(TShape shape, std::size_t length, std::uint32_t seed,
                                 std::size_t parameter) {
  // parameter is the number of byte values for Random, the period for Periodic and a percentage
  // for Geometric; 0 picks the default.
  std::mt19937 random(seed);
  std::vector<std::uint8_t> data(length);
  auto byte = [&] { return static_cast<std::uint8_t>(random()); };
  static const char* const words[] = {"int ",   "return ",  "static ", "const ", "void ", "(x)",
                                      "{\n",    "}\n",      "if (",    "else ",  "0x1F",  "struct ",
                                      "char *", "#define ", "size_t ", ";\n"};
  const std::size_t period = parameter != 0 ? parameter : ZlibMaxDistance;
  std::size_t i = 0;
  switch (shape) {
    case TShape::Random: {
      const unsigned values = parameter != 0 ? static_cast<unsigned>(parameter) : 256;
      for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random() % values);
      break;
    }
    case TShape::Text:
      while (i < length) {
        for (const char c : std::string(words[random() % 16])) {
          if (i < length) data[i++] = static_cast<std::uint8_t>(c);
        }
        if (random() % 5 == 0 && i < length)
          data[i++] = static_cast<std::uint8_t>('a' + random() % 26);
      }
      break;
    case TShape::Mixed:
      while (i < length) {
        const std::size_t n = 1 + random() % 3000;
        const unsigned kind = random() % 3;
        for (std::size_t k = 0; k < n && i < length; ++k, ++i) {
          if (kind == 0) {
            data[i] = byte();
          } else if (kind == 1 || i < 40000) {
            data[i] = static_cast<std::uint8_t>("abcab"[random() % 5]);
          } else {
            // Copies from 32000 or 32600 back, chosen anew for each byte. The 40000 limit above
            // keeps i - 32600 inside the data.
            data[i] = data[i - 32000 - (random() % 3 == 0 ? 600 : 0)];
          }
        }
      }
      break;
    case TShape::Runs:
      while (i < length) {
        const auto b = static_cast<std::uint8_t>(random() % 4);
        for (std::size_t n = 1 + random() % 600; n > 0 && i < length; --n) data[i++] = b;
      }
      break;
    case TShape::Periodic:
      for (; i < length; ++i) {
        data[i] = i < period ? byte() : data[i - period];
        // Later periods copy from this one, so a replaced byte carries on instead of being a
        // single error.
        if (random() % 997 == 0) data[i] = byte();
      }
      break;
    case TShape::Zeros:
      break;
    case TShape::Geometric: {
      std::uniform_real_distribution<double> u(0.0, 1.0);
      const double ratio = parameter != 0 ? static_cast<double>(parameter) / 100 : 0.5;
      for (std::uint8_t& b : data) {
        int k = 0;
        while (k < 255 && u(random) > ratio) ++k;
        // 37 is odd, so the 256 values of k still give 256 different bytes: k = 7 gives 259,
        // stored as 3.
        b = static_cast<std::uint8_t>(k * 37);
      }
      break;
    }
    case TShape::FarCopies:
      // The copies need earlier data to reach back to.
      for (; i < length && i < 4096; ++i) data[i] = byte();
      while (i < length) {
        const std::size_t back = 1 + random() % std::min<std::size_t>(i, DeflateWindowSize);
        for (std::size_t n = 3 + random() % 40; n > 0 && i < length; --n, ++i) {
          // Going byte by byte lets a copy overlap its own output: a back of 1 makes a run of one
          // value.
          data[i] = data[i - back];
        }
        for (unsigned n = random() % 4; n > 0 && i < length; --n) data[i++] = byte();
      }
      break;
    case TShape::Halves:
      for (; i < length; ++i) {
        data[i] = (i / 5000) % 2 ? byte() : static_cast<std::uint8_t>(i / 97);
      }
      break;
  }
  return data;
}

namespace {

// zlib's hash of the three bytes at p (15 bits, 5 per byte).
unsigned Hash3(const std::vector<std::uint8_t>& s, std::size_t p) {
  // The mask keeps five bits of the first byte, so different triples can collide: first bytes 1
  // and 33 both contribute 1024.
  return ((unsigned{s[p]} << 10) ^ (unsigned{s[p + 1]} << 5) ^ s[p + 2]) & 0x7FFF;
}

}  // namespace

std::vector<std::uint8_t> SlideScanlines(std::size_t width, std::size_t height,
                                         const std::vector<int>& slides, std::uint32_t seed) {
  const std::size_t rowBytes = width + 1;
  // The match comes from whole rows back, within the window's reach.
  const std::size_t rowsBack = rowBytes <= 325 ? 100 : 1;
  const std::size_t back = rowsBack * rowBytes;
  std::mt19937 random(seed);
  std::vector<std::uint8_t> s(rowBytes * height);
  for (std::uint8_t& b : s) b = static_cast<std::uint8_t>(random());
  auto isFilter = [&](std::size_t i) { return i % rowBytes == 0; };
  auto topOf = [](int k) {
    return DeflateWindowSize * static_cast<std::size_t>(k) + ZlibMaxDistance;
  };
  // Where a copied byte comes from, or the byte itself.
  auto sourceOf = [&](std::size_t i) {
    // The 200 bytes before t repeat whole rows; the 20 from t on repeat data at the greatest
    // distance.
    for (const int k : slides) {
      const std::size_t t = topOf(k);
      if (i >= t - 200 && i < t) return i - back;
      if (i >= t && i < t + 20) return i - ZlibMaxDistance;
    }
    return i;
  };
  auto apply = [&] {
    for (std::size_t i = 0; i < s.size(); i += rowBytes) s[i] = 0;
    for (const int k : slides) {
      // The data must hold at least topOf(k) + 20 bytes for every k.
      for (std::size_t i = topOf(k) - 200; i < topOf(k) + 20; ++i) {
        const std::size_t from = sourceOf(i);
        // ZlibMaxDistance need not be a multiple of rowBytes, so a filter byte may be copied from
        // a pixel byte, which must then be 0 too.
        if (isFilter(i)) s[from] = 0;
        s[i] = s[from];
      }
    }
  };
  for (const int k : slides) {
    // On a filter byte s[t] and s[t - back] would both be 0, and the match would run on.
    EXPECT_NE(topOf(k) % rowBytes, 0u) << "no match can end on a filter byte";
  }
  for (int round = 0; round < 10000; ++round) {
    apply();
    bool changed = false;
    for (const int k : slides) {
      const std::size_t t = topOf(k);
      // The match from rows up must end at t.
      if (s[t] == s[t - back]) {
        // The source is changed and not s[t], which the next apply overwrites.
        s[sourceOf(t)] = static_cast<std::uint8_t>(random());
        changed = true;
      }
      // No position between the candidate and t may share t's hash.
      const unsigned h = Hash3(s, t);
      for (std::size_t p = t - ZlibMaxDistance + 1; p < t; ++p) {
        if (Hash3(s, p) != h) continue;
        for (std::size_t q = p; q < p + 3; ++q) {
          const std::size_t from = sourceOf(q);
          const bool ownHash =
              from == sourceOf(t) || from == sourceOf(t + 1) || from == sourceOf(t + 2);
          // Changing a byte that feeds t's own hash would move h itself.
          if (isFilter(q) || isFilter(from) || ownHash) continue;
          s[from] = static_cast<std::uint8_t>(random());
          changed = true;
          break;
        }
      }
    }
    // A round without changes means apply was the last to write, so the copies still hold.
    if (!changed) return s;
  }
  ADD_FAILURE() << "no crafted scanlines for width " << width;
  return s;
}

}  // namespace testkit
