// The update's file-system calls on POSIX.
#include "../Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace delvarine {
namespace files {

namespace {

constexpr int kPrivate = O_CLOEXEC;

Error Failed(int paths) { return Error{errno, paths}; }

// Writes all of `size` bytes; a short write is followed by another, which reports the error.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports it: a close can be where a write error shows.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

Error Inspect(const Path& path, Kind& kind, unsigned& mode) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      kind = Kind::kMissing;
      mode = 0;
      return Error{};
    }
    return Failed(1);
  }
  mode = status.st_mode & 07777;
  kind = S_ISLNK(status.st_mode)   ? Kind::kLink
         : S_ISDIR(status.st_mode) ? Kind::kFolder
         : S_ISREG(status.st_mode) ? Kind::kFile
                                   : Kind::kOther;
  return Error{};
}

Error ListFolder(const Path& folder, List<Path>& names) {
  names.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Failed(1);
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    names.push_back(Path(name));
  }
  Error error = errno ? Failed(1) : Error{};
  ::closedir(dir);
  return error;
}

Error MakeFolder(const Path& path) {
  return ::mkdir(path.c_str(), 0777) == 0 ? Error{} : Failed(1);
}

Error SetMode(const Path& path, unsigned mode) {
  return ::chmod(path.c_str(), mode) == 0 ? Error{} : Failed(1);
}

Error CopyData(const Path& from, const Path& to, unsigned mode) {
  Descriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | kPrivate));
  if (!source) return Failed(1);
  Descriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | kPrivate, 0600));
  if (!target) return Failed(2);
  static char buffer[1 << 20];
  for (;;) {
    ssize_t got = ::read(source.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failed(0);
    }
    if (got == 0) break;
    if (!WriteAll(target.get(), buffer, static_cast<size_t>(got))) return Failed(0);
  }
  if (::fchmod(target.get(), mode) != 0 || !target.Close()) return Failed(0);
  return Error{};
}

namespace {

// Threads. Starting a file's writeback is work for the processor and the journal, which a
// few threads do faster than many that queue for its lock. A flush of a file whose journal
// commit is done waits for a flush of the disk's cache of its own, and the disk takes the
// flushes waiting together as one: the more that wait, the fewer rounds. With 20,000 files,
// 4 and 256 settle them in half the time that 64 for both took.
constexpr int kStarters = 4;
constexpr int kWaiters = 256;

// The files and the folders of a tree; links are no part of a copy and are left out.
void Gather(const Path& path, List<Path>& files, List<Path>& folders) {
  List<Path> names;
  if (ListFolder(path, names).ok()) {
    for (const Path& name : names) {
      Path entry = path + kSeparator + name;
      struct stat status;
      if (::lstat(entry.c_str(), &status) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        Gather(entry, files, folders);
      } else if (S_ISREG(status.st_mode)) {
        files.push_back(static_cast<Path&&>(entry));
      }
    }
  }
  Path folder = path;
  folders.push_back(static_cast<Path&&>(folder));
}

struct Flushes {
  const List<Path>* files;
  bool wait;  // false: only start each file's writeback; true: flush it
  size_t next;
  int error;  // the first error, errno
};

void* FlushSome(void* argument) {
  Flushes* work = static_cast<Flushes*>(argument);
  for (;;) {
    size_t i = __atomic_fetch_add(&work->next, 1, __ATOMIC_RELAXED);
    if (i >= work->files->size()) return nullptr;
    int fd = ::open((*work->files)[i].c_str(), O_RDONLY | O_NOFOLLOW | kPrivate);
    int failed = fd < 0 ? errno : 0;
    if (fd >= 0 && !work->wait) {
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a folder has nothing to write
    } else if (fd >= 0 && ::fdatasync(fd) != 0) {          // a folder's entries too: its fsync
      failed = errno;
    }
    if (fd >= 0) ::close(fd);
    int none = 0;
    if (failed) {
      __atomic_compare_exchange_n(&work->error, &none, failed, false, __ATOMIC_RELAXED,
                                  __ATOMIC_RELAXED);
    }
  }
}

// Runs FlushSome over `work` from this thread and others, up to kStarters or kWaiters in all.
void FlushAll(Flushes& work) {
  pthread_t threads[kWaiters - 1];
  const int others = (work.wait ? kWaiters : kStarters) - 1;
  int started = 0;
  pthread_attr_t small;
  ::pthread_attr_init(&small);
  ::pthread_attr_setstacksize(&small, 64 << 10);  // a flusher needs a few frames
  while (started < others && static_cast<size_t>(started + 1) < work.files->size() &&
         ::pthread_create(&threads[started], &small, FlushSome, &work) == 0) {
    ++started;
  }
  ::pthread_attr_destroy(&small);
  FlushSome(&work);  // this thread too
  for (int i = 0; i < started; ++i) ::pthread_join(threads[i], nullptr);
}

}  // namespace

