/*
 * Implements the test helpers on the Win32 API, converting between the UTF-8 strings of the
 * interface and UTF-16 at each call. RunTool builds one quoted command line, starts the child
 * suspended under StartLock, puts it in a job when memory is limited, then resumes it and drains
 * both pipes before reading the exit code. The two pipe classes each create a single-instance
 * named pipe and serve it from a thread that works on a heap-held TState. Their destructors
 * connect to the pipe themselves if nobody has, so that the join can finish.
 */
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/Support.h"

namespace {

// The first conversion call only measures, the second fills. Passing the length keeps a terminator
// out of the count: the two UTF-8 bytes C3 A9 give n = 1. Empty text returns early because the API
// treats a length of 0 as an error.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return wide;
}

// The reverse of Wide, with the same measure-then-fill pair and the same early return for empty
// text.
std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
  return text;
}

// One word of a command line, written so that the Windows rules split it
// back to exactly this text.
void AppendQuoted(std::wstring& line, const std::wstring& word) {
  // A word without blanks, tabs or quotes goes in bare, backslashes included, since they are
  // special only before a quote. An empty word needs the quotes, or it would vanish from the
  // child's arguments.
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) {
    line += word;
    return;
  }
  line += L'"';
  // Counts the backslashes held back until the next character shows whether they must be doubled.
  // For a\"b the count is 1 at the quote, so 3 backslashes and the quote are written; for a\b the
  // single backslash goes out unchanged.
  std::size_t slashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  // A word ending in one backslash gets two here; a single one would escape the closing quote and
  // run the word into the next.
  line.append(2 * slashes, L'\\');  // before the closing quote
  line += L'"';
}

// Handles a child may inherit are made inheritable only while it is being
// started, one child at a time, so that no child inherits another's.
std::mutex StartLock;

// Reads until end of file or an error. A pipe whose write ends are all closed makes the read fail,
// which is the normal way out for a child's output. The five-argument call picks the Win32
// function over this file's ReadFile.
void Drain(HANDLE pipe, std::string& sink) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and that of Windows does not.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Which file a name leads to.
struct TFileIdentity {
  // False when the name could not be opened or queried.
  bool Known = false;
  DWORD Volume = 0, High = 0, Low = 0;
  // Leaves Known out, so two unknown identities compare equal; callers must check Known on both
  // sides first.
  bool operator==(const TFileIdentity& o) const {
    return Volume == o.Volume && High == o.High && Low == o.Low;
  }
};

TFileIdentity IdentityOf(const std::wstring& name) {
  TFileIdentity id;
  // An access of 0 is enough to query attributes. FILE_FLAG_BACKUP_SEMANTICS lets folders be
  // opened, and without FILE_FLAG_OPEN_REPARSE_POINT a symbolic link is followed to what it names.
  const HANDLE h = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return id;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(h, &info)) {
    id = {true, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  }
  ::CloseHandle(h);
  return id;
}

std::atomic<unsigned> Serial{0};

std::wstring UniqueSuffix() {
  // The process id separates test programs running at once, the counter separates calls within one
  // process, and the tick count guards against a reused process id.
  return std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++Serial) + L"-" +
         std::to_wstring(::GetTickCount64());
}

}  // namespace

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  // A result above MAX_PATH is the size that would have been needed, not a length written to base.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // GetTempPathW ends its path with a backslash, so none is added. Each attempt draws a new
    // suffix, so a name already taken is not tried again.
    const std::wstring path = std::wstring(base, n) + L"zo-test-" + UniqueSuffix();
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
      FPath = Utf8(path);
      return;
    }
  }
  throw std::runtime_error("CreateDirectoryW failed");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(Wide(FPath)), ignored);
}

