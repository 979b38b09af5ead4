#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/ReadAheadStream.h"
#include "runtime/Streams.h"
#include "support/Support.h"

using namespace zoimage;

namespace {

// The same reads and seeks on a file through the read-ahead and on a memory
// stream of the same bytes give the same results, small pieces and pieces
// of several blocks, inside the block read and beyond it, past the end too;
// the file is left where the reads ended.
TEST(ReadAheadStream, ReadsAndSeeksAsTheFileItselfWould) {
  constexpr std::int32_t Block = TReadAheadStream::BlockSize;
  std::mt19937 random(7);
  std::string bytes(5 * Block + 123, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("f"), bytes));
  TFileStream file(dir.File("f"), fmOpenRead);
  TMemoryStream same;
  same.WriteExactly(bytes.data(), static_cast<std::int32_t>(bytes.size()));

  const auto size = static_cast<std::int64_t>(bytes.size());
  for (const std::int64_t start : {std::int64_t{0}, std::int64_t{1000}}) {
    SCOPED_TRACE(start);
    file.SetPosition(start);
    same.SetPosition(start);
    {
      TReadAheadStream ahead(file);
      EXPECT_EQ(ahead.Size(), size);
      std::vector<std::uint8_t> got(3 * Block), want(3 * Block);
      for (int step = 0; step < 2000; ++step) {
        const unsigned what = random() % 8;
        if (what < 5) {
          // Mostly a few bytes, now and then more than a block.
          const std::int32_t n = what == 0 ? static_cast<std::int32_t>(random() % (3 * Block))
                                           : static_cast<std::int32_t>(random() % 40);
          const std::int32_t a = ahead.Read(got.data(), n);
          const std::int32_t b = same.Read(want.data(), n);
          ASSERT_EQ(a, b) << "step " << step;
          ASSERT_TRUE(std::equal(got.begin(), got.begin() + a, want.begin())) << "step " << step;
        } else {
          const int origin = static_cast<int>(what - 5);
          const std::int64_t base = origin == soFromBeginning ? 0
                                    : origin == soFromCurrent ? same.Position()
                                                              : size;
          // Anywhere from the start to a little past the end.
          const std::int64_t target = static_cast<std::int64_t>(random() % (size + 100));
          ASSERT_EQ(ahead.Seek(target - base, origin), same.Seek(target - base, origin))
              << "step " << step;
        }
        ASSERT_EQ(ahead.Position(), same.Position()) << "step " << step;
      }
    }
    EXPECT_EQ(file.Position(), same.Position());
  }
}

}  // namespace
