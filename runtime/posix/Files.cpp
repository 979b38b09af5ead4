// File services on POSIX: descriptors, with locks standing in for the Windows
// "no sharing" request. A file opened for reading is held with a shared lock,
// so that any number of readers (processes, or streams of this one) read it
// at once; any other open holds it exclusively. So a file being read is never
// created over, by this process or another, and nothing opens a file being
// written.
#include "runtime/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "runtime/Pieces.h"
#include "runtime/Streams.h"
#include "runtime/posix/Signals.h"

namespace zoimage {

namespace {

// Whether a file of this kind has content that a second open could spoil:
// regular files and block devices. Pipes, sockets and character devices
// (/dev/null, terminals) are shared freely, as many runs may use them at once.
bool HasContent(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

// The identity of a file with content, as coreutils compare input and output:
// device and inode; for a block device the device it stands for, whichever
// node names it.
struct TIdentity {
  dev_t Device;
  ino_t Inode;
  bool operator==(const TIdentity&) const = default;
};

TIdentity IdentityOf(const struct stat& st) {
  // No file on disk has inode 0.
  if (S_ISBLK(st.st_mode)) return {st.st_rdev, 0};
  return {st.st_dev, st.st_ino};
}

// The files with content this process holds, by descriptor: a second open of
// one of them is refused, unless both only read, whatever the lock could tell.
class THeldFiles {
 public:
  bool Take(int fd, const struct stat& st, bool shared) {
    const std::lock_guard<std::mutex> guard(FLock);
    const TIdentity id = IdentityOf(st);
    for (const THeld& held : FHeld) {
      if (held.Id == id && !(shared && held.Shared)) return false;
    }
    FHeld.push_back({fd, id, shared});
    return true;
  }
  void Drop(int fd) {
    const std::lock_guard<std::mutex> guard(FLock);
    std::erase_if(FHeld, [fd](const THeld& held) { return held.Fd == fd; });
  }

 private:
  struct THeld {
    int Fd;
    TIdentity Id;
    bool Shared;
  };
  std::mutex FLock;
  std::vector<THeld> FHeld;
};

THeldFiles& HeldFiles() {
  static THeldFiles held;
  return held;
}

// Holds an open descriptor until the caller takes it.
struct TDescriptor {
  int Fd = -1;
  ~TDescriptor() { FileClose(Fd); }
  int Release() {
    const int fd = Fd;
    Fd = -1;
    return fd;
  }
};

// Holds a file with content. To read: while this process holds it only to
// read, if at all, under a shared lock that keeps other processes' writers
// out. Otherwise: while nothing of this process holds it, under an exclusive
// lock that keeps every other process out.
bool Hold(int fd, const struct stat& st, bool shared) {
  if (!HasContent(st)) return true;
  int r;
  do r = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0 && HeldFiles().Take(fd, st, shared);
}

// The checks every open makes once the descriptor exists; false closes it.
bool Admit(int fd, struct stat& st, bool shared) {
  return ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && Hold(fd, st, shared);
}

// Pipes, sockets and character devices are written only: a descriptor that
// could also read a pipe would keep it open for reading, so a reader that
// leaves would not fail our writes and a full pipe would wait for ever.
bool WriteOnly(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 &&
         (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

// A socket has no open(2) of its own: a name such as /dev/stdout that
// stands for a socket descriptor of this process gets a copy of it; -1 for
// any other name, with errno left as open(2) set it.
int CopySocketDescriptor(const char* path) {
  const int openError = errno;
  struct stat named;
  if (::stat(path, &named) == 0 && S_ISSOCK(named.st_mode)) {
    for (int fd = 0; fd < 256; ++fd) {
      struct stat held;
      if (::fstat(fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      }
    }
  }
  errno = openError;
  return -1;
}

}  // namespace

TFileHandle FileOpen(const std::string& path, TFileAccess access) {
  const int flags = access == TFileAccess::Read    ? O_RDONLY
                    : access == TFileAccess::Write ? O_WRONLY
                                                   : O_RDWR;
  TDescriptor d;
  d.Fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (d.Fd < 0 && errno == ENXIO) d.Fd = CopySocketDescriptor(path.c_str());
  if (d.Fd < 0) return InvalidFileHandle;
  struct stat st;
  if (!Admit(d.Fd, st, access == TFileAccess::Read)) return InvalidFileHandle;
  return d.Release();
}

TFileHandle FileCreate(const std::string& path) {
  TDescriptor d;
  if (WriteOnly(path)) {
    d.Fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (d.Fd < 0 && errno == ENXIO) d.Fd = CopySocketDescriptor(path.c_str());
  } else {
    constexpr int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY;
    // Never truncate at open: a refused create must leave the file untouched.
    d.Fd = ::open(path.c_str(), flags | O_EXCL, 0666);
    if (d.Fd < 0 && errno == EEXIST) d.Fd = ::open(path.c_str(), flags, 0666);
  }
  if (d.Fd < 0) return InvalidFileHandle;
  struct stat st;
  if (!Admit(d.Fd, st, false)) return InvalidFileHandle;
  // Emptied only once the file is held, even a file we made: someone may
  // have written to it before we locked it.
  if (S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(d.Fd, 0) != 0) {
    return InvalidFileHandle;
  }
  // A signal that ends the run while it is written removes it.
  if (S_ISREG(st.st_mode)) RememberOutput(d.Fd, path.c_str());
  return d.Release();
}

void FileClose(TFileHandle handle) {
  if (handle < 0) return;
  ForgetOutput(static_cast<int>(handle));
  HeldFiles().Drop(static_cast<int>(handle));
  ::close(static_cast<int>(handle));
}

namespace {

// One system call, again where a signal interrupted it before anything moved.
template <typename TCall>
std::int32_t Uninterrupted(TCall&& call) {
  for (;;) {
    const ssize_t n = call();
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<std::int32_t>(n);
  }
}

}  // namespace

std::int32_t FileRead(TFileHandle handle, void* buffer, std::int32_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  return MoveWhole(count, [&](std::int32_t offset, std::int32_t rest) {
    return Uninterrupted([&] {
      return ::read(static_cast<int>(handle), p + offset, static_cast<std::size_t>(rest));
    });
  });
}

std::int32_t FileWrite(TFileHandle handle, const void* buffer, std::int32_t count) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  return MoveWhole(count, [&](std::int32_t offset, std::int32_t rest) {
    return Uninterrupted([&] {
      return ::write(static_cast<int>(handle), p + offset, static_cast<std::size_t>(rest));
    });
  });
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

bool FileHasSize(TFileHandle handle) {
  struct stat st;
  if (::fstat(static_cast<int>(handle), &st) != 0) return false;
  // Kernel files (/proc) call themselves regular and announce 0 bytes; an
  // empty file read to its end gives the same nothing.
  return (S_ISREG(st.st_mode) && st.st_size > 0) || S_ISBLK(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace zoimage
