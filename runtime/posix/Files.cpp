// File services on POSIX: descriptors, with an exclusive lock standing in for
// the Windows "no sharing" request.
#include "runtime/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/Streams.h"

namespace {

// Holds an open descriptor until the caller takes it.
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

}  // namespace

TFileHandle FileOpen(const std::string& path, TFileAccess access) {
  const int flags = access == TFileAccess::Read    ? O_RDONLY
                    : access == TFileAccess::Write ? O_WRONLY
                                                   : O_RDWR;
  TDescriptor d;
  d.Fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (d.Fd < 0) return InvalidFileHandle;
  struct stat st;
  if (::fstat(d.Fd, &st) != 0 || S_ISDIR(st.st_mode) || !LockUnshared(d.Fd, st)) {
    return InvalidFileHandle;
  }
  return d.Release();
}

TFileHandle FileCreate(const std::string& path) {
  constexpr int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY;
  TDescriptor d;
  // Never truncate at open: a refused create must leave the file untouched.
  d.Fd = ::open(path.c_str(), flags | O_EXCL, 0666);
  const bool made = d.Fd >= 0;
  if (!made && errno == EEXIST) d.Fd = ::open(path.c_str(), flags, 0666);
  if (d.Fd < 0) return InvalidFileHandle;
  struct stat st;
  if (::fstat(d.Fd, &st) != 0 || S_ISDIR(st.st_mode) || !LockUnshared(d.Fd, st)) {
    return InvalidFileHandle;
  }
  // Emptied only once the lock is held, even a file we made: someone may have
  // written to it before we locked it.
  if (S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(d.Fd, 0) != 0) {
    return InvalidFileHandle;
  }
  return d.Release();
}

void FileClose(TFileHandle handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

std::int32_t FileRead(TFileHandle handle, void* buffer, std::int32_t count) {
  std::int32_t done = 0;
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n =
        ::read(static_cast<int>(handle), p + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int32_t FileWrite(TFileHandle handle, const void* buffer, std::int32_t count) {
  std::int32_t done = 0;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n =
        ::write(static_cast<int>(handle), p + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int64_t FileSeek(TFileHandle handle, std::int64_t offset, int origin) {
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
  const off_t result = ::lseek(static_cast<int>(handle), static_cast<off_t>(offset), whence);
  return result < 0 ? -1 : static_cast<std::int64_t>(result);
}

bool FileSetEnd(TFileHandle handle, std::int64_t size) {
  return ::ftruncate(static_cast<int>(handle), static_cast<off_t>(size)) == 0;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
