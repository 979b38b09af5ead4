/*
 * Exercises file and handle streams on real files, pipes, a FIFO, sockets and devices, checking
 * counts, positions, exception types and messages. The fixture gives each test its own directory
 * with a twenty-byte file. Tests that write to it close the stream before reading the file back by
 * path, because an open writer keeps other streams out. The sharing tests build on the same
 * fixture and try one file under several spellings. Tests over bare handles close those handles
 * themselves.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/Exceptions.h"
#include "runtime/Streams.h"
#include "support/Report.h"
#include "support/Support.h"

using namespace zoimage;

namespace {

using namespace std::string_literals;

class FileStream : public ::testing::Test {
 protected:
  // Runs before each test, so a test may empty or overwrite the file without affecting the next. A
  // fatal failure here makes gtest skip the test body.
  void SetUp() override {
    Path = Dir.File("x");
    ASSERT_TRUE(WriteFile(Path, Original));
  }
  TempDir Dir;
  std::string Path;
  // The byte at offset n below 10 is the digit n, so a byte read back tells which position it came
  // from.
  const std::string Original = "0123456789abcdefghij";
};

TEST_F(FileStream, SizeLeavesThePositionWhereItWas) {
  TFileStream s(Path, fmOpenRead);
  // Seven lies away from both ends, so a Size() that left the position at 0 or 20 would show.
  // Reading '7' then checks where the next read really happens, not just the position reported.
  EXPECT_EQ(s.Seek(7, soFromBeginning), 7);
  EXPECT_EQ(s.Size(), 20);
  EXPECT_EQ(s.Position(), 7);
  EXPECT_EQ(s.ReadByte(), '7');
}

TEST_F(FileStream, ShortReadIsAResultAndReadByteAtTheEndFails) {
  TFileStream s(Path, fmOpenRead);
  // Two of the 20 bytes remain from here, so a request for 8 gives 2 and the next gives 0, neither
  // of them raising.
  s.SetPosition(18);
  char buffer[8];
  EXPECT_EQ(s.Read(buffer, 8), 2);
  EXPECT_EQ(s.Read(buffer, 8), 0);
  try {
    s.ReadByte();
    // Without this line, a ReadByte that returned normally would let the test pass.
    ADD_FAILURE() << "no failure";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
  // Five bytes remain from 15, one fewer than ReadExactly is asked for.
  s.SetPosition(15);
  EXPECT_THROW(s.ReadExactly(buffer, 6), EReadError);
}

TEST_F(FileStream, WriteByteWritesTheLowEightBits) {
  {
    // The inner block closes the stream before the file is read back.
    TFileStream s(Path, fmCreate);
    // 0x1FF keeps 0xFF, 0x141 keeps 0x41, which is 'A', and -2 keeps 0xFE.
    s.WriteByte(0x1FF);
    s.WriteByte(0x141);
    s.WriteByte(-2);
  }
  // The literal is split because a hex escape swallows every hex digit after it, and 'A' is one.
  EXPECT_EQ(ReadFile(Path),
            "\xFF"
            "A"
            "\xFE"s);
}

TEST_F(FileStream, SeekAndSetSizeFollowTheFile) {
  // Held by pointer so that the stream can be closed in the middle of the test.
  auto s = std::make_unique<TFileStream>(Path, fmCreate);
  s->WriteExactly(Original.data(), 20);
  // The rows depend on their order: 3 from the current position gives 8 because the row before
  // left it at 5. With 20 bytes, -4 from the end is 16, and 30 is accepted though it lies past the
  // end. The last row uses an origin that does not exist.
  const struct {
    std::int64_t Offset;
    int Origin;
    std::int64_t Result;
  } seeks[] = {{5, soFromBeginning, 5},   {3, soFromCurrent, 8},     {-4, soFromEnd, 16},
               {30, soFromBeginning, 30}, {-1, soFromBeginning, -1}, {0, 9, -1}};
  for (const auto& c : seeks) {
    EXPECT_EQ(s->Seek(c.Offset, c.Origin), c.Result) << c.Offset << " from " << c.Origin;
  }
  // The position goes to the new end each time, when growing too: 3 after the cut, 6 after the
  // growth.
  s->SetSize(3);
  EXPECT_EQ(s->Position(), 3);
  EXPECT_EQ(s->Size(), 3);
  s->SetSize(6);
  EXPECT_EQ(s->Position(), 6);
  s.reset();  // the file is not shared while the stream holds it
  // The bytes gained by growing read as zeros. The s suffix keeps them in the expected string,
  // which would otherwise stop at the first one.
  EXPECT_EQ(ReadFile(Path), "012\0\0\0"s);
}

TEST_F(FileStream, ReadOnlyStreamTakesNoWrite) {
  {
    TFileStream s(Path, fmOpenRead);
    // Write reports the refusal as a count of 0; WriteByte has no count to return and raises
    // instead.
    EXPECT_EQ(s.Write("z", 1), 0);
    EXPECT_THROW(s.WriteByte('z'), EWriteError);
  }
  EXPECT_EQ(ReadFile(Path), Original);
}

TEST(HandleStream, PipeReadsToTheEndAndHasNoSize) {
  TFileHandle readEnd, writeEnd;
  ASSERT_TRUE(MakePipe(readEnd, writeEnd));
  THandleStream reader(readEnd), writer(writeEnd);
  EXPECT_EQ(writer.Write("abc", 3), 3);
  EXPECT_EQ(writer.Write("de", 2), 2);
  // Has to come before the read: while a write end is open, a pipe that has run empty makes its
  // reader wait, and the request for 16 bytes would not finish.
  FileClose(writeEnd);
  // A pipe has no length to ask for, and -1 keeps that apart from a size of 0.
  EXPECT_EQ(reader.Size(), -1);
  char buffer[16];
  EXPECT_EQ(reader.Read(buffer, 16), 5);  // both writes, then the end
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  FileClose(readEnd);
}

TEST(HandleStream, FullDeviceTakesNothing) {
  TRefusingOutput refusing;
  std::string why;
  if (!refusing.Available(&why)) GTEST_SKIP() << why;
  // Declared outside the macro, whose statement runs in a block of its own, so that the stream
  // lives on for the writes.
  std::unique_ptr<TFileStream> s;
  // Opening must succeed; it is the writes that are refused.
  ASSERT_NO_THROW(s = std::make_unique<TFileStream>(refusing.Path(), fmCreate));
  refusing.WaitUntilRefusing();
  EXPECT_EQ(s->Write("abc", 3), 0);
  try {
    s->WriteByte(1);
    ADD_FAILURE() << "no failure";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error");
  }
}

TEST_F(FileStream, OnlyFilesAndDisksHaveAKnownSize) {
  TFileHandle readEnd, writeEnd;
  ASSERT_TRUE(MakePipe(readEnd, writeEnd));
  const std::string empty = Dir.File("empty");
  ASSERT_TRUE(WriteFile(empty, ""));
  struct TCase {
    std::string Name;
    std::unique_ptr<THandleStream> Stream;
    std::int64_t Known;
  };
  // Filled by push_back because an initializer list copies its elements, and a unique_ptr cannot
  // be copied.
  std::vector<TCase> cases;
  cases.push_back({"file", std::make_unique<TFileStream>(Path, fmOpenRead), 20});
  // A reported size of 0 does not count as known, since some kernel files report 0 and still hold
  // bytes. A truly empty file therefore gives -1 as well.
  cases.push_back({"empty file", std::make_unique<TFileStream>(empty, fmOpenRead), -1});
  cases.push_back({"pipe", std::make_unique<THandleStream>(readEnd), -1});
  cases.push_back({NullDevice(), std::make_unique<TFileStream>(NullDevice(), fmOpenRead), -1});
  if (FileExists("/dev/zero")) {
    cases.push_back({"/dev/zero", std::make_unique<TFileStream>("/dev/zero", fmOpenRead), -1});
  }
  for (auto& c : cases) {
    // Moving first shows that the known size is the whole 20, not the 17 bytes left. It also shows
    // that SetPosition does not raise on a pipe, which cannot seek.
    c.Stream->SetPosition(3);
    EXPECT_EQ(c.Stream->KnownSize(), c.Known) << c.Name;
  }
  // A kernel file that calls itself regular and announces 0 bytes, yet holds some.
  if (FileExists("/proc/self/cmdline")) {
    TFileStream proc("/proc/self/cmdline", fmOpenRead);
    EXPECT_EQ(proc.KnownSize(), -1);
  }
  FileClose(readEnd);
  FileClose(writeEnd);
}

#ifndef _WIN32
// FIFOs and sockets are POSIX objects; on Windows a pipe whose reader left is
// the refusing output of HandleStream.FullDeviceTakesNothing.

// Written into, a FIFO is opened for writing only: once its reader has gone,
// a write fails instead of filling a pipe that we would be reading ourselves.
TEST_F(FileStream, FifoWhoseReaderLeftRefusesWrites) {
  const std::string fifo = Dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return although nobody writes yet; without it the call would wait
  // for a writer that only this thread could provide. The reader also has to exist before the
  // stream opens the FIFO for writing.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  TFileStream out(fifo, fmCreate);
  EXPECT_EQ(out.Write("ab", 2), 2);
  ::close(reader);
  struct sigaction ignore {
  }, previous{};
  // By default SIGPIPE ends the process. Ignored, it leaves the write to fail with an error, which
  // the stream turns into 0 or an exception. The former action is put back for later tests.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  EXPECT_EQ(out.Write("cd", 2), 0);
  EXPECT_THROW(out.WriteByte('e'), EWriteError);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// A socket cannot be opened by name; the name of one of our own socket
// descriptors (/dev/stdout under a socket) stands for that descriptor.
TEST(HandleStream, NameOfOurOwnSocketDescriptorIsThatSocket) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  {
    // Both out and in name the same end, and peer is the other one. Opening in while out is still
    // open is not refused here, unlike with a regular file.
    TFileStream out("/dev/fd/" + std::to_string(ends[0]), fmCreate);
    out.WriteExactly("abc", 3);
    TFileStream in("/dev/fd/" + std::to_string(ends[0]), fmOpenRead);
    THandleStream peer(ends[1]);
    peer.WriteExactly("xy", 2);
    ::shutdown(ends[1], SHUT_WR);
    // After the shutdown, in meets the end behind "xy", so its request for 8 returns 2 instead of
    // waiting.
    char buffer[8];
    EXPECT_EQ(in.Read(buffer, 8), 2);
    EXPECT_EQ(std::string(buffer, 2), "xy");
    // Asks for exactly the three bytes sent: ends[0] can still write, so no end of data would cut
    // a longer request short.
    EXPECT_EQ(peer.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(in.KnownSize(), -1);
  }
  // Closing the streams closed their copies only.
  EXPECT_EQ(::fcntl(ends[0], F_GETFD), 0);
  ::close(ends[0]);
  ::close(ends[1]);
}

#endif

// ---- Opening and creating

TEST_F(FileStream, CreatingAnExistingFileEmptiesIt) {
  {
    TFileStream s(Path, fmCreate);
    // The file is empty as soon as it is opened, before anything is written or closed.
    EXPECT_EQ(s.Size(), 0);
  }
  EXPECT_EQ(ReadFile(Path), "");
  // A file that did not exist appears even when nothing is written to it.
  const std::string fresh = Dir.File("new");
  { TFileStream s(fresh, fmCreate); }
  EXPECT_TRUE(Exists(fresh));
  EXPECT_EQ(ReadFile(fresh), "");
}

TEST_F(FileStream, NamesThatCannotBeOpenedOrCreatedFailWithThePathAsGiven) {
  const std::string missing = Dir.File("missing");
  const std::string inMissingDir = Dir.File("nodir/x");
  const struct {
    std::string Name;
    std::uint16_t Mode;
  } cases[] = {
      {"", fmOpenRead},
      {"", fmCreate},
      {Dir.Path(), fmOpenRead},
      {Dir.Path(), fmCreate},
      {Dir.Path() + "/", fmOpenRead},
      {missing, fmOpenRead},
      {inMissingDir, fmCreate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.Name + "\" mode " + std::to_string(c.Mode));
    try {
      TFileStream s(c.Name, c.Mode);
      ADD_FAILURE() << "opened";
    } catch (const EFOpenError& e) {
      // The requested mode alone decides the exception type, and the message repeats the name
      // unchanged, down to the trailing slash of the folder row.
      EXPECT_EQ(c.Mode, fmOpenRead);
      EXPECT_EQ(e.Message(), "Unable to open file \"" + c.Name + "\"");
    } catch (const EFCreateError& e) {
      EXPECT_EQ(c.Mode, fmCreate);
      EXPECT_EQ(e.Message(), "Unable to create file \"" + c.Name + "\"");
    }
  }
  // A failed open for reading must not create the file.
  EXPECT_FALSE(Exists(missing));
}

TEST_F(FileStream, FileExistsForAnythingButAFolder) {
  // Where links need a privilege, a dangling one cannot be made.
  const bool dangling = MakeLink(Dir.File("gone"), Dir.File("dangling"));
  // A link whose target is gone counts as absent. If that link could not be made, its row repeats
  // the empty name, which gives false too.
  const struct {
    std::string Path;
    bool Exists;
  } cases[] = {{Path, true},
               {NullDevice(), true},
               {Dir.Path(), false},
               {Dir.Path() + "/", false},
               {Dir.File("gone"), false},
               {dangling ? Dir.File("dangling") : "", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.Path), c.Exists) << '"' << c.Path << '"';
}

// ---- No sharing

class Sharing : public FileStream {
 protected:
  // Every name below is the file at Path.
  std::vector<std::string> Spellings() {
    // The folder must exist for "sub/../x" to resolve on POSIX.
    const std::string sub = Dir.File("sub");
    // EXPECT rather than ASSERT, because the fatal macros return without a value and this function
    // returns one.
    EXPECT_TRUE(std::filesystem::create_directory(sub));
    EXPECT_TRUE(MakeLink(Path, Dir.File("link")));
    std::error_code error;
    std::filesystem::create_hard_link(Path, Dir.File("hard"), error);
    EXPECT_FALSE(error) << error.message();
    // Comparing the text of names would miss these. Resolving dots and links still leaves the hard
    // link with a path of its own, so the match has to rest on the identity of the file.
    std::vector<std::string> names = {Path, Dir.Path() + "/./x", sub + "/../x", Dir.File("link"),
                                      Dir.File("hard")};
#ifdef _WIN32
    names.push_back(Dir.File("X"));  // names differing only in case are one file
#endif
    return names;
  }
};

// Readers share a file on POSIX; Windows keeps the system's refusal.
#ifdef _WIN32
constexpr bool ReadersShare = false;
#else
// A constant instead of a macro test keeps both branches compiled on every platform.
constexpr bool ReadersShare = true;
#endif

TEST_F(Sharing, AnOpenFileRefusesEveryOtherStreamByAnyNameAndStaysUntouched) {
  const std::vector<std::string> names = Spellings();
  for (std::uint16_t heldMode : {fmOpenRead, fmCreate}) {
    for (std::uint16_t otherMode : {fmOpenRead, fmCreate}) {
      // Two readers are allowed here, and ReadersShareAFileByAnyName covers them.
      if (ReadersShare && heldMode == fmOpenRead && otherMode == fmOpenRead) continue;
      for (const std::string& name : names) {
        SCOPED_TRACE(name + ", held in mode " + std::to_string(heldMode) + ", other mode " +
                     std::to_string(otherMode));
        // Needed in every round, because reopening with fmCreate at the end of a round empties the
        // file.
        ASSERT_TRUE(WriteFile(Path, Original));
        std::string expected = Original;
        {
          TFileStream held(Path, heldMode);
          if (heldMode == fmCreate) {
            held.WriteExactly("held", 4);
            // With these four bytes in place, a refused fmCreate that emptied the file before
            // noticing the holder would be caught.
            expected = "held";
          }
          try {
            TFileStream other(name, otherMode);
            ADD_FAILURE() << "opened twice";
          } catch (const EFOpenError& e) {
            EXPECT_EQ(otherMode, fmOpenRead);
            EXPECT_EQ(e.Message(), FormatText(SFOpenError, name.c_str()));
          } catch (const EFCreateError& e) {
            EXPECT_EQ(otherMode, fmCreate);
            EXPECT_EQ(e.Message(), FormatText(SFCreateError, name.c_str()));
          }
        }
        // Untouched, as far as a reader sees once the holder has closed it.
        EXPECT_EQ(ReadFile(Path), expected);
        // Once closed, the file opens again by that name.
        EXPECT_NO_THROW(TFileStream(name, otherMode));
      }
    }
  }
}

TEST_F(Sharing, ReadersShareAFileByAnyName) {
  if (!ReadersShare) GTEST_SKIP() << "Windows keeps the system's share modes";
  const std::vector<std::string> names = Spellings();
  TFileStream held(Path, fmOpenRead);
  // Keeps every reader open, so each name is opened beside all the earlier ones.
  std::vector<std::unique_ptr<TFileStream>> readers;
  for (const std::string& name : names) {
    readers.push_back(std::make_unique<TFileStream>(name, fmOpenRead));
    // Each reader gets the whole content from the start, so the streams do not share a position.
    std::string bytes(Original.size(), '\0');
    readers.back()->ReadExactly(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    EXPECT_EQ(bytes, Original) << name;
  }
  // Still no writer among them, by any name.
  for (const std::string& name : names) EXPECT_THROW(TFileStream(name, fmCreate), EFCreateError);
  EXPECT_EQ(ReadFile(Path), Original);
}

TEST_F(Sharing, RelativeSpellingIsTheSameFile) {
  const std::string previous = CurrentDirectory();
  ASSERT_FALSE(previous.empty());
  // The working directory belongs to the whole process, so it is put back before the test ends and
  // its folder goes away.
  ASSERT_TRUE(ChangeDirectory(Dir.Path()));
  {
    TFileStream held("x", fmOpenRead);
    EXPECT_THROW(TFileStream("./x", fmCreate), EFCreateError);
  }
  EXPECT_TRUE(ChangeDirectory(previous));
  EXPECT_EQ(ReadFile(Path), Original);
}

TEST_F(Sharing, AnotherProcessIsRefusedToo) {
  {
    TFileStream held(Path, fmOpenRead);
    // A separate process makes the attempt, so a list of open files kept in this process's memory
    // would not be enough to refuse it. A holder that only reads already blocks the create.
    ExpectReport(RunTool(ZO_RAISE_PROBE, {"create", Path}),
                 FormatText("EFCreateError : Unable to create file \"%s\"", Path.c_str()));
  }
  EXPECT_EQ(ReadFile(Path), Original);
}

// Two creators, or a creator and a reader, coexist on the null device, though the same pairs are
// refused for a regular file.
TEST(SharingDevices, DevicesOpenForEveryStream) {
  TFileStream a(NullDevice(), fmCreate);
  EXPECT_NO_THROW(TFileStream(NullDevice(), fmCreate));
  EXPECT_NO_THROW(TFileStream(NullDevice(), fmOpenRead));
}

}  // namespace
