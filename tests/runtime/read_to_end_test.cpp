/*
 * Checks reading a source to its end into a memory stream under a size limit. Memory sources cover
 * the sizes around the limit and appending to existing data, while a pipe fed by a second thread
 * covers a source that arrives in small parts. An overlong source is recognised by storing one
 * byte more than the limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "runtime/Streams.h"
#include "support/Support.h"

using namespace zoimage;

namespace {

constexpr std::int64_t MiB = 1 << 20;

std::string Pattern(std::int64_t n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  // The i / 251 term shifts the values as i grows, so the text does not simply repeat every 256
  // bytes.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

std::string Held(TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<std::size_t>(s.Size()));
}

TEST(ReadToEnd, HoldsEverythingUpToTheLimitAndOneByteMoreBeyondIt) {
  const std::int64_t limit = 3 * MiB + 5;
  const struct {
    std::int64_t SourceSize;
    bool Fits;
  } cases[] = {{0, true},     {1, true},          {MiB, true},        {MiB + 1, true},
               {limit, true}, {limit + 1, false}, {limit + 2, false}, {10 * MiB, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SourceSize);
    const std::string bytes = Pattern(c.SourceSize);
    TMemoryStream source;
    source.WriteExactly64(bytes.data(), c.SourceSize);
    source.SetPosition(0);
    TMemoryStream dest;
    EXPECT_EQ(ReadToEnd(source, dest, limit), c.Fits);
    // With a limit of 3 MiB + 5, a 10 MiB source leaves 3 MiB + 6 bytes behind.
    const std::int64_t kept = c.Fits ? c.SourceSize : limit + 1;
    EXPECT_EQ(dest.Size(), kept);
    EXPECT_EQ(dest.Position(), kept);
    EXPECT_TRUE(Held(dest) == bytes.substr(0, static_cast<std::size_t>(kept)));
    // Beyond the limit, nothing further is read or stored.
    EXPECT_EQ(source.Position(), kept);
    EXPECT_LE(dest.Capacity(), limit + 1);
  }
}

TEST(ReadToEnd, AppendsToWhatTheStreamHolds) {
  TMemoryStream source;
  source.WriteExactly("cdef", 4);
  source.SetPosition(0);
  TMemoryStream dest;
  dest.WriteExactly("ab", 2);
  // Position 0 shows that the new bytes go after the held ones instead of over them.
  dest.SetPosition(0);
  EXPECT_TRUE(ReadToEnd(source, dest, 6));
  EXPECT_EQ(Held(dest), "abcdef");
  source.SetPosition(0);
  // The limit counts what is already held: at 6 of 6, the single byte 'c' is enough to report
  // false.
  EXPECT_FALSE(ReadToEnd(source, dest, 6));
  EXPECT_EQ(Held(dest), "abcdefc");
}

// A pipe hands out what its writer wrote so far; only its end stops the read.
TEST(ReadToEnd, PipeIsReadToItsEndThroughManySmallWrites) {
  TFileHandle readEnd, writeEnd;
  ASSERT_TRUE(MakePipe(readEnd, writeEnd));
  const std::string bytes = Pattern(3 * MiB + 17);
  // A pipe holds a limited amount, so writing all of this on the reading thread would block before
  // any read began.
  std::thread writer([&] {
    THandleStream out(writeEnd);
    for (std::size_t at = 0; at < bytes.size(); at += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, bytes.size() - at);
      out.WriteExactly(bytes.data() + at, static_cast<std::int32_t>(n));
    }
    // Closing here gives the reader its end; without it ReadToEnd would keep waiting and the join
    // would not be reached.
    FileClose(writeEnd);
  });
  THandleStream in(readEnd);
  TMemoryStream dest;
  const bool fits = ReadToEnd(in, dest, 8 * MiB);
  writer.join();
  FileClose(readEnd);
  EXPECT_TRUE(fits);
  EXPECT_TRUE(Held(dest) == bytes);
}

}  // namespace
