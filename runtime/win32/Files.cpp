// File services on Windows: CreateFileW without sharing, which refuses any
// second open of the same file whatever its spelling, case or link. A file
// name the system would take for a device (aux.png) is not created.
#include "runtime/Files.h"

#include <windows.h>

#include <string>
#include <string_view>

#include "runtime/Pieces.h"
#include "runtime/Streams.h"
#include "runtime/win32/Text.h"

namespace zoimage {

namespace {

HANDLE AsHandle(TFileHandle handle) { return reinterpret_cast<HANDLE>(handle); }
TFileHandle FromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? InvalidFileHandle : reinterpret_cast<TFileHandle>(handle);
}

// Holds an open handle until the caller takes it.
struct TOwnedHandle {
  HANDLE Handle = INVALID_HANDLE_VALUE;
  ~TOwnedHandle() {
    if (Handle != INVALID_HANDLE_VALUE) ::CloseHandle(Handle);
  }
  TFileHandle Release() {
    const HANDLE h = Handle;
    Handle = INVALID_HANDLE_VALUE;
    return FromHandle(h);
  }
};

bool IsDirectory(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return ::GetFileInformationByHandle(h, &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The empty name and names that are not UTF-8 name no file.
bool WideName(const std::string& path, std::wstring& wide) {
  return !path.empty() && ToWide(path, wide) && wide.find(L'\0') == std::wstring::npos;
}

HANDLE Open(const std::wstring& name, DWORD access, DWORD disposition) {
  return ::CreateFileW(name.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t Upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

bool SameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// A name that the system takes for a device although it reads as a file
// name: aux.png, nul.txt, com1.x, also with a folder in front, in any case.
// The system's own full path of it is the device's (\\.\AUX) while the
// name's last part is more than the device's name. NUL or dir\CON, asked
// for as themselves, are the devices, and \\.\ and \\?\ names stand as
// they are.
bool DeviceInFileName(const std::wstring& name) {
  if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) return false;
  const DWORD size = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring full(size, L'\0');
  const DWORD n = ::GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size) return false;
  full.resize(n);
  constexpr std::wstring_view devices = L"\\\\.\\";
  if (full.compare(0, devices.size(), devices) != 0) return false;
  std::wstring_view last = name;
  if (!last.empty() && last.back() == L':') last.remove_suffix(1);  // NUL:, as in DOS
  const std::size_t cut = last.find_last_of(L"\\/:");
  if (cut != std::wstring_view::npos) last.remove_prefix(cut + 1);
  return !SameIgnoringCase(last, std::wstring_view(full).substr(devices.size()));
}

}  // namespace

TFileHandle FileOpen(const std::string& path, TFileAccess access) {
  std::wstring name;
  if (!WideName(path, name)) return InvalidFileHandle;
  const DWORD rights = access == TFileAccess::Read    ? GENERIC_READ
                       : access == TFileAccess::Write ? GENERIC_WRITE
                                                      : GENERIC_READ | GENERIC_WRITE;
  TOwnedHandle h;
  h.Handle = Open(name, rights, OPEN_EXISTING);
  if (h.Handle == INVALID_HANDLE_VALUE || IsDirectory(h.Handle)) return InvalidFileHandle;
  return h.Release();
}

TFileHandle FileCreate(const std::string& path) {
  std::wstring name;
  if (!WideName(path, name) || DeviceInFileName(name)) return InvalidFileHandle;
  TOwnedHandle h;
  // Open or make it without emptying: a create that is refused (the file is
  // held elsewhere) must leave the file as it was.
  h.Handle = Open(name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h.Handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // A pipe or device that only takes writes is written write-only.
    h.Handle = Open(name, GENERIC_WRITE, OPEN_EXISTING);
    if (h.Handle != INVALID_HANDLE_VALUE && ::GetFileType(h.Handle) == FILE_TYPE_DISK) {
      return InvalidFileHandle;
    }
    return h.Release();
  }
  if (h.Handle == INVALID_HANDLE_VALUE || IsDirectory(h.Handle)) return InvalidFileHandle;
  if (::GetFileType(h.Handle) == FILE_TYPE_DISK) {
    // Held without sharing now: empty it.
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h.Handle, &size)) return InvalidFileHandle;
    if (size.QuadPart != 0 && !::SetEndOfFile(h.Handle)) return InvalidFileHandle;
  }
  return h.Release();
}

void FileClose(TFileHandle handle) {
  if (handle != InvalidFileHandle) ::CloseHandle(AsHandle(handle));
}

std::int32_t FileRead(TFileHandle handle, void* buffer, std::int32_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  // None moved: the end, a closed pipe or a failure.
  return MoveWhole(count, [&](std::int32_t offset, std::int32_t rest) {
    DWORD n = 0;
    if (!::ReadFile(AsHandle(handle), p + offset, static_cast<DWORD>(rest), &n, nullptr)) return 0;
    return static_cast<std::int32_t>(n);
  });
}

std::int32_t FileWrite(TFileHandle handle, const void* buffer, std::int32_t count) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  // None moved: a full disk, a pipe whose reader has gone, or a failure.
  return MoveWhole(count, [&](std::int32_t offset, std::int32_t rest) {
    DWORD n = 0;
    if (!::WriteFile(AsHandle(handle), p + offset, static_cast<DWORD>(rest), &n, nullptr)) return 0;
    return static_cast<std::int32_t>(n);
  });
}

std::int64_t FileSeek(TFileHandle handle, std::int64_t offset, int origin) {
  DWORD method;
  switch (origin) {
    case soFromBeginning:
      method = FILE_BEGIN;
      break;
    case soFromCurrent:
      method = FILE_CURRENT;
      break;
    case soFromEnd:
      method = FILE_END;
      break;
    default:
      return -1;
  }
  // Pipes and devices have no position; the call is not defined on them.
  if (::GetFileType(AsHandle(handle)) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER distance, result;
  distance.QuadPart = offset;
  if (!::SetFilePointerEx(AsHandle(handle), distance, &result, method)) return -1;
  return result.QuadPart;
}

bool FileSetEnd(TFileHandle handle, std::int64_t size) {
  (void)size;  // the position stands there already
  return ::SetEndOfFile(AsHandle(handle)) != 0;
}

bool FileExists(const std::string& path) {
  std::wstring name;
  if (!WideName(path, name)) return false;
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // Devices such as NUL have no attributes but open; asking for no access
  // disturbs nobody who holds them.
  const HANDLE h = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool device = ::GetFileType(h) == FILE_TYPE_CHAR;
  ::CloseHandle(h);
  return device;
}

bool FileHasSize(TFileHandle handle) {
  if (::GetFileType(AsHandle(handle)) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER size;
  return ::GetFileSizeEx(AsHandle(handle), &size) != 0 && size.QuadPart > 0;
}

}  // namespace zoimage
