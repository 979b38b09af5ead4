// The operating system's file services under the file streams. Each platform
// implements them in its own folder (posix/, win32/), with FileExists of
// runtime/Streams.h.
#pragma once

#include <cstdint>
#include <string>

namespace zoimage {

// A file handle: a descriptor on POSIX, a HANDLE on Windows. Pointer-sized.
using TFileHandle = std::intptr_t;
inline constexpr TFileHandle InvalidFileHandle = -1;

enum class TFileAccess { Read, Write, ReadWrite };

// Opens an existing file without sharing: while the handle is open no other
// open of the same file succeeds, by any name. On POSIX a file opened for
// reading shares with other readers (of this process or another) and with
// them only. Directories and the empty name are refused. InvalidFileHandle
// when refused.
TFileHandle FileOpen(const std::string& path, TFileAccess access);
// Makes a new empty file, or empties an existing one once it is held without
// sharing, for reading and writing. A refused create leaves the file as it
// was; so is the file (or disk) that is held open, by any name. Pipes,
// sockets and character devices are opened for writing only, so that a
// reader that leaves makes writes fail. InvalidFileHandle when refused.
TFileHandle FileCreate(const std::string& path);
void FileClose(TFileHandle handle);

// One transfer of count bytes at most; the number moved, 0 on failure.
std::int32_t FileRead(TFileHandle handle, void* buffer, std::int32_t count);
std::int32_t FileWrite(TFileHandle handle, const void* buffer, std::int32_t count);
// origin: soFromBeginning, soFromCurrent or soFromEnd. The new position, or
// -1 when the handle cannot seek or the origin is unknown.
std::int64_t FileSeek(TFileHandle handle, std::int64_t offset, int origin);
// Ends the file at size, where its position already stands; false when the
// system refuses.
bool FileSetEnd(TFileHandle handle, std::int64_t size);
// True when seeking to the end gives the size of what reading delivers: a
// file on disk that announces a size, or a disk device. False for pipes,
// sockets, terminals and other character devices, and for files that
// announce no size (kernel files, empty files).
bool FileHasSize(TFileHandle handle);

}  // namespace zoimage
