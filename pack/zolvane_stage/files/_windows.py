"""File and lock primitives on Windows: LockFileEx, and the flushes a durable update needs."""
import ctypes
import msvcrt
import os
import time
from ctypes import wintypes

NOFOLLOW = 0  # no such flag: the callers refuse a link by its lstat before they open it
PRIVATE = os.O_NOINHERIT | os.O_BINARY


class _Overlapped(ctypes.Structure):
    _fields_ = [
        ("internal", ctypes.c_void_p),
        ("internal_high", ctypes.c_void_p),
        ("offset", wintypes.DWORD),
        ("offset_high", wintypes.DWORD),
        ("event", wintypes.HANDLE),
    ]


_kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
_LOCKFILE_FAIL_IMMEDIATELY, _LOCKFILE_EXCLUSIVE_LOCK = 1, 2
_ERROR_LOCK_VIOLATION = 33  # what LockFileEx says when another holds the byte


def try_lock(fd: int, exclusive: bool) -> bool:
    """The first byte, as the update module locks it, without waiting: LockFileEx, since only
    it shares. False while another holds it; any other error (ERROR_INVALID_FUNCTION or
    ERROR_NOT_SUPPORTED from a share or a file system that cannot lock) is raised."""
    flags = _LOCKFILE_FAIL_IMMEDIATELY | (_LOCKFILE_EXCLUSIVE_LOCK if exclusive else 0)
    handle = wintypes.HANDLE(msvcrt.get_osfhandle(fd))
    if _kernel32.LockFileEx(handle, flags, 0, 1, 0, ctypes.byref(_Overlapped())):
        return True
    code = ctypes.get_last_error()
    if code == _ERROR_LOCK_VIOLATION:
        return False
    raise ctypes.WinError(code)


def same_name(a: str, b: str) -> bool:
    """Whether two names are one entry of a folder: Windows compares them in upper case, one
    character for one (CompareStringOrdinal, as the file system does)."""
    return len(a) == len(b) and all(
        x == y
        or (x.upper() if len(x.upper()) == 1 else x) == (y.upper() if len(y.upper()) == 1 else y)
        for x, y in zip(a, b)
    )


def unlock(fd: int) -> None:
    _kernel32.UnlockFileEx(
        wintypes.HANDLE(msvcrt.get_osfhandle(fd)), 0, 1, 0, ctypes.byref(_Overlapped())
    )


_ERROR_ACCESS_DENIED, _ERROR_SHARING_VIOLATION = 5, 32


def replace(source: str, target: str) -> None:
    """Renames `source` over the file `target` in one step. A rename over a file that another
    process has open fails, whatever that process shares; the record's readers close it
    within milliseconds, so the rename is tried again for up to two seconds before it fails."""
    deadline = time.monotonic() + 2.0
    while True:
        try:
            os.replace(source, target)
            return
        except OSError as error:
            if error.winerror not in (_ERROR_ACCESS_DENIED, _ERROR_SHARING_VIOLATION):
                raise
            if time.monotonic() >= deadline:
                raise
        time.sleep(0.005)


def finish_copy(out: int, mode: int) -> None:
    """Windows has no flush of everything for an application: each file is flushed as it is
    copied (see `settle`)."""
    os.fsync(out)


def settle(root: str) -> None:
    """Nothing left to flush: each copied file was flushed by `finish_copy`."""


def sync_folder(path: str) -> None:
    """Windows cannot open a folder for fsync; NTFS journals folder changes itself."""
