#include "runtime/Streams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/Exceptions.h"
#include "runtime/Memory.h"
#include "runtime/Pieces.h"

// ---- TStream

std::int64_t TStream::Size() {
  const std::int64_t position = Seek(0, soFromCurrent);
  if (position < 0) return -1;
  const std::int64_t end = Seek(0, soFromEnd);
  Seek(position, soFromBeginning);
  return end < 0 ? -1 : end;
}

void TStream::ReadExactly(void* buffer, std::int32_t count) {
  if (count <= 0) return;
  if (Read(buffer, count) != count) throw EReadError(SReadError);
}

void TStream::WriteExactly(const void* buffer, std::int32_t count) {
  if (count <= 0) return;
  if (Write(buffer, count) != count) throw EWriteError(SWriteError);
}

void TStream::ReadExactly64(void* buffer, std::int64_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  ForEachPiece(count, [&](std::int64_t at, std::int32_t n) { ReadExactly(p + at, n); });
}

void TStream::WriteExactly64(const void* buffer, std::int64_t count) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  ForEachPiece(count, [&](std::int64_t at, std::int32_t n) { WriteExactly(p + at, n); });
}

std::uint8_t TStream::ReadByte() {
  std::uint8_t b = 0;
  ReadExactly(&b, 1);
  return b;
}

void TStream::WriteByte(std::int32_t value) {
  const std::uint8_t b = static_cast<std::uint8_t>(value & 0xFF);
  WriteExactly(&b, 1);
}

// ---- THandleStream

std::int32_t THandleStream::Read(void* buffer, std::int32_t count) {
  std::int32_t done = 0;
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(FHandle, p + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int32_t THandleStream::Write(const void* buffer, std::int32_t count) {
  std::int32_t done = 0;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = ::write(FHandle, p + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int64_t THandleStream::Seek(std::int64_t offset, int origin) {
  int whence;
  switch (origin) {
    case soFromBeginning:
      whence = SEEK_SET;
      break;
    case soFromCurrent:
      whence = SEEK_CUR;
      break;
    case soFromEnd:
      whence = SEEK_END;
      break;
    default:
      return -1;
  }
  const off_t result = ::lseek(FHandle, static_cast<off_t>(offset), whence);
  return result < 0 ? -1 : static_cast<std::int64_t>(result);
}

void THandleStream::SetSize(std::int64_t newSize) {
  if (Seek(newSize, soFromBeginning) == newSize) {
    // Not reported, as the platform's end-of-file call would not be.
    (void)::ftruncate(FHandle, static_cast<off_t>(newSize));
  }
}

// ---- TFileStream

namespace {

// Holds an open descriptor until the stream takes it.
struct TDescriptor {
  int Fd = -1;
  ~TDescriptor() {
    if (Fd >= 0) ::close(Fd);
  }
  int Release() {
    const int fd = Fd;
    Fd = -1;
    return fd;
  }
};

// The "no sharing" request: one exclusive lock per file (inode). Devices
// and pipes are not locked, as there is no content of theirs to protect and
// many users of /dev/null must not refuse each other.
bool LockUnshared(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return true;
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

int OpenExisting(const char* path, int access) {
  TDescriptor d;
  d.Fd = ::open(path, access | O_CLOEXEC | O_NOCTTY);
  if (d.Fd < 0) return -1;
  struct stat st;
  if (::fstat(d.Fd, &st) != 0 || S_ISDIR(st.st_mode) || !LockUnshared(d.Fd, st)) return -1;
  return d.Release();
}

int CreateAlways(const char* path) {
  constexpr int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY;
  TDescriptor d;
  // Never truncate at open: a refused create must leave the file untouched.
  d.Fd = ::open(path, flags | O_EXCL, 0666);
  const bool made = d.Fd >= 0;
  if (!made && errno == EEXIST) d.Fd = ::open(path, flags, 0666);
  if (d.Fd < 0) return -1;
  struct stat st;
  if (::fstat(d.Fd, &st) != 0 || S_ISDIR(st.st_mode) || !LockUnshared(d.Fd, st)) return -1;
  // Emptied only once the lock is held, even a file we made: someone may have
  // written to it before we locked it.
  if (S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(d.Fd, 0) != 0) return -1;
  return d.Release();
}

}  // namespace

TFileStream::TFileStream(const std::string& path, std::uint16_t mode)
    : THandleStream(-1), FFileName(path) {
  if (mode == fmCreate) {
    FHandle = CreateAlways(path.c_str());
    if (FHandle < 0) throw EFCreateError(FormatMessage(SFCreateError, path.c_str()));
  } else {
    static constexpr int access[4] = {O_RDONLY, O_WRONLY, O_RDWR, O_RDONLY};
    FHandle = OpenExisting(path.c_str(), access[mode & 3]);
    if (FHandle < 0) throw EFOpenError(FormatMessage(SFOpenError, path.c_str()));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- TCustomMemoryStream

std::int32_t TCustomMemoryStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const std::int64_t available = FSize - FPosition;
  const std::int32_t n = available < count ? static_cast<std::int32_t>(available) : count;
  std::memcpy(buffer, FMemory + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TCustomMemoryStream::Seek(std::int64_t offset, int origin) {
  std::int64_t base;
  switch (origin) {
    case soFromBeginning:
      base = 0;
      break;
    case soFromCurrent:
      base = FPosition;
      break;
    case soFromEnd:
      base = FSize;
      break;
    default:
      return -1;
  }
  std::int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) return -1;
  FPosition = target;
  return FPosition;
}

// ---- TMemoryStream

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::Reserve(std::int64_t n) {
  if (n <= FCapacity) return;
  if (static_cast<std::uint64_t>(n) > std::numeric_limits<std::size_t>::max() / 2) {
    RaiseOutOfMemory();
  }
  void* block = std::realloc(FMemory, static_cast<std::size_t>(n));
  if (block == nullptr) RaiseOutOfMemory();
  // Only the part not yet touched gains from the advice.
  AdviseHugePages(block, static_cast<std::size_t>(n));
  FMemory = static_cast<std::uint8_t*>(block);
  FCapacity = n;
}

namespace {

// Geometric growth: at least half again, so that many small writes stay linear.
std::int64_t GrownCapacity(std::int64_t capacity, std::int64_t needed) {
  constexpr std::int64_t minimum = 4096;
  std::int64_t grown = capacity + capacity / 2;
  if (grown < minimum) grown = minimum;
  return grown > needed ? grown : needed;
}

}  // namespace

std::int32_t TMemoryStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  std::int64_t end;
  if (__builtin_add_overflow(FPosition, static_cast<std::int64_t>(count), &end)) {
    RaiseOutOfMemory();
  }
  if (end > FSize) {
    if (end > FCapacity) Reserve(GrownCapacity(FCapacity, end));
    // A gap left by seeking past the end reads as zeros.
    if (FPosition > FSize)
      std::memset(FMemory + FSize, 0, static_cast<std::size_t>(FPosition - FSize));
    FSize = end;
  }
  std::memcpy(FMemory + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition = end;
  return count;
}

void TMemoryStream::SetSize(std::int64_t newSize) {
  if (newSize < 0) newSize = 0;
  if (newSize > FSize) {
    if (newSize > FCapacity) Reserve(GrownCapacity(FCapacity, newSize));
    std::memset(FMemory + FSize, 0, static_cast<std::size_t>(newSize - FSize));
  }
  FSize = newSize;
  if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
  std::free(FMemory);
  FMemory = nullptr;
  FSize = 0;
  FPosition = 0;
  FCapacity = 0;
}
