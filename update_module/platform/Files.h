// The file-system calls the update makes itself: those that must never follow a link,
// that put data on disk, and the locks. One implementation per platform beside this header;
// nothing here knows the interpreter.
#pragma once

#include "../Text.h"

namespace delvarine {
namespace files {

#ifdef _WIN32
using Path = BasicText<wchar_t>;  // UTF-16, as the wide API takes it
using NativeHandle = void*;
constexpr wchar_t kSeparator = L'\\';
#else
using Path = BasicText<char>;  // bytes, in the file-system encoding
using NativeHandle = int;
constexpr char kSeparator = '/';
#endif
void CloseNative(NativeHandle handle);

// An open file, owned: closed when it goes out of scope.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  bool open() const { return open_; }
  NativeHandle get() const { return handle_; }
  void Reset(NativeHandle handle) {
    Close();
    handle_ = handle;
    open_ = true;
  }
  void Close() {
    if (open_) CloseNative(handle_);
    open_ = false;
  }

 private:
  NativeHandle handle_{};
  bool open_ = false;
};

// A failed call: the platform's error code (errno, or a Windows error code) and which of the
// call's paths the failure is about (bit 1 the first, bit 2 the second), the way the
// interpreter's own os functions name them in their errors.
struct Error {
  int code = 0;
  int paths = 0;
  explicit operator bool() const { return code != 0; }  // true: the call failed
  bool ok() const { return code == 0; }
};

enum class Kind { kMissing, kFile, kFolder, kLink, kOther };

// What is at `path`, the link itself where there is one; a missing path is no error.
Error Inspect(const Path& path, Kind& kind, unsigned& mode);
Error ListFolder(const Path& folder, List<Path>& names);
Error MakeFolder(const Path& path);
Error SetMode(const Path& path, unsigned mode);
// A new file `to` (never through a link) with the data of `from` and the permission bits
// `mode`; on disk once Settle has returned (on Windows already when this returns).
Error CopyData(const Path& from, const Path& to, unsigned mode);
// Puts the tree at `path` on disk, and nothing else: on POSIX each file and folder from many
// threads at once, the writeback of all started before the first flush, so that an update
// never waits for other programs' unwritten data. Windows flushes each file as it is copied.
Error Settle(const Path& path);
// A new file (never through a link) holding `bytes`, on disk when it returns.
Error WriteNewFile(const Path& path, const Bytes& bytes);
// The file's bytes, read through `kept`, which stays open: StillNamed then tells whether the
// path still names that file. A read of a regular file that returns less than it asked for
// has reached the end, so one read takes a small file whole.
Error ReadKeepingOpen(const Path& path, Bytes& bytes, File& kept);
Error ReadWhole(const Path& path, Bytes& bytes);
// Whether `path` still names the file open in `kept`: false once it was replaced or removed,
// or when that cannot be told.
bool StillNamed(const File& kept, const Path& path);
// Puts the folder's entries on disk; nothing to do where the file system journals them.
Error SyncFolder(const Path& path);
// Renames in one step; a file at `to` is replaced. Where a file that another program holds
// open cannot be renamed or replaced (Windows), it tries again for a short while: a scanner,
// an indexer or a reader of the record holds it only for a moment.
Error Move(const Path& from, const Path& to);
Error RemoveFile(const Path& path);
// Removes what it can of a tree, never following a link.
void RemoveTree(const Path& path);

// Whether two names are one entry of a folder: the same bytes on POSIX; on Windows equal but
// for case, as the file system compares them.
bool SameName(const Path& a, const Path& b);

// Locks of a lock file: the whole file on POSIX (flock), its first byte on Windows
// (LockFileEx). Neither is inherited by child processes.
Error OpenLock(const Path& path, NativeHandle& handle);
// Without waiting; `held` false while another holds the lock. An error is a file system that
// cannot lock at all (ENOLCK, EOPNOTSUPP, EINVAL; on Windows anything but
// ERROR_LOCK_VIOLATION), which no wait would change.
Error TryLock(NativeHandle handle, bool exclusive, bool& held);
void Unlock(NativeHandle handle);
void Pause();      // between two tries of a lock
double Seconds();  // a monotonic clock
long ProcessId();

// An open lock file, owned: closing it, also when it goes out of scope, ends its locks.
class LockFile {
 public:
  // The lock file at `path`, made when missing; in a folder its user cannot write, an
  // existing one is opened for reading, which is enough to lock it.
  Error Open(const Path& path) {
    NativeHandle handle;
    Error error = OpenLock(path, handle);
    if (error) {
      file_.Close();
    } else {
      file_.Reset(handle);
    }
    return error;
  }
  bool open() const { return file_.open(); }
  Error TryLock(bool exclusive, bool& held) {
    held = false;
    return open() ? files::TryLock(file_.get(), exclusive, held) : Error{};
  }
  // Tries again every little while until `wait` seconds have passed; an error at once.
  Error Lock(bool exclusive, double wait, bool& held) {
    double deadline = Seconds() + wait;
    for (;;) {
      Error error = TryLock(exclusive, held);
      if (error || held || !open() || Seconds() >= deadline) return error;
      Pause();
    }
  }
  void Unlock() {
    if (open()) files::Unlock(file_.get());
  }
  void Close() { file_.Close(); }

 private:
  File file_;
};

}  // namespace files
}  // namespace delvarine