Error Settle(const Path& path) {
  // Files and folders alike, in any order: the record that relies on them comes after all.
  // Every file's writeback is under way before the first flush waits for its own, so that
  // the disk takes them together.
  List<Path> files;
  Gather(path, files, files);
  Flushes started = {&files, false, 0, 0};
  FlushAll(started);
  Flushes flushed = {&files, true, 0, 0};
  FlushAll(flushed);
  return Error{flushed.error, 0};
}

Error WriteNewFile(const Path& path, const Bytes& bytes) {
  Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | kPrivate, 0666));
  if (!out) return Failed(1);
  if (!WriteAll(out.get(), bytes.data(), bytes.size()) || ::fsync(out.get()) != 0 || !out.Close()) {
    return Failed(0);
  }
  return Error{};
}

Error ReadKeepingOpen(const Path& path, Bytes& bytes, File& kept) {
  bytes.clear();
  kept.Close();
  int fd = ::open(path.c_str(), O_RDONLY | kPrivate);
  if (fd < 0) return Failed(1);
  kept.Reset(fd);
  const size_t chunk = 4096;
  for (;;) {
    ssize_t got = ::read(fd, bytes.Room(chunk), chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failed(0);
    }
    bytes.Grow(static_cast<size_t>(got));
    if (static_cast<size_t>(got) < chunk) return Error{};
  }
}

Error ReadWhole(const Path& path, Bytes& bytes) {
  File file;
  return ReadKeepingOpen(path, bytes, file);
}

bool StillNamed(const File& kept, const Path& path) {
  struct stat opened, named;
  return kept.open() && ::fstat(kept.get(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

Error SyncFolder(const Path& path) {
  Descriptor folder(::open(path.c_str(), O_RDONLY | kPrivate));
  if (!folder) return Failed(1);
  return ::fsync(folder.get()) == 0 ? Error{} : Failed(0);
}

Error Move(const Path& from, const Path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? Error{} : Failed(3);
}

Error RemoveFile(const Path& path) { return ::unlink(path.c_str()) == 0 ? Error{} : Failed(1); }

void RemoveTree(const Path& path) {
  Kind kind;
  unsigned mode;
  if (Inspect(path, kind, mode) || kind == Kind::kMissing) return;
  if (kind != Kind::kFolder) {
    ::unlink(path.c_str());
    return;
  }
  List<Path> names;
  ListFolder(path, names);
  for (const Path& name : names) RemoveTree(path + kSeparator + name);
  ::rmdir(path.c_str());
}

Error OpenLock(const Path& path, NativeHandle& handle) {
  handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | kPrivate, 0666);
  if (handle >= 0) return Error{};
  Error error = Failed(1);
  if (error.code == EROFS || error.code == EACCES || error.code == EPERM) {
    handle = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | kPrivate);
    if (handle >= 0) return Error{};
  }
  handle = -1;
  return error;
}

bool SameName(const Path& a, const Path& b) { return a == b; }

Error TryLock(NativeHandle handle, bool exclusive, bool& held) {
  held = ::flock(handle, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
  return held || errno == EWOULDBLOCK || errno == EAGAIN ? Error{} : Failed(0);
}

void Unlock(NativeHandle handle) { ::flock(handle, LOCK_UN); }

void CloseNative(NativeHandle handle) { ::close(handle); }

void Pause() {
  struct timespec pause = {0, 20 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
}

double Seconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long ProcessId() { return static_cast<long>(::getpid()); }

}  // namespace files
}  // namespace delvarine
