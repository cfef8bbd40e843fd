// The update's file-system calls on Windows. Folder entries need no flush: NTFS journals
// them; file data is put on disk with FlushFileBuffers. Every path goes through Widened
// before a call takes it, and every rename through Rename.
#include "../Files.h"

#include <windows.h>

#include "support/WidePath.h"

namespace delvarine {
namespace files {

namespace {

// Carries out the update's copies, reads, renames, removals and locks through the wide Win32
// calls, and turns a failure into an Error holding the system code and a mask of the paths
// concerned. Files to be written, copied or locked are opened through OpenEntry, and CopyData and
// WriteNewFile flush before they return, which leaves Settle nothing to do. Failed reads the
// thread's last error, so it must run before another call can overwrite it. Locks are taken and
// dropped on a handle from OpenLock, over the same byte range each time.
Error Failed(int paths) { return Error{static_cast<int>(GetLastError()), paths}; }

// Tests against INVALID_HANDLE_VALUE because CreateFileW reports failure with that and not with
// null. In a `return Failed(...)` the error code is read before the destructor runs CloseHandle.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

bool WriteAll(HANDLE file, const char* data, size_t size) {
  while (size > 0) {
    // WriteFile counts in 32 bits, so a larger size has to be split: 2.5 GiB goes out as 1, 1 and
    // 0.5 GiB.
    DWORD part = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, part, &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

using support::Widened;

// Opens the entry itself: a reparse point (a link or a junction) is never followed.
HANDLE OpenEntry(const Path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(Widened(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

// Renames by a handle that shares everything, so that only a holder that refuses delete
// sharing stands in the way; a file system that cannot rename by handle gets MoveFileExW.
DWORD Rename(const Path& from, const Path& to) {
  const Path source = Widened(from), target = Widened(to);
  {
    Handle file(CreateFileW(source.c_str(), DELETE | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return GetLastError();
    const size_t bytes = target.size() * sizeof(wchar_t);
    const size_t size = sizeof(FILE_RENAME_INFO) + bytes;
    Bytes room;
    FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(room.Room(size));
    ZeroMemory(info, size);
    info->ReplaceIfExists = TRUE;
    info->FileNameLength = static_cast<DWORD>(bytes);
    CopyMemory(info->FileName, target.data(), bytes);
    if (SetFileInformationByHandle(file.get(), FileRenameInfo, info, static_cast<DWORD>(size)))
      return ERROR_SUCCESS;
    DWORD code = GetLastError();
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED &&
        code != ERROR_INVALID_FUNCTION && code != ERROR_CALL_NOT_IMPLEMENTED) {
      return code;
    }
  }
  return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS
                                                                                : GetLastError();
}

}  // namespace

Error Inspect(const Path& path, Kind& kind, unsigned& mode) {
  DWORD attributes = GetFileAttributesW(Widened(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      kind = Kind::kMissing;
      mode = 0;
      return Error{};
    }
    return Error{static_cast<int>(code), 1};
  }
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0777;
  kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::kLink
         : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? Kind::kFolder
         : (attributes & FILE_ATTRIBUTE_DEVICE)      ? Kind::kOther
                                                     : Kind::kFile;
  if (kind == Kind::kFile) mode &= 0666;
  return Error{};
}

Error ListFolder(const Path& folder, List<Path>& names) {
  names.clear();
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Widened(folder + Path(L"\\*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return Failed(1);
  do {
    const wchar_t* name = found.cFileName;
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    names.push_back(Path(name));
  } while (FindNextFileW(search, &found));
  Error error = GetLastError() == ERROR_NO_MORE_FILES ? Error{} : Failed(1);
  FindClose(search);
  return error;
}

Error MakeFolder(const Path& path) {
  return CreateDirectoryW(Widened(path).c_str(), nullptr) ? Error{} : Failed(1);
}

Error SetMode(const Path& path, unsigned mode) {
  // Only the read-only attribute stands for permission bits here.
  const Path wide = Widened(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Failed(1);
  DWORD wanted = (mode & 0200) ? (attributes & ~FILE_ATTRIBUTE_READONLY)
                               : (attributes | FILE_ATTRIBUTE_READONLY);
  if (wanted == attributes) return Error{};
  return SetFileAttributesW(wide.c_str(), wanted) ? Error{} : Failed(1);
}

Error CopyData(const Path& from, const Path& to, unsigned mode) {
  Handle source(OpenEntry(from, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
  if (!source) return Failed(1);
  Handle target(OpenEntry(to, GENERIC_WRITE, CREATE_NEW));
  if (!target) return Failed(2);
  // Static, so the 1 MiB stays off the stack; calls share it, so only one copy may run at a time.
  static char buffer[1 << 20];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source.get(), buffer, sizeof buffer, &got, nullptr)) return Failed(0);
    if (got == 0) break;
    if (!WriteAll(target.get(), buffer, got)) return Failed(0);
  }
  if (!FlushFileBuffers(target.get())) return Failed(0);
  // A file just created is writable already, so only a mode without 0200 needs the attribute set,
  // and that waits until the data is flushed.
  return (mode & 0200) ? Error{} : SetMode(to, mode);
}

Error WriteNewFile(const Path& path, const Bytes& bytes) {
  Handle out(OpenEntry(path, GENERIC_WRITE, CREATE_NEW));
  if (!out) return Failed(1);
  if (!WriteAll(out.get(), bytes.data(), bytes.size()) || !FlushFileBuffers(out.get()))
    return Failed(0);
  return Error{};
}

Error ReadKeepingOpen(const Path& path, Bytes& bytes, File& kept) {
  bytes.clear();
  kept.Close();
  HANDLE in = CreateFileW(Widened(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return Failed(1);
  kept.Reset(in);
  const DWORD chunk = 4096;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, bytes.Room(chunk), chunk, &got, nullptr)) return Failed(0);
    bytes.Grow(got);
    if (got < chunk) return Error{};
  }
}

Error ReadWhole(const Path& path, Bytes& bytes) {
  File file;
  return ReadKeepingOpen(path, bytes, file);
}

// A file that was renamed over or removed while open has no name left, or only one pending
// deletion. (Where the file system refuses to replace a file that is open, it cannot have
// been replaced at all.)
bool StillNamed(const File& kept, const Path&) {
  // The answer comes from the open handle alone, without looking the path up; a failed query
  // counts as no longer named.
  FILE_STANDARD_INFO info;
  return kept.open() &&
         GetFileInformationByHandleEx(kept.get(), FileStandardInfo, &info, sizeof info) &&
         info.NumberOfLinks > 0 && !info.DeletePending;
}

Error SyncFolder(const Path&) { return Error{}; }

Error Settle(const Path&) { return Error{}; }

// A scanner or an indexer that opens a file just copied, or the record's readers, may hold
// it without delete sharing for a moment: then neither it nor what it is renamed over can be
// renamed (a sharing violation, or access denied). Tried again every 10 ms for up to 2 s,
// the time the record's readers always had: a scanner holds a file while it reads it, and a
// file held longer (open in a running program) fails the apply in time for the start to run
// the installed version.
Error Move(const Path& from, const Path& to) {
  const ULONGLONG deadline = GetTickCount64() + 2000;
  for (;;) {
    DWORD code = Rename(from, to);
    if (code == ERROR_SUCCESS) return Error{};
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) ||
        GetTickCount64() >= deadline) {
      return Error{static_cast<int>(code), 3};
    }
    Sleep(10);
  }
}

Error RemoveFile(const Path& path) {
  return DeleteFileW(Widened(path).c_str()) ? Error{} : Failed(1);
}

void RemoveTree(const Path& path) {
  const Path wide = Widened(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DeleteFileW(wide.c_str());
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {  // a junction goes, not what it points to
    List<Path> names;
    ListFolder(path, names);
    for (const Path& name : names) RemoveTree(path + kSeparator + name);
  }
  RemoveDirectoryW(wide.c_str());
}

Error OpenLock(const Path& path, NativeHandle& handle) {
  handle = OpenEntry(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (handle != INVALID_HANDLE_VALUE) return Error{};
  Error error = Failed(1);
  // Without write access the file cannot be created either, hence OPEN_EXISTING. If that fails as
  // well, the caller gets the error of the first try.
  if (error.code == ERROR_ACCESS_DENIED || error.code == ERROR_WRITE_PROTECT) {
    handle = OpenEntry(path, GENERIC_READ, OPEN_EXISTING);
    if (handle != INVALID_HANDLE_VALUE) return Error{};
  }
  handle = INVALID_HANDLE_VALUE;
  return error;
}

bool SameName(const Path& a, const Path& b) {
  // TRUE ignores case, so "Data" and "DATA" are one name. A failed comparison returns 0, which
  // counts as different.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

Error TryLock(NativeHandle handle, bool exclusive, bool& held) {
  // The zeroed structure sets the offset to 0. The locked byte need not exist, so an empty lock
  // file works.
  OVERLAPPED first = {};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  // Unlike flock, LockFileEx does not convert a lock this handle already holds, so Unlock has to
  // come before a change between shared and exclusive.
  held = LockFileEx(handle, flags, 0, 1, 0, &first) != 0;
  return held || GetLastError() == ERROR_LOCK_VIOLATION ? Error{} : Failed(0);
}

void Unlock(NativeHandle handle) {
  OVERLAPPED first = {};
  // The range must match the one TryLock locked: one byte at offset 0.
  UnlockFileEx(handle, 0, 1, 0, &first);
}

void CloseNative(NativeHandle handle) { CloseHandle(handle); }

void Pause() { Sleep(20); }

// Milliseconds since the system started, so only differences between two calls mean anything.
double Seconds() { return static_cast<double>(GetTickCount64()) / 1000.0; }

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace files
}  // namespace delvarine