TRunResult RunTool(const std::string& exe, const std::vector<std::string>& args,
                   const std::string& cwd, std::uint64_t memoryLimit) {
  TRunResult result{-1, {}, {}};
  // With no application name given, CreateProcessW takes the program from the first word of the
  // line. The quotes keep a path with spaces whole, and a Windows file name cannot contain a
  // quote.
  std::wstring line = L"\"" + Wide(exe) + L"\"";
  for (const std::string& a : args) {
    line += L' ';
    AppendQuoted(line, Wide(a));
  }
  const std::wstring folder = Wide(cwd);

  HANDLE outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(&outRead, &outWrite, nullptr, 0)) {
    result.Err = "CreatePipe failed with error " + std::to_string(::GetLastError());
    return result;
  }
  if (!::CreatePipe(&errRead, &errWrite, nullptr, 0)) {
    result.Err = "CreatePipe failed with error " + std::to_string(::GetLastError());
    ::CloseHandle(outRead);
    ::CloseHandle(outWrite);
    return result;
  }
  PROCESS_INFORMATION process{};
  bool started = false;
  DWORD startError = 0;
  {
    // Held from making the handles inheritable until the write ends are closed. A second child
    // started in between would inherit them and keep this child's pipes from ending.
    const std::lock_guard<std::mutex> guard(StartLock);
    // Makes the NUL handle inheritable from its creation. The pipes were made without this, so
    // their read ends stay out of the child; only the write ends are switched on below.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);
    ::SetHandleInformation(outWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ::SetHandleInformation(errWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    // Under load Wine now and then refuses to start a process; it starts
    // on a later try.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
      // Waits 100, 200, 300 and 400 ms before the four retries, one second in all.
      if (attempt > 0) ::Sleep(100 * attempt);
      // CREATE_SUSPENDED keeps the child from running before the memory limit is in place. The
      // line is passed as a writable buffer because CreateProcessW may modify it.
      started =
          ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                           CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                           folder.empty() ? nullptr : folder.c_str(), &startup, &process) != 0;
      if (!started) startError = ::GetLastError();
    }
    // The parent's copies are closed whether or not the start succeeded; while an outWrite or
    // errWrite stayed open here, Drain would not see the end.
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
  }
  if (!started) {
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    result.Err = "CreateProcessW failed with error " + std::to_string(startError);
    return result;
  }
  HANDLE job = nullptr;
  if (memoryLimit != 0) {
    job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limit.ProcessMemoryLimit = static_cast<SIZE_T>(memoryLimit);
    // A child that cannot be limited is ended with status 126 before its first instruction, so no
    // test passes without the limit it asked for. The drains below then find closed pipes and
    // return.
    if (job == nullptr ||
        !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit) ||
        !::AssignProcessToJobObject(job, process.hProcess)) {
      ::TerminateProcess(process.hProcess, 126);
    }
  }
  ::ResumeThread(process.hThread);
  // Standard error is read on a second thread: reading the pipes one after the other could leave
  // the child blocked on a full one while this side waits on the other. The join must come before
  // result is returned.
  std::thread errors(Drain, errRead, std::ref(result.Err));
  Drain(outRead, result.Out);
  errors.join();
  ::CloseHandle(outRead);
  ::CloseHandle(errRead);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  // Codes with the top bit set turn negative: 0xC0000005, an access violation, becomes
  // -1073741819.
  if (::GetExitCodeProcess(process.hProcess, &code)) result.Status = static_cast<int>(code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  if (job != nullptr) ::CloseHandle(job);
  return result;
}

bool MemoryLimitsWork(std::string* reason) {
  if (!UnderWine()) return true;
  if (reason != nullptr) *reason = "Wine does not enforce the memory limit of a job";
  return false;
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  // Sharing read, write and delete lets a file be read while another handle still has it open.
  const HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return bytes;
  Drain(h, bytes);
  ::CloseHandle(h);
  return bytes;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  // CREATE_ALWAYS empties an existing file, so with no bytes the loop is skipped and an empty file
  // remains.
  const HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const std::size_t rest = bytes.size() - done;
    DWORD n = 0;
    // The length is a DWORD, so one call takes at most 1 GiB; 2.5 GiB go out in three calls. done
    // advances by what was really written.
    ok = ::WriteFile(h, bytes.data() + done,
                     static_cast<DWORD>(rest < (1u << 30) ? rest : 1u << 30), &n, nullptr) != 0;
    done += n;
  }
  // The handle is closed first, even after a failed write, and a failing close also makes the
  // result false.
  return ::CloseHandle(h) != 0 && ok;
}

