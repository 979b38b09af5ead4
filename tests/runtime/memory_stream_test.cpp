/*
 * Pins down how TMemoryStream treats its bytes, size and position, in ordinary use and at the
 * edges. One table applies a single operation at a time to a fresh stream holding "abcdef" and
 * checks everything it leaves behind. The other tests follow the capacity under many small writes,
 * the room set aside in advance, requests too large to meet, and transfers that must be complete.
 * Contents and ReadInto turn raw memory into strings of explicit length, so zero bytes are
 * compared too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "runtime/Exceptions.h"
#include "runtime/Streams.h"
#include "support/Sanitizers.h"

using namespace zoimage;

#if ZO_TEST_SANITIZED
// Let a refused block come back as null, as it does without the sanitizers.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// Each sanitizer runtime looks for a hook under its own name, so the same option is given once for
// each.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using namespace std::string_literals;

std::string Contents(const TMemoryStream& s, std::int64_t size) {
  // At size 0 the stream's pointer is not used at all, so it need not point to a block.
  return size == 0 ? std::string() : std::string(reinterpret_cast<char*>(s.Memory()), size);
}

std::int64_t ReadInto(TMemoryStream& s, std::string& out, std::int32_t count) {
  // The count is passed on unchecked, negative ones included, so a case may ask for at most these
  // 64 bytes.
  char buffer[64] = {};
  const std::int32_t n = s.Read(buffer, count);
  // A negative result must not reach assign, where it would convert to a huge length.
  out.assign(buffer, n > 0 ? n : 0);
  return n;
}

// One row of the table. Result is whatever Operation returns: the bytes moved for reads and
// writes, the new position for seeks, the new size for setSize.
struct TMemoryCase {
  const char* Name;
  std::int64_t Start;  // position before the operation, over "abcdef"
  std::function<std::int64_t(TMemoryStream&, std::string&)> Operation;
  std::int64_t Result;
  std::int64_t Position;
  std::string Contents;
  std::string Delivered;  // what a Read handed out
};

TEST(MemoryStream, OperationsGiveTheirResultPositionAndContents) {
  const std::string initial = "abcdef";
  auto read = [](std::int32_t count) {
    return [count](TMemoryStream& s, std::string& out) { return ReadInto(s, out, count); };
  };
  // The returned function runs after this call has ended, so it keeps its own copy of the bytes.
  // The count is separate from their length to allow 0 and -1.
  auto write = [](std::string bytes, std::int32_t count) {
    return [bytes, count](TMemoryStream& s, std::string&) -> std::int64_t {
      return s.Write(bytes.data(), count);
    };
  };
  auto seek = [](std::int64_t offset, int origin) {
    return [offset, origin](TMemoryStream& s, std::string&) { return s.Seek(offset, origin); };
  };
  auto setSize = [](std::int64_t n) {
    return [n](TMemoryStream& s, std::string&) {
      s.SetSize(n);
      return s.Size();
    };
  };
  // Positions outside the contents are legal: writing 2 bytes at 8 over 6 bytes gives size 10,
  // with 6 and 7 zeroed. A seek to -10 succeeds and returns -10, while an unknown origin or an
  // overflow returns -1 and leaves the position at 3. Expected strings with zeros need the s
  // suffix, or they would end at the first one.
  const TMemoryCase cases[] = {
      {"read inside", 0, read(4), 4, 4, initial, "abcd"},
      {"read past the end delivers the rest", 4, read(10), 2, 6, initial, "ef"},
      {"read at the size", 6, read(3), 0, 6, initial, ""},
      {"read beyond the size", 9, read(3), 0, 9, initial, ""},
      {"read at a negative position", -1, read(3), 0, -1, initial, ""},
      {"read of count 0", 2, read(0), 0, 2, initial, ""},
      {"read of a negative count", 2, read(-5), 0, 2, initial, ""},
      {"write inside", 2, write("XY", 2), 2, 4, "abXYef", ""},
      {"write across the end grows", 5, write("XY", 2), 2, 7, "abcdeXY", ""},
      {"write beyond the end fills the gap with zeros", 8, write("XY", 2), 2, 10, "abcdef\0\0XY"s,
       ""},
      {"write of count 0 takes nothing", 8, write("XY", 0), 0, 8, initial, ""},
      {"write of a negative count takes nothing", 1, write("XY", -1), 0, 1, initial, ""},
      {"write at a negative position takes nothing", -1, write("XY", 2), 0, -1, initial, ""},
      {"seek from the start", 3, seek(2, soFromBeginning), 2, 2, initial, ""},
      {"seek from the position", 3, seek(-1, soFromCurrent), 2, 2, initial, ""},
      {"seek from the end", 3, seek(-2, soFromEnd), 4, 4, initial, ""},
      {"seek beyond the end", 3, seek(4, soFromEnd), 10, 10, initial, ""},
      {"seek before the start", 3, seek(-10, soFromBeginning), -10, -10, initial, ""},
      {"seek with an unknown origin", 3, seek(0, 3), -1, 3, initial, ""},
      {"seek that overflows", 3, seek(INT64_MAX, soFromCurrent), -1, 3, initial, ""},
      {"shrink moves a position beyond the end", 5, setSize(3), 3, 3, "abc", ""},
      {"shrink keeps a position inside", 1, setSize(3), 3, 1, "abc", ""},
      {"grow fills with zeros", 1, setSize(9), 9, 1, "abcdef\0\0\0"s, ""},
      {"negative size empties", 4, setSize(-2), 0, 0, "", ""},
      {"shrink then grow does not bring old bytes back", 0,
       [](TMemoryStream& s, std::string&) {
         // Bytes 3 to 5 held "def" before the shrink and must read as zeros after the growth.
         s.SetSize(3);
         s.SetSize(6);
         return s.Size();
       },
       6, 0, "abc\0\0\0"s, ""},
  };
  for (const TMemoryCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream s;
    ASSERT_EQ(s.Write(initial.data(), 6), 6);
    s.SetPosition(c.Start);
    std::string delivered;
    EXPECT_EQ(c.Operation(s, delivered), c.Result);
    EXPECT_EQ(s.Position(), c.Position);
    ASSERT_EQ(s.Size(), static_cast<std::int64_t>(c.Contents.size()));
    EXPECT_EQ(Contents(s, s.Size()), c.Contents);
    EXPECT_EQ(delivered, c.Delivered);
  }
}

TEST(MemoryStream, GrowsGeometricallyUnderManySmallWrites) {
  TMemoryStream s;
  std::set<std::int64_t> capacities;
  // Growth by a fixed 4096 bytes would pass through 256 capacities on the way to 1 MiB; doubling
  // needs about 20, well below the limit of 64.
  constexpr int total = 1 << 20;
  for (int i = 0; i < total; ++i) {
    s.WriteByte(i * 7);
    capacities.insert(s.Capacity());
  }
  ASSERT_EQ(s.Size(), total);
  EXPECT_GE(s.Capacity(), total);
  EXPECT_LT(capacities.size(), 64u);
  // WriteByte keeps the low 8 bits, so index 4093 holds 28651 mod 256 = 235. The odd step samples
  // varying offsets within power-of-two blocks.
  for (int i = 0; i < total; i += 4093) ASSERT_EQ(s.Memory()[i], static_cast<std::uint8_t>(i * 7));
}

TEST(MemoryStream, ReserveMakesRoomWithoutChangingSizeOrPosition) {
  TMemoryStream s;
  s.WriteByte(1);
  s.Reserve(100000);
  EXPECT_GE(s.Capacity(), 100000);
  EXPECT_EQ(s.Size(), 1);
  EXPECT_EQ(s.Position(), 1);
  const std::uint8_t* block = s.Memory();
  // One byte is already there, so these 99999 writes fill the 100000 reserved exactly.
  for (int i = 1; i < 100000; ++i) s.WriteByte(i);
  EXPECT_EQ(s.Memory(), block);  // no move while within the reserve
  s.Reserve(10);
  EXPECT_GE(s.Capacity(), 100000);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  // With nothing to deliver, the null buffer is never written to.
  EXPECT_EQ(s.Read(nullptr, 1), 0);
}

TEST(MemoryStream, BlocksThatCannotBeMadeRaiseOutOfMemory) {
  const struct {
    const char* Name;
    std::function<void(TMemoryStream&)> Operation;
  } cases[] = {
      {"reserve", [](TMemoryStream& s) { s.Reserve(INT64_MAX); }},
      {"set size", [](TMemoryStream& s) { s.SetSize(INT64_MAX); }},
      {"write whose end overflows",
       [](TMemoryStream& s) {
         // Four bytes from here would end past INT64_MAX, so the end position cannot be
         // represented.
         s.SetPosition(INT64_MAX - 1);
         s.Write("abcd", 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream s;
    s.Write("xy", 2);
    try {
      c.Operation(s);
      ADD_FAILURE() << "no failure";
    } catch (const EOutOfMemory& e) {
      EXPECT_EQ(e.Message(), "Out of memory");
    }
    // A failed request leaves the old size and bytes in place.
    EXPECT_EQ(s.Size(), 2);
    EXPECT_EQ(Contents(s, 2), "xy");
  }
}

TEST(MemoryStream, ExactTransfersRaiseOnlyWhenShort) {
  TMemoryStream s;
  s.WriteByte(0x1FF);
  s.WriteByte(-1);
  s.WriteExactly("ab", 2);
  // Both WriteByte calls store 0xFF. The literal is split because "a" and "b" are hex digits and
  // would otherwise extend the escape.
  EXPECT_EQ(Contents(s, s.Size()),
            "\xFF\xFF"s
            "ab");
  s.SetPosition(0);
  char buffer[4];
  s.ReadExactly(buffer, 4);
  // Asking for nothing at the end succeeds, whereas one byte more raises.
  s.ReadExactly(buffer, 0);
  EXPECT_THROW(s.ReadByte(), EReadError);
  s.SetPosition(2);
  EXPECT_THROW(s.ReadExactly(buffer, 3), EReadError);
}

}  // namespace
