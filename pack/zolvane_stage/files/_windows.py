"""File and lock primitives on Windows: LockFileEx, the flushes a durable update needs, renames
that outlast a scanner, and paths past MAX_PATH."""
import ctypes
import msvcrt
import os
import stat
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
_CSTR_EQUAL = 2
_kernel32.CompareStringOrdinal.argtypes = [
    wintypes.LPCWSTR,
    ctypes.c_int,
    wintypes.LPCWSTR,
    ctypes.c_int,
    wintypes.BOOL,
]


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
    """Whether two names are one entry of a folder: the system's own comparison, as the update
    module makes it (CompareStringOrdinal, upper case one character for one, as NTFS does)."""
    return _kernel32.CompareStringOrdinal(a, len(a), b, len(b), True) == _CSTR_EQUAL


def unlock(fd: int) -> None:
    _kernel32.UnlockFileEx(
        wintypes.HANDLE(msvcrt.get_osfhandle(fd)), 0, 1, 0, ctypes.byref(_Overlapped())
    )


# CreateDirectoryW's limit (MAX_PATH less room for an 8.3 name), the lowest of the calls made.
WIDEN_FROM = 248


def widen(path: str, walked: bool = False) -> str:
    """The form of `path` that every wide call takes whatever its length: a path whose full
    form, or the path as given, has WIDEN_FROM characters or more, made absolute and
    normalised, with the \\\\?\\ prefix (\\\\?\\UNC\\ for a share), which lifts MAX_PATH
    where the registry's long-path switch is off; any other path as it is. The root of a tree
    that a library walks (`walked`), which forms longer paths from it, is widened whatever its
    length. The update module widens the same way."""
    if path.startswith(("\\\\?\\", "\\\\.\\")):
        return path
    full = os.path.abspath(path)
    if not walked and len(full) < WIDEN_FROM and len(path) < WIDEN_FROM:
        return path
    if full.startswith("\\\\"):
        return "\\\\?\\UNC\\" + full[2:]
    return "\\\\?\\" + full


class _RenameInfo(ctypes.Structure):
    _fields_ = [
        ("replace_if_exists", wintypes.BOOLEAN),
        ("root_directory", wintypes.HANDLE),
        ("file_name_length", wintypes.DWORD),
        ("file_name", wintypes.WCHAR * 1),
    ]


_ERROR_ACCESS_DENIED, _ERROR_SHARING_VIOLATION = 5, 32
# What a file system that cannot rename by handle says: MoveFileExW then serves.
_NO_RENAME_BY_HANDLE = (1, 50, 87, 120)
_DELETE, _SYNCHRONIZE, _SHARE_ALL, _OPEN_EXISTING = 0x10000, 0x100000, 7, 3
_OPEN_REPARSE_POINT, _BACKUP_SEMANTICS = 0x200000, 0x2000000
_FILE_RENAME_INFO = 3
_kernel32.CreateFileW.restype = wintypes.HANDLE
_kernel32.CreateFileW.argtypes = [
    wintypes.LPCWSTR,
    wintypes.DWORD,
    wintypes.DWORD,
    ctypes.c_void_p,
    wintypes.DWORD,
    wintypes.DWORD,
    wintypes.HANDLE,
]
_kernel32.SetFileInformationByHandle.argtypes = [
    wintypes.HANDLE,
    ctypes.c_int,
    ctypes.c_void_p,
    wintypes.DWORD,
]
_INVALID_HANDLE = wintypes.HANDLE(-1).value


def _rename(source: str, target: str) -> None:
    """Renames by a handle that shares everything, so that only a holder that refuses delete
    sharing stands in the way; a file system that cannot rename by handle gets MoveFileExW."""
    source, target = widen(source), widen(target)
    handle = _kernel32.CreateFileW(
        source,
        _DELETE | _SYNCHRONIZE,
        _SHARE_ALL,
        None,
        _OPEN_EXISTING,
        _OPEN_REPARSE_POINT | _BACKUP_SEMANTICS,
        None,
    )
    if handle == _INVALID_HANDLE:
        code = ctypes.get_last_error()
        raise OSError(0, ctypes.FormatError(code), source, code, target)
    try:
        # UTF-16 as ctypes makes it: no codec to import while an application runs.
        name = ctypes.create_unicode_buffer(target)
        size = ctypes.sizeof(name) - ctypes.sizeof(ctypes.c_wchar)  # without the zero
        room = ctypes.create_string_buffer(_RenameInfo.file_name.offset + size + 2)
        info = _RenameInfo.from_buffer(room)
        info.replace_if_exists = True
        info.file_name_length = size
        ctypes.memmove(ctypes.addressof(room) + _RenameInfo.file_name.offset, name, size)
        if _kernel32.SetFileInformationByHandle(
            handle, _FILE_RENAME_INFO, ctypes.byref(room), len(room)
        ):
            return
        code = ctypes.get_last_error()
        if code not in _NO_RENAME_BY_HANDLE:
            raise OSError(0, ctypes.FormatError(code), source, code, target)
    finally:
        _kernel32.CloseHandle(wintypes.HANDLE(handle))
    os.replace(source, target)


def move(source: str, target: str) -> None:
    """Renames `source` to `target` in one step, replacing a file there. A scanner or an
    indexer that opens a file just copied, or the record's readers, may hold it without
    delete sharing for a moment: then neither it nor what it is renamed over can be renamed
    (a sharing violation, or access denied). Tried again every 10 ms for up to 2 s, the time
    the record's readers always had: a scanner holds a file while it reads it, and a file
    held longer (open in a running program) fails the apply in time for the start to run the
    installed version."""
    deadline = time.monotonic() + 2.0
    while True:
        try:
            _rename(source, target)
            return
        except OSError as error:
            if error.winerror not in (_ERROR_ACCESS_DENIED, _ERROR_SHARING_VIOLATION):
                raise
            if time.monotonic() >= deadline:
                raise
        time.sleep(0.01)


def keep_mode(out: int, target: str, mode: int) -> None:
    """The only permission bit here is the read-only attribute, set by the copy's path as
    the update module sets it (SetMode)."""
    if not mode & stat.S_IWRITE:
        os.chmod(target, stat.S_IMODE(mode))


def writable(path: str) -> bool:
    """Windows refuses to remove a read-only file: it loses the attribute first, as the
    update module's RemoveTree does."""
    os.chmod(path, stat.S_IWRITE)
    return True


def finish_copy(out: int, mode: int) -> None:
    """Windows has no flush of everything for an application: each file is flushed as it is
    copied (see `settle`)."""
    os.fsync(out)


def settle(root: str) -> None:
    """Nothing left to flush: each copied file was flushed by `finish_copy`."""


def sync_folder(path: str) -> None:
    """Windows cannot open a folder for fsync; NTFS journals folder changes itself."""