bool Exists(const std::string& path) {
  return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MakeLink(const std::string& target, const std::string& link) {
  std::wstring to = Wide(target);
  // The target is stored in the symbolic link as text, and Windows does not resolve forward
  // slashes there.
  for (wchar_t& c : to) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring name = Wide(link);
  constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (::CreateSymbolicLinkW(name.c_str(), to.c_str(), unprivileged)) {
    // Kept only when it leads to the target (Wine makes links that do not).
    const TFileIdentity linked = IdentityOf(name), target = IdentityOf(to);
    // Both must be known, since two names that cannot be opened would compare equal. A rejected
    // link is deleted because the hard link below needs the name free.
    if (linked.Known && target.Known && linked == target) return true;
    ::DeleteFileW(name.c_str());
  }
  return ::CreateHardLinkW(name.c_str(), to.c_str(), nullptr) != 0;
}

// A null value removes the variable. RunTool passes no environment block of its own, so children
// started later inherit the change.
void SetEnvironment(const char* name, const char* value) {
  ::SetEnvironmentVariableW(Wide(name).c_str(), value != nullptr ? Wide(value).c_str() : nullptr);
}

std::string CurrentDirectory() {
  // With no buffer the call returns the size including the terminator, later the length without
  // it: for C:\tmp, 7 and then 6. If the folder changed to a longer one in between, got is not
  // below n and the result is empty.
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring path(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, path.data());
  path.resize(got < n ? got : 0);
  return Utf8(path);
}

bool ChangeDirectory(const std::string& path) {
  return ::SetCurrentDirectoryW(Wide(path).c_str()) != 0;
}

const char* NullDevice() { return "NUL"; }

bool MakePipe(TFileHandle& readEnd, TFileHandle& writeEnd) {
  HANDLE r, w;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return false;
  readEnd = reinterpret_cast<TFileHandle>(r);
  writeEnd = reinterpret_cast<TFileHandle>(w);
  return true;
}

// The reader's end of the pipe, closed as soon as a writer has connected.
struct TRefusingOutput::TState {
  // Keeps its value after the thread has closed the handle, so Available stays true once a writer
  // has come.
  HANDLE Server = INVALID_HANDLE_VALUE;
  std::atomic<bool> Closed{false};
  std::thread Reader;
};

TRefusingOutput::TRefusingOutput() : FState(std::make_unique<TState>()) {
  const std::wstring name = L"\\\\.\\pipe\\zo-test-" + UniqueSuffix();
  FPath = Utf8(name);
  // One inbound instance: only the first client can connect, and the server end only reads.
  FState->Server = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0, nullptr);
  if (FState->Server == INVALID_HANDLE_VALUE) return;
  TState* state = FState.get();
  // The thread captures the state, not this. A client that connects before ConnectNamedPipe is
  // called makes that call return at once, so an early writer is not missed.
  state->Reader = std::thread([state] {
    ::ConnectNamedPipe(state->Server, nullptr);
    ::CloseHandle(state->Server);
    state->Closed = true;
  });
}

TRefusingOutput::~TRefusingOutput() {
  if (!FState->Reader.joinable()) return;
  // If a writer has connected but Closed is not yet set, the open below may fail; the thread is
  // finishing anyway and the join still returns.
  if (!FState->Closed) {
    // Nobody came: connect ourselves so that the reader stops waiting.
    const HANDLE h =
        ::CreateFileW(Wide(FPath).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  FState->Reader.join();
}

bool TRefusingOutput::Available(std::string* reason) const {
  if (FState->Server != INVALID_HANDLE_VALUE) return true;
  if (reason != nullptr) *reason = "no named pipe could be made";
  return false;
}

void TRefusingOutput::WaitUntilRefusing() {
  // The thread ends only after closing its end, so writes fail once the join returns. Path must
  // have been opened by a writer first, or this blocks. The destructor then finds nothing left to
  // join.
  if (FState->Reader.joinable()) FState->Reader.join();
}

// The writer's end of the pipe, fed to the first reader that connects.
struct TFeedingPipe::TState {
  HANDLE Server = INVALID_HANDLE_VALUE;
  std::string Bytes;
  std::atomic<bool> Connected{false};
  std::thread Writer;
};

TFeedingPipe::TFeedingPipe(std::string bytes) : FState(std::make_unique<TState>()) {
  FState->Bytes = std::move(bytes);
  const std::wstring name = L"\\\\.\\pipe\\zo-test-" + UniqueSuffix();
  FPath = Utf8(name);
  FState->Server = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0, nullptr);
  if (FState->Server == INVALID_HANDLE_VALUE) return;
  TState* state = FState.get();
  state->Writer = std::thread([state] {
    ::ConnectNamedPipe(state->Server, nullptr);
    // Tells the destructor that the wait for a client is over, whether it ended by a connection or
    // by an error.
    state->Connected = true;
    std::size_t done = 0;
    while (done < state->Bytes.size()) {
      const std::size_t rest = state->Bytes.size() - done;
      DWORD n = 0;
      // Fails once the reader has closed its end, which stops the feeding early without an error
      // to the test. Each call offers at most 65536 bytes.
      if (!::WriteFile(state->Server, state->Bytes.data() + done,
                       static_cast<DWORD>(rest < 65536 ? rest : 65536), &n, nullptr) ||
          n == 0) {
        break;
      }
      done += n;
    }
    ::FlushFileBuffers(state->Server);  // until the reader has taken it all
    ::CloseHandle(state->Server);
  });
}

TFeedingPipe::~TFeedingPipe() {
  if (!FState->Writer.joinable()) return;
  if (!FState->Connected) {
    // Nobody came: connect and leave, so that the writer stops.
    const HANDLE h =
        ::CreateFileW(Wide(FPath).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  // With a connected reader this waits until it has taken all the bytes or closed its end, so a
  // test must not hold an unread handle open here.
  FState->Writer.join();
}
