// Byte streams over files and memory. Counts of one call are signed 32-bit;
// positions, sizes and offsets signed 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/Files.h"

namespace zoimage {

enum : int { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;

  // Delivers up to count bytes; fewer at the end of the data.
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  // Stores up to count bytes; the result is the number taken.
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  // Result: the new position, or -1 when the stream cannot seek.
  virtual std::int64_t Seek(std::int64_t offset, int origin) = 0;
  virtual void SetSize(std::int64_t newSize) = 0;
  // Remembers the position, seeks to the end and back; -1 when unknown.
  virtual std::int64_t Size();

  std::int64_t Position() { return Seek(0, soFromCurrent); }
  void SetPosition(std::int64_t p) { Seek(p, soFromBeginning); }

  // Short transfers raise EReadError / EWriteError.
  void ReadExactly(void* buffer, std::int32_t count);
  void WriteExactly(const void* buffer, std::int32_t count);
  // The same for 64-bit counts, in pieces of 32-bit counted calls.
  void ReadExactly64(void* buffer, std::int64_t count);
  void WriteExactly64(const void* buffer, std::int64_t count);
  std::uint8_t ReadByte();
  void WriteByte(std::int32_t value);
};

// A stream over one operating-system file handle. Nothing is buffered.
class THandleStream : public TStream {
 public:
  explicit THandleStream(TFileHandle handle) : FHandle(handle) {}
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  void SetSize(std::int64_t newSize) override;
  TFileHandle Handle() const { return FHandle; }
  // Size when the handle's kind has one (see FileHasSize); otherwise -1,
  // and the data is known only once read to its end.
  std::int64_t KnownSize();

 protected:
  TFileHandle FHandle;
};

enum : std::uint16_t { fmOpenRead = 0, fmCreate = 0xFFFF };

// A named file, opened without sharing: while it is open through one
// TFileStream, no other TFileStream of the same file (by any path) opens;
// on POSIX, streams that only read (fmOpenRead) share the file among them.
class TFileStream : public THandleStream {
 public:
  // fmOpenRead: an existing file, read only; fmCreate: a new or emptied file,
  // read and write (a pipe or a device: write only). Failure: EFOpenError /
  // EFCreateError with the path.
  TFileStream(const std::string& path, std::uint16_t mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
};

// True when path names something that exists and is not a folder.
bool FileExists(const std::string& path);

// Bytes in one block of memory with a size and a position.
class TCustomMemoryStream : public TStream {
 public:
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  std::int64_t Size() override { return FSize; }
  std::uint8_t* Memory() const { return FMemory; }

 protected:
  std::uint8_t* FMemory = nullptr;
  std::int64_t FSize = 0;
  std::int64_t FPosition = 0;
};

// The caller's bytes, read where they lie: writes move nothing and a new
// size is refused with EWriteError.
class TBorrowedMemoryStream : public TCustomMemoryStream {
 public:
  TBorrowedMemoryStream(const void* bytes, std::size_t size);
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  void SetSize(std::int64_t newSize) override;
};

// Appends to (and seeks within) a vector, which ends up holding exactly the
// bytes written; a vector that cannot grow raises EOutOfMemory.
class TByteVectorStream final : public TStream {
 public:
  explicit TByteVectorStream(std::vector<std::uint8_t>& bytes) : FBytes(bytes) {}
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  void SetSize(std::int64_t newSize) override;
  // Room for n bytes in one allocation where the size is known beforehand.
  void Reserve(std::int64_t n);

 private:
  std::vector<std::uint8_t>& FBytes;
  std::int64_t FPosition = 0;
};

// A growable memory stream; a block that cannot be enlarged raises EOutOfMemory.
class TMemoryStream : public TCustomMemoryStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  std::int32_t Write(const void* buffer, std::int32_t count) override;
  void SetSize(std::int64_t newSize) override;
  std::int64_t Capacity() const { return FCapacity; }
  // Makes room for at least n bytes without changing the size.
  void Reserve(std::int64_t n);
  void Clear();

 private:
  std::int64_t FCapacity = 0;
};

// Reads source from its position to its end into dest, appending, in large
// blocks, with storage grown geometrically but never beyond limit + 1 bytes.
// False when source holds more than limit bytes: dest then holds limit + 1
// of them and source is read no further.
bool ReadToEnd(TStream& source, TMemoryStream& dest, std::int64_t limit);

}  // namespace zoimage
