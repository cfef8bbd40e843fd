// A file system that cannot lock, as an NFS mount without a lock manager is: every flock fails
// with ENOLCK. The tests of locks that cannot work load it with LD_PRELOAD.
#include <cerrno>

extern "C" __attribute__((visibility("default"))) int flock(int, int) {
  errno = ENOLCK;
  return -1;
}
